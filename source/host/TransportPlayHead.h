#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <cstdint>
#include <optional>

namespace vexora
{

//==============================================================================
/** One reading of an external transport (a JACK server's), in its own terms. */
struct TransportReading
{
    enum class State
    {
        stopped,
        starting, ///< waiting for every client to be ready; not rolling yet
        rolling
    };

    /** Bar, beat and tempo as the transport's timebase master reports them. */
    struct BarBeat
    {
        int bar = 1;  ///< one-based
        int beat = 1; ///< one-based, in units of beatType
        int tick = 0;
        double ticksPerBeat = 1920.0;
        float beatsPerBar = 4.0f;
        float beatType = 4.0f;
        double beatsPerMinute = 120.0;
    };

    State state = State::stopped;
    std::int64_t frame = 0; ///< frames since timeline zero at the start of this cycle
    std::uint32_t frameRate = 48000;
    std::optional<BarBeat> barBeat; ///< only while a timebase master supplies it
};

/** Where the play head gets its readings. A real one asks the JACK server;
    a test hands out readings of its own. */
class TransportQuery
{
public:
    virtual ~TransportQuery() = default;

    /** The transport now, or nothing when there is no transport to ask
        (no server, or the server went away). Called on the audio thread:
        must not block or allocate. */
    virtual std::optional<TransportReading> query() noexcept = 0;
};

//==============================================================================
/** Where the tempo and metre the play head reports come from. */
enum class TempoSource
{
    timebaseMaster, ///< the transport's own bar and beat information
    lastKnown,      ///< the last values a timebase master gave
    assumed         ///< no timebase master seen yet: 120 BPM in 4/4
};

/** What the play head last told the processor, for the window's status line. */
struct TransportStatus
{
    bool connected = false; ///< a transport answered the last query
    bool rolling = false;
    double seconds = 0.0;
    double bpm = 120.0;
    int numerator = 4;
    int denominator = 4;
    TempoSource tempoSource = TempoSource::assumed;
};

//==============================================================================
/**
    Presents an external transport to the processor as its play head: rolling
    state, position in frames and seconds, and tempo and metre from the bar and
    beat information when a timebase master provides it. Without one it keeps
    reporting the last tempo and metre a master gave, or 120 BPM in 4/4 when
    there never was one, and says so in its status.
*/
class TransportPlayHead : public juce::AudioPlayHead
{
public:
    static constexpr double defaultBpm = 120.0;
    static constexpr int defaultNumerator = 4;
    static constexpr int defaultDenominator = 4;

    explicit TransportPlayHead (TransportQuery& source)
        : transport (source)
    {
    }

    /** [audio thread] Asks the transport once. Without a transport the
        position says "not playing" and carries the tempo and metre in use. */
    juce::Optional<PositionInfo> getPosition() const override;

    /** [any thread] What the last getPosition reported. */
    TransportStatus getStatus() const noexcept;

    /** The window's line for a status: where the timeline comes from, whether
        it rolls, and the tempo and metre with their origin. */
    static juce::String describe (const TransportStatus& status);

    /** A reading turned into a position, given the tempo and metre to use when
        the reading has no bar and beat information. Pure; the heart of
        getPosition. */
    static PositionInfo toPositionInfo (const TransportReading& reading, double fallbackBpm, juce::AudioPlayHead::TimeSignature fallbackMetre);

    /** The reading's bar and beat information when it is usable: a tempo above
        zero, at least one beat per bar and a positive beat type. */
    static std::optional<TransportReading::BarBeat> usableBarBeat (const TransportReading& reading);

private:
    TransportQuery& transport;

    // Written by getPosition on the audio thread, read by getStatus anywhere.
    mutable std::atomic<bool> connected { false };
    mutable std::atomic<bool> rolling { false };
    mutable std::atomic<double> seconds { 0.0 };
    mutable std::atomic<double> bpm { defaultBpm };
    mutable std::atomic<int> numerator { defaultNumerator };
    mutable std::atomic<int> denominator { defaultDenominator };
    mutable std::atomic<bool> masterSeen { false };    ///< a timebase master reported once
    mutable std::atomic<bool> masterPresent { false }; ///< the last reading had bar and beat

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TransportPlayHead)
};

} // namespace vexora
