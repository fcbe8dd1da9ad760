#pragma once

#include "CommsModel.h"
#include "model/Defaults.h"
#include "model/LiveState.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vexora
{

//==============================================================================
/** Where phones reach this server, as the share box hands it out. */
struct CrewAddress
{
    /** The address to share: the .local name while it is published, else the
        LAN address; "" when the server knows of none (loopback only). */
    juce::String url;
    /** The plain LAN address (no name lookup needed); "" without one. */
    juce::String lanUrl;
    /** On an instance that follows a master: the show's chat on that master; else "". */
    juce::String showChat;
};

//==============================================================================
/**
    The crew's HTTP server: the web client's files and the small JSON API for
    chat, presence and the live show state.

    A minimal HTTP/1.0 server: one connection per request, every answer closes
    its connection. One background thread runs a non-blocking event loop over
    every open connection, so a client that sends slowly or not at all costs
    only its own connection: each one is read, answered and closed on its own
    deadlines while the others are served. At most maxConnections are open at
    once, and at most maxConnectionsPerAddress of them from one address; the
    next one gets the 503 answer and is closed. So one device that opens
    connections as fast as it can keeps the others' places free.

    Answers to /messages and /users are shared documents the chat model
    builds once per change (see CommsModel): a poll costs little more than
    its send, however large the answer.
*/
class CueHttpServer : public juce::Thread
{
public:
    /** Copies the live-state snapshot (under its own lock). */
    using LiveStateSource = std::function<LiveState()>;

    static constexpr int defaultPort = defaults::httpPort;
    static constexpr int acceptPollMs = 150;
    static constexpr int addressCheckIntervalMs = 2000;
    static constexpr int readWaitMs = 800; ///< the wait for more request data
    static constexpr int readChunkBytes = 4096;
    static constexpr int maxRequestBytes = 65535; ///< reading stops once more than this arrived
    static constexpr int stopTimeoutMs = 2000;
    /** Longest one request may take to arrive (and to be written back) before
        it is answered with what arrived, so that a client trickling bytes
        cannot hold its connection for long. */
    static constexpr int defaultRequestDeadlineMs = 3000;
    /** An answer's bytes the system holds for a client that has not taken
        them yet. A larger answer is written as the client reads it, so 256
        clients that never read hold at most this each, not their answers. */
    static constexpr int answerSendBufferBytes = 64 * 1024;
    /** Longest an answer may take to be read: a client must take more of it
        at least every requestDeadlineMs, and all of it within this. */
    static constexpr int maxAnswerMs = 60000;
    /** Connections open at once (being read or answered); the next one gets
        serviceUnavailableResponse. */
    static constexpr int defaultMaxConnections = 256;
    /** Of those, connections open at once from one address; the next one
        from that address gets serviceUnavailableResponse. A phone polls with
        one or two at a time. */
    static constexpr int defaultMaxConnectionsPerAddress = 32;

    /** The server is started with startThread(). Port 0 takes any free port:
        read it back with getBoundPort(). */
    CueHttpServer (CommsModel& model,
                   LiveStateSource liveState,
                   int port = defaultPort,
                   int requestDeadlineMs = defaultRequestDeadlineMs,
                   int maxConnections = defaultMaxConnections,
                   int maxConnectionsPerAddress = defaultMaxConnectionsPerAddress);

    /** Stops the thread (waiting up to stopTimeoutMs), then calls onStopped. */
    ~CueHttpServer() override;

    /** The port the listener is bound to, or -1 while it is not listening
        (before it starts, after it stops, or when the port was taken). */
    int getBoundPort() const noexcept { return boundPort.load(); }

    /** True while any connection is being read or answered. */
    bool isHandlingClient() const noexcept { return openConnections.load() > 0; }

    /** Connections now being read or answered. */
    int getOpenConnections() const noexcept { return openConnections.load(); }

    /** Why the server is not serving, for the status the editor shows: the
        port could not be opened. "" while it serves or has not started. */
    juce::String getStartFailure() const;

    //==============================================================================
    // Hooks for name publishing. Set them before startThread().

    /** Called on the server thread right after the listener was created. */
    std::function<void (int boundPort)> onListening;
    /** Called on the server thread every addressCheckIntervalMs while listening. */
    std::function<void()> onAddressCheck;
    /** Called by the destructor after the thread has stopped. */
    std::function<void()> onStopped;
    /** Called on the server thread with each request's text as it arrived,
        just before it is answered (a log for diagnostics and tests). */
    std::function<void (const juce::String& requestText)> onRequest;
    /** Where phones reach this server, for GET /crew-address (called on the
        server thread). Without it the server knows of no address. */
    std::function<CrewAddress()> crewAddress;
    /** Answers the requests another unit owns (the bandleader's control view)
        before the server's own routes, given the method, target, whole
        request and the client's address; nothing for any other request.
        Called on the server thread. */
    std::function<std::optional<juce::MemoryBlock> (const juce::String& method, const juce::String& target, const juce::String& request, const juce::String& peer)> extraRoutes;
    /** The request as onRequest may show it (secrets blanked). */
    std::function<juce::String (const juce::String& requestText)> redactRequest;

    //==============================================================================
    /** An answer: its head, then the pieces of its body (shared, not copied). */
    struct Response
    {
        juce::MemoryBlock head;
        SharedBody body;
        /** The request was refused as malformed: what the client still sends
            is read and dropped before the connection closes, so that the
            answer is not lost to a reset. */
        bool badRequest = false;

        size_t size() const noexcept;
    };

    /** The answer to a request text as it arrived from the client at peer (the
        routing). */
    Response answer (const juce::String& requestText, const juce::String& peer = {});

    /** The full answer (head and body) in one block. */
    juce::MemoryBlock respond (const juce::String& requestText, const juce::String& peer = {});

    juce::String buildMessagesJson (const juce::String& channel, juce::int64 since) const;
    juce::String buildUsersJson() const;
    /** The live state for /state; a number that is not finite is replaced by
        the last finite value served for it. */
    juce::String buildStateJson() const;
    /** {"url":"...","lanUrl":"..."} for GET /crew-address. */
    juce::String buildCrewAddressJson() const;

    //==============================================================================
    /** Whether a request's bytes are complete: the blank line after the head has
        arrived and, after it, at least Content-Length bytes. */
    static bool isRequestComplete (const char* data, size_t size);

    /** The value of key in a flat JSON object, read without a parser: strings
        are unescaped, other values come back as their text. "" when missing. */
    static juce::String extractJsonField (const juce::String& json, const juce::String& key);

    /** The raw (undecoded) value of the query argument name, or "". */
    static juce::String extractQueryArg (const juce::String& target, const juce::String& name);

    /** Decodes "+" and %XX escapes; the decoded bytes are read as UTF-8. */
    static juce::String urlDecode (const juce::String& text);

    /** Escapes a text for a JSON string literal (without the quotes). */
    static juce::String jsonEscape (const juce::String& text);

    /** The exact answer to a request without a method and target, or with a
        field over its limit (see CommsModel::isAcceptableField). */
    static const char* const badRequestResponse;

    /** The exact answer to a connection beyond maxConnections. */
    static const char* const serviceUnavailableResponse;

    void run() override;

private:
    struct Connection;

    /** A connection whose answer went out while the client may still be
        sending (beyond the cap, or answered at a deadline): what still comes
        is dropped until the client closes or the read wait passes. */
    struct Lingering
    {
        int handle;
        juce::uint32 deadline;
    };

    void acceptConnections (int listenerHandle);
    void refuse (int handle, const char* response);
    void closeAfterAnswer (int handle);
    void drainLingering (Lingering&);
    void readFrom (Connection&);
    void startAnswer (Connection&);
    void writeTo (Connection&);
    void closeConnection (Connection&);

    CommsModel& model;
    const LiveStateSource liveState;
    const int port;
    const int requestDeadlineMs;
    const int maxConnections;
    const int maxConnectionsPerAddress;
    std::atomic<int> boundPort { -1 };
    std::atomic<int> openConnections { 0 };
    std::atomic<bool> portUnavailable { false };

    std::vector<std::unique_ptr<Connection>> connections; // [server thread]
    std::map<std::string, int> connectionsPerAddress;     // [server thread] open connections by peer address bytes
    std::vector<Lingering> lingering;                     // [server thread]
    mutable LastFiniteLiveNumbers lastFinite;             ///< /state never carries a number that is not finite

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CueHttpServer)
};

} // namespace vexora
