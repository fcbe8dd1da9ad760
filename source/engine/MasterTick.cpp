/*
 * Turns the audio thread's atomic signals into one LiveState snapshot: it splits the current bar
 * position into a 1-based bar and beat, and measures how far the next cue marker is in bars and
 * beats. It also builds a string from the marker list so callers can tell when the markers change.
 */
#include "MasterTick.h"

#include <cmath>

namespace vexora::mastertick
{

namespace
{
// Gives null for any index outside the list, including negative ones, so callers can test and use
// the marker in one step.
const CueMarker* markerAt (const std::vector<CueMarker>& markers, int index)
{
    return (index >= 0 && (size_t) index < markers.size()) ? &markers[(size_t) index] : nullptr;
}
} // namespace

LiveState liveState (const LiveSignals& signals, int activeSongIndex, const std::vector<Song>& songs, const std::vector<CueMarker>& markers)
{
    const auto T = signals.beatsPerBar();
    // Loaded once so the bar, beat and distances all come from the same position.
    const double p = signals.currentBar.load();
    const double wholeBars = std::trunc (p);

    LiveState live;

    if (activeSongIndex >= 0 && (size_t) activeSongIndex < songs.size())
        live.liveSong = songs[(size_t) activeSongIndex].name;

    live.liveSongIndex = activeSongIndex;
    live.liveBar = (int) wholeBars + 1;
    // For example, p = 3.5 with 4 beats per bar gives bar 4, beat 3.
    live.liveBeat = (int) std::trunc ((p - wholeBars) * T) + 1;
    live.liveBpm = signals.tempo();
    live.livePlaying = signals.playing.load();
    live.liveCueSounding = signals.cueSounding.load();
    live.liveSectionIndex = signals.currentSection.load();

    if (const auto* next = markerAt (markers, signals.nextCueIndex.load()))
    {
        live.liveNextCue = next->name;
        live.liveBarsUntil = next->bars - p;
        live.liveBeatsUntil = live.liveBarsUntil * T;
        live.liveBarsToNext = (int) std::round (live.liveBarsUntil);
    }
    else
    {
        // Negative distances mean there is no upcoming cue.
        live.liveBarsUntil = -1.0;
        live.liveBeatsUntil = -1.0;
        live.liveBarsToNext = 0;
    }

    if (const auto* last = markerAt (markers, signals.lastCueIndex.load()))
        live.liveSection = last->name;

    return live;
}

juce::String setlistSignature (const std::vector<CueMarker>& markers)
{
    // The count prefix keeps lists with different numbers of markers apart.
    juce::String signature (juce::String ((int) markers.size()) + ":");
    for (const auto& m : markers)
        signature << m.name << "|";
    return signature;
}

} // namespace vexora::mastertick
