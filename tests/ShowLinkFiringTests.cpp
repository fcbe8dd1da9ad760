/*
 * Drives the processor's show-link firing end to end against real receivers. OSC datagrams are
 * checked as printed by an oscdump process, ProPresenter triggers by a fake HTTP server, and MIDI
 * program changes through a replaceable sink. Slave and multicast notices are checked through a
 * RelayReader and a MulticastListener. The ShowLinkProcessor fixture gives each test a processor
 * on isolated ports, sets its four targets, and reads back their connection flags and the newest
 * log entry. Tests fire markers by index and compare, in order, what each output received, so an
 * extra message shows up as a mismatch at the next read.
 */
#include "FakeProPresenter.h"
#include "MulticastListener.h"
#include "OscDump.h"
#include "ProcessorFixture.h"
#include "RelayReader.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace vexora;
using namespace vexora::test;

namespace
{
// Builds a String from UTF-8 bytes so that non-ASCII section names keep their characters.
juce::String utf8 (const char* text)
{
    return juce::String::fromUTF8 (text);
}

// A cue number of -1 means the marker has none of its own for that target; the OSC cases show -1
// turning into the section number.
CueMarker marker (const juce::String& name, double bpm = 120.0, std::array<int, 4> osc = { -1, -1, -1, -1 })
{
    CueMarker m;
    m.name = name;
    m.bpm = bpm;
    m.showLink.osc = osc;
    return m;
}

OscTarget oscTarget (int port, const juce::String& address)
{
    OscTarget t;
    t.enabled = true;
    t.ip = "127.0.0.1";
    t.port = port;
    t.address = address;
    return t;
}

// A default OscTarget, which the tests expect never to fire.
OscTarget disabled()
{
    return {};
}

/** A processor on ports of its own, its multicast feed going to a listener
    only this test hears, and its show-link outputs at hand. */
struct ShowLinkProcessor : public ::testing::Test
{
    MulticastListener multicast;
    std::unique_ptr<TempolisAudioProcessor> processor;

    void SetUp() override
    {
        // isolatedOptions points the processor's multicast at this fixture's listener. The ASSERT
        // in SetUp stops the test before its body when the group could not be joined.
        processor = std::make_unique<TempolisAudioProcessor> (isolatedOptions (multicast.getPort()));
        ASSERT_TRUE (multicast.isJoined());
    }

    void setTargets (const std::array<OscTarget, 4>& targets)
    {
        // Always sets all four slots, so no target from an earlier case lingers.
        for (int k = 0; k < 4; ++k)
            processor->getShowLinks().setTarget (k, targets[(size_t) k]);
    }

    std::array<bool, 4> linkFlags() const
    {
        std::array<bool, 4> flags {};
        for (size_t k = 0; k < 4; ++k)
            flags[k] = processor->getShowLinks().getTarget ((int) k).linkConnected.load();
        return flags;
    }

    ShowLinkLogEntry lastLogEntry() const
    {
        const auto log = processor->getShowLinks().getLog();
        // front() is the newest entry, as LogKeepsTheLastEightNewestFirst shows. An empty log
        // yields a default entry instead of failing.
        return log.empty() ? ShowLinkLogEntry {} : log.front();
    }

    /** A relay client the relay already counts, or a failed assertion. */
    std::unique_ptr<RelayReader> connectSlave()
    {
        auto& relay = processor->getSync().getRelay();
        // pumpUntil keeps the message loop running while waiting; the relay is usable only once it
        // reports a port.
        if (! pumpUntil ([&]
                         { return relay.getListeningPort() > 0; }))
            return nullptr;

        auto reader = std::make_unique<RelayReader> (relay.getListeningPort());
        // Waiting for a count of exactly one relies on no other client having joined this
        // processor's relay.
        if (! reader->open || ! pumpUntil ([&]
                                           { return relay.getClientCount() == 1; }))
            return nullptr;

        return reader;
    }

    // Keeps only relay messages whose JSON type is cue, so other message types are skipped.
    static bool isCue (const juce::String& text) { return juce::JSON::parse (text)["type"].toString() == "cue"; }
};
} // namespace

