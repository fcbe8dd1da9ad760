/*
 * Tests the OSC control layer from bytes upward: oscwire encoding and decoding,
 * performStageCommand turning each StageCommand into a call on the actions plus a reply text,
 * stageaccess secret matching and lock-out, OscControlServer over real loopback UDP, and the
 * stage-control form's checks. Server tests send through oscsend, a separate program, or through
 * OscControlClient, which reads what comes back on its own port. RecordingActions stands in for
 * the show: calls() records what each command asked for, and its setlist and live state decide the
 * reply texts. Tests that measure time use ServerFixture's shortened periods.
 */
#include "OscControlClient.h"
#include "RecordingStageActions.h"
#include "TestHelpers.h"

#include "showcontrol/OscControlServer.h"
#include "showcontrol/StageControlForm.h"

#include <gtest/gtest.h>

#include <mutex>

using namespace vexora;
using namespace vexora::test;

namespace
{
/** The server on a free loopback port, carrying commands out on its own
    thread, with times short enough for a test to see them pass. */
struct ServerFixture
{
    // The dispatcher runs each call at once on whichever thread the server calls it from; port 0
    // lets the system pick a free port, read back with port().
    explicit ServerFixture (OscControlServer::Timing timing = shortTimes())
        : server (
            actions,
            [] (std::function<void()> call)
            { call(); },
            timing)
    {
        server.start (0);
    }

    // subscriptionMs of 600 is what the subscribe reply reports as 0.6 s; the state and heartbeat
    // periods are the minimum gaps the subscription test measures.
    static OscControlServer::Timing shortTimes()
    {
        OscControlServer::Timing t;
        t.acceptedForMs = 2000; // longer than starting oscsend takes on a loaded machine
        t.subscriptionMs = 600;
        t.statePeriodMs = 100;
        t.heartbeatPeriodMs = 200;
        t.pollMs = 5;
        return t;
    }

    int port() const { return server.getBoundPort(); }

    // Declared before server, so by C++ member order it is built before the server takes it and
    // destroyed after the server.
    RecordingActions actions;
    OscControlServer server;
};

oscwire::Message withArgs (const juce::String& address, std::vector<oscwire::Argument> args)
{
    return { address, std::move (args) };
}
} // namespace

//==============================================================================
TEST (OscWire, MessagesSurviveTheRoundTripAndMalformedBytesGiveNothing)
{
    using A = oscwire::Argument;
    // Mixes every simple argument kind with a negative int and an empty string, the case most
    // likely to lose its padding.
    const auto message = withArgs ("/vexora/state", { A::ofString ("Hold On"), A::ofInt (-3), A::ofFloat (0.25f), A::ofString ("") });
    const auto bytes = oscwire::encode (message);
    // OSC pads each part to four bytes, so a whole message is a multiple of four.
    ASSERT_EQ (bytes.getSize() % 4, 0u);

    const auto decoded = oscwire::decode (bytes.getData(), bytes.getSize());
    ASSERT_EQ (decoded.size(), 1u);
    EXPECT_EQ (decoded[0].address, "/vexora/state");
    ASSERT_EQ (decoded[0].arguments.size(), 4u);
    EXPECT_EQ (decoded[0].arguments[0].text, "Hold On");
    EXPECT_EQ (decoded[0].arguments[1].intValue, -3);
    EXPECT_EQ (decoded[0].arguments[2].floatValue, 0.25f);
    EXPECT_EQ (decoded[0].arguments[3].text, "");

    struct Case
    {
        const char* what;
        std::string bytes;
    };
    // Each string is built with its length so embedded zero bytes stay in; every case must decode
    // to an empty list, not a partial message.
    const Case bad[] = {
        { "cut inside the address", std::string ("/vex", 4) },
        { "no leading slash", std::string ("abc\0,i\0\0\0\0\0\1", 12) },
        { "int cut short", std::string ("/a\0\0,i\0\0\0\0", 10) },
        { "not a multiple of four", std::string ("/a\0\0,\0\0\0\0", 9) },
        { "a blob, which the reader does not take", std::string ("/a\0\0,b\0\0\0\0\0\0", 12) },
        { "string without its end", std::string ("/a\0\0,s\0\0abcd", 12) },
        { "bundle element longer than the bundle", std::string ("#bundle\0\0\0\0\0\0\0\0\0\0\0\0\x40/a\0\0", 24) },
    };
    for (const auto& c : bad)
        EXPECT_TRUE (oscwire::decode (c.bytes.data(), c.bytes.size()).empty()) << c.what;

    // A bundle of two messages gives both.
    juce::MemoryOutputStream bundle;
    // A bundle is the 8-byte tag, a 64-bit time tag, then each element as a 32-bit big-endian size
    // followed by that many bytes of message.
    bundle.write ("#bundle\0", 8);
    bundle.writeInt64BigEndian (1);
    for (const auto* address : { "/vexora/song/next", "/vexora/go/next" })
    {
        const auto element = oscwire::encode ({ address, {} });
        bundle.writeIntBigEndian ((int) element.getSize());
        bundle.write (element.getData(), element.getSize());
    }
    const auto both = oscwire::decode (bundle.getData(), bundle.getDataSize());
    ASSERT_EQ (both.size(), 2u);
    // Elements come out in bundle order.
    EXPECT_EQ (both[1].address, "/vexora/go/next");
}

