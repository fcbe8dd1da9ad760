#include "LocalRelay.h"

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

//==============================================================================
/** SHA-1 of a byte string, for the handshake's accept value only. */
class Sha1
{
public:
    void update (const void* data, size_t size)
    {
        auto* bytes = static_cast<const juce::uint8*> (data);
        totalBytes += size;

        while (size > 0)
        {
            const auto n = juce::jmin (size, block.size() - used);
            std::memcpy (block.data() + used, bytes, n);
            used += n;
            bytes += n;
            size -= n;

            if (used == block.size())
            {
                processBlock (block.data());
                used = 0;
            }
        }
    }

    std::array<juce::uint8, 20> finish()
    {
        const auto bitLength = totalBytes * 8;

        const juce::uint8 marker = 0x80;
        update (&marker, 1);

        const juce::uint8 zero = 0;
        while (used != 56)
            update (&zero, 1);

        juce::uint8 length[8];
        for (int i = 0; i < 8; ++i)
            length[i] = (juce::uint8) (bitLength >> (56 - 8 * i));
        update (length, 8);

        std::array<juce::uint8, 20> digest {};
        for (size_t i = 0; i < 5; ++i)
            for (size_t j = 0; j < 4; ++j)
                digest[i * 4 + j] = (juce::uint8) (h[i] >> (24 - 8 * j));

        return digest;
    }

    /** Folds one 64-byte block into the running state. */
    void processBlock (const juce::uint8* data)
    {
        juce::uint32 w[80];

        for (size_t t = 0; t < 16; ++t)
            w[t] = ((juce::uint32) data[t * 4] << 24) | ((juce::uint32) data[t * 4 + 1] << 16)
                   | ((juce::uint32) data[t * 4 + 2] << 8) | (juce::uint32) data[t * 4 + 3];

        for (size_t t = 16; t < 80; ++t)
            w[t] = rotl (w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);

        auto a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];

        for (size_t t = 0; t < 80; ++t)
        {
            juce::uint32 f, k;

            if (t < 20)
            {
                f = (b & c) | (~b & d);
                k = 0x5a827999;
            }
            else if (t < 40)
            {
                f = b ^ c ^ d;
                k = 0x6ed9eba1;
            }
            else if (t < 60)
            {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8f1bbcdc;
            }
            else
            {
                f = b ^ c ^ d;
                k = 0xca62c1d6;
            }

            const auto temp = rotl (a, 5) + f + e + k + w[t];
            e = d;
            d = c;
            c = rotl (b, 30);
            b = a;
            a = temp;
        }

        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }

private:
    static juce::uint32 rotl (juce::uint32 x, int n) noexcept { return (x << n) | (x >> (32 - n)); }

    juce::uint32 h[5] { 0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0 };
    std::array<juce::uint8, 64> block {};
    size_t used = 0;
    juce::uint64 totalBytes = 0;
};
} // namespace

/** Test seam: the digest of a byte string, so that the hash can be checked
    against published vectors without exposing the class. */
std::array<juce::uint8, 20> sha1DigestForTests (const void* data, size_t size)
{
    Sha1 sha;
    sha.update (data, size);
    return sha.finish();
}

//==============================================================================
namespace
{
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

    Connection (int socketFd, juce::uint32 now)
        : fd (socketFd)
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
    Stage stage = Stage::handshake;
    juce::uint32 since;        ///< accepted (handshake) or refused (closing)
    juce::uint32 lastProgress; ///< the queue last took bytes, or became non-empty
    bool dead = false;
    bool writeShutDown = false;
    std::string request;
    std::deque<Frame> frames;
    size_t frontOffset = 0; ///< bytes of frames.front() already written
    size_t queuedBytes = 0; ///< unwritten bytes over all frames

    JUCE_DECLARE_NON_COPYABLE (Connection)
};

//==============================================================================
LocalRelay::LocalRelay (int portToUse, Limits limitsToUse)
    : port (portToUse)
    , limits (limitsToUse)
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

    Sha1 sha;
    sha.update (text.toRawUTF8(), text.getNumBytesAsUTF8());
    const auto digest = sha.finish();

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
        const auto fd = ::accept (listenerFd, nullptr, nullptr);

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

        // Too many connections that are not (or no longer) slaves: the oldest
        // of them goes, at once, so that descriptors stay within the limits.
        // A real slave's handshake takes a round trip, so it is never the
        // oldest for long.
        int pending = 0;
        auto oldest = connections.end();

        for (auto it = connections.begin(); it != connections.end(); ++it)
        {
            if ((*it)->stage == Connection::Stage::open)
                continue;

            ++pending;
            if (oldest == connections.end()
                || ((*it)->stage == Connection::Stage::handshake && (*oldest)->stage != Connection::Stage::handshake))
                oldest = it;
        }

        if (pending >= limits.maxPending && oldest != connections.end())
            connections.erase (oldest);

        connections.push_back (std::make_unique<Connection> (fd, now));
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
            c.request.resize (end + 4);
            answerHandshake (c, now);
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
            continue;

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

    int open = 0;
    for (auto& other : connections)
        open += (! other->dead && other->stage == Connection::Stage::open) ? 1 : 0;

    c.queue (std::make_shared<const juce::MemoryBlock> (textBlock (answer)), now);

    if (open >= limits.maxClients)
    {
        c.stage = Connection::Stage::closing;
        c.since = now;
        c.queue (std::make_shared<const juce::MemoryBlock> (websocket::encodeCloseFrame (fullCloseCode, fullReason)), now);
    }
    else
    {
        c.stage = Connection::Stage::open;
    }

    writeTo (c, now);
    updateCounts();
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
