/*
 * Tests cover LocalRelay, which accepts WebSocket slaves and broadcasts queued texts to every
 * accepted one, and the client-side websocket helpers. Handshake tests drive raw sockets and
 * compare exact bytes. Delivery tests start Node and Python WebSocket clients as PeerProcess
 * children that print each received text as a line. Limit tests open hundreds of connections,
 * lower the descriptor limit and measure CPU to show that idle, stalled or flooding peers cost
 * nothing beyond themselves. Lifecycle tests, and checks of performClientHandshake and readFrame
 * against scripted and real servers, close the file.
 */
#include "PeerProcess.h"
#include "RelayReader.h"
#include "TestHelpers.h"
#include "plugin/PluginProcessor.h"
#include "sync/LocalRelay.h"
#include "sync/WebSocket.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

using namespace vexora;
using namespace vexora::test;

namespace
{
constexpr int peerStartMs = 15000; ///< generous: a cold Node or Python start on a busy machine
// Time allowed for one text to reach a peer, also the default wait for RawConnection reads.
constexpr int deliveryMs = 5000;

// The listening port reads 0 until the relay has bound its socket, so the helper waits for a
// positive port before returning. The default port of 0 is passed straight to the relay, and this
// waits for the port it ends up with.
std::unique_ptr<LocalRelay> startRelay (LocalRelay::Limits limits = {}, int port = 0)
{
    auto relay = std::make_unique<LocalRelay> (port, limits);
    relay->start();
    EXPECT_TRUE (waitUntil ([&]
                            { return relay->getListeningPort() > 0; }));
    return relay;
}

/** The global caps alone, for tests whose crowds all come from 127.0.0.1;
    without pings, so that a slave the test leaves unread for a while (a slow
    sanitizer run) is not dropped as a non-reader. */
LocalRelay::Limits allFromOneAddress()
{
    LocalRelay::Limits limits;
    limits.maxClientsPerAddress = limits.maxClients;
    limits.maxPendingPerAddress = limits.maxPending;
    limits.pingIntervalMs = 0;
    return limits;
}

juce::String relayUrl (int port)
{
    return "ws://127.0.0.1:" + juce::String (port) + "/relay";
}

std::unique_ptr<PeerProcess> startNodeClient (int port)
{
    // The peer scripts live in peersDir, and each gets the relay URL as its only argument.
    return std::make_unique<PeerProcess> (std::vector<std::string> {
        "node",
        peersDir().getChildFile ("ws_client.js").getFullPathName().toStdString(),
        relayUrl (port).toStdString() });
}

std::unique_ptr<PeerProcess> startPythonClient (int port)
{
    return std::make_unique<PeerProcess> (std::vector<std::string> {
        debianPython(),
        peersDir().getChildFile ("py_ws_client.py").getFullPathName().toStdString(),
        relayUrl (port).toStdString() });
}

/** The next message a client peer printed, or nothing (timeout, "closed", "error ..."). */
std::optional<juce::String> nextMessage (PeerProcess& peer, int timeoutMs = deliveryMs)
{
    // Peer lines that start with a quote are received texts, printed as JSON strings. Anything
    // else, such as "open", "closed" or an error, is a status and yields nothing.
    const auto line = peer.readLine (timeoutMs);
    if (! line.has_value() || line->empty() || line->front() != '"')
        return std::nullopt;

    // Parsing the line as JSON undoes the peer's escaping, so CR, LF and non-ASCII characters come
    // back exactly as the relay sent them.
    return juce::JSON::fromString (juce::String::fromUTF8 (line->data(), (int) line->size())).toString();
}

//==============================================================================
/** A plain TCP connection to the relay that sends raw bytes and reads whatever comes back. */
struct RawConnection
{
    // A failed connect is recorded as a test failure rather than thrown, and later sends then fail
    // their own checks.
    explicit RawConnection (int port) { EXPECT_TRUE (socket.connect ("127.0.0.1", port, 2000)); }

    void send (const std::string& bytes) { EXPECT_EQ (socket.write (bytes.data(), (int) bytes.size()), (int) bytes.size()); }

    /** Reads until the server closes the connection; nothing when it stays open past the deadline. */
    std::optional<std::string> readUntilClosed (int timeoutMs = deliveryMs)
    {
        std::string received;
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

        for (;;)
        {
            // The deadline is an unsigned millisecond counter, and the difference is cast to int.
            // The remaining time therefore stays right even if the counter wraps between the two
            // readings.
            const auto remaining = (int) (deadline - juce::Time::getMillisecondCounter());
            if (remaining <= 0)
                return std::nullopt;

            const auto ready = socket.waitUntilReady (true, remaining);
            if (ready < 0)
                return received; // reset by the server: closed as well
            if (ready == 0)
                continue;

            char chunk[4096];
            const auto n = socket.read (chunk, (int) sizeof (chunk), false);
            // A zero or negative read after readiness means the server closed. An empty result
            // therefore means closed with nothing sent, which is what the refusal rows compare
            // against.
            if (n <= 0)
                return received;
            received.append (chunk, (size_t) n);
        }
    }

