#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>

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
    /** The host's play head gave its tempo / its metre in the last block (else the defaults above stand). */
    std::atomic<bool> hostGivesTempo { false };
    std::atomic<bool> hostGivesMetre { false };

    // Requests ----------------------------------------------------------------
    /** The audio thread raises it when the host tempo moved; the message thread clears it. */
    std::atomic<bool> bpmChanged { false };
    /** A crossed section for the show-link thread to fire, tagged with its
        pass and marker generation (makeSectionTag), else -1. */
    std::atomic<std::int64_t> pendingShowLink { -1 };
    /** A MIDI program change for the message thread to carry out, else -1. */
    std::atomic<int> pendingProgramChange { -1 };
    /** A cue the message thread asked to start at a bar (-1 when none). */
    std::atomic<int> scheduledCueIndex { -1 };
    std::atomic<double> scheduledCueBar { -1.0 };

    // Exactly-once firing ---------------------------------------------------
    /** Bumped (under the show's lock) whenever marker indexes change meaning:
        a song switch, a new setlist, a removal. */
    std::atomic<std::uint32_t> markerGeneration { 0 };
    /** Bumped by the audio thread whenever a pass of the timeline ends (the
        transport stops or jumps back), so a section may fire again. */
    std::atomic<std::uint32_t> passNumber { 0 };
    /** The section last fired as the current one, by whichever path. */
    std::atomic<std::int64_t> firedSection { -1 };
    /** The section a pickup fired ahead of its crossing, until that crossing. */
    std::atomic<std::int64_t> firedEarly { -1 };
    /** The tempo the markers were last timed at: a host tempo further than
        the threshold from it asks for re-timing. */
    std::atomic<double> markersTimedAtBpm { 120.0 };

    /** The section index, in this generation and pass. */
    std::int64_t tagFor (int index) const noexcept { return makeSectionTag (index, passNumber.load(), markerGeneration.load()); }

    /** Marks a section fired as the current one; false when it already was. */
    bool claimSection (std::int64_t tag) noexcept { return firedSection.exchange (tag) != tag; }

    /** The show-link thread's side: takes the crossing the audio thread left
        and returns it when it is still to be fired, else -1 (nothing
        pending, fired early by a pickup, or already fired). */
    std::int64_t takeCrossingToFire() noexcept
    {
        auto tag = pendingShowLink.exchange (-1);
        if (tag < 0)
            return -1;

        auto early = tag;
        if (firedEarly.compare_exchange_strong (early, -1))
        {
            firedSection.store (tag);
            return -1;
        }

        return claimSection (tag) ? tag : -1;
    }

    /** Packs a marker index with the pass and generation it belongs to. */
    static std::int64_t makeSectionTag (int index, std::uint32_t pass, std::uint32_t generation) noexcept
    {
        if (index < 0)
            return -1;

        return (std::int64_t) (((std::uint64_t) (generation & 0x7ffffu) << 44) | ((std::uint64_t) (pass & 0xfffffu) << 24)
                               | ((std::uint64_t) index & 0xffffffu));
    }
    static int sectionIndex (std::int64_t tag) noexcept { return tag < 0 ? -1 : (int) (tag & 0xffffff); }
    static std::uint32_t sectionGeneration (std::int64_t tag) noexcept { return (std::uint32_t) ((std::uint64_t) tag >> 44) & 0x7ffffu; }
    static std::uint32_t sectionPass (std::int64_t tag) noexcept { return (std::uint32_t) ((std::uint64_t) tag >> 24) & 0xfffffu; }
    static bool sameGeneration (std::uint32_t a, std::uint32_t b) noexcept { return ((a ^ b) & 0x7ffffu) == 0; }

    /** Where a marker index moves when marker `removed` goes: later ones
        down one place, the removed one nowhere (-1). */
    static int indexAfterRemoval (int index, int removed) noexcept { return index < removed ? index : (index == removed ? -1 : index - 1); }

    int beatsPerBar() const noexcept { return juce::jmax (1, hostTimeSig.load()); }
    double tempo() const noexcept { return juce::jmax (1.0, hostBpm.load()); }
};

} // namespace vexora
