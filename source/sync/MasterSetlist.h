#pragma once

#include "model/ShowModel.h"

#include <juce_core/juce_core.h>

#include <map>
#include <vector>

namespace vexora
{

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

} // namespace vexora
