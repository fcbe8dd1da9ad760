#include "MasterSetlist.h"

#include <cmath>
#include <limits>

namespace vexora
{

MasterSetlist readMasterSetlist (const juce::var& document, const RememberedShowLinks& remembered)
{
    MasterSetlist setlist;

    if (const auto* songs = document["songs"].getArray())
    {
        for (const auto& songObject : *songs)
        {
            Song song;
            song.name = songObject["name"].toString();

            if (const auto* markers = songObject["markers"].getArray())
            {
                for (const auto& markerObject : *markers)
                {
                    CueMarker marker;
                    marker.name = markerObject["name"].toString();
                    marker.bars = jsonDouble (markerObject["bars"]);
                    marker.bpm = juce::jmax (jsonDouble (markerObject["bpm"]), minimumMasterBpm);
                    marker.position = 0.0;
                    marker.timeSig = 4;
                    marker.countIn = true;

                    const auto link = remembered.find (marker.name);
                    marker.showLink = link != remembered.end() ? link->second : CueShowLink {};

                    song.markers.push_back (std::move (marker));
                }
            }

            setlist.songs.push_back (std::move (song));
        }
    }

    const int requested = jsonInt (document["activeSong"]);
    setlist.activeSong = setlist.songs.empty() ? 0 : juce::jlimit (0, (int) setlist.songs.size() - 1, requested);
    return setlist;
}

int jsonInt (const juce::var& value)
{
    if (value.isInt() || value.isInt64())
        return (int) juce::jlimit ((juce::int64) std::numeric_limits<int>::min(),
                                   (juce::int64) std::numeric_limits<int>::max(),
                                   (juce::int64) value);

    const auto number = jsonDouble (value);
    if (! std::isfinite (number))
        return 0;

    return (int) juce::jlimit ((double) std::numeric_limits<int>::min(), (double) std::numeric_limits<int>::max(), number);
}

double jsonDouble (const juce::var& value)
{
    if (! (value.isDouble() || value.isInt() || value.isInt64()))
        return 0.0;

    const auto number = (double) value;
    return std::isfinite (number) ? number : 0.0;
}

bool jsonBool (const juce::var& value)
{
    if (value.isBool())
        return (bool) value;

    return jsonDouble (value) != 0.0;
}

int findMarkerForSection (const std::vector<CueMarker>& markers, const juce::String& section)
{
    for (size_t i = 0; i < markers.size(); ++i)
        if (markers[i].name.equalsIgnoreCase (section))
            return (int) i;

    return -1;
}

} // namespace vexora
