/*
 * Checks the relay's liveness and admission rules over real loopback sockets. A peer that stops
 * reading must be dropped once its ping goes unanswered. Each source address may hold only a
 * limited number of slaves. A flood of silent or half-open connections must not keep a
 * well-behaved slave from joining and receiving frames. Raw POSIX sockets bound to distinct
 * 127.x.y.z addresses play separate hosts, while RelayReader and CueSyncClient play slaves that do
 * answer pings. Each test starts its own relay on a system-chosen port and waits until the relay
 * reports that port before connecting.
 */
#include "RelayReader.h"
#include "TestHelpers.h"
#include "sync/CueSyncClient.h"
#include "sync/LocalRelay.h"
#include "sync/WebSocket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <thread>

using namespace vexora;
using namespace vexora::test;

// Peers from several addresses: the whole 127.0.0.0/8 block is loopback, and
// a socket bound to 127.x.y.z reaches the relay from that address.

namespace
{
std::unique_ptr<LocalRelay> startRelay (LocalRelay::Limits limits = {})
{
    // Port 0 lets the system pick a free port, so the real port is only known once
    // getListeningPort turns positive. The wait is an EXPECT, so a relay that never listens is
    // still returned and the test fails later.
    auto relay = std::make_unique<LocalRelay> (0, limits);
    relay->start();
    EXPECT_TRUE (waitUntil ([&]
                            { return relay->getListeningPort() > 0; }));
    return relay;
}

/** A TCP connection from the given loopback address; non-blocking when asked
    (then the connection completes in the background). -1 on failure. */
int connectFrom (const juce::String& from, int port, bool nonBlocking = false, int receiveBuffer = 0)
{
    const auto fd = ::socket (AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;

    // The buffer is set before connect. A small receive buffer means a peer that never reads stops
    // taking data after only a few kilobytes.
    if (receiveBuffer > 0)
        ::setsockopt (fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof (receiveBuffer));

    // Binding fixes the source address, which is what the per-address limits count by. sin_port
    // stays 0 so the system picks the local port.
    sockaddr_in local {};
    local.sin_family = AF_INET;
    ::inet_pton (AF_INET, from.toRawUTF8(), &local.sin_addr);

    sockaddr_in relay {};
    relay.sin_family = AF_INET;
    relay.sin_port = htons ((uint16_t) port);
    relay.sin_addr.s_addr = htonl (INADDR_LOOPBACK);

    // O_NONBLOCK is set before connect so that connect returns at once with EINPROGRESS instead of
    // waiting for the TCP handshake.
    if (nonBlocking)
        ::fcntl (fd, F_SETFL, ::fcntl (fd, F_GETFL, 0) | O_NONBLOCK);

    // EINPROGRESS counts as success, which only a non-blocking connect reports. Any other bind or
    // connect failure closes the descriptor before returning -1.
    if (::bind (fd, reinterpret_cast<sockaddr*> (&local), sizeof (local)) != 0
        || (::connect (fd, reinterpret_cast<sockaddr*> (&relay), sizeof (relay)) != 0 && errno != EINPROGRESS))
    {
        ::close (fd);
        return -1;
    }

    return fd;
}

/** A slave from a chosen address that upgrades and then reads nothing more:
    it never answers a ping. What the relay answered to its upgrade is kept. */
struct NonReader
{
    // The default 4096-byte receive buffer keeps each non-reader's unread backlog small.
    NonReader (const juce::String& from, int port, int receiveBuffer = 4096)
        : fd (connectFrom (from, port, false, receiveBuffer))
    {
        static const std::string request = "GET /relay HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                           "Sec-WebSocket-Key: bm9uLXJlYWRlciBrZXkhIQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        // A failed connect or a short send leaves answer empty, so upgraded() reports false.
        if (fd < 0 || ::send (fd, request.data(), request.size(), MSG_NOSIGNAL) != (ssize_t) request.size())
            return;

        char byte = 0;
        // Reads one byte at a time so it stops exactly at the blank line ending the HTTP headers,
        // leaving any frames behind them unread in the socket. A closed or failing socket also
        // ends the loop.
        while (answer.find ("\r\n\r\n") == std::string::npos && ::recv (fd, &byte, 1, 0) == 1)
            answer += byte;
    }

    ~NonReader()
    {
        if (fd >= 0)
            ::close (fd);
    }

    // rfind from position 0 can only match at the start, so this is a prefix test on the status
    // line.
    bool upgraded() const { return answer.rfind ("HTTP/1.1 101 ", 0) == 0; }
    // Searches all bytes gathered so far, which the per-address test extends with later reads.
    bool refusedFromThisAddress() const { return answer.find ("too many from this address") != std::string::npos; }

    int fd = -1;
    std::string answer;
};

// The counter is an unsigned 32-bit value, so the elapsed times taken by unsigned subtraction stay
// correct across a wrap.
juce::uint32 now()
{
    return juce::Time::getMillisecondCounter();
}
} // namespace

//==============================================================================
TEST (RelayLiveness, SlaveAnsweringPingsStaysWhileANonReaderIsDroppedOnceItsPingGoesUnanswered)
{
    // Pinging every 100 ms with a 1 s deadline means the non-reader cannot be dropped sooner than
    // 1 s after joining, while the good reader sees about ten pings in that time.
    LocalRelay::Limits limits;
    limits.pingIntervalMs = 100;
    limits.pongTimeoutMs = 1000;
    auto relay = startRelay (limits);
    const auto port = relay->getListeningPort();

    RelayReader good (port);
    ASSERT_TRUE (good.open);
    NonReader silent ("127.0.0.2", port);
    ASSERT_TRUE (silent.upgraded());
    // Timing starts once the upgrade answer is in, so droppedAfter measures from the moment the
    // relay accepted the non-reader.
    const auto joinedAt = now();
    ASSERT_TRUE (waitUntil ([&]
                            { return relay->getClientCount() == 2; }));

    // The good slave reads (and so answers) while the other one never does.
    while (relay->getClientCount() == 2 && now() - joinedAt < 10000)
        good.readFor (50);

    // If the ten-second cap ended the loop instead, the client-count check below fails.
    const auto droppedAfter = now() - joinedAt;
    std::printf ("non-reader dropped %u ms after joining (ping every %d ms, answer due within %d ms)\n", droppedAfter, limits.pingIntervalMs, limits.pongTimeoutMs);
    EXPECT_EQ (relay->getClientCount(), 1);
    EXPECT_GE (droppedAfter, (juce::uint32) limits.pongTimeoutMs);
    // More than five pings shows the good reader kept answering through the whole wait, not just
    // once.
    EXPECT_GT (good.pings, 5);

    // The answering slave keeps its place well past the pong time.
    good.readFor (2 * limits.pongTimeoutMs);
    // Two full pong timeouts of reading: the answering slave would be gone by now if its pongs did
    // not count.
    EXPECT_EQ (relay->getClientCount(), 1);
    // A fresh broadcast that reaches the reader shows the connection still carries data, not
    // merely that it is counted.
    relay->enqueueMessage ("still here");
    EXPECT_TRUE (good.nextMatching ([] (const juce::String& t)
                                    { return t == "still here"; }));
}

TEST (RelayLiveness, FourSlavesPerAddressAndOtherAddressesStillGetIn)
{
    // Default limits, which the test reads back through a default-constructed Limits.
    auto relay = startRelay();
    const auto port = relay->getListeningPort();
    const LocalRelay::Limits limits;

    std::vector<std::unique_ptr<NonReader>> fromOne;
    // Fills every place allowed to 127.0.0.2. Each one must get a 101 without the refusal reason,
    // and << i names the failing slot.
    for (int i = 0; i < limits.maxClientsPerAddress; ++i)
    {
        fromOne.push_back (std::make_unique<NonReader> ("127.0.0.2", port));
        EXPECT_TRUE (fromOne.back()->upgraded() && ! fromOne.back()->refusedFromThisAddress()) << i;
    }
    ASSERT_TRUE (waitUntil ([&]
                            { return relay->getClientCount() == limits.maxClientsPerAddress; }));

    // The next one from there is answered and refused with 1013 at once ...
    NonReader extra ("127.0.0.2", port);
    // The refused peer still gets a 101. The refusal comes afterwards as a close frame, behind the
    // headers where NonReader stopped reading.
    EXPECT_TRUE (extra.upgraded());
    EXPECT_TRUE (waitUntil ([&]
                            {
                                char more[64];
                                // MSG_DONTWAIT keeps each poll from blocking, so waitUntil keeps
                                // control of the timeout. The bytes are appended so that a reason
                                // split across reads is still found.
                                const auto n = ::recv (extra.fd, more, sizeof (more), MSG_DONTWAIT);
                                if (n > 0)
                                    extra.answer.append (more, (size_t) n);
                                return extra.refusedFromThisAddress(); }));
    EXPECT_NE (extra.answer.find ("\x88\x1c\x03\xf5"), std::string::npos) << "a close frame with status 1013";

    // ... while another address gets in, and the relay is not full.
    RelayReader other (port);
    EXPECT_TRUE (other.open);
    EXPECT_TRUE (waitUntil ([&]
                            { return relay->getClientCount() == limits.maxClientsPerAddress + 1; }));
    // No full refusals shows the extra peer was turned away by the per-address rule, not because
    // the relay as a whole was full.
    EXPECT_EQ (relay->getFullRefusals(), 0);
}

TEST (RelayLiveness, ThreeHundredNonReadersCannotLockAGoodSlaveOut)
{
    auto relay = startRelay();
    const auto port = relay->getListeningPort();

    // A master's pace: a state about six times a second.
    std::atomic<bool> stop { false };
    // The master thread broadcasts a numbered state every 160 ms until stop is set, and the good
    // slave counts the states that arrive.
    std::thread master ([&]
                        {
                            for (int n = 0; ! stop; ++n)
                            {
                                relay->enqueueMessage ("{\"type\": \"state\", \"song\": \"Opener\", \"bar\": " + juce::String (n) + "}");
                                juce::Thread::sleep (160);
                            } });

    // 300 slaves from 75 addresses that upgrade and never read (4 KB receive
    // buffers): the first 64 take every place.
    // (Each is dropped 5 s after joining; on a slow run later ones refill.)
    std::vector<std::unique_ptr<NonReader>> attackers;
    int mostHeld = 0;
    for (int i = 0; i < 300; ++i)
    {
        attackers.push_back (std::make_unique<NonReader> ("127.1.0." + juce::String (1 + i / 4), port));
        // Sampled after every connect, because drops over time can make the final count lower than
        // the peak that proves the relay filled.
        mostHeld = juce::jmax (mostHeld, relay->getClientCount());
    }
    // 64 is the total number of places the relay is expected to hold.
    ASSERT_EQ (mostHeld, 64) << "the attack fills the relay";

    CueSyncClientOptions options;
    options.masterPort = port;
    // A real client that reads and answers pings, unlike the non-readers.
    CueSyncClient good (options);
    std::atomic<int> states { 0 };
    good.onState = [&] (const LiveState&)
    { ++states; };

    const auto startedAt = now();
    good.connectToMaster ("127.0.0.1");
    // Allows up to 15 s to reach following, but the expectation below is stricter at 10 s, giving
    // a clearer failure than a bare timeout.
    const bool followed = waitUntil ([&]
                                     { return good.following.load(); },
                                     15000);
    const auto followedAfter = now() - startedAt;

    // At one state every 160 ms, about 18 would arrive in 3 s; at least 5 must.
    const int statesBefore = states;
    juce::Thread::sleep (3000);
    const int statesInThreeSeconds = states - statesBefore;

    std::printf ("good slave beside 300 non-readers: following after %u ms (%d relay-full refusals in all, attackers included), %d states in the next 3 s, %d slaves connected\n",
                 followedAfter,
                 relay->getFullRefusals(),
                 statesInThreeSeconds,
                 relay->getClientCount());
    EXPECT_TRUE (followed);
    EXPECT_LE (followedAfter, 10000u);
    EXPECT_GE (statesInThreeSeconds, 5) << "the good slave keeps getting frames";
    EXPECT_TRUE (good.following.load());

    // The master thread only checks stop between sends, so join can wait up to one 160 ms sleep.
    stop = true;
    master.join();
}

TEST (RelayLiveness, RealSlavesHandshakeWithinASecondThroughAReconnectingHalfOpenFlood)
{
    auto relay = startRelay();
    const auto port = relay->getListeningPort();

    // One address opens connections that never send a byte, as fast as it
    // can, each one replacing its oldest.
    std::atomic<bool> stop { false };
    std::atomic<int> floodConnections { 0 };
    // After each new connection the flood closes its oldest once more than 32 are open, so about
    // 32 stay open. When a connect fails, it also closes one to free a descriptor.
    std::thread flood ([&]
                       {
                           std::deque<int> open;
                           while (! stop)
                           {
                               // Non-blocking, so the loop never waits for a connect to complete;
                               // these peers never send a byte.
                               const auto fd = connectFrom ("127.3.0.1", port, true);
                               if (fd >= 0)
                               {
                                   open.push_back (fd);
                                   ++floodConnections;
                               }
                               if (open.size() > 32 || (fd < 0 && ! open.empty()))
                               {
                                   ::close (open.front());
                                   open.pop_front();
                               }
                           }
                           for (auto fd : open)
                               ::close (fd); });

    // More than 2000 connections must have been opened before any real slave starts, so the flood
    // is well under way.
    ASSERT_TRUE (waitUntil ([&]
                            { return floodConnections.load() > 2000; },
                            20000));

    // As many real slaves as one address may have, one after the other.
    const int realSlaves = LocalRelay::Limits {}.maxClientsPerAddress;
    juce::uint32 slowest = 0;
    std::vector<std::unique_ptr<RelayReader>> slaves;
    for (int i = 0; i < realSlaves; ++i)
    {
        const auto startedAt = now();
        slaves.push_back (std::make_unique<RelayReader> (port));
        const auto took = now() - startedAt;
        slowest = juce::jmax (slowest, took);
        EXPECT_TRUE (slaves.back()->open) << "slave " << i;
        // Each handshake, TCP connect included, must finish within a second despite the flood.
        EXPECT_LE (took, 1000u) << "slave " << i;
    }

    // Read while the flood is still running, so the printed figure covers its whole life up to
    // this point.
    const int floodCount = floodConnections;
    stop = true;
    flood.join();

    std::printf ("%d real handshakes through a half-open flood of %d connections from one address: slowest %u ms\n", realSlaves, floodCount, slowest);
    // The count must settle on exactly the real slaves; no flood connection may remain counted as
    // a slave.
    EXPECT_TRUE (waitUntil ([&]
                            { return relay->getClientCount() == realSlaves; }));
}