    /** Reads until the response's blank line arrives. */
    std::string readResponseHead (int timeoutMs = deliveryMs)
    {
        std::string received;
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

        // Reading one byte at a time stops exactly at the blank line. Frames the relay sends right
        // after a 101, such as a close frame, stay unread for readUntilClosed.
        while (received.find ("\r\n\r\n") == std::string::npos)
        {
            const auto remaining = (int) (deadline - juce::Time::getMillisecondCounter());
            // On timeout or a socket error, the partial head is returned, and it then fails the
            // caller's comparison.
            if (remaining <= 0 || socket.waitUntilReady (true, remaining) <= 0)
                break;

            char byte = 0;
            if (socket.read (&byte, 1, false) != 1)
                break;
            received += byte;
        }

        return received;
    }

    juce::StreamingSocket socket;
};

std::string upgradeRequest (const std::string& keyLine)
{
    // keyLine must be empty or end in its own CRLF, so rows can omit the key header, blank it, or
    // change its case and spacing.
    return "GET /relay HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + keyLine
           + "Sec-WebSocket-Version: 13\r\n\r\n";
}

std::string expectedResponse (const juce::String& key)
{
    // The expected bytes come from the relay's own accept computation and response builder. Rows
    // using this check how the key is found, not the hashing, which the first handshake row spells
    // out in bytes.
    return websocket::buildServerResponse (LocalRelay::computeAcceptValue (key)).toStdString();
}

//==============================================================================
/** A slave that upgrades and then never reads, with a tiny receive window, so
    that the relay's sends to it soon block. */
struct StalledSlave
{
    explicit StalledSlave (int port)
    {
        fd = ::socket (AF_INET, SOCK_STREAM, 0);
        // The receive buffer is shrunk before connecting, so the small window applies from the
        // start.
        int small = 2048;
        ::setsockopt (fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof (small));

        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons ((uint16_t) port);
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        EXPECT_EQ (::connect (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)), 0);

        const auto request = upgradeRequest ("Sec-WebSocket-Key: c3RhbGxlZCBzbGF2ZSBrZXk=\r\n");
        EXPECT_EQ (::send (fd, request.data(), request.size(), 0), (ssize_t) request.size());

        std::string head;
        char byte = 0;
        // The 101 head is read byte by byte so nothing after it is taken in. After this the socket
        // is never read, and the relay's sends fill the 2048-byte window and then block.
        while (head.find ("\r\n\r\n") == std::string::npos && ::recv (fd, &byte, 1, 0) == 1)
            head += byte;
        // rfind with position 0 returns 0 only when the head starts with the 101 status line.
        EXPECT_EQ (head.rfind ("HTTP/1.1 101 ", 0), 0u);
    }

    ~StalledSlave() { ::close (fd); }

    // This object owns the raw descriptor and closes it when destroyed.
    int fd = -1;
};
} // namespace

//==============================================================================
TEST (RelayHandshake, AnswersValidRequestsAndClosesTheRest)
{
    // The two numbers are the relay's Limits. Here they keep any row that ends in a close from
    // waiting long.
    auto relay = startRelay ({ 2000, 1000 });
    const auto port = relay->getListeningPort();

    struct Case
    {
        const char* name;
        std::string request;
        std::optional<std::string> response; ///< nothing: closed without an answer
    };

    // Rows fix what the relay checks. The key header is matched in any case and trimmed; the
    // request line and other headers are not checked. A missing or blank key, or over 5000 bytes
    // without a blank line, gets no answer at all, only a close.
    const Case cases[] = {
        { "usual request",
          upgradeRequest ("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"),
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n" },
        { "lower-case header, spaces around the key",
          upgradeRequest ("sec-websocket-key:   x3JJHMbDL1EzLkh9GBhXDw==  \r\n"),
          expectedResponse ("x3JJHMbDL1EzLkh9GBhXDw==") },
        { "only the key line matters", "BREW /pot HTCPCP/1.0\r\nSec-WebSocket-Key: k\r\n\r\n", expectedResponse ("k") },
        { "missing key", upgradeRequest (""), std::nullopt },
        { "empty key", upgradeRequest ("Sec-WebSocket-Key:    \r\n"), std::nullopt },
        { "5000 bytes without a blank line", "GET /relay HTTP/1.1\r\nX: " + std::string (4980, 'a'), std::nullopt },
    };

    int accepted = 0;
    // accepted counts the upgrades so far. Each refused row must leave the relay's count at that
    // number, which holds only if the earlier connections stay open.
    std::vector<std::unique_ptr<RawConnection>> slaves; // kept open: a closed slave is dropped

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        slaves.push_back (std::make_unique<RawConnection> (port));
        auto& connection = *slaves.back();
        connection.send (c.request);

        if (c.response.has_value())
        {
            EXPECT_EQ (connection.readResponseHead(), *c.response);
            ++accepted;
            // The relay's count may trail the 101 it has written, so the test waits for it instead
            // of reading it at once.
            EXPECT_TRUE (waitUntil ([&]
                                    { return relay->getClientCount() == accepted; }));
        }
        else
        {
            EXPECT_EQ (connection.readUntilClosed(), std::string()); // closed, and nothing was sent
            EXPECT_EQ (relay->getClientCount(), accepted);
        }
    }
}

