#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>
#include <vector>

namespace vexora
{

//==============================================================================
/** Limits that keep one bad peer from holding up everyone else. */
struct LocalRelayTimeouts
{
    /** A connecting peer must deliver its whole opening request within this time. */
    int handshakeMs = 2000;
    /** One frame must be handed to one slave's connection within this time,
        or that slave is dropped; the others then get their copy. */
    int sendMs = 1000;
};

//==============================================================================
/**
    The small WebSocket server through which a master pushes its sync messages
    to slaves on the local network.

    One thread accepts and upgrades connections, one at a time; the other sends
    every queued text to every connected slave and drops the slaves it can no
    longer reach. Nothing is ever read from a slave after its handshake.

    Producers call enqueueMessage() from any thread; it only appends under a
    short lock and wakes the sender.
*/
class LocalRelay
{
public:
    static constexpr int defaultPort = 8766;

    using Timeouts = LocalRelayTimeouts;

    /** Creates the relay; nothing listens until start() is called.
        @param port     TCP port on all local addresses; 0 picks a free port (see getListeningPort)
    */
    explicit LocalRelay (int port = defaultPort, Timeouts timeouts = {});

    /** Stops both threads (at most 1500 ms each), drops unsent texts and closes every slave. */
    ~LocalRelay();

    /** Starts the sender thread, then the accept thread, both at low priority. */
    void start();

    /** Queues a text for every slave connected when it is sent. Never blocks on the network. */
    void enqueueMessage (const juce::String& text);

    /** Wraps a setlist document in a "setlist" message and queues it. */
    void broadcastSetlist (const juce::String& setlistJson);

    /** Number of connected slaves. Never waits for a send in progress. */
    int getClientCount() const noexcept { return clientCount.load(); }

    /** The port being listened on, or 0 while not listening (not started, port taken, stopped). */
    int getListeningPort() const noexcept { return listeningPort.load(); }

    /** Why slaves cannot connect, for the status the editor shows: the port
        could not be opened. "" while listening or not started. */
    juce::String getStartFailure() const;

    /** True while the accept thread runs; it returns at once when the port cannot be opened. */
    bool isAccepting() const { return acceptThread.isThreadRunning(); }

    //==============================================================================
    /** The Sec-WebSocket-Accept value that answers a client's key. */
    static juce::String computeAcceptValue (const juce::String& key);

    /** The "setlist" message text for a setlist document. */
    static juce::String makeSetlistMessage (const juce::String& setlistJson);

private:
    //==============================================================================
    class AcceptThread : public juce::Thread
    {
    public:
        explicit AcceptThread (LocalRelay& r)
            : juce::Thread ("LocalRelay-Accept")
            , relay (r)
        {
        }
        void run() override;

    private:
        LocalRelay& relay;
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AcceptThread)
    };

    class SenderThread : public juce::Thread
    {
    public:
        explicit SenderThread (LocalRelay& r)
            : juce::Thread ("LocalRelay-Sender")
            , relay (r)
        {
        }
        void run() override;

    private:
        LocalRelay& relay;
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SenderThread)
    };

    bool performServerHandshake (juce::StreamingSocket& socket);
    void sendBatch (const std::vector<juce::String>& batch);

    const int port;
    const Timeouts timeouts;
    std::atomic<int> listeningPort { 0 };
    std::atomic<bool> portUnavailable { false };
    std::atomic<int> clientCount { 0 }; ///< mirrors clients.size(), written under clientsLock

    juce::CriticalSection clientsLock;
    std::vector<std::unique_ptr<juce::StreamingSocket>> clients; ///< in accept order
    juce::CriticalSection queueLock;
    std::vector<juce::String> outgoing; ///< oldest first
    juce::WaitableEvent wakeEvent;      ///< automatic reset
    AcceptThread acceptThread { *this };
    SenderThread senderThread { *this };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LocalRelay)
};

} // namespace vexora