//==============================================================================
TEST (StageCommands, EachCommandActsOrSaysWhyNot)
{
    using K = StageCommand::Kind;
    // call is the joined calls() text the command should leave, reply the exact status text.
    struct Case
    {
        StageCommand command;
        const char* call; ///< what the actions were asked, "" for nothing
        const char* reply;
    };
    // Builds a command with only the fields a case needs; the rest stay 0 or empty.
    const auto cmd = [] (K k, int n = 0, const char* name = "", float amount = 0.0f)
    {
        StageCommand c;
        c.kind = k;
        c.number = n;
        c.name = name;
        c.amount = amount;
        return c;
    };
    // The expectations follow the recorder's setlist as the replies show it: three songs with
    // Intro at 0 and Encore at 2, sections Verse, Chorus and Bridge at 0 to 2, and the current
    // song one step from either end. Names match after trimming and ignoring case; lead must be 1
    // to 8 and volume 0.0 to 1.0, with NaN refused too.
    const Case cases[] = {
        { cmd (K::songNext), "song 2", "ok: song 2 \"Encore\"" },
        { cmd (K::songPrevious), "song 0", "ok: song 0 \"Intro\"" },
        { cmd (K::songSelect, 0), "song 0", "ok: song 0 \"Intro\"" },
        { cmd (K::songSelect, 3), "", "error: no song 3 (the setlist has 3)" },
        { cmd (K::songSelect, -1), "", "error: no song -1 (the setlist has 3)" },
        { cmd (K::songSelect, 0, " encore "), "song 2", "ok: song 2 \"Encore\"" },
        { cmd (K::songSelect, 0, "Nope"), "", "error: no song named \"Nope\"" },
        { cmd (K::go, 1), "go 1", "ok: GO \"Chorus\" at the next bar" },
        { cmd (K::go, 3), "", "error: no section 3 in \"\"" },
        { cmd (K::goNext), "go 0", "ok: GO \"Verse\" at the next bar" },
        { cmd (K::mute, 1), "mute 1", "ok: show links muted" },
        { cmd (K::mute, 0), "mute 0", "ok: show links live" },
        { cmd (K::lead, 2), "lead 2", "ok: lead 2 beats" },
        { cmd (K::lead, 9), "", "error: lead beats go from 1 to 8" },
        { cmd (K::volume, 0, "", 0.5f), "volume 0.50", "ok: volume 0.50" },
        { cmd (K::volume, 0, "", 1.5f), "", "error: volume goes from 0.0 to 1.0" },
        { cmd (K::volume, 0, "", std::numeric_limits<float>::quiet_NaN()), "", "error: volume goes from 0.0 to 1.0" },
        { cmd (K::transportPlay), "play", "ok: transport playing" },
        { cmd (K::transportStop), "stop", "ok: transport stopped" },
        { cmd (K::transportLocate, 2), "locate 2", "ok: transport at \"Bridge\"" },
        { cmd (K::transportLocate, 0, "chorus"), "locate 1", "ok: transport at \"Chorus\"" },
        { cmd (K::transportLocate, 0, "Outro"), "", "error: no such section in \"\"" },
    };

    for (const auto& c : cases)
    {
        // A fresh recorder per case keeps each case's calls and song position apart from those
        // before.
        RecordingActions actions;
        const auto reply = performStageCommand (actions, c.command);
        EXPECT_EQ (reply.text, juce::String (c.reply)) << c.reply;
        EXPECT_EQ (actions.calls().joinIntoString (","), juce::String (c.call)) << c.reply;
        // The ok flag must agree with the text's "ok" prefix.
        EXPECT_EQ (reply.ok, reply.text.startsWith ("ok"));
    }

    // At either end of the setlist, and with the play head in the last section.
    RecordingActions actions;
    // The same recorder for both calls: the first songNext reaches the last song, so the second
    // has nowhere to go.
    performStageCommand (actions, cmd (K::songNext));
    EXPECT_EQ (performStageCommand (actions, cmd (K::songNext)).text, "error: already at the last song");
    LiveState atEnd;
    // Index 2 is Bridge, the last section, so goNext finds nothing after the play head.
    atEnd.liveSectionIndex = 2;
    actions.setLive (atEnd);
    EXPECT_EQ (performStageCommand (actions, cmd (K::goNext)).text, "error: no section after the play head");

    // Without a transport, the transport commands say so and move nothing.
    RecordingActions noTransport;
    noTransport.transport = false;
    EXPECT_TRUE (performStageCommand (noTransport, cmd (K::transportPlay)).text.startsWith ("error: no transport to move"));
    // A refused transport command records no call at all.
    EXPECT_TRUE (noTransport.calls().isEmpty());
}

