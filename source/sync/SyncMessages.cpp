/*
 * Builds the JSON texts a master sends its slaves and the multicast snapshot, each as a tree of
 * DynamicObjects handed to reference-counted vars. It also paces how often the state and the
 * setlist go out. StatePacing works on a call counter the caller keeps, so the pacing lasts
 * between calls only through that int.
 */
#include "SyncMessages.h"

namespace vexora::syncmsg
{

namespace
{
juce::String render (juce::DynamicObject* object)
{
    // The var takes ownership of the object; false asks JUCE for the readable multi-line form
    // rather than the compact one.
    return juce::JSON::toString (juce::var (object), false);
}
} // namespace

juce::String buildState (const LiveState& live)
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("type", "state");
    o->setProperty ("nextCue", live.liveNextCue);
    o->setProperty ("currentSection", live.liveSection);
    o->setProperty ("song", live.liveSong);
    o->setProperty ("bar", live.liveBar);
    o->setProperty ("beat", live.liveBeat);
    o->setProperty ("bpm", live.liveBpm);
    o->setProperty ("barsUntil", live.liveBarsUntil);
    o->setProperty ("playing", live.livePlaying);
    return render (o);
}

juce::String buildCue (const juce::String& section, const juce::String& song, int index, juce::int64 timeMs)
{
    auto* meta = new juce::DynamicObject();
    meta->setProperty ("section", section);
    meta->setProperty ("song", song);
    meta->setProperty ("index", index);

    auto* o = new juce::DynamicObject();
    o->setProperty ("type", "cue");
    o->setProperty ("ts", timeMs);
    o->setProperty ("meta", juce::var (meta));
    return render (o);
}

juce::String buildSetlistDocument (const std::vector<Song>& songs, int activeSong, const std::vector<CueMarker>& workingMarkers)
{
    juce::Array<juce::var> songArray;

    for (size_t s = 0; s < songs.size(); ++s)
    {
        // The active song is taken from the working copy, which may hold edits not yet written
        // back. An activeSong of -1 or past the end leaves every song on its stored markers.
        const auto& markers = ((int) s == activeSong) ? workingMarkers : songs[s].markers;

        juce::Array<juce::var> markerArray;
        for (const auto& m : markers)
        {
            auto* mo = new juce::DynamicObject();
            mo->setProperty ("name", m.name);
            mo->setProperty ("bars", m.bars);
            mo->setProperty ("bpm", m.bpm);
            mo->setProperty ("timeSig", m.timeSig);
            markerArray.add (juce::var (mo));
        }

        auto* so = new juce::DynamicObject();
        so->setProperty ("name", songs[s].name);
        so->setProperty ("markers", markerArray);
        songArray.add (juce::var (so));
    }

    auto* o = new juce::DynamicObject();
    o->setProperty ("activeSong", activeSong);
    o->setProperty ("songs", songArray);
    return render (o);
}

StatePacing StatePacing::next (int& callCount)
{
    // The counter is post-incremented. Starting from 0, calls 5, 10, 15 and so on send the state.
    // Because 30 is a multiple of 5, the setlist goes only together with a state, on calls 30, 60
    // and so on.
    const int old = callCount++;
    StatePacing p;
    p.sendState = (old % 5 == 4);
    p.sendSetlist = p.sendState && (callCount % 30 == 0);
    return p;
}

juce::var buildPatchesSnapshot (const std::vector<Song>& songs, int activeSong, const std::vector<CueMarker>& workingMarkers, double hostTempo)
{
    juce::Array<juce::var> sections;
    for (const auto& m : workingMarkers)
        sections.add (m.name);

    juce::String name;
    // An active song out of range gives no name, but the sections and the tempo still come from
    // the working markers.
    if (activeSong >= 0 && (size_t) activeSong < songs.size())
        name = songs[(size_t) activeSong].name;
    if (name.isEmpty())
        name = "Untitled";

    auto* song = new juce::DynamicObject();
    song->setProperty ("name", name);
    song->setProperty ("sections", sections);
    song->setProperty ("tempo", workingMarkers.empty() ? hostTempo : workingMarkers.front().bpm);
    song->setProperty ("key", "");

    auto* snapshot = new juce::DynamicObject();
    snapshot->setProperty ("type", "SETLIST_SNAPSHOT");
    // Only the active song is listed, as a one-element array.
    snapshot->setProperty ("songs", juce::Array<juce::var> { juce::var (song) });
    return juce::var (snapshot);
}

} // namespace vexora::syncmsg
