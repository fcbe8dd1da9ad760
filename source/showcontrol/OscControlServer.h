#pragma once

#include "OscWire.h"
#include "StageCommands.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace vexora
{

//==============================================================================
/** The times of the OSC control input; tests make them shorter. */
struct OscControlTiming
{
    int acceptedForMs = 60000;    ///< a connected address stays accepted this long after its last message
    int subscriptionMs = 10000;   ///< a subscription lasts this long after its last /vexora/subscribe
    int statePeriodMs = 250;      ///< /vexora/state at least this often
    int heartbeatPeriodMs = 1000; ///< /vexora/heartbeat this often
    int pollMs = 20;              ///< how often the state is looked at for changes
    int wrongCodeWindowMs = stageaccess::AttemptLimiter::defaultWindowMs;
    int wrongCodeLockMs = stageaccess::AttemptLimiter::defaultLockMs;
};

//==============================================================================
/**
    OSC control input: control surfaces (Companion, TouchOSC, oscsend) pick
    songs, GO sections, mute the show links and set lead beats and volume by
    sending /vexora/... messages to a UDP port. Every command is answered to
    its sender with /vexora/reply/<command> and a status text.

    With a passcode set, a sender's address is accepted for acceptedForMs
    after its last message once it sent /vexora/connect with the passcode.
    A subscriber (/vexora/subscribe, renewed within subscriptionMs) gets
    /vexora/state every statePeriodMs and whenever it changes, /vexora/fired
    for every show link and /vexora/heartbeat every heartbeatPeriodMs.

    Commands are carried out through the actions on the thread `post` runs
    calls on (the message thread); the reply is sent from there.
*/
class OscControlServer : private juce::Thread
{
public:
    static constexpr int defaultPort = 8767;
    static constexpr int maxDatagramBytes = 8192;
    /** Datagrams taken in one go before the subscriptions are serviced again. */
    static constexpr int maxDatagramsPerRound = 64;
    /** Subscribers and accepted addresses remembered at most. */
    static constexpr size_t maxClients = 256;

    using Timing = OscControlTiming;

    /** Runs a call on the message thread (juce::MessageManager::callAsync by default). */
    using Post = std::function<void (std::function<void()>)>;

    explicit OscControlServer (StageActions& actions, Post post = {}, Timing timing = {});
    ~OscControlServer() override;

    /** Listens on the port (0 takes any free port), replacing a running
        listener. False, with getStartFailure set, when the port is taken. */
    bool start (int port);
    /** Stops listening; subscribers and accepted addresses are forgotten. */
    void stop();

    bool isRunning() const { return isThreadRunning(); }
    /** The port listened on, or -1. */
    int getBoundPort() const noexcept { return boundPort.load(); }
    /** Why the server does not listen, "" while it does or was not started. */
    juce::String getStartFailure() const;

    /** "" means no passcode: every sender is accepted. Any thread. */
    void setPasscode (const juce::String& code);

    /** Tells subscribers a show link fired. Any thread. */
    void notifyFired (const juce::String& section, const juce::String& song, int markerIndex);

    int getSubscriberCount() const;

    /** The command a message asks for, or the reason it is refused; nothing
        for messages that are not commands (connect, subscribe, unknown). */
    static std::optional<StageCommand> parseCommand (const oscwire::Message& message, juce::String& problem);

    /** /vexora/state for a live state. */
    static oscwire::Message stateMessage (const LiveState& state);

private:
    struct Peer
    {
        juce::String ip;
        int port = 0;
        juce::String key() const { return ip + ":" + juce::String (port); }
    };
    struct Subscriber
    {
        Peer peer;
        juce::int64 renewedAt = 0;
        juce::int64 stateSentAt = 0;
        juce::int64 heartbeatSentAt = 0;
        juce::MemoryBlock lastState;
    };
    struct Outgoing
    {
        Peer peer;
        juce::MemoryBlock bytes;
    };
    struct AliveToken
    {
        juce::CriticalSection lock;
        bool alive = true;
    };

    void run() override;
    void handle (const oscwire::Message& message, const Peer& from, juce::int64 now);
    bool isAccepted (const Peer& from, juce::int64 now);
    void serviceSubscribers (juce::int64 now);
    void reply (const Peer& to, const juce::String& command, const juce::String& status);
    void send (const std::vector<Outgoing>& messages);
    static juce::int64 nowMs();

    StageActions& actions;
    const Post post;
    const Timing timing;

    mutable juce::CriticalSection clientsLock;
    juce::String passcode;                          ///< guarded by clientsLock; never logged
    std::map<juce::String, juce::int64> acceptedAt; ///< by sender IP, guarded by clientsLock
    std::map<juce::String, Subscriber> subscribers; ///< by IP and port, guarded by clientsLock
    stageaccess::AttemptLimiter wrongCodes;         ///< guarded by clientsLock

    juce::CriticalSection sendLock;
    std::unique_ptr<juce::DatagramSocket> socket; ///< replaced on the message thread under sendLock
    std::atomic<int> boundPort { -1 };
    juce::String startFailure; ///< guarded by sendLock

    std::shared_ptr<AliveToken> aliveToken = std::make_shared<AliveToken>();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OscControlServer)
};

} // namespace vexora