TEST (RelayHandshake, SilentPeerIsClosedAtTheDeadlineWhileOthersGetInAtOnce)
{
    auto relay = startRelay ({ 1500, 1000 });
    const auto port = relay->getListeningPort();

    // One connection never sends anything, and the other sends only a request line. These are two
    // handshakes that can never finish.
    RawConnection silent (port);
    RawConnection trickling (port);
    trickling.send ("GET /relay HTTP/1.1\r\n");
    const auto connectedAt = juce::Time::getMillisecondCounter();

    // Not queued behind the two unfinished handshakes (which would take the
    // whole 1.5 s deadline).
    const auto startedAt = juce::Time::getMillisecondCounter();
    RelayReader slave (port);
    ASSERT_TRUE (slave.open);
    EXPECT_LT (juce::Time::getMillisecondCounter() - startedAt, 1000u);
    EXPECT_TRUE (waitUntil ([&]
                            { return relay->getClientCount() == 1; }));
    // Both unfinished handshakes are still pending while the third slave is already a client.
    EXPECT_EQ (relay->getPendingCount(), 2);

    EXPECT_EQ (silent.readUntilClosed(), std::string());
    EXPECT_EQ (trickling.readUntilClosed(), std::string());
    // They close no earlier than about the 1500 ms deadline; 1400 leaves room for timer
    // granularity.
    EXPECT_GE (juce::Time::getMillisecondCounter() - connectedAt, 1400u);
    EXPECT_TRUE (waitUntil ([&]
                            { return relay->getPendingCount() == 0; }));
    EXPECT_EQ (relay->getClientCount(), 1);
}

//==============================================================================
TEST (RelayDelivery, RealClientsReceiveQueuedTextsInOrder)
{
    using Launcher = std::unique_ptr<PeerProcess> (*) (int);
    // The same body runs against two separate WebSocket client libraries, so framing is checked
    // against more than one reader.
    const std::pair<const char*, Launcher> peers[] = { { "node ws", startNodeClient }, { "python websockets", startPythonClient } };

    // The 70000-byte text needs the 64-bit length form of a frame header. The JSON-like text
    // carries CR LF, an accented letter and a music symbol, to show framing and UTF-8 come through
    // intact.
    const std::vector<juce::String> texts {
        "first",
        "second",
        "third",
        juce::String (std::string (70000, 'L')),
        juce::String::fromUTF8 ("{\r\n  \"type\": \"cue\",\r\n  \"meta\": {\r\n    \"section\": \"CHOR\xc3\x9aS \xe2\x99\xaa\"\r\n  }\r\n}"),
        "last",
    };

    for (const auto& [name, launch] : peers)
    {
        SCOPED_TRACE (name);
        auto relay = startRelay();
        auto client = launch (relay->getListeningPort());
        ASSERT_TRUE (client->waitForLine ("open", peerStartMs));
        ASSERT_TRUE (waitUntil ([&]
                                { return relay->getClientCount() == 1; }));

        // Queued back to back, faster than the sender wakes.
        for (const auto& t : texts)
            relay->enqueueMessage (t);

        for (const auto& expected : texts)
        {
            const auto got = nextMessage (*client);
            ASSERT_TRUE (got.has_value());
            // Comparing lengths first gives a readable failure when a text is cut short or merged,
            // before the full comparison prints 70000 characters.
            EXPECT_EQ (got->length(), expected.length());
            EXPECT_EQ (*got, expected);
        }
    }
}

