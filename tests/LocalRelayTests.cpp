#include "PeerProcess.h"
#include "TestHelpers.h"
#include "plugin/PluginProcessor.h"
#include "sync/LocalRelay.h"
#include "sync/WebSocket.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

using namespace vexora;
using namespace vexora::test;

namespace
{
constexpr int peerStartMs = 15000; ///< generous: a cold Node or Python start on a busy machine
constexpr int deliveryMs = 5000;

std::unique_ptr<LocalRelay> startRelay (LocalRelay::Timeouts timeouts = {}, int port = 0)
{
    auto relay = std::make_unique<LocalRelay> (port, timeouts);
    relay->start();
    EXPECT_TRUE (waitUntil ([&]
                            { return relay->getListeningPort() > 0; }));
    return relay;
}

juce::String relayUrl (int port)
{
    return "ws://127.0.0.1:" + juce::String (port) + "/relay";
}

std::unique_ptr<PeerProcess> startNodeClient (int port)
{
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
    const auto line = peer.readLine (timeoutMs);
    if (! line.has_value() || line->empty() || line->front() != '"')
        return std::nullopt;

    return juce::JSON::fromString (juce::String::fromUTF8 (line->data(), (int) line->size())).toString();
}

//==============================================================================
/** A plain TCP connection to the relay that sends raw bytes and reads whatever comes back. */
struct RawConnection
{
    explicit RawConnection (int port) { EXPECT_TRUE (socket.connect ("127.0.0.1", port, 2000)); }

    void send (const std::string& bytes) { EXPECT_EQ (socket.write (bytes.data(), (int) bytes.size()), (int) bytes.size()); }