//==============================================================================
TEST_F (ShowLinkProcessor, OscTemplatesReachARealReceiver)
{
    OscDump dump;
    ASSERT_TRUE (dump.waitUntilListening()) << "oscdump (liblo-tools) did not start";

    // Only Verse has its own cue number for target 0 (7); the other markers fall back to their
    // section number.
    setMarkers (*processor,
                { marker ("Intro"), marker ("Verse", 100.0, { 7, -1, -1, -1 }), marker ("Big Chorus", 128.0), marker ("Outro", 96.5) });

    struct Case
    {
        const char* addressTemplate;
        int markerIndex;
        juce::StringArray lines;
    };

    // Each line is oscdump's print of one message: address, type tags, then arguments. A %d
    // address is followed by a tempo message carrying the marker's bpm; the %s and /vexora/cue
    // cases expect none. %s replaces spaces with underscores ("Big Chorus" gives Big_Chorus). The
    // issf form carries the section number, section name, song and bpm.
    const Case cases[] = {
        // The section number (index + 1) for -1, then the tempo.
        { "/cue/%d/go", 2, { "/cue/3/go f 1.000000", "/composition/tempocontroller/tempo f 128.000000" } },
        // The marker's own cue number.
        { "/cue/%d/go", 1, { "/cue/7/go f 1.000000", "/composition/tempocontroller/tempo f 100.000000" } },
        { "/live/Manual_Control/cue/%s/activate", 2, { "/live/Manual_Control/cue/Big_Chorus/activate f 1.000000" } },
        { "/vexora/cue", 2, { "/vexora/cue issf 3 \"Big Chorus\" \"Opener\" 128.000000" } },
        { "/vexora/cue", 3, { "/vexora/cue issf 4 \"Outro\" \"Opener\" 96.500000" } },
        // Wildcards go out as they stand; a trailing "/" does not.
        { "/layer/*/clip/{1,2}/%d/", 0, { "/layer/*/clip/{1,2}/1 f 1.000000", "/composition/tempocontroller/tempo f 120.000000" } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.addressTemplate + juce::String (" marker ") + juce::String (c.markerIndex));
        // Only target 0 is live, so the log's fired flags must show exactly the first.
        setTargets ({ oscTarget (dump.getPort(), c.addressTemplate), disabled(), disabled(), disabled() });

        processor->getShowLinks().fire (c.markerIndex, "Opener");

        for (const auto& expected : c.lines)
            EXPECT_EQ (dump.next().value_or ("(nothing)"), expected);

        EXPECT_TRUE (processor->getShowLinks().getTarget (0).linkConnected);

        const auto entry = lastLogEntry();
        EXPECT_EQ (entry.targetFired, (std::array<bool, 4> { true, false, false, false }));
        // Verse logs its stored 7; the other markers log -1, not the section number that was
        // substituted.
        EXPECT_EQ (entry.targetCue[0], c.markerIndex == 1 ? 7 : -1) << "the log keeps the raw cue number";
    }
}

TEST_F (ShowLinkProcessor, InvalidTemplateSkipsOnlyItsTarget)
{
    OscDump dump;
    ASSERT_TRUE (dump.waitUntilListening());

    struct Case
    {
        juce::String addressTemplate;
        juce::String section;
    };

    // Each case gives target 0 an address that must not be sent: empty, missing its leading slash,
    // containing a space or #, bare slashes, or made unusable by the section name substituted into
    // %s.
    const Case cases[] = {
        { "", "Verse" },
        { "vexora/cue", "Verse" },
        { "/a b/%d", "Verse" },
        { "/a#b", "Verse" },
        { "/", "Verse" },
        { "//", "Verse" },
        { "/cue/%s/go", utf8 ("Refr\xc3\xa3o") },
        { "/cue/%s/go", "Verse #2" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.addressTemplate + " / " + c.section);
        setMarkers (*processor, { marker (c.section) });

        // Target 0 cannot be addressed; target 1 goes to the same receiver.
        setTargets ({ oscTarget (dump.getPort(), c.addressTemplate), oscTarget (dump.getPort(), "/next/%d"), disabled(), disabled() });
        // Target 0's flag starts true, so the check below shows that skipping it cleared the flag.
        processor->getShowLinks().setLinkConnected (0, true);

        processor->getShowLinks().fire (0, "Opener");

        EXPECT_EQ (dump.next().value_or ("(nothing)"), "/next/1 f 1.000000") << "target 0 sent nothing, target 1 fired";
        // The tempo comes from target 1's %d address at the default 120 bpm.
        EXPECT_EQ (dump.next().value_or ("(nothing)"), "/composition/tempocontroller/tempo f 120.000000");

        // The target that could not be addressed ends with its flag false, while target 1, which
        // sent, ends true.
        EXPECT_EQ (linkFlags(), (std::array<bool, 4> { false, true, false, false }));
        const auto entry = lastLogEntry();
        EXPECT_EQ (entry.section, c.section);
        // targetFired records that the show link asked for target 0, even though nothing went out.
        EXPECT_EQ (entry.targetFired, (std::array<bool, 4> { true, true, false, false })) << "the show link asked for it";
    }
}