TEST (RelayDelivery, KilledSlaveIsDroppedAndTheOtherKeepsReceiving)
{
    auto relay = startRelay();
    const auto port = relay->getListeningPort();

    auto survivor = startNodeClient (port);
    auto victim = startPythonClient (port);
    ASSERT_TRUE (survivor->waitForLine ("open", peerStartMs));
    ASSERT_TRUE (victim->waitForLine ("open", peerStartMs));
    ASSERT_TRUE (waitUntil ([&]
                            { return relay->getClientCount() == 2; }));

    relay->enqueueMessage ("both");
    EXPECT_EQ (nextMessage (*survivor), juce::String ("both"));
    EXPECT_EQ (nextMessage (*victim), juce::String ("both"));

    victim->kill();

    // The relay notices only when a send fails, so keep sending until it does.
    int sent = 0;
    // Each round queues one tick and then waits up to 50 ms for the drop. The 200-round cap bounds
    // the loop to roughly ten seconds.
    while (relay->getClientCount() != 1 && sent < 200)
    {
        relay->enqueueMessage ("tick " + juce::String (sent++));
        waitUntil ([&]
                   { return relay->getClientCount() == 1; },
                   50);
    }
    ASSERT_EQ (relay->getClientCount(), 1);

    relay->enqueueMessage ("after");

    // Every tick queued while the relay was still noticing the dead peer must reach the survivor,
    // in order. The failed sends did not skip or reorder the survivor's texts.
    for (int i = 0; i < sent; ++i)
        ASSERT_EQ (nextMessage (*survivor), "tick " + juce::String (i));
    EXPECT_EQ (nextMessage (*survivor), juce::String ("after"));
}

TEST (RelayDelivery, SlaveThatStopsReadingIsDroppedWithoutStallingTheOthers)
{
    auto relay = startRelay ({ 2000, 300 });
    const auto port = relay->getListeningPort();

    auto reader = startNodeClient (port);
    ASSERT_TRUE (reader->waitForLine ("open", peerStartMs));
    StalledSlave stalled (port);
    ASSERT_TRUE (waitUntil ([&]
                            { return relay->getClientCount() == 2; }));

    // Large texts fill the stalled slave's window and the relay's send buffer.
    const juce::String bulk (std::string (60000, 'x'));
    int sent = 0;
    // Each 60000-byte text carries its counter as a suffix. The loop ends when the stalled slave
    // is dropped or after 400 texts.
    while (relay->getClientCount() == 2 && sent < 400)
    {
        relay->enqueueMessage (bulk + juce::String (sent++));
        waitUntil ([&]
                   { return relay->getClientCount() == 1; },
                   20);
    }
    ASSERT_TRUE (waitUntil ([&]
                            { return relay->getClientCount() == 1; }));

    relay->enqueueMessage ("after");

    // The reader gets all of them in order, so the blocked slave never held up or cost the other
    // its texts.
    for (int i = 0; i < sent; ++i)
        ASSERT_EQ (nextMessage (*reader), bulk + juce::String (i));
    EXPECT_EQ (nextMessage (*reader), juce::String ("after"));
}

//==============================================================================
namespace
{
/** Descriptors this process has open. */
int openDescriptors()
{
    // Linux-specific: each entry under /proc/self/fd is one open descriptor of this process. Relay
    // and test run in the same process, so both sides are counted.
    return juce::File ("/proc/self/fd").getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles);
}

/** A connection that is opened and then says nothing; -1 when no descriptor is left. */
int openSilentConnection (int port)
{
    const auto fd = ::socket (AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;

    ::fcntl (fd, F_SETFL, ::fcntl (fd, F_GETFL, 0) | O_NONBLOCK);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons ((uint16_t) port);
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    ::connect (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)); // completes in the background
    // The caller owns the descriptor and must close it.
    return fd;
}

/** Sets this process's soft descriptor limit for the life of the object. */
struct DescriptorLimit
{
    explicit DescriptorLimit (rlim_t limit)
    {
        ::getrlimit (RLIMIT_NOFILE, &saved);
        // Only the soft limit is lowered, clamped to the hard limit, since setrlimit refuses a
        // soft limit above the hard one. The saved values let the destructor raise it back.
        rlimit lowered { juce::jmin (limit, saved.rlim_max), saved.rlim_max };
        EXPECT_EQ (::setrlimit (RLIMIT_NOFILE, &lowered), 0);
    }

    ~DescriptorLimit() { ::setrlimit (RLIMIT_NOFILE, &saved); }

    rlimit saved {};
};

