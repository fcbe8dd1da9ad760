/*
 * Tests the PIN-guarded control view routes on the crew HTTP server, and the reading of saved
 * stage control settings. ControlViewServer wires StageControlRoutes into a CueHttpServer through
 * its extraRoutes hook. It also sets the server's redaction and logging hooks, then waits for the
 * server thread to bind a port. Each request is sent as raw HTTP/1.0 text and split into a status
 * code and a body. The actions object records every call it is asked to make, so each test can
 * compare what the show was asked to do after every request.
 */
#include "HttpTestClient.h"
#include "RecordingStageActions.h"
#include "TestHelpers.h"

#include "comms/CueHttpServer.h"
#include "comms/StageControlRoutes.h"
#include "persistence/StateDocument.h"

#include <gtest/gtest.h>

using namespace vexora;
using namespace vexora::test;

namespace
{
/** The crew server on a loopback port with the control view's routes,
    carrying commands out on the server thread. */
struct ControlViewServer
{
    // The dispatcher runs each call at once, inside routes.answer. A command has therefore been
    // recorded by the time its reply arrives, so actions.calls() can be checked right after
    // request returns.
    explicit ControlViewServer (const juce::String& pin)
        : routes (actions, [] (std::function<void()> call)
                  { call(); })
        , server (
              model,
              []
              { return LiveState {}; },
              0)
    {
        // Set before startThread, so the very first request is already checked against this PIN.
        routes.setPin (pin);
        server.extraRoutes = [this] (const juce::String& m, const juce::String& t, const juce::String& r, const juce::String& p)
        { return routes.answer (m, t, r, p); };
        // Applied to the request text before onRequest sees it. The last checks of the first test
        // expect the PIN header value to be logged as "***".
        server.redactRequest = StageControlRoutes::withoutSecrets;
        server.onRequest = [this] (const juce::String& text)
        {
            // onRequest runs on the server thread while the test reads logged on its own thread,
            // so both sides take logMutex.
            const std::lock_guard<std::mutex> lock (logMutex);
            logged += text;
        };
        server.startThread();
        // The listener binds on the server thread, so getBoundPort stays at 0 or below until that
        // has happened.
        waitUntil ([&]
                   { return server.getBoundPort() > 0; });
    }

    /** Status code and body of one request. */
    std::pair<int, juce::String> request (const juce::String& method, const juce::String& path, const juce::String& pin, const juce::String& body = {})
    {
        // The PIN header is added only when pin is non-empty, so "" tests a request with no header
        // at all, not one with an empty value.
        auto text = method + " " + path + " HTTP/1.0\r\n";
        if (pin.isNotEmpty())
            text += juce::String (StageControlRoutes::pinHeader) + ": " + pin + "\r\n";
        // Content-Length counts UTF-8 bytes rather than characters.
        text += "Content-Length: " + juce::String ((int) body.getNumBytesAsUTF8()) + "\r\n\r\n" + body;

        const auto answer = juce::String::fromUTF8 (sendRequest (server.getBoundPort(), text.toStdString()).c_str());
        // The status is the number after the first space, e.g. "HTTP/1.0 403 ..." gives 403. The
        // body is everything after the blank line that ends the headers.
        return { answer.fromFirstOccurrenceOf (" ", false, false).getIntValue(), answer.fromFirstOccurrenceOf ("\r\n\r\n", false, false) };
    }

    // Declaration order is construction order: routes takes actions and server takes model, so
    // each must come after what it uses.
    RecordingActions actions;
    StageControlRoutes routes;
    CommsModel model;
    CueHttpServer server;
    std::mutex logMutex;
    juce::String logged;
};
} // namespace

TEST (StageControlRoutes, OnlyTheRightPinSeesTheViewAndChangesTheShow)
{
    ControlViewServer s ("2468");

    struct Case
    {
        const char* method;
        const char* path;
        const char* pin;
        const char* body;
        int status;
        const char* call; ///< what the show was asked, "" for nothing
    };
    // Rows run in order against one server, and recorded calls pile up across them. The expected
    // list after each row is therefore the previous list plus that row's call.
    const Case cases[] = {
        { "GET", "/md/view", "", "", 403, "" },
        { "GET", "/md/view", "2469", "", 403, "" },
        { "POST", "/md/command", "", R"({"command":"song/next"})", 403, "" },
        { "POST", "/md/command", "246", R"({"command":"song/next"})", 403, "" },
        { "POST", "/md/command", "2468", R"({"command":"song/next"})", 200, "song 2" },
        { "POST", "/md/command", "2468", R"({"command":"go","value":1})", 200, "go 1" },
        { "POST", "/md/command", "2468", R"({"command":"mute","value":true})", 200, "mute 1" },
        { "POST", "/md/command", "2468", R"({"command":"transport/play"})", 200, "play" },
        { "POST", "/md/command", "2468", R"({"command":"transport/locate","value":"Bridge"})", 200, "locate 2" },
        { "POST", "/md/command", "2468", R"({"command":"launch"})", 400, "" },
        { "POST", "/md/command", "2468", "not json", 400, "" },
        { "GET", "/md/view", "2468", "", 200, "" },
    };

    juce::StringArray expectedCalls;
    for (const auto& c : cases)
    {
        const auto [status, body] = s.request (c.method, c.path, c.pin, c.body);
        EXPECT_EQ (status, c.status) << c.path << " " << c.body << " with PIN '" << c.pin << "': " << body;
        // An empty call string adds nothing, so refused or invalid requests must leave the list
        // unchanged.
        if (*c.call != 0)
            expectedCalls.add (c.call);
        // The whole list is compared after every row, so a call made by a request that got 403 or
        // 400 fails at that row.
        EXPECT_EQ (s.actions.calls(), expectedCalls) << c.body;
    }

    const auto view = juce::JSON::parse (s.request ("GET", "/md/view", "2468").second);
    EXPECT_EQ (view["songs"].size(), 3);
    EXPECT_EQ ((int) view["activeSong"], 2);
    EXPECT_EQ (view["sections"][1]["name"].toString(), "Chorus");
    EXPECT_EQ ((int) view["sections"][1]["bar"], 9);
    EXPECT_TRUE ((bool) view["transport"]);

    // The PIN never comes back, and never reaches the request log.
    for (const auto& [path, pin] : { std::pair { "/md/view", "2468" }, std::pair { "/md/status", "" } })
        EXPECT_FALSE (s.request ("GET", path, pin).second.contains ("2468")) << path;
    // The server thread may still be appending to logged.
    const std::lock_guard<std::mutex> lock (s.logMutex);
    EXPECT_FALSE (s.logged.contains ("2468"));
    EXPECT_TRUE (s.logged.contains (juce::String (StageControlRoutes::pinHeader) + ": ***"));
}

