/*
 * Runs the link's requests on its own thread. Callers record at most one pending request under
 * requestLock and signal wakeUp. run() takes that request, copies host, port and path under
 * configLock, and performs either a test GET or a trigger GET, then updates connected and
 * finishedRequests. Each GET opens a fresh non-blocking TCP connection, sends the text from
 * buildRequest and reads until the server closes. Every wait is bounded by a deadline and checked
 * in 20 ms slices against threadShouldExit, so the destructor's stop is not held up by a silent
 * server. The static helpers check request text, parse the status line and pull a uuid out of an
 * answer.
 */
#include "ProPresenterLink.h"

#include "text/Utf8Text.h"

#include <cerrno>
#include <chrono>
#include <string>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace vexora
{

namespace
{
constexpr int stopTimeoutMs = 500;      ///< the destructor's limit for the thread to end
constexpr int pollSliceMs = 20;         ///< how often a blocked request checks whether the link is stopping
constexpr int readPieceBytes = 511;     ///< the answer is read in pieces of at most this size
// Checked before each read, so the answer can pass this by up to one piece: at 8190 bytes, one
// more 511-byte read gives 8701, and then the loop stops.
constexpr size_t maxAnswerBytes = 8192; ///< reading stops once more than this has arrived

constexpr const char* testPath = "/v1/playlists";
constexpr const char* activePresentationPath = "/v1/presentation/active";
constexpr const char* focusedPresentationPath = "/v1/presentation/focused";
// Matched literally, so the value is found only when the colon and opening quote follow the key
// with no space in between.
constexpr const char* uuidKey = "\"uuid\":\"";

#ifdef MSG_NOSIGNAL
// Keeps send from raising SIGPIPE when the peer has already closed; without it, openConnection
// sets SO_NOSIGPIPE on the socket where that option is defined.
constexpr int sendFlags = MSG_NOSIGNAL;
#else
constexpr int sendFlags = 0;
#endif

using Clock = std::chrono::steady_clock;

bool isValidPort (int port) noexcept
{
    return port >= 1 && port <= 65535;
}

/** Owns a socket descriptor and closes it when it goes out of scope. */
struct ScopedSocket
{
    ScopedSocket() = default;
    ~ScopedSocket() { reset(); }

    // Closes any descriptor already held before taking the new one; -1 means none, so a failed
    // ::socket call leaves nothing to close.
    void reset (int newFd = -1) noexcept
    {
        if (fd >= 0)
            ::close (fd);
        fd = newFd;
    }

    int fd = -1;

    JUCE_DECLARE_NON_COPYABLE (ScopedSocket)
};

/** Waits in short slices until the socket is ready for the given events.
    Gives up at the deadline or as soon as the owning thread is asked to stop. */
bool waitUntilReady (int fd, short events, Clock::time_point deadline, const juce::Thread& owner)
{
    for (;;)
    {
        if (owner.threadShouldExit())
            return false;

        // The poll timeout is the smaller of the slice and the time left: with 55 ms left, the
        // polls run 20, 20 and 15 ms, with the exit flag checked before each one.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now()).count();
        if (left <= 0)
            return false;

        pollfd pfd { fd, events, 0 };
        const auto result = ::poll (&pfd, 1, (int) juce::jmin ((long long) pollSliceMs, (long long) left));

        if (result > 0)
            return true; // an error or hang-up also ends the wait; the next call reports it

        // EINTR retries the wait, and a result of 0 (the slice ran out) loops back to check the
        // exit flag and the deadline again.
        if (result < 0 && errno != EINTR)
            return false;
    }
}

/** Opens a non-blocking TCP connection, trying each address the host resolves to. */
int openConnection (const juce::String& host, int port, Clock::time_point deadline, const juce::Thread& owner)
{
    // AF_UNSPEC accepts both IPv4 and IPv6 results, and AI_NUMERICSERV matches the port, which is
    // passed as a decimal string; a failed lookup returns -1 with nothing opened.
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;

    addrinfo* addresses = nullptr;
    if (::getaddrinfo (host.toRawUTF8(), juce::String (port).toRawUTF8(), &hints, &addresses) != 0)
        return -1;

    int connectedFd = -1;

    // Stops at the first address that connects. One deadline covers all addresses, so a slow first
    // address can use up the time meant for the later ones. A socket that fails is closed by
    // ScopedSocket at the end of its iteration.
    for (auto* address = addresses; address != nullptr && connectedFd < 0; address = address->ai_next)
    {
        ScopedSocket socket;
        socket.reset (::socket (address->ai_family, address->ai_socktype, address->ai_protocol));
        if (socket.fd < 0)
            continue;

        ::fcntl (socket.fd, F_SETFD, FD_CLOEXEC);
        ::fcntl (socket.fd, F_SETFL, ::fcntl (socket.fd, F_GETFL) | O_NONBLOCK);
#ifdef SO_NOSIGPIPE
        int one = 1;
        ::setsockopt (socket.fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof (one));
#endif

        // A non-blocking connect normally fails with EINPROGRESS; it has finished once the socket
        // becomes writable, and SO_ERROR then tells whether it succeeded.
        bool ok = ::connect (socket.fd, address->ai_addr, address->ai_addrlen) == 0;

        if (! ok && errno == EINPROGRESS && waitUntilReady (socket.fd, POLLOUT, deadline, owner))
        {
            int error = 0;
            socklen_t length = sizeof (error);
            ok = ::getsockopt (socket.fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
        }

        // The swap hands the descriptor out and leaves -1 behind, so the ScopedSocket does not
        // close the connection it just made.
        if (ok)
            std::swap (connectedFd, socket.fd);
    }

    ::freeaddrinfo (addresses);
    return connectedFd;
}

bool sendAll (int fd, const char* data, size_t size, Clock::time_point deadline, const juce::Thread& owner)
{
    size_t sent = 0;

    while (sent < size)
    {
        // A partial send advances the offset, and the next call sends the rest. Would-block and
        // EINTR wait for writability. A result of 0 or any other error fails the whole request.
        const auto result = ::send (fd, data + sent, size - sent, sendFlags);

        if (result > 0)
            sent += (size_t) result;
        else if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        {
            if (! waitUntilReady (fd, POLLOUT, deadline, owner))
                return false;
        }
        else
            return false;
    }

    return true;
}
} // namespace

//==============================================================================
ProPresenterLink::ProPresenterLink (ProPresenterLinkOptions linkOptions)
    : juce::Thread ("ProPresenterLink")
    , options (linkOptions)
    , port (linkOptions.fallbackPort)
{
    // The thread sleeps on wakeUp until the first configure, triggerSlide or ping.
    startThread();
}

ProPresenterLink::~ProPresenterLink()
{
    // The flag is set before the signal, so run() returns at its check after wait(), and a request
    // in flight sees the flag within one poll slice.
    signalThreadShouldExit();
    wakeUp.signal();
    stopThread (stopTimeoutMs);
}

//==============================================================================
void ProPresenterLink::configure (const juce::String& newHost, int newPort, const juce::String& newPath)
{
    {
        const juce::ScopedLock sl (configLock);
        host = newHost;
        // An invalid port becomes the fallback port: 0 or 70000 both become options.fallbackPort.
        port = isValidPort (newPort) ? newPort : options.fallbackPort;
        path = newPath.trim();
    }

    // With nothing pending, run() wakes and goes back to waiting; the new address takes effect at
    // the next request.
    wakeUp.signal();
}

void ProPresenterLink::triggerSlide (int slideIndex)
{
    {
        const juce::ScopedLock sl (requestLock);
        // Overwrites a pending test or an older trigger, so only the latest slide is sent.
        requestedSlide = slideIndex;
        requestPending = true;
        requestIsTest = false;
    }

    wakeUp.signal();
}

void ProPresenterLink::ping()
{
    {
        const juce::ScopedLock sl (requestLock);
        // A waiting trigger is never displaced by a test, and a second ping while a test waits
        // changes nothing.
        if (! requestPending)
        {
            requestPending = true;
            requestIsTest = true;
        }
    }

    wakeUp.signal();
}

//==============================================================================
void ProPresenterLink::run()
{
    while (! threadShouldExit())
    {
        // wakeUp resets automatically, so several signals before the thread wakes give a single
        // pass; only one request is ever pending, so nothing is lost.
        wakeUp.wait();

        if (threadShouldExit())
            return;

        int slideIndex = -1;
        bool isTest = false;

        {
            const juce::ScopedLock sl (requestLock);
            // A wake with no request (from configure) neither performs anything nor counts as
            // finished.
            if (! requestPending)
                continue;

            slideIndex = requestedSlide;
            isTest = requestIsTest;
            // Cleared while still locked, so a trigger that arrives during this request becomes
            // the next one and is not lost.
            requestPending = false;
        }

        juce::String requestHost, requestPath;
        int requestPort = 0;

        {
            const juce::ScopedLock sl (configLock);
            requestHost = host;
            requestPort = port;
            requestPath = path;
        }

        // An empty host, or a trigger with a negative slide, sends nothing and leaves connected
        // unchanged, yet is still counted below.
        if (requestHost.isNotEmpty())
        {
            if (isTest)
                performTest (requestHost, requestPort);
            else if (slideIndex >= 0)
                performTrigger (requestHost, requestPort, requestPath, slideIndex);
        }

        ++finishedRequests;
    }
}

void ProPresenterLink::performTest (const juce::String& requestHost, int requestPort)
{
    connected = isSuccessAnswer (httpGet (requestHost, requestPort, testPath));
}

void ProPresenterLink::performTrigger (const juce::String& requestHost,
                                       int requestPort,
                                       const juce::String& requestPath,
                                       int slideIndex)
{
    // A configured path is used as the presentation identifier; an empty one costs up to two
    // discovery GETs before every trigger.
    const auto presentationId = requestPath.isNotEmpty() ? requestPath
                                                         : discoverPresentationId (requestHost, requestPort);

    if (presentationId.isEmpty())
    {
        connected = false;
        return;
    }

    // httpGet refuses the request when the identifier could break the request line.
    const auto answer = httpGet (requestHost,
                                 requestPort,
                                 "/v1/presentation/" + presentationId + "/trigger/" + juce::String (slideIndex));
    connected = isSuccessAnswer (answer);
}

juce::String ProPresenterLink::discoverPresentationId (const juce::String& requestHost, int requestPort)
{
    // The active presentation is tried first and the focused one second; the first identifier that
    // is not empty wins.
    for (auto* candidate : { activePresentationPath, focusedPresentationPath })
    {
        if (threadShouldExit())
            return {};

        const auto id = extractPresentationId (httpGet (requestHost, requestPort, candidate));
        if (id.isNotEmpty())
            return id;
    }

    return {};
}

//==============================================================================
juce::String ProPresenterLink::httpGet (const juce::String& requestHost,
                                        int requestPort,
                                        const juce::String& requestPath) const
{
    // Checked before any network work; an empty host or path fails isSafeRequestText, so nothing
    // is sent.
    if (! isSafeRequestText (requestHost) || ! isSafeRequestText (requestPath) || ! isValidPort (requestPort))
        return {};

    const auto connectDeadline = Clock::now() + std::chrono::milliseconds (options.connectTimeoutMs);

    ScopedSocket socket;
    socket.reset (openConnection (requestHost, requestPort, connectDeadline, *this));
    if (socket.fd < 0)
        return {};

    // The answer deadline starts only once the connection is open, so the connect and read limits
    // add up and do not overlap.
    const auto answerDeadline = Clock::now() + std::chrono::milliseconds (options.readTimeoutMs);

    const auto request = buildRequest (requestHost, requestPort, requestPath);
    if (! sendAll (socket.fd, request.toRawUTF8(), request.getNumBytesAsUTF8(), answerDeadline, *this))
        return {};

    std::string answer;
    char piece[readPieceBytes];

    while (answer.size() <= maxAnswerBytes)
    {
        // A server that stays silent, or never closes, counts as not answering.
        if (! waitUntilReady (socket.fd, POLLIN, answerDeadline, *this))
            return {};

        const auto received = ::recv (socket.fd, piece, sizeof (piece), 0);

        if (received > 0)
            answer.append (piece, (size_t) received);
        else if (received == 0)
            break;
        else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            break;
    }

    return textFromUtf8 (answer.data(), answer.size());
}

//==============================================================================
juce::String ProPresenterLink::buildRequest (const juce::String& requestHost,
                                             int requestPort,
                                             const juce::String& requestPath)
{
    // "Connection: close" asks the server to end the connection after its answer. The read loop
    // relies on that close, since it does not parse Content-Length.
    return "GET " + requestPath + " HTTP/1.1\r\n"
           + "Host: " + requestHost + ":" + juce::String (requestPort) + "\r\n"
           + "Connection: close\r\n"
           + "\r\n";
}

juce::String ProPresenterLink::extractPresentationId (const juce::String& answer)
{
    const auto keyStart = answer.indexOf (uuidKey);
    if (keyStart < 0)
        return {};

    // For {"uuid":"ab12"}, keyStart is 1 and the key is 8 characters long, so valueStart is 9 and
    // valueEnd is 13, giving "ab12". An empty value gives an empty identifier, which counts as not
    // found.
    const auto valueStart = keyStart + (int) std::char_traits<char>::length (uuidKey);
    const auto valueEnd = answer.indexOfChar (valueStart, '"');
    if (valueEnd < 0)
        return {};

    return answer.substring (valueStart, valueEnd);
}

bool ProPresenterLink::isSuccessAnswer (const juce::String& answer)
{
    // Only the first line is used; trimEnd removes the \r of a CRLF ending.
    const auto statusLine = answer.upToFirstOccurrenceOf ("\n", false, false).trimEnd();

    // At least 12 characters guarantees indexes 7 to 11 exist: "HTTP/1.1 200" is exactly 12.
    if (! statusLine.startsWith ("HTTP/1.") || statusLine.length() < 12)
        return false;

    // "HTTP/1.x NNN ..."
    const auto version = statusLine[7];
    // For "HTTP/1.1 204 No Content", the version is '1', index 8 is a space and the code is "204",
    // which is accepted; "HTTP/1.1 301" fails on its first digit.
    const auto code = statusLine.substring (9, 12);

    return juce::CharacterFunctions::isDigit (version) && statusLine[8] == ' ' && code.containsOnly ("0123456789")
           && code[0] == '2';
}

bool ProPresenterLink::isSafeRequestText (const juce::String& text)
{
    if (text.isEmpty())
        return false;

    // Rejects space and every C0 control (up to 0x20), DEL and the C1 range 0x7F to 0x9F;
    // characters above 0x9F, such as accented letters, pass.
    for (auto c : text)
        if (c <= 0x20 || (c >= 0x7f && c <= 0x9f))
            return false;

    return true;
}

} // namespace vexora
