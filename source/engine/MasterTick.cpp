#include "MasterTick.h"

#include <cmath>

namespace vexora::mastertick
{

namespace
{
const CueMarker* markerAt (const std::vector<CueMarker>& markers, int index)
{
    return (index >= 0 && (size_t) index < markers.size()) ? &markers[(size_t) index] : nullptr;
}
} // namespace

LiveState liveState (const Position& pos, const std::vector<Song>& songs, const std::vector<CueMarker>& markers)
{
    const auto T = pos.beatsPerBar();
    const double p = pos.currentBar;
    const double wholeBars = std::trunc (p);

    LiveState live;

    if (pos.activeSongIndex >= 0 && (size_t) pos.activeSongIndex < songs.size())
        live.liveSong = songs[(size_t) pos.activeSongIndex].name;

    live.liveSongIndex = pos.activeSongIndex;
    live.liveBar = (int) wholeBars + 1;
    live.liveBeat = (int) std::trunc ((p - wholeBars) * T) + 1;
    live.liveBpm = pos.tempo();
    live.livePlaying = pos.playing;
    live.liveCueSounding = pos.cueSounding;

    if (const auto* next = markerAt (markers, pos.nextCueIndex))
    {
        live.liveNextCue = next->name;
        live.liveBarsUntil = next->bars - p;
        live.liveBeatsUntil = live.liveBarsUntil * T;
    }
    else
    {
        live.liveBarsUntil = -1.0;
        live.liveBeatsUntil = -1.0;
    }

    if (const auto* last = markerAt (markers, pos.lastCueIndex))
        live.liveSection = last->name;

    return live;
}

int barsToNext (const Position& pos, const std::vector<CueMarker>& markers)
{
    if (const auto* next = markerAt (markers, pos.nextCueIndex))
        return (int) std::round (next->bars - pos.currentBar);

    return 0;
}

juce::String setlistSignature (const std::vector<CueMarker>& markers)
{
    juce::String signature (juce::String ((int) markers.size()) + ":");
    for (const auto& m : markers)
        signature << m.name << "|";
    return signature;
}

} // namespace vexora::mastertick