TEST (StageCommands, ASlaveRefusesWhatWouldChangeItsMastersShow)
{
    using K = StageCommand::Kind;
    // Every command that moves the song or section meets the same refusal on a slave and records
    // no call; number and name keep their defaults.
    for (const auto kind : { K::songNext, K::songPrevious, K::songSelect, K::go, K::goNext })
    {
        RecordingActions actions;
        actions.slave = true;
        StageCommand c;
        c.kind = kind;
        const auto reply = performStageCommand (actions, c);
        EXPECT_FALSE (reply.ok);
        EXPECT_EQ (reply.text, "error: this instance is a slave; change the show on its master");
        EXPECT_TRUE (actions.calls().isEmpty());
    }

    // Its own output stays its own.
    RecordingActions actions;
    actions.slave = true;
    StageCommand mute;
    mute.kind = K::mute;
    mute.number = 1;
    // Mute changes only this instance's own output, so a slave still carries it out.
    EXPECT_TRUE (performStageCommand (actions, mute).ok);
}

TEST (StageAccess, SecretsMatchOnlyWhenEqualAndSet)
{
    struct Case
    {
        const char* typed;
        const char* stored;
        bool match;
    };
    // A stored secret must be non-empty and equal in full: prefixes and extensions fail, and
    // non-ASCII text compares as UTF-8.
    const Case cases[] = {
        { "4711", "4711", true },
        { "4712", "4711", false },
        { "471", "4711", false },
        { "47111", "4711", false },
        { "", "4711", false },
        { "", "", false }, // nothing stored: nothing matches
        { "x", "", false },
        { "grüße", "grüße", true },
    };
    for (const auto& c : cases)
        EXPECT_EQ (stageaccess::secretsMatch (juce::String::fromUTF8 (c.typed), juce::String::fromUTF8 (c.stored)), c.match) << c.typed << " / " << c.stored;
}

