// The crew server under what a hostile or broken device on the band's Wi-Fi
// does: a flood of connections from one address, requests for the largest
// answer that never read it, and requests without a request line. Phones on
// another address keep being served; each attack test prints its figures.

#include "HttpTestClient.h"
#include "TestHelpers.h"

#include "comms/CueHttpServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace vexora;
using namespace vexora::test;

namespace
{
// Latency bounds are figures of a normal build; a sanitizer stage checks the
// behaviour (every phone served) and prints its figures without bounding them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitizedBuild = true;
#else
constexpr bool sanitizedBuild = false;
#endif

/** Phones poll from here; attackers come from other loopback addresses. */
constexpr const char* phoneAddress = "127.0.0.2";

const std::string badRequest = "HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

double nowMs()
{
    return juce::Time::getMillisecondCounterHiRes();
}

/** A blocking TCP connection to the server from a chosen loopback address; -1 when it failed. */
int connectFrom (const std::string& source, int port, int receiveBuffer = 0)
{
    const auto fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;

    if (receiveBuffer > 0)
        ::setsockopt (fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof (receiveBuffer));

    sockaddr_in from {}, to {};
    from.sin_family = to.sin_family = AF_INET;
    ::inet_pton (AF_INET, source.c_str(), &from.sin_addr);
    ::inet_pton (AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons ((uint16_t) port);

    if (::bind (fd, reinterpret_cast<sockaddr*> (&from), sizeof (from)) != 0
        || ::connect (fd, reinterpret_cast<sockaddr*> (&to), sizeof (to)) != 0)
    {
        ::close (fd);
        return -1;
    }

    return fd;
}

bool sendAll (int fd, const std::string& bytes)
{
    for (size_t sent = 0; sent < bytes.size();)
    {
        const auto n = ::send (fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += (size_t) n;
    }
    return true;
}

/** One request and its whole answer, as a phone sees it. */
struct Exchange
{
    std::string answer;
    double ms = 0.0;
    bool orderlyClose = false; ///< the server ended with a FIN, not a reset

    std::string statusLine() const { return answer.substr (0, answer.find ("\r\n")); }
};

Exchange exchange (const std::string& source, int port, const std::string& request, int timeoutMs = 10000)
{
    Exchange result;
    const auto start = nowMs();
    const auto fd = connectFrom (source, port);
    if (fd < 0)
        return result;

    if (sendAll (fd, request))
    {
        char chunk[65536];
        for (;;)
        {
            pollfd p { fd, POLLIN, 0 };
            const auto left = timeoutMs - (int) (nowMs() - start);
            if (left <= 0 || ::poll (&p, 1, left) <= 0)
                break;

            const auto n = ::recv (fd, chunk, sizeof (chunk), 0);
            if (n > 0)
            {
                result.answer.append (chunk, (size_t) n);
                continue;
            }

            result.orderlyClose = n == 0;
            break;
        }
    }

    result.ms = nowMs() - start;
    ::close (fd);
    return result;
}

/** What phones polling /state from phoneAddress saw. */
struct PhoneFigures
{
    int asked = 0, ok = 0;
    double p50 = 0.0, p99 = 0.0;

    double okShare() const { return asked > 0 ? 100.0 * ok / asked : 0.0; }
};

/** Polls /state `count` times, `gapMs` apart, but for no longer than half a
    minute (a server the attack has overwhelmed fails, rather than stalls, the
    test); `during` runs after each poll. */
PhoneFigures pollLikeAPhone (int port, int count, int gapMs, const std::function<void()>& during = {})
{
    PhoneFigures f;
    std::vector<double> times;
    const auto giveUpAt = nowMs() + 30000.0;

    for (int i = 0; i < count && nowMs() < giveUpAt; ++i)
    {
        const auto e = exchange (phoneAddress, port, "GET /state HTTP/1.1\r\nHost: vexora.local\r\n\r\n");
        ++f.asked;
        f.ok += e.statusLine() == "HTTP/1.0 200 OK" ? 1 : 0;
        times.push_back (e.ms);

        if (during)
            during();
        juce::WaitableEvent().wait (gapMs);
    }

    std::sort (times.begin(), times.end());
    f.p50 = times[times.size() / 2];
    f.p99 = times[std::min (times.size() - 1, (size_t) std::ceil (0.99 * (double) times.size()) - 1)];
    return f;
}

//==============================================================================
/**
    Many connections at once from given addresses, on a thread of their own.
    Readers send their request (or nothing), read whatever comes and connect
    again soon after the server closes. Non-readers send their request and
    never read; each is replaced by a new one after a while.
*/
class Swarm
{
public:
    struct Options
    {
        int connections = 0;
        std::vector<std::string> sources;
        std::string request; ///< "" for a connection that sends nothing
        bool reads = true;
        int replaceAfterMs = 0; ///< non-readers: close and connect again after this
        int receiveBuffer = 0;  ///< 0: the system's
        int reconnectPauseMs = 50;
        int spreadOverMs = 0; ///< the first connections open evenly over this, not all at once
    };

    Swarm (int serverPort, Options o)
        : port (serverPort)
        , options (std::move (o))
        , slots ((size_t) options.connections)
    {
        const auto start = nowMs();
        for (size_t i = 0; i < slots.size(); ++i)
            slots[i].retryAt = start + (double) options.spreadOverMs * (double) i / (double) slots.size();

        thread = std::thread ([this]
                              { run(); });
    }

    ~Swarm()
    {
        stop = true;
        thread.join();
        for (auto& s : slots)
            if (s.fd >= 0)
                ::close (s.fd);
    }

    std::atomic<int> opened { 0 }, refused { 0 }, answered { 0 };

private:
    struct Slot
    {
        int fd = -1;
        double openedAt = 0.0, retryAt = 0.0;
        std::string received; ///< the first bytes of the answer
    };

    void run()
    {
        std::vector<pollfd> polled;
        std::vector<size_t> polledSlots;

        while (! stop)
        {
            for (size_t i = 0; i < slots.size() && ! stop; ++i)
            {
                auto& s = slots[i];
                const auto now = nowMs();

                if (s.fd >= 0 && ! options.reads && options.replaceAfterMs > 0 && now - s.openedAt >= options.replaceAfterMs)
                    drop (s, now);

                if (s.fd < 0 && now >= s.retryAt)
                    open (s, options.sources[i % options.sources.size()], now);
            }

            polled.clear();
            polledSlots.clear();
            for (size_t i = 0; i < slots.size(); ++i)
            {
                if (options.reads && slots[i].fd >= 0)
                {
                    polled.push_back ({ slots[i].fd, POLLIN, 0 });
                    polledSlots.push_back (i);
                }
            }

            ::poll (polled.data(), (nfds_t) polled.size(), 10);

            for (size_t k = 0; k < polled.size(); ++k)
            {
                if (polled[k].revents == 0)
                    continue;

                auto& s = slots[polledSlots[k]];
                char chunk[4096];
                const auto n = ::recv (s.fd, chunk, sizeof (chunk), MSG_DONTWAIT);
                if (n > 0)
                {
                    if (s.received.size() < 16)
                        s.received.append (chunk, std::min ((size_t) n, 16 - s.received.size()));
                    continue;
                }

                if (n < 0 && (errno == EAGAIN || errno == EINTR))
                    continue;

                (s.received.rfind ("HTTP/1.0 503", 0) == 0 ? refused : answered)++;
                drop (s, nowMs());
            }
        }
    }

    void open (Slot& s, const std::string& source, double now)
    {
        s.fd = connectFrom (source, port, options.receiveBuffer);
        s.openedAt = now;
        s.received.clear();

        if (s.fd < 0)
        {
            s.retryAt = now + options.reconnectPauseMs;
            return;
        }

        ++opened;
        if (! options.request.empty())
            sendAll (s.fd, options.request);
        ::fcntl (s.fd, F_SETFL, ::fcntl (s.fd, F_GETFL) | O_NONBLOCK);
    }

    void drop (Slot& s, double now)
    {
        ::close (s.fd);
        s.fd = -1;
        s.retryAt = now + options.reconnectPauseMs;
    }

    const int port;
    const Options options;
    std::vector<Slot> slots; // [swarm thread]
    std::atomic<bool> stop { false };
    std::thread thread;
};

//==============================================================================
/** A server with the shipped limits on an ephemeral port, over a chat model. */
struct CrewServerAttack : public ::testing::Test
{
    CrewServerAttack()
    {
        server.startThread();
        waitUntil ([this]
                   { return server.getBoundPort() > 0; });
        port = server.getBoundPort();
    }

    CommsModel model;
    CueHttpServer server { model, []
                           { return LiveState {}; },
                           0 };
    int port = -1;
};
} // namespace

//==============================================================================
TEST_F (CrewServerAttack, OneAddressFloodingConnectionsLeavesPhonesTheirPlaces)
{
    ASSERT_GT (port, 0);

    // 300 idle connections from one address, each connecting again as soon
    // as the server closes it (after its 400, or at once with a 503).
    Swarm flood (port, { 300, { "127.0.0.1" }, "", true });
    ASSERT_TRUE (waitUntil ([&]
                            { return server.getOpenConnections() >= CueHttpServer::defaultMaxConnectionsPerAddress; }));

    int mostHeld = 0;
    constexpr int count = 150;
    const auto phones = pollLikeAPhone (port, count, 10, [&]
                                        { mostHeld = std::max (mostHeld, server.getOpenConnections()); });

    std::printf ("[ figures  ] one-address flood (300 connections, reconnecting): phones from another address got 200 on %d of %d "
                 "(%.1f %%), p50 %.2f ms, p99 %.2f ms; the flood opened %d connections, %d refused with 503; the server held at most %d\n",
                 phones.ok,
                 phones.asked,
                 phones.okShare(),
                 phones.p50,
                 phones.p99,
                 flood.opened.load(),
                 flood.refused.load(),
                 mostHeld);

    // The phones' latency here is printed, not bounded: it is the time their
    // connections wait behind the flood's in the system's accept queue.
    EXPECT_EQ (phones.asked, count) << "the phones' polls took over half a minute";
    EXPECT_EQ (phones.ok, phones.asked) << "every phone poll is answered 200";
    EXPECT_LE (mostHeld, CueHttpServer::defaultMaxConnectionsPerAddress + 1) << "the flood's places, and the phone's own";
    EXPECT_GT (flood.refused.load(), 0) << "connections beyond the address's places get the 503";
}

TEST_F (CrewServerAttack, LargestAnswerRequestedByNonReadersCostsPhonesLittle)
{
    ASSERT_GT (port, 0);

    // 400 stored messages of 500 control characters: each escapes to 6 bytes.
    for (int i = 0; i < (int) CommsModel::maxMessages; ++i)
        model.postMessage ("a1", "FOH", "Sam", "general", juce::String::repeatedString ("\x01", CommsModel::maxTextLength), false);

    const auto document = model.buildMessagesJson ("general", 0).toStdString();
    ASSERT_GT (document.size(), 1'200'000u);

    // 250 requests for all of it from ten addresses (within each address's
    // places), with small receive buffers, never read; each is replaced by a
    // new one every second, in turn, so about 250 such requests a second go
    // on while the phones poll, and the 250 with a phone's stay within the
    // server's 256 places.
    std::vector<std::string> sources;
    for (int i = 10; i < 20; ++i)
        sources.push_back ("127.0.0." + std::to_string (i));

    Swarm nonReaders (port, { 250, sources, "GET /messages?since=0 HTTP/1.1\r\n\r\n", false, 1000, 4096, 50, 1000 });
    ASSERT_TRUE (waitUntil ([&]
                            { return nonReaders.opened.load() >= 250; },
                            10000));

    int mostHeld = 0;
    constexpr int count = 250;
    const auto phones = pollLikeAPhone (port, count, 10, [&]
                                        { mostHeld = std::max (mostHeld, server.getOpenConnections()); });

    // A phone that reads gets the same bytes the model builds.
    const auto whole = exchange (phoneAddress, port, "GET /messages?since=0 HTTP/1.1\r\n\r\n");
    const auto tail = exchange (phoneAddress, port, "GET /messages?channel=general&since=390 HTTP/1.1\r\n\r\n");

    std::printf ("[ figures  ] /messages amplification (250 non-readers of a %zu-byte answer, %d requests so far): phones got 200 on %d of %d "
                 "(%.1f %%), p50 %.2f ms, p99 %.2f ms; the server held at most %d connections; the whole answer took a reading phone %.1f ms\n",
                 document.size(),
                 nonReaders.opened.load(),
                 phones.ok,
                 phones.asked,
                 phones.okShare(),
                 phones.p50,
                 phones.p99,
                 mostHeld,
                 whole.ms);

    EXPECT_EQ (phones.asked, count) << "the phones' polls took over half a minute";
    EXPECT_EQ (phones.ok, phones.asked) << "every phone poll is answered 200";
    EXPECT_EQ (HttpAnswer (whole.answer).body, document);
    EXPECT_EQ (HttpAnswer (tail.answer).body, model.buildMessagesJson ("general", 390).toStdString());

    if (! sanitizedBuild)
    {
        EXPECT_LT (phones.p99, 50.0);
    }
}

//==============================================================================
TEST_F (CrewServerAttack, AnswersArriveBeforeAnOrderlyCloseWhateverTheClientStillSends)
{
    ASSERT_GT (port, 0);

    struct Case
    {
        const char* name;
        std::string request;
        std::string statusLine;
    };

    // Bytes the server has not read when it answers used to make its close a
    // reset, which can destroy the answer before the client reads it.
    const Case cases[] = {
        { "one blank line", "\r\n\r\n", "HTTP/1.0 400 Bad Request" },
        { "10,000 CRLFs", []
          { std::string s; for (int i = 0; i < 10000; ++i) s += "\r\n"; return s; }(),
          "HTTP/1.0 400 Bad Request" },
        { "40,000 CRLFs, beyond the request limit", []
          { std::string s; for (int i = 0; i < 40000; ++i) s += "\r\n"; return s; }(),
          "HTTP/1.0 400 Bad Request" },
        { "a method without a target, then more", "GET\r\n\r\n" + std::string (20000, 'x'), "HTTP/1.0 400 Bad Request" },
        { "a good request with bytes after it", "GET /state HTTP/1.1\r\n\r\n" + std::string (20000, 'x'), "HTTP/1.0 200 OK" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto e = exchange ("127.0.0.1", port, c.request);
        EXPECT_EQ (e.statusLine(), c.statusLine);
        if (c.statusLine == "HTTP/1.0 400 Bad Request")
        {
            EXPECT_EQ (e.answer, badRequest);
        }
        EXPECT_TRUE (e.orderlyClose) << "closed with a reset";
    }
}