/** Seconds of CPU this process used, all threads. */
double cpuSeconds()
{
    rusage usage {};
    ::getrusage (RUSAGE_SELF, &usage);
    // User plus system time, with seconds and microseconds added separately, across all threads of
    // the process.
    return (double) usage.ru_utime.tv_sec + (double) usage.ru_stime.tv_sec
           + ((double) usage.ru_utime.tv_usec + (double) usage.ru_stime.tv_usec) / 1.0e6;
}

bool receives (RelayReader& slave, const juce::String& text)
{
    // True when the reader yields a text equal to the one given.
    return slave.nextMatching ([&] (const juce::String& t)
                               { return t == text; })
        .has_value();
}
} // namespace

TEST (RelayLimits, SlaveBeyondTheCapIsRefusedWithACloseAndALeavingSlaveMakesRoom)
{
    auto relay = startRelay (allFromOneAddress());
    const auto port = relay->getListeningPort();

    std::vector<std::unique_ptr<RelayReader>> slaves;
    // Sixty-four is the client count this test fills the relay to with allFromOneAddress. The next
    // slave is expected to be refused.
    for (int i = 0; i < 64; ++i)
    {
        slaves.push_back (std::make_unique<RelayReader> (port));
        ASSERT_TRUE (slaves.back()->open) << "slave " << i;
    }
    ASSERT_TRUE (waitUntil ([&]
                            { return relay->getClientCount() == 64; }));

    RawConnection extra (port);
    extra.send (upgradeRequest ("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"));
    // The extra slave still gets a full 101 answer. It is refused afterwards with a WebSocket
    // close frame rather than a silent drop.
    EXPECT_EQ (extra.readResponseHead(), expectedResponse ("dGhlIHNhbXBsZSBub25jZQ=="));
    // Close frame: status 1013 ("try again later") and its reason, then the end.
    EXPECT_EQ (extra.readUntilClosed(), std::string ("\x88\x0c\x03\xf5relay full"));
    EXPECT_EQ (relay->getClientCount(), 64);
    // getFullRefusals counts this single refusal, and the client count stays at 64.
    EXPECT_EQ (relay->getFullRefusals(), 1);
    EXPECT_TRUE (waitUntil ([&]
                            { return relay->getPendingCount() == 0; }));

    relay->enqueueMessage ("still served");
    // Checking the first and the last slave shows the refusal disturbed neither end of the client
    // list.
    EXPECT_TRUE (receives (*slaves.front(), "still served"));
    EXPECT_TRUE (receives (*slaves.back(), "still served"));

    // A slave that closes is dropped at once, with nothing being sent.
    slaves.pop_back();
    EXPECT_TRUE (waitUntil ([&]
                            { return relay->getClientCount() == 63; },
                            1000));

    // A slave arriving after one left is accepted and served, so the freed place is really reused.
    RelayReader late (port);
    EXPECT_TRUE (late.open);
    EXPECT_TRUE (waitUntil ([&]
                            { return relay->getClientCount() == 64; }));
    relay->enqueueMessage ("welcome");
    EXPECT_TRUE (receives (late, "welcome"));
}

TEST (RelayLimits, WhatASlaveSendsIsReadAndDropped)
{
    auto relay = startRelay();
    const auto port = relay->getListeningPort();

    RelayReader chatty (port), quiet (port);
    ASSERT_TRUE (chatty.open && quiet.open);

    // A masked one-megabyte binary frame, then three megabytes of random
    // bytes: far more than the two socket buffers hold, so the send completes
    // only if the relay keeps reading.
    juce::MemoryOutputStream bytes;
    const juce::uint64 frameSize = 1u << 20;
    // Only the header, a 64-bit length and a mask key are written by hand. The payload and the
    // extra bytes are random.
    bytes.writeByte ((char) 0x82);
    bytes.writeByte ((char) (0x80 | 127));
    bytes.writeInt64BigEndian ((juce::int64) frameSize);
    bytes.writeInt (0x12345678);
    // A fixed seed makes the flood the same on every run. The loop writes the 1 MiB payload and
    // then 3 MiB more that follow the frame.
    juce::Random random (21);
    for (juce::uint64 i = 0; i < frameSize + 3 * frameSize; ++i)
        bytes.writeByte ((char) random.nextInt (256));

    EXPECT_TRUE (websocket::sendWithin (chatty.socket, bytes.getData(), bytes.getDataSize(), 20000, nullptr));

    // The flood did not get the sender dropped; both slaves remain clients.
    EXPECT_EQ (relay->getClientCount(), 2);
    relay->enqueueMessage ("after the flood");
    EXPECT_TRUE (receives (chatty, "after the flood"));
    EXPECT_TRUE (receives (quiet, "after the flood"));
}

