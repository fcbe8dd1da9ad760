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
                    marker.bars = (double) markerObject["bars"];
                    marker.bpm = juce::jmax ((double) markerObject["bpm"], minimumMasterBpm);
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

    const auto number = (double) value;
    if (! std::isfinite (number))
        return 0;

    return (int) juce::jlimit ((double) std::numeric_limits<int>::min(), (double) std::numeric_limits<int>::max(), number);
}

} // namespace vexora
