#pragma once

#include "model/ShowModel.h"
#include "model/StatusLine.h"

#include <juce_core/juce_core.h>

#include <optional>
#include <vector>

namespace vexora::midisections
{

//==============================================================================
/** One song section read from a Standard MIDI File: a marker or cue-point meta
    event placed on the file's tempo and time-signature map. */
struct Section
{
    juce::String name;
    double seconds = 0.0; ///< from the start of the file, through every tempo change
    int bar = 1;          ///< 1-based bar, counted through every time-signature change
    double beat = 1.0;    ///< 1-based beat within that bar, in the metre's note value
    double bpm = 120.0;   ///< tempo in effect at the section, quarter notes per minute
    int numerator = 4;    ///< metre in effect at the section
    int denominator = 4;
};

/** What reading a file gave: the sections, or why there are none. */
struct ReadResult
{
    std::vector<Section> sections; ///< in time order; empty when refused
    juce::String error;            ///< empty on success

    bool ok() const noexcept { return error.isEmpty(); }
};

/** Reads every marker and cue-point meta event of a Standard MIDI File (any
    track, ticks-per-quarter or SMPTE timing). Events without a name are left
    out, and a marker and a cue point with the same name at the same tick count
    once. A file that is not MIDI, is cut short, or holds no named marker is
    refused with a short reason. The file name is only used in the reasons. */
ReadResult read (juce::InputStream& stream, const juce::String& fileName);

/** The same for a file on disk. */
ReadResult read (const juce::File& file);

/** A marker for a section, with the model's defaults for everything the file
    does not say: its bars are the position counted in the section's own tempo
    and metre, so the host's tempo re-timing keeps it in place. */
CueMarker toMarker (const Section& section);

/** The song's new marker list. Replacing gives one marker per section;
    appending keeps the existing markers and adds the sections that are not
    already there (same name within a millisecond). Either way a section takes
    over the show-link settings and count-in choice of the existing marker with
    its name: the n-th section of a name those of the n-th marker of that name,
    or of the last one when there are fewer. */
std::vector<CueMarker> merge (const std::vector<CueMarker>& existing, const std::vector<Section>& sections, bool replace);

//==============================================================================
/** One import: the markers to install, or nothing, and the status line. */
struct Import
{
    std::optional<std::vector<CueMarker>> markers; ///< nothing when refused: change nothing
    StatusLine status;
};

/** Reads the file and merges its sections into the song's markers. */
Import importInto (const std::vector<CueMarker>& existing, const juce::File& file, bool replace);

} // namespace vexora::midisections
