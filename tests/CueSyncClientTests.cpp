/*
 * Tests CueSyncClient, which opens an HTTP upgrade connection to a master or cloud relay and
 * passes the JSON messages it accepts to its onCue, onState or onSetlist callback. Loopback
 * servers play the master's part. LocalRelay sends real messages. CountingServer answers every
 * connection in one scripted way while counting accepts and client closes. BlackHole drops every
 * packet, so connects time out. Recorder turns callbacks into comparable text lines, and
 * timesOfRises with intervalsBetween measure retry spacing against the client's back-offs. The
 * tests cover parsing, target building, retry timing, retargeting, disabling, shutdown and name
 * look-up.
 */
#include "TestHelpers.h"
#include "sync/CueSyncClient.h"
#include "sync/LocalRelay.h"

#include <gtest/gtest.h>

#include <linux/filter.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <mutex>
#include <thread>

using namespace vexora;
using namespace vexora::test;

namespace
{
// Longest wait, in ms, for every relayed message of the first test to arrive.
constexpr int deliveryMs = 5000;

// Millisecond counter used for all timing here; differences are taken as unsigned values, so an
// interval still comes out right when the counter wraps.
juce::uint32 now()
{
    return juce::Time::getMillisecondCounter();
}

// Port 0 lets the relay pick a free port; the wait ensures it is listening before a client is
// pointed at it, and a failed wait is recorded while the relay is still returned.
std::unique_ptr<LocalRelay> startRelay()
{
    auto relay = std::make_unique<LocalRelay> (0);
    relay->start();
    EXPECT_TRUE (waitUntil ([&]
                            { return relay->getListeningPort() > 0; }));
    return relay;
}

// Builds a loopback Target for the given port, with masterText set to host:port.
CueSyncClient::Target localTarget (int port, const juce::String& path = CueSyncClient::relayPath)
{
    return { "127.0.0.1", port, path, "127.0.0.1:" + juce::String (port) };
}

//==============================================================================
/** A TCP server on loopback that counts and times the connections it accepts
    and treats each one the same scripted way. */
class CountingServer
{
public:
    // Every accepted connection gets the same behaviour, so each retry a client makes meets the
    // same outcome.
    enum class Behaviour
    {
        closeAtOnce,      ///< accept, then close before any answer
        refuse,           ///< answer the request with 404, then close
        upgradeThenClose, ///< answer 101, then close
        upgradeAndHold,   ///< answer 101 and keep the connection until the client closes it
        silent            ///< accept and never answer
    };

    // Listens on a loopback port chosen by the OS and starts serving at once, so port is valid as
    // soon as the constructor returns.
    explicit CountingServer (Behaviour b)
        : behaviour (b)
    {
        EXPECT_TRUE (listener.createListener (0, "127.0.0.1"));
        port = listener.getBoundPort();
        thread = std::thread ([this]
                              { serve(); });
    }

    // serve checks stop at least every 10 ms, so join returns promptly; held connections close
    // when serve returns and its local vector is destroyed.
    ~CountingServer()
    {
        stop = true;
        thread.join();
    }

    // The serving thread writes the counts while the test thread reads them, hence the lock in
    // every getter.
    int acceptCount() const
    {
        const juce::ScopedLock sl (lock);
        return (int) acceptTimes.size();
    }

    std::vector<juce::uint32> getAcceptTimes() const
    {
        const juce::ScopedLock sl (lock);
        return acceptTimes;
    }

    int closedByClient() const
    {
        const juce::ScopedLock sl (lock);
        return closes;
    }