TEST_F (ShowLinkProcessor, DisabledAndAddresslessTargetsStayOut)
{
    OscDump dump;
    ASSERT_TRUE (dump.waitUntilListening());

    // Every target has its own cue number, so any message that goes out names its slot's number
    // from 11 to 14.
    setMarkers (*processor, { marker ("Verse", 120.0, { 11, 12, 13, 14 }) });

    auto off = oscTarget (dump.getPort(), "/off/%d");
    off.enabled = false;
    auto noAddress = oscTarget (dump.getPort(), "/noip/%d");
    // Clearing ip leaves a target that is enabled but has nowhere to send.
    noAddress.ip = {};
    auto proPresenterWithoutAddress = noAddress;
    // The same missing address on a ProPresenter-type target, which goes through its own link
    // instead of OSC.
    proPresenterWithoutAddress.type = TargetType::proPresenter;

    setTargets ({ off, noAddress, oscTarget (dump.getPort(), "/on"), proPresenterWithoutAddress });
    // Target 0 starts flagged, so the end can show that a skipped target's flag is left as it was.
    processor->getShowLinks().setLinkConnected (0, true);

    processor->getShowLinks().fire (0, "Opener");

    // Only target 2 sends; the /on address gets the issf arguments with its cue 13.
    EXPECT_EQ (dump.next().value_or ("(nothing)"), "/on issf 13 \"Verse\" \"Opener\" 120.000000") << "the first and only message";

    const auto entry = lastLogEntry();
    EXPECT_EQ (entry.targetFired, (std::array<bool, 4> { false, false, true, false }));
    EXPECT_EQ (entry.targetCue, (std::array<int, 4> { -1, -1, 13, -1 }));
    EXPECT_EQ (linkFlags(), (std::array<bool, 4> { true, false, true, false })) << "skipped targets keep their flag";
    // No finished request on slot 3's link shows the ProPresenter target without an address made
    // none.
    EXPECT_EQ (processor->getShowLinks().getProPresenterLink ((int) 3).getFinishedRequestCount(), 0);
}

TEST_F (ShowLinkProcessor, ProPresenterTargetsTriggerThroughTheirLink)
{
    FakeProPresenter proPresenter;

    // Slides for target 1: Verse 3, Chorus none, Bridge 5.
    setMarkers (*processor,
                { marker ("Verse", 120.0, { -1, 3, -1, -1 }), marker ("Chorus", 120.0, { -1, -1, -1, -1 }), marker ("Bridge", 120.0, { -1, 5, -1, -1 }) });

    OscTarget link;
    link.enabled = true;
    link.type = TargetType::proPresenter;
    link.ip = "127.0.0.1";
    link.port = proPresenter.getPort();
    // ppPath becomes the presentation part of the trigger URL, as the request lines show.
    link.ppPath = "0:0";
    link.ppPass = "secret";
    setTargets ({ disabled(), link, disabled(), disabled() });

    processor->getShowLinks().fire (0, "Opener");

    ASSERT_TRUE (waitUntil ([&]
                            { return proPresenter.getRequestCount() == 1; }));
    EXPECT_EQ (proPresenter.getRequestLines()[0], "GET /v1/presentation/0:0/trigger/3 HTTP/1.1");
    // raw holds the whole request as the fake server received it.
    EXPECT_FALSE (proPresenter.getRequests()[0].raw.contains ("secret")) << "the password never travels";
    EXPECT_EQ (lastLogEntry().targetCue[1], 3);

    auto& proPresenterLink = processor->getShowLinks().getProPresenterLink (1);
    // Waits for the link to report connected before clearing the processor's flag, so a true flag
    // afterwards can only come from the link.
    ASSERT_TRUE (waitUntil ([&]
                            { return proPresenterLink.isConnected(); }));

    // No slide on this marker: logged as fired with cue -1, nothing sent, the
    // link's flag copied.
    processor->getShowLinks().setLinkConnected (1, false);
    processor->getShowLinks().fire (1, "Opener");

    auto entry = lastLogEntry();
    EXPECT_EQ (entry.section, "Chorus");
    EXPECT_EQ (entry.targetFired, (std::array<bool, 4> { false, true, false, false }));
    EXPECT_EQ (entry.targetCue[1], -1);
    // The flag is true again, taken from the connected link, although no request went out.
    EXPECT_TRUE (processor->getShowLinks().getTarget (1).linkConnected);

    // The next request the server sees is the next marker's trigger.
    processor->getShowLinks().fire (2, "Opener");
    ASSERT_TRUE (waitUntil ([&]
                            { return proPresenter.getRequestCount() >= 2; }));
    // Exactly two requests: Chorus sent none, so the second is Bridge's trigger 5.
    EXPECT_EQ (proPresenter.getRequestLines(),
               (std::vector<juce::String> { "GET /v1/presentation/0:0/trigger/3 HTTP/1.1", "GET /v1/presentation/0:0/trigger/5 HTTP/1.1" }));
}

