/*
 * Runs a single-threaded epoll loop that accepts WebSocket connections from show senders and
 * receivers and bridges them to a ShowBus. Each Connection moves from handshake to open (senders
 * pass through claiming first) and finally to closing. Bytes enter through readFrom, which hands
 * them to handleHandshake and handleFrames, and leave through queue and writeTo, which drain a
 * list of shared frame buffers and enable EPOLLOUT only while output is pending. Blocking bus work
 * (claims, follows, latest lookups, publishes) runs on the control and publisher workers, and each
 * result comes back through post, which wakes the loop through an eventfd. The loop thread owns
 * connections and shows, and the workers reach them only through post.
 */
#include "Gateway.h"

#include "RelayLimits.h"

#include <openssl/rand.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vexora::cloud
{
namespace
{
// Uses the steady clock, so timeouts and ping intervals are not affected by changes to wall time.
int64_t nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds> (steady_clock::now().time_since_epoch()).count();
}

// The ping is encoded once and shared, so a tick that pings a thousand receivers queues one buffer
// a thousand times instead of allocating a thousand copies.
const std::shared_ptr<const std::string>& pingFrame()
{
    static const auto frame = std::make_shared<const std::string> (encodeFrame (opPing, {}));
    return frame;
}

bool isLoopback (const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET)
    {
        const auto& v4 = reinterpret_cast<const sockaddr_in&> (address);
        return (ntohl (v4.sin_addr.s_addr) >> 24) == 127;
    }
    if (address.ss_family == AF_INET6)
    {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&> (address);
        if (IN6_IS_ADDR_LOOPBACK (&v6.sin6_addr))
            return true;
        return IN6_IS_ADDR_V4MAPPED (&v6.sin6_addr) && v6.sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

// Returns an empty string for any family other than IPv4 or IPv6.
std::string addressText (const sockaddr_storage& address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET)
        inet_ntop (AF_INET, &reinterpret_cast<const sockaddr_in&> (address).sin_addr, text, sizeof (text));
    else if (address.ss_family == AF_INET6)
        inet_ntop (AF_INET6, &reinterpret_cast<const sockaddr_in6&> (address).sin6_addr, text, sizeof (text));
    return text;
}

// Writes two hex digits per byte, high nibble first, so randomHex (8) gives 16 characters, and a
// byte of 0xA3 becomes "a3".
std::string randomHex (int bytes)
{
    std::vector<unsigned char> data ((size_t) bytes);
    RAND_bytes (data.data(), bytes);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (auto b : data)
    {
        out += hex[b >> 4];
        out += hex[b & 0x0F];
    }
    return out;
}
} // namespace

//==============================================================================
Gateway::Gateway (GatewaySettings s, ShowBus& b)
    : settings (std::move (s))
    , bus (b)
    , gatewayId (randomHex (8))
{
}

// Stops both workers first, then stops every feed, then closes every connection socket and the
// loop's own descriptors.
Gateway::~Gateway()
{
    control.stop();
    publisher.stop();

    for (auto& show : shows)
        ShowBus::stop (show.second.feed);

    for (auto& entry : connections)
        ::close (entry.second->fd);

    for (int fd : { listenFd, epollFd, wakeFd })
        if (fd >= 0)
            ::close (fd);
}

