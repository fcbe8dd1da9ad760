#include "LocalRelay.h"

#include "Sha1.h"
#include "WebSocket.h"
#include "text/Utf8Text.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <deque>
#include <map>
#include <string>

namespace vexora
{

namespace
{
constexpr int longestPollMs = 250;          ///< the thread looks at its exit flag at least this often
constexpr int stopWaitMs = 1500;            ///< how long the destructor waits for the thread
constexpr int closingLingerMs = 1000;       ///< a refused or full connection is given this long to read its answer
constexpr int listenBacklog = 1024;         ///< connections the system holds before they are accepted (a burst of them)
constexpr int acceptsPerTurn = 64;          ///< accepts before the other connections get their turn
constexpr size_t readChunkBytes = 16384;    ///< piece size for reading (and discarding) what peers send
constexpr int readsPerTurn = 4;             ///< pieces read from one peer before the others get their turn
constexpr size_t maxUnsentBytes = 8u << 20; ///< texts waiting for the thread; the oldest go beyond this
constexpr const char* fullReason = "relay full";
constexpr const char* addressFullReason = "too many from this address";

bool setNonBlocking (int fd)
{
    const auto flags = ::fcntl (fd, F_GETFL, 0);
    return flags >= 0 && ::fcntl (fd, F_SETFL, flags | O_NONBLOCK) == 0 && ::fcntl (fd, F_SETFD, FD_CLOEXEC) == 0;
}

void preparePeerSocket (int fd)
{
    int one = 1;
    ::setsockopt (fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof (one)); // state frames go out at once
#if defined(SO_NOSIGPIPE)
    ::setsockopt (fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof (one));
#endif
}

#if defined(MSG_NOSIGNAL)
constexpr int sendFlags = MSG_NOSIGNAL | MSG_DONTWAIT; // a vanished peer gives EPIPE, not a signal
#else
constexpr int sendFlags = MSG_DONTWAIT; // Apple: the descriptor carries SO_NOSIGPIPE
#endif

bool wouldBlock (int error) noexcept
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

/** Time left until a deadline (ms counter arithmetic wraps), at least 0. */
int remainingMs (juce::uint32 start, int limitMs, juce::uint32 now) noexcept
{
    return juce::jmax (0, limitMs - (int) (now - start));
}

juce::MemoryBlock textBlock (const juce::String& text)
{
    return { text.toRawUTF8(), text.getNumBytesAsUTF8() };
}
} // namespace

//==============================================================================
/** One accepted TCP connection, owned by the relay's thread. */
class LocalRelay::Connection
{
public:
    enum class Stage
    {
        handshake, ///< reading the opening request
        open,      ///< a slave: gets every text, what it sends is discarded
        closing    ///< answered and refused: its answer is written, then it is closed
    };

    Connection (int socketFd, juce::uint32 peerAddress, juce::uint32 now)
        : fd (socketFd)
        , peer (peerAddress)
        , since (now)
        , lastProgress (now)
    {
    }

    ~Connection() { ::close (fd); }

    void queue (const Frame& frame, juce::uint32 now)
    {
        if (frames.empty())
            lastProgress = now;

        frames.push_back (frame);
        queuedBytes += frame->getSize();
    }

    const int fd;
    const juce::uint32 peer; ///< the peer's IPv4 address, as the system gave it
    Stage stage = Stage::handshake;
    juce::uint32 since;        ///< accepted (handshake) or refused (closing)
    juce::uint32 lastProgress; ///< the queue last took bytes, or became non-empty
    bool dead = false;
    bool writeShutDown = false;
    std::string request;
    std::deque<Frame> frames;
    size_t frontOffset = 0; ///< bytes of frames.front() already written
    size_t queuedBytes = 0; ///< unwritten bytes over all frames
    juce::uint32 lastPingAt = 0;
    juce::uint32 pingUnansweredSince = 0; ///< the first ping sent since the last pong
    bool awaitingPong = false;
    websocket::ClientFrameScanner scanner; ///< finds the pongs in what a slave sends