TEST_F (ShowLinkProcessor, ProgramChangesThroughTheMidiSink)
{
    // When the system offers a virtual MIDI output, that output is the default sink.
    EXPECT_EQ (processor->getShowLinks().getMidi().hasSink(), processor->getShowLinks().hasMidiOutput())
        << "the sink is the virtual output when the system gives one";

    struct Case
    {
        bool enabled;
        int channel, program;
        std::vector<juce::uint8> bytes; ///< empty: nothing sent
    };

    // The channel is read as 1 to 16 and clamped: 0 becomes 1 (0xC0), 9 gives 0xC8, and 20 becomes
    // 16 (0xCF). The program keeps its low seven bits, so 130 sends 2.
    const Case cases[] = {
        { true, 0, 5, { 0xC0, 5 } },
        { true, 20, 130, { 0xCF, 2 } },
        { true, 9, 127, { 0xC8, 127 } },
        { false, 3, 3, {} },
    };

    std::vector<std::vector<juce::uint8>> sent;
    // The sink keeps each message's raw bytes, so the cases compare exact status and data bytes.
    processor->getShowLinks().getMidi().setSink ([&sent] (const juce::MidiMessage& m)
                                                 { sent.emplace_back (m.getRawData(), m.getRawData() + m.getRawDataSize()); });

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.channel) + "/" + juce::String (c.program));
        // Cleared per case so each comparison sees only its own firing.
        sent.clear();

        auto m = marker ("Verse");
        m.showLink.midiEnabled = c.enabled;
        m.showLink.midiChannel = c.channel;
        m.showLink.midiProgram = c.program;
        setMarkers (*processor, { m });

        processor->getShowLinks().fire (0, "Opener");

        if (c.bytes.empty())
            EXPECT_TRUE (sent.empty());
        else
            EXPECT_EQ (sent, (std::vector<std::vector<juce::uint8>> { c.bytes }));

        const auto entry = lastLogEntry();
        // The log keeps the configured channel and program (20, 130), not the values actually
        // sent.
        EXPECT_EQ (entry.midiSent, c.enabled);
        EXPECT_EQ (entry.midiChannel, c.channel);
        EXPECT_EQ (entry.midiProgram, c.program);
    }

    // Without a MIDI output nothing goes out and the log says so.
    processor->getShowLinks().getMidi().setSink ({});
    auto m = marker ("Verse");
    m.showLink.midiEnabled = true;
    setMarkers (*processor, { m });
    processor->getShowLinks().fire (0, "Opener");
    EXPECT_FALSE (lastLogEntry().midiSent);
}

TEST_F (ShowLinkProcessor, FiringTellsSlavesAndTheMulticastGroup)
{
    auto slave = connectSlave();
    ASSERT_NE (slave, nullptr);

    // A second song at index 1, so the notices must name the song being played.
    songsOf (*processor).push_back (Song { "Second", { marker ("Intro"), marker ("Big Chorus") } });
    processor->getSession().switchToSong (1);

    // Wall-clock times taken around the firing bound both the cue's ts and the log entry's time.
    const auto before = juce::Time::currentTimeMillis();
    processor->getShowLinks().fire (1, "Second");
    const auto after = juce::Time::currentTimeMillis();

    const auto fire = multicast.receiveType ("FIRE");
    ASSERT_TRUE (fire.has_value());
    // The multicast datagram names the song and section by index only.
    EXPECT_EQ (*fire, "{\"type\": \"FIRE\", \"songIdx\": 1, \"sectionIdx\": 1}");

    const auto cue = slave->nextMatching (isCue);
    ASSERT_TRUE (cue.has_value());
    // The cue is pretty-printed JSON with CRLF line ends and two-space indent.
    EXPECT_TRUE (cue->startsWith ("{\r\n  \"type\": \"cue\",\r\n  \"ts\": ")) << "multi-line, type first";
    const auto parsed = juce::JSON::parse (*cue);
    EXPECT_GE ((juce::int64) parsed["ts"], before);
    EXPECT_LE ((juce::int64) parsed["ts"], after);
    // The whole text is fixed except ts, which is taken from the parsed message itself.
    EXPECT_EQ (*cue,
               "{\r\n  \"type\": \"cue\",\r\n  \"ts\": " + juce::String ((juce::int64) parsed["ts"])
                   + ",\r\n  \"meta\": {\r\n    \"section\": \"Big Chorus\",\r\n    \"song\": \"Second\",\r\n    \"index\": 1\r\n  }\r\n}");

    const auto entry = lastLogEntry();
    EXPECT_EQ (entry.section, "Big Chorus");
    EXPECT_EQ (entry.song, "Second");
    EXPECT_GE (entry.timeMs, before);
    EXPECT_LE (entry.timeMs, after);
}