TEST (RelayLimits, FiveHundredIdleAndStalledConnectionsCostOnlyThemselves)
{
    // A desktop's usual descriptor limit.
    DescriptorLimit limit (1024);

    auto relay = startRelay (allFromOneAddress());
    const auto port = relay->getListeningPort();

    RelayReader good (port);
    ASSERT_TRUE (good.open);
    // The baseline is taken with the good reader already connected, so its descriptors do not
    // enter the later difference.
    const auto descriptorsBefore = openDescriptors();

    // 60 slaves that upgrade and never read, with tiny receive buffers, and
    // 440 connections that never send a byte.
    std::vector<std::unique_ptr<StalledSlave>> stalled;
    for (int i = 0; i < 60; ++i)
        stalled.push_back (std::make_unique<StalledSlave> (port));

    std::vector<int> idle;
    for (int i = 0; i < 440; ++i)
        idle.push_back (openSilentConnection (port));
    // Every one of the 440 silent connections got a descriptor under the 1024 limit.
    EXPECT_EQ (std::count (idle.begin(), idle.end(), -1), 0);

    const auto limits = allFromOneAddress();
    // 61 clients means the good reader plus the 60 stalled slaves. The idle connections must not
    // push pending handshakes past maxPending.
    EXPECT_TRUE (waitUntil ([&]
                            { return relay->getClientCount() == 61 && relay->getPendingCount() <= limits.maxPending; }));

    // This process holds the peers' 500 ends; the relay's own share (besides
    // its listener and wake-up pipe) stays within its cap and its handshake
    // limit at every moment.
    const auto relayDescriptors = openDescriptors() - descriptorsBefore - 500;
    EXPECT_LE (relayDescriptors, limits.maxClients + limits.maxPending);

    const auto startedAt = juce::Time::getMillisecondCounter();
    // A new slave must finish its handshake within 500 ms while the 500 other connections are
    // open. The time is printed for anyone watching the run.
    RelayReader fresh (port);
    const auto handshakeMs = juce::Time::getMillisecondCounter() - startedAt;
    std::printf ("handshake of a new slave beside 500 idle and stalled connections: %u ms\n", handshakeMs);
    EXPECT_TRUE (fresh.open);
    EXPECT_LT (handshakeMs, 500u);

    // Stalled slaves are sent to, and the others are not held up by them.
    for (int i = 0; i < 20; ++i)
        relay->enqueueMessage ("round " + juce::String (i) + " " + juce::String::repeatedString ("s", 2000));
    relay->enqueueMessage ("through the flood");
    EXPECT_TRUE (receives (good, "through the flood"));
    EXPECT_TRUE (receives (fresh, "through the flood"));

    // The idle descriptors are closed by hand. Readers and stalled slaves close in their
    // destructors.
    for (auto fd : idle)
        ::close (fd);
}

TEST (RelayLimits, OutOfDescriptorsTheRelayPausesAcceptingInsteadOfSpinning)
{
    auto relay = startRelay();
    const auto port = relay->getListeningPort();
    RelayReader good (port);
    ASSERT_TRUE (good.open);

    std::vector<int> held;
    {
        // Connect until no descriptor is left: connections then wait in the
        // listener's queue while every accept fails.
        DescriptorLimit limit ((rlim_t) openDescriptors() + 40);
        for (int fd; held.size() < 200 && (fd = openSilentConnection (port)) >= 0;)
            held.push_back (fd);
        EXPECT_LT (held.size(), 200u);

        // After a 300 ms settle, CPU over one second must stay below 20% of a core. An accept loop
        // retrying its failures without pause would show up here.
        juce::WaitableEvent().wait (300);
        const auto cpuBefore = cpuSeconds();
        juce::WaitableEvent().wait (1000);
        const auto share = cpuSeconds() - cpuBefore;
        std::printf ("CPU while out of descriptors: %.1f%% of a core\n", share * 100.0);
        EXPECT_LT (share, 0.2);

        // Texts still reach an already connected reader while accepts fail.
        relay->enqueueMessage ("no descriptors left");
        EXPECT_TRUE (receives (good, "no descriptors left"));
    }

    // By now the limit is restored (its scope has ended) and the held connections are closed. The
    // new reader shows the relay accepts again.
    for (auto fd : held)
        ::close (fd);

    RelayReader later (port);
    EXPECT_TRUE (later.open);
}

