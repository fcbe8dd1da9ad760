/*
 * Drives a CueHttpServer on an ephemeral loopback port and compares its answers byte for byte.
 * Covered are the /state snapshot, the CORS preflight, the route table with its fallback to the
 * web page, the chat, join, users and unread endpoints, and the 400 and 503 answers. The
 * HttpServerTest fixture gives the server a CommsModel clocked by the hand-moved nowMs, and a
 * state getter that copies state under stateLock. Tests change both on the test thread while the
 * server reads them on its own. Timing tests measure the read wait, request deadline, request size
 * limit and stopping against the server's constants. Later tests cover field limits, non-finite
 * numbers, the crew-address hook, the hooks' thread, a taken port and the processor's own server.
 */
#include "HttpTestClient.h"
#include "TestHelpers.h"

#include "comms/CueHttpServer.h"
#include "comms/WebAssets.h"
#include "plugin/PluginProcessor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <regex>
#include <thread>

using namespace vexora;
using namespace vexora::test;

namespace
{
// The model's clock at the start of every test. /users reports lastSeen from it, so joins are
// stamped with this value until a test moves nowMs.
constexpr juce::int64 startMs = 1'760'000'000'000;

// What a default LiveState serialises to, 194 bytes. Bars keep three decimals and beats two, so
// number formatting is part of every comparison against it.
const std::string initialState =
    R"({"playing":false,"cuePlaying":false,"songName":"","songIndex":0,"currentSection":"","currentBar":1,"currentBeat":1,"bpm":120.0,"nextCueName":"","barsUntilSection":0.000,"beatsUntilSection":0.00})";

// The server's whole answer to a request it cannot parse or refuses, with an empty body.
const std::string badRequest = "HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

const std::string json = "application/json; charset=utf-8";
const std::string html = "text/html; charset=utf-8";

/** The 200 answer as phones receive it. */
std::string okAnswer (const std::string& contentType, const std::string& body)
{
    // Headers in the server's exact order. Content-Length is the body's byte count, not its
    // character count.
    return "HTTP/1.0 200 OK\r\nContent-Type: " + contentType + "\r\nContent-Length: " + std::to_string (body.size())
           + "\r\nCache-Control: no-cache\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: GET, POST, OPTIONS"
             "\r\nAccess-Control-Allow-Headers: Content-Type\r\nConnection: close\r\n\r\n"
           + body;
}

std::string assetBytes (const char* route)
{
    // The embedded bytes the server sends for a route.
    const auto a = getWebAsset (route);
    return std::string (a.data, a.size);
}

std::string get (const std::string& target)
{
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n";
}

std::string post (const std::string& target, const std::string& body)
{
    // Content-Length counts the body's bytes, which is the count the server reads up to.
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: "
           + std::to_string (body.size()) + "\r\n\r\n" + body;
}

std::vector<int> messageIds (const std::string& body)
{
    std::vector<int> ids;
    // Collects every numeric id in body order, so a test compares both which messages came back
    // and their order.
    const std::regex idPattern ("\"id\":([0-9]+)");
    for (auto it = std::sregex_iterator (body.begin(), body.end(), idPattern); it != std::sregex_iterator(); ++it)
        ids.push_back (std::stoi ((*it)[1]));
    return ids;
}

/** Runs curl against the server and returns what it printed (with -i: the head as received). */
std::string curl (const juce::StringArray& args)
{
    // --noproxy keeps any proxy set in the environment away from loopback, and --max-time bounds a
    // hung request at ten seconds.
    juce::StringArray command { "curl", "--silent", "--show-error", "--noproxy", "*", "--max-time", "10" };
    command.addArray (args);

    juce::ChildProcess process;
    // If curl cannot start, the returned sentence equals no expected answer, so the comparison
    // fails instead of passing.
    if (! process.start (command, juce::ChildProcess::wantStdOut))
        return "curl did not start";

    std::string out;
    char chunk[4096];
    for (;;)
    {
        // Reads until the process closes its output, which returns zero or less.
        const auto n = process.readProcessOutput (chunk, (int) sizeof (chunk));
        if (n <= 0)
            break;
        out.append (chunk, (size_t) n);
    }
    process.waitForProcessToFinish (10000);
    return out;
}

juce::uint32 elapsedSince (juce::uint32 start)
{
    // Unsigned subtraction stays correct across a wrap of the millisecond counter.
    return juce::Time::getMillisecondCounter() - start;
}

//==============================================================================
/** A server on an ephemeral loopback port, over a model on a hand-moved clock. */
struct HttpServerTest : public ::testing::Test
{
    // Every test starts with the shipped request deadline. Tests that need a shorter one call
    // start again.
    HttpServerTest() { start (CueHttpServer::defaultRequestDeadlineMs); }

    void start (int requestDeadlineMs)
    {
        // Destroys the previous server before building the next, so only one runs and port is read
        // from the new one.
        server.reset();
        server = std::make_unique<CueHttpServer> (
            model,
            [this]
            {
                const juce::ScopedLock sl (stateLock);
                return state;
            },
            0,
            requestDeadlineMs);
        server->startThread();
        // Port 0 lets the system choose, so tests wait until the server reports the port it bound.
        waitUntil ([this]
                   { return server->getBoundPort() > 0; });
        port = server->getBoundPort();
    }

    std::string url (const std::string& target) const
    {
        return "http://127.0.0.1:" + std::to_string (port) + target;
    }

    std::string ask (const std::string& request) const
    {
        return sendRequest (port, request);
    }

    // Atomic, because the model reads it on the server thread while tests advance it.
    std::atomic<juce::int64> nowMs { startMs };
    CommsModel model { [this]
                       { return nowMs.load(); } };
    juce::CriticalSection stateLock;
    LiveState state;
    std::unique_ptr<CueHttpServer> server;
    int port = -1;
};
} // namespace

