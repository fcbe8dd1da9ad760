/*
 * Tests ProPresenterLink against a local FakeProPresenter HTTP server. The static parsers for the
 * status line and the presentation uuid are checked on plain strings. The link itself is
 * configured with a host, port and presentation path, then triggerSlide and ping are issued, and
 * each test waits on the finished-request count before reading the request lines the server
 * recorded. Cases cover finding the presentation id, the exact request bytes, the fallback port,
 * the single waiting request, refusal of unusable hosts, paths and ids, time-outs against stalled
 * servers, stopping during a request and the links that ShowLinkDispatch holds. FullListener and
 * listenOverflows let a test make a connect hang and confirm that it does.
 */
#include "FakeProPresenter.h"
#include "TestHelpers.h"
#include "showcontrol/ProPresenterLink.h"
#include "showcontrol/ShowLinkDispatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace vexora;
using namespace vexora::test;

namespace
{
//==============================================================================
/** A loopback listener whose accept queue is full, so that a further connection
    attempt hangs: the kernel drops its handshake. */
struct FullListener
{
    // Binding to port 0 lets the kernel pick a free loopback port, which getsockname reads back; a
    // backlog of 0 leaves the queue only the one place the filler connection takes.
    FullListener()
    {
        listenFd = ::socket (AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);

        socklen_t length = sizeof (address);
        // Any failing step throws, so no test runs against a listener whose queue is not full.
        if (::bind (listenFd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0
            || ::listen (listenFd, 0) != 0
            || ::getsockname (listenFd, reinterpret_cast<sockaddr*> (&address), &length) != 0)
            throw std::runtime_error ("cannot listen");

        port = ntohs (address.sin_port);

        // Takes the one place in the accept queue.
        fillerFd = ::socket (AF_INET, SOCK_STREAM, 0);
        if (::connect (fillerFd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0)
            throw std::runtime_error ("cannot fill the accept queue");
    }

    ~FullListener()
    {
        ::close (fillerFd);
        ::close (listenFd);
    }

    // Both descriptors are closed in the destructor; port is the one a test points the link at.
    int listenFd = -1, fillerFd = -1, port = 0;
};

/** Handshakes this network namespace's listeners have dropped because their
    queue was full. */
long long listenOverflows()
{
    // The file comes in pairs of lines, names then values; the TcpExt pair is scanned column by
    // column for ListenOverflows. Without the file or the counter the result is -1, and a wait for
    // it to grow then fails.
    std::ifstream netstat ("/proc/net/netstat");
    std::string names, values;

    while (std::getline (netstat, names) && std::getline (netstat, values))
    {
        // rfind from position 0 is a prefix test: only the line that starts with TcpExt: is read.
        if (names.rfind ("TcpExt:", 0) != 0)
            continue;

        std::istringstream n (names), v (values);
        std::string name, value;
        while (n >> name && v >> value)
            if (name == "ListenOverflows")
                return std::stoll (value);
    }

    return -1;
}

//==============================================================================
const juce::String loopback { "127.0.0.1" };

constexpr int finishTimeoutMs = 10000; ///< generous bound for the link to finish a request

// Limits with room for a slow machine; the third field is the port used when the configured one is
// out of range, as the fallback-port test shows.
ProPresenterLinkOptions patientOptions (int fallbackPort = 51442)
{
    return { 3000, 5000, fallbackPort };
}

// Waits until at least count requests have finished; a trigger that first looks up the
// presentation still finishes as one request, however many GETs it sends.
bool waitForFinished (const ProPresenterLink& link, int count)
{
    return waitUntil ([&]
                      { return link.getFinishedRequestCount() >= count; },
                      finishTimeoutMs);
}

/** Makes the link read as connected with one successful test request, so that
    a later failure shows. Leaves the link idle and configured for the server. */
void primeConnected (ProPresenterLink& link, const FakeProPresenter& server)
{
    link.configure (loopback, server.getPort(), "0:0");
    // Counted before the ping: its answer can come before the next line runs.
    const int finishedBefore = link.getFinishedRequestCount();
    // A ping goes out as GET /v1/playlists, so a primed server records that line first.
    link.ping();
    ASSERT_TRUE (waitForFinished (link, finishedBefore + 1));
    ASSERT_TRUE (link.isConnected());
}

std::vector<juce::String> linesAfter (const std::vector<juce::String>& lines, size_t first)
{
    // jmin keeps the start inside the list, so a start past the end gives an empty list rather
    // than reading out of range.
    return { lines.begin() + (long) juce::jmin (first, lines.size()), lines.end() };
}

juce::String get (const juce::String& path)
{
    // The request line as the fake server records it.
    return "GET " + path + " HTTP/1.1";
}

} // namespace

//==============================================================================
TEST (ProPresenterLinkAnswers, SuccessIsA2xxStatusLine)
{
    struct Case
    {
        const char* answer;
        bool success;
    };

    // Only a 2xx code in the status line counts. A 404 or 500 with 204 in a header or the body
    // fails, and so do a second status line in the body, a cut-off or non-numeric code, text not
    // starting with HTTP, and empty input. HTTP/1.0 and a missing reason phrase still pass.
    const Case cases[] = {
        { "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true },
        { "HTTP/1.1 204 No Content\r\n\r\n", true },
        { "HTTP/1.1 200\r\n\r\n", true },
        { "HTTP/1.0 200 OK\r\n\r\n", true },
        { "HTTP/1.1 404 Not Found\r\nContent-Length: 204\r\n\r\n", false },
        { "HTTP/1.1 500 Internal Server Error\r\n\r\nslide 204 failed", false },
        { "HTTP/1.1 404 Not Found\r\n\r\nHTTP/1.1 200 OK", false },
        { "HTTP/1.1 302 Found\r\n\r\n", false },
        { "HTTP/1.1 2", false },
        { "HTTP/1.1 2xx OK\r\n\r\n", false },
        { "garbage 200 OK", false },
        { "", false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (ProPresenterLink::isSuccessAnswer (c.answer), c.success) << c.answer;
}

TEST (ProPresenterLinkAnswers, PresentationIdIsTheFirstUuidValue)
{
    struct Case
    {
        const char* answer;
        const char* id;
    };

    // The first uuid key wins even when a later one exists; an empty value, a space after the
    // colon, an unclosed value or no key at all give an empty id.
    const Case cases[] = {
        { "HTTP/1.1 200 OK\r\n\r\n{\"presentation\":{\"id\":{\"uuid\":\"ABC\",\"name\":\"Song\"}}}", "ABC" },
        { "{\"uuid\":\"5F1E-22\",\"other\":{\"uuid\":\"XYZ\"}}", "5F1E-22" },
        { "{\"uuid\":\"\"}", "" },
        { "{\"uuid\": \"ABC\"}", "" }, // only the exact key text counts
        { "{\"uuid\":\"ABC", "" },     // cut off before the closing quote
        { "{\"presentation\":null}", "" },
        { "", "" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (ProPresenterLink::extractPresentationId (c.answer), juce::String (c.id)) << c.answer;
}

//==============================================================================
TEST (ProPresenterLink, TriggersSendTheExpectedRequests)
{
    const juce::String abc { "{\"presentation\":{\"id\":{\"uuid\":\"ABC\",\"name\":\"Song\"}}}" };

    struct Case
    {
        const char* name;
        juce::String path;
        std::map<juce::String, Reply> replies;
        std::vector<int> slides;
        std::vector<juce::String> expectedLines;
        bool connected;
    };

    // With an empty path the link asks for the active presentation, then for the focused one when
    // the active request fails or gives no or an empty uuid. With neither it sends no trigger and
    // reads as disconnected. A trigger answered with a non-2xx status also leaves the link
    // disconnected.
    const std::vector<Case> cases {
        { "a fixed path skips discovery",
          "0:0",
          {},
          { 3 },
          { get ("/v1/presentation/0:0/trigger/3") },
          true },
        { "the path is trimmed",
          "  0:0 \t",
          {},
          { 3 },
          { get ("/v1/presentation/0:0/trigger/3") },
          true },
        { "an empty path asks for the active presentation",
          "",
          { { "/v1/presentation/active", { "200 OK", abc } } },
          { 0 },
          { get ("/v1/presentation/active"), get ("/v1/presentation/ABC/trigger/0") },
          true },
        { "no uuid in the active answer falls back to the focused one",
          "",
          { { "/v1/presentation/active", { "200 OK", "{\"presentation\":null}" } },
            { "/v1/presentation/focused", { "200 OK", "{\"uuid\":\"F-1\"}" } } },
          { 2 },
          { get ("/v1/presentation/active"), get ("/v1/presentation/focused"), get ("/v1/presentation/F-1/trigger/2") },
          true },
        { "an empty active uuid falls back to the focused one",
          "",
          { { "/v1/presentation/active", { "200 OK", "{\"uuid\":\"\"}" } },
            { "/v1/presentation/focused", { "200 OK", "{\"uuid\":\"F-2\"}" } } },
          { 1 },
          { get ("/v1/presentation/active"), get ("/v1/presentation/focused"), get ("/v1/presentation/F-2/trigger/1") },
          true },
        { "a failed active request falls back to the focused one",
          "",
          { { "/v1/presentation/active", { "404 Not Found", "" } },
            { "/v1/presentation/focused", { "200 OK", "{\"uuid\":\"F-3\"}" } } },
          { 4 },
          { get ("/v1/presentation/active"), get ("/v1/presentation/focused"), get ("/v1/presentation/F-3/trigger/4") },
          true },
        { "no identifier anywhere sends no trigger",
          "",
          { { "/v1/presentation/active", { "200 OK", "{}" } },
            { "/v1/presentation/focused", { "404 Not Found", "" } } },
          { 5 },
          { get ("/v1/presentation/active"), get ("/v1/presentation/focused") },
          false },
        { "the identifier is looked up again for every trigger",
          "",
          { { "/v1/presentation/active", { "200 OK", abc } } },
          { 0, 1 },
          { get ("/v1/presentation/active"),
            get ("/v1/presentation/ABC/trigger/0"),
            get ("/v1/presentation/active"),
            get ("/v1/presentation/ABC/trigger/1") },
          true },
        { "204 No Content is success",
          "0:0",
          { { "/v1/presentation/0:0/trigger/3", { "204 No Content", "" } } },
          { 3 },
          { get ("/v1/presentation/0:0/trigger/3") },
          true },
        { "an error status is a failure even when the text holds 204",
          "0:0",
          { { "/v1/presentation/0:0/trigger/3", { "404 Not Found", "slide 204 not found" } } },
          { 3 },
          { get ("/v1/presentation/0:0/trigger/3") },
          false },
        { "a server error is a failure",
          "0:0",
          { { "/v1/presentation/0:0/trigger/3", { "500 Internal Server Error", "" } } },
          { 3 },
          { get ("/v1/presentation/0:0/trigger/3") },
          false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        FakeProPresenter server;
        for (const auto& [path, reply] : c.replies)
            server.setReply (path, reply);

        ProPresenterLink link (patientOptions());

        // Start from the opposite outcome so that the expected one shows.
        if (! c.connected)
            primeConnected (link, server);

        // Counted after priming, so the ping sent while priming is left out of the comparison.
        const auto before = server.getRequestCount();
        link.configure (loopback, server.getPort(), c.path);

        for (auto slide : c.slides)
        {
            // Each trigger, lookup included, is awaited as one finished request before the next
            // starts, so the lines of two triggers cannot interleave.
            const auto finished = link.getFinishedRequestCount();
            link.triggerSlide (slide);
            ASSERT_TRUE (waitForFinished (link, finished + 1));
        }

        EXPECT_EQ (linesAfter (server.getRequestLines(), before), c.expectedLines);
        EXPECT_EQ (link.isConnected(), c.connected);
    }
}

TEST (ProPresenterLink, RequestsAreExactlyTheseBytes)
{
    FakeProPresenter server;
    server.setReply ("/v1/presentation/active", { "200 OK", "{\"uuid\":\"ABC\"}" });
    ProPresenterLink link (patientOptions());

    link.configure (loopback, server.getPort(), "");
    link.triggerSlide (7);
    ASSERT_TRUE (waitForFinished (link, 1));
    link.ping();
    ASSERT_TRUE (waitForFinished (link, 2));

    // Every request carries exactly a Host header with the configured address and port, then
    // Connection: close, and ends with an empty line.
    const auto hostLine = "Host: 127.0.0.1:" + juce::String (server.getPort()) + "\r\n";
    const auto requests = server.getRequests();
    // The lookup and the trigger make two requests, and the ping a third.
    ASSERT_EQ (requests.size(), 3u);
    EXPECT_EQ (requests[0].raw, "GET /v1/presentation/active HTTP/1.1\r\n" + hostLine + "Connection: close\r\n\r\n");
    EXPECT_EQ (requests[1].raw, "GET /v1/presentation/ABC/trigger/7 HTTP/1.1\r\n" + hostLine + "Connection: close\r\n\r\n");
    EXPECT_EQ (requests[2].raw, "GET /v1/playlists HTTP/1.1\r\n" + hostLine + "Connection: close\r\n\r\n");
}

TEST (ProPresenterLink, PortOutsideTheValidRangeUsesTheFallbackPort)
{
    // 0 and 65536 lie just outside the port range, while -1 and 70000 lie further out; every one
    // of them must reach the fallback port.
    for (auto badPort : { 0, 70000, -1, 65536 })
    {
        SCOPED_TRACE (badPort);

        FakeProPresenter server;
        // The fallback is set to the fake server's port, so a request that uses it is seen there.
        ProPresenterLink link (patientOptions (server.getPort()));

        link.configure (loopback, badPort, "0:0");
        link.triggerSlide (1);
        ASSERT_TRUE (waitForFinished (link, 1));

        const auto requests = server.getRequests();
        ASSERT_EQ (requests.size(), 1u);
        // The Host header names the fallback port, not the bad one.
        EXPECT_EQ (requests[0].headers, juce::StringArray ("Host: 127.0.0.1:" + juce::String (server.getPort()), "Connection: close"));
        EXPECT_TRUE (link.isConnected());
    }
}

TEST (ProPresenterLink, AtMostOneRequestWaits)
{
    // While the link is busy with a held trigger for slide 1, these calls are
    // made; then the server answers. A final trigger for slide 9 shows that
    // nothing else was queued.
    struct Case
    {
        const char* name;
        std::vector<int> callsWhileBusy; ///< slide number, or -100 for ping()
        std::vector<juce::String> expectedLines;
    };

    constexpr int pingCall = -100;
    const auto slide = [] (int n)
    { return get ("/v1/presentation/0:0/trigger/" + juce::String (n)); };

    // A trigger replaces whatever is waiting, while a ping only fills an empty slot; each case
    // ends with slide 9 to show that the slot held one request at most.
    const std::vector<Case> cases {
        { "a ping while a trigger waits is dropped", { 5, pingCall }, { slide (1), slide (5), slide (9) } },
        { "a trigger replaces a waiting ping", { pingCall, 7 }, { slide (1), slide (7), slide (9) } },
        { "a trigger replaces a waiting trigger", { 2, 3 }, { slide (1), slide (3), slide (9) } },
        { "a ping waits when nothing else does", { pingCall }, { slide (1), get ("/v1/playlists"), slide (9) } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        FakeProPresenter server;
        Reply held;
        held.hold = true;
        // The held reply keeps the trigger for slide 1 in flight until release, so the later calls
        // find the link busy.
        server.setReply ("/v1/presentation/0:0/trigger/1", held);

        ProPresenterLink link (patientOptions());
        link.configure (loopback, server.getPort(), "0:0");
        link.triggerSlide (1);
        // Waiting until the server has the first request ensures the later calls arrive while the
        // link is busy, not before it has started.
        ASSERT_TRUE (waitUntil ([&]
                                { return server.getRequestCount() == 1; }));

        for (auto call : c.callsWhileBusy)
        {
            if (call == pingCall)
                link.ping();
            else
                link.triggerSlide (call);
        }

        server.release();
        // The held trigger and the one waiting request give two finished requests.
        ASSERT_TRUE (waitForFinished (link, 2));
        link.triggerSlide (9);
        ASSERT_TRUE (waitForFinished (link, 3));

        EXPECT_EQ (server.getRequestLines(), c.expectedLines);
        // Three finished means nothing ran beyond the one waiting request and slide 9.
        EXPECT_EQ (link.getFinishedRequestCount(), 3);
    }
}

TEST (ProPresenterLink, UnusableRequestsSendNothing)
{
    const juce::String server { "<server>" };

    struct Case
    {
        const char* name;
        juce::String host; ///< "<server>" stands for the fake server's address
        std::string path;
        int slide; ///< -100 for ping()
        bool connectedAfter;
    };

    constexpr int pingCall = -100;

    // An empty host or a negative slide is ignored and keeps the connected state from priming. A
    // host or path holding a space, a tab, a line break or another control character is refused,
    // sends nothing and leaves the link disconnected.
    const std::vector<Case> cases {
        { "an empty host ignores a trigger", "", "0:0", 3, true },
        { "an empty host ignores a ping", "", "0:0", pingCall, true },
        { "a negative slide sends nothing", server, "0:0", -1, true },
        { "a path that adds a header", server, "0:0/trigger/1 HTTP/1.1\r\nX-Injected: 1\r\nX:", 3, false },
        { "a path with a space", server, "0 0", 3, false },
        { "a path with a carriage return", server, "0:0\rX", 3, false },
        { "a path with a line feed", server, "0:0\nX", 3, false },
        { "a path with a tab", server, "0:0\tX", 3, false },
        { "a path with a control character", server, std::string ("0:0\x01X"), 3, false },
        { "a path with a delete character", server, std::string ("0:0\x7fX"), 3, false },
        { "a path with a C1 control character", server, "0:0\xc2\x85X", 3, false },
        { "a host that adds a header", "127.0.0.1\r\nX-Injected: 1", "0:0", 3, false },
        { "a host with a trailing space", "127.0.0.1 ", "0:0", 3, false },
        { "a host that adds a header, tested", "127.0.0.1\r\nX-Injected: 1", "0:0", pingCall, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        FakeProPresenter fake;
        ProPresenterLink link (patientOptions());
        primeConnected (link, fake);

        // fromUTF8 turns the bytes into characters, so the two-byte C1 case becomes a single
        // control character in the path.
        link.configure (c.host == server ? loopback : c.host,
                        fake.getPort(),
                        juce::String::fromUTF8 (c.path.data(), (int) c.path.size()));

        if (c.slide == pingCall)
            link.ping();
        else
            link.triggerSlide (c.slide);

        // Priming finished one request, so two means this call finished too, even though it sent
        // nothing.
        ASSERT_TRUE (waitForFinished (link, 2));
        // Only the priming ping reached the server.
        EXPECT_EQ (fake.getRequestLines(), std::vector<juce::String> { get ("/v1/playlists") });
        EXPECT_EQ (link.isConnected(), c.connectedAfter);
    }
}

TEST (ProPresenterLink, UnsafePresentationIdsAreRefused)
{
    // Ids holding a space, a line break or a tab.
    for (const auto* body : { "{\"uuid\":\"A B\"}", "{\"uuid\":\"A\r\nX-Injected: 1\"}", "{\"uuid\":\"A\tB\"}" })
    {
        SCOPED_TRACE (body);

        FakeProPresenter server;
        server.setReply ("/v1/presentation/active", { "200 OK", body });
        ProPresenterLink link (patientOptions());
        primeConnected (link, server);

        link.configure (loopback, server.getPort(), "");
        link.triggerSlide (2);
        ASSERT_TRUE (waitForFinished (link, 2));

        // The lookup request is sent, but no trigger follows it.
        EXPECT_EQ (server.getRequestLines(),
                   (std::vector<juce::String> { get ("/v1/playlists"), get ("/v1/presentation/active") }));
        EXPECT_FALSE (link.isConnected());
    }
}

//==============================================================================
TEST (ProPresenterLink, HttpGetReturnsTheRawAnswer)
{
    // 20000 characters, well past the cut-off.
    const juce::String bigBody = juce::String::repeatedString ("0123456789", 2000);

    struct Case
    {
        const char* name;
        Reply reply;
        bool answered; ///< expect the answer text, else an empty string
    };

    // The 150 ms delay falls within the limits; the silent, keep-open and trickling servers never
    // give a complete answer, so httpGet returns an empty string for them.
    Reply delayed { "200 OK", "{\"late\":true}" };
    delayed.delayMs = 150;
    Reply silent;
    silent.silent = true;
    Reply neverCloses { "200 OK", "{}" };
    neverCloses.keepOpen = true;
    Reply trickles;
    trickles.trickle = true;

    const std::vector<Case> cases {
        { "a plain answer", { "200 OK", "{\"uuid\":\"ABC\"}" }, true },
        { "an error answer", { "404 Not Found", "nothing here" }, true },
        { "an answer within the time-out", delayed, true },
        { "a silent server", silent, false },
        { "a server that never closes", neverCloses, false },
        { "a server that never finishes", trickles, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        FakeProPresenter server;
        server.setReply ("/x", c.reply);
        // Short limits, so the stalled servers end the call quickly.
        const ProPresenterLink link ({ 1000, 800, 51442 });

        const auto answer = link.httpGet (loopback, server.getPort(), "/x");
        EXPECT_EQ (answer, c.answered ? answerText (c.reply) : juce::String());
        // Each case sends exactly one request, with no retry after a stall.
        EXPECT_EQ (server.getRequestCount(), 1u);
    }

    {
        SCOPED_TRACE ("a long answer is cut after 8192 characters");
        FakeProPresenter server;
        const Reply big { "200 OK", bigBody };
        server.setReply ("/x", big);
        const ProPresenterLink link (patientOptions());

        const auto answer = link.httpGet (loopback, server.getPort(), "/x");
        // Reading stops once more than 8192 characters have arrived, so the answer may overshoot
        // by up to 511, but it must be a prefix of the full text.
        EXPECT_GT (answer.length(), 8192);
        EXPECT_LE (answer.length(), 8192 + 511);
        EXPECT_TRUE (answerText (big).startsWith (answer));
    }

    {
        SCOPED_TRACE ("nobody listening");
        int closedPort = 0;
        {
            // The fake server is destroyed at the end of its scope, leaving a port nobody listens
            // on; a GET there gives an empty string.
            const FakeProPresenter gone;
            closedPort = gone.getPort();
        }
        const ProPresenterLink link (patientOptions());
        EXPECT_EQ (link.httpGet (loopback, closedPort, "/x"), juce::String());
    }
}

TEST (ProPresenterLink, UnresponsiveServersDoNotHoldTheThread)
{
    struct Case
    {
        const char* name;
        Reply reply;
        bool connectHangs = false;
    };

    Reply silent;
    silent.silent = true;
    Reply neverCloses { "200 OK", "{}" };
    neverCloses.keepOpen = true;
    Reply trickles;
    trickles.trickle = true;

    // In the connect-hang case the request goes to a full listener instead of the fake server.
    const std::vector<Case> cases {
        { "a server that accepts and never answers", silent },
        { "a server that answers and never closes", neverCloses },
        { "a server that never finishes its answer", trickles },
        { "a connection that never opens", {}, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        FakeProPresenter server;
        server.setReply ("/v1/presentation/0:0/trigger/3", c.reply);
        std::unique_ptr<FullListener> full;
        if (c.connectHangs)
            full = std::make_unique<FullListener>();

        ProPresenterLink link ({ 1000, 1000, 51442 }); // short limits, with room for a loaded machine
        primeConnected (link, server);

        link.configure (loopback, full != nullptr ? full->port : server.getPort(), "0:0");
        link.triggerSlide (3);
        // Priming finished one request, so two means the stalled trigger gave up, after which the
        // link reads as disconnected.
        ASSERT_TRUE (waitForFinished (link, 2));
        EXPECT_FALSE (link.isConnected());

        // The next request is served.
        link.configure (loopback, server.getPort(), "0:0");
        link.ping();
        // A third finished request, answered by the server, shows that the stall left the link
        // usable.
        ASSERT_TRUE (waitForFinished (link, 3));
        EXPECT_TRUE (link.isConnected());
        EXPECT_EQ (server.getRequestLines().back(), get ("/v1/playlists"));
    }
}

TEST (ProPresenterLink, StopsWithinTheLimitWhileARequestIsInFlight)
{
    for (const bool whileConnecting : { false, true })
    {
        SCOPED_TRACE (whileConnecting ? "while connecting" : "while waiting for the answer");

        FakeProPresenter server;
        Reply silent;
        silent.silent = true;
        server.setReply ("/v1/presentation/0:0/trigger/3", silent);
        FullListener full;

        // Long limits: only stopping can end the request.
        auto link = std::make_unique<ProPresenterLink> (ProPresenterLinkOptions { 60000, 60000, 51442 });

        if (whileConnecting)
        {
            // A rise in ListenOverflows shows the kernel dropped the link's handshake, so the
            // request is stuck in connect.
            const auto overflowsBefore = listenOverflows();
            link->configure (loopback, full.port, "0:0");
            link->triggerSlide (3);
            ASSERT_TRUE (waitUntil ([&]
                                    { return listenOverflows() > overflowsBefore; }));
        }
        else
        {
            link->configure (loopback, server.getPort(), "0:0");
            link->triggerSlide (3);
            // The silent server now has the request, so the link is stuck waiting for an answer
            // that never comes.
            ASSERT_TRUE (waitUntil ([&]
                                    { return server.getRequestCount() == 1; }));
        }

        const auto start = std::chrono::steady_clock::now();
        // Destroying the link has to stop its thread well within the long limits, under 500 ms.
        link.reset();
        const auto elapsed = std::chrono::steady_clock::now() - start;

        EXPECT_LT (std::chrono::duration_cast<std::chrono::milliseconds> (elapsed).count(), 500);
    }
}

//==============================================================================
TEST (ProPresenterLink, DispatchOwnsOneLiveLinkPerTarget)
{
    FakeProPresenter server;
    LiveSignals signals;
    // The callback returns no marker; only the per-target links are used here.
    ShowLinkDispatch dispatch ([] (int, std::optional<std::uint32_t>, int&)
                               { return std::optional<CueMarker>(); },
                               signals,
                               {});

    for (int k = 0; k < 4; ++k)
    {
        // Each of the four targets has its own link, running a thread named ProPresenterLink.
        auto& link = dispatch.getProPresenterLink (k);
        EXPECT_EQ (link.getThreadName(), "ProPresenterLink");
        EXPECT_TRUE (link.isThreadRunning());

        link.configure (loopback, server.getPort(), "0:0");
        link.triggerSlide (k);
        // Each link is fresh, so its first trigger is its first finished request.
        ASSERT_TRUE (waitForFinished (link, 1));
        EXPECT_TRUE (link.isConnected());
    }

    // The last line came from target 3, so all four links reached the same server in turn.
    EXPECT_EQ (server.getRequestLines().back(), get ("/v1/presentation/0:0/trigger/3"));
}
