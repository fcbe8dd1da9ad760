/*
 * Turns readings from a TransportQuery into JUCE positions for the processor and into a status
 * line for the window. getPosition queries once per call, remembers the last usable tempo and
 * metre in atomics, and stores what it reported so getStatus can read it from another thread;
 * describe formats that snapshot. usableBarBeat decides whether a reading's bar and beat can be
 * trusted, and toPositionInfo converts without touching any state.
 */
#include "TransportPlayHead.h"

#include "TimelineStatus.h"

#include <cmath>

namespace vexora
{

namespace
{
/** A tempo as a person writes it: "90", "92.5", "133.33". */
juce::String formatBpm (double bpm)
{
    auto text = juce::String (bpm, 2);
    // Trailing zeros, and then a bare point, are dropped only while a point remains: "90.00"
    // becomes "90", "92.50" becomes "92.5", and "133.33" stays as it is.
    while (text.containsChar ('.') && (text.endsWithChar ('0') || text.endsWithChar ('.')))
        text = text.dropLastCharacters (1);
    return text;
}
} // namespace

//==============================================================================
std::optional<TransportReading::BarBeat> TransportPlayHead::usableBarBeat (const TransportReading& reading)
{
    if (! reading.barBeat.has_value())
        return std::nullopt;

    const auto& bb = *reading.barBeat;

    if (! std::isfinite (bb.beatsPerMinute) || bb.beatsPerMinute <= 0.0)
        return std::nullopt;

    // The metre arrives as floats and is rounded before the check, so 3.6 beats per bar counts as
    // 4 and 0.4 rounds to 0 and is rejected.
    if (! std::isfinite (bb.beatsPerBar) || std::lround (bb.beatsPerBar) < 1)
        return std::nullopt;

    if (! std::isfinite (bb.beatType) || std::lround (bb.beatType) < 1)
        return std::nullopt;

    return bb;
}

juce::AudioPlayHead::PositionInfo TransportPlayHead::toPositionInfo (const TransportReading& reading,
                                                                     double fallbackBpm,
                                                                     juce::AudioPlayHead::TimeSignature fallbackMetre)
{
    PositionInfo info;
    // Only rolling counts as playing; a starting transport reads as not playing until every client
    // is ready.
    info.setIsPlaying (reading.state == TransportReading::State::rolling);
    info.setTimeInSamples (reading.frame);

    // Seconds are set only for a positive frame rate, which avoids a division by zero; the frame
    // position is always given.
    if (reading.frameRate > 0)
        info.setTimeInSeconds ((double) reading.frame / (double) reading.frameRate);

    if (const auto bb = usableBarBeat (reading))
    {
        info.setBpm (bb->beatsPerMinute);
        info.setTimeSignature (juce::AudioPlayHead::TimeSignature { (int) std::lround (bb->beatsPerBar),
                                                                    (int) std::lround (bb->beatType) });
    }
    else
    {
        info.setBpm (fallbackBpm);
        info.setTimeSignature (fallbackMetre);
    }

    return info;
}

//==============================================================================
juce::Optional<juce::AudioPlayHead::PositionInfo> TransportPlayHead::getPosition() const
{
    const auto reading = transport.query();
    const juce::AudioPlayHead::TimeSignature metreInUse { numerator.load(), denominator.load() };

    if (! reading.has_value())
    {
        // No transport: stopped, so a timeline that was rolling when the
        // server went away ends its pass as a stop would.
        connected = false;
        rolling = false;
        masterPresent = false;

        PositionInfo info;
        info.setIsPlaying (false);
        info.setBpm (bpm.load());
        info.setTimeSignature (metreInUse);
        return info;
    }

    if (const auto bb = usableBarBeat (*reading))
    {
        // A usable reading replaces the remembered tempo and metre that later readings without a
        // master fall back on.
        bpm = bb->beatsPerMinute;
        numerator = (int) std::lround (bb->beatsPerBar);
        denominator = (int) std::lround (bb->beatType);
        masterSeen = true;
        masterPresent = true;
    }
    else
    {
        // masterSeen stays set, so the status can report lastKnown rather than assumed.
        masterPresent = false;
    }

    // Without bar and beat this uses the values kept from earlier: after a master at 90 BPM in 3/4
    // goes away, positions keep 90 BPM in 3/4.
    const auto info = toPositionInfo (*reading, bpm.load(), { numerator.load(), denominator.load() });

    // Each status field is written atomically but separately, so a reader on another thread may
    // see fields from two different calls.
    connected = true;
    rolling = info.getIsPlaying();
    seconds = info.getTimeInSeconds().orFallback (0.0);
    return info;
}

TransportStatus TransportPlayHead::getStatus() const noexcept
{
    TransportStatus s;
    s.connected = connected.load();
    s.rolling = rolling.load();
    s.seconds = seconds.load();
    s.bpm = bpm.load();
    s.numerator = numerator.load();
    s.denominator = denominator.load();
    // A master in the last reading wins; otherwise lastKnown once any master has reported, else
    // assumed defaults.
    s.tempoSource = masterPresent.load() ? TempoSource::timebaseMaster
                    : masterSeen.load()  ? TempoSource::lastKnown
                                         : TempoSource::assumed;
    return s;
}

juce::String TransportPlayHead::describe (const TransportStatus& status)
{
    if (! status.connected)
        return timeline::noTimelineText;

    juce::String text;
    // For example "JACK transport rolling, 92.5 BPM 3/4", followed by a note on where the tempo
    // came from unless a master supplies it.
    text << "JACK transport " << (status.rolling ? "rolling" : "stopped") << ", "
         << formatBpm (status.bpm) << " BPM " << status.numerator << "/" << status.denominator;

    switch (status.tempoSource)
    {
        case TempoSource::timebaseMaster:
            break;
        case TempoSource::lastKnown:
            text << " (last known: no timebase master)";
            break;
        case TempoSource::assumed:
            text << " (assumed: no timebase master)";
            break;
    }

    return text;
}

} // namespace vexora