//==============================================================================
TEST_F (HttpServerTest, InitialStateIsServedByteForByte)
{
    ASSERT_GT (port, 0);

    const auto expected = "HTTP/1.0 200 OK\r\n"
                          "Content-Type: application/json; charset=utf-8\r\n"
                          "Content-Length: 194\r\n"
                          "Cache-Control: no-cache\r\n"
                          "Access-Control-Allow-Origin: *\r\n"
                          "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
                          "Access-Control-Allow-Headers: Content-Type\r\n"
                          "Connection: close\r\n"
                          "\r\n"
                          + initialState;
    // Guards the literal: if initialState changes length, the hand-written Content-Length above
    // must change with it.
    ASSERT_EQ (initialState.size(), 194u);

    EXPECT_EQ (ask (get ("/state")), expected);
    // With --include curl prints the head as received, so a second client agrees byte for byte.
    // Without it only the body is printed, and the query string leaves the route unchanged.
    EXPECT_EQ (curl ({ "--include", url ("/state") }), expected);
    EXPECT_EQ (curl ({ "--http1.0", url ("/state?t=1") }), initialState);
}

TEST_F (HttpServerTest, StateFollowsTheSnapshot)
{
    {
        const juce::ScopedLock sl (stateLock);
        state.livePlaying = true;
        state.liveSong = juce::String::fromUTF8 ("Caf\xc3\xa9 \"Live\"");
        state.liveBpm = 128.0;
        state.liveBarsUntil = -1.0;
        state.liveBeatsUntil = 6.5;
        state.liveNextCue = "CHORUS";
    }

    const HttpAnswer answer (ask (get ("/state")));
    EXPECT_EQ (answer.body,
               "{\"playing\":true,\"cuePlaying\":false,\"songName\":\"Caf\xc3\xa9 \\\"Live\\\"\",\"songIndex\":0,"
               "\"currentSection\":\"\",\"currentBar\":1,\"currentBeat\":1,\"bpm\":128.0,\"nextCueName\":\"CHORUS\","
               "\"barsUntilSection\":0.000,\"beatsUntilSection\":6.50}");
    EXPECT_EQ (answer.header ("Content-Length"), std::to_string (answer.body.size()));
}

TEST_F (HttpServerTest, OptionsAnswersEmptyWithCorsHeaders)
{
    const std::string expected = "HTTP/1.0 200 OK\r\n"
                                 "Content-Type: text/plain\r\n"
                                 "Content-Length: 0\r\n"
                                 "Cache-Control: no-cache\r\n"
                                 "Access-Control-Allow-Origin: *\r\n"
                                 "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
                                 "Access-Control-Allow-Headers: Content-Type\r\n"
                                 "Connection: close\r\n"
                                 "\r\n";

    // Any target gets the same empty preflight answer, with or without a query string.
    for (const auto* target : { "/msg", "/state", "/anything?x=1" })
        EXPECT_EQ (ask (std::string ("OPTIONS ") + target + " HTTP/1.1\r\nOrigin: http://phone\r\n"
                                                            "Access-Control-Request-Method: POST\r\n\r\n"),
                   expected)
            << target;

    EXPECT_EQ (curl ({ "--include", "--request", "OPTIONS", "--header", "Origin: http://phone", url ("/msg") }), expected);
}

