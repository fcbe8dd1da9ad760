/*
 * Runs control-surface commands against the show session, sync side, show-link dispatch and
 * parameter tree, all held by reference, so the owner must keep them alive. Reads combine one
 * snapshot of the show with the sync and mute state. A song switch is announced to sync at once
 * and then reported through onSongSwitched. Parameter values are range-checked in real units
 * before they reach the host. Transport commands go to an optional mover that is loaded atomically
 * on each call.
 */
#include "ProcessorStageActions.h"

namespace vexora
{

ProcessorStageActions::ProcessorStageActions (ShowSession& s, ShowSync& y, ShowLinkDispatch& d, juce::AudioProcessorValueTreeState& p, std::function<void()> switched)
    : session (s)
    , sync (y)
    , showLinks (d)
    , parameters (p)
    , onSongSwitched (std::move (switched))
{
}

bool ProcessorStageActions::isSlave() const
{
    return sync.isSlave();
}

LiveState ProcessorStageActions::liveState() const
{
    return sync.getLiveState();
}

StageView ProcessorStageActions::view() const
{
    // Songs, active index and sections come from a single readShow call, so they describe the same
    // show. The live, mute, slave and transport fields are filled in after it.
    StageView v = session.readShow ([] (const std::vector<Song>& songs, int active, const std::vector<CueMarker>& markers)
                                    {
                                        StageView shown;
                                        for (const auto& song : songs)
                                            shown.songs.push_back (song.name);
                                        shown.activeSong = active;
                                        for (const auto& m : markers)
                                            shown.sections.push_back ({ m.name, m.bars });
                                        return shown; });
    v.live = sync.getLiveState();
    v.muted = showLinks.isMuted();
    v.slave = sync.isSlave();
    v.transportControl = hasTransportControl();
    return v;
}

bool ProcessorStageActions::selectSong (int index)
{
    // A stale or negative index from a surface is refused before the session is touched.
    if (index < 0 || index >= (int) session.getSongs().size())
        return false;

    session.switchToSong (index);

    // Slaves, the multicast feed and the crew's /state see the switch now.
    sync.announceMarkersChanged();
    sync.refreshLiveState();

    if (onSongSwitched)
        onSongSwitched();
    return true;
}

bool ProcessorStageActions::goMarker (int index)
{
    const int count = session.readShow ([] (const auto&, int, const std::vector<CueMarker>& markers)
                                        { return (int) markers.size(); });

    // PositionFiring decides from the marker count and lead beats. A result of nothing means the
    // index was not taken. A result of fireNow means there is no timeline position yet. Any other
    // result leaves the firing to the timeline.
    const auto result = sync.getPositionFiring().scheduleGo (index, count, session.getLeadBeats());
    if (result == PositionFiring::GoResult::nothing)
        return false;

    if (result == PositionFiring::GoResult::fireNow)
    {
        // No timeline position yet: the show link fires now.
        auto song = sync.getLiveState().liveSong;
        if (song.isEmpty())
            song = session.getActiveSongName();
        showLinks.fire (index, song);
    }
    return true;
}

void ProcessorStageActions::setMuted (bool muted)
{
    showLinks.setMuted (muted);
}

bool ProcessorStageActions::setParameter (const char* id, float value)
{
    auto* parameter = parameters.getParameter (id);
    if (parameter == nullptr)
        return false;

    const auto range = parameters.getParameterRange (id);
    // The check is made in the parameter's own units, with both ends allowed. With a linear range
    // of 0 to 8, a value of 4 passes and becomes 0.5 below, while 9 is refused.
    if (value < range.start || value > range.end)
        return false;

    // The normalised value is handed to the host through the notifying setter, so the host and any
    // parameter listeners see the change.
    parameter->setValueNotifyingHost (range.convertTo0to1 (value));
    return true;
}

bool ProcessorStageActions::setLeadBeats (int beats)
{
    return setParameter ("leadBeats", (float) beats);
}

bool ProcessorStageActions::setVolume (float gain)
{
    return setParameter ("cueVolume", gain);
}

bool ProcessorStageActions::transportPlay()
{
    // The pointer is read once, so the null check and the call use the same mover.
    auto* mover = transport.load();
    return mover != nullptr && mover->play();
}

bool ProcessorStageActions::transportStop()
{
    auto* mover = transport.load();
    return mover != nullptr && mover->stop();
}

bool ProcessorStageActions::transportLocate (int markerIndex)
{
    auto* mover = transport.load();
    if (mover == nullptr)
        return false;

    const auto markers = session.getMarkers();
    if (markerIndex < 0 || markerIndex >= (int) markers.size())
        return false;

    return mover->locate (markers[(size_t) markerIndex].position);
}

} // namespace vexora
