#pragma once

#include "model/LiveState.h"
#include "model/ShowModel.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace vexora::syncmsg
{

/** The messages a master sends its slaves. Each is one JSON object, "type"
    first, members in a fixed order, rendered in JUCE's multi-line layout. */

/** {"type": "state", "nextCue", "currentSection", "song", "bar", "beat", "bpm", "barsUntil", "playing"} */
juce::String buildState (const LiveState& live);

/** {"type": "cue", "ts", "meta": {"section", "song", "index"}} */
juce::String buildCue (const juce::String& section, const juce::String& song, int index, juce::int64 timeMs);

/** The setlist document {"activeSong", "songs": [{"name", "markers": [{"name", "bars", "bpm", "timeSig"}]}]}.
    The active song's markers come from the working copy, the others from the setlist. */
juce::String buildSetlistDocument (const std::vector<Song>& songs, int activeSong, const std::vector<CueMarker>& workingMarkers);

/** The multicast setlist snapshot of the active song: {"type": "SETLIST_SNAPSHOT",
    "songs": [{"name", "sections", "tempo", "key"}]}; the name "Untitled" when
    empty, the tempo of the first marker or else the host's. */
juce::var buildPatchesSnapshot (const std::vector<Song>& songs, int activeSong, const std::vector<CueMarker>& workingMarkers, double hostTempo);

//==============================================================================
/** Pacing of the state broadcast: counts calls and says what the call sends. */
struct StatePacing
{
    bool sendState = false;   ///< every fifth call
    bool sendSetlist = false; ///< every thirtieth call, before its state

    static StatePacing next (int& callCount);
};

} // namespace vexora::syncmsg
