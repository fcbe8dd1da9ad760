#pragma once

#include "model/Defaults.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace vexora
{

//==============================================================================
/** Limits that keep one bad peer, or a thousand of them, from holding up
    everyone else or using up the process's descriptors. Tests make them
    smaller. */
struct LocalRelayLimits
{
    /** A connecting peer must deliver its whole opening request within this time. */
    int handshakeMs = 2000;
    /** A slave with frames waiting that takes no byte of them for this long is dropped. */
    int stallMs = 5000;
    /** Every slave gets a ping this often, so that it knows the master lives even
        while the master has nothing to say; 0 sends none. */
    int pingIntervalMs = 500;
    /** A slave that has not answered a ping for this long is dropped: it does
        not read what it is sent (or has gone). */
    int pongTimeoutMs = 5000;
    /** Slaves served at once; the next one is answered with a close frame. */
    int maxClients = 64;
    /** Slaves served at once from one address; the next one from there is answered with a close frame. */
    int maxClientsPerAddress = 4;
    /** Connections still in their handshake (or being closed); beyond this the
        oldest of the address holding most of them is dropped. */
    int maxPending = 128;
    /** Connections still in their handshake (or being closed) from one address;
        beyond this the oldest from that same address is dropped. */
    int maxPendingPerAddress = 8;
    /** Bytes waiting for one slave; a slave whose queue would grow beyond this is dropped
        (a single frame larger than this is still queued when nothing else waits). */
    size_t maxQueuedBytes = 1u << 20;
    /** Pause after the system refused to accept a connection (out of descriptors). */
    int acceptBackoffMs = 250;
};

//==============================================================================
/**
    The small WebSocket server through which a master pushes its sync messages
    to slaves on the local network.

    One thread serves every connection without blocking on any of them: it
    accepts, reads each opening request as its bytes arrive, answers it, reads
    and discards whatever slaves send afterwards, and writes each queued text
    into every slave's own bounded queue, which it drains as that slave's
    connection takes bytes. It pings every slave (WebSocket ping frames) and
    notes their pongs in what it discards. A slave that stalls, leaves a ping
    unanswered, overflows its queue, closes or fails is dropped without
    delaying anyone else; no address holds more than its share of places.

    Producers call enqueueMessage() from any thread; it only appends under a
    short lock and wakes the thread.
*/
class LocalRelay
{
public:
    static constexpr int defaultPort = defaults::relayPort;

    using Limits = LocalRelayLimits;

    /** Close status sent to a slave that arrives while the relay is full ("try again later"). */
    static constexpr int fullCloseCode = 1013;

    /** Creates the relay; nothing listens until start() is called.
        @param port     TCP port on all local addresses; 0 picks a free port (see getListeningPort)
    */
    explicit LocalRelay (int port = defaultPort, Limits limits = {});

    /** Stops the thread (at most 1500 ms), drops unsent texts and closes every connection. */
    ~LocalRelay();

    /** Starts the relay's thread at low priority. */
    void start();

    /** Queues a text for every slave connected when it is sent. Never blocks on the network. */
    void enqueueMessage (const juce::String& text);

    /** Wraps a setlist document in a "setlist" message and queues it. */
    void broadcastSetlist (const juce::String& setlistJson);

    /** Number of connected slaves (handshake answered, not dropped). */
    int getClientCount() const noexcept { return clientCount.load(); }

    /** Slaves refused because the relay was full, since construction. */
    int getFullRefusals() const noexcept { return fullRefusals.load(); }

    /** Millisecond counter of the last refusal because the relay was full
        (meaningful once getFullRefusals() is above 0). */
    juce::uint32 getLastFullRefusalTime() const noexcept { return lastFullRefusalAt.load(); }

    /** Connections whose handshake has not finished, plus those being closed. */
    int getPendingCount() const noexcept { return pendingCount.load(); }

    /** The port being listened on, or 0 while not listening (not started, port taken, stopped). */
    int getListeningPort() const noexcept { return listeningPort.load(); }

    /** Why slaves cannot connect, for the status the editor shows: the port
        could not be opened. "" while listening or not started. */
    juce::String getStartFailure() const;

    /** True while the relay's thread runs; it returns at once when the port cannot be opened. */
    bool isAccepting() const { return thread.isThreadRunning(); }

    //==============================================================================
    /** The Sec-WebSocket-Accept value that answers a client's key. */
    static juce::String computeAcceptValue (const juce::String& key);

    /** The 101 answer to a slave's opening request (its bytes up to and
        including the blank line), or "" when the request is refused: not
        well-formed UTF-8, or no key. */
    static juce::String handshakeAnswer (const char* request, size_t size);

    /** The "setlist" message text for a setlist document. */
    static juce::String makeSetlistMessage (const juce::String& setlistJson);

    //==============================================================================
    // Publishing to the cloud relay: every queued text is also handed to the
    // mirror, and delivery to local slaves can be switched off.

    /** Called with each text given to enqueueMessage, on the producer's thread;
        it must not block. nullptr removes it. */
    void setMirror (std::function<void (const juce::String&)> mirror);

    /** While false, texts go to the mirror only and local slaves get nothing. */
    void setLocalDelivery (bool shouldDeliver) noexcept { localDelivery = shouldDeliver; }

private:
    //==============================================================================
    class Connection;
    using Frame = std::shared_ptr<const juce::MemoryBlock>;

    class IoThread : public juce::Thread
    {
    public:
        explicit IoThread (LocalRelay& r)
            : juce::Thread ("LocalRelay")
            , relay (r)
        {
        }
        void run() override;

    private:
        LocalRelay& relay;
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (IoThread)
    };

    void serve (int listenerFd);
    /** Accepts what is waiting; false when the system refused (out of descriptors). */
    bool acceptPending (int listenerFd, juce::uint32 now);
    void readFrom (Connection& c, juce::uint32 now);
    void answerHandshake (Connection& c, juce::uint32 now);
    void distribute (juce::uint32 now);
    /** Pings each slave whose turn it is; drops one that left a ping unanswered.
        The time until the next ping or deadline. */
    int keepAlive (Connection& c, juce::uint32 now);
    /** Makes room for one more connection still in its handshake from that address. */
    void dropPendingBeyondLimits (juce::uint32 peer);
    void writeTo (Connection& c, juce::uint32 now);
    void wake();
    void removeDead();
    void updateCounts();

    const int port;
    const Limits limits;
    std::atomic<int> listeningPort { 0 };
    std::atomic<int> clientCount { 0 };
    std::atomic<int> pendingCount { 0 };
    std::atomic<int> fullRefusals { 0 };
    std::atomic<juce::uint32> lastFullRefusalAt { 0 };
    std::atomic<bool> portUnavailable { false };

    juce::CriticalSection queueLock;
    std::vector<juce::String> outgoing; ///< oldest first, guarded by queueLock
    size_t outgoingBytes = 0;           ///< guarded by queueLock
    int wakePipe[2] { -1, -1 };         ///< a byte written to [1] ends the thread's poll

    std::vector<std::unique_ptr<Connection>> connections; ///< [relay thread only] in accept order
    std::vector<char> discard;                            ///< [relay thread only] bytes read from slaves
    Frame pingFrame;                                      ///< [relay thread only] shared by every slave's queue
    IoThread thread { *this };

    juce::CriticalSection mirrorLock;
    std::function<void (const juce::String&)> mirror; ///< guarded by mirrorLock
    std::atomic<bool> localDelivery { true };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LocalRelay)
};

} // namespace vexora
