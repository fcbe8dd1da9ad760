#pragma once

#include "PluginProcessor.h"
#include "ShowModel.h"

#include <vector>

namespace vexora::mastertick
{

/** The audio thread's published values, read once per master tick. */
struct Position
{
    double currentBar = 0.0;
    bool playing = false;
    bool cueSounding = false;
    int nextCueIndex = -1;
    int lastCueIndex = -1;
    int currentSection = -1;
    int activeSongIndex = 0;
    int hostTimeSig = 4;
    double hostBpm = 120.0;

    int beatsPerBar() const noexcept { return juce::jmax (1, hostTimeSig); }
    double tempo() const noexcept { return juce::jmax (1.0, hostBpm); }
};

/** The live-state snapshot a master publishes for this position. */
LiveState liveState (const Position& pos, const std::vector<Song>& songs, const std::vector<CueMarker>& markers);

/** Whole bars to the next cue, halves away from zero; 0 with no next cue. */
int barsToNext (const Position& pos, const std::vector<CueMarker>& markers);

/** Marker count and names, e.g. "2:Verse|Chorus|": changes when the markers do. */
juce::String setlistSignature (const std::vector<CueMarker>& markers);

} // namespace vexora::mastertick