TEST_F (ShowLinkProcessor, SlaveFiresTheGroupButTellsNoSlaves)
{
    auto slave = connectSlave();
    ASSERT_NE (slave, nullptr);
    setMarkers (*processor, { marker ("Verse"), marker ("Chorus") });

    // As a slave the processor still fires locally and tells the multicast group, but sends no cue
    // to its relay clients.
    processor->getSync().setSlave (true);
    processor->getShowLinks().fire (0, "Opener");

    EXPECT_EQ (multicast.receiveType ("FIRE").value_or ("(nothing)"), "{\"type\": \"FIRE\", \"songIdx\": 0, \"sectionIdx\": 0}");
    EXPECT_EQ (lastLogEntry().section, "Verse") << "a slave logs its own firing";

    // Back as a master: the first cue the slave receives is this one.
    processor->getSync().setSlave (false);
    // Finding index 1 in the first cue shows the firing made in slave mode never reached the
    // relay.
    processor->getShowLinks().fire (1, "Opener");

    const auto cue = slave->nextMatching (isCue);
    ASSERT_TRUE (cue.has_value());
    EXPECT_EQ ((int) juce::JSON::parse (*cue)["meta"]["index"], 1);
}

TEST_F (ShowLinkProcessor, MutedOutputSendsAndLogsNothingButAutoAdvanceStillSends)
{
    OscDump dump;
    ASSERT_TRUE (dump.waitUntilListening());
    auto slave = connectSlave();
    ASSERT_NE (slave, nullptr);

    std::vector<juce::MidiMessage> midi;
    processor->getShowLinks().getMidi().setSink ([&midi] (const juce::MidiMessage& m)
                                                 { midi.push_back (m); });

    auto verse = marker ("Verse");
    verse.showLink.midiEnabled = true;
    verse.showLink.midiProgram = 1;
    auto chorus = marker ("Chorus");
    chorus.showLink.midiEnabled = true;
    chorus.showLink.midiProgram = 2;
    auto bridge = marker ("Bridge");
    // Bridge sits at bar 16 with two 4-bar slides. As marker 2 with cue -1, its first slide is
    // number 3.
    bridge.bars = 16.0;
    bridge.showLink.autoDur = "4, 4";
    setMarkers (*processor, { verse, chorus, bridge });

    setTargets ({ oscTarget (dump.getPort(), "/cue/%d/go"), disabled(), disabled(), disabled() });
    int hookCalls = 0;
    // The hook counts firings that get through the mute.
    processor->getShowLinks().onShowLinkFired = [&hookCalls] (int, const juce::String&)
    { ++hookCalls; };

    // While muted, a firing must add no log entry, send no MIDI and call no hook. The reads after
    // unmuting show it sent no OSC, multicast or cue either.
    processor->getShowLinks().setMuted (true);
    processor->getShowLinks().fire (0, "Opener");
    EXPECT_TRUE (processor->getShowLinks().getLog().empty());
    EXPECT_TRUE (midi.empty());
    EXPECT_EQ (hookCalls, 0);

    // Auto-advance does not look at the mute.
    processor->getShowLinks().advanceAutoSlides (true, 2, 16.0, processor->getSession().signals().hostTimeSig.load());
    // At bar 16 the Bridge's first step sends slide 3 even though output is muted.
    EXPECT_EQ (dump.next().value_or ("(nothing)"), "/cue/3/go f 1.000000");

    // Each output's first message after unmuting is the next firing's.
    processor->getShowLinks().setMuted (false);
    // Chorus is section 2. Each output's first message must belong to this firing, with nothing
    // left over from the muted one.
    processor->getShowLinks().fire (1, "Opener");

    EXPECT_EQ (dump.next().value_or ("(nothing)"), "/cue/2/go f 1.000000") << "no tempo after the slide step, nothing from the muted firing";
    EXPECT_EQ (multicast.receiveType ("FIRE").value_or ("(nothing)"), "{\"type\": \"FIRE\", \"songIdx\": 0, \"sectionIdx\": 1}");
    const auto cue = slave->nextMatching (isCue);
    ASSERT_TRUE (cue.has_value());
    EXPECT_EQ ((int) juce::JSON::parse (*cue)["meta"]["index"], 1);
    ASSERT_EQ (midi.size(), 1u);
    EXPECT_EQ (midi[0].getProgramChangeNumber(), 2);
    // Only the unmuted firing was logged.
    EXPECT_EQ (processor->getShowLinks().getLog().size(), 1u);
    EXPECT_EQ (hookCalls, 1);
}