    int port = 0;

private:
    void serve()
    {
        // Connections kept open for upgradeAndHold and silent; any other connection closes when
        // its unique_ptr leaves scope at the end of the loop pass.
        std::vector<std::unique_ptr<juce::StreamingSocket>> held;

        while (! stop)
        {
            // Notice clients that closed a held connection.
            for (auto it = held.begin(); it != held.end();)
            {
                char byte = 0;
                // waitUntilReady gives 1 for readable and -1 for an error; either one followed by
                // a read of zero or fewer bytes means the client closed the connection, so it is
                // dropped and counted. Any byte that does arrive is discarded.
                if ((*it)->waitUntilReady (true, 0) != 0 && (*it)->read (&byte, 1, false) <= 0)
                {
                    it = held.erase (it);
                    const juce::ScopedLock sl (lock);
                    ++closes;
                }
                else
                {
                    ++it;
                }
            }

            // A 10 ms poll keeps the loop checking stop and the held connections even when nobody
            // connects.
            if (listener.waitUntilReady (true, 10) != 1)
                continue;

            std::unique_ptr<juce::StreamingSocket> connection (listener.waitForNextConnection());
            if (connection == nullptr)
                continue;

            {
                // The time is taken before any answer, so retry intervals measure when connections
                // arrive rather than how long the scripted exchange took.
                const juce::ScopedLock sl (lock);
                acceptTimes.push_back (now());
            }

            switch (behaviour)
            {
                // Nothing is read or written; the connection closes as soon as the loop pass ends.
                case Behaviour::closeAtOnce:
                    break;
                case Behaviour::refuse:
                    readRequest (*connection);
                    answer (*connection, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
                    break;
                case Behaviour::upgradeThenClose:
                    readRequest (*connection);
                    answer (*connection, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
                    break;
                case Behaviour::upgradeAndHold:
                    readRequest (*connection);
                    answer (*connection, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
                    held.push_back (std::move (connection));
                    break;
                case Behaviour::silent:
                    held.push_back (std::move (connection));
                    break;
            }
        }
    }

    // Reads one byte at a time until the blank line that ends the HTTP headers, or gives up after
    // 2 s; the bytes are thrown away, since only their consumption before the answer matters.
    static void readRequest (juce::StreamingSocket& connection)
    {
        std::string request;
        const auto deadline = now() + 2000;
        char byte = 0;

        while (request.find ("\r\n\r\n") == std::string::npos && now() < deadline)
            if (connection.waitUntilReady (true, 20) == 1 && connection.read (&byte, 1, false) == 1)
                request += byte;
    }

    static void answer (juce::StreamingSocket& connection, const std::string& text)
    {
        connection.write (text.data(), (int) text.size());
    }

    const Behaviour behaviour;
    juce::StreamingSocket listener;
    std::atomic<bool> stop { false };
    juce::CriticalSection lock;
    // One millisecond time per accept, in order; its size is the accept count.
    std::vector<juce::uint32> acceptTimes;
    // Held connections that the client closed.
    int closes = 0;
    std::thread thread;
};

//==============================================================================
/** A listening port that silently drops every packet, as a switched-off or
    firewalled master does: connection attempts time out. It counts the
    attempts (the kernel's per-socket drop count). */
class BlackHole
{
public:
    // A loopback TCP socket on a port chosen by the OS, with a socket filter whose only
    // instruction returns 0, which tells the kernel to keep nothing of any packet, so no handshake
    // ever completes and the client's connect times out.
    BlackHole()
    {
        fd = ::socket (AF_INET, SOCK_STREAM, 0);

        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        EXPECT_EQ (::bind (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)), 0);

        socklen_t length = sizeof (address);
        ::getsockname (fd, reinterpret_cast<sockaddr*> (&address), &length);
        port = ntohs (address.sin_port);

        sock_filter dropAll[] = { BPF_STMT (BPF_RET | BPF_K, 0) };
        sock_fprog program { 1, dropAll };
        EXPECT_EQ (::setsockopt (fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof (program)), 0);
        // The filter is attached before listen, so no connection attempt is ever answered.
        EXPECT_EQ (::listen (fd, 16), 0);
    }

    ~BlackHole() { ::close (fd); }

    /** Connection attempts seen so far. */
    int attempts() const
    {
        // SO_MEMINFO fills the socket's memory counters; the drops entry rises by one for each
        // packet the filter discarded. -1 means the counters could not be read.
        juce::uint32 info[SK_MEMINFO_VARS] {};
        socklen_t length = sizeof (info);
        if (::getsockopt (fd, SOL_SOCKET, SO_MEMINFO, info, &length) != 0)
            return -1;
        return (int) info[SK_MEMINFO_DROPS];
    }

    int port = 0;

private:
    int fd = -1;
};

/** The times at which a count rose, until it has risen `rises` times or the deadline passed. */
std::vector<juce::uint32> timesOfRises (const std::function<int()>& count, int rises, int timeoutMs)
{
    // Polls every 2 ms and records now() once for each unit the count rose, so a jump of 2 between
    // polls gives two equal times. Fewer than rises entries come back if the deadline passes
    // first, which the callers' size checks catch.
    std::vector<juce::uint32> times;
    const auto deadline = now() + (juce::uint32) timeoutMs;
    auto last = count();

    while ((int) times.size() < rises && now() < deadline)
    {
        const auto current = count();
        for (; last < current; ++last)
            times.push_back (now());

        juce::WaitableEvent().wait (2);
    }

    return times;
}

// Gaps between consecutive times: n times give n - 1 intervals, and none at all for fewer than
// two.
std::vector<int> intervalsBetween (const std::vector<juce::uint32>& times)
{
    std::vector<int> intervals;
    for (size_t i = 1; i < times.size(); ++i)
        intervals.push_back ((int) (times[i] - times[i - 1]));
    return intervals;
}

//==============================================================================
/** What the callbacks were handed, in order, as comparable lines. */
struct Recorder
{
    // Fields are joined with '|' so that a whole callback compares as one string.
    static juce::String cue (const juce::String& section, const juce::String& song, int index)
    {
        return "cue|" + section + "|" + song + "|" + juce::String (index);
    }

    // bpm and barsUntil go through the same 4-decimal formatting on both the expected and the
    // recorded side, so the doubles compare as exact text.
    static juce::String state (const juce::String& nextCue,
                               const juce::String& section,
                               const juce::String& song,
                               int bar,
                               int beat,
                               double bpm,
                               double barsUntil,
                               bool playing)
    {
        return "state|" + nextCue + "|" + section + "|" + song + "|" + juce::String (bar) + "|" + juce::String (beat) + "|"
               + juce::String (bpm, 4) + "|" + juce::String (barsUntil, 4) + "|" + (playing ? "playing" : "stopped");
    }

    static juce::String setlist (const juce::String& document) { return "setlist|" + document; }

    // Replaces the client's three callbacks; every test attaches before setting a target, so no
    // message can come in unrecorded.
    void attach (CueSyncClient& client)
    {
        client.onCue = [this] (const juce::String& section, const juce::String& song, int index)
        { add (cue (section, song, index)); };
        client.onState = [this] (const LiveState& s)
        { add (state (s.liveNextCue, s.liveSection, s.liveSong, s.liveBar, s.liveBeat, s.liveBpm, s.liveBarsUntil, s.livePlaying)); };
        client.onSetlist = [this] (const juce::String& document)
        { add (setlist (document)); };
    }

    // add runs inside the callbacks while get runs on the test thread, so both take the lock, and
    // get returns a copy.
    void add (const juce::String& line)
    {
        const juce::ScopedLock sl (lock);
        lines.push_back (line);
    }

    std::vector<juce::String> get() const
    {
        const juce::ScopedLock sl (lock);
        return lines;
    }

    juce::CriticalSection lock;
    std::vector<juce::String> lines;
};

juce::String render (const juce::var& object)
{
    return juce::JSON::toString (object); // the master's multi-line layout
}

// Builds a JSON object from name/value pairs; the var takes ownership of the reference-counted
// DynamicObject.
juce::var object (std::initializer_list<std::pair<const char*, juce::var>> members)
{
    auto* o = new juce::DynamicObject();
    for (const auto& [name, value] : members)
        o->setProperty (name, value);
    return juce::var (o);
}

/** A "setlist" message of exactly the given size in bytes. */
juce::String setlistMessageOfSize (int bytes)
{
    // head is 29 characters and tail 2, so the payload is bytes - 31 'x's; all of them ASCII, so
    // characters equal bytes, giving 65536 - 31 = 65505 'x's in the limit case.
    const juce::String head ("{\"type\":\"setlist\",\"payload\":\"");
    const juce::String tail ("\"}");
    return head + juce::String::repeatedString ("x", bytes - head.length() - tail.length()) + tail;
}
} // namespace

//==============================================================================
TEST (SyncClientMessages, EachTextIsHandedToItsCallbackOrIgnored)
{
    // One relay connection carries every case in order, so the test also shows that ignored or
    // oversized messages break neither the connection nor the order of later ones.
    auto relay = startRelay();
    CueSyncClient client;
    Recorder recorder;
    recorder.attach (client);

    client.setTarget (localTarget (relay->getListeningPort()));
    ASSERT_TRUE (waitUntil ([&]
                            { return client.connected && relay->getClientCount() == 1; }));

    // The setlist document is itself rendered JSON, sent as a string payload and expected back
    // unchanged.
    const auto setlistDocument = render (object ({ { "activeSong", 0 }, { "songs", juce::Array<juce::var>() } }));
    const auto deliveredAtLimit = setlistMessageOfSize (65536);
    const auto tooLong = setlistMessageOfSize (65537);

    struct Case
    {
        const char* name;
        juce::String text;
        std::optional<juce::String> handedOver; ///< nothing: ignored
    };

    // Missing members arrive as empty strings and zeros, an index of 1e300 is clamped to INT_MAX,
    // type is matched case-sensitively, and an empty or absent setlist payload is ignored. 65536
    // bytes is the largest message delivered, and one byte more is skipped without closing the
    // connection.
    const Case cases[] = {
        { "cue as a master sends it",
          render (object ({ { "type", "cue" }, { "ts", (juce::int64) 1712345678901 }, { "meta", object ({ { "section", "verse" }, { "song", "Song A" }, { "index", 3 } }) } })),
          Recorder::cue ("verse", "Song A", 3) },
        { "state as a master sends it",
          render (object ({ { "type", "state" }, { "nextCue", "Chorus" }, { "currentSection", "Verse" }, { "song", "Song A" }, { "bar", 5 }, { "beat", 3 }, { "bpm", 98.5 }, { "barsUntil", 2.25 }, { "playing", true } })),
          Recorder::state ("Chorus", "Verse", "Song A", 5, 3, 98.5, 2.25, true) },
        { "setlist hands over its payload", render (object ({ { "type", "setlist" }, { "payload", setlistDocument } })), Recorder::setlist (setlistDocument) },
        { "cue without meta", "{\"type\": \"cue\"}", Recorder::cue ({}, {}, 0) },
        { "state with members missing", "{\"type\": \"state\", \"song\": \"Only\"}", Recorder::state ({}, {}, "Only", 0, 0, 0.0, 0.0, false) },
        { "index beyond the int range", "{\"type\": \"cue\", \"meta\": {\"section\": \"x\", \"index\": 1e300}}", Recorder::cue ("x", {}, INT_MAX) },
        { "setlist with an empty payload", "{\"type\": \"setlist\", \"payload\": \"\"}", std::nullopt },
        { "setlist without a payload", "{\"type\": \"setlist\"}", std::nullopt },
        { "malformed JSON", "{\"type\": \"cue\", ", std::nullopt },
        { "an array, not an object", "[{\"type\": \"cue\"}]", std::nullopt },
        { "type in another letter case", "{\"type\": \"Cue\", \"meta\": {\"section\": \"x\"}}", std::nullopt },
        { "unknown type", "{\"type\": \"hello\"}", std::nullopt },
        { "plain text", "cue", std::nullopt },
        { "a message of exactly 65536 bytes", deliveredAtLimit, Recorder::setlist (juce::String::repeatedString ("x", 65536 - 31)) },
        { "a message of 65537 bytes is skipped", tooLong, std::nullopt },
        { "the next frame after it still arrives", "{\"type\": \"cue\", \"meta\": {\"section\": \"after\"}}", Recorder::cue ("after", {}, 0) },
    };

    std::vector<juce::String> expected;
    int cues = 0;
    // Every text goes out in order, but only handed-over ones are expected; cues counts those
    // starting with "cue|" so the total can be compared with cuesReceived.
    for (const auto& c : cases)
    {
        relay->enqueueMessage (c.text);
        if (c.handedOver.has_value())
        {
            expected.push_back (*c.handedOver);
            cues += c.handedOver->startsWith ("cue|") ? 1 : 0;
        }
    }

    ASSERT_TRUE (waitUntil ([&]
                            { return recorder.get().size() >= expected.size(); },
                            deliveryMs));
    const auto got = recorder.get();

    // Comparing the first 200 characters item by item gives a readable failure for the 65
    // k-character setlist lines before the full comparison.
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ (got[i].substring (0, 200), expected[i].substring (0, 200)) << "item " << i;
    EXPECT_EQ (got, expected);
    EXPECT_EQ (client.cuesReceived.load(), cues);

    // Nothing above dropped the connection.
    EXPECT_TRUE (client.connected);
    EXPECT_EQ (relay->getClientCount(), 1);
}

//==============================================================================
TEST (SyncClientTargets, MasterAndCloudTargetsAreBuiltFromWhatTheUserTyped)
{
    // Both ports become the port of every expected target below.
    CueSyncClientOptions options;
    options.masterPort = 1; // nothing listens there: attempts fail at once
    options.cloudPort = 1;
    CueSyncClient client (options);

    // The cloud host has a default value and is trimmed when set; every cloud target below uses
    // the trimmed "localhost".
    EXPECT_EQ (client.getCloudHost(), "relay.vexora.audio");
    client.setCloudHost ("  localhost ");
    EXPECT_EQ (client.getCloudHost(), "localhost");

    struct Case
    {
        const char* name;
        bool cloud;
        juce::String typed;
        CueSyncClient::Target expected;
    };

    // A master address is only trimmed. A show code is trimmed and upper-cased, and in the path
    // every byte other than letters, digits and - _ . ~ is percent-escaped as UTF-8, so CR LF,
    // '&', '=' and '#' cannot end the query or start a header. masterText keeps the upper-cased
    // code unescaped after "cloud:".
    const Case cases[] = {
        { "master address is trimmed", false, "  127.0.0.1 \t", { "127.0.0.1", 1, "/relay", "127.0.0.1:1" } },
        { "master host name", false, "stage-left.local", { "stage-left.local", 1, "/relay", "stage-left.local:1" } },
        { "show code is trimmed and upper-cased", true, " abc ", { "localhost", 1, "/ws?code=ABC&role=receiver", "cloud:ABC" } },
        { "digits and dashes stay", true, "ab-12_x.y~z", { "localhost", 1, "/ws?code=AB-12_X.Y~Z&role=receiver", "cloud:AB-12_X.Y~Z" } },
        { "a space inside the code is escaped", true, "ab 12", { "localhost", 1, "/ws?code=AB%2012&role=receiver", "cloud:AB 12" } },
        { "a line break cannot add a header",
          true,
          "x\r\nHost: evil",
          { "localhost", 1, "/ws?code=X%0D%0AHOST%3A%20EVIL&role=receiver", "cloud:X\r\nHOST: EVIL" } },
        { "query characters are escaped", true, "a&role=sender#", { "localhost", 1, "/ws?code=A%26ROLE%3DSENDER%23&role=receiver", "cloud:A&ROLE=SENDER#" } },
        { "other characters as escaped UTF-8", true, juce::String::fromUTF8 ("\xe2\x99\xaa"
                                                                             "1"),
          { "localhost", 1, "/ws?code=%E2%99%AA1&role=receiver", juce::String::fromUTF8 ("cloud:\xe2\x99\xaa"
                                                                                         "1") } },
    };

    // One client serves every case; each connect call replaces the target and leaves the client
    // wanting to connect, with its thread running.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        if (c.cloud)
            client.connectToCloud (c.typed);
        else
            client.connectToMaster (c.typed);

        const auto target = client.getTarget();
        EXPECT_EQ (target.host, c.expected.host);
        EXPECT_EQ (target.port, c.expected.port);
        EXPECT_EQ (target.path, c.expected.path);
        EXPECT_EQ (target.masterText, c.expected.masterText);
        EXPECT_EQ (client.getMasterText(), c.expected.masterText);
        EXPECT_TRUE (client.shouldConnect);
        EXPECT_TRUE (client.isThreadRunning());
    }

