#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <deque>

namespace vexora
{

/** Where a master publishes, from the cloud host setting: "wss://host[:port]",
    "host:443" and a bare "host" (port 443) use TLS; "ws://host[:port]" and
    "host:PORT" for another port do not. */
struct CloudEndpoint
{
    juce::String host;
    int port = 443;
    bool tls = true;

    static CloudEndpoint parse (const juce::String& setting);
    bool isValid() const { return host.isNotEmpty() && port > 0 && port < 65536; }
    /** The key may go over plain ws only to this machine. */
    bool isLoopback() const;
};

struct CloudPublisherOptions
{
    /** Longest wait for the TCP connection, name look-up included. */
    int connectTimeoutMs = 3000;
    /** Longest wait for the TLS handshake and for the relay's answer. */
    int handshakeTimeoutMs = 5000;
    /** Pause before trying again after a failure. */
    int retryMs = 2000;
    /** Pause before trying again after the relay refused this key or transport. */
    int refusedRetryMs = 15000;
    /** Certificates to trust besides the system's (a test authority); empty for the system's only. */
    juce::String extraCaFile;
    /** Messages waiting while connected; beyond this the oldest are dropped. */
    size_t maxQueued = 512;
    /** How long the destructor waits for the thread. */
    int stopTimeoutMs = 3000;
};

/**
    Publishes this master's sync messages to the cloud relay under a show
    code: one WebSocket connection as the show's sender, with the publisher
    key in a header, over TLS when the endpoint asks for it.

    publish() takes every "setlist", "state" and "cue" the local relay sends
    and never blocks. While there is no connection only the latest setlist and
    state are kept (sent first on connecting); a cue that cannot go out at once
    is dropped, since a late cue would fire a follower's show link at the
    wrong time. The key is never logged nor shown.
*/
class CloudPublisher : private juce::Thread
{
public:
    enum class Status
    {
        off,          ///< not asked to publish
        connecting,   ///< connecting or waiting to try again
        live,         ///< the relay took this master as the show's sender
        refusedKey,   ///< the show code belongs to another key
        refusedPlain, ///< the relay wants a sender over TLS
        unreachable,  ///< no connection, or the relay answered something else
        tlsFailed,    ///< the TLS handshake or the certificate check failed
    };

    explicit CloudPublisher (CloudPublisherOptions options = {});
    ~CloudPublisher() override;

    /** Publishes from now on to this relay under this code with this key;
        drops the current connection when any of them changed. */
    void configure (const CloudEndpoint& endpoint, const juce::String& showCode, const juce::String& publisherKey);

    /** Stops publishing and closes the connection. */
    void disable();

    /** Queues a message for the relay. Any thread; never blocks on the network. */
    void publish (const juce::String& message);

    Status getStatus() const noexcept { return status.load(); }
    bool isEnabled() const noexcept { return enabled.load(); }
    juce::String getShowCode() const;
    juce::String getHost() const;
    /** Messages written to the relay since construction. */
    int getSentCount() const noexcept { return sentCount.load(); }

    /** The message's "type" when it is one of the three, else "". */
    static juce::String messageType (const juce::String& message);

private:
    class Link;

    void run() override;
    bool serve (Link& link);
    void pause (int ms);
    bool takeQueued (std::vector<juce::String>& out);

    const CloudPublisherOptions options;

    juce::CriticalSection lock;
    CloudEndpoint endpoint;          ///< guarded by lock
    juce::String code;               ///< guarded by lock
    juce::String key;                ///< guarded by lock
    std::deque<juce::String> queued; ///< guarded by lock
    juce::String latestSetlist;      ///< guarded by lock
    juce::String latestState;        ///< guarded by lock
    bool connectedNow = false;       ///< guarded by lock

    std::atomic<bool> enabled { false };
    std::atomic<int> generation { 0 };
    std::atomic<Status> status { Status::off };
    std::atomic<int> sentCount { 0 };
    juce::WaitableEvent wakeUp;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CloudPublisher)
};

} // namespace vexora
