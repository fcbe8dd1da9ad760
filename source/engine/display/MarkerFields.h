#pragma once

#include "model/ShowModel.h"

#include <juce_core/juce_core.h>

#include <array>

namespace vexora::display
{

//==============================================================================
// What the marker list shows and reads back, as plain values: the arithmetic
// of a new marker's place, the position text of a row, and the show-link
// fields of a row with their limits.

/** A bar or beat field: its decimal value, text that is no number reads 0,
    and anything below 1 is raised to 1. */
int readBarOrBeat (const juce::String& text);

/** A marker for a section recording at a bar and beat (both from 1) of the
    host's tempo and metre. A tempo of 0 or less (no host tempo yet) counts as
    120 BPM, fewer than one beat per bar as 4. Beats past the bar's end run on
    into the following bars. The cue is not assembled yet. */
CueMarker newMarkerAt (const juce::String& name, int bar, int beat, double hostBpm, int hostBeatsPerBar, bool countIn);

/** Bar and beat (both from 1) of a marker's place, as a musician counts them. */
struct BarAndBeat
{
    int bar = 1;
    int beat = 1;
};
BarAndBeat barAndBeatOf (const CueMarker& marker);

/** A marker's settings alone, without its cue audio or runtime flags (which
    the audio thread may be writing while the show is read). */
CueMarker settingsOf (const CueMarker& marker);

/** "[COUNT]  Bar 5  Beat 3  @120.0": cue kind, bar, beat and the marker's tempo. */
juce::String positionText (const CueMarker& marker);

/** The status line after the list was rebuilt: how many cues the song has. */
juce::String cueCountText (int markerCount);

//==============================================================================
/** Input limits of a row's text fields. */
struct FieldLimits
{
    int maxLength = 0;
    const char* allowed = "";
};
constexpr FieldLimits cueFieldLimits { 4, "0123456789" };
constexpr FieldLimits channelFieldLimits { 2, "0123456789" };
constexpr FieldLimits programFieldLimits { 3, "0123456789" };
constexpr FieldLimits autoDurFieldLimits { 64, "0123456789,. " };
constexpr FieldLimits pickupFieldLimits { 5, "0123456789." };

/** A row's show-link fields as text, the way the row shows them. */
struct ShowLinkFields
{
    std::array<juce::String, 4> cues; ///< empty: the target's default (-1)
    bool midiEnabled = false;
    juce::String channel, program, autoDur, pickup;

    bool operator== (const ShowLinkFields& o) const
    {
        return cues == o.cues && midiEnabled == o.midiEnabled && channel == o.channel && program == o.program
               && autoDur == o.autoDur && pickup == o.pickup;
    }
};

/** The fields showing a stored show link. */
ShowLinkFields fieldsFor (const CueShowLink& link);

/** The show link the fields describe: an empty cue is -1; the channel 1 to
    16 (empty 1), the program 0 to 127 (empty 0); the auto-advance text
    trimmed; the pickup in beats (empty 0). */
CueShowLink readShowLink (const ShowLinkFields& fields);

/** The pickup as a row shows it: empty for none, else at most two decimals
    without trailing zeros ("1.5", "2"). */
juce::String pickupText (float pickup);

/** Whether a marker's show link sends anything of its own: MIDI, or a cue
    number for some target. */
bool hasOwnLink (const CueShowLink& link);

/** The MIDI toggle's text: as a rebuilt row shows the stored setting
    ("MIDION", "MIDIOFF"), and after the user clicked it ("MIDI ON", "MIDI"). */
juce::String midiTextAfterRebuild (bool enabled);
juce::String midiTextAfterClick (bool enabled);

} // namespace vexora::display
