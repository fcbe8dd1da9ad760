#pragma once

#include "CommsModel.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <memory>

namespace vexora
{

struct LiveState;

//==============================================================================
/**
    The crew's HTTP server: the web client's files and the small JSON API for
    chat, presence and the live show state.

    A minimal HTTP/1.0 server on one background thread: one connection per
    request, one request at a time, every answer closes its connection. A
    client that sends slowly holds the others only up to the request deadline.
*/
class CueHttpServer : public juce::Thread
{
public:
    /** Copies the live-state snapshot (under its own lock). */
    using LiveStateSource = std::function<LiveState()>;

    static constexpr int defaultPort = 8765;
    static constexpr int acceptPollMs = 150;
    static constexpr int addressCheckIntervalMs = 2000;
    static constexpr int readWaitMs = 800; ///< the wait for more request data
    static constexpr int readChunkBytes = 4096;
    static constexpr int maxRequestBytes = 65535; ///< reading stops once more than this arrived
    static constexpr int stopTimeoutMs = 2000;
    /** Longest one request may take to arrive (and to be written back) before
        it is answered with what arrived, so that a client trickling bytes
        cannot hold the one-at-a-time server. */
    static constexpr int defaultRequestDeadlineMs = 3000;

    /** The server is started with startThread(). Port 0 takes any free port:
        read it back with getBoundPort(). */
    CueHttpServer (CommsModel& model,
                   LiveStateSource liveState,
                   int port = defaultPort,
                   int requestDeadlineMs = defaultRequestDeadlineMs);

    /** Stops the thread (waiting up to stopTimeoutMs), then calls onStopped. */
    ~CueHttpServer() override;

    /** The port the listener is bound to, or -1 while it is not listening
        (before it starts, after it stops, or when the port was taken). */
    int getBoundPort() const noexcept { return boundPort.load(); }

    /** Why the server is not serving, for the status the editor shows: the
        port could not be opened. "" while it serves or has not started. */
    juce::String getStartFailure() const;

    /** True while a connection is being read or answered. */
    bool isHandlingClient() const noexcept { return handlingClient.load(); }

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

    //==============================================================================
    /** Reads one request from the connected socket, answers it and closes it. */
    void handleClient (std::unique_ptr<juce::StreamingSocket> socket);

    /** The full answer (head and body) to a request text as it arrived. */
    juce::MemoryBlock respond (const juce::String& requestText);

    juce::String buildMessagesJson (const juce::String& channel, juce::int64 since) const;
    juce::String buildUsersJson() const;
    juce::String buildStateJson() const;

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

    /** The exact answer to a request without a method and target. */
    static const char* const badRequestResponse;

    void run() override;

private:
    juce::MemoryBlock readRequest (juce::StreamingSocket& socket, juce::uint32 deadline);

    CommsModel& model;
    const LiveStateSource liveState;
    const int port;
    const int requestDeadlineMs;
    std::atomic<int> boundPort { -1 };
    std::atomic<bool> handlingClient { false };
    std::atomic<bool> portUnavailable { false };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CueHttpServer)
};

} // namespace vexora
