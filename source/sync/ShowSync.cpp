/*
 * Links one show session to its peers. As master, or as a backup in charge, each masterTick reads
 * the show and stores the live state under its lock. It then queues state and setlist on the local
 * relay, updates the multicast feed when one runs, and fires cues whose positions were crossed. As
 * slave, the client's callbacks post what arrives to the message thread, where the master's cues,
 * state and setlists are applied to the session. Every posted call is gated by aliveToken and
 * slaveMode, and the destructor clears the token so that calls still queued do nothing.
 */
#include "ShowSync.h"

#include "MasterSetlist.h"
#include "SyncMessages.h"
#include "engine/MasterTick.h"
#include "showcontrol/ShowLinkFiring.h"
#include "text/JsonText.h"

namespace vexora
{

// relay and client are built from options, so options has to be declared before them for this
// initialiser order to hold.
ShowSync::ShowSync (ShowSession& s, ShowLinkDispatch& d, ShowSyncOptions opts)
    : session (s)
    , dispatch (d)
    , options (std::move (opts))
    , positionFiring (s.signals())
    , relay (options.relayPort)
    , client (options.syncClient)
{
}

ShowSync::~ShowSync()
{
    // Taking the token's lock waits for any posted call that is running, and calls that run later
    // find alive false.
    stopFollowing();
    stopFeed();
}

void ShowSync::start()
{
    relay.start();
    if (! client.isThreadRunning())
        client.startThread (juce::Thread::Priority::low);

    // The client stays idle until it is given a master, so its callbacks may
    // follow its start.
    installClientCallbacks();
}

void ShowSync::startFeed()
{
    // Replaces any feed already running; the old broadcaster is destroyed.
    feed = std::make_unique<CuePatchesBroadcaster> (options.multicastGroup, options.multicastPort, options.multicastRepeatTicks);
}

void ShowSync::stopFollowing()
{
    const juce::ScopedLock sl (aliveToken->lock);
    aliveToken->alive = false;
}

void ShowSync::stopFeed()
{
    feed.reset();
}

//==============================================================================
void ShowSync::masterTick()
{
    // A slave's snapshot comes from its master instead; a backup in charge
    // publishes its own, as a master does.
    if (slaveMode && ! backupRig.isInCharge())
        return;

    // One read of the show for the snapshot and the markers' signature.
    auto [state, signature] = session.readShow ([this] (const std::vector<Song>& songs, int activeSong, const std::vector<CueMarker>& markers)
                                                { return std::make_pair (mastertick::liveState (session.signals(), activeSong, songs, markers),
                                                                         mastertick::setlistSignature (markers)); });
    setLiveState (state);

    broadcastStateToSlaves();

    if (feed != nullptr)
    {
        feed->setLiveState (state);

        // The patches snapshot is rebuilt only when the markers' signature changed since the last
        // one sent, while the feed gets the live state on every tick.
        if (signature != setlistSignature)
        {
            setlistSignature = std::move (signature);
            broadcastPatchesSnapshot();
        }
    }

    // Reached only on the master path, since a slave not in charge returned above.
    fireByPosition (state.liveSong);
}

void ShowSync::refreshLiveState()
{
    if (slaveMode && ! backupRig.isInCharge())
        return;

    const auto state = session.readShow ([this] (const std::vector<Song>& songs, int activeSong, const std::vector<CueMarker>& markers)
                                         { return mastertick::liveState (session.signals(), activeSong, songs, markers); });
    setLiveState (state);
    if (feed != nullptr)
        feed->setLiveState (state);
}

void ShowSync::fireByPosition (const juce::String& songName)
{
    // Each action either resets the auto-advance steps or fires the marker at its index, under the
    // song name the caller gave.
    for (const auto& action : positionFiring.tick (session.markerTimings()))
    {
        if (action.kind == PositionFiring::Action::Kind::resetSteps)
            dispatch.resetAutoAdvance();
        else
            dispatch.fire (action.index, songName);
    }

    const auto& signals = session.signals();
    // Auto slides advance on every call from the current transport signals, whether or not
    // anything fired.
    dispatch.advanceAutoSlides (signals.playing.load(), signals.currentSection.load(), signals.currentBar.load(), signals.beatsPerBar());
}

void ShowSync::serviceMarkerRemoval()
{
    const int request = positionFiring.takeMarkerRemoval();

    // refreshRequest asks only for the marker list to be redrawn; any other negative value means
    // nothing was requested.
    if (request == PositionFiring::refreshRequest)
    {
        if (onMarkerListChanged)
            onMarkerListChanged (true);
        return;
    }

    if (request < 0)
        return;

    if (session.removeMarker (request))
    {
        // Only a removal the session accepted is passed on to positionFiring, the slaves and the
        // feed.
        positionFiring.markerRemoved (request);
        if (! slaveMode)
            relay.broadcastSetlist (buildSetlistJson());
        broadcastPatchesSnapshot();
    }

    // Called with false even when the session refused the removal.
    if (onMarkerListChanged)
        onMarkerListChanged (false);
}

void ShowSync::announceMarkersChanged()
{
    if (! slaveMode)
        relay.broadcastSetlist (buildSetlistJson());

    if (feed == nullptr)
        return;

    // Storing the new signature here means the next masterTick sees no change and does not send
    // the same snapshot twice.
    setlistSignature = session.readShow ([] (const std::vector<Song>&, int, const std::vector<CueMarker>& markers)
                                         { return mastertick::setlistSignature (markers); });
    broadcastPatchesSnapshot();
}

void ShowSync::broadcastStateToSlaves()
{
    if (slaveMode)
        return;

    // StatePacing decides from the running count whether this tick sends state and whether the
    // setlist goes with it.
    const auto pacing = syncmsg::StatePacing::next (stateBroadcastCount);
    if (! pacing.sendState)
        return;

    const auto state = getLiveState();

    // The setlist is queued before the state, so slaves, which are served oldest first, read the
    // setlist first.
    if (pacing.sendSetlist)
        relay.broadcastSetlist (buildSetlistJson());

    relay.enqueueMessage (syncmsg::buildState (state));
}

juce::String ShowSync::buildSetlistJson() const
{
    return session.readShow (syncmsg::buildSetlistDocument);
}

void ShowSync::broadcastPatchesSnapshot()
{
    if (feed == nullptr)
        return;

    // The host tempo is read once here and captured by value for the snapshot builder.
    const double hostTempo = session.signals().hostBpm.load();
    feed->setSnapshot (session.readShow ([hostTempo] (const std::vector<Song>& songs, int activeSong, const std::vector<CueMarker>& markers)
                                         { return syncmsg::buildPatchesSnapshot (songs, activeSong, markers, hostTempo); }));
}

void ShowSync::announceFiring (const juce::String& section, const juce::String& songName, int markerIndex, int songIndex)
{
    // Only a master tells LAN slaves, stamped with wall-clock milliseconds; the feed datagram goes
    // out in either mode.
    if (! slaveMode)
        relay.enqueueMessage (syncmsg::buildCue (section, songName, markerIndex, juce::Time::currentTimeMillis()));

    if (feed != nullptr)
        feed->sendObject (fireDatagram (songIndex, markerIndex));
}

//==============================================================================
void ShowSync::setSyncMode (SyncMode mode)
{
    // Backup mode is a slave with the backup rig enabled; master mode turns both off.
    backupRig.setEnabled (mode == SyncMode::backup);
    setSlave (mode != SyncMode::master);
}

juce::String ShowSync::followedLanMaster() const
{
    if (! slaveMode)
        return {};

    const auto target = client.getTarget();
    // Empty unless the client follows the local relay's path; a target on any other path gives no
    // LAN master.
    return target.path == CueSyncClient::relayPath ? target.host : juce::String();
}

SyncMode ShowSync::getSyncMode() const
{
    if (! slaveMode)
        return SyncMode::master;

    return backupRig.isEnabled() ? SyncMode::backup : SyncMode::slave;
}

bool ShowSync::crossingMayFire (int markerIndex, const juce::String& songName)
{
    // Masters and plain slaves fire every crossing. Only a backup asks its rig, by marker name,
    // and a marker that cannot be found fires nothing.
    if (! slaveMode || ! backupRig.isEnabled())
        return true;

    int songIndex = 0;
    const auto marker = session.markerForFiring (markerIndex, std::nullopt, songIndex);
    if (! marker.has_value())
        return false;

    return backupRig.shouldFire (marker->name, songName, juce::Time::getMillisecondCounter());
}

void ShowSync::announceBackup (bool takingOver)
{
    if (feed != nullptr)
        feed->sendObject (backupAnnouncement (takingOver, juce::SystemStats::getComputerName()));
}

//==============================================================================
LiveState ShowSync::getLiveState() const
{
    const juce::ScopedLock sl (liveStateLock);
    return live;
}

void ShowSync::setLiveState (const LiveState& state)
{
    const juce::ScopedLock sl (liveStateLock);
    live = state;
}

//==============================================================================
// Following a master.

void ShowSync::installClientCallbacks()
{
    // Each callback copies what it received and posts it to the message
    // thread, where it is applied only if this instance is then a slave.
    const auto post = [token = aliveToken, this] (std::function<void()> apply)
    {
        // The token is copied into each call, so it outlives this object, and the check under its
        // lock sees alive false once stopFollowing has run.
        juce::MessageManager::callAsync ([token, this, apply = std::move (apply)]
                                         {
                                             const juce::ScopedLock sl (token->lock);
                                             if (token->alive && slaveMode)
                                                 apply(); });
    };

    client.onCue = [this, post] (const juce::String& section, const juce::String& song, int)
    {
        // A backup fires nothing its master fired; it only takes note.
        if (backupRig.isEnabled())
        {
            backupRig.masterFired (section, song, juce::Time::getMillisecondCounter());
            return;
        }

        post ([this, section, song]
              { applyMasterCue (section, song); });
    };

    client.onMasterLost = [this, post]
    {
        // A backup takes charge, and fires at once a section it crossed
        // while the loss went unnoticed and the master never fired.
        if (! backupRig.isEnabled())
            return;

        // masterLost gives the section to catch up on, if any; the empty song name passed below
        // makes applyMasterCue use the active song.
        const auto catchUp = backupRig.masterLost (juce::Time::getMillisecondCounter());
        post ([this, catchUp]
              {
                  announceBackup (true);
                  if (catchUp.has_value())
                      applyMasterCue (*catchUp, {}); });
    };

    client.onState = [this, post] (const LiveState& received)
    {
        // The master is back: its first state ends a backup's takeover.
        if (backupRig.masterStateArrived())
            post ([this]
                  { announceBackup (false); });

        // The received state is applied in every case, posted after the takeover's end is
        // announced when there was one.
        post ([this, received]
              { applyMasterState (received); });
    };

    client.onSetlist = [this, post] (const juce::String& document)
    {
        post ([this, document]
              { applyMasterSetlist (document); });
    };
}

void ShowSync::applyMasterCue (const juce::String& section, const juce::String& song)
{
    // The master's marker index is not used: the slave's own markers decide.
    const int index = session.findMarkerForSection (section);
    // A section with no matching marker is ignored; an empty song name falls back to the active
    // song.
    if (index >= 0)
        dispatch.fire (index, song.isNotEmpty() ? song : session.getActiveSongName());
}

void ShowSync::applyMasterState (const LiveState& received)
{
    auto state = received;
    // Beats are recomputed with this host's metre, so 2 bars in 3/4 give 6 beats; a metre of 0
    // counts as 1.
    state.liveBeatsUntil = received.liveBarsUntil * juce::jmax (session.signals().hostTimeSig.load(), 1);
    state.liveCueSounding = false;
    // The song index is this instance's own, since its song list may differ from the master's.
    state.liveSongIndex = session.getActiveSongIndex();
    setLiveState (state);
}

void ShowSync::applyMasterSetlist (const juce::String& document)
{
    const auto parsed = parseJson (document);
    // Text that does not parse to an object is dropped without touching the session or the applied
    // record.
    if (! parsed.isObject())
        return;

    // The master repeats its setlist about every second: apply it only when it
    // or this instance's songs changed, so positions and cues are kept.
    auto& applied = client.appliedSetlist();
    if (! applied.needsApplying (document, buildSetlistJson()))
        return;

    // Show links of the current markers are saved by name first, so the rebuilt markers get them
    // back.
    session.rememberShowLinks (rememberedShowLinks);

    // Markers are placed at once, where the host would put them.
    const auto& signals = session.signals();
    HostTiming host;
    // A value the host does not give stays 0, so readMasterSetlist places those markers at their
    // own tempo or metre.
    if (signals.hostGivesTempo.load())
        host.bpm = signals.hostBpm.load();
    if (signals.hostGivesMetre.load())
        host.timeSig = signals.hostTimeSig.load();

    auto setlist = readMasterSetlist (parsed, rememberedShowLinks, host);
    session.replaceSetlist (std::move (setlist.songs), setlist.activeSong, ShowSession::Voices::keepPlaying);
    // The songs are recorded as they stand after replacement, so the next identical copy matches
    // both compared strings and is skipped.
    applied.remember (document, buildSetlistJson());

    if (onMasterSetlistApplied)
        onMasterSetlistApplied();
}

} // namespace vexora
