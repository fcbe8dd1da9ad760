#pragma once

#include "engine/ShowModel.h"

#include <juce_core/juce_core.h>

#include <map>
#include <vector>

namespace vexora
{

/** Show links a slave keeps by marker name (exact, case-sensitive), so that
    its own show-control settings survive every setlist from its master. */
using RememberedShowLinks = std::map<juce::String, CueShowLink>;

/** A master's setlist as a slave takes it over. */
struct MasterSetlist
{
    std::vector<Song> songs;
    /** The master's active song, limited to the songs there are (0 when none). */
    int activeSong = 0;
};

/**
    Builds a slave's songs from a master's setlist document (already parsed,
    an object). Each marker takes its name, bars and tempo (at least
    minimumMasterBpm) from the master, starts at position 0.0 in 4/4 with a
    count-in, and gets the remembered show link of its name, or the default one.
*/
MasterSetlist readMasterSetlist (const juce::var& document, const RememberedShowLinks& remembered);

/** Slowest marker tempo a slave accepts from its master. */
inline constexpr double minimumMasterBpm = 40.0;

/** A JSON number as an int; values beyond the int range are limited to it,
    fractions are cut off, anything that is not a number reads as 0. */
int jsonInt (const juce::var& value);

/** A JSON number as a double; anything that is not a finite number reads as 0. A
    string is never read as a number: JUCE's text-to-number reading
    overflows an int on long exponents. */
double jsonDouble (const juce::var& value);

/** A JSON boolean, or a number other than 0; anything else reads as false. */
bool jsonBool (const juce::var& value);

/** Index of the first marker whose name equals the section name ignoring case, or -1. */
int findMarkerForSection (const std::vector<CueMarker>& markers, const juce::String& section);

} // namespace vexora
