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
    The markers' section positions and cue start times in time order, so that
    a block finds what falls inside it by binary search. Built on the message
    thread whenever markers are installed, swapped in with them.
*/
struct TimelineIndex
{
    std::vector<int> bySection;       ///< marker indexes by position, list order on ties
    std::vector<double> sectionTimes; ///< their positions
    std::vector<int> byCueStart;      ///< ready markers by cue start time
    std::vector<double> cueStarts;    ///< their start times
    size_t markerCount = 0;
    float leadBeats = 0.0f;
    double sampleRate = 0.0;

    static TimelineIndex build (const std::vector<CueMarker>& markers, float leadBeats, double sampleRate);

    /** Whether it describes these markers at this lead-beat value and rate. */
    bool matches (size_t numMarkers, float lead, double rate) const noexcept
    {
        return markerCount == numMarkers && leadBeats == lead && sampleRate == rate;
    }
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
    /** New markers swapped in while playing cover back to the moment they
        were asked for, when that is at most this long ago. */
    static constexpr double maxCoverSeconds = 5.0;
    /** A play position this far behind the previous block counts as a jump back. */
    static constexpr double jumpBackSeconds = 0.5;
    /** Tempo moves smaller than this do not ask for re-timing. */
    static constexpr double tempoChangeThreshold = 0.09;
    /** After skipped blocks, a play head this close to where uninterrupted
        playing would have brought it counts as having played through them. */
    static constexpr double catchUpTolerance = 0.05;

    /** Stores the data byte of the last program change in the buffer, any
        channel. Returns whether there was one. */
    static bool captureProgramChanges (const juce::MidiBuffer& midi, std::atomic<int>& pendingProgramChange) noexcept;

    /** Mixes every voice into the output and retires the voices that ended. */
    static void mixVoices (juce::AudioBuffer<float>& output,
                           const std::vector<CueMarker>& markers,
                           std::vector<ActiveCue>& activeCues,
                           float gain) noexcept;

    /** Moves every voice on by this many samples, retiring those that end. */
    static void advanceVoices (const std::vector<CueMarker>& markers, std::vector<ActiveCue>& activeCues, int numSamples) noexcept;

    /** Follows the play head: tempo and metre, transport resets, cue starts,
        section crossings, the scheduled cue and the published position.
        Returns early, as the host would see it, when the transport is stopped.
        With an index that matches the markers, what falls inside the block is
        found by binary search; without one, by a scan of every marker. */
    void followPlayHead (const PlayHeadSnapshot& playHead,
                         int numSamples,
                         double sampleRate,
                         float leadBeats,
                         std::vector<CueMarker>& markers,
                         std::vector<ActiveCue>& activeCues,
                         LiveSignals& signals,
                         const TimelineIndex* index = nullptr);

    /** A block went by without cue work (the show was busy). When the next
        block finds the play head where playing on would have brought it, it
        covers the skipped time as well, so no cue start or crossing is lost. */
    void noteSkippedBlock (int numSamples, double sampleRate) noexcept
    {
        if (sampleRate > 0.0)
            skippedSeconds += (double) numSamples / sampleRate;
    }

    /** New markers were swapped in that were asked for when the play head
        was at this time: the next block covers back to it if the play head
        went on without a jump, so the new song's first cue still sounds. */
    void coverFrom (double time) noexcept { coverFromTime = time; }

    /** Samples skipped since the last processed block. */
    double getSkippedSeconds() const noexcept { return skippedSeconds; }

    /** The start time of a marker's cue on the host timeline. */
    static double cueStartTime (const CueMarker& marker, float leadBeats, double sampleRate) noexcept;

    /** Forgets the transport, as prepareToPlay does. */
    void reset() noexcept
    {
        lastPosition = -1.0;
        lastEnd = -1.0;
        skippedSeconds = 0.0;
        coverFromTime = -1.0;
        wasPlaying = false;
    }

    double lastPosition = -1.0;  ///< [audio thread] play position of the previous block
    double lastEnd = -1.0;       ///< [audio thread] end of the last block followed while playing
    double skippedSeconds = 0.0; ///< [audio thread] time skipped since that block
    double coverFromTime = -1.0; ///< [audio thread, or under cueLock] see coverFrom
    bool wasPlaying = false;     ///< [audio thread]

private:
    static void clearPass (std::vector<CueMarker>& markers, std::vector<ActiveCue>& activeCues, LiveSignals& signals) noexcept;
    static void appendVoice (std::vector<ActiveCue>& activeCues, int markerIndex, double startTime, double t0, double sampleRate, int numSamples);
    static void startCue (std::vector<CueMarker>& markers, std::vector<ActiveCue>& activeCues, LiveSignals& signals, size_t j, double start, double t0, double sampleRate, int numSamples);
    static void crossSection (std::vector<CueMarker>& markers, LiveSignals& signals, size_t k);
};

} // namespace vexora
