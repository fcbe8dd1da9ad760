#pragma once

#include <juce_core/juce_core.h>

#include <atomic>

namespace vexora
{

//==============================================================================
/** The live show state as the crew, the slaves and the multicast feed see it:
    one snapshot, filled by a master's tick or from its master on a slave. */
struct LiveState
{
    juce::String liveNextCue;
    juce::String liveSection;
    juce::String liveSong;
    int liveBar = 1;
    int liveBeat = 1;
    double liveBpm = 120.0;
    double liveBarsUntil = -1.0;
    double liveBeatsUntil = -1.0;
    bool livePlaying = false;
    bool liveCueSounding = false;
    int liveSongIndex = 0;
    /** The section the play head is in, -1 before the first. */
    int liveSectionIndex = -1;
    /** Whole bars to the next cue, halves away from zero; 0 with no next cue. */
    int liveBarsToNext = 0;
};

//==============================================================================
/**
    What the audio thread publishes each block, and the requests it leaves for
    the message thread. Every member is a single atomic value: exchanged or
    stored whole, never read-modified-written in two steps.
*/
struct LiveSignals
{
    // Published by the audio thread ------------------------------------------
    std::atomic<double> currentBar { 0.0 }; ///< bars from the timeline's start at the host tempo
    std::atomic<bool> playing { false };
    std::atomic<bool> cueSounding { false };
    std::atomic<int> nextCueIndex { -1 };
    std::atomic<int> lastCueIndex { -1 };
    std::atomic<int> currentSection { -1 };
    std::atomic<double> hostBpm { 120.0 };
    std::atomic<int> hostTimeSig { 4 };

    // Requests ----------------------------------------------------------------
    /** The audio thread raises it when the host tempo moved; the message thread clears it. */
    std::atomic<bool> bpmChanged { false };
    /** A crossed section for the show-link thread to fire, else -1. */
    std::atomic<int> pendingShowLink { -1 };
    /** A MIDI program change for the message thread to carry out, else -1. */
    std::atomic<int> pendingProgramChange { -1 };
    /** A cue the message thread asked to start at a bar (-1 when none). */
    std::atomic<int> scheduledCueIndex { -1 };
    std::atomic<double> scheduledCueBar { -1.0 };

    int beatsPerBar() const noexcept { return juce::jmax (1, hostTimeSig.load()); }
    double tempo() const noexcept { return juce::jmax (1.0, hostBpm.load()); }
};

} // namespace vexora