TEST_F (ShowLinkProcessor, IndexesThatNameNoMarkerFireNothing)
{
    setMarkers (*processor, { marker ("Verse"), marker ("Chorus") });
    int hookCalls = 0;
    processor->getShowLinks().onShowLinkFired = [&hookCalls] (int, const juce::String&)
    { ++hookCalls; };

    // Negative and past-the-end indexes; 2 is already one past the last marker.
    for (const int index : { -1, -5, 2, 3, 1000 })
        processor->getShowLinks().fire (index, "Opener");

    EXPECT_TRUE (processor->getShowLinks().getLog().empty());
    EXPECT_EQ (hookCalls, 0);

    // The first datagram after them is the valid firing's.
    processor->getShowLinks().fire (1, "Opener");
    // The first FIRE datagram is the valid one, so none of the bad indexes reached the group.
    EXPECT_EQ (multicast.receiveType ("FIRE").value_or ("(nothing)"), "{\"type\": \"FIRE\", \"songIdx\": 0, \"sectionIdx\": 1}");
}

TEST_F (ShowLinkProcessor, LogKeepsTheLastEightNewestFirst)
{
    std::vector<CueMarker> markers;
    // Nine firings with distinct names, one more than the log keeps.
    for (int i = 0; i < 9; ++i)
        markers.push_back (marker ("M" + juce::String (i)));
    setMarkers (*processor, markers);

    for (int i = 0; i < 9; ++i)
        processor->getShowLinks().fire (i, "Song " + juce::String (i));

    const auto log = processor->getShowLinks().getLog();
    ASSERT_EQ (log.size(), 8u);
    for (size_t n = 0; n < log.size(); ++n)
    {
        // Newest first: entry n is firing 8 - n, so firing 0 (M0) has been pushed out.
        EXPECT_EQ (log[n].section, "M" + juce::String (8 - (int) n));
        EXPECT_EQ (log[n].song, "Song " + juce::String (8 - (int) n));
    }
}

//==============================================================================
namespace
{
/** A plain UDP receiver on loopback that a thread of its own drains, so that
    bursts are not lost in the socket buffer. */
class DrainedReceiver
{
public:
    // Binds to a free loopback port; the reading thread runs from construction until destruction.
    DrainedReceiver()
    {
        socket.bindToPort (0, "127.0.0.1");

        // Room for a whole burst even when the reader falls behind.
        const int bufferBytes = 4 * 1024 * 1024;
        ::setsockopt (socket.getRawSocketHandle(), SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof (bufferBytes));

        // Each wait lasts at most 20 ms, so the thread sees stop soon after the destructor sets
        // it.
        thread = std::thread ([this]
                              {
            char buffer[2048];
            while (! stop)
            {
                if (socket.waitUntilReady (true, 20) != 1)
                    continue;

                // Each read takes one datagram, up to 2048 bytes.
                const int n = socket.read (buffer, (int) sizeof (buffer), false);
                if (n <= 0)
                    continue;

                // Every datagram must be one whole message of the expected kind.
                const auto address = juce::String (buffer);
                const bool whole = (address.startsWith ("/cue/") && address.endsWith ("/go"))
                                   || address == "/composition/tempocontroller/tempo";
                (whole ? received : malformed)++;
            } });
    }

    // Stops and joins the reader thread before any member is destroyed.
    ~DrainedReceiver()
    {
        stop = true;
        thread.join();
    }

    int getPort() const { return socket.getBoundPort(); }

    // Written only by the reader thread and read by the test thread, hence atomic.
    std::atomic<int> received { 0 }, malformed { 0 };

private:
    juce::DatagramSocket socket { false };
    std::atomic<bool> stop { false };
    std::thread thread;
};
} // namespace

