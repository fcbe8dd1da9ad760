#pragma once

#include "BackupRig.h"
#include "CuePatchesBroadcaster.h"
#include "CueSyncClient.h"
#include "LocalRelay.h"
#include "engine/PositionFiring.h"
#include "engine/ShowSession.h"
#include "model/Defaults.h"
#include "model/LiveState.h"
#include "model/SyncMode.h"
#include "showcontrol/ShowLinkDispatch.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>

namespace vexora
{

//==============================================================================
/** Ports and pacing of the sync side. */
struct ShowSyncOptions
{
    int relayPort = defaults::relayPort;
    juce::String multicastGroup { defaults::multicastGroup };
    int multicastPort = defaults::multicastPort;
    /** Period, in broadcaster ticks, of the hello and snapshot repeats. */
    int multicastRepeatTicks = CuePatchesBroadcaster::defaultRepeatTicks;
    /** Ports, cloud relay host and waits of the client that follows a master. */
    CueSyncClientOptions syncClient;
};

//==============================================================================
/**
    Everything that keeps instances and other tools in step: the relay that
    carries a master's messages to its slaves, the client that follows a
    master, the multicast live feed, the master tick, and the live-state
    snapshot the crew and the slaves see.

    On a master the tick (every second request tick, about 32 ms, window or
    not) fills the snapshot from the show and the audio thread's signals,
    paces "state" and "setlist" to slaves and feeds the multicast fields. On a
    slave what the master sends is applied on the message thread instead.
*/
class ShowSync
{
public:
    ShowSync (ShowSession& session, ShowLinkDispatch& dispatch, ShowSyncOptions options);

    /** Stops applying what arrives, then stops the feed, the client and the relay. */
    ~ShowSync();

    /** Starts the relay's threads and the client's thread, and installs the
        client's callbacks. */
    void start();

    /** Creates the multicast feed, which says hello now. */
    void startFeed();

    /** Calls posted to the message thread that have not run yet do nothing
        from here on; one running now is waited for. */
    void stopFollowing();

    /** The feed says goodbye and goes. Nothing may fire from here on. */
    void stopFeed();

    //==============================================================================
    /** Master duties of one tick, in order: the live-state snapshot, the
        broadcasts, then firing by position and auto-advance. Does nothing on
        a slave. Message thread. */
    void masterTick();

    /** Carries out a marker removal the window asked for (every request
        tick, master or slave): removes the marker, then, when one was
        removed, sends the setlist to slaves (not on a slave) and a new
        multicast snapshot. Message thread. */
    void serviceMarkerRemoval();

    /** After the window changed the markers: the setlist to slaves (not on a
        slave) and a new multicast snapshot, which the next master tick then
        finds current. Message thread. */
    void announceMarkersChanged();

    /** Fills the live-state snapshot (and the feed's fields) from the show
        now, as the next master tick would: a song switch made from outside
        the window shows at once. Does nothing on a slave. Message thread. */
    void refreshLiveState();

    /** Firing by position, GO scheduling and removal requests. */
    PositionFiring& getPositionFiring() noexcept { return positionFiring; }

    /** Paces the "state" message (every fifth call) and the "setlist" (every
        thirtieth, before its state). Sends nothing on a slave. Message thread. */
    void broadcastStateToSlaves();

    /** The setlist document for slaves. Message thread. */
    juce::String buildSetlistJson() const;

    /** Builds, keeps and multicasts a snapshot of the active song's sections. */
    void broadcastPatchesSnapshot();

    /** What a firing tells the peers: the "cue" message to slaves (not on a
        slave) and the "FIRE" datagram. Any thread. */
    void announceFiring (const juce::String& section, const juce::String& songName, int markerIndex, int songIndex);

    //==============================================================================
    LiveState getLiveState() const;
    void setLiveState (const LiveState& state);

    bool isSlave() const noexcept { return slaveMode.load(); }
    /** A slave fires show links from its master's cues only: its own
        crossings and position firing stop (a backup keeps them, held by its rig). */
    void setSlave (bool shouldBeSlave) noexcept
    {
        slaveMode = shouldBeSlave;
        dispatch.setFiresCrossings (! shouldBeSlave || backupRig.isEnabled());
    }

    /** The host of the master this instance follows on the local network; ""
        for a master and for a show followed through the cloud relay. Any thread. */
    juce::String followedLanMaster() const;

    /** Master, slave or backup: a backup is a slave whose backup rig is enabled. */
    void setSyncMode (SyncMode mode);
    SyncMode getSyncMode() const;

    /** What a backup fires, and whether it is in charge. Any thread. */
    BackupRig& getBackupRig() noexcept { return backupRig; }

    /** Whether the show-link thread may fire a crossed section: always, except
        on a backup whose master lives (or fired it already). Any thread. */
    bool crossingMayFire (int markerIndex, const juce::String& songName);

    LocalRelay& getRelay() noexcept { return relay; }
    const LocalRelay& getRelay() const noexcept { return relay; }
    CueSyncClient& getClient() noexcept { return client; }
    /** The multicast feed, or nullptr before startFeed and after shutdown. */
    CuePatchesBroadcaster* getFeed() noexcept { return feed.get(); }

    /** Called on the message thread after a master's setlist replaced the show. */
    std::function<void()> onMasterSetlistApplied;

    /** Called on the message thread after a removal request was taken
        (whether or not it named a marker), or with true for a request to
        refresh the song display as well. */
    std::function<void (bool songDisplayToo)> onMarkerListChanged;

private:
    void installClientCallbacks();
    void applyMasterCue (const juce::String& section, const juce::String& song);
    void applyMasterState (const LiveState& received);
    void applyMasterSetlist (const juce::String& document);
    void announceBackup (bool takingOver);
    void fireByPosition (const juce::String& songName);

    ShowSession& session;
    ShowLinkDispatch& dispatch;
    const ShowSyncOptions options;

    std::atomic<bool> slaveMode { false };
    PositionFiring positionFiring; ///< [message thread], but for its request atomics

    mutable juce::CriticalSection liveStateLock;
    LiveState live; ///< guarded by liveStateLock

    // [message thread]
    RememberedShowLinks rememberedShowLinks; ///< a slave's own show links, across every master setlist
    juce::String setlistSignature;
    int stateBroadcastCount = 0;

    /** Tells calls posted to the message thread whether this still exists; a
        posted call holds the lock while it runs. */
    struct AliveToken
    {
        juce::CriticalSection lock;
        bool alive = true;
    };
    std::shared_ptr<AliveToken> aliveToken = std::make_shared<AliveToken>();

    /** Holds a backup's firing while its master lives. Declared before the sync
        client, whose thread uses it until the client is destroyed. */
    BackupRig backupRig;

    /** Destroyed after the client and the feed, so nothing that queues on it outlives it. */
    LocalRelay relay;
    CueSyncClient client;
    /** Destroyed first, so that goodbye is the last datagram. */
    std::unique_ptr<CuePatchesBroadcaster> feed;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ShowSync)
};

} // namespace vexora
