#pragma once

#include "HostResolver.h"
#include "MasterSetlist.h"
#include "SyncMode.h"
#include "model/Defaults.h"
#include "model/LiveState.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>

namespace vexora
{

//==============================================================================
/** Ports, the cloud relay's host name and the waits of a CueSyncClient. The
    defaults are what a slave in a show uses; tests shrink the waits or point
    the ports at their own servers. */
struct CueSyncClientOptions
{
    /** Port of a master's relay on the local network. */
    int masterPort = defaults::relayPort;
    /** Port of the cloud relay service. */
    int cloudPort = 80;
    /** Host name of the cloud relay service; changeable later with setCloudHost. */
    juce::String cloudHost { "relay.vexora.audio" };

    /** Poll while the client is disabled. */
    int idlePollMs = 100;
    /** Poll while enabled without a host to connect to. */
    int noTargetPollMs = 200;
    /** Longest wait for a TCP connection to a master, name look-up included. */
    int connectTimeoutMs = 300;
    /** Pause after a connection attempt failed (master unreachable). */
    int failedConnectBackoffMs = 3000;
    /** Pause after a refused handshake or a lost connection. */
    int lostConnectionBackoffMs = 2000;
    /** Back-offs are waited in steps of this length, so that a new target,
        disabling or shutdown cut them short. */
    int backoffStepMs = 100;
    /** Longest wait for the next frame before the flags are looked at again. */
    int frameWaitMs = 50;
    /** How long the destructor waits for the thread to finish. */
    int stopTimeoutMs = 1000;

    /** A master being followed that sends no frame for this long is lost (its
        relay pings twice a second, and it sends its state about six times a
        second). Pings that go on without a "state" for this long make it busy. */
    int masterSilenceMs = 2000;
    /** While the master is lost, every failed or lost attempt is retried
        after this pause, so that following resumes soon after it is back. */
    int lostMasterRetryMs = 500;
    /** TCP keep-alive of the connection: idle time before the first probe,
        time between probes, and unanswered probes before the system drops it. */
    int keepAliveIdleSeconds = 5;
    int keepAliveIntervalSeconds = 2;
    int keepAliveProbes = 3;

    /** Name look-up used for host names (tests); empty: the system's. */
    HostResolver::LookUp lookUp;
};

//==============================================================================
/**
    A slave's one WebSocket connection to its master: either the relay of a
    master instance on the local network or the cloud relay service.

    The thread stays idle until a target is configured, then connects,
    upgrades the connection, reads the master's sync messages and hands each
    "cue", "state" and "setlist" to its callback, on this thread. After the
    handshake it sends nothing but the pongs that answer the relay's pings.

    Once a master is being followed (a message arrived on the connection), a
    master that closes, fails or sends no frame at all (pings included) for
    Options::masterSilenceMs is lost: the client closes, reports it
    (masterLost, onMasterLost) and keeps reconnecting every
    Options::lostMasterRetryMs until the master is back. A master whose relay
    still pings but whose "state" has not come for as long is busy (its
    program is held up, not gone): masterBusy, and nothing is lost.

    Host names are looked up off the client thread; a look-up that does not
    answer within the connect time-out counts as a failed connection attempt.
    Configuration, disabling and shutdown take effect within one wait slice
    (at most a few hundred milliseconds).
*/
class CueSyncClient : public juce::Thread
{
public:
    using Options = CueSyncClientOptions;

    /** Request path of a master's relay. */
    static constexpr const char* relayPath = "/relay";

    /** (section name, song name, marker index) of a fired section. */
    using CueCallback = std::function<void (const juce::String& section, const juce::String& song, int index)>;
    /** (next cue, current section, song, bar, beat, bpm, bars until, playing) of the master's live state. */
    /** A master's "state": next cue, section, song, bar, beat, tempo, bars
        until the next cue and the playing flag; the other fields keep their defaults. */
    using StateCallback = std::function<void (const LiveState& state)>;
    /** The master's setlist document as JSON text. */
    using SetlistCallback = std::function<void (const juce::String& setlistDocument)>;

