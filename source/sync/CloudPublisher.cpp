/*
 * Keeps one WebSocket sender connection to the cloud relay on a background thread and forwards the
 * master's setlist, state and cue messages over it. CloudEndpoint::parse turns the host setting
 * into a host, a port and a TLS choice. Link wraps a non-blocking TCP socket with optional OpenSSL
 * TLS. run connects and handshakes, then hands the link to serve, which replays the latest setlist
 * and state, sends queued messages and answers pings. publish runs on other threads and shares the
 * endpoint, code, key, queue and latest messages with the thread under one lock; a generation
 * counter, bumped by configure and disable, ends any serve loop or pause started under older
 * settings.
 */
#include "CloudPublisher.h"

#include "ShowCode.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vexora
{

//==============================================================================
CloudEndpoint CloudEndpoint::parse (const juce::String& setting)
{
    CloudEndpoint endpoint;
    auto rest = setting.trim();
    bool plainAsked = false;

    if (rest.startsWithIgnoreCase ("wss://"))
    {
        rest = rest.substring (6);
    }
    else if (rest.startsWithIgnoreCase ("ws://"))
    {
        plainAsked = true;
        endpoint.port = 80;
        rest = rest.substring (5);
    }

    rest = rest.upToFirstOccurrenceOf ("/", false, false);

    // "[v6 address]:port", "host:port" or "host".
    juce::String portText;
    if (rest.startsWith ("["))
    {
        // Bracketed IPv6: "[::1]:9000" gives host ::1 and port text 9000; without "]:" the port
        // text stays empty.
        endpoint.host = rest.fromFirstOccurrenceOf ("[", false, false).upToFirstOccurrenceOf ("]", false, false);
        portText = rest.fromFirstOccurrenceOf ("]:", false, false);
    }
    else if (rest.containsChar (':') && rest.indexOfChar (':') == rest.lastIndexOfChar (':'))
    {
        // Reached only with exactly one colon, so "host:8080" splits here; an unbracketed IPv6
        // address has several colons and is taken whole as the host below.
        endpoint.host = rest.upToFirstOccurrenceOf (":", false, false);
        portText = rest.fromFirstOccurrenceOf (":", false, false);
    }
    else
    {
        endpoint.host = rest;
    }

    if (portText.isNotEmpty())
    {
        endpoint.port = portText.containsOnly ("0123456789") && portText.length() <= 5 ? portText.getIntValue() : 0;
        // "host:PORT" names a plain port unless it is the TLS port.
        if (! setting.trim().startsWithIgnoreCase ("wss://"))
            plainAsked = true;
    }

    endpoint.tls = ! plainAsked || endpoint.port == 443;
    return endpoint;
}

bool CloudEndpoint::isLoopback() const
{
    // A test of the name only: "localhost", "::1" or any host starting "127."; a name that
    // resolves to loopback is not recognised.
    return host == "localhost" || host == "::1" || host.startsWith ("127.");
}

//==============================================================================
/** One TCP connection, with TLS on top when asked. */
class CloudPublisher::Link
{
public:
    ~Link()
    {
        // Frees in reverse order of creation (TLS session, context, socket), so a half-finished
        // startTls is cleaned up as well.
        if (ssl != nullptr)
        {
            SSL_shutdown (ssl);
            SSL_free (ssl);
        }
        if (context != nullptr)
            SSL_CTX_free (context);
        if (fd >= 0)
            ::close (fd);
    }

    bool connect (const CloudEndpoint& target, int timeoutMs)
    {
        addrinfo hints {};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (::getaddrinfo (target.host.toRawUTF8(), juce::String (target.port).toRawUTF8(), &hints, &found) != 0)
            return false;

        // One deadline covers all resolved addresses together, not each one.
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        for (auto* address = found; address != nullptr && fd < 0; address = address->ai_next)
        {
            // Non-blocking, so connect returns at once with EINPROGRESS; the socket stays
            // non-blocking, which is why write and read poll.
            const int candidate = ::socket (address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address->ai_protocol);
            if (candidate < 0)
                continue;

            // A pending connect counts only once the socket is writable and SO_ERROR reports no
            // error; the loop stops at the first address that succeeds.
            if (::connect (candidate, address->ai_addr, address->ai_addrlen) == 0 || (errno == EINPROGRESS && waitFor (candidate, POLLOUT, deadline) && socketError (candidate) == 0))
                fd = candidate;
            else
                ::close (candidate);
        }
        ::freeaddrinfo (found);

        if (fd < 0)
            return false;

        // Disables Nagle's algorithm so each small frame leaves at once.
        const int yes = 1;
        ::setsockopt (fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof (yes));
        return true;
    }

    /** TLS with the server's name (SNI) and its certificate checked against the system's authorities. */
    bool startTls (const juce::String& host, const juce::String& extraCaFile, int timeoutMs)
    {
        context = SSL_CTX_new (TLS_client_method());
        if (context == nullptr)
            return false;

        // Requires TLS 1.2 or later and a certificate chain that verifies against the system store
        // plus the optional extra CA file; an extra file that fails to load aborts before the
        // handshake.
        SSL_CTX_set_min_proto_version (context, TLS1_2_VERSION);
        SSL_CTX_set_verify (context, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_default_verify_paths (context);
        if (extraCaFile.isNotEmpty() && SSL_CTX_load_verify_locations (context, extraCaFile.toRawUTF8(), nullptr) != 1)
            return false;

        ssl = SSL_new (context);
        if (ssl == nullptr || SSL_set_fd (ssl, fd) != 1)
            return false;

        // The name is sent for SNI and also set as the name the certificate must match.
        SSL_set_tlsext_host_name (ssl, host.toRawUTF8());
        SSL_set1_host (ssl, host.toRawUTF8());

        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        for (;;)
        {
            const int result = SSL_connect (ssl);
            if (result == 1)
                return true;

            const int error = SSL_get_error (ssl, result);
            // Want-read or want-write waits for the socket and retries SSL_connect; any other
            // error, or running out of time, fails and clears the OpenSSL error queue.
            if (error == SSL_ERROR_WANT_READ    ? ! waitFor (fd, POLLIN, deadline)
                : error == SSL_ERROR_WANT_WRITE ? ! waitFor (fd, POLLOUT, deadline)
                                                : true)
            {
                ERR_clear_error();
                return false;
            }
        }
    }

    /** Writes everything or fails (the connection is then unusable). */
    bool write (const void* data, size_t size, int timeoutMs)
    {
        // The deadline spans the whole buffer, not each chunk.
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        auto* bytes = static_cast<const char*> (data);
        while (size > 0)
        {
            int written = 0;
            short waitEvent = POLLOUT;
            if (ssl != nullptr)
            {
                written = SSL_write (ssl, bytes, (int) size);
                if (written <= 0)
                {
                    const int error = SSL_get_error (ssl, written);
                    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
                        return false;
                    // OpenSSL may need to read before it can write, so the wait follows what it
                    // asked for.
                    waitEvent = error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
                    written = 0;
                }
            }
            else
            {
                // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; EAGAIN,
                // EWOULDBLOCK and EINTR count as zero bytes written.
                const auto sent = ::send (fd, bytes, size, MSG_NOSIGNAL);
                if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    return false;
                written = sent < 0 ? 0 : (int) sent;
            }

            bytes += written;
            size -= (size_t) written;
            // Waits only when nothing moved, so partial progress loops straight back to writing.
            if (size > 0 && written == 0 && ! waitFor (fd, waitEvent, deadline))
                return false;
        }
        return true;
    }

    /** Reads what is there, waiting at most waitMs: the byte count, 0 when
        nothing came in time, -1 when the connection is over. */
    int read (void* destination, size_t size, int waitMs)
    {
        // Decrypted bytes already buffered inside OpenSSL do not show up to poll, so poll is
        // skipped while some are pending.
        if (ssl == nullptr || SSL_pending (ssl) == 0)
        {
            pollfd p { fd, POLLIN, 0 };
            const int ready = ::poll (&p, 1, waitMs);
            if (ready == 0)
                return 0;
            // An interrupted poll is reported as nothing yet, not as a closed connection.
            if (ready < 0)
                return errno == EINTR ? 0 : -1;
        }

        if (ssl != nullptr)
        {
            const int got = SSL_read (ssl, destination, (int) size);
            if (got > 0)
                return got;
            const int error = SSL_get_error (ssl, got);
            // Want-read is normal when only part of a TLS record has arrived.
            return (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) ? 0 : -1;
        }

        const auto got = ::recv (fd, destination, size, 0);
        if (got > 0)
            return (int) got;
        // recv returning 0 means the peer closed, which is reported as -1.
        return (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) ? 0 : -1;
    }

private:
    static bool waitFor (int socket, short event, juce::uint32 deadline)
    {
        for (;;)
        {
            const auto now = juce::Time::getMillisecondCounter();
            if (now >= deadline)
                return false;
            pollfd p { socket, event, 0 };
            // Each retry after EINTR polls only for the time left before the deadline.
            const int ready = ::poll (&p, 1, (int) (deadline - now));
            if (ready > 0)
                return true;
            if (ready == 0 || errno != EINTR)
                return false;
        }
    }

    static int socketError (int socket)
    {
        int error = 0;
        socklen_t size = sizeof (error);
        ::getsockopt (socket, SOL_SOCKET, SO_ERROR, &error, &size);
        // The outcome of a pending connect: 0 on success, otherwise the errno that connect failed
        // with.
        return error;
    }

    int fd = -1;
    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;
};

//==============================================================================
namespace
{
/** A client frame: FIN, the opcode, the mask bit and a random mask. */
juce::MemoryBlock maskedFrame (int opcode, const void* payload, size_t size)
{
    juce::MemoryBlock frame;
    // 14 bytes is the largest header: 2 fixed, 8 of length, 4 of mask.
    juce::uint8 header[14];
    size_t headerSize = 0;
    // FIN is set, so every message goes out as a single frame.
    header[headerSize++] = (juce::uint8) (0x80 | opcode);
    // Up to 125 bytes fits in the second byte; up to 65535 uses 126 and two bytes; larger uses 127
    // and eight big-endian bytes. A 300-byte text gives 0x81, 0xFE, 0x01, 0x2C, then the mask, for
    // an 8-byte header.
    if (size <= 125)
    {
        header[headerSize++] = (juce::uint8) (0x80 | size);
    }
    else if (size <= 0xFFFF)
    {
        header[headerSize++] = 0x80 | 126;
        header[headerSize++] = (juce::uint8) (size >> 8);
        header[headerSize++] = (juce::uint8) (size & 0xFF);
    }
    else
    {
        header[headerSize++] = 0x80 | 127;
        for (int shift = 56; shift >= 0; shift -= 8)
            header[headerSize++] = (juce::uint8) ((juce::uint64) size >> shift);
    }

    juce::uint8 mask[4] = { 0x5A, 0xC3, 0x3C, 0xA5 };
    showcode::secureRandomBytes (mask, sizeof (mask));
    memcpy (header + headerSize, mask, 4);
    headerSize += 4;

    frame.setSize (headerSize + size);
    auto* out = static_cast<juce::uint8*> (frame.getData());
    memcpy (out, header, headerSize);
    auto* in = static_cast<const juce::uint8*> (payload);
    // Client-to-server payloads must be masked: each byte is XORed with mask byte i mod 4.
    for (size_t i = 0; i < size; ++i)
        out[headerSize + i] = in[i] ^ mask[i % 4];
    return frame;
}

juce::String upgradeRequest (const CloudEndpoint& endpoint, const juce::String& code, const juce::String& key)
{
    juce::uint8 nonce[16] = {};
    // The Sec-WebSocket-Key is 16 random bytes in Base64.
    showcode::secureRandomBytes (nonce, sizeof (nonce));
    // The Host header names the port only when it differs from 443 for TLS or 80 for plain.
    const bool defaultPort = endpoint.port == (endpoint.tls ? 443 : 80);
    return "GET /ws?code=" + code + "&role=sender HTTP/1.1\r\n"
           + "Host: " + endpoint.host + (defaultPort ? juce::String() : ":" + juce::String (endpoint.port)) + "\r\n"
           + "Upgrade: websocket\r\nConnection: Upgrade\r\n"
           + "Sec-WebSocket-Key: " + juce::Base64::toBase64 (nonce, sizeof (nonce)) + "\r\n"
           + "Sec-WebSocket-Version: 13\r\n"
           + "X-Vexora-Publisher-Key: " + key + "\r\n\r\n";
}
} // namespace

//==============================================================================
CloudPublisher::CloudPublisher (CloudPublisherOptions o)
    : juce::Thread ("CloudPublisher")
    , options (std::move (o))
{
    // The thread starts at construction and idles until configure enables it.
    startThread (juce::Thread::Priority::low);
}

CloudPublisher::~CloudPublisher()
{
    // Exit is flagged before the wake, so a thread blocked in wakeUp.wait sees it at once.
    signalThreadShouldExit();
    wakeUp.signal();
    stopThread (options.stopTimeoutMs);
}

void CloudPublisher::configure (const CloudEndpoint& newEndpoint, const juce::String& showCode, const juce::String& publisherKey)
{
    {
        const juce::ScopedLock sl (lock);
        const bool changed = newEndpoint.host != endpoint.host || newEndpoint.port != endpoint.port || newEndpoint.tls != endpoint.tls
                             || showCode != code || publisherKey != key;
        endpoint = newEndpoint;
        code = showCode;
        key = publisherKey;
        // Sending identical settings again while enabled keeps the current connection; any change,
        // or enabling from off, bumps generation so that serve and pause let go of the old
        // settings.
        if (changed || ! enabled.load())
            ++generation;
    }
    enabled = true;
    // Only off is replaced, so a more specific status from a running attempt stays.
    if (status.load() == Status::off)
        status = Status::connecting;
    wakeUp.signal();
}

void CloudPublisher::disable()
{
    enabled = false;
    // The bump also releases serve and pause, so the thread drops the connection and goes back to
    // idling.
    ++generation;
    status = Status::off;
    wakeUp.signal();
}

juce::String CloudPublisher::getShowCode() const
{
    const juce::ScopedLock sl (lock);
    return code;
}

juce::String CloudPublisher::getHost() const
{
    const juce::ScopedLock sl (lock);
    return endpoint.host;
}

juce::String CloudPublisher::messageType (const juce::String& message)
{
    // The instance's messages put "type" first; nothing else is forwarded.
    const auto head = message.substring (0, 64);
    // Only the first 64 characters are searched: {"type": "cue", ...} yields "cue", while "stateX"
    // fails because the closing quote must follow the name.
    const auto afterType = head.fromFirstOccurrenceOf ("\"type\"", false, false).trimStart();
    if (! afterType.startsWithChar (':'))
        return {};

    const auto value = afterType.substring (1).trimStart();
    for (const char* type : { "setlist", "state", "cue" })
        if (value.startsWith ("\"" + juce::String (type) + "\""))
            return type;
    return {};
}

void CloudPublisher::publish (const juce::String& message)
{
    if (! enabled.load())
        return;

    const auto type = messageType (message);
    if (type.isEmpty())
        return;

    {
        const juce::ScopedLock sl (lock);
        // The latest setlist and state are kept even while disconnected, so they can be replayed
        // when the next connection comes up.
        if (type == "setlist")
            latestSetlist = message;
        else if (type == "state")
            latestState = message;

        // Nothing is queued while down, so a reconnect sends only those latest two, not a backlog
        // of cues.
        if (! connectedNow)
            return;

        queued.push_back (message);
        // Past maxQueued the oldest messages are dropped.
        while (queued.size() > options.maxQueued)
            queued.pop_front();
    }
    wakeUp.signal();
}

bool CloudPublisher::takeQueued (std::vector<juce::String>& out)
{
    const juce::ScopedLock sl (lock);
    // Takes the whole queue at once, so sending happens outside the lock.
    out.assign (queued.begin(), queued.end());
    queued.clear();
    return ! out.empty();
}

void CloudPublisher::pause (int ms)
{
    const int startGeneration = generation.load();
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) ms;
    // Sleeps in slices of at most 100 ms and returns early on thread exit or when configure or
    // disable changes generation.
    while (! threadShouldExit() && generation.load() == startGeneration)
    {
        const auto now = juce::Time::getMillisecondCounter();
        if (now >= end)
            return;
        wakeUp.wait ((int) juce::jmin<juce::uint32> (100, end - now));
    }
}

void CloudPublisher::run()
{
    while (! threadShouldExit())
    {
        if (! enabled.load())
        {
            wakeUp.wait (100);
            continue;
        }

        CloudEndpoint target;
        juce::String showCode, publisherKey;
        {
            // Settings are copied under the lock, so a concurrent configure cannot change them
            // partway through an attempt.
            const juce::ScopedLock sl (lock);
            target = endpoint;
            showCode = code;
            publisherKey = key;
        }

        if (! target.isValid() || ! showcode::isValid (showCode) || publisherKey.isEmpty())
        {
            status = Status::unreachable;
            pause (options.retryMs);
            continue;
        }

        // The key never crosses a network in the clear.
        if (! target.tls && ! target.isLoopback())
        {
            // Retries only after refusedRetryMs, with whatever settings are current then.
            status = Status::refusedPlain;
            pause (options.refusedRetryMs);
            continue;
        }

        status = Status::connecting;
        Link link;
        if (! link.connect (target, options.connectTimeoutMs))
        {
            status = Status::unreachable;
            pause (options.retryMs);
            continue;
        }

        if (target.tls && ! link.startTls (target.host, options.extraCaFile, options.handshakeTimeoutMs))
        {
            status = Status::tlsFailed;
            pause (options.retryMs);
            continue;
        }

        // serve returns false only for a 403 refusal, which waits refusedRetryMs; everything else
        // retries after retryMs.
        const int retry = serve (link) ? options.retryMs : options.refusedRetryMs;
        {
            const juce::ScopedLock sl (lock);
            // Going offline discards anything queued; the latest setlist and state stay for the
            // next replay.
            connectedNow = false;
            queued.clear();
        }
        // Only a live status drops back to connecting; refused and failure states from serve stay
        // visible during the pause, and a disabled publisher stays off.
        if (enabled.load() && status.load() == Status::live)
            status = Status::connecting;
        pause (retry);
    }
}

bool CloudPublisher::serve (Link& link)
{
    // Generation is taken before the settings, so if configure runs in between, the send loop
    // below ends right after the handshake.
    const int startGeneration = generation.load();
    juce::String showCode, publisherKey;
    CloudEndpoint target;
    {
        const juce::ScopedLock sl (lock);
        target = endpoint;
        showCode = code;
        publisherKey = key;
    }

    const auto request = upgradeRequest (target, showCode, publisherKey);
    if (! link.write (request.toRawUTF8(), request.getNumBytesAsUTF8(), options.handshakeTimeoutMs))
    {
        status = Status::unreachable;
        return true;
    }

    // The answer: a status line and headers (and a short body when refused,
    // after which the relay closes the connection).
    std::string answer;
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) options.handshakeTimeoutMs;
    char buffer[4096];
    size_t headEnd = std::string::npos;
    // Reads until the header ends with a 101 status, 8192 bytes arrive, the deadline passes or the
    // connection closes; a refusal is read on until close so its body can be inspected.
    while (! threadShouldExit() && answer.size() < 8192)
    {
        headEnd = answer.find ("\r\n\r\n");
        if (headEnd != std::string::npos && answer.rfind ("HTTP/1.1 101", 0) == 0)
            break;

        const auto now = juce::Time::getMillisecondCounter();
        if (now >= deadline)
            break;
        const int got = link.read (buffer, sizeof (buffer), (int) juce::jmin<juce::uint32> (100, deadline - now));
        if (got < 0)
            break;
        answer.append (buffer, (size_t) got);
    }

    const auto statusLine = answer.substr (0, answer.find ("\r\n"));
    // The code follows the first space: "HTTP/1.1 403 Forbidden" gives 403.
    const int statusCode = juce::String (statusLine).fromFirstOccurrenceOf (" ", false, false).getIntValue();
    if (statusCode != 101 || headEnd == std::string::npos)
    {
        // A 403 that mentions TLS anywhere means the relay wanted a secure connection; any other
        // 403 means the show code belongs to another publisher key.
        if (statusCode == 403)
            status = juce::String (answer).containsIgnoreCase ("TLS") ? Status::refusedPlain : Status::refusedKey;
        else
            status = Status::unreachable;
        return statusCode != 403;
    }

    // The relay sends a sender nothing but pongs and a closing frame.
    juce::MemoryBlock incoming;
    // Bytes read past the blank line already belong to the first incoming frame.
    if (headEnd + 4 < answer.size())
        incoming.append (answer.data() + headEnd + 4, answer.size() - headEnd - 4);

    std::vector<juce::String> firstMessages;
    {
        const juce::ScopedLock sl (lock);
        // Marking the link connected and copying the latest two happen in one locked step, so a
        // message published afterwards is queued and anything earlier is covered by the replay.
        connectedNow = true;
        for (const auto* latest : { &latestSetlist, &latestState })
            if (latest->isNotEmpty())
                firstMessages.push_back (*latest);
    }
    status = Status::live;

    auto sendText = [this, &link] (const juce::String& text)
    {
        const auto frame = maskedFrame (0x1, text.toRawUTF8(), text.getNumBytesAsUTF8());
        if (! link.write (frame.getData(), frame.getSize(), options.handshakeTimeoutMs))
            return false;
        // Counts only frames that were fully written.
        ++sentCount;
        return true;
    };

    for (const auto& message : firstMessages)
        if (! sendText (message))
            return true;

    std::vector<juce::String> batch;
    while (! threadShouldExit() && enabled.load() && generation.load() == startGeneration)
    {
        // Queued messages are flushed before any read, and continue skips the read so a busy queue
        // drains first.
        if (takeQueued (batch))
        {
            for (const auto& message : batch)
                if (! sendText (message))
                    return true;
            continue;
        }

        // Waits at most 20 ms so that newly queued messages are picked up quickly.
        const int got = link.read (buffer, sizeof (buffer), 20);
        if (got < 0)
            return true;
        incoming.append (buffer, (size_t) got);

        // Answer pings; a close ends the connection.
        while (incoming.getSize() >= 2)
        {
            // Frames from the relay are parsed as unmasked, and only whole ones; a partial frame
            // waits for more bytes.
            const auto* bytes = static_cast<const juce::uint8*> (incoming.getData());
            const int opcode = bytes[0] & 0x0F;
            size_t length = bytes[1] & 0x7F;
            size_t headerSize = 2;
            if (length == 126)
            {
                if (incoming.getSize() < 4)
                    break;
                length = ((size_t) bytes[2] << 8) | bytes[3];
                headerSize = 4;
            }
            else if (length == 127)
            {
                return true; // the relay never sends a sender anything that long
            }
            if (incoming.getSize() < headerSize + length)
                break;

            if (opcode == 0x8)
                return true;
            if (opcode == 0x9)
            {
                // A ping is answered with a pong carrying the same payload: 0x89 0x00 gets back
                // 0x8A 0x80 and a four-byte mask.
                const auto pong = maskedFrame (0xA, bytes + headerSize, length);
                if (! link.write (pong.getData(), pong.getSize(), options.handshakeTimeoutMs))
                    return true;
            }
            // Pongs and other opcodes are simply dropped along with the consumed frame.
            incoming.removeSection (0, headerSize + length);
        }
    }
    // Reached when the thread exits, publishing is disabled or the settings changed.
    return true;
}

} // namespace vexora
