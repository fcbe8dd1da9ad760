#pragma once

#include "model/ShowModel.h"

#include <juce_core/juce_core.h>

#include <map>
#include <optional>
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

/** The host's tempo and metre a follower's markers are placed at; a value of
    0 (the host gives none) places each marker at its own tempo and metre. */
struct HostTiming
{
    double bpm = 0.0;
    int timeSig = 0;
};

/**
    Builds a slave's songs from a master's setlist document (already parsed,
    an object). Each marker takes its name, bars, tempo (at least
    minimumMasterBpm) and metre (4 when absent or refused) from the master,
    has a count-in, and gets the remembered show link of its name, or the
    default one. It is placed at once where its bars fall: at the host's
    tempo and metre when given, else at its own.
*/
MasterSetlist readMasterSetlist (const juce::var& document, const RememberedShowLinks& remembered, HostTiming host = {});

/** Slowest marker tempo a slave accepts from its master. */
inline constexpr double minimumMasterBpm = 40.0;

/** A JSON number as an int; values beyond the int range are limited to it,
    fractions are cut off, anything that is not a number reads as 0. */
int jsonInt (const juce::var& value);

/** Largest values taken from a master; anything beyond, or not finite, is refused. */
namespace masterlimits
{
inline constexpr double minBpm = 1.0;       ///< tempo, in state and setlist: a show never stands still
inline constexpr double maxBpm = 1000.0;    ///< tempo, in state and setlist
inline constexpr double maxBars = 100000.0; ///< marker bars, and bars until the next cue (either sign)
inline constexpr int maxBar = 1000000;      ///< bar of the live state (either sign)
inline constexpr int maxBeat = 64;          ///< beat of the live state (either sign)
} // namespace masterlimits

/** The value when it is a finite JSON number within [lowest, highest]; nothing
    for anything else (text, bool, object, infinity, out of range). */
std::optional<double> masterNumber (const juce::var& value, double lowest, double highest);

/** The value when it is a JSON string; nothing for anything else (a number,
    bool, array or object, which JUCE would turn into text such as "Object 0x..."). */
std::optional<juce::String> masterString (const juce::var& value);

//==============================================================================
/**
    Remembers the master setlist a slave applied last, so that the copy the
    master repeats about every second is applied only when something changed:
    the master's document, or the slave's own songs since it was applied.
    Callable from any thread.
*/
class AppliedSetlist
{
public:
    /** True when the document differs from the one applied last, or the
        slave's songs (in the master's document form) are no longer what that
        application made of them, or nothing was applied yet. */
    bool needsApplying (const juce::String& document, const juce::String& currentSongs) const;

    /** Records an applied document and the songs it produced. */
    void remember (const juce::String& document, const juce::String& songsAfter);

    /** The next document is applied whatever it is (a new master). */
    void forget();

private:
    mutable juce::CriticalSection lock;
    bool applied = false;
    juce::String lastDocument, lastSongs;
};

} // namespace vexora
