/*
 * A loopback HTTP server for tests that handles one connection at a time on a background thread.
 * The constructor binds a port chosen by the system and starts serve, which polls for connections
 * and hands each to handle. handle reads up to the end of the headers, records the request, looks
 * up the Reply set for its path, and answers as that Reply asks, including delaying, holding,
 * staying silent or trickling. Replies and recorded requests are shared with the test thread under
 * one mutex, and the destructor stops the loop and joins the thread before closing any connections
 * still held open.
 */
#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vexora::test
{

//==============================================================================
/** How the fake server answers one path. */
struct Reply
{
    // A path with no reply set gets this default: 200 OK with an empty body.
    juce::String status { "200 OK" };
    juce::String body;
    int delayMs = 0;       ///< pause before answering
    bool hold = false;     ///< answer only once the test calls release()
    bool silent = false;   ///< read the request, never answer, never close
    bool keepOpen = false; ///< answer, then never close
    bool trickle = false;  ///< send a status line, then a byte at a time, forever
};

/** One request as the fake server received it. */
struct ReceivedRequest
{
    // Everything read for the request, including any body bytes that arrived together with the
    // headers.
    juce::String raw;
    juce::String requestLine;
    juce::StringArray headers;
};

// Content-Length counts the body's UTF-8 bytes, not its characters, so a non-ASCII body is still
// framed correctly.
inline juce::String answerText (const Reply& reply)
{
    return "HTTP/1.1 " + reply.status + "\r\n" + "Content-Type: application/json\r\n" + "Content-Length: "
           + juce::String ((int) reply.body.getNumBytesAsUTF8()) + "\r\n" + "\r\n" + reply.body;
}

inline bool sendText (int fd, const juce::String& text)
{
    const auto* data = text.toRawUTF8();
    size_t size = text.getNumBytesAsUTF8(), sent = 0;

    while (sent < size)
    {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed peer into an error return instead of SIGPIPE, and an error or a zero return gives
        // false.
        const auto result = ::send (fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (result <= 0)
            return false;
        sent += (size_t) result;
    }

    return true;
}

//==============================================================================
/** A stand-in for ProPresenter's HTTP API on a loopback port: one connection at
    a time, each request recorded, each answer chosen by path. */
class FakeProPresenter
{
public:
    FakeProPresenter()
    {
        listenFd = ::socket (AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt (listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof (one));

        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        // Port 0 lets the system pick a free port, and getsockname then reads back which one it
        // chose.
        address.sin_port = 0;

        socklen_t length = sizeof (address);
        if (::bind (listenFd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0
            || ::listen (listenFd, 16) != 0
            || ::getsockname (listenFd, reinterpret_cast<sockaddr*> (&address), &length) != 0)
            throw std::runtime_error ("fake ProPresenter cannot listen");

        port = ntohs (address.sin_port);
        // The thread starts only after the port is known, and only if binding succeeded; any
        // failure throws before this point.
        thread = std::thread ([this]
                              { serve(); });
    }

    ~FakeProPresenter()
    {
        // Signalling stopEvent cuts short any delay or trickle wait. Joining before closing
        // ensures the server thread no longer touches the listening socket or heldConnections.
        stopping = true;
        stopEvent.signal();
        thread.join();
        ::close (listenFd);
        for (auto fd : heldConnections)
            ::close (fd);
    }

    int getPort() const noexcept { return port; }

    void setReply (const juce::String& path, const Reply& reply)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        replies[path] = reply;
    }

    /** Lets answers marked "hold" go out. */
    void release() { releaseEvent.signal(); }

    std::vector<ReceivedRequest> getRequests() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        // The requests are returned as a copy taken under the lock, so the caller can iterate over
        // them while the server keeps appending.
        return requests;
    }

    size_t getRequestCount() const { return getRequests().size(); }

    std::vector<juce::String> getRequestLines() const
    {
        std::vector<juce::String> lines;
        for (const auto& r : getRequests())
            lines.push_back (r.requestLine);
        return lines;
    }

private:
    void serve()
    {
        while (! stopping)
        {
            pollfd pfd { listenFd, POLLIN, 0 };
            // The 20 ms poll timeout lets the loop notice `stopping` promptly.
            if (::poll (&pfd, 1, 20) <= 0)
                continue;

            const auto fd = ::accept (listenFd, nullptr, nullptr);
            // handle runs synchronously on this thread, so a held, delayed or trickling answer
            // blocks every later connection until it finishes.
            if (fd >= 0)
                handle (fd);
        }
    }

    void handle (int fd)
    {
        std::string raw;
        // After 2000 ms the request is recorded with whatever has arrived, even if the blank line
        // ending the headers never came.
        const auto deadline = juce::Time::getMillisecondCounter() + 2000;

        while (! stopping && raw.find ("\r\n\r\n") == std::string::npos
               && juce::Time::getMillisecondCounter() < deadline)
        {
            pollfd pfd { fd, POLLIN, 0 };
            if (::poll (&pfd, 1, 20) <= 0)
                continue;

            char piece[1024];
            const auto received = ::recv (fd, piece, sizeof (piece), 0);
            if (received <= 0)
                break;
            raw.append (piece, (size_t) received);
        }

        ReceivedRequest request;
        request.raw = juce::String::createStringFromData (raw.data(), (int) raw.size());
        auto lines = juce::StringArray::fromTokens (request.raw.upToFirstOccurrenceOf ("\r\n\r\n", false, false), "\r\n", "");
        lines.removeEmptyStrings();
        request.requestLine = lines[0];
        lines.remove (0);
        request.headers = lines;

        // The path is the second space-separated word of the request line, query included: "GET
        // /a?b=1 HTTP/1.1" is looked up as "/a?b=1".
        const auto path = request.requestLine.fromFirstOccurrenceOf (" ", false, false).upToFirstOccurrenceOf (" ", false, false);
        Reply reply;

        {
            const std::lock_guard<std::mutex> lock (mutex);
            // The request is recorded before any wait, so tests can see it even when its answer is
            // held or never sent.
            requests.push_back (request);
            if (auto it = replies.find (path); it != replies.end())
                reply = it->second;
        }

        // releaseEvent is manual-reset, so after one release() it stays signalled and every later
        // held answer goes out at once.
        if (reply.hold)
            while (! stopping && ! releaseEvent.wait (20))
            {
            }

        if (reply.delayMs > 0)
            stopEvent.wait (reply.delayMs); // the pause is the behaviour under test

        if (reply.silent)
        {
            // The connection stays open, unanswered, until the destructor closes it.
            heldConnections.push_back (fd);
            return;
        }

        if (reply.trickle)
        {
            sendText (fd, "HTTP/1.1 200 OK\r\n");
            // The loop ends when the server stops or when a send fails, for instance because the
            // client has closed the connection.
            while (! stopping && sendText (fd, "x"))
                stopEvent.wait (20); // pacing of a server that never finishes

            ::close (fd);
            return;
        }

        sendText (fd, answerText (reply));

        if (reply.keepOpen)
            heldConnections.push_back (fd);
        else
            ::close (fd);
    }

    int listenFd = -1;
    int port = 0;
    std::atomic<bool> stopping { false };
    juce::WaitableEvent stopEvent { true };
    juce::WaitableEvent releaseEvent { true };
    std::vector<int> heldConnections; ///< [server thread, then destructor]

    mutable std::mutex mutex;
    std::map<juce::String, Reply> replies;
    std::vector<ReceivedRequest> requests;

    std::thread thread;
};

} // namespace vexora::test