TEST_F (ShowLinkProcessor, TwoThreadsFireOneTargetWhileItsSettingsChange)
{
    DrainedReceiver receiver;
    setMarkers (*processor, { marker ("Verse"), marker ("Chorus") });
    setTargets ({ oscTarget (receiver.getPort(), "/cue/%d/go"), disabled(), disabled(), disabled() });

    // Each firing sends a cue and a tempo to target 0, so 2 threads × 1500 firings × 2 messages =
    // 6000 datagrams are expected.
    constexpr int firingsPerThread = 1500;
    std::atomic<bool> go { false };
    std::atomic<int> running { 2 };
    // Both threads spin until go is set, so their firings overlap as much as possible; running
    // counts them down as they finish.
    auto firer = [&] (int index)
    {
        while (! go)
            std::this_thread::yield();
        for (int i = 0; i < firingsPerThread; ++i)
            processor->getShowLinks().fire (index, "Opener");
        --running;
    };

    std::thread a (firer, 0), b (firer, 1);
    go = true;

    // Meanwhile the message thread keeps editing the target's other fields.
    for (int i = 0; running > 0; ++i)
    {
        // The address and port never change; only label and ppPath do, so every firing still finds
        // a valid target while setTarget replaces it.
        auto t = oscTarget (receiver.getPort(), "/cue/%d/go");
        t.label = "Screens " + juce::String (i);
        t.ppPath = juce::String (i) + ":0";
        processor->getShowLinks().setTarget (0, t);
    }

    a.join();
    b.join();

    // Allows up to 10 s for the reader thread to drain; a lost datagram shows as a shortfall in
    // the printed count.
    EXPECT_TRUE (waitUntil ([&]
                            { return receiver.received == 2 * firingsPerThread * 2; },
                            10000))
        << receiver.received.load() << " datagrams";
    // No torn or mixed-up address reached the receiver.
    EXPECT_EQ (receiver.malformed, 0);
    EXPECT_TRUE (processor->getShowLinks().getTarget (0).linkConnected);
}

//==============================================================================
// Auto-advance against a real receiver: the slide numbers each target gets.

TEST_F (ShowLinkProcessor, AutoAdvanceStepsThroughTheSection)
{
    OscDump dump;
    ASSERT_TRUE (dump.waitUntilListening());

    // Marker 2 at bar 8 with 4, 4 and 8 bars: slides 3, 4 and 5 at bars 8, 12 and 16.
    auto third = marker ("Chorus");
    third.bars = 8.0;
    third.showLink.autoDur = "4, 4, 8";
    // Bridge has its own cue 3 for target 0 and one 2-bar step at bar 24.
    auto fourth = marker ("Bridge", 120.0, { 3, -1, -1, -1 });
    fourth.bars = 24.0;
    fourth.showLink.autoDur = "2";
    setMarkers (*processor, { marker ("Intro"), marker ("Verse"), third, fourth });

    // Target 1 uses "/vexora/cue": auto-advance sends it nothing.
    setTargets ({ oscTarget (dump.getPort(), "/cue/%d/go"), oscTarget (dump.getPort(), "/vexora/cue"), disabled(), disabled() });
    // The flag starts false, so the end shows auto-advance never sets it.
    processor->getShowLinks().setLinkConnected (0, false);

    struct Tick
    {
        bool playing;
        int section;
        double bar;
        const char* sent; ///< nullptr: nothing
    };

    // Only a playing tick on an existing marker can send, and a step sends only when it differs
    // from the one last sent.
    const Tick ticks[] = {
        { true, 2, 7.5, nullptr }, // before the section's first step
        { true, 2, 8.0, "/cue/3/go f 1.000000" },
        { true, 2, 9.0, nullptr }, // same step: not repeated
        { true, 2, 11.99, nullptr },
        { true, 2, 12.0, "/cue/4/go f 1.000000" },
        { false, 2, 16.0, nullptr }, // stopped: nothing happens
        { true, 7, 16.0, nullptr },  // no such marker
        { true, 2, 16.0, "/cue/5/go f 1.000000" },
        { true, 2, 40.0, nullptr }, // the last step stays
        // A new section starts over from the reset value, so its first slide
        // goes out even though it is the number target 0 got last.
        { true, 3, 24.0, "/cue/3/go f 1.000000" },
        { true, 3, 24.5, nullptr },
    };

    // Each expected message must come before the next one: reading them in
    // order shows that the ticks in between sent nothing.
    juce::StringArray expected;
    for (const auto& t : ticks)
    {
        // Passes the host's time signature, left at its default in this test.
        processor->getShowLinks().advanceAutoSlides (t.playing, t.section, t.bar, processor->getSession().signals().hostTimeSig.load());
        if (t.sent != nullptr)
            expected.add (t.sent);
    }
    for (const auto& line : expected)
        EXPECT_EQ (dump.next().value_or ("(nothing)"), line);

    // The last section stepped through is Bridge, index 3.
    EXPECT_EQ (processor->getShowLinks().getAutoAdvanceSection(), 3);
    // Target 0 ends on Bridge's own cue 3, and target 1 on Bridge's section number 4 (index 3 +
    // 1). Disabled targets 2 and 3 hold -2.
    EXPECT_EQ (processor->getShowLinks().getLastAutoSlides(), (std::array<int, 4> { 3, 4, -2, -2 })) << "target 1 counted, though nothing was sent";

    // Auto-advance leaves the log and the connection flags alone.
    EXPECT_TRUE (processor->getShowLinks().getLog().empty());
    EXPECT_EQ (linkFlags(), (std::array<bool, 4> { false, false, false, false }));

    // Nothing else went out: the next message is a firing's.
    processor->getShowLinks().fire (0, "Opener");
    // Intro, marker 0, is section 1.
    EXPECT_EQ (dump.next().value_or ("(nothing)"), "/cue/1/go f 1.000000");
}