// Accepts only a literal IPv4 or IPv6 address, and any host name is rejected with "not an IP
// address". On success the listening socket and the wake eventfd are both registered with a new
// epoll instance.
bool Gateway::open (std::string& error)
{
    sockaddr_storage address {};
    socklen_t addressSize = 0;
    int family = AF_INET;

    if (inet_pton (AF_INET, settings.listenAddress.c_str(), &reinterpret_cast<sockaddr_in&> (address).sin_addr) == 1)
    {
        auto& v4 = reinterpret_cast<sockaddr_in&> (address);
        v4.sin_family = AF_INET;
        v4.sin_port = htons ((uint16_t) settings.port);
        addressSize = sizeof (sockaddr_in);
    }
    else if (inet_pton (AF_INET6, settings.listenAddress.c_str(), &reinterpret_cast<sockaddr_in6&> (address).sin6_addr) == 1)
    {
        auto& v6 = reinterpret_cast<sockaddr_in6&> (address);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons ((uint16_t) settings.port);
        addressSize = sizeof (sockaddr_in6);
        family = AF_INET6;
    }
    else
    {
        error = "not an IP address: " + settings.listenAddress;
        return false;
    }

    listenFd = ::socket (family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt (listenFd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof (yes));

    // Uses a backlog of 1024 pending connections, which acceptAll drains on each readiness event.
    if (listenFd < 0 || ::bind (listenFd, reinterpret_cast<sockaddr*> (&address), addressSize) != 0
        || ::listen (listenFd, 1024) != 0)
    {
        error = "cannot listen on " + settings.listenAddress + ":" + std::to_string (settings.port) + ": " + std::strerror (errno);
        return false;
    }

    // Reads the port back from the socket, so a configured port of 0 reports the ephemeral port
    // that the system chose.
    sockaddr_storage bound {};
    socklen_t boundSize = sizeof (bound);
    ::getsockname (listenFd, reinterpret_cast<sockaddr*> (&bound), &boundSize);
    port = ntohs (bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&> (bound).sin6_port
                                              : reinterpret_cast<sockaddr_in&> (bound).sin_port);

    epollFd = ::epoll_create1 (EPOLL_CLOEXEC);
    wakeFd = ::eventfd (0, EFD_NONBLOCK | EFD_CLOEXEC);

    // Epoll keys are 0 for the listening socket, UINT64_MAX for the wake eventfd and the
    // connection id for everything else, so a connection id must never be either of those two
    // values.
    epoll_event event {};
    event.events = EPOLLIN;
    event.data.u64 = 0;
    ::epoll_ctl (epollFd, EPOLL_CTL_ADD, listenFd, &event);
    event.data.u64 = UINT64_MAX;
    ::epoll_ctl (epollFd, EPOLL_CTL_ADD, wakeFd, &event);
    return true;
}

// Writing to the eventfd makes epoll_wait return at once rather than after up to 100 ms, so run
// sees stopRequested promptly.
void Gateway::requestStop()
{
    stopRequested = true;
    const uint64_t one = 1;
    [[maybe_unused]] auto written = ::write (wakeFd, &one, sizeof (one));
}

// Can be called from any thread. Work items run on the loop thread in posting order, the next time
// runPosted is woken.
void Gateway::post (std::function<void()> work)
{
    {
        std::lock_guard<std::mutex> guard (postedLock);
        posted.push_back (std::move (work));
    }
    const uint64_t one = 1;
    [[maybe_unused]] auto written = ::write (wakeFd, &one, sizeof (one));
}

// Reading the eventfd resets its counter, so the level-triggered EPOLLIN stops firing. Swapping
// the list out before running it lets a work item call post without deadlocking on postedLock;
// such new items run on the next wake.
void Gateway::runPosted()
{
    uint64_t count = 0;
    [[maybe_unused]] auto readBytes = ::read (wakeFd, &count, sizeof (count));

    std::vector<std::function<void()>> work;
    {
        std::lock_guard<std::mutex> guard (postedLock);
        work.swap (posted);
    }
    for (auto& item : work)
        item();
}

// The 100 ms wait timeout means tick still runs about every 100 ms when no traffic arrives, which
// is what drives handshake timeouts and receiver pings.
void Gateway::run()
{
    std::vector<epoll_event> events (256);
    int64_t lastTick = nowMs();

    while (! stopRequested)
    {
        const int count = ::epoll_wait (epollFd, events.data(), (int) events.size(), 100);

        for (int i = 0; i < count; ++i)
        {
            const auto key = events[(size_t) i].data.u64;
            if (key == 0)
            {
                acceptAll();
                continue;
            }
            if (key == UINT64_MAX)
            {
                runPosted();
                continue;
            }

            auto* connection = find (key);
            if (connection == nullptr)
                continue;

            // An error or hangup with no readable data drops the connection at once. With EPOLLIN
            // also set, the connection is read instead, so recv consumes the last bytes before it
            // sees the close.
            if ((events[(size_t) i].events & (EPOLLERR | EPOLLHUP)) != 0 && (events[(size_t) i].events & EPOLLIN) == 0)
            {
                drop (key);
                continue;
            }
            if ((events[(size_t) i].events & EPOLLOUT) != 0)
                writeTo (*connection);
            // Looks the connection up again because writeTo may have dropped it, which would leave
            // the pointer dangling.
            if ((connection = find (key)) != nullptr && (events[(size_t) i].events & EPOLLIN) != 0)
                readFrom (*connection);
        }

        const auto now = nowMs();
        if (now - lastTick >= 100)
        {
            tick (now);
            lastTick = now;
        }
    }
}

Gateway::Connection* Gateway::find (uint64_t id)
{
    const auto it = connections.find (id);
    return it == connections.end() ? nullptr : it->second.get();
}

// Keeps accepting until accept4 fails (normally EAGAIN on the non-blocking socket). A connection
// over limits::maxConnections is accepted and closed immediately, so it does not sit in the
// backlog.
void Gateway::acceptAll()
{
    for (;;)
    {
        sockaddr_storage peer {};
        socklen_t peerSize = sizeof (peer);
        const int fd = ::accept4 (listenFd, reinterpret_cast<sockaddr*> (&peer), &peerSize, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;

        if ((int) connections.size() >= limits::maxConnections)
        {
            ::close (fd);
            continue;
        }

        const int yes = 1;
        ::setsockopt (fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof (yes));

        auto connection = std::make_unique<Connection>();
        connection->id = nextConnectionId++;
        connection->fd = fd;
        connection->loopbackPeer = isLoopback (peer);
        connection->peerAddress = addressText (peer);
        connection->acceptedAtMs = nowMs();

        epoll_event event {};
        event.events = EPOLLIN;
        event.data.u64 = connection->id;
        ::epoll_ctl (epollFd, EPOLL_CTL_ADD, fd, &event);
        connections.emplace (connection->id, std::move (connection));
    }
}

// Reads until recv reports EAGAIN, EWOULDBLOCK or EINTR. Each handler can drop the connection, so
// after each one the id is looked up again before the reference is used.
void Gateway::readFrom (Connection& connection)
{
    char buffer[16384];
    const auto id = connection.id;

    for (;;)
    {
        const auto got = ::recv (connection.fd, buffer, sizeof (buffer), 0);
        // A return of 0 means the peer closed the connection; any other error except the retryable
        // ones drops it too.
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        {
            drop (id);
            return;
        }
        if (got < 0)
            break;

        // Bytes from a closing connection are discarded and reading stops.
        if (connection.phase == Phase::closing)
            return;

        // The size check runs before the append, so the buffer can exceed maxSenderPayload by at
        // most one 16384-byte read before the 429 is sent.
        if (connection.phase == Phase::claiming)
        {
            // A waiting sender's first frames wait in the buffer for the claim.
            if (connection.input.size() > limits::maxSenderPayload)
                return refuse (connection, 429, "Too Many Requests", "too much sent before the answer");
            connection.input.append (buffer, (size_t) got);
            continue;
        }

        connection.input.append (buffer, (size_t) got);

        // The two phase checks run one after the other, so a handshake that opens a receiver goes
        // straight on to parse any frames that arrived in the same read.
        if (connection.phase == Phase::handshake)
        {
            handleHandshake (connection);
            if (find (id) == nullptr)
                return;
        }
        if (connection.phase == Phase::open)
        {
            handleFrames (connection);
            if (find (id) == nullptr)
                return;
        }
    }
}

// outputOffset is the count of bytes already sent from the front buffer, and outputBytes is the
// count of unsent bytes across the whole queue. For example, sending 300 of a 1000-byte front
// buffer leaves an offset of 300 and 700 bytes of that buffer counted as unsent.
void Gateway::writeTo (Connection& connection)
{
    while (! connection.output.empty())
    {
        const auto& front = *connection.output.front();
        const auto sent = ::send (connection.fd,
                                  front.data() + connection.outputOffset,
                                  front.size() - connection.outputOffset,
                                  MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0)
        {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                break;
            drop (connection.id);
            return;
        }

        connection.outputOffset += (size_t) sent;
        connection.outputBytes -= (size_t) sent;
        if (connection.outputOffset == front.size())
        {
            connection.output.pop_front();
            connection.outputOffset = 0;
        }
    }

    const bool wantsWrite = ! connection.output.empty();
    // A closing connection is dropped as soon as its queue is empty, which is how refusals and
    // close frames get flushed before the socket closes.
    if (! wantsWrite && connection.phase == Phase::closing)
    {
        drop (connection.id);
        return;
    }

    // Changes the epoll registration only when write interest changes. A closing connection
    // registers no EPOLLIN, so it is never read again.
    if (wantsWrite != connection.wantsWrite)
    {
        connection.wantsWrite = wantsWrite;
        epoll_event event {};
        event.events = (connection.phase == Phase::closing ? 0u : (uint32_t) EPOLLIN) | (wantsWrite ? (uint32_t) EPOLLOUT : 0u);
        event.data.u64 = connection.id;
        ::epoll_ctl (epollFd, EPOLL_CTL_MOD, connection.fd, &event);
    }
}

// Can drop the connection, either through the receiver limit or through a failed send, so every
// caller looks the id up again afterwards. When wantsWrite is already set, the bytes wait for
// EPOLLOUT instead of being sent now.
void Gateway::queue (Connection& connection, std::shared_ptr<const std::string> bytes)
{
    if (connection.phase == Phase::closing)
        return;

    connection.outputBytes += bytes->size();
    connection.output.push_back (std::move (bytes));

    // A receiver whose unsent bytes pass maxQueuedBytesPerReceiver is cut off, so one slow reader
    // cannot grow its buffer without bound.
    if (connection.role == Role::receiver && connection.outputBytes > limits::maxQueuedBytesPerReceiver)
    {
        std::cerr << "cloud-relay: dropping a receiver of " << connection.code << " that reads too slowly\n";
        drop (connection.id);
        return;
    }

    if (! connection.wantsWrite)
        writeTo (connection);
}

// Leaves the show first, so no more live messages are delivered to this connection. Setting
// wantsWrite stops queue from sending directly, and writeTo then drops the connection once the
// queue is empty.
void Gateway::closeAfterFlush (Connection& connection)
{
    leaveShow (connection);
    connection.phase = Phase::closing;
    connection.wantsWrite = true;
    epoll_event event {};
    event.events = EPOLLOUT;
    event.data.u64 = connection.id;
    ::epoll_ctl (epollFd, EPOLL_CTL_MOD, connection.fd, &event);
    writeTo (connection);
}

// queue can drop the connection on a send error, so the close is started only if the connection
// still exists.
void Gateway::refuse (Connection& connection, int status, const std::string& reason, const std::string& body)
{
    queue (connection, std::make_shared<const std::string> (refusalResponse (status, reason, body)));
    if (find (connection.id) != nullptr)
        closeAfterFlush (connection);
}

// Removes the connection from its show before erasing it, so a show's receiver set never keeps the
// id of a destroyed connection. After this call any reference to the connection is invalid.
void Gateway::drop (uint64_t id)
{
    auto it = connections.find (id);
    if (it == connections.end())
        return;

    leaveShow (*it->second);
    ::epoll_ctl (epollFd, EPOLL_CTL_DEL, it->second->fd, nullptr);
    ::close (it->second->fd);
    connections.erase (it);
}

// When the last receiver leaves a show whose subscription is not in flight, the show is erased and
// its feed is stopped on the control worker. While a subscription is still pending, the show
// stays, and the follow result removes it once it finds no receivers left.
void Gateway::leaveShow (Connection& connection)
{
    if (connection.role != Role::receiver || connection.code.empty())
        return;

    auto it = shows.find (connection.code);
    if (it == shows.end())
        return;

    it->second.receivers.erase (connection.id);
    if (it->second.receivers.empty() && ! it->second.subscribing)
    {
        auto feed = it->second.feed;
        shows.erase (it);
        if (feed != nullptr)
            control.add ([feed]
                         { ShowBus::stop (feed); });
    }
    connection.code.clear();
}

bool Gateway::senderTransportAllowed (const Connection& connection, const UpgradeRequest& request) const
{
    // A key must never cross a network in the clear. A peer on this machine is
    // trusted unless it says it relays a plain connection; a TLS terminator
    // elsewhere must be named on the command line and say it took https.
    if (connection.loopbackPeer)
        return request.forwardedProto.empty() || request.forwardedProto == "https" || request.forwardedProto == "wss";

    // Matches the text that addressText produced, so a proxy must be listed in the same notation
    // that inet_ntop prints.
    for (const auto& proxy : settings.trustedProxies)
        if (proxy == connection.peerAddress)
            return request.forwardedProto == "https" || request.forwardedProto == "wss";

    return false;
}

// Waits for the end of the request headers, up to limits::maxHandshakeBytes. The headers are then
// erased from the input, and any bytes after them stay in the buffer as the client's first frames.
void Gateway::handleHandshake (Connection& connection)
{
    const auto end = findRequestEnd (connection.input);
    if (end == std::string::npos)
    {
        if (connection.input.size() > limits::maxHandshakeBytes)
            refuse (connection, 431, "Request Header Fields Too Large", "request too long");
        return;
    }

    const auto request = parseUpgradeRequest (connection.input.substr (0, end));
    connection.input.erase (0, end);

    if (! request.has_value() || ! request->upgradeWebSocket)
        return refuse (connection, 400, "Bad Request", "a WebSocket upgrade is expected");
    if (request->path != "/ws")
        return refuse (connection, 404, "Not Found", "the relay serves /ws");
    if (! isValidShowCode (request->code))
        return refuse (connection, 400, "Bad Request", "bad show code");

    connection.code = request->code;
    connection.clientKey = request->key;

    if (request->role == "receiver")
    {
        connection.role = Role::receiver;
        openReceiver (connection);
        return;
    }

    if (request->role != "sender")
        return refuse (connection, 400, "Bad Request", "role must be sender or receiver");

    connection.role = Role::sender;
    if (! senderTransportAllowed (connection, *request))
        return refuse (connection, 403, "Forbidden", "a sender must connect over TLS");
    if (! isValidPublisherKey (request->publisherKey))
        return refuse (connection, 401, "Unauthorized", "a sender needs its publisher key");

    // From here the connection waits in claiming, and readFrom buffers its frames without parsing
    // them. The claim runs on the control worker, and its result returns by id because the
    // connection may be gone by then.
    connection.keyHash = claimHash (connection.code, request->publisherKey);
    connection.phase = Phase::claiming;

    const auto id = connection.id;
    control.add ([this, id, code = connection.code, hash = connection.keyHash]
                 {
        const auto result = bus.claim (code, hash);
        post ([this, id, result] { openSender (id, result); }); });
}

// Ignores a claim result for a connection that has closed or has left claiming. Frames that were
// buffered while the claim was pending are parsed right after the 101 response is queued.
void Gateway::openSender (uint64_t id, ShowBus::Claim claim)
{
    auto* connection = find (id);
    if (connection == nullptr || connection->phase != Phase::claiming)
        return;

    connection->phase = Phase::open;
    if (claim == ShowBus::Claim::refused)
        return refuse (*connection, 403, "Forbidden", "this show code belongs to another key");
    if (claim == ShowBus::Claim::unavailable)
        return refuse (*connection, 503, "Service Unavailable", "show claims cannot be checked now");

    connection->lastClaimRenewMs = nowMs();
    queue (*connection, std::make_shared<const std::string> (switchingProtocolsResponse (connection->clientKey)));
    if (find (id) != nullptr && ! connection->input.empty())
        handleFrames (*connection);
}

// Setting joining makes deliver hold live messages in pending until finishJoin has sent the stored
// latest ones. Only the first receiver of a code starts a follow; later receivers reuse the feed
// or the subscription already in flight.
void Gateway::openReceiver (Connection& connection)
{
    connection.phase = Phase::open;
    connection.joining = true;
    connection.lastPingMs = nowMs();
    queue (connection, std::make_shared<const std::string> (switchingProtocolsResponse (connection.clientKey)));
    if (find (connection.id) == nullptr)
        return;

    const auto code = connection.code;
    auto& show = shows[code];
    show.receivers.insert (connection.id);

    if (show.feed == nullptr && ! show.subscribing)
    {
        show.subscribing = true;
        control.add ([this, code]
                     {
            std::string error;
            const auto started = nowMs();
            std::shared_ptr<ShowBus::Feed> feed;
            // Just after a node loss the cluster may still place the feed on
            // the lost node; a second try goes elsewhere.
            for (int attempt = 0; attempt < limits::followAttempts && feed == nullptr && ! stopRequested; ++attempt)
                feed = bus.follow (
                code,
                [this, code] (const std::string& type, uint64_t sequence, std::string text) {
                    // Each live message is encoded once into a shared frame, then handed to the
                    // loop thread for delivery.
                    LiveMessage message { type, sequence, std::make_shared<const std::string> (encodeFrame (opText, text)) };
                    post ([this, code, message = std::move (message)]() mutable { deliver (code, std::move (message)); });
                },
                error);

            if (feed == nullptr)
                std::cerr << "cloud-relay: cannot follow show " << code << ": " << error << "\n";
            else if (settings.verbose)
                std::cerr << "cloud-relay: following show " << code << " (" << (nowMs() - started) << " ms)\n";

            // If every receiver left while the follow was running, the show is already gone, and a
            // feed that did start is stopped.
            post ([this, code, feed] {
                auto it = shows.find (code);
                if (it == shows.end())
                {
                    if (feed != nullptr)
                        control.add ([feed] { ShowBus::stop (feed); });
                    return;
                }

                it->second.subscribing = false;
                it->second.feed = feed;
                // Setting feed and subscribing before this check lets the receivers' drops inside
                // closeAfterFlush erase the show normally.
                if (feed == nullptr || it->second.receivers.empty())
                {
                    // Its receivers reconnect and try again.
                    const auto receivers = it->second.receivers;
                    for (auto receiver : receivers)
                        if (auto* c = find (receiver))
                            closeAfterFlush (*c);
                    if (feed != nullptr)
                        control.add ([feed] { ShowBus::stop (feed); });
                    shows.erase (code);
                }
            }); });
    }

    // Queued after the feed is set up, so nothing stored from now on is missed.
    const auto id = connection.id;
    // Retries a failed lookup until ok or until attempt reaches latestAttempts, so with
    // latestAttempts of 3 a type is asked for at most 4 times. A type with nothing stored simply
    // adds no message.
    control.add ([this, id, code]
                 {
        std::vector<LiveMessage> latest;
        const auto started = nowMs();
        for (const char* type : { "setlist", "state" })
        {
            // A cluster that lost a node answers again once it has a new leader.
            for (int attempt = 0;; ++attempt)
            {
                bool ok = true;
                auto stored = bus.latest (code, type, ok);
                if (stored.has_value())
                    latest.push_back ({ type, stored->sequence, std::make_shared<const std::string> (encodeFrame (opText, stored->text)) });
                if (ok || attempt >= limits::latestAttempts || stopRequested)
                {
                    if (! ok)
                        std::cerr << "cloud-relay: no latest " << type << " of show " << code << " from NATS\n";
                    break;
                }
            }
        }
        if (settings.verbose && nowMs() - started > 100)
            std::cerr << "cloud-relay: latest setlist and state of " << code << " took " << (nowMs() - started) << " ms\n";
        post ([this, id, latest = std::move (latest)]() mutable { finishJoin (id, std::move (latest)); }); });
}

// Sends the stored setlist and state first, then the live messages held while joining, minus those
// those two already cover. For example, with a stored state of sequence 40, held states 39 and 41
// give only 41. Held messages of any other type are always sent.
void Gateway::finishJoin (uint64_t id, std::vector<LiveMessage> latest)
{
    auto* connection = find (id);
    if (connection == nullptr || ! connection->joining)
        return;

    connection->joining = false;
    // A moved-from vector is only valid but unspecified, so it is cleared explicitly.
    auto pending = std::move (connection->pending);
    connection->pending.clear();

    auto alreadySent = [&latest] (const LiveMessage& message)
    {
        for (const auto& sent : latest)
            if (sent.type == message.type && message.sequence <= sent.sequence)
                return true;
        return false;
    };

    for (const auto& message : latest)
    {
        queue (*connection, message.frame);
        if (find (id) == nullptr)
            return;
    }

    for (auto& message : pending)
    {
        if (alreadySent (message))
            continue;
        queue (*connection, message.frame);
        if (find (id) == nullptr)
            return;
    }
}

void Gateway::deliver (const std::string& code, LiveMessage message)
{
    const auto it = shows.find (code);
    if (it == shows.end())
        return;

    // Copies the ids first because queue can drop a receiver, and leaveShow then erases it from
    // the set being walked, or erases the whole show.
    const auto receivers = std::vector<uint64_t> (it->second.receivers.begin(), it->second.receivers.end());
    for (auto id : receivers)
    {
        auto* connection = find (id);
        if (connection == nullptr || connection->phase != Phase::open)
            continue;

        if (connection->joining)
            connection->pending.push_back (message);
        else
            queue (*connection, message.frame);
    }
}

void Gateway::handleFrames (Connection& connection)
{
    // Payload limits differ by role, and FrameReader returns needMore until a whole frame is in
    // the input.
    const FrameReader reader (connection.role == Role::sender ? limits::maxSenderPayload : limits::maxReceiverPayload);
    const auto id = connection.id;

    for (;;)
    {
        ClientFrame frame;
        const auto result = reader.next (connection.input, frame);
        if (result == FrameReader::Result::needMore)
            return;

        if (result == FrameReader::Result::invalid)
        {
            queue (connection, std::make_shared<const std::string> (encodeCloseFrame (1002, "protocol error")));
            if (find (id) != nullptr)
                closeAfterFlush (connection);
            return;
        }

        switch (frame.opcode)
        {
            // Answers a ping with a pong that echoes its payload.
            case opPing:
                queue (connection, std::make_shared<const std::string> (encodeFrame (opPong, frame.payload)));
                break;
            case opClose:
                queue (connection, std::make_shared<const std::string> (encodeCloseFrame (1000, {})));
                if (find (id) != nullptr)
                    closeAfterFlush (connection);
                return;
            case opText:
            case opContinuation:
                // Receivers never publish: what they send is read and dropped.
                if (connection.role != Role::sender)
                    break;

                // A text frame starts a new message and continuations extend it; the size limit
                // applies to the joined message, not to each frame.
                if (frame.opcode == opText)
                    connection.fragments.clear();
                connection.fragments += frame.payload;
                if (connection.fragments.size() > limits::maxSenderPayload)
                {
                    queue (connection, std::make_shared<const std::string> (encodeCloseFrame (1009, "message too big")));
                    if (find (id) != nullptr)
                        closeAfterFlush (connection);
                    return;
                }
                if (frame.fin)
                {
                    handleSenderText (connection, connection.fragments);
                    connection.fragments.clear();
                }
                break;
            default:
                break;
        }

        // Stops once the connection has been dropped or has started closing; otherwise the loop
        // continues with the next buffered frame.
        if (find (id) == nullptr || connection.phase != Phase::open)
            return;
    }
}

// Text with no recognisable message type is ignored. The claim is renewed at most once per
// claimRenewIntervalMs, and both the renew decision and the message id are fixed on the loop
// thread before the work is queued.
void Gateway::handleSenderText (Connection& connection, const std::string& text)
{
    const auto type = showMessageType (text);
    if (type.empty())
        return;

    const auto now = nowMs();
    const bool renew = now - connection.lastClaimRenewMs >= limits::claimRenewIntervalMs;
    if (renew)
        connection.lastClaimRenewMs = now;

    publisher.add ([this, id = connection.id, code = connection.code, hash = connection.keyHash, renew, type, text, messageId = nextMessageId()]
                   {
        // Only a refused renewal closes the sender, with code 4403. An unavailable bus still lets
        // the message be published.
        if (renew && bus.claim (code, hash) == ShowBus::Claim::refused)
        {
            post ([this, id] {
                if (auto* c = find (id))
                {
                    queue (*c, std::make_shared<const std::string> (encodeCloseFrame (4403, "show code owned by another key")));
                    if (find (id) != nullptr)
                        closeAfterFlush (*c);
                }
            });
            return;
        }

        // Retries the publish every publishRetryMs until publishGiveUpMs has passed or a stop is
        // requested; after that the message is logged and lost.
        const auto deadline = nowMs() + limits::publishGiveUpMs;
        while (! bus.publish (code, type, text, messageId))
        {
            if (nowMs() > deadline || stopRequested)
            {
                std::cerr << "cloud-relay: a " << type << " message of show " << code << " could not be stored\n";
                return;
            }
            std::this_thread::sleep_for (std::chrono::milliseconds (limits::publishRetryMs));
        } });
}

// The random prefix tells ids from different gateway instances apart, and the counter orders them
// within one, for example the prefix followed by "-1", then "-2".
std::string Gateway::nextMessageId()
{
    return gatewayId + "-" + std::to_string (++messageCounter);
}

// Collects ids before dropping or queueing, since both change the maps being walked. Pings only
// open receivers; a ping that pushes a receiver over its queue limit drops it.
void Gateway::tick (int64_t now)
{
    std::vector<uint64_t> expired;
    for (auto& entry : connections)
    {
        auto& connection = *entry.second;
        if (connection.phase == Phase::handshake && now - connection.acceptedAtMs > limits::handshakeTimeoutMs)
            expired.push_back (entry.first);
    }
    for (auto id : expired)
        drop (id);

    std::vector<uint64_t> receivers;
    for (auto& show : shows)
        receivers.insert (receivers.end(), show.second.receivers.begin(), show.second.receivers.end());

    {
        for (auto id : receivers)
        {
            auto* connection = find (id);
            if (connection != nullptr && connection->phase == Phase::open
                && now - connection->lastPingMs >= limits::receiverPingIntervalMs)
            {
                connection->lastPingMs = now;
                queue (*connection, pingFrame());
            }
        }
    }
}

} // namespace vexora::cloud