    // disable clears the connect and reconnect flags but keeps the last target's masterText.
    client.disable();
    EXPECT_FALSE (client.shouldConnect);
    EXPECT_FALSE (client.reconnectRequested);
    EXPECT_FALSE (client.connected);
    EXPECT_EQ (client.getMasterText(), cases[std::size (cases) - 1].expected.masterText) << "disabling keeps the target";
}

TEST (SyncClientTargets, HostsThatCannotBeConnectedToAreNeverTried)
{
    // The server holds what it accepts, so a single accept is enough to show that the valid target
    // below is reached.
    CountingServer server (CountingServer::Behaviour::upgradeAndHold);
    CueSyncClient client;

    // An empty address, or one that would put a line break or a space into
    // the handshake's Host header, is treated as no master at all.
    for (const auto* host : { "", "127.0.0.1\r\nX-Injected: 1", "127.0.0.1 127.0.0.1" })
    {
        // Each rejected host gets 700 ms without an accept or a connection. The accept count
        // carries over between iterations, so an attempt in any earlier case would also break the
        // final check of exactly 1.
        client.setTarget ({ host, server.port, "/relay", "x" });
        EXPECT_FALSE (waitUntil ([&]
                                 { return server.acceptCount() > 0; },
                                 700))
            << juce::String (host).quoted();
        EXPECT_FALSE (client.connected);
    }

    client.setTarget (localTarget (server.port));
    EXPECT_TRUE (waitUntil ([&]
                            { return client.connected.load(); },
                            1000));
    EXPECT_EQ (server.acceptCount(), 1);
}

//==============================================================================
TEST (SyncClientRetries, UnreachableMasterIsTriedAboutEveryThreeSeconds)
{
    // Attempts against the black hole can be counted but never answered, so each one ends in the
    // client's connect time-out.
    BlackHole master;
    CueSyncClient client;
    client.setTarget (localTarget (master.port));

    // Each attempt: a 300 ms connect time-out, then the 3 s back-off.
    const auto times = timesOfRises ([&]
                                     { return master.attempts(); },
                                     3,
                                     12000);
    // Three attempts within 12 s give two intervals.
    ASSERT_EQ (times.size(), 3u);

    for (const auto interval : intervalsBetween (times))
    {
        // A 3000 ms back-off plus the 300 ms time-out is about 3300 ms; the bounds allow 50 ms
        // early and 1000 ms late for scheduling.
        EXPECT_GE (interval, 3250);
        EXPECT_LE (interval, 4300);
    }
    EXPECT_FALSE (client.connected);
}

TEST (SyncClientRetries, RefusedOrLostConnectionIsTriedAgainAfterAboutTwoSeconds)
{
    using B = CountingServer::Behaviour;
    // Three ways a reachable master can fail, each followed by the shorter back-off rather than
    // the one for an unreachable master.
    const std::pair<const char*, B> cases[] = {
        { "closed before the handshake", B::closeAtOnce },
        { "handshake refused", B::refuse },
        { "closed after the upgrade", B::upgradeThenClose },
    };

    for (const auto& [name, behaviour] : cases)
    {
        SCOPED_TRACE (name);
        CountingServer master (behaviour);
        CueSyncClient client;
        client.setTarget (localTarget (master.port));

        // Accepts are counted here, not dropped packets, because these servers do complete the
        // connect.
        const auto times = timesOfRises ([&]
                                         { return master.acceptCount(); },
                                         3,
                                         10000);
        ASSERT_EQ (times.size(), 3u);

        for (const auto interval : intervalsBetween (times))
        {
            // About 2000 ms between accepts, allowing 50 ms early and 900 ms late.
            EXPECT_GE (interval, 1950);
            EXPECT_LE (interval, 2900);
        }
    }
}

TEST (SyncClientRetries, NewTargetIsTriedAtOnceWhateverTheClientWasDoing)
{
    using B = CountingServer::Behaviour;

    struct Case
    {
        const char* name;
        std::optional<B> first; ///< nothing: an unreachable master
    };

    const Case cases[] = {
        { "connected to another master", B::upgradeAndHold },
        { "after a lost connection", B::upgradeThenClose },
        { "after a refused handshake", B::refuse },
        { "trying an unreachable master", std::nullopt },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Created in every case but only targeted when first is empty.
        BlackHole unreachable;
        std::unique_ptr<CountingServer> first;
        if (c.first.has_value())
            first = std::make_unique<CountingServer> (*c.first);

        CountingServer second (B::upgradeAndHold);
        CueSyncClient client;

        // The first target is reached once before the switch: one accept, or one dropped packet
        // for the black hole; for the holding server the client must also be fully connected.
        client.setTarget (localTarget (first != nullptr ? first->port : unreachable.port));
        ASSERT_TRUE (waitUntil ([&]
                                { return first != nullptr ? first->acceptCount() == 1 : unreachable.attempts() == 1; }));
        if (c.first == B::upgradeAndHold)
        {
            ASSERT_TRUE (waitUntil ([&]
                                    { return client.connected.load(); }));
        }

        const auto changedAt = now();
        client.setTarget (localTarget (second.port));
        ASSERT_TRUE (waitUntil ([&]
                                { return client.connected && second.acceptCount() == 1; },
                                5000));
        // Under 1000 ms rules out waiting through either back-off, 2 s or 3 s, before the new
        // target is tried.
        EXPECT_LT (now() - changedAt, 1000u) << "no back-off before the new target";

        if (c.first == B::upgradeAndHold)
        {
            // Switching away closes the held connection from the client side, which the server
            // sees as a read that returns nothing.
            EXPECT_TRUE (waitUntil ([&]
                                    { return first->closedByClient() == 1; }))
                << "the old connection is closed";
        }
    }
}

TEST (SyncClientRetries, DisablingDropsTheConnectionAndStopsConnecting)
{
    CountingServer master (CountingServer::Behaviour::upgradeAndHold);
    CueSyncClient client;
    client.setTarget (localTarget (master.port));
    ASSERT_TRUE (waitUntil ([&]
                            { return client.connected.load(); }));

    // The live connection must be closed from the client side within 500 ms of disable.
    const auto disabledAt = now();
    client.disable();
    ASSERT_TRUE (waitUntil ([&]
                            { return master.closedByClient() == 1; }));
    EXPECT_LT (now() - disabledAt, 500u);
    EXPECT_FALSE (client.connected);

    // Longer than either back-off: a client that still tried would be back.
    EXPECT_FALSE (waitUntil ([&]
                             { return master.acceptCount() > 1; },
                             3500));
    EXPECT_FALSE (client.connected);

    // Setting a target again turns connecting back on: a second accept within 1 s.
    client.setTarget (localTarget (master.port));
    EXPECT_TRUE (waitUntil ([&]
                            { return client.connected && master.acceptCount() == 2; },
                            1000));
}

//==============================================================================
TEST (SyncClientLifecycle, ShutdownIsPromptInEveryState)
{
    using B = CountingServer::Behaviour;

    // prepare brings a new client into one state; the black hole and server belong to the loop
    // body, so they outlive the client while it is destroyed.
    struct Case
    {
        const char* name;
        std::function<void (CueSyncClient&, BlackHole&, std::unique_ptr<CountingServer>&)> prepare;
    };

    const Case cases[] = {
        { "never configured", [] (CueSyncClient&, BlackHole&, std::unique_ptr<CountingServer>&) {} },
        { "disabled",
          [] (CueSyncClient& c, BlackHole& hole, std::unique_ptr<CountingServer>&)
          {
              c.setTarget (localTarget (hole.port));
              c.disable();
          } },
        { "waiting for a host", [] (CueSyncClient& c, BlackHole&, std::unique_ptr<CountingServer>&)
          { c.setTarget ({ "", 1, "/relay", "" }); } },
        { "trying an unreachable master",
          [] (CueSyncClient& c, BlackHole& hole, std::unique_ptr<CountingServer>&)
          {
              c.setTarget (localTarget (hole.port));
              ASSERT_TRUE (waitUntil ([&]
                                      { return hole.attempts() == 1; }));
          } },
        { "in the handshake with a silent server",
          [] (CueSyncClient& c, BlackHole&, std::unique_ptr<CountingServer>& server)
          {
              server = std::make_unique<CountingServer> (B::silent);
              c.setTarget (localTarget (server->port));
              ASSERT_TRUE (waitUntil ([&]
                                      { return server->acceptCount() == 1; }));
          } },
        { "backing off after a lost connection",
          [] (CueSyncClient& c, BlackHole&, std::unique_ptr<CountingServer>& server)
          {
              server = std::make_unique<CountingServer> (B::closeAtOnce);
              c.setTarget (localTarget (server->port));
              ASSERT_TRUE (waitUntil ([&]
                                      { return server->acceptCount() == 1; }));
          } },
        { "connected and idle",
          [] (CueSyncClient& c, BlackHole&, std::unique_ptr<CountingServer>& server)
          {
              server = std::make_unique<CountingServer> (B::upgradeAndHold);
              c.setTarget (localTarget (server->port));
              ASSERT_TRUE (waitUntil ([&]
                                      { return c.connected.load(); }));
          } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        BlackHole hole;
        std::unique_ptr<CountingServer> server;
        auto client = std::make_unique<CueSyncClient>();
        c.prepare (*client, hole, server);

        // Destroying the client must finish within 700 ms whatever it was doing: waiting on a
        // connect, on a handshake answer that never comes, on a back-off or on an open connection.
        const auto before = now();
        client.reset();
        EXPECT_LT (now() - before, 700u);
    }
}

//==============================================================================
TEST (SyncClientNames, LookUpThatNeverAnswersKeepsReconfigureAndShutdownPrompt)
{
    // A venue without a name server: the look-up hangs far longer than any wait.
    auto release = std::make_shared<juce::WaitableEvent>();
    // The look-up function holds its own shared copies of the event and counter, so they stay
    // valid for as long as that function is still running, even after the client is gone.
    auto lookUps = std::make_shared<std::atomic<int>> (0);

    CueSyncClientOptions options;
    // A 200 ms back-off packs many attempts into the 1200 ms wait below, so a look-up started on
    // each attempt would show in the count.
    options.failedConnectBackoffMs = 200;
    options.lookUp = [release, lookUps] (const juce::String&) -> std::optional<juce::String>
    {
        ++*lookUps;
        // Blocks until release is signalled at the end of the test, or for 30 s, then reports no
        // address.
        release->wait (30000);
        return std::nullopt;
    };

    auto relay = startRelay();
    auto client = std::make_unique<CueSyncClient> (options);

    client->setTarget ({ "front-of-house.example", relay->getListeningPort(), "/relay", "front-of-house.example" });
    ASSERT_TRUE (waitUntil ([&]
                            { return lookUps->load() == 1; }));

    // Attempts go on every connect time-out plus back-off, but the one
    // look-up still running is waited for again, not started anew.
    juce::WaitableEvent().wait (1200);
    EXPECT_EQ (lookUps->load(), 1);
    EXPECT_FALSE (client->connected);

    const auto changedAt = now();
    // A numeric address needs no look-up, so it connects within 1 s while the hung look-up is
    // still blocked.
    client->setTarget (localTarget (relay->getListeningPort()));
    EXPECT_TRUE (waitUntil ([&]
                            { return client->connected.load(); },
                            1000));
    EXPECT_LT (now() - changedAt, 1000u);

    // Back to the hanging name, so that the shutdown below happens while a look-up is in progress.
    client->setTarget ({ "front-of-house.example", relay->getListeningPort(), "/relay", "front-of-house.example" });
    juce::WaitableEvent().wait (100);

    const auto shutdownAt = now();
    client.reset();
    EXPECT_LT (now() - shutdownAt, 700u);

    // Lets the blocked look-up return instead of holding on for the full 30 s.
    release->signal();
}

TEST (SyncClientNames, HostNamesAreLookedUpAndUnknownOnesFailQuietly)
{
    auto relay = startRelay();

    // "localhost" comes from the hosts file; the other name cannot resolve
    // inside the test's network namespace.
    CueSyncClient client;
    // .invalid is a reserved top-level name that never resolves; a second without a connection
    // shows that the failure stays quiet.
    client.setTarget ({ "no-such-master.invalid", relay->getListeningPort(), "/relay", "x" });
    EXPECT_FALSE (waitUntil ([&]
                             { return client.connected.load(); },
                             1000));

    const auto changedAt = now();
    // localhost must connect within 1.5 s of the change, without waiting through a back-off left
    // by the failed name.
    client.setTarget ({ "localhost", relay->getListeningPort(), "/relay", "localhost" });
    EXPECT_TRUE (waitUntil ([&]
                            { return client.connected.load(); },
                            1500));
    EXPECT_LT (now() - changedAt, 1500u);
}

//==============================================================================
TEST (SyncClientMessages, StateNumbersThatAreNotFiniteOrInRangeAreRefusedOneByOne)
{
    // Messages go straight to dispatchMessage on a client with no target, so no network is
    // involved and every line is recorded as soon as the loop ends.
    CueSyncClient client;
    Recorder recorder;
    recorder.attach (client);

    const auto state = [] (const juce::String& members)
    { return "{\"type\": \"state\", \"nextCue\": \"Chorus\", " + members + "}"; };

    // bpm from 1 to 1000 is taken, while 0.999, 0, negatives, 5000 and infinities are not; beat
    // -64 is taken and 65 is not; bar -1000000 is taken and 1e12 is not. Numbers sent as text, and
    // a playing that is not a boolean, are refused one member at a time. For example, the infinite
    // tempo keeps bpm 128.5 while bar 13 and barsUntil 1.5 apply. nextCue is always sent and
    // section and song never are, so they stay "Chorus" and empty.
    struct Case
    {
        const char* name;
        juce::String text;
        juce::String handedOver;
    };

    // Each refused member keeps the value taken before it; the rest applies.
    const Case cases[] = {
        { "all in range",
          state ("\"bar\": 12, \"beat\": 3, \"bpm\": 128.5, \"barsUntil\": 2.5, \"playing\": true"),
          Recorder::state ("Chorus", {}, {}, 12, 3, 128.5, 2.5, true) },
        { "infinite tempo", state ("\"bar\": 13, \"beat\": 1, \"bpm\": 1e999, \"barsUntil\": 1.5, \"playing\": true"), Recorder::state ("Chorus", {}, {}, 13, 1, 128.5, 1.5, true) },
        { "negative infinite bars until", state ("\"bar\": 13, \"beat\": 2, \"bpm\": 130, \"barsUntil\": -1e999, \"playing\": true"), Recorder::state ("Chorus", {}, {}, 13, 2, 130.0, 1.5, true) },
        { "tempo above 1000", state ("\"bar\": 14, \"beat\": 1, \"bpm\": 5000, \"barsUntil\": 0.5, \"playing\": true"), Recorder::state ("Chorus", {}, {}, 14, 1, 130.0, 0.5, true) },
        { "negative tempo", state ("\"bar\": 14, \"beat\": 2, \"bpm\": -90, \"barsUntil\": 0.25, \"playing\": true"), Recorder::state ("Chorus", {}, {}, 14, 2, 130.0, 0.25, true) },
        { "tempo 0", state ("\"bar\": 14, \"beat\": 3, \"bpm\": 0, \"barsUntil\": 0.25, \"playing\": true"), Recorder::state ("Chorus", {}, {}, 14, 3, 130.0, 0.25, true) },
        { "tempo just below 1", state ("\"bar\": 14, \"beat\": 4, \"bpm\": 0.999, \"barsUntil\": 0.25, \"playing\": true"), Recorder::state ("Chorus", {}, {}, 14, 4, 130.0, 0.25, true) },
        { "bar beyond a show", state ("\"bar\": 1e12, \"beat\": 3, \"bpm\": 131, \"barsUntil\": 0, \"playing\": false"), Recorder::state ("Chorus", {}, {}, 14, 3, 131.0, 0.0, false) },
        { "beat beyond any meter", state ("\"bar\": 15, \"beat\": 65, \"bpm\": 131, \"barsUntil\": 3, \"playing\": true"), Recorder::state ("Chorus", {}, {}, 15, 3, 131.0, 3.0, true) },
        { "numbers as text", state ("\"bar\": \"16\", \"beat\": 4, \"bpm\": \"fast\", \"barsUntil\": 2, \"playing\": true"), Recorder::state ("Chorus", {}, {}, 15, 4, 131.0, 2.0, true) },
        { "playing as text", state ("\"bar\": 16, \"beat\": 1, \"bpm\": 132, \"barsUntil\": 1, \"playing\": \"no\""), Recorder::state ("Chorus", {}, {}, 16, 1, 132.0, 1.0, true) },
        { "every number refused", state ("\"bar\": 1e300, \"beat\": -1e300, \"bpm\": 1e999, \"barsUntil\": 1e99, \"playing\": 1"), Recorder::state ("Chorus", {}, {}, 16, 1, 132.0, 1.0, true) },
        { "limits themselves are taken", state ("\"bar\": -1000000, \"beat\": -64, \"bpm\": 1000, \"barsUntil\": -100000, \"playing\": false"), Recorder::state ("Chorus", {}, {}, -1000000, -64, 1000.0, -100000.0, false) },
        { "tempo 1 is taken", state ("\"bar\": 1, \"beat\": 1, \"bpm\": 1, \"barsUntil\": 0, \"playing\": false"), Recorder::state ("Chorus", {}, {}, 1, 1, 1.0, 0.0, false) },
    };

    for (const auto& c : cases)
        client.dispatchMessage (c.text);

    const auto got = recorder.get();
    // One line per case, so a state message with refused members is still handed over and never
    // dropped whole.
    ASSERT_EQ (got.size(), std::size (cases));
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ (got[i], cases[i].handedOver) << cases[i].name;
}