TEST (StageAccess, FiveWrongSecretsWithinTheWindowLockAnAddressForItsTime)
{
    // Five failures inside 60 s lock an address; the lock lasts 60 s from the fifth failure.
    stageaccess::AttemptLimiter limiter (5, 60000, 60000);

    for (int i = 0; i < 4; ++i)
        limiter.recordFailure ("10.0.0.2", 1000 + i);
    EXPECT_FALSE (limiter.isLockedOut ("10.0.0.2", 2000));
    limiter.recordFailure ("10.0.0.2", 2000);
    EXPECT_TRUE (limiter.isLockedOut ("10.0.0.2", 2001));
    EXPECT_FALSE (limiter.isLockedOut ("10.0.0.3", 2001)) << "other addresses are not locked out";
    // Locked from the failure at 2000 until 2000 + 60000 = 62000, free at exactly that moment.
    EXPECT_TRUE (limiter.isLockedOut ("10.0.0.2", 61999));
    EXPECT_FALSE (limiter.isLockedOut ("10.0.0.2", 62000));

    // Failures further apart than the window never add up to a lock-out.
    for (int i = 0; i < 10; ++i)
        limiter.recordFailure ("10.0.0.4", i * 15000);
    // Ten failures 15 s apart never lock, so only recent failures count, not the total.
    EXPECT_FALSE (limiter.isLockedOut ("10.0.0.4", 150000));

    // A right secret forgets the failures before it.
    for (int i = 0; i < 4; ++i)
        limiter.recordFailure ("10.0.0.5", i);
    // The success clears the four earlier failures, so the one after it starts a new count.
    limiter.recordSuccess ("10.0.0.5");
    limiter.recordFailure ("10.0.0.5", 10);
    EXPECT_FALSE (limiter.isLockedOut ("10.0.0.5", 11));
}

//==============================================================================
TEST (OscControlServer, EveryCommandFromOscsendReachesTheActions)
{
    // One server takes every case in turn, so the recorder's list grows by one call per message
    // and each case checks its own entry by index.
    ServerFixture f;
    ASSERT_GT (f.port(), 0);

    struct Case
    {
        std::vector<std::string> message; ///< oscsend's address, types and arguments
        const char* call;
    };
    // The first two cases move from the current song to Encore at 2 and back to 1; string
    // arguments select and locate by name, int arguments by index.
    const Case cases[] = {
        { { "/vexora/song/next" }, "song 2" },
        { { "/vexora/song/previous" }, "song 1" },
        { { "/vexora/song/select", "i", "0" }, "song 0" },
        { { "/vexora/song/select", "s", "Encore" }, "song 2" },
        { { "/vexora/go", "i", "1" }, "go 1" },
        { { "/vexora/go/next" }, "go 0" },
        { { "/vexora/mute", "i", "1" }, "mute 1" },
        { { "/vexora/mute", "i", "0" }, "mute 0" },
        { { "/vexora/lead", "i", "3" }, "lead 3" },
        { { "/vexora/volume", "f", "0.25" }, "volume 0.25" },
        { { "/vexora/transport/play" }, "play" },
        { { "/vexora/transport/stop" }, "stop" },
        { { "/vexora/transport/locate", "s", "Bridge" }, "locate 2" },
        { { "/vexora/transport/locate", "i", "1" }, "locate 1" },
    };

    int expected = 0;
    for (const auto& c : cases)
    {
        ASSERT_TRUE (oscsend (f.port(), c.message)) << "is liblo-tools installed?";
        ++expected;
        // The call is made on the server's thread, not the sender's, so the test polls until the
        // call count reaches the new total.
        ASSERT_TRUE (waitUntil ([&]
                                { return f.actions.calls().size() >= expected; }))
            << c.message[0];
        EXPECT_EQ (f.actions.calls()[expected - 1], juce::String (c.call)) << c.message[0];
    }
}

