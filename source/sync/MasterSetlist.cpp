/*
 * Turns a parsed master setlist into a slave's songs and screens each value read from the master.
 * masterNumber and masterString accept only a JSON value of the right kind and range, jsonInt
 * clamps any number into an int, and readMasterSetlist builds on all three. AppliedSetlist keeps,
 * under its own lock, the last document a slave applied and the songs that produced, so that
 * identical repeats can be skipped.
 */
#include "MasterSetlist.h"

#include <cmath>
#include <limits>

namespace vexora
{

MasterSetlist readMasterSetlist (const juce::var& document, const RememberedShowLinks& remembered, HostTiming host)
{
    MasterSetlist setlist;

    // A "songs" or "markers" field that is not an array is skipped, which leaves no songs or a
    // song without markers.
    if (const auto* songs = document["songs"].getArray())
    {
        for (const auto& songObject : *songs)
        {
            Song song;
            song.name = masterString (songObject["name"]).value_or (juce::String());

            if (const auto* markers = songObject["markers"].getArray())
            {
                for (const auto& markerObject : *markers)
                {
                    CueMarker marker;
                    // A value refused (not a number, not finite, out of range,
                    // not a text) counts as missing; the marker's other fields still apply.
                    marker.name = masterString (markerObject["name"]).value_or (juce::String());
                    marker.bars = masterNumber (markerObject["bars"], 0.0, masterlimits::maxBars).value_or (0.0);
                    // A missing or refused tempo reads as 0 and is raised to minimumMasterBpm, as
                    // is any accepted tempo below it (25 becomes 40), so the division below never
                    // sees 0.
                    marker.bpm = juce::jmax (masterNumber (markerObject["bpm"], masterlimits::minBpm, masterlimits::maxBpm).value_or (0.0),
                                             minimumMasterBpm);
                    // The cast drops fractions, so 3.7 gives a metre of 3; a value that is absent
                    // or outside 1 to maxBeat gives 4.
                    marker.timeSig = (int) masterNumber (markerObject["timeSig"], 1.0, (double) masterlimits::maxBeat).value_or (4.0);
                    marker.countIn = true;

                    // Placed as a host tempo change would place it.
                    if (host.timeSig > 0)
                        marker.timeSig = host.timeSig;
                    if (host.bpm > 0.0)
                        marker.bpm = host.bpm;
                    // Position in seconds is beats per bar times bars times seconds per beat, e.g.
                    // 4 × 8 × (60 / 120) = 16.
                    marker.position = marker.timeSig * marker.bars * (60.0 / marker.bpm);

                    const auto link = remembered.find (marker.name);
                    marker.showLink = link != remembered.end() ? link->second : CueShowLink {};

                    song.markers.push_back (std::move (marker));
                }
            }

            setlist.songs.push_back (std::move (song));
        }
    }

    const int requested = jsonInt (document["activeSong"]);
    // Out-of-range requests are clamped: with three songs, 7 selects song 2 and -1 selects song 0.
    setlist.activeSong = setlist.songs.empty() ? 0 : juce::jlimit (0, (int) setlist.songs.size() - 1, requested);
    return setlist;
}

int jsonInt (const juce::var& value)
{
    // Integers are clamped through int64, so 5000000000 becomes the largest int.
    if (value.isInt() || value.isInt64())
        return (int) juce::jlimit ((juce::int64) std::numeric_limits<int>::min(),
                                   (juce::int64) std::numeric_limits<int>::max(),
                                   (juce::int64) value);

    // A string is never read as a number: JUCE's text-to-number reading
    // overflows an int on long exponents.
    const auto number = value.isDouble() ? (double) value : 0.0;
    // NaN and infinities read as 0, as do strings, bools and objects.
    if (! std::isfinite (number))
        return 0;

    return (int) juce::jlimit ((double) std::numeric_limits<int>::min(), (double) std::numeric_limits<int>::max(), number);
}

std::optional<double> masterNumber (const juce::var& value, double lowest, double highest)
{
    if (! (value.isInt() || value.isInt64() || value.isDouble()))
        return std::nullopt;

    const auto number = (double) value;
    // Bounds are inclusive. The isfinite test is what refuses NaN, because both range comparisons
    // are false for NaN and would let it through.
    if (! std::isfinite (number) || number < lowest || number > highest)
        return std::nullopt;

    return number;
}

std::optional<juce::String> masterString (const juce::var& value)
{
    if (value.isString())
        return value.toString();
    return std::nullopt;
}

//==============================================================================
bool AppliedSetlist::needsApplying (const juce::String& document, const juce::String& currentSongs) const
{
    const juce::ScopedLock sl (lock);
    // Either difference is enough, so a repeated copy is applied again once the slave's own songs
    // were edited after the last application.
    return ! applied || document != lastDocument || currentSongs != lastSongs;
}

void AppliedSetlist::remember (const juce::String& document, const juce::String& songsAfter)
{
    const juce::ScopedLock sl (lock);
    applied = true;
    lastDocument = document;
    lastSongs = songsAfter;
}

void AppliedSetlist::forget()
{
    const juce::ScopedLock sl (lock);
    applied = false;
    lastDocument = {};
    lastSongs = {};
}

} // namespace vexora
