#include "CueHttpServer.h"

#include "WebAssets.h"
#include "model/LiveState.h"
#include "text/Utf8Text.h"

#include <algorithm>
#include <cstring>

// The event loop runs on POSIX sockets (Linux, macOS).
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace vexora
{

namespace
{
/** Milliseconds from now until a deadline on the millisecond counter (negative once passed). */
int msUntil (juce::uint32 deadline) noexcept
{
    return (int) (deadline - juce::Time::getMillisecondCounter());
}

juce::uint32 msFromNow (int ms) noexcept
{
    return juce::Time::getMillisecondCounter() + (juce::uint32) ms;
}

/** Sends without blocking and without raising SIGPIPE when the client has
    gone (a signal would end the host). */
ssize_t sendSome (int handle, const char* data, size_t size) noexcept
{
#ifdef MSG_NOSIGNAL
    return ::send (handle, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
#else
    return ::send (handle, data, size, MSG_DONTWAIT); // SO_NOSIGPIPE is set on the socket instead
#endif
}

ssize_t sendMessage (int handle, const msghdr& message) noexcept
{
#ifdef MSG_NOSIGNAL
    return ::sendmsg (handle, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
#else
    return ::sendmsg (handle, &message, MSG_DONTWAIT);
#endif
}

/** Bytes have arrived that nobody read yet. */
bool hasUnreadInput (int handle) noexcept
{
    char byte = 0;
    return ::recv (handle, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

bool wouldBlock() noexcept
{
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

void setNonBlocking (int handle) noexcept
{
    const auto flags = ::fcntl (handle, F_GETFL, 0);
    if (flags >= 0)
        ::fcntl (handle, F_SETFL, flags | O_NONBLOCK);
}

void closeHandle (int handle) noexcept
{
    ::close (handle);
}

const char* findBytes (const char* begin, const char* end, const char* needle) noexcept
{
    const auto n = std::strlen (needle);
    const auto* found = std::search (begin, end, needle, needle + n);
    return found == end ? nullptr : found;
}

const char* findBytesIgnoringCase (const char* begin, const char* end, const char* lowerCaseNeedle) noexcept
{
    const auto n = std::strlen (lowerCaseNeedle);
    const auto* found = std::search (begin,
                                     end,
                                     lowerCaseNeedle,
                                     lowerCaseNeedle + n,
                                     [] (char a, char b)
                                     { return juce::CharacterFunctions::toLowerCase ((juce::juce_wchar) (unsigned char) a) == (juce::juce_wchar) (unsigned char) b; });
    return found == end ? nullptr : found;
}

const char* const jsonType = "application/json; charset=utf-8";
const char okBody[] = "{\"ok\":true}";

/** A 200 answer: its head, then the body's pieces as they are. */
CueHttpServer::Response frame (const char* contentType, SharedBody body)
{
    size_t bodySize = 0;
    for (const auto& piece : body)
        bodySize += piece.size;

    const auto head = juce::String ("HTTP/1.0 200 OK\r\nContent-Type: ") + contentType
                      + "\r\nContent-Length: " + juce::String ((juce::uint64) bodySize)
                      + "\r\nCache-Control: no-cache\r\nAccess-Control-Allow-Origin: *"
                        "\r\nAccess-Control-Allow-Methods: GET, POST, OPTIONS"
                        "\r\nAccess-Control-Allow-Headers: Content-Type\r\nConnection: close\r\n\r\n";

    return { juce::MemoryBlock (head.toRawUTF8(), head.getNumBytesAsUTF8()), std::move (body) };
}

CueHttpServer::Response frameText (const char* contentType, const juce::String& body)
{
    return frame (contentType, { SharedText::of (std::string (body.toRawUTF8(), body.getNumBytesAsUTF8())) });
}

CueHttpServer::Response frameOk()
{
    return frame (jsonType, { SharedText::ofStatic (okBody, sizeof (okBody) - 1) });
}

/** The client's IP address, "" when unknown. */
juce::String peerText (int handle)
{
    sockaddr_storage address {};
    socklen_t length = sizeof (address);
    if (::getpeername (handle, reinterpret_cast<sockaddr*> (&address), &length) != 0)
        return {};

    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = address.ss_family == AF_INET6 ? (const void*) &reinterpret_cast<const sockaddr_in6*> (&address)->sin6_addr
                                                    : (const void*) &reinterpret_cast<const sockaddr_in*> (&address)->sin_addr;
    return ::inet_ntop (address.ss_family, raw, text, sizeof (text)) != nullptr ? juce::String (text) : juce::String();
}

CueHttpServer::Response frameAsset (const juce::String& route)
{
    const auto asset = getWebAsset (route); // built into the program
    return frame (asset.contentType, { SharedText::ofStatic (asset.data, asset.size) });
}

CueHttpServer::Response badRequest()
{
    const auto* text = CueHttpServer::badRequestResponse;
    return { juce::MemoryBlock (text, std::strlen (text)), {}, true };
}

/** The peer's address as bytes (4 for IPv4, 16 for IPv6), the key of its
    connection count. */
std::string peerAddress (const sockaddr_storage& peer, socklen_t length)
{
    if (peer.ss_family == AF_INET && length >= (socklen_t) sizeof (sockaddr_in))
    {
        const auto& a = reinterpret_cast<const sockaddr_in&> (peer).sin_addr;
        return { reinterpret_cast<const char*> (&a), sizeof (a) };
    }

    if (peer.ss_family == AF_INET6 && length >= (socklen_t) sizeof (sockaddr_in6))
    {
        const auto& a = reinterpret_cast<const sockaddr_in6&> (peer).sin6_addr;
        return { reinterpret_cast<const char*> (&a), sizeof (a) };
    }

    return {}; // unknown: all such peers share one count
}

/** Every item of the unread request's comma-separated channel list is a channel
    name within the limits. */
bool areAcceptableChannels (const juce::String& channels)
{
    for (auto rest = channels.getCharPointer();;)
    {
        const auto comma = juce::CharacterFunctions::find (rest, (juce::juce_wchar) ',');
        if (! CommsModel::isAcceptableField (juce::String (rest, comma), CommsModel::maxChannelLength))
            return false;
        if (comma.isEmpty())
            return true;
        rest = comma + 1;
    }
}
} // namespace

const char* const CueHttpServer::badRequestResponse = "HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char* const CueHttpServer::serviceUnavailableResponse = "HTTP/1.0 503 Service Unavailable\r\nContent-Length: 0\r\nRetry-After: 1\r\nConnection: close\r\n\r\n";

//==============================================================================
/** One client's connection: its request as it arrives, then its answer as it
    is written. [server thread] */
struct CueHttpServer::Connection
{
    Connection (int h, std::string peer, int requestDeadlineMs)
        : handle (h)
        , address (std::move (peer))
        , requestDeadline (msFromNow (requestDeadlineMs))
        , readDeadline (msFromNow (readWaitMs))
    {
    }

    int handle;
    std::string address; ///< the peer's, as counted in connectionsPerAddress
    juce::MemoryBlock request;
    size_t bytesRead = 0;
    juce::uint32 requestDeadline; ///< the whole request must have arrived by then
    juce::uint32 readDeadline;    ///< more data must have arrived by then

    bool answering = false;
    Response answer;
    size_t written = 0;              ///< of the head and body together
    juce::uint32 writeDeadline = 0;  ///< the client must have taken more of the answer by then
    juce::uint32 answerDeadline = 0; ///< and all of it by then

    bool clientDoneSending = false; ///< the whole request arrived, or the client ended its side
    bool closed = false;
};

//==============================================================================
CueHttpServer::CueHttpServer (CommsModel& m, LiveStateSource source, int listenPort, int deadlineMs, int connectionCap, int perAddressCap)
    : juce::Thread ("VexoraCueHttp")
    , model (m)
    , liveState (std::move (source))
    , port (listenPort)
    , requestDeadlineMs (std::max (1, deadlineMs))
    , maxConnections (std::max (1, connectionCap))
    , maxConnectionsPerAddress (std::max (1, perAddressCap))
{
}

CueHttpServer::~CueHttpServer()
{
    stopThread (stopTimeoutMs);

    if (onStopped)
        onStopped();
}

//==============================================================================
void CueHttpServer::run()
{
    juce::StreamingSocket listener;
    if (! listener.createListener (port, {}))
    {
        portUnavailable = true; // port in use: nothing is served
        return;
    }

    portUnavailable = false;
    const auto listenerHandle = listener.getRawSocketHandle();
    setNonBlocking (listenerHandle);
    boundPort = listener.getBoundPort();

    if (onListening)
        onListening (boundPort.load());

    auto nextAddressCheck = msFromNow (addressCheckIntervalMs);
    std::vector<pollfd> polled;

    while (! threadShouldExit())
    {
        if (msUntil (nextAddressCheck) <= 0)
        {
            if (onAddressCheck)
                onAddressCheck();
            nextAddressCheck = msFromNow (addressCheckIntervalMs);
        }

        if (! listener.isConnected())
            break;

        // Sleep until a socket is ready or the nearest deadline, but never
        // longer than the accept poll, so that stopping is quick.
        auto timeoutMs = std::min (acceptPollMs, std::max (0, msUntil (nextAddressCheck)));
        polled.clear();
        polled.push_back ({ listenerHandle, POLLIN, 0 });

        for (const auto& c : connections)
        {
            polled.push_back ({ c->handle, (short) (c->answering ? POLLOUT : POLLIN), 0 });
            const auto due = c->answering ? c->writeDeadline
                                          : (msUntil (c->readDeadline) < msUntil (c->requestDeadline) ? c->readDeadline : c->requestDeadline);
            timeoutMs = std::min (timeoutMs, std::max (0, msUntil (due)));
        }

        for (const auto& r : lingering)
        {
            polled.push_back ({ r.handle, POLLIN, 0 });
            timeoutMs = std::min (timeoutMs, std::max (0, msUntil (r.deadline)));
        }

        const auto ready = ::poll (polled.data(), (nfds_t) polled.size(), timeoutMs);
        if (ready < 0)
        {
            if (errno == EINTR)
                continue;
            break;
        }

        if ((polled[0].revents & (POLLERR | POLLNVAL)) != 0)
            break;

        // Connections accepted below are polled from the next round on.
        const auto polledConnections = connections.size();
        const auto polledLingering = lingering.size();

        for (size_t i = 0; i < polledLingering; ++i)
        {
            auto& r = lingering[i];
            if (polled[1 + polledConnections + i].revents != 0)
                drainLingering (r);

            if (r.handle >= 0 && msUntil (r.deadline) <= 0)
            {
                ::close (r.handle);
                r.handle = -1;
            }
        }

        lingering.erase (std::remove_if (lingering.begin(),
                                         lingering.end(),
                                         [] (const Lingering& r)
                                         { return r.handle < 0; }),
                         lingering.end());

        for (size_t i = 0; i < polledConnections && ! threadShouldExit(); ++i)
        {
            auto& c = *connections[i];
            const auto events = polled[i + 1].revents;

            if (! c.answering)
            {
                if (events != 0)
                    readFrom (c);

                // Quiet for a whole read wait, or out of time however it sends:
                // answered with what arrived.
                if (! c.answering && (msUntil (c.readDeadline) <= 0 || msUntil (c.requestDeadline) <= 0))
                    startAnswer (c);
            }
            else
            {
                if (events != 0)
                    writeTo (c);

                if (! c.closed && (msUntil (c.writeDeadline) <= 0 || msUntil (c.answerDeadline) <= 0))
                    closeConnection (c); // the client stopped taking the answer
            }
        }

        connections.erase (std::remove_if (connections.begin(),
                                           connections.end(),
                                           [this] (const auto& c)
                                           {
                                               if (c->closed && --connectionsPerAddress[c->address] <= 0)
                                                   connectionsPerAddress.erase (c->address);
                                               return c->closed;
                                           }),
                           connections.end());

        if ((polled[0].revents & POLLIN) != 0 && ! threadShouldExit())
            acceptConnections (listenerHandle);

        openConnections = (int) connections.size();
    }

    // Stopping: whatever is still open is closed without an answer.
    for (auto& c : connections)
        closeConnection (*c);
    connections.clear();
    connectionsPerAddress.clear();

    for (const auto& r : lingering)
        ::close (r.handle);
    lingering.clear();
    openConnections = 0;
    boundPort = -1;
}

juce::String CueHttpServer::getStartFailure() const
{
    if (! portUnavailable.load())
        return {};

    return "Crew app off: TCP port " + juce::String (port) + " is taken (another instance or program)";
}

//==============================================================================
void CueHttpServer::acceptConnections (int listenerHandle)
{
    // Takes what is waiting now; a burst larger than this waits for the next round.
    for (int i = 0; i < 64; ++i)
    {
        sockaddr_storage peer {};
        socklen_t peerLength = sizeof (peer);
#if JUCE_LINUX
        const auto handle = ::accept4 (listenerHandle, reinterpret_cast<sockaddr*> (&peer), &peerLength, SOCK_NONBLOCK);
#else
        const auto handle = ::accept (listenerHandle, reinterpret_cast<sockaddr*> (&peer), &peerLength);
#endif
        if (handle < 0)
            return; // nothing more waiting (or the client already gave up)

#if ! JUCE_LINUX
        setNonBlocking (handle);
#endif

#if ! defined(MSG_NOSIGNAL) && defined(SO_NOSIGPIPE)
        const int on = 1;
        setsockopt (handle, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof (on));
#endif

        auto address = peerAddress (peer, peerLength);
        auto& fromAddress = connectionsPerAddress[address];

        if ((int) connections.size() >= maxConnections || fromAddress >= maxConnectionsPerAddress)
        {
            if (fromAddress == 0)
                connectionsPerAddress.erase (address);

            refuse (handle, serviceUnavailableResponse);
            continue;
        }

        // The system keeps at most this much of an answer the client has not
        // taken: a client that never reads holds a small buffer, not the answer.
        const int sendBuffer = answerSendBufferBytes;
        ::setsockopt (handle, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof (sendBuffer));

        ++fromAddress;
        connections.push_back (std::make_unique<Connection> (handle, std::move (address), requestDeadlineMs));

        // A phone's request has usually arrived with the connection: read it
        // (and often answer it) now rather than after another poll.
        auto& c = *connections.back();
        readFrom (c);
        if (c.closed)
        {
            if (--connectionsPerAddress[c.address] <= 0)
                connectionsPerAddress.erase (c.address);
            connections.pop_back();
        }
    }
}

void CueHttpServer::refuse (int handle, const char* response)
{
    // Full: a short answer the client can retry on, then closed without
    // letting its request reset the answer away.
    sendSome (handle, response, std::strlen (response));
    closeAfterAnswer (handle);
}

void CueHttpServer::closeAfterAnswer (int handle)
{
    // Closing while the client is still sending would reset the connection,
    // and a reset can throw away the answer before the client has read it.
    // So: end our side, take and drop what still comes for a short while,
    // then close.
    if (lingering.size() >= (size_t) maxConnections)
    {
        closeHandle (handle);
        return;
    }

    ::shutdown (handle, SHUT_WR);
    lingering.push_back ({ handle, msFromNow (readWaitMs) });
    drainLingering (lingering.back());
}

void CueHttpServer::drainLingering (Lingering& r)
{
    char discard[readChunkBytes];

    // A few chunks per round, so that a client sending without pause cannot
    // keep the loop here.
    for (int i = 0;; ++i)
    {
        const auto n = ::recv (r.handle, discard, sizeof (discard), MSG_DONTWAIT);
        if (n > 0)
        {
            if (i < 16)
                continue;
            return;
        }

        if (n < 0 && wouldBlock())
            return;

        break; // the client closed (or failed): done
    }

    ::close (r.handle);
    r.handle = -1;
}

void CueHttpServer::readFrom (Connection& c)
{
    char chunk[readChunkBytes];
    const auto n = ::recv (c.handle, chunk, sizeof (chunk), MSG_DONTWAIT);

    if (n < 0 && wouldBlock())
        return;

    if (n <= 0)
    {
        c.clientDoneSending = true; // finished (or failed): answer what arrived
        startAnswer (c);
        return;
    }

    c.request.append (chunk, (size_t) n);

    if (isRequestComplete (static_cast<const char*> (c.request.getData()), c.request.getSize()))
    {
        c.clientDoneSending = true;
        startAnswer (c);
        return;
    }

    c.bytesRead += (size_t) n;
    if (c.bytesRead > (size_t) maxRequestBytes)
    {
        startAnswer (c);
        return;
    }

    c.readDeadline = msFromNow (readWaitMs);
}

void CueHttpServer::startAnswer (Connection& c)
{
    const auto requestText = textFromUtf8 (c.request.getData(), c.request.getSize());

    if (onRequest)
        onRequest (redactRequest ? redactRequest (requestText) : requestText);

    c.answer = answer (requestText, peerText (c.handle));
    c.request.reset();
    c.answering = true;
    c.writeDeadline = msFromNow (requestDeadlineMs);
    c.answerDeadline = msFromNow (maxAnswerMs);

    // Most answers fit the socket's buffer at once.
    writeTo (c);
}

void CueHttpServer::writeTo (Connection& c)
{
    const auto total = c.answer.size();

    while (c.written < total)
    {
        // The head and the body's pieces in one call, from where the last one stopped.
        iovec parts[8];
        int count = 0;
        auto skip = c.written;

        const auto add = [&] (const char* data, size_t size)
        {
            if (skip >= size)
            {
                skip -= size;
                return;
            }

            if (count < (int) std::size (parts))
                parts[count++] = { const_cast<char*> (data + skip), size - skip };
            skip = 0;
        };

        add (static_cast<const char*> (c.answer.head.getData()), c.answer.head.getSize());
        for (const auto& piece : c.answer.body)
            add (piece.data, piece.size);

        msghdr message {};
        message.msg_iov = parts;
        message.msg_iovlen = (decltype (message.msg_iovlen)) count;
        const auto n = sendMessage (c.handle, message);

        if (n > 0)
        {
            c.written += (size_t) n;
            c.writeDeadline = msFromNow (requestDeadlineMs); // a slow phone that reads keeps going
            continue;
        }

        if (n < 0 && wouldBlock())
            return; // the rest when the client takes more

        break; // write errors are ignored: the connection is closed regardless
    }

    // Answered before the whole request arrived, refused as malformed, or with
    // more sent than the request: the client may still be sending, and
    // closing with its bytes unread would reset the answer away.
    if (c.written == total && (! c.clientDoneSending || c.answer.badRequest || hasUnreadInput (c.handle)))
    {
        closeAfterAnswer (c.handle);
        c.closed = true;
        return;
    }

    closeConnection (c);
}

void CueHttpServer::closeConnection (Connection& c)
{
    if (c.closed)
        return;

    closeHandle (c.handle);
    c.closed = true;
}

bool CueHttpServer::isRequestComplete (const char* data, size_t size)
{
    const auto* end = data + size;
    const auto* headEnd = findBytes (data, end, "\r\n\r\n");
    if (headEnd == nullptr)
        return false;

    juce::int64 contentLength = 0;
    static constexpr char header[] = "content-length:";

    if (const auto* found = findBytesIgnoringCase (data, headEnd, header))
    {
        const auto* valueStart = found + sizeof (header) - 1;
        const auto* lineEnd = findBytes (valueStart, headEnd, "\r\n");
        const auto* valueEnd = lineEnd != nullptr ? lineEnd : headEnd;
        contentLength = parseDecimal (textFromUtf8 (valueStart, (size_t) (valueEnd - valueStart)).trim());
    }

    const auto bodyBytes = (juce::int64) (end - (headEnd + 4));
    return bodyBytes >= contentLength;
}

//==============================================================================
size_t CueHttpServer::Response::size() const noexcept
{
    auto total = head.getSize();
    for (const auto& piece : body)
        total += piece.size;
    return total;
}

juce::MemoryBlock CueHttpServer::respond (const juce::String& requestText, const juce::String& peer)
{
    const auto a = answer (requestText, peer);
    juce::MemoryBlock out (a.head);
    for (const auto& piece : a.body)
        out.append (piece.data, piece.size);
    return out;
}

CueHttpServer::Response CueHttpServer::answer (const juce::String& request, const juce::String& peer)
{
    const auto firstSpace = request.indexOfChar (' ');
    const auto secondSpace = firstSpace < 0 ? -1 : request.indexOfChar (firstSpace + 1, ' ');

    if (secondSpace < 0)
        return badRequest();

    const auto method = request.substring (0, firstSpace);
    const auto target = request.substring (firstSpace + 1, secondSpace);

    if (extraRoutes)
        if (auto routed = extraRoutes (method, target, request, peer))
            return { std::move (*routed), {}, false };

    if (method == "OPTIONS")
        return frame ("text/plain", {});

    if (method == "POST")
    {
        const auto blankLine = request.indexOf ("\r\n\r\n");
        const auto body = blankLine < 0 ? juce::String() : request.substring (blankLine + 4);

        if (target.startsWith ("/msg"))
        {
            const auto fromId = extractJsonField (body, "fromId");
            const auto role = extractJsonField (body, "role");
            const auto name = extractJsonField (body, "name");
            const auto channel = extractJsonField (body, "channel");

            if (! CommsModel::isAcceptablePost (fromId, role, name, channel))
                return badRequest();

            model.postMessage (fromId, role, name, channel, extractJsonField (body, "text"), extractJsonField (body, "preset") == "true");
            return frameOk();
        }

        if (target.startsWith ("/join"))
        {
            const auto id = extractJsonField (body, "id");
            const auto role = extractJsonField (body, "role");
            const auto name = extractJsonField (body, "name");

            if (! CommsModel::isAcceptableJoin (id, role, name))
                return badRequest();

            model.joinUser (id, role, name);
            return frameOk();
        }

        if (target.startsWith ("/unread"))
        {
            const auto fromId = extractJsonField (body, "fromId");
            const auto channels = extractJsonField (body, "channels");

            if (! CommsModel::isAcceptableField (fromId, CommsModel::maxIdLength) || ! areAcceptableChannels (channels))
                return badRequest();

            return frameText (jsonType, model.buildUnreadJson (fromId, channels, extractJsonField (body, "since")));
        }
    }
    else if (method == "GET")
    {
        for (const auto* asset : { "/manifest.json", "/icon.svg", "/sw.js", "/qrcode.js" })
            if (target.startsWith (asset))
                return frameAsset (asset);

        if (target.startsWith ("/messages"))
        {
            auto channel = urlDecode (extractQueryArg (target, "channel"));
            if (channel.isEmpty())
                channel = "general";

            return frame (jsonType, model.messagesBody (channel, parseDecimal (extractQueryArg (target, "since"))));
        }

        if (target.startsWith ("/users"))
            return frame (jsonType, { model.usersBody() });

        if (target.startsWith ("/state"))
            return frameText (jsonType, buildStateJson());

        if (target.startsWith ("/crew-address"))
            return frameText (jsonType, buildCrewAddressJson());
    }

    return frameAsset ("/");
}

juce::String CueHttpServer::buildMessagesJson (const juce::String& channel, juce::int64 since) const
{
    return model.buildMessagesJson (channel, since);
}

juce::String CueHttpServer::buildUsersJson() const
{
    return model.buildUsersJson();
}

juce::String CueHttpServer::buildStateJson() const
{
    auto state = liveState ? liveState() : LiveState {};
    lastFinite.apply (state);
    return vexora::buildStateJson (state);
}

juce::String CueHttpServer::buildCrewAddressJson() const
{
    const auto address = crewAddress ? crewAddress() : CrewAddress {};
    return "{\"url\":\"" + jsonEscape (address.url) + "\",\"lanUrl\":\"" + jsonEscape (address.lanUrl) + "\""
           + (address.showChat.isEmpty() ? juce::String() : ",\"showChat\":\"" + jsonEscape (address.showChat) + "\"") + "}";
}

} // namespace vexora