TEST (OscControlServer, RepliesGoToTheSenderWithTheCommandsName)
{
    ServerFixture f;
    // The client listens on its own loopback port, where the server sends its replies.
    OscControlClient client (f.port());

    struct Case
    {
        oscwire::Message message;
        const char* replyAddress;
        const char* status;
    };
    using A = oscwire::Argument;
    // Covers a missing and a wrongly typed argument, a float taken as lead 4, an OSC true ('T', no
    // data) counted as 1 for mute, an unknown address, and connect with no passcode set.
    const Case cases[] = {
        { { "/vexora/song/select", { A::ofString ("Intro") } }, "/vexora/reply/song/select", "ok: song 0 \"Intro\"" },
        { { "/vexora/song/select", {} }, "/vexora/reply/song/select", "error: song/select needs an int index (from 0) or a name" },
        { { "/vexora/go", { A::ofString ("x") } }, "/vexora/reply/go", "error: go needs an int" },
        { { "/vexora/volume", { A::ofFloat (0.5f) } }, "/vexora/reply/volume", "ok: volume 0.50" },
        { { "/vexora/lead", { A::ofFloat (4.0f) } }, "/vexora/reply/lead", "ok: lead 4 beats" },
        { { "/vexora/mute", { oscwire::Argument { 'T', 0, 0.0f, {} } } }, "/vexora/reply/mute", "ok: show links muted" },
        { { "/vexora/launch", {} }, "/vexora/reply/launch", "error: unknown command /vexora/launch" },
        { { "/vexora/connect", { A::ofString ("1234") } }, "/vexora/reply/connect", "ok: no passcode needed" },
    };

    for (const auto& c : cases)
    {
        client.send (c.message);
        // Without a subscription the reply is the only message sent back, so next() gets it.
        const auto reply = client.next();
        ASSERT_TRUE (reply.has_value()) << c.message.address;
        EXPECT_EQ (reply->address, juce::String (c.replyAddress));
        ASSERT_EQ (reply->arguments.size(), 1u);
        EXPECT_EQ (reply->arguments[0].text, juce::String (c.status));
    }

    // Messages outside /vexora/ get no answer at all.
    client.send ("/cue/1/go");
    // Had /cue/1/go been answered, that answer would arrive first and fail this check.
    client.send ("/vexora/song/next");
    EXPECT_EQ (client.next()->address, "/vexora/reply/song/next");
}

TEST (OscControlServer, ASlaveRefusesSongAndGoButNotItsOwnMute)
{
    ServerFixture f;
    // Set before any message, so every command below meets a slave.
    f.actions.slave = true;
    OscControlClient client (f.port());

    for (const auto* command : { "song/next", "song/previous", "go/next" })
        EXPECT_EQ (client.ask (command), "error: this instance is a slave; change the show on its master") << command;
    EXPECT_EQ (client.ask ("go", 1), "error: this instance is a slave; change the show on its master");
    EXPECT_EQ (client.ask ("song/select", juce::String ("Intro")), "error: this instance is a slave; change the show on its master");
    EXPECT_EQ (client.ask ("mute", 1), "ok: show links muted");
    // Only the mute reached the actions.
    EXPECT_EQ (f.actions.calls().joinIntoString (","), "mute 1");
}

TEST (OscControlServer, APasscodeAcceptsAnAddressOnlyAfterTheRightCodeAndUntilItFallsSilent)
{
    ServerFixture f;
    f.server.setPasscode ("stage42");
    OscControlClient client (f.port());

    const juce::String connectFirst ("error: send /vexora/connect with the passcode first");
    // Before connect every command, subscribe included, gets the same refusal.
    EXPECT_EQ (client.ask ("song/next"), connectFirst);
    EXPECT_EQ (client.ask ("subscribe"), connectFirst);
    EXPECT_EQ (client.ask ("connect", juce::String ("stage43")), "error: wrong passcode");
    // Connect without an argument counts as a wrong passcode.
    EXPECT_EQ (client.ask ("connect"), "error: wrong passcode");
    EXPECT_EQ (client.ask ("song/next"), connectFirst);
    EXPECT_TRUE (f.actions.calls().isEmpty());

    // The right passcode accepts the client's address.
    EXPECT_EQ (client.ask ("connect", juce::String ("stage42")), "ok: connected");
    EXPECT_EQ (client.ask ("song/next"), "ok: song 2 \"Encore\"");

    // The address is accepted, not the port: oscsend sends each message
    // from a port of its own.
    ASSERT_TRUE (oscsend (f.port(), { "/vexora/mute", "i", "1" }));
    // oscsend sends from another port of the same address and is still accepted.
    ASSERT_TRUE (waitUntil ([&]
                            { return f.actions.calls().contains ("mute 1"); }));

    // Silent for longer than the acceptance: refused again. (Every message,
    // refused ones too, would renew it, so the client keeps quiet meanwhile.)
    juce::Thread::sleep (ServerFixture::shortTimes().acceptedForMs + 100);
    // 2000 + 100 ms of silence outlasts acceptedForMs.
    EXPECT_EQ (client.ask ("go/next"), connectFirst);

    // A changed passcode asks everyone to connect again.
    EXPECT_EQ (client.ask ("connect", juce::String ("stage42")), "ok: connected");
    // Changing the passcode drops every accepted address.
    f.server.setPasscode ("other");
    EXPECT_EQ (client.ask ("song/next"), connectFirst);
}

