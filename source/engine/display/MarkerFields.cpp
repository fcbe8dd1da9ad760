/*
 * Converts a cue marker's stored place (seconds, bars as a fraction, tempo, beats per bar) to and
 * from the bar and beat a musician types and reads, and a marker's show link to and from its row's
 * text fields. newMarkerAt counts beats from the start and stores them as seconds and bars;
 * barAndBeatOf reads the bars back, and positionText formats the result. readShowLink clamps each
 * field to its range, and its pickup rounding matches the two decimals pickupText shows, so a
 * value read back shows unchanged.
 */
#include "MarkerFields.h"

#include <cmath>

namespace vexora::display
{

int readBarOrBeat (const juce::String& text)
{
    // Text without a number reads 0, so "", "abc" and "-3" all give 1.
    return juce::jmax (1, text.trim().getIntValue());
}

CueMarker newMarkerAt (const juce::String& name, int bar, int beat, double hostBpm, int hostBeatsPerBar, bool countIn)
{
    const double tempo = hostBpm > 0.0 ? hostBpm : 120.0;
    const int perBar = hostBeatsPerBar < 1 ? 4 : hostBeatsPerBar;
    // Beats are counted from the downbeat of bar 1: bar 3, beat 2 in 4/4 gives 2*4 + 1 = 9. A beat
    // past the bar is not wrapped, so bar 1, beat 6 lands on bar 2, beat 2.
    const auto beats = (double) (juce::jmax (1, bar) - 1) * perBar + (double) (juce::jmax (1, beat) - 1);

    CueMarker m;
    m.name = name;
    // At 120 BPM, 9 beats are 9 * 60 / 120 = 4.5 seconds.
    m.position = beats * 60.0 / tempo;
    // 9 / 4 = 2.25 bars, which barAndBeatOf reads back as bar 3, beat 2.
    m.bars = beats / (double) perBar;
    m.bpm = tempo;
    m.timeSig = perBar;
    m.countIn = countIn;
    return m;
}

BarAndBeat barAndBeatOf (const CueMarker& marker)
{
    // A beat stored as a fraction of a bar (5 of 6 is 0.8333...) must not
    // read as the beat before it.
    constexpr double slack = 1.0e-6;
    const double bars = juce::jmax (0.0, marker.bars);
    const double whole = std::floor (bars + slack);
    // When bars lies just below a whole number, whole already counts that bar and the remainder is
    // slightly negative; jmax keeps it at beat 1.
    const double beat = juce::jmax (0.0, (bars - whole) * (double) juce::jmax (1, marker.timeSig));
    return { (int) whole + 1, (int) std::floor (beat + slack) + 1 };
}

CueMarker settingsOf (const CueMarker& marker)
{
    // Members not copied here keep their default values.
    CueMarker copy;
    copy.name = marker.name;
    copy.position = marker.position;
    copy.bars = marker.bars;
    copy.bpm = marker.bpm;
    copy.timeSig = marker.timeSig;
    copy.countIn = marker.countIn;
    copy.showLink = marker.showLink;
    return copy;
}

juce::String positionText (const CueMarker& marker)
{
    const auto place = barAndBeatOf (marker);
    // A count-in at 4.5 bars in 4/4 at 120 BPM reads "[COUNT]  Bar 5  Beat 3  @120.0".
    return juce::String (marker.countIn ? "[COUNT]" : "[STAB]") + "  Bar " + juce::String (place.bar) + "  Beat "
           + juce::String (place.beat) + "  @" + juce::String (marker.bpm, 1);
}

juce::String cueCountText (int markerCount)
{
    if (markerCount <= 0)
        return juce::String::fromUTF8 ("No cues \xe2\x80\x94 select from library and add");

    return juce::String (markerCount) + " cue(s) loaded";
}

//==============================================================================
ShowLinkFields fieldsFor (const CueShowLink& link)
{
    ShowLinkFields f;
    for (size_t t = 0; t < f.cues.size(); ++t)
        f.cues[t] = link.osc[t] < 0 ? juce::String() : juce::String (link.osc[t]);

    f.midiEnabled = link.midiEnabled;
    f.channel = juce::String (link.midiChannel);
    f.program = juce::String (link.midiProgram);
    f.autoDur = link.autoDur;
    f.pickup = pickupText (link.pickup);
    return f;
}

CueShowLink readShowLink (const ShowLinkFields& f)
{
    CueShowLink link;
    for (size_t t = 0; t < f.cues.size(); ++t)
    {
        const auto text = f.cues[t].trim();
        // Text that is not a number, or a negative number, becomes cue 0, not -1.
        link.osc[t] = text.isEmpty() ? -1 : juce::jmax (0, text.getIntValue());
    }

    link.midiEnabled = f.midiEnabled;

    const auto channel = f.channel.trim();
    // Out-of-range input is clamped, not refused: "20" gives 16 and "0" gives 1.
    link.midiChannel = channel.isEmpty() ? 1 : juce::jlimit (1, 16, channel.getIntValue());

    const auto program = f.program.trim();
    link.midiProgram = program.isEmpty() ? 0 : juce::jlimit (0, 127, program.getIntValue());

    link.autoDur = f.autoDur.trim();

    // Kept to the hundredths the row shows, so that what is shown is what fires.
    const auto pickup = std::round (f.pickup.trim().getDoubleValue() * 100.0) / 100.0;
    // A non-finite result gives 0, and a negative pickup is raised to 0.
    link.pickup = std::isfinite (pickup) ? (float) juce::jmax (0.0, pickup) : 0.0f;
    return link;
}

juce::String pickupText (float pickup)
{
    // The negated comparison makes NaN, zero and negatives all show as empty.
    if (! (pickup > 0.0f))
        return {};

    auto text = juce::String ((double) pickup, 2);
    if (text.containsChar ('.'))
        text = text.trimCharactersAtEnd ("0").trimCharactersAtEnd (".");
    return text;
}

bool hasOwnLink (const CueShowLink& link)
{
    // MIDI counts even when no cue is set; otherwise any cue of 0 or more counts.
    if (link.midiEnabled)
        return true;

    for (auto cue : link.osc)
        if (cue >= 0)
            return true;

    return false;
}

juce::String midiTextAfterRebuild (bool enabled)
{
    return enabled ? "MIDION" : "MIDIOFF";
}

juce::String midiTextAfterClick (bool enabled)
{
    return enabled ? "MIDI ON" : "MIDI";
}

} // namespace vexora::display