//==============================================================================
TEST (RelayLifecycle, SecondRelayOnTheSamePortFailsQuietly)
{
    auto first = startRelay();
    const auto port = first->getListeningPort();

    // The second relay asks for the port the first already holds.
    LocalRelay second (port);
    second.start();
    // The failed start shows only as isAccepting turning false and a port of 0. The enqueue that
    // follows must do nothing.
    ASSERT_TRUE (waitUntil ([&]
                            { return ! second.isAccepting(); }));
    EXPECT_EQ (second.getListeningPort(), 0);
    second.enqueueMessage ("nobody hears this");

    auto client = startNodeClient (port);
    ASSERT_TRUE (client->waitForLine ("open", peerStartMs));
    ASSERT_TRUE (waitUntil ([&]
                            { return first->getClientCount() == 1; }));
    // The peer connected to the first relay, and the second never gained a client.
    EXPECT_EQ (second.getClientCount(), 0);

    first->enqueueMessage ("from the first");
    EXPECT_EQ (nextMessage (*client), juce::String ("from the first"));
}

TEST (RelayLifecycle, DestroyingWithQueuedTextsReturnsPromptly)
{
    // Long limits, so that only the shutdown path can end the blocked send and
    // the pending handshake.
    auto relay = startRelay ({ 30000, 30000 });
    const auto port = relay->getListeningPort();

    // The stalled slave gives the relay a send that blocks, and the silent connection gives it a
    // handshake that stays pending.
    StalledSlave stalled (port);
    ASSERT_TRUE (waitUntil ([&]
                            { return relay->getClientCount() == 1; }));
    RawConnection silent (port); // in its handshake

    const juce::String bulk (std::string (60000, 'x'));
    // One hundred texts of 60000 bytes each, far more than the stalled slave's small window takes
    // in.
    for (int i = 0; i < 100; ++i)
        relay->enqueueMessage (bulk);

    const auto before = juce::Time::getMillisecondCounter();
    // Destroying the relay must end the blocked send and the pending handshake within 3000 ms.
    relay.reset();
    const auto took = juce::Time::getMillisecondCounter() - before;

    EXPECT_LT (took, 3000u);
    // has_value means the silent connection was closed before readUntilClosed's deadline, that is,
    // by the shutdown.
    EXPECT_TRUE (silent.readUntilClosed().has_value());
}

TEST (RelayLifecycle, ProcessorOwnsAStartedRelay)
{
    ProcessorOptions options;
    // Port 0 is passed on to the processor's relay, and the test reads the port the relay reports.
    options.relayPort = 0;
    TempolisAudioProcessor processor (options);

    auto& relay = processor.getSync().getRelay();
    ASSERT_TRUE (waitUntil ([&]
                            { return relay.getListeningPort() > 0; }));

    auto client = startNodeClient (relay.getListeningPort());
    ASSERT_TRUE (client->waitForLine ("open", peerStartMs));
    ASSERT_TRUE (waitUntil ([&]
                            { return relay.getClientCount() == 1; }));

    // The test expects the text given to be wrapped in a message whose type is "setlist", and
    // checks only that field.
    relay.broadcastSetlist ("{}");
    const auto got = nextMessage (*client);
    ASSERT_TRUE (got.has_value());
    EXPECT_EQ (juce::JSON::parse (*got)["type"].toString(), "setlist");
}

//==============================================================================
namespace
{
/** A server that reads one opening request and answers with scripted bytes. */
struct ScriptedServer
{
    // The constructor binds to a port on loopback and starts one thread, which serves a single
    // connection.
    ScriptedServer (std::string replyToSend, bool closeAfterReply)
        : reply (std::move (replyToSend))
        , close (closeAfterReply)
    {
        EXPECT_TRUE (listener.createListener (0, "127.0.0.1"));
        port = listener.getBoundPort();
        thread = std::thread ([this]
                              { serve(); });
    }

    ~ScriptedServer()
    {
        // done is signalled first, to release serve's wait. Closing the listener then ends a
        // waitForNextConnection that may still block, and only then can join return.
        done.signal();
        listener.close();
        thread.join();
    }

    void serve()
    {
        std::unique_ptr<juce::StreamingSocket> connection (listener.waitForNextConnection());
        if (connection == nullptr)
            return;

        char byte = 0;
        // The request head is read byte by byte up to its blank line, then requestRead tells the
        // test the request is recorded.
        while (request.find ("\r\n\r\n") == std::string::npos && connection->read (&byte, 1, true) == 1)
            request += byte;
        requestRead.signal();

        connection->write (reply.data(), (int) reply.size());

        // When the server must not close, it holds the connection by waiting on done for up to 10
        // s. The client then sees silence instead of an end of stream.
        if (! close)
            done.wait (10000);
    }