    JUCE_DECLARE_NON_COPYABLE (Connection)
};

//==============================================================================
LocalRelay::LocalRelay (int portToUse, Limits limitsToUse)
    : port (portToUse)
    , limits (limitsToUse)
    , pingFrame (std::make_shared<const juce::MemoryBlock> (websocket::encodePingFrame()))
{
    if (::pipe (wakePipe) == 0)
    {
        setNonBlocking (wakePipe[0]);
        setNonBlocking (wakePipe[1]);
    }
    else
    {
        wakePipe[0] = wakePipe[1] = -1;
    }
}

LocalRelay::~LocalRelay()
{
    thread.signalThreadShouldExit();
    wake();
    thread.stopThread (stopWaitMs);

    // Unsent texts are dropped; every connection has been closed by the thread.
    connections.clear();

    for (auto& fd : wakePipe)
        if (fd >= 0)
            ::close (fd);
}

void LocalRelay::start()
{
    if (! thread.isThreadRunning())
        thread.startThread (juce::Thread::Priority::low);
}

void LocalRelay::wake()
{
    if (wakePipe[1] >= 0)
    {
        const char byte = 1;
        [[maybe_unused]] const auto written = ::write (wakePipe[1], &byte, 1); // a full pipe wakes anyway
    }
}

void LocalRelay::setMirror (std::function<void (const juce::String&)> newMirror)
{
    const juce::ScopedLock sl (mirrorLock);
    mirror = std::move (newMirror);
}

void LocalRelay::enqueueMessage (const juce::String& text)
{
    {
        const juce::ScopedLock sl (mirrorLock);
        if (mirror != nullptr)
            mirror (text);
    }
    if (! localDelivery.load())
        return;

    {
        const juce::ScopedLock sl (queueLock);
        outgoing.push_back (text);
        outgoingBytes += text.getNumBytesAsUTF8();

        // Only a relay whose thread never started (or has stopped) lets this
        // grow: keep the newest texts.
        size_t dropped = 0;
        while (outgoingBytes > maxUnsentBytes && dropped + 1 < outgoing.size())
            outgoingBytes -= outgoing[dropped++].getNumBytesAsUTF8();

        if (dropped > 0)
            outgoing.erase (outgoing.begin(), outgoing.begin() + (std::ptrdiff_t) dropped);
    }

    wake();
}

void LocalRelay::broadcastSetlist (const juce::String& setlistJson)
{
    enqueueMessage (makeSetlistMessage (setlistJson));
}

juce::String LocalRelay::makeSetlistMessage (const juce::String& setlistJson)
{
    auto* message = new juce::DynamicObject();
    message->setProperty ("type", "setlist");
    message->setProperty ("payload", setlistJson);
    return juce::JSON::toString (juce::var (message), false);
}

juce::String LocalRelay::computeAcceptValue (const juce::String& key)
{
    const auto text = key + websocket::guid;

    const auto digest = sha1Digest (text.toRawUTF8(), text.getNumBytesAsUTF8());

    return juce::Base64::toBase64 (digest.data(), digest.size());
}

juce::String LocalRelay::getStartFailure() const
{
    if (! portUnavailable.load())
        return {};

    return "Slave relay off: TCP port " + juce::String (port) + " is taken (another instance or program)";
}

//==============================================================================
void LocalRelay::IoThread::run()
{
    const auto listenerFd = ::socket (AF_INET, SOCK_STREAM, 0);
    if (listenerFd < 0)
        return;

    int one = 1;
    ::setsockopt (listenerFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof (one));

    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_ANY);
    address.sin_port = htons ((uint16_t) relay.port);

