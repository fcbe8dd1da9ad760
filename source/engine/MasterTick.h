#pragma once

#include "model/LiveState.h"
#include "model/ShowModel.h"

#include <vector>

namespace vexora::mastertick
{

/** The live-state snapshot a master publishes for what the audio thread last
    published. Each signal is read once. */
LiveState liveState (const LiveSignals& signals, int activeSongIndex, const std::vector<Song>& songs, const std::vector<CueMarker>& markers);

/** Marker count and names, e.g. "2:Verse|Chorus|": changes when the markers do. */
juce::String setlistSignature (const std::vector<CueMarker>& markers);

} // namespace vexora::mastertick