TEST (OscControlServer, WrongPasscodesLockTheAddressOut)
{
    ServerFixture f;
    f.server.setPasscode ("stage42");
    OscControlClient client (f.port());

    // Uses up the limiter's default number of failures with wrong guesses.
    for (int i = 0; i < stageaccess::AttemptLimiter::defaultMaxFailures; ++i)
        EXPECT_EQ (client.ask ("connect", juce::String ("guess" + juce::String (i))), "error: wrong passcode");

    // Once locked out, even the right passcode is refused and the address stays unaccepted.
    EXPECT_EQ (client.ask ("connect", juce::String ("stage42")), "error: too many wrong passcodes; try again later");
    EXPECT_EQ (client.ask ("song/next"), "error: send /vexora/connect with the passcode first");
}

TEST (OscControlServer, SubscribersGetStateOnChangeAtItsPeriodAndHeartbeatsUntilTheyStopRenewing)
{
    auto timing = ServerFixture::shortTimes();
    ServerFixture f (timing);
    OscControlClient client (f.port());

    LiveState live;
    live.liveSong = "Hold On";
    live.liveSection = "Verse";
    live.liveNextCue = "Chorus";
    live.liveBar = 5;
    live.liveBeat = 2;
    live.liveBpm = 128.0;
    live.liveBarsUntil = 3.5;
    live.livePlaying = true;
    f.actions.setLive (live);

    // The reply gives subscriptionMs in seconds.
    EXPECT_EQ (client.ask ("subscribe"), "ok: subscribed for 0.6 s");
    EXPECT_EQ (f.server.getSubscriberCount(), 1);

    // The first state message after subscribing; nextAt skips the reply. Its eight arguments come
    // in a fixed order: song, section, next cue, bar, beat, tempo and bars-until as floats, and
    // playing as an int.
    const auto state = client.nextAt ("/vexora/state");
    ASSERT_TRUE (state.has_value());
    ASSERT_EQ (state->arguments.size(), 8u);
    EXPECT_EQ (state->arguments[0].text, "Hold On");
    EXPECT_EQ (state->arguments[1].text, "Verse");
    EXPECT_EQ (state->arguments[2].text, "Chorus");
    EXPECT_EQ (state->arguments[3].intValue, 5);
    EXPECT_EQ (state->arguments[4].intValue, 2);
    EXPECT_FLOAT_EQ (state->arguments[5].floatValue, 128.0f);
    EXPECT_FLOAT_EQ (state->arguments[6].floatValue, 3.5f);
    EXPECT_EQ (state->arguments[7].intValue, 1);

    // Unchanged, the state repeats no faster than its period, and heartbeats
    // no faster than theirs; both keep coming while the client renews.
    std::vector<double> stateTimes, heartbeatTimes;
    // Renews before each read so the 600 ms subscription never lapses while three heartbeats
    // arrive; the subscribe replies this causes are neither state nor heartbeat and are skipped.
    while (heartbeatTimes.size() < 3)
    {
        client.send ("/vexora/subscribe");
        const auto m = client.next (5000);
        ASSERT_TRUE (m.has_value());
        const auto now = juce::Time::getMillisecondCounterHiRes();
        if (m->address == "/vexora/state")
            stateTimes.push_back (now);
        else if (m->address == "/vexora/heartbeat")
            heartbeatTimes.push_back (now);
    }
    for (size_t i = 1; i < stateTimes.size(); ++i)
        EXPECT_GE (stateTimes[i] - stateTimes[i - 1], timing.statePeriodMs - 15.0);
    for (size_t i = 1; i < heartbeatTimes.size(); ++i)
        EXPECT_GE (heartbeatTimes[i] - heartbeatTimes[i - 1], timing.heartbeatPeriodMs - 15.0);

    // A change goes out without waiting for the period.
    live.liveSection = "Chorus";
    f.actions.setLive (live);
    // Older state messages may still be queued, so the wait keeps reading until one carries the
    // new section.
    ASSERT_TRUE (waitUntil ([&]
                            {
                                const auto m = client.nextAt ("/vexora/state", 2000);
                                return m.has_value() && m->arguments[1].text == "Chorus"; }));

    // Every show link fired reaches the subscriber.
    f.server.notifyFired ("Bridge", "Hold On", 2);
    const auto fired = client.nextAt ("/vexora/fired");
    ASSERT_TRUE (fired.has_value());
    EXPECT_EQ (fired->arguments[0].text, "Bridge");
    EXPECT_EQ (fired->arguments[1].text, "Hold On");
    EXPECT_EQ (fired->arguments[2].intValue, 2);

    // Not renewed: the subscription ends and nothing more comes.
    ASSERT_TRUE (waitUntil ([&]
                            { return f.server.getSubscriberCount() == 0; },
                            10000));
    // Drains whatever was sent before the subscription ended.
    while (client.next (50).has_value())
    {
    }
    // After that, nothing may arrive for two heartbeat periods.
    EXPECT_FALSE (client.next (timing.heartbeatPeriodMs * 2).has_value());
}