    // A port already taken (another instance on this machine) leaves this
    // instance without a relay; slaves simply cannot connect to it.
    if (! setNonBlocking (listenerFd) || ::bind (listenerFd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0
        || ::listen (listenerFd, listenBacklog) != 0)
    {
        ::close (listenerFd);
        relay.portUnavailable = true;
        return;
    }

    relay.portUnavailable = false;

    socklen_t length = sizeof (address);
    if (::getsockname (listenerFd, reinterpret_cast<sockaddr*> (&address), &length) == 0)
        relay.listeningPort = ntohs (address.sin_port);

    relay.serve (listenerFd);

    relay.listeningPort = 0;
    ::close (listenerFd);
    relay.connections.clear();
    relay.updateCounts();
}

void LocalRelay::serve (int listenerFd)
{
    std::vector<pollfd> polled;
    juce::uint32 acceptPausedAt = 0;
    bool acceptPaused = false;

    while (! thread.threadShouldExit())
    {
        auto now = juce::Time::getMillisecondCounter();

        distribute (now);

        // Deadlines: unfinished handshakes, refused connections that never
        // close, and slaves that take no bytes.
        int waitMs = longestPollMs;

        for (auto& c : connections)
        {
            if (c->dead)
                continue;

            if (c->stage == Connection::Stage::handshake)
            {
                const auto left = remainingMs (c->since, limits.handshakeMs, now);
                c->dead = left == 0;
                waitMs = juce::jmin (waitMs, left);
            }
            else if (c->stage == Connection::Stage::closing)
            {
                const auto left = remainingMs (c->since, closingLingerMs, now);
                c->dead = left == 0;
                waitMs = juce::jmin (waitMs, left);
            }

            else if (c->stage == Connection::Stage::open)
            {
                waitMs = juce::jmin (waitMs, keepAlive (*c, now));
            }

            if (! c->dead && ! c->frames.empty())
            {
                const auto left = remainingMs (c->lastProgress, limits.stallMs, now);
                c->dead = left == 0;
                waitMs = juce::jmin (waitMs, left);
            }
        }

        removeDead();

        if (acceptPaused)
        {
            const auto left = remainingMs (acceptPausedAt, limits.acceptBackoffMs, now);
            acceptPaused = left > 0;
            if (acceptPaused)
                waitMs = juce::jmin (waitMs, left);
        }

        polled.clear();
        polled.push_back ({ wakePipe[0], POLLIN, 0 });
        polled.push_back ({ acceptPaused ? -1 : listenerFd, POLLIN, 0 });

        for (auto& c : connections)
            polled.push_back ({ c->fd, (short) (POLLIN | (c->frames.empty() ? 0 : POLLOUT)), 0 });

        if (::poll (polled.data(), (nfds_t) polled.size(), juce::jmax (1, waitMs)) < 0)
        {
            if (errno != EINTR)
                thread.wait (10);
            continue;
        }

        now = juce::Time::getMillisecondCounter();

        if (polled[0].revents != 0)
        {
            char drain[64];
            while (::read (wakePipe[0], drain, sizeof (drain)) > 0)
            {
            }
        }

        // The connections polled are the first ones of the list; accepting
        // only appends.
        for (size_t i = 0; i < connections.size() && i + 2 < polled.size(); ++i)
        {
            auto& c = *connections[i];
            const auto events = polled[i + 2].revents;

            if ((events & (POLLIN | POLLHUP | POLLERR)) != 0 && ! c.dead)
                readFrom (c, now);

            if ((events & POLLOUT) != 0 && ! c.dead)
                writeTo (c, now);
        }

        // When the system refuses an accept (no descriptors left) the listener
        // stays readable: stop looking at it for a while instead of spinning.
        if (polled[1].revents != 0 && ! acceptPaused && ! acceptPending (listenerFd, now))
        {
            acceptPaused = true;
            acceptPausedAt = now;
        }
    }
}

bool LocalRelay::acceptPending (int listenerFd, juce::uint32 now)
{
    // Called after this turn's reads and writes: what they found dead closes
    // now, before new descriptors are taken.
    removeDead();

    for (int i = 0; i < acceptsPerTurn; ++i)
    {
        sockaddr_in from {};
        socklen_t fromLength = sizeof (from);
        const auto fd = ::accept (listenerFd, reinterpret_cast<sockaddr*> (&from), &fromLength);

        if (fd < 0)
        {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;

            return wouldBlock (errno); // false: EMFILE, ENFILE, ENOBUFS, ENOMEM
        }

        if (! setNonBlocking (fd))
        {
            ::close (fd);
            continue;
        }

        preparePeerSocket (fd);

        const auto peer = (juce::uint32) from.sin_addr.s_addr;
        dropPendingBeyondLimits (peer);
        connections.push_back (std::make_unique<Connection> (fd, peer, now));
    }

    return true;
}

void LocalRelay::readFrom (Connection& c, juce::uint32 now)
{
    if (c.stage == Connection::Stage::handshake)
    {
        // Enough for the longest request allowed plus its blank line; bytes
        // after the blank line are what a slave sends later and are dropped.
        char chunk[1024];
        const auto room = juce::jmin (sizeof (chunk), (size_t) websocket::maxHandshakeChars + 4 - c.request.size());
        const auto n = ::recv (c.fd, chunk, juce::jmax ((size_t) 1, room), 0);

        if (n == 0 || (n < 0 && ! wouldBlock (errno) && errno != EINTR))
        {
            c.dead = true;
            return;
        }

        if (n < 0)
            return;

        c.request.append (chunk, (size_t) n);
        const auto end = c.request.find ("\r\n\r\n");

        if (end != std::string::npos)
        {
            // Bytes after the blank line are the slave's first frames.
            const auto early = c.request.substr (end + 4);
            c.request.resize (end + 4);
            answerHandshake (c, now);

            if (! early.empty() && c.scanner.scan (early.data(), early.size()).pongs > 0)
                c.awaitingPong = false;
        }
        else if (c.request.size() > (size_t) websocket::maxHandshakeChars)
        {
            c.dead = true;
        }

        return;
    }

    // A slave has nothing to say after its handshake: read and drop it, so
    // that its bytes never fill the connection, and notice when it closes.
    discard.resize (readChunkBytes);

    for (int i = 0; i < readsPerTurn; ++i)
    {
        const auto n = ::recv (c.fd, discard.data(), discard.size(), 0);

        if (n > 0)
        {
            if (c.scanner.scan (discard.data(), (size_t) n).pongs > 0)
                c.awaitingPong = false;
            continue;
        }

        if (n == 0 || (! wouldBlock (errno) && errno != EINTR))
            c.dead = true;

        return;
    }
}

juce::String LocalRelay::handshakeAnswer (const char* request, size_t size)
{
    // Strictly checked: JUCE takes overlong forms, and its copies of such a
    // string overflow.
    if (! isWellFormedUtf8 (request, size))
        return {};

    const auto key = websocket::findClientKey (textFromUtf8 (request, size));
    if (key.isEmpty())
        return {};

    return websocket::buildServerResponse (computeAcceptValue (key));
}

void LocalRelay::answerHandshake (Connection& c, juce::uint32 now)
{
    const auto answer = handshakeAnswer (c.request.data(), c.request.size());
    c.request = {};

    if (answer.isEmpty())
    {
        c.dead = true;
        return;
    }

    int open = 0, openFromPeer = 0;
    for (auto& other : connections)
    {
        if (! other->dead && other->stage == Connection::Stage::open)
        {
            ++open;
            openFromPeer += other->peer == c.peer ? 1 : 0;
        }
    }

    c.queue (std::make_shared<const juce::MemoryBlock> (textBlock (answer)), now);

    const bool full = open >= limits.maxClients;

    if (full || openFromPeer >= limits.maxClientsPerAddress)
    {
        c.stage = Connection::Stage::closing;
        c.since = now;
        c.queue (std::make_shared<const juce::MemoryBlock> (websocket::encodeCloseFrame (fullCloseCode, full ? fullReason : addressFullReason)), now);

        if (full)
        {
            lastFullRefusalAt = now;
            ++fullRefusals;
        }
    }
    else
    {
        c.stage = Connection::Stage::open;
        c.lastPingAt = now;
    }

    writeTo (c, now);
    updateCounts();
}

int LocalRelay::keepAlive (Connection& c, juce::uint32 now)
{
    if (limits.pingIntervalMs <= 0)
        return longestPollMs;

    if (c.awaitingPong && remainingMs (c.pingUnansweredSince, limits.pongTimeoutMs, now) == 0)
    {
        c.dead = true;
        return 0;
    }

    if (remainingMs (c.lastPingAt, limits.pingIntervalMs, now) == 0)
    {
        c.queue (pingFrame, now);
        c.lastPingAt = now;

        if (! c.awaitingPong)
        {
            c.awaitingPong = true;
            c.pingUnansweredSince = now;
        }
    }

    auto left = remainingMs (c.lastPingAt, limits.pingIntervalMs, now);
    if (c.awaitingPong)
        left = juce::jmin (left, remainingMs (c.pingUnansweredSince, limits.pongTimeoutMs, now));

    return left;
}

void LocalRelay::dropPendingBeyondLimits (juce::uint32 peer)
{
    // A flood of connections that never finish their handshake costs the
    // flooding address its own oldest ones; a real slave elsewhere keeps its
    // place until its request arrives.
    const auto dropOldestFrom = [this] (juce::uint32 address)
    {
        auto oldest = connections.end();

        for (auto it = connections.begin(); it != connections.end(); ++it)
        {
            if ((*it)->stage == Connection::Stage::open || (*it)->peer != address)
                continue;

            if (oldest == connections.end()
                || ((*it)->stage == Connection::Stage::handshake && (*oldest)->stage != Connection::Stage::handshake))
                oldest = it;
        }

        if (oldest != connections.end())
            connections.erase (oldest);
    };

    std::map<juce::uint32, int> pendingByPeer;
    int pending = 0;

    for (auto& c : connections)
    {
        if (c->stage != Connection::Stage::open)
        {
            ++pendingByPeer[c->peer];
            ++pending;
        }
    }

    if (pendingByPeer[peer] >= limits.maxPendingPerAddress)
    {
        dropOldestFrom (peer);
        return;
    }

    if (pending < limits.maxPending)
        return;

    // Too many connections that are not (or no longer) slaves: the address
    // holding most of them gives up its oldest.
    auto busiest = pendingByPeer.begin();
    for (auto it = pendingByPeer.begin(); it != pendingByPeer.end(); ++it)
        if (it->second > busiest->second)
            busiest = it;

    dropOldestFrom (busiest->first);
}

void LocalRelay::distribute (juce::uint32 now)
{
    std::vector<juce::String> batch;
    {
        const juce::ScopedLock sl (queueLock);
        batch.swap (outgoing);
        outgoingBytes = 0;
    }

    if (batch.empty())
        return;

    bool anySlave = false;
    for (auto& c : connections)
        anySlave = anySlave || (! c->dead && c->stage == Connection::Stage::open);

    // Texts queued while nobody listens are dropped.
    if (! anySlave)
        return;

    for (const auto& text : batch)
    {
        const auto frame = std::make_shared<const juce::MemoryBlock> (websocket::encodeTextFrame (text));

        for (auto& c : connections)
        {
            if (c->dead || c->stage != Connection::Stage::open)
                continue;

            // A slave that cannot keep up loses its place rather than
            // growing without bound; one big text still fits an empty queue.
            if (! c->frames.empty() && c->queuedBytes + frame->getSize() > limits.maxQueuedBytes)
                c->dead = true;
            else
                c->queue (frame, now);
        }
    }

    for (auto& c : connections)
        if (! c->dead && c->stage == Connection::Stage::open)
            writeTo (*c, now);

    updateCounts();
}

void LocalRelay::writeTo (Connection& c, juce::uint32 now)
{
    while (! c.frames.empty())
    {
        const auto& front = *c.frames.front();
        const auto* bytes = static_cast<const char*> (front.getData()) + c.frontOffset;
        const auto left = front.getSize() - c.frontOffset;
        const auto sent = ::send (c.fd, bytes, left, sendFlags);

        if (sent < 0)
        {
            if (errno == EINTR)
                continue;

            if (! wouldBlock (errno))
                c.dead = true;

            return;
        }

        c.frontOffset += (size_t) sent;
        c.queuedBytes -= (size_t) sent;
        c.lastProgress = now;

        if (c.frontOffset == front.getSize())
        {
            c.frames.pop_front();
            c.frontOffset = 0;
        }
    }

    // A refused connection has its answer: tell the peer we are done, and
    // close once it has closed too (or the linger runs out).
    if (c.stage == Connection::Stage::closing && ! c.writeShutDown)
    {
        ::shutdown (c.fd, SHUT_WR);
        c.writeShutDown = true;
    }
}

void LocalRelay::removeDead()
{
    connections.erase (std::remove_if (connections.begin(), connections.end(), [] (const auto& c)
                                       { return c->dead; }),
                       connections.end());
    updateCounts();
}

void LocalRelay::updateCounts()
{
    int open = 0, pending = 0;

    for (auto& c : connections)
    {
        if (c->dead)
            continue;

        if (c->stage == Connection::Stage::open)
            ++open;
        else
            ++pending;
    }

    clientCount = open;
    pendingCount = pending;
}

} // namespace vexora