    juce::StreamingSocket listener;
    int port = 0;
    std::string reply;
    bool close;
    std::string request;
    juce::WaitableEvent requestRead, done;
    std::thread thread;
};
} // namespace

TEST (ClientHandshake, JudgesEachServerAnswer)
{
    using namespace std::string_literals;

    struct Case
    {
        const char* name;
        std::string reply;
        bool serverCloses;
        bool upgraded;
        int attempts = 200; ///< each attempt reads at most one byte
    };

    // From these rows, any 101 status line counts, without Upgrade headers or a matching accept
    // value. A non-101 fails. The s suffix keeps the NUL bytes in the reply, and the split stops
    // \0 from taking the next digit as part of an octal escape. An overlong head fails within 8000
    // attempts. A 101 followed by silence upgrades once the attempts run out, but a server close
    // before the blank line fails.
    const Case cases[] = {
        { "full answer with a wrong accept value",
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: wrong=\r\n\r\n",
          false,
          true },
        { "status line only, no Upgrade headers", "HTTP/1.1 101 Switching Protocols\r\n\r\n", false, true },
        { "refusal", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false, false },
        { "zero bytes add nothing", "HTTP/1.1 10\0\0"
                                    "1 OK\r\n\r\n"s,
          false,
          true },
        { "too long without a blank line", "HTTP/1.1 101 " + std::string (5000, 'z'), false, false, 8000 },
        { "101 then silence until the attempts run out", "HTTP/1.1 101 Switching Protocols\r\n", false, true },
        { "200 then silence until the attempts run out", "HTTP/1.1 200 OK\r\n", false, false },
        { "101 then the server closes before the blank line", "HTTP/1.1 101 Switching Protocols\r\n", true, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ScriptedServer server (c.reply, c.serverCloses);

        juce::StreamingSocket socket;
        ASSERT_TRUE (socket.connect ("127.0.0.1", server.port, 2000));

        websocket::ClientHandshakeTimeouts timeouts;
        timeouts.maxAttempts = c.attempts;
        // A 5 ms read slice makes the 200 attempts run out within about a second on the silent
        // rows.
        timeouts.readSliceMs = 5;
        juce::Random random;

        EXPECT_EQ (websocket::performClientHandshake (socket, "127.0.0.1", "/relay", timeouts, nullptr, random), c.upgraded);

        ASSERT_TRUE (server.requestRead.wait (2000));
        // Whatever the reply, the client must have sent a GET for the path, with its Host and
        // Upgrade headers first.
        EXPECT_EQ (server.request.rfind ("GET /relay HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n", 0), 0u);
    }
}

TEST (ClientDecoder, FollowsARealWsServer)
{
    PeerProcess server ({ "node", peersDir().getChildFile ("ws_server.js").getFullPathName().toStdString() });
    const auto portLine = server.readLine (peerStartMs);
    ASSERT_TRUE (portLine.has_value());
    ASSERT_EQ (portLine->rfind ("port ", 0), 0u);
    // The server prints "port N" as its first line, and the number follows the five-character
    // prefix.
    const auto port = std::stoi (portLine->substr (5));

    juce::StreamingSocket socket;
    ASSERT_TRUE (socket.connect ("127.0.0.1", port, 2000));

    juce::Random random;
    ASSERT_TRUE (websocket::performClientHandshake (socket, "127.0.0.1", "/ws?code=AB12&role=receiver", {}, nullptr, random));
    // The server echoes the request target and the remote address, showing the path with its query
    // string reached it unchanged.
    EXPECT_EQ (server.readLine(), std::optional<std::string> ("request /ws?code=AB12&role=receiver 127.0.0.1"));

    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) deliveryMs;
    bool timedOut = false;
    // The reader's abort callback returns true past the deadline and records that in timedOut, so
    // a hang is told apart from the close frame ending the loop.
    const auto reader = websocket::makeSocketReader (socket, [&]
                                                     { return timedOut = juce::Time::getMillisecondCounter() > deadline; });

    std::vector<juce::String> texts;
    int ignored = 0;
    for (;;)
    {
        // Frames come back one per call, and the end kind stops the loop; every non-text frame is
        // counted as ignored.
        const auto frame = websocket::readFrame (reader);
        if (frame.kind == websocket::Frame::Kind::end)
            break;
        if (frame.kind == websocket::Frame::Kind::text)
            texts.push_back (frame.text);
        else
            ++ignored;
    }

    EXPECT_FALSE (timedOut) << "the close frame should have ended the connection";
    EXPECT_EQ (texts, (std::vector<juce::String> { "after-ping", "after-big", "last" }));
    EXPECT_EQ (ignored, 5); // ping, zero-first-byte text, oversized text, binary, empty text
}