    /** Where the client connects to. */
    struct Target
    {
        juce::String host;
        int port = 0;
        juce::String path;
        juce::String masterText;
    };

    /** Creates the client with an empty target; the thread is not started. */
    explicit CueSyncClient (Options options = {});

    /** Stops the thread, waiting at most Options::stopTimeoutMs. */
    ~CueSyncClient() override;

    //==============================================================================
    // Configuration: each call writes the target and starts connecting to it at
    // once, dropping an open connection at its next frame boundary. Starts the
    // thread if it is not running.

    /** Follows a master instance on the local network: the typed address
        (trimmed), the master port, path "/relay"; shown as "address:port". */
    void connectToMaster (const juce::String& address);

    /** Follows a master through the cloud relay service with a show code
        (trimmed and upper-cased); shown as "cloud:CODE". */
    void connectToCloud (const juce::String& showCode);

    /** Connects to any target; the two calls above build on it. */
    void setTarget (const Target& target);

    /** Stops connecting and drops an open connection. The target is kept. */
    void disable();

    //==============================================================================
    /** The target as last configured. */
    Target getTarget() const;

    /** The master as shown to the user and saved with the plug-in state. */
    juce::String getMasterText() const;

    /** Host name of the cloud relay service used by the next connectToCloud. */
    juce::String getCloudHost() const;
    void setCloudHost (const juce::String& hostName);

    /** The request path that joins a show on the cloud relay as a receiver.
        Characters that could end or change the request line are escaped. */
    static juce::String cloudPathForCode (const juce::String& showCode);

    /** Reads one text message and calls the matching callback. Malformed JSON,
        anything but an object and unknown types are ignored. A state member
        that is present but not a finite number in range (or, for "playing",
        not a boolean) is refused: the last value taken is handed on instead. */
    void dispatchMessage (const juce::String& text);

    /** What the status line shows about this client. */
    SyncLinkStatus getLinkStatus() const;

    /** The master setlist applied last; forgotten whenever the target changes. */
    AppliedSetlist& appliedSetlist() noexcept { return applied; }

    //==============================================================================
    // Set once by the owner before the client is configured; called on the client thread.
    CueCallback onCue;
    StateCallback onState;
    SetlistCallback onSetlist;
    /** A followed master was lost (closed, failed or went silent); called once per loss. */
    std::function<void()> onMasterLost;

private:
    void run() override;
    void readUntilDropped (juce::StreamingSocket& socket, juce::Random& random);
    bool mustLeaveConnection() const;
    void backOff (int totalMs);
    void loseMaster();

    const Options options;
    HostResolver resolver; ///< [client thread]
    AppliedSetlist applied;

    /** The last state values taken, handed on in place of refused ones. */
    struct LastState
    {
        int bar = 0, beat = 0;
        double bpm = 0.0, barsUntil = 0.0;
        bool playing = false;
        juce::String nextCue, section, song;
    };
    juce::CriticalSection lastStateLock;
    LastState lastState;

    mutable juce::CriticalSection targetLock; ///< guards the target fields below (and the cloud host)
    juce::String host;
    int port;
    juce::String path { relayPath };
    juce::String masterText;
    juce::String cloudHost;

public:
    //==============================================================================
    /** The client should be connected (configured and not disabled). */
    std::atomic<bool> shouldConnect { false };
    /** Drop the current connection, or skip the current back-off, and start again at once. */
    std::atomic<bool> reconnectRequested { false };
    /** The handshake succeeded and the connection is open. */
    std::atomic<bool> connected { false };
    /** "cue" messages received since construction, applied or not. */
    std::atomic<int> cuesReceived { 0 };
    /** A message arrived on the open connection: the master is being followed. */
    std::atomic<bool> following { false };
    /** The master being followed was lost, and has not been followed again since
        (cleared by a new target and by disabling). */
    std::atomic<bool> masterLost { false };
    /** The master being followed is alive (its relay pings) but has sent no
        "state" for Options::masterSilenceMs. */
    std::atomic<bool> masterBusy { false };
    /** Millisecond counter of the last "state" taken. */
    std::atomic<juce::uint32> lastStateAt { 0 };

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CueSyncClient)
};

} // namespace vexora