// An empty PIN turns the view off. /md/status needs no PIN and reports whether it is on, and
// setPin switches it on while the server runs.
TEST (StageControlRoutes, WithoutAPinTheViewIsOff)
{
    ControlViewServer s ("");
    EXPECT_EQ (s.request ("GET", "/md/status", "").second, "{\"enabled\":false}");
    EXPECT_EQ (s.request ("GET", "/md/view", "").first, 403);
    EXPECT_EQ (s.request ("POST", "/md/command", "", R"({"command":"song/next"})").first, 403);
    EXPECT_TRUE (s.actions.calls().isEmpty());

    s.routes.setPin ("1357");
    EXPECT_EQ (s.request ("GET", "/md/status", "").second, "{\"enabled\":true}");
    EXPECT_EQ (s.request ("GET", "/md/view", "1357").first, 200);
}

// After defaultMaxFailures wrong PINs from one address, even the right PIN gets 429 and runs
// nothing, while routes outside the control view still answer.
TEST (StageControlRoutes, FiveWrongPinsLockTheAddressOutEvenForTheRightOne)
{
    ControlViewServer s ("2468");

    // "000" + i gives a different wrong PIN each time ("0000", "0001", ...), so every attempt
    // counts as its own failure.
    for (int i = 0; i < stageaccess::AttemptLimiter::defaultMaxFailures; ++i)
        EXPECT_EQ (s.request ("GET", "/md/view", "000" + juce::String (i)).first, 403);

    EXPECT_EQ (s.request ("GET", "/md/view", "2468").first, 429);
    EXPECT_EQ (s.request ("POST", "/md/command", "2468", R"({"command":"song/next"})").first, 429);
    EXPECT_TRUE (s.actions.calls().isEmpty());

    // The rest of the crew's server still answers.
    EXPECT_EQ (s.request ("GET", "/state", "").first, 200);
}

// A refused song change still gets HTTP 200; the refusal and its reason are in the JSON body as ok
// false plus a status text.
TEST (StageControlRoutes, ASlavesViewRefusesSongChangesWithTheReason)
{
    ControlViewServer s ("2468");
    s.actions.slave = true;
    const auto [status, body] = s.request ("POST", "/md/command", "2468", R"({"command":"song/previous"})");
    EXPECT_EQ (status, 200);
    const auto reply = juce::JSON::parse (body);
    EXPECT_FALSE ((bool) reply["ok"]);
    EXPECT_EQ (reply["status"].toString(), "error: this instance is a slave; change the show on its master");
}

//==============================================================================
TEST (StageControlState, SettingsComeBackAndBadValuesFallBack)
{
    // Each row wraps one saved element in a state document root and reads it back. No element
    // gives no settings, while an element with bad values still gives settings with fallbacks: a
    // port of 99999, -3 or "abc" becomes 8767, and oscEnabled="yes" is read as off.
    struct Case
    {
        const char* element; ///< the saved element, "" for none
        std::optional<StageControlSettings> expected;
    };
    const auto settings = [] (bool on, int port, const char* code, const char* pin)
    { return StageControlSettings { on, port, code, pin }; };
    const Case cases[] = {
        { "", std::nullopt },
        { R"(<StageControl oscEnabled="1" oscPort="9000" oscPasscode="stage42" mdPin="2468"/>)", settings (true, 9000, "stage42", "2468") },
        { R"(<StageControl oscEnabled="1" oscPort="99999"/>)", settings (true, 8767, "", "") },
        { R"(<StageControl oscEnabled="yes" oscPort="-3"/>)", settings (false, 8767, "", "") },
        { R"(<stagecontrol oscPort="abc"/>)", settings (false, 8767, "", "") },
    };
    for (const auto& c : cases)
    {
        // readStateDocument is given a whole state document, so the element is wrapped in the root
        // tag.
        const auto xml = juce::parseXML (juce::String ("<TempolisState>") + c.element + "</TempolisState>");
        ASSERT_NE (xml, nullptr);
        const auto loaded = readStateDocument (*xml);
        EXPECT_EQ (loaded.stageControl.has_value(), c.expected.has_value()) << c.element;
        // A presence mismatch has already been reported above, so values are compared only when
        // both sides exist.
        if (loaded.stageControl.has_value() && c.expected.has_value())
        {
            EXPECT_TRUE (*loaded.stageControl == *c.expected) << c.element << " -> port " << loaded.stageControl->oscPort;
        }
    }
}