TEST (OscControlServer, ATakenPortIsReportedAndStopClosesIt)
{
    RecordingActions actions;
    OscControlServer first (actions);
    ASSERT_TRUE (first.start (0));
    const auto port = first.getBoundPort();

    OscControlServer second (actions);
    // A port another server holds makes start fail, sets the failure text and leaves the bound
    // port at -1.
    EXPECT_FALSE (second.start (port));
    EXPECT_EQ (second.getStartFailure(), "OSC control port " + juce::String (port) + " is taken");
    EXPECT_EQ (second.getBoundPort(), -1);

    first.stop();
    EXPECT_EQ (first.getBoundPort(), -1);
    // Once the first server stops its port is free, and a successful start clears the failure
    // text.
    EXPECT_TRUE (second.start (port));
    EXPECT_EQ (second.getStartFailure(), "");
}

//==============================================================================
TEST (StageControlForm, TypedFieldsBecomeSettingsOrAReason)
{
    struct Case
    {
        stagecontrolform::Typed typed;
        const char* problem; ///< "" when the fields are good
    };
    // The port is checked even with the flag false and must be digits from 1 to 65535 after
    // trimming; an empty PIN is allowed, otherwise 4 to 12 digits.
    const Case cases[] = {
        { { true, "8767", "", "" }, "" },
        { { true, " 9000 ", "stage42", "2468" }, "" },
        { { false, "0", "", "" }, "The OSC port must be a number from 1 to 65535" },
        { { true, "65536", "", "" }, "The OSC port must be a number from 1 to 65535" },
        { { true, "", "", "" }, "The OSC port must be a number from 1 to 65535" },
        { { true, "87a7", "", "" }, "The OSC port must be a number from 1 to 65535" },
        { { true, "8767", "", "123" }, "The PIN must be 4 to 12 digits" },
        { { true, "8767", "", "12ab" }, "The PIN must be 4 to 12 digits" },
        { { true, "8767", "", "1234567890123" }, "The PIN must be 4 to 12 digits" },
        { { true, "8767", juce::String::repeatedString ("x", 65), "" }, "The passcode is longer than 64 characters" },
    };
    for (const auto& c : cases)
    {
        juce::String problem;
        const auto settings = stagecontrolform::read (c.typed, problem);
        EXPECT_EQ (problem, juce::String (c.problem)) << c.typed.port << " / " << c.typed.pin;
        // Settings come back exactly when no problem is reported.
        EXPECT_EQ (settings.has_value(), *c.problem == 0);
    }

    juce::String problem;
    // Port and passcode are both trimmed.
    const auto s = stagecontrolform::read ({ true, " 9000 ", " stage42 ", "2468" }, problem);
    ASSERT_TRUE (s.has_value());
    EXPECT_EQ (s->oscPort, 9000);
    EXPECT_EQ (s->oscPasscode, "stage42");
    EXPECT_EQ (stagecontrolform::status (*s, {}), juce::String::fromUTF8 ("OSC control on port 9000 (passcode set) \xc2\xb7 MD view on (PIN set)"));
    // A start failure replaces the whole status line.
    EXPECT_EQ (stagecontrolform::status (*s, "OSC control port 9000 is taken"), "OSC control port 9000 is taken");
    // The status says a PIN is set but never shows it.
    EXPECT_FALSE (stagecontrolform::status (*s, {}).contains ("2468"));
}