TEST_F (HttpServerTest, RoutesFollowTheTableFirstMatchWins)
{
    struct Case
    {
        std::string request;
        std::string contentType;
        std::string body;
    };

    // Anything unmatched, PUT, DELETE, a lower-case method and a POST to /state all get the page.
    // Matching is by prefix, so /stateful serves the state, /users/all the users, and /msgs?x=1
    // counts as a chat post.
    const Case cases[] = {
        { get ("/"), html, assetBytes ("/") },
        { get ("/no-such-page"), html, assetBytes ("/") },
        { get ("/index.html?from=qr"), html, assetBytes ("/") },
        { get ("/msg"), html, assetBytes ("/") },
        { "PUT /state HTTP/1.1\r\n\r\n", html, assetBytes ("/") },
        { "DELETE /msg HTTP/1.1\r\n\r\n", html, assetBytes ("/") },
        { "get /state HTTP/1.1\r\n\r\n", html, assetBytes ("/") },
        { post ("/state", "{}"), html, assetBytes ("/") },
        // "/messages" does not start with "/msg": a POST there is not a chat post.
        { post ("/messages", R"({"fromId":"a7","text":"misrouted"})"), html, assetBytes ("/") },
        { get ("/manifest.json"), "application/manifest+json; charset=utf-8", assetBytes ("/manifest.json") },
        { get ("/icon.svg"), "image/svg+xml; charset=utf-8", assetBytes ("/icon.svg") },
        { get ("/sw.js"), "application/javascript; charset=utf-8", assetBytes ("/sw.js") },
        { get ("/sw.js?v=2"), "application/javascript; charset=utf-8", assetBytes ("/sw.js") },
        { get ("/qrcode.js"), "application/javascript; charset=utf-8", assetBytes ("/qrcode.js") },
        { get ("/messages"), json, R"({"messages":[]})" },
        { get ("/users"), json, R"({"users":[]})" },
        { get ("/users/all"), json, R"({"users":[]})" },
        { get ("/stateful"), json, initialState },
        { post ("/unread", R"({"fromId":"a7","channels":"general","since":"0"})"), json, R"({"counts":{"general":0}})" },
        { post ("/join", R"({"id":"","role":"FOH"})"), json, R"({"ok":true})" },
        { post ("/msg", R"({"fromId":"","text":"   "})"), json, R"({"ok":true})" },
        { post ("/msgs?x=1", R"({"fromId":"","text":""})"), json, R"({"ok":true})" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (ask (c.request), okAnswer (c.contentType, c.body)) << c.request;

    // The empty id and the blank text were answered ok, yet nothing was stored.
    EXPECT_TRUE (model.getChatMessages ({}, 0).empty());
    EXPECT_TRUE (model.getUsers().empty());
}

TEST_F (HttpServerTest, RequestsWithoutMethodAndTargetGetTheBadRequestAnswer)
{
    // Each request lacks a method, a target or the protocol version; a bare blank line counts too.
    for (const auto* request : { "HELLO\r\n\r\n", "GET\r\n\r\n", "GET /state\r\n\r\n", "\r\n\r\n" })
        EXPECT_EQ (ask (request), badRequest) << request;
}

TEST_F (HttpServerTest, SilentClientGetsTheBadRequestAnswerAfterTheReadWait)
{
    // The client connects and sends nothing. The 50 ms allowance covers the counter's coarseness.
    const auto start = juce::Time::getMillisecondCounter();
    RawHttpClient client;
    ASSERT_TRUE (client.connect (port));

    EXPECT_EQ (client.readToEnd(), badRequest);
    EXPECT_TRUE (client.closedByServer);
    EXPECT_GE (elapsedSince (start), (juce::uint32) CueHttpServer::readWaitMs - 50);
}

TEST_F (HttpServerTest, MessagesAreReadPerChannelAboveSince)
{
    // Ids 1 to 6 go to general, 7 to a direct channel, 8 to a channel with a space, and 9 back to
    // general.
    for (int i = 1; i <= 6; ++i)
        model.postMessage ("a7", "FOH", "Sam", "general", "g" + juce::String (i), false);
    model.postMessage ("a7", "FOH", "Sam", "dm:a7_b1", "direct", false); // 7
    model.postMessage ("b1", "LX", "Kim", "big room", "spaced", false);  // 8
    model.postMessage ("b1", "LX", "Kim", "general", "g9", false);       // 9

    struct Case
    {
        std::string target;
        std::vector<int> ids;
    };

    // since is exclusive (since=9 returns nothing), and a since that is not a number counts as 0.
    // An empty or absent channel means general. %3A, + and %20 are decoded. Channel names match
    // case by case.
    const Case cases[] = {
        { "/messages?channel=&since=5", { 6, 9 } },
        { "/messages?since=5", { 6, 9 } },
        { "/messages?channel=dm%3Aa7_b1", { 7 } },
        { "/messages?channel=big+room&since=0", { 8 } },
        { "/messages?channel=big%20room", { 8 } },
        { "/messages?channel=general&since=9", {} },
        { "/messages?channel=general&since=abc", { 1, 2, 3, 4, 5, 6, 9 } },
        { "/messages?channel=General", {} },
    };

    for (const auto& c : cases)
    {
        const HttpAnswer answer (ask (get (c.target)));
        EXPECT_EQ (answer.header ("Content-Type"), json);
        EXPECT_EQ (messageIds (answer.body), c.ids) << c.target;
    }

    EXPECT_EQ (HttpAnswer (ask (get ("/messages?channel=general&since=9"))).body, R"({"messages":[]})");
    // The served body is exactly the model's own JSON for the decoded channel name.
    EXPECT_EQ (HttpAnswer (ask (get ("/messages?channel=dm%3Aa7_b1"))).body, model.buildMessagesJson ("dm:a7_b1", 0).toStdString());
}

TEST_F (HttpServerTest, PostedMessagesKeepTheirFieldsAndPresetIsTrueOnlyForTrue)
{
    struct Case
    {
        std::string presetField;
        bool preset;
    };

    // Only the JSON literal true or the string "true" sets preset, spaces allowed. 1, "yes", True
    // and a missing field all leave it false.
    const Case cases[] = {
        { R"("preset":true)", true },
        { R"("preset":"true")", true },
        { R"("preset": true })", true },
        { R"("preset":1)", false },
        { R"("preset":"yes")", false },
        { R"("preset":True)", false },
        { R"("other":true)", false },
    };

    for (const auto& c : cases)
    {
        const auto body = R"({"fromId":"a7","role":"FOH","name":"Sam","channel":"musicians","text":"Vocals up",)" + c.presetField + "}";
        EXPECT_EQ (HttpAnswer (ask (post ("/msg", body))).body, R"({"ok":true})");

        // back() is the message just posted, since each case appends one.
        const auto stored = model.getChatMessages ({}, 0).back();
        EXPECT_EQ (stored.preset, c.preset) << c.presetField;
        EXPECT_EQ (stored.fromId, "a7");
        EXPECT_EQ (stored.role, "FOH");
        EXPECT_EQ (stored.name, "Sam");
        EXPECT_EQ (stored.channel, "musicians");
        EXPECT_EQ (stored.text, "Vocals up");
    }
}

TEST_F (HttpServerTest, JoinUsersAndUnreadOverHttp)
{
    EXPECT_EQ (HttpAnswer (ask (post ("/join", R"({"id":"a7","role":"FOH","name":"Sam"})"))).body, R"({"ok":true})");
    // lastSeen is the model clock at the moment of the join.
    EXPECT_EQ (HttpAnswer (ask (get ("/users"))).body,
               R"({"users":[{"id":"a7","role":"FOH","name":"Sam","lastSeen":1760000000000}]})");

    // An empty channel files the message in general. a7's own message there is not unread for a7,
    // so general shows 1, and musicians, with nothing posted, 0. since holds one value per listed
    // channel.
    ask (post ("/msg", R"({"fromId":"b1","role":"DRUMS","name":"","channel":"","text":"count me"})"));
    ask (post ("/msg", R"({"fromId":"a7","role":"FOH","name":"Sam","channel":"general","text":"mine"})"));
    EXPECT_EQ (HttpAnswer (ask (post ("/unread", R"({"fromId":"a7","channels":"general,musicians","since":"0,0"})"))).body,
               R"({"counts":{"general":1,"musicians":0}})");

    // 31 s without a join drops a7 from the list.
    nowMs += 31'000;
    EXPECT_EQ (HttpAnswer (ask (get ("/users"))).body, R"({"users":[]})");

    // A new join brings a7 back with the new role and a lastSeen 31 s later.
    ask (post ("/join", R"({"id":"a7","role":"MON","name":"Sam"})"));
    EXPECT_EQ (HttpAnswer (ask (get ("/users"))).body,
               R"({"users":[{"id":"a7","role":"MON","name":"Sam","lastSeen":1760000031000}]})");
}

//==============================================================================
TEST_F (HttpServerTest, LowerCaseContentLengthAndABodyInTwoPackets)
{
    const std::string body = R"({"fromId":"a7","role":"FOH","name":"Sam","channel":"general","text":"arrives in two parts"})";
    // Splits mid-body, so the first packet ends inside the JSON.
    const auto split = body.size() / 2;

    RawHttpClient client;
    ASSERT_TRUE (client.connect (port));
    // The header name is lower case; the stored text below shows it was still taken as the length.
    ASSERT_TRUE (client.send ("POST /msg HTTP/1.1\r\ncontent-length: " + std::to_string (body.size()) + "\r\n\r\n" + body.substr (0, split)));

    // The second packet comes well within the server's read wait.
    std::this_thread::sleep_for (std::chrono::milliseconds (CueHttpServer::readWaitMs / 3));
    ASSERT_TRUE (client.send (body.substr (split)));

    EXPECT_EQ (HttpAnswer (client.readToEnd()).body, R"({"ok":true})");

    const auto messages = model.getChatMessages ({}, 0);
    ASSERT_EQ (messages.size(), 1u);
    EXPECT_EQ (messages[0].text, "arrives in two parts");
}

TEST_F (HttpServerTest, MultiByteBodyIsCompleteAtItsByteCount)
{
    // Two-, three- and four-byte UTF-8 sequences; the last holds two four-byte characters.
    const std::string texts[] = {
        "Caf\xc3\xa9",
        "\xe2\x9c\x93 ready",
        "\xf0\x9f\x8e\xb8\xf0\x9f\x8e\xb8",
    };

    for (const auto& text : texts)
    {
        const auto body = R"({"fromId":"a7","channel":"general","text":")" + text + "\"}";

        // The connection stays open, so only the byte count can end the request early.
        RawHttpClient client;
        ASSERT_TRUE (client.connect (port));
        const auto start = juce::Time::getMillisecondCounter();
        ASSERT_TRUE (client.send (post ("/msg", body)));

        EXPECT_EQ (HttpAnswer (client.readToEnd()).body, R"({"ok":true})");
        // The answer comes before the read wait ends, so the server stopped at the byte count
        // rather than waiting for characters.
        EXPECT_LT (elapsedSince (start), (juce::uint32) CueHttpServer::readWaitMs) << text;
        EXPECT_EQ (model.getChatMessages ({}, 0).back().text, juce::String::fromUTF8 (text.c_str()));
    }
}

TEST_F (HttpServerTest, ResponseContentLengthCountsUtf8Bytes)
{
    // One é in the name, one in the text and a four-byte character in the text: 1 + 1 + 3 bytes
    // beyond one byte per character.
    model.postMessage ("a7", "FOH", juce::CharPointer_UTF8 ("Ren\xc3\xa9"), "general", juce::CharPointer_UTF8 ("caf\xc3\xa9 \xf0\x9f\x8e\xb8"), false);

    const HttpAnswer answer (ask (get ("/messages?channel=general&since=0")));
    // Decoded so that characters can be counted against the body's bytes.
    const auto text = juce::String::fromUTF8 (answer.body.data(), (int) answer.body.size());

    EXPECT_EQ (answer.header ("Content-Length"), std::to_string (answer.body.size()));
    EXPECT_EQ (answer.body.size(), (size_t) text.length() + 1 + 1 + 3); // é, é and the 4-byte guitar
    EXPECT_NE (answer.body.find ("caf\xc3\xa9 \xf0\x9f\x8e\xb8"), std::string::npos);
}

TEST_F (HttpServerTest, ReadingStopsOnceMoreThan65535BytesArrived)
{
    // A head that never ends, exactly one byte over the limit.
    std::string request = "GET /state HTTP/1.1\r\nX-Padding: ";
    // Pads the head to exactly maxRequestBytes + 1 bytes with no blank line, so only the size
    // limit can end the read.
    request.append ((size_t) CueHttpServer::maxRequestBytes + 1 - request.size(), 'a');

    RawHttpClient client;
    ASSERT_TRUE (client.connect (port));
    const auto start = juce::Time::getMillisecondCounter();
    ASSERT_TRUE (client.send (request));

    // The request line had already arrived, so the answer is the state, and it comes before the
    // read wait would end.
    EXPECT_EQ (HttpAnswer (client.readToEnd()).body, initialState);
    EXPECT_LT (elapsedSince (start), (juce::uint32) CueHttpServer::readWaitMs);
}

TEST_F (HttpServerTest, TricklingClientIsAnsweredWithWhatArrivedAtTheRequestDeadline)
{
    constexpr int deadlineMs = 1500;
    start (deadlineMs);

    struct Case
    {
        std::string sentAtOnce;
        std::string trickled;
        std::string expected;
    };

    // At one byte per 0.7 s and a 1500 ms deadline, bytes go out at 0, 700 and 1400 ms. The first
    // case therefore holds only "GET" at the deadline and gets the 400. The second sent its
    // request line at once, so its unfinished header still yields the state.
    const Case cases[] = {
        { "", "GET /state HTTP/1.1\r\nHost: x\r\n\r\n", badRequest },
        { "GET /state HTTP/1.1\r\n", "X-Slow: 0123456789\r\n\r\n", okAnswer (json, initialState) },
    };

    for (const auto& c : cases)
    {
        RawHttpClient slow;
        ASSERT_TRUE (slow.connect (port));
        const auto start = juce::Time::getMillisecondCounter();
        ASSERT_TRUE (slow.send (c.sentAtOnce));

        // One byte every 0.7 s: each read wait is satisfied, but the whole request never is.
        std::atomic<bool> stop { false };
        // Stops on the flag, or when a send fails after the server has closed.
        std::thread trickler ([&]
                              {
                                  for (auto ch : c.trickled)
                                  {
                                      if (stop || ! slow.send (std::string (1, ch)))
                                          return;
                                      juce::WaitableEvent().wait (700);
                                  } });

        const auto answer = slow.readToEnd (10000);
        const auto elapsed = elapsedSince (start);
        stop = true;
        trickler.join();

        EXPECT_EQ (answer, c.expected);
        // At least the deadline, less 50 ms for counter coarseness, and less than one more read
        // wait after it.
        EXPECT_GE (elapsed, (juce::uint32) deadlineMs - 50);
        EXPECT_LT (elapsed, (juce::uint32) (deadlineMs + CueHttpServer::readWaitMs));

        // The server is free again at once.
        EXPECT_EQ (HttpAnswer (ask (get ("/state"))).body, initialState);
    }
}

TEST_F (HttpServerTest, AClientStillSendingWhenAnsweredGetsTheWholeAnswer)
{
    // Answered at the deadline with its head unfinished, the client sends one
    // more byte before it reads. Had the server closed outright, that byte
    // would be answered with a reset, and the client would see the reset
    // instead of the answer waiting for it.
    start (500);

    for (int i = 0; i < 2; ++i)
    {
        RawHttpClient client;
        ASSERT_TRUE (client.connect (port));
        ASSERT_TRUE (client.send ("GET /state HTTP/1.1\r\nX-Slow: "));
        // The server has answered and let go of the connection before the extra byte is sent.
        ASSERT_TRUE (waitUntil ([this]
                                { return server->getOpenConnections() == 0; }));

        ASSERT_TRUE (client.send ("x"));
        juce::Thread::sleep (100); // a phone slow to read: a reset would have come back by now

        EXPECT_EQ (client.readToEnd (5000), okAnswer (json, initialState)) << "attempt " << i;
    }
}

TEST_F (HttpServerTest, ClientThatResetsBeforeTheAnswerDoesNotStopTheServer)
{
    // Three times, so the server is shown to survive repeated dead sockets.
    for (int i = 0; i < 3; ++i)
    {
        // The body never comes; the reset ends the read and the answer meets a dead socket.
        RawHttpClient client;
        ASSERT_TRUE (client.connect (port));
        ASSERT_TRUE (client.send ("POST /msg HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"text\":"));
        client.reset();
    }

    EXPECT_EQ (HttpAnswer (ask (get ("/state"))).body, initialState);
}

TEST_F (HttpServerTest, StoppingDoesNotWaitForASlowClient)
{
    bool stoppedAfterThread = false;
    // A raw pointer for the hook, since server is reset before the checks below.
    auto* const raw = server.get();
    // Records whether the server thread had already ended when the hook ran.
    server->onStopped = [raw, &stoppedAfterThread]
    { stoppedAfterThread = ! raw->isThreadRunning(); };

    RawHttpClient slow;
    ASSERT_TRUE (slow.connect (port));
    // An unfinished head, so the server is still reading when it is asked to stop.
    ASSERT_TRUE (slow.send ("GET /state HTTP/1.1\r\n"));

    std::atomic<bool> stop { false };
    std::thread trickler ([&]
                          {
                              // A byte every 300 ms satisfies each read wait, so only stopping can
                              // end the exchange.
                              while (! stop && slow.send ("x"))
                                  juce::WaitableEvent().wait (300); });

    // Stop is asked only once the server is inside this client's exchange.
    ASSERT_TRUE (waitUntil ([this]
                            { return server->isHandlingClient(); }));

    const auto start = juce::Time::getMillisecondCounter();
    server->stopThread (CueHttpServer::stopTimeoutMs);
    const auto elapsed = elapsedSince (start);
    server.reset();

    stop = true;
    trickler.join();

    // Well under stopTimeoutMs, so the stop did not wait out the slow client.
    EXPECT_LT (elapsed, (juce::uint32) CueHttpServer::stopTimeoutMs / 2);
    EXPECT_TRUE (stoppedAfterThread);
    EXPECT_EQ (slow.readToEnd (2000), ""); // closed without an answer
}

//==============================================================================
namespace
{
/** Clients that misbehave beside the phones, each on its own thread. */
struct BadClients
{
    BadClients (int port, int silent, int tricklers)
    {
        // Silent clients connect and send nothing, staying open until the test reads them.
        for (int i = 0; i < silent; ++i)
        {
            auto c = std::make_unique<RawHttpClient>();
            c->connect (port);
            idle.push_back (std::move (c));
        }

        for (int i = 0; i < tricklers; ++i)
            threads.emplace_back ([this, port]
                                  {
                                      // One byte every 100 ms of a head that never ends; reconnects when cut off.
                                      while (! stop)
                                      {
                                          RawHttpClient c;
                                          // A failed connect or first send starts the loop again
                                          // at once.
                                          if (! c.connect (port) || ! c.send ("GET /state HTTP/1.1\r\n"))
                                              continue;
                                          while (! stop && c.send ("x"))
                                              juce::WaitableEvent().wait (100);
                                      } });
    }

    // Stops and joins the tricklers. The silent clients close when idle is destroyed after this
    // body.
    ~BadClients()
    {
        stop = true;
        for (auto& t : threads)
            t.join();
    }

    std::vector<std::unique_ptr<RawHttpClient>> idle;
    std::vector<std::thread> threads;
    std::atomic<bool> stop { false };
};
} // namespace

TEST_F (HttpServerTest, SilentAndTricklingClientsCostOnlyTheirOwnConnection)
{
    // A bound well below the read wait (800 ms) and the request deadline (3 s)
    // that one bad client used to cost every other request.
    constexpr juce::uint32 boundMs = CueHttpServer::readWaitMs / 2;

    struct Case
    {
        const char* what;
        int silent;
        int tricklers;
    };

    const Case cases[] = {
        { "one silent client", 1, 0 },
        { "one trickling client", 0, 1 },
        { "five of each", 5, 5 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        BadClients bad (port, c.silent, c.tricklers);
        // Measures only once every bad client holds a connection.
        ASSERT_TRUE (waitUntil ([&]
                                { return server->getOpenConnections() >= c.silent + c.tricklers; }));

        // Requests for well over a read wait, so that bad clients' reads are
        // pending (and expiring) throughout.
        const auto until = juce::Time::getMillisecondCounter() + (juce::uint32) CueHttpServer::readWaitMs * 2;
        int asked = 0;

        while (juce::Time::getMillisecondCounter() < until)
        {
            const auto start = juce::Time::getMillisecondCounter();
            EXPECT_EQ (ask (get ("/state")), okAnswer (json, initialState));
            // ASSERT ends this case at the first slow request, rather than repeating the failure
            // through the loop.
            ASSERT_LT (elapsedSince (start), boundMs) << "request " << asked;
            ++asked;
            juce::WaitableEvent().wait (20);
        }

        // The silent ones still get their 400 after the read wait.
        for (auto& idle : bad.idle)
            EXPECT_EQ (idle->readToEnd(), badRequest);
    }
}

TEST_F (HttpServerTest, ConnectionsBeyondTheCapGetTheServiceUnavailableAnswer)
{
    // Three places, few enough to fill with three silent clients.
    constexpr int cap = 3;
    server.reset();
    // The fifth argument is the connection cap; the rest match start().
    server = std::make_unique<CueHttpServer> (
        model,
        [this]
        {
            const juce::ScopedLock sl (stateLock);
            return state;
        },
        0,
        CueHttpServer::defaultRequestDeadlineMs,
        cap);
    server->startThread();
    ASSERT_TRUE (waitUntil ([this]
                            { return server->getBoundPort() > 0; }));
    port = server->getBoundPort();

    // Three silent clients take every place.
    BadClients silent (port, cap, 0);
    ASSERT_TRUE (waitUntil ([&]
                            { return server->getOpenConnections() == cap; }));

    const auto start = juce::Time::getMillisecondCounter();
    // The fourth connection gets the 503 with Retry-After: 1 at once, without waiting for a place.
    EXPECT_EQ (ask (get ("/state")), "HTTP/1.0 503 Service Unavailable\r\nContent-Length: 0\r\nRetry-After: 1\r\nConnection: close\r\n\r\n");
    EXPECT_LT (elapsedSince (start), (juce::uint32) CueHttpServer::readWaitMs / 2);
    // The refused connection does not count among the open ones.
    EXPECT_EQ (server->getOpenConnections(), cap);

    // The silent ones are answered after their read wait, and their places are free again.
    for (auto& idle : silent.idle)
        EXPECT_EQ (idle->readToEnd(), badRequest);
    ASSERT_TRUE (waitUntil ([&]
                            { return server->getOpenConnections() == 0; }));
    EXPECT_EQ (ask (get ("/state")), okAnswer (json, initialState));
}

TEST_F (HttpServerTest, FieldsOverTheirLimitsOrWithControlCharactersAreRefused)
{
    // Repeats c n times; with a two-byte c the result has n characters but 2n bytes.
    const auto chars = [] (int n, const char* c = "a")
    {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += c;
        return s;
    };
    const auto join = [] (const std::string& id, const std::string& role, const std::string& name)
    { return post ("/join", R"({"id":")" + id + R"(","role":")" + role + R"(","name":")" + name + R"("})"); };
    const auto msg = [] (const std::string& fromId, const std::string& role, const std::string& name, const std::string& channel)
    { return post ("/msg", R"({"fromId":")" + fromId + R"(","role":")" + role + R"(","name":")" + name + R"(","channel":")" + channel + R"(","text":"hi"})"); };
    const auto unread = [] (const std::string& fromId, const std::string& channels)
    { return post ("/unread", R"({"fromId":")" + fromId + R"(","channels":")" + channels + R"(","since":"0"})"); };

    const auto e = "\xc3\xa9"; // one character, two bytes: limits count characters
    // "dm:", two 64-character ids and an underscore make 132 characters, within a channel's 140.
    const auto dm = "dm:" + chars (64, "a") + "_" + chars (64, "b");

    struct Case
    {
        std::string request;
        bool accepted;
    };

    // The cases give the limits: id 64 characters, role 16, name 40, channel 140. They count
    // characters, since 40 é (80 bytes) is accepted. A JSON escape that decodes to a control
    // character is refused like the raw byte, as are DEL and the C1 next line.
    const Case cases[] = {
        { join (chars (64), "FOH", "Sam"), true },
        { join (chars (65), "FOH", "Sam"), false },
        { join ("a7", chars (16), "Sam"), true },
        { join ("a7", chars (17), "Sam"), false },
        { join ("a7", "FOH", chars (40, e)), true },
        { join ("a7", "FOH", chars (41)), false },
        { join ("a7", "FOH", "Sam\\nSmith"), false }, // an escaped line feed
        { join ("a7", "FOH", "Sam\x01"), false },     // a raw C0 byte
        { join ("a7", "FOH", "Sam\x7f"), false },     // DEL
        { join ("a7", "FOH", "Sam\xc2\x85"), false }, // C1 next line
        { join ("a7\\t", "FOH", "Sam"), false },
        { join ("a7", "F\\rH", "Sam"), false },
        { msg (chars (64), "FOH", "Sam", dm), true },
        { msg (chars (65), "FOH", "Sam", "general"), false },
        { msg ("a7", chars (17), "Sam", "general"), false },
        { msg ("a7", "FOH", chars (41), "general"), false },
        { msg ("a7", "FOH", "Sam", chars (140, e)), true },
        { msg ("a7", "FOH", "Sam", chars (141)), false },
        { msg ("a7", "FOH", "Sam", "gen\\neral"), false },
    };

    // Everything stored, so that a refused request can be seen to change nothing.
    const auto stored = [this]
    {
        // Users with id, role and name, then the message count. Each accepted case changes one of
        // them: a new user, a new name or a new message.
        juce::String all;
        for (const auto& u : model.getUsers())
            all << u.id << "|" << u.role << "|" << u.name << "\n";
        return all + juce::String ((int) model.getChatMessages ({}, 0).size());
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.request);
        const auto before = stored();

        if (c.accepted)
        {
            EXPECT_EQ (ask (c.request), okAnswer (json, R"({"ok":true})"));
            EXPECT_NE (stored(), before);
        }
        else
        {
            EXPECT_EQ (ask (c.request), badRequest);
            EXPECT_EQ (stored(), before) << "stores nothing";
        }
    }

    // A direct channel of two of the longest ids fits, and is counted.
    EXPECT_EQ (HttpAnswer (ask (unread (chars (64, "b"), "general," + dm))).body, R"({"counts":{"general":0,")" + dm + R"(":1}})");
    // /unread keeps the same limits: an over-long fromId or channel, or an escaped tab in a
    // channel, gets the 400.
    EXPECT_EQ (ask (unread (chars (65), "general")), badRequest);
    EXPECT_EQ (ask (unread ("a7", "general," + chars (141))), badRequest);
    EXPECT_EQ (ask (unread ("a7", "general,gen\\teral")), badRequest);
}

TEST_F (HttpServerTest, NumbersThatAreNotFiniteKeepTheLastGoodValue)
{
    const auto inf = std::numeric_limits<double>::infinity();
    const auto nan = std::numeric_limits<double>::quiet_NaN();

    const auto setNumbers = [this] (double bpm, double barsUntil, double beatsUntil)
    {
        const juce::ScopedLock sl (stateLock);
        state.liveBpm = bpm;
        state.liveBarsUntil = barsUntil;
        state.liveBeatsUntil = beatsUntil;
    };
    const auto numbers = [this]
    {
        const auto body = HttpAnswer (ask (get ("/state"))).body;
        // Captures bpm, barsUntilSection and beatsUntilSection. On no match the whole body is
        // returned, so the failure message shows it.
        const std::regex pattern (R"("bpm":([^,]*),.*"barsUntilSection":([^,]*),"beatsUntilSection":([^}]*)\})");
        std::smatch m;
        return std::regex_search (body, m, pattern) ? m[1].str() + " " + m[2].str() + " " + m[3].str() : body;
    };

    struct Case
    {
        double bpm, barsUntil, beatsUntil;
        const char* served;
    };

    // Each field keeps its own last finite value: bpm stays 128.0 through three rows while finite
    // bars such as 2.25 go through. −inf bars keeps 2.250, whereas a finite −1.0 is served as
    // 0.000. A first snapshot with nothing finite serves the defaults.
    const Case cases[] = {
        { inf, nan, -inf, "120.0 0.000 0.00" }, // nothing good yet: a fresh snapshot's
        { 128.0, 2.5, 10.0, "128.0 2.500 10.00" },
        { inf, 2.25, nan, "128.0 2.250 10.00" },
        { -inf, -inf, inf, "128.0 2.250 10.00" },
        { nan, 1.0, 4.0, "128.0 1.000 4.00" },
        { 96.0, nan, nan, "96.0 1.000 4.00" },
    };

    for (const auto& c : cases)
    {
        setNumbers (c.bpm, c.barsUntil, c.beatsUntil);
        EXPECT_EQ (numbers(), c.served) << c.bpm << " " << c.barsUntil << " " << c.beatsUntil;
    }
}

TEST_F (HttpServerTest, CrewAddressIsServedForTheShareBox)
{
    // The fixture's server has no crewAddress hook, so both fields are empty.
    EXPECT_EQ (ask (get ("/crew-address")), okAnswer (json, R"({"url":"","lanUrl":""})")) << "no address known";

    std::atomic<int> calls { 0 };
    server.reset();
    server = std::make_unique<CueHttpServer> (model, nullptr, 0);
    // Counts its calls, so the test can see whether the server caches the address.
    server->crewAddress = [&calls]
    {
        ++calls;
        return CrewAddress { "http://vexora.local:8765", "http://192.168.1.20:8765" };
    };
    server->startThread();
    ASSERT_TRUE (waitUntil ([this]
                            { return server->getBoundPort() > 0; }));
    port = server->getBoundPort();

    const HttpAnswer answer (ask (get ("/crew-address")));
    EXPECT_EQ (answer.header ("Content-Type"), json);
    EXPECT_EQ (answer.body, R"({"url":"http://vexora.local:8765","lanUrl":"http://192.168.1.20:8765"})");
    EXPECT_EQ (HttpAnswer (ask (get ("/crew-address?t=1"))).body, answer.body);
    EXPECT_EQ (calls.load(), 2) << "asked afresh each time";
}

//==============================================================================
TEST (HttpServer, NamePublishingHooksRunOnTheServerThread)
{
    CommsModel model;
    auto server = std::make_unique<CueHttpServer> (
        model,
        []
        { return LiveState {}; },
        0);

    // Atomics, because the hooks write them on the server thread while the test thread reads them.
    std::atomic<int> listeningPort { 0 };
    std::atomic<int> checks { 0 };
    std::atomic<bool> hooksOnServerThread { true };
    std::atomic<juce::uint32> firstCheckAt { 0 };
    bool stoppedAfterThread = false;

    auto* const raw = server.get();
    server->onListening = [&, raw] (int p)
    {
        // Each hook checks that it runs on the server's own thread; once false, the flag stays
        // false.
        hooksOnServerThread = hooksOnServerThread && juce::Thread::getCurrentThread() == raw;
        listeningPort = p;
    };
    server->onAddressCheck = [&, raw]
    {
        hooksOnServerThread = hooksOnServerThread && juce::Thread::getCurrentThread() == raw;
        // Stamps only the first check, for the interval bound below.
        if (checks++ == 0)
            firstCheckAt = juce::Time::getMillisecondCounter();
    };
    server->onStopped = [&, raw]
    { stoppedAfterThread = ! raw->isThreadRunning(); };

    const auto started = juce::Time::getMillisecondCounter();
    server->startThread();

    ASSERT_TRUE (waitUntil ([&]
                            { return listeningPort.load() > 0; }));
    EXPECT_EQ (listeningPort.load(), server->getBoundPort());

    ASSERT_TRUE (waitUntil ([&]
                            { return checks.load() >= 1; },
                            CueHttpServer::addressCheckIntervalMs * 3));
    EXPECT_GE (firstCheckAt.load() - started, (juce::uint32) CueHttpServer::addressCheckIntervalMs - 50);

    // Destroying the server stops it, which runs onStopped.
    server.reset();
    EXPECT_TRUE (hooksOnServerThread);
    EXPECT_TRUE (stoppedAfterThread);
}

TEST (HttpServer, PortInUseEndsTheThreadQuietly)
{
    juce::StreamingSocket holder;
    // A listener holds an ephemeral port, so the server's bind to that port fails.
    ASSERT_TRUE (holder.createListener (0, "127.0.0.1"));

    CommsModel model;
    CueHttpServer server (model, {}, holder.getBoundPort());
    bool listening = false;
    server.onListening = [&listening] (int)
    { listening = true; };
    server.startThread();

    // The thread ends by itself, reports no port and never calls onListening.
    EXPECT_TRUE (waitUntil ([&server]
                            { return ! server.isThreadRunning(); }));
    EXPECT_EQ (server.getBoundPort(), -1);
    EXPECT_FALSE (listening);
}

TEST (HttpServer, ProcessorServesItsCommsModelAndLiveState)
{
    juce::TemporaryFile log;
    ProcessorOptions options;
    // Port 0 lets the processor's server take any free port. The name-publishing log goes to a
    // temporary file.
    options.httpPort = 0;
    options.bonjourLogFile = log.getFile();
    auto processor = std::make_unique<TempolisAudioProcessor> (options);

    ASSERT_TRUE (waitUntil ([&]
                            { return processor->getComms().getServer().getBoundPort() > 0; }));
    const auto port = processor->getComms().getServer().getBoundPort();

    // Only loopback in the test's namespace and no name service: the phones'
    // address is the loopback one, and the attempt is logged once.
    ASSERT_TRUE (waitUntil ([&]
                            { return processor->getComms().getMobileURL() == "http://127.0.0.1:" + juce::String (port); }));
    ASSERT_TRUE (waitUntil ([&]
                            { return log.getFile().loadFileAsString().contains (juce::String::fromUTF8 ("A-record vexora.local.\xe2\x86\x92"
                                                                                                        "0.0.0.0")); }));

    EXPECT_EQ (HttpAnswer (sendRequest (port, get ("/state"))).body, initialState);

    // Loopback is no address for phones: the share box falls back to the page's origin.
    EXPECT_EQ (HttpAnswer (sendRequest (port, get ("/crew-address"))).body, R"({"url":"","lanUrl":""})");

    LiveState s;
    s.liveBpm = 128.0;
    s.liveBarsUntil = -1.0;
    s.liveSong = "Opener";
    // A bars-until of −1 is served as 0.000, as the check below shows.
    processor->getSync().setLiveState (s);
    const auto stateBody = HttpAnswer (sendRequest (port, get ("/state"))).body;
    EXPECT_NE (stateBody.find ("\"songName\":\"Opener\""), std::string::npos);
    EXPECT_NE (stateBody.find ("\"bpm\":128.0"), std::string::npos);
    EXPECT_NE (stateBody.find ("\"barsUntilSection\":0.000"), std::string::npos);

    // An empty channel files the message in general, which the model lookup confirms.
    sendRequest (port, post ("/msg", R"({"fromId":"a7","role":"FOH","name":"Sam","channel":"","text":"hello"})"));
    const auto messages = processor->getComms().getModel().getChatMessages ("general", 0);
    ASSERT_EQ (messages.size(), 1u);
    EXPECT_EQ (messages[0].text, "hello");

    // A user joined on the model directly appears in /users, so the server reads the processor's
    // model.
    processor->getComms().getModel().joinUser ("b1", "LX", "Kim");
    EXPECT_NE (HttpAnswer (sendRequest (port, get ("/users"))).body.find ("\"id\":\"b1\""), std::string::npos);

    // Destroying the processor stops its server, so the port refuses connections afterwards.
    processor.reset();

    juce::StreamingSocket afterwards;
    EXPECT_FALSE (afterwards.connect ("127.0.0.1", port, 500));
}