    /** Reads until the server closes the connection; nothing when it stays open past the deadline. */
    std::optional<std::string> readUntilClosed (int timeoutMs = deliveryMs)
    {
        std::string received;
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

        for (;;)
        {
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

        while (received.find ("\r\n\r\n") == std::string::npos)
        {
            const auto remaining = (int) (deadline - juce::Time::getMillisecondCounter());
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
    return "GET /relay HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + keyLine
           + "Sec-WebSocket-Version: 13\r\n\r\n";
}

std::string expectedResponse (const juce::String& key)
{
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
        while (head.find ("\r\n\r\n") == std::string::npos && ::recv (fd, &byte, 1, 0) == 1)
            head += byte;
        EXPECT_EQ (head.rfind ("HTTP/1.1 101 ", 0), 0u);
    }

    ~StalledSlave() { ::close (fd); }

    int fd = -1;
};
} // namespace

//==============================================================================
TEST (RelayHandshake, AnswersValidRequestsAndClosesTheRest)
{
    auto relay = startRelay ({ 2000, 1000 });
    const auto port = relay->getListeningPort();

    struct Case
    {
        const char* name;
        std::string request;
        std::optional<std::string> response; ///< nothing: closed without an answer
    };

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

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        RawConnection connection (port);
        connection.send (c.request);

        if (c.response.has_value())
        {
            EXPECT_EQ (connection.readResponseHead(), *c.response);
            ++accepted;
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

TEST (RelayHandshake, SilentPeerIsClosedAtTheDeadlineAndOthersGetIn)
{
    auto relay = startRelay ({ 400, 1000 });
    const auto port = relay->getListeningPort();

    RawConnection silent (port);
    const auto connectedAt = juce::Time::getMillisecondCounter();

    // Queued behind the silent peer: gets in once the deadline has passed.
    auto client = startNodeClient (port);
    ASSERT_TRUE (client->waitForLine ("open", peerStartMs));

    EXPECT_EQ (silent.readUntilClosed(), std::string());
    EXPECT_GE (juce::Time::getMillisecondCounter() - connectedAt, 350u);
    EXPECT_TRUE (waitUntil ([&]
                            { return relay->getClientCount() == 1; }));
}

//==============================================================================
TEST (RelayDelivery, RealClientsReceiveQueuedTextsInOrder)
{
    using Launcher = std::unique_ptr<PeerProcess> (*) (int);
    const std::pair<const char*, Launcher> peers[] = { { "node ws", startNodeClient }, { "python websockets", startPythonClient } };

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
    while (relay->getClientCount() != 1 && sent < 200)
    {
        relay->enqueueMessage ("tick " + juce::String (sent++));
        waitUntil ([&]
                   { return relay->getClientCount() == 1; },
                   50);
    }
    ASSERT_EQ (relay->getClientCount(), 1);

    relay->enqueueMessage ("after");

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

    for (int i = 0; i < sent; ++i)
        ASSERT_EQ (nextMessage (*reader), bulk + juce::String (i));
    EXPECT_EQ (nextMessage (*reader), juce::String ("after"));
}

//==============================================================================
TEST (RelayLifecycle, SecondRelayOnTheSamePortFailsQuietly)
{
    auto first = startRelay();
    const auto port = first->getListeningPort();

    LocalRelay second (port);
    second.start();
    ASSERT_TRUE (waitUntil ([&]
                            { return ! second.isAccepting(); }));
    EXPECT_EQ (second.getListeningPort(), 0);
    second.enqueueMessage ("nobody hears this");

    auto client = startNodeClient (port);
    ASSERT_TRUE (client->waitForLine ("open", peerStartMs));
    ASSERT_TRUE (waitUntil ([&]
                            { return first->getClientCount() == 1; }));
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

    StalledSlave stalled (port);
    ASSERT_TRUE (waitUntil ([&]
                            { return relay->getClientCount() == 1; }));
    RawConnection silent (port); // held in the accept thread's handshake

    const juce::String bulk (std::string (60000, 'x'));
    for (int i = 0; i < 100; ++i)
        relay->enqueueMessage (bulk);

    const auto before = juce::Time::getMillisecondCounter();
    relay.reset();
    const auto took = juce::Time::getMillisecondCounter() - before;

    EXPECT_LT (took, 3000u);
    EXPECT_TRUE (silent.readUntilClosed().has_value());
}

TEST (RelayLifecycle, ProcessorOwnsAStartedRelay)
{
    ProcessorOptions options;
    options.relayPort = 0;
    TempolisAudioProcessor processor (options);

    auto& relay = processor.getSync().getRelay();
    ASSERT_TRUE (waitUntil ([&]
                            { return relay.getListeningPort() > 0; }));

    auto client = startNodeClient (relay.getListeningPort());
    ASSERT_TRUE (client->waitForLine ("open", peerStartMs));
    ASSERT_TRUE (waitUntil ([&]
                            { return relay.getClientCount() == 1; }));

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
        while (request.find ("\r\n\r\n") == std::string::npos && connection->read (&byte, 1, true) == 1)
            request += byte;
        requestRead.signal();

        connection->write (reply.data(), (int) reply.size());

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
        timeouts.readSliceMs = 5;
        juce::Random random;

        EXPECT_EQ (websocket::performClientHandshake (socket, "127.0.0.1", "/relay", timeouts, nullptr, random), c.upgraded);

        ASSERT_TRUE (server.requestRead.wait (2000));
        EXPECT_EQ (server.request.rfind ("GET /relay HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n", 0), 0u);
    }
}

TEST (ClientDecoder, FollowsARealWsServer)
{
    PeerProcess server ({ "node", peersDir().getChildFile ("ws_server.js").getFullPathName().toStdString() });
    const auto portLine = server.readLine (peerStartMs);
    ASSERT_TRUE (portLine.has_value());
    ASSERT_EQ (portLine->rfind ("port ", 0), 0u);
    const auto port = std::stoi (portLine->substr (5));

    juce::StreamingSocket socket;
    ASSERT_TRUE (socket.connect ("127.0.0.1", port, 2000));

    juce::Random random;
    ASSERT_TRUE (websocket::performClientHandshake (socket, "127.0.0.1", "/ws?code=AB12&role=receiver", {}, nullptr, random));
    EXPECT_EQ (server.readLine(), std::optional<std::string> ("request /ws?code=AB12&role=receiver 127.0.0.1"));

    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) deliveryMs;
    bool timedOut = false;
    const auto reader = websocket::makeSocketReader (socket, [&]
                                                     { return timedOut = juce::Time::getMillisecondCounter() > deadline; });

    std::vector<juce::String> texts;
    int ignored = 0;
    for (;;)
    {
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