TEST_F (ShowLinkProcessor, AutoAdvancePickupMovesTheBoundaries)
{
    OscDump dump;
    ASSERT_TRUE (dump.waitUntilListening());

    // A 2-beat pickup in 3/4: every step begins two thirds of a bar early.
    auto m = marker ("Chorus", 120.0, { 10, -1, -1, -1 });
    // At bar 4 with two 2-bar steps, the boundaries are bars 4 and 6. Two beats in 3/4 are 2/3 of
    // a bar, moving them to about 3.333 and 5.333, so 3.3 and 5.3 fall just before and 3.34 and
    // 5.34 just after.
    m.bars = 4.0;
    m.showLink.autoDur = "2, 2";
    m.showLink.pickup = 2.0f;
    setMarkers (*processor, { m });
    // Three beats per bar is what turns the 2-beat pickup into two thirds of a bar.
    processor->getSession().signals().hostTimeSig = 3;
    setTargets ({ oscTarget (dump.getPort(), "/s/%d"), disabled(), disabled(), disabled() });

    processor->getShowLinks().advanceAutoSlides (true, 0, 3.3, processor->getSession().signals().hostTimeSig.load());  // before the early start
    processor->getShowLinks().advanceAutoSlides (true, 0, 3.34, processor->getSession().signals().hostTimeSig.load()); // the early start
    processor->getShowLinks().advanceAutoSlides (true, 0, 5.3, processor->getSession().signals().hostTimeSig.load());
    processor->getShowLinks().advanceAutoSlides (true, 0, 5.34, processor->getSession().signals().hostTimeSig.load()); // the second step, early too

    // Slide 10 is the marker's own cue number, and the second step adds one.
    EXPECT_EQ (dump.next().value_or ("(nothing)"), "/s/10 f 1.000000");
    EXPECT_EQ (dump.next().value_or ("(nothing)"), "/s/11 f 1.000000");
}

TEST_F (ShowLinkProcessor, AutoAdvanceTriggersProPresenterSlides)
{
    FakeProPresenter proPresenter;

    auto m = marker ("Chorus");
    // Two 1-bar steps, ticked below at bars 0 and 1.
    m.showLink.autoDur = "1, 1";
    setMarkers (*processor, { marker ("Verse"), m });

    OscTarget link;
    link.enabled = true;
    link.type = TargetType::proPresenter;
    link.ip = "127.0.0.1";
    link.port = proPresenter.getPort();
    // The trigger URLs below carry this presentation path.
    link.ppPath = "7:1";
    setTargets ({ link, disabled(), disabled(), disabled() });

    // osc -1 on a ProPresenter target: auto-advance counts from section + 1.
    processor->getShowLinks().advanceAutoSlides (true, 1, 0.0, processor->getSession().signals().hostTimeSig.load());
    // Waits for each request in turn, so the two triggers reach the fake server in order.
    ASSERT_TRUE (waitUntil ([&]
                            { return proPresenter.getRequestCount() == 1; }));
    processor->getShowLinks().advanceAutoSlides (true, 1, 1.0, processor->getSession().signals().hostTimeSig.load());
    ASSERT_TRUE (waitUntil ([&]
                            { return proPresenter.getRequestCount() == 2; }));

    // Chorus is index 1, so counting from section + 1 gives triggers 2 and then 3.
    EXPECT_EQ (proPresenter.getRequestLines(),
               (std::vector<juce::String> { "GET /v1/presentation/7:1/trigger/2 HTTP/1.1", "GET /v1/presentation/7:1/trigger/3 HTTP/1.1" }));
    EXPECT_FALSE (processor->getShowLinks().getTarget (0).linkConnected) << "auto-advance does not touch the flag";
}
