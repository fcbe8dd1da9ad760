#pragma once

#include "model/LiveState.h"
#include "model/ShowModel.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <optional>
#include <vector>

namespace vexora
{

//==============================================================================
/** What the scheduler reads from the host's play head for one block. */
struct PlayHeadSnapshot
{
    std::optional<double> timeInSeconds;
    std::optional<double> bpm;
    std::optional<int> timeSigNumerator;
    bool isPlaying = false;

    static PlayHeadSnapshot fromPositionInfo (const juce::AudioPlayHead::PositionInfo& info);
};

//==============================================================================
/**
    The steps of one audio block, as functions over plain data. The processor's
    processBlock calls them in order with its cue lock held; a test calls them
    directly with a play-head snapshot, markers and voices of its own.
*/
class TimelineFollower
{
public:
    static constexpr double defaultTempo = 120.0;
    static constexpr int defaultTimeSig = 4;
    /** A play position this far behind the previous block counts as a jump back. */
    static constexpr double jumpBackSeconds = 0.5;
    /** Tempo moves smaller than this do not ask for re-timing. */
    static constexpr double tempoChangeThreshold = 0.09;

    /** Stores the data byte of the last program change in the buffer, any channel. */
    static void captureProgramChanges (const juce::MidiBuffer& midi, std::atomic<int>& pendingProgramChange) noexcept;

    /** Mixes every voice into the output and retires the voices that ended. */
    static void mixVoices (juce::AudioBuffer<float>& output,
                           const std::vector<CueMarker>& markers,
                           std::vector<ActiveCue>& activeCues,
                           float gain) noexcept;

    /** Follows the play head: tempo and metre, transport resets, cue starts,
        section crossings, the scheduled cue and the published position.
        Returns early, as the host would see it, when the transport is stopped. */
    void followPlayHead (const PlayHeadSnapshot& playHead,
                         int numSamples,
                         double sampleRate,
                         float leadBeats,
                         std::vector<CueMarker>& markers,
                         std::vector<ActiveCue>& activeCues,
                         LiveSignals& signals);

    /** The start time of a marker's cue on the host timeline. */
    static double cueStartTime (const CueMarker& marker, float leadBeats, double sampleRate) noexcept;

    /** Forgets the transport, as prepareToPlay does. */
    void reset() noexcept
    {
        lastPosition = -1.0;
        wasPlaying = false;
        lastBlockEnd = -1.0;
    }

    double lastPosition = -1.0; ///< [audio thread] play position of the previous block
    bool wasPlaying = false;    ///< [audio thread]
    /** [audio thread] Where the previous playing block ended (its start plus its
        length). The next block starts there when the host plays on, even if
        its own start time differs in the last bits: a time in between would
        otherwise belong to neither block and its cue or section be missed. */
    double lastBlockEnd = -1.0;

private:
    static void clearPass (std::vector<CueMarker>& markers, std::vector<ActiveCue>& activeCues, LiveSignals& signals) noexcept;
    static void appendVoice (std::vector<ActiveCue>& activeCues, int markerIndex, double startTime, double t0, double sampleRate, int numSamples);
};

} // namespace vexora
