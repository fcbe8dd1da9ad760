/*
 * Checks four things through the code under test. Target-type numbers in saved state must be read
 * as TargetType values and written back unchanged. readMasterSetlist must turn a marker's bars
 * into seconds using the host's or the marker's own tempo and metre. masterLine must word the
 * slave count and a recent refusal. The processor's crew-address answer and mobile URL must follow
 * its sync mode. The table tests loop over cases under SCOPED_TRACE; the chat test drives one
 * processor through four modes in order, each step starting from the state the step before left.
 */
#include "HttpTestClient.h"
#include "ProcessorFixture.h"
#include "TestHelpers.h"
#include "persistence/StateDocument.h"
#include "sync/MasterSetlist.h"
#include "sync/SyncControls.h"
#include "sync/SyncMessages.h"
#include "text/JsonText.h"

#include <gtest/gtest.h>

using namespace vexora;
using namespace vexora::test;

// What keeps the instances of one show one show: saved target types, the
// follower's markers placed where the master's are, the master's sync line,
// and one crew chat.

//==============================================================================
TEST (TargetTypeNumber, EverySavedNumberComesBackAsWrittenThroughTheProcessor)
{
    // One row per saved target: the number written into the type attribute and the TargetType it
    // must be read as; 3 and 7 have no type of their own here and read as osc.
    struct Case
    {
        int saved;
        TargetType meaning;
    };

    const Case cases[] = { { 0, TargetType::osc }, { 1, TargetType::proPresenter }, { 3, TargetType::osc }, { 7, TargetType::osc } };

    juce::String targets;
    for (int i = 0; i < 4; ++i)
        targets << "<Target index=\"" << i << "\" type=\"" << cases[i].saved << "\" ip=\"\"/>";

    juce::MemoryBlock block;
    // Packs the XML as a host hands state back, so setStateInformation reads it through its normal
    // binary path.
    juce::AudioProcessor::copyXmlToBinary (*juce::parseXML ("<TempolisState><OscTargets>" + targets + "</OscTargets></TempolisState>"), block);

    TempolisAudioProcessor p (isolatedOptions());
    p.setStateInformation (block.getData(), (int) block.getSize());

    // Saving straight after loading shows whether 3 and 7 survive or are replaced by the osc
    // number they were read as.
    juce::MemoryBlock saved;
    p.getStateInformation (saved);
    const auto document = juce::AudioProcessor::getXmlFromBinary (saved.getData(), (int) saved.getSize());
    ASSERT_NE (document, nullptr);

    for (int i = 0; i < 4; ++i)
    {
        SCOPED_TRACE (cases[i].saved);
        EXPECT_EQ (p.getShowLinks().getTarget (i).type, cases[i].meaning);

        // Child i of OscTargets is taken as target i, so this relies on targets being written in
        // index order.
        const auto* e = document->getChildByName ("OscTargets")->getChildElement (i);
        ASSERT_NE (e, nullptr);
        // The default of -1 makes a missing attribute fail instead of passing as 0.
        EXPECT_EQ (e->getIntAttribute ("type", -1), cases[i].saved);
    }

    // A type the user changed is saved as the new type's own number.
    auto changed = p.getShowLinks().getTarget (2);
    changed.type = TargetType::proPresenter;
    p.getShowLinks().setTarget (2, changed);
    p.getStateInformation (saved);
    const auto after = juce::AudioProcessor::getXmlFromBinary (saved.getData(), (int) saved.getSize());
    EXPECT_EQ (after->getChildByName ("OscTargets")->getChildElement (2)->getIntAttribute ("type"), 1);
    // The untouched target 3 still writes 7, so only the changed target loses its unknown number.
    EXPECT_EQ (after->getChildByName ("OscTargets")->getChildElement (3)->getIntAttribute ("type"), 7);
}

//==============================================================================
TEST (FollowerPlacement, MarkersArePlacedFromTheirBarsAtTheHostsTimingOrTheirOwn)
{
    // A marker's JSON members after its name, the host timing given to the reader, and the
    // seconds, tempo and metre the follower must end with.
    struct Case
    {
        const char* name;
        juce::String members; ///< besides the name
        HostTiming host;
        double position, bpm;
        int timeSig;
    };

    // Position is metre × bars × 60/bpm: 4 × 8 × 0.6 = 19.2 s; host {100, 3} wins both, 3 × 8 ×
    // 0.6 = 14.4 s; host {90, 0} keeps the marker's 3, 3 × 8 × (60/90) = 16 s; a metre of 0, text
    // or 65 becomes 4, 4 × 2 × 0.5 = 4 s.
    const Case cases[] = {
        { "its own tempo, 4/4 when no metre is sent", "\"bars\": 8, \"bpm\": 100", {}, 19.2, 100.0, 4 },
        { "a 3/4 song at its own tempo", "\"bars\": 8, \"bpm\": 120, \"timeSig\": 3", {}, 12.0, 120.0, 3 },
        { "the host's tempo and metre when it gives them", "\"bars\": 8, \"bpm\": 120, \"timeSig\": 4", { 100.0, 3 }, 14.4, 100.0, 3 },
        { "the host's tempo alone", "\"bars\": 8, \"bpm\": 120, \"timeSig\": 3", { 90.0, 0 }, 16.0, 90.0, 3 },
        { "a refused metre reads as 4/4", "\"bars\": 2, \"bpm\": 120, \"timeSig\": 0", {}, 4.0, 120.0, 4 },
        { "a metre as text reads as 4/4", "\"bars\": 2, \"bpm\": 120, \"timeSig\": \"3\"", {}, 4.0, 120.0, 4 },
        { "a metre beyond 64 reads as 4/4", "\"bars\": 2, \"bpm\": 120, \"timeSig\": 65", {}, 4.0, 120.0, 4 },
        { "the start of the song", "\"bars\": 0, \"bpm\": 120, \"timeSig\": 7", {}, 0.0, 120.0, 7 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto document = parseJson ("{\"activeSong\": 0, \"songs\": [{\"name\": \"S\", \"markers\": [{\"name\": \"M\", " + c.members + "}]}]}");
        const auto setlist = readMasterSetlist (document, {}, c.host);
        ASSERT_EQ (setlist.songs.size(), 1u);
        ASSERT_EQ (setlist.songs[0].markers.size(), 1u);

        const auto& m = setlist.songs[0].markers[0];
        EXPECT_DOUBLE_EQ (m.position, c.position);
        EXPECT_EQ (m.bpm, c.bpm);
        EXPECT_EQ (m.timeSig, c.timeSig);
    }
}

TEST (FollowerPlacement, AMastersSetlistPutsTheFollowersSectionsWhereTheMastersAre)
{
    // A master's 3/4 song at 90 BPM and a 4/4 one at 140, timed as a host
    // tempo change times them.
    const auto timed = [] (const char* name, double bars, double bpm, int timeSig)
    {
        CueMarker m;
        m.name = name;
        m.bars = bars;
        m.bpm = bpm;
        m.timeSig = timeSig;
        // Bar 4 of the 3/4 song at 90 BPM lands at 3 × 4 × (60/90) = 8 s; bar 33 of the 4/4 song
        // at 140 BPM at about 56.57 s.
        m.position = timeSig * bars * (60.0 / bpm);
        return m;
    };

    std::vector<Song> songs (2);
    songs[0].name = "Waltz";
    songs[0].markers = { timed ("Intro", 0, 90, 3), timed ("Verse", 4, 90, 3), timed ("Chorus", 20, 90, 3) };
    songs[1].name = "Rock";
    songs[1].markers = { timed ("Intro", 0, 140, 4), timed ("Bridge", 33, 140, 4) };

    const auto document = parseJson (syncmsg::buildSetlistDocument (songs, 0, songs[0].markers));
    const auto follower = readMasterSetlist (document, {});

    ASSERT_EQ (follower.songs.size(), songs.size());
    for (size_t s = 0; s < songs.size(); ++s)
    {
        ASSERT_EQ (follower.songs[s].markers.size(), songs[s].markers.size());
        for (size_t i = 0; i < songs[s].markers.size(); ++i)
        {
            SCOPED_TRACE (songs[s].name + " " + songs[s].markers[i].name);
            // EXPECT_DOUBLE_EQ tolerates last-place rounding, since the follower recomputes
            // seconds from bars.
            EXPECT_DOUBLE_EQ (follower.songs[s].markers[i].position, songs[s].markers[i].position);
            EXPECT_EQ (follower.songs[s].markers[i].timeSig, songs[s].markers[i].timeSig);
        }
    }
}

//==============================================================================
TEST (MasterSyncLine, CountsSlavesAndSaysTheRelayIsFullForTenSecondsAfterARefusal)
{
    struct Case
    {
        const char* name;
        int slaves, refusals;
        juce::uint32 refusedAt, now;
        const char* text;
    };

    // RELAY FULL shows while now − refusedAt is under 10000: 14900 − 5000 = 9900 shows it, 15000 −
    // 5000 = 10000 drops it, and across the wrap 1000 − 0xffffff00 in unsigned 32-bit arithmetic
    // is 1256. One slave takes no plural s.
    const Case cases[] = {
        { "no slave", 0, 0, 0, 5000, "LOCAL  ws://10.0.0.5:8766  0 slaves connected" },
        { "one slave", 1, 0, 0, 5000, "LOCAL  ws://10.0.0.5:8766  1 slave connected" },
        { "just refused", 64, 1, 5000, 5000, "LOCAL  ws://10.0.0.5:8766  64 slaves connected\nRELAY FULL: a slave was refused" },
        { "refused 9.9 s ago", 64, 3, 5000, 14900, "LOCAL  ws://10.0.0.5:8766  64 slaves connected\nRELAY FULL: a slave was refused" },
        { "refused 10 s ago", 63, 3, 5000, 15000, "LOCAL  ws://10.0.0.5:8766  63 slaves connected" },
        { "refused across the counter's wrap", 64, 1, 0xffffff00u, 1000, "LOCAL  ws://10.0.0.5:8766  64 slaves connected\nRELAY FULL: a slave was refused" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (synccontrols::masterLine ("10.0.0.5", 8766, c.slaves, c.refusals, c.refusedAt, c.now).text, c.text);
    }
}

//==============================================================================
TEST (OneCrewChat, AFollowerHandsOutItsMastersChatAndPublishesNoName)
{
    TempolisAudioProcessor p (isolatedOptions());
    auto& comms = p.getComms();
    ASSERT_TRUE (waitUntil ([&]
                            { return comms.getServer().getBoundPort() > 0; }));
    const auto port = comms.getServer().getBoundPort();

    // Fetches /crew-address from the processor's own HTTP server and parses the body; called
    // afresh after each mode change.
    const auto crewAddress = [&]
    { return juce::JSON::parse (juce::String (HttpAnswer (sendRequest (port, "GET /crew-address HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")).body)); };

    // A master hands out its own address and no link elsewhere.
    EXPECT_FALSE (crewAddress().hasProperty ("showChat"));
    EXPECT_FALSE (comms.getMobileURL().contains ("10.0.0.9"));

    // A slave of a master on the LAN: the master's chat everywhere.
    p.getSync().setSyncMode (SyncMode::slave);
    p.getSync().getClient().connectToMaster ("10.0.0.9");
    // The master's address with the default HTTP port, not this instance's own.
    const juce::String expected ("http://10.0.0.9:" + juce::String (defaults::httpPort));
    EXPECT_EQ (comms.getMobileURL(), expected);
    const auto followerAddress = crewAddress();
    EXPECT_EQ (followerAddress["url"].toString(), expected);
    EXPECT_EQ (followerAddress["lanUrl"].toString(), expected);
    // All three fields name the master, so whatever this follower hands out leads to one chat.
    EXPECT_EQ (followerAddress["showChat"].toString(), expected);

    // A follower of a show in the cloud has no master's chat to send to.
    p.getSync().getClient().connectToCloud ("AB12");
    EXPECT_FALSE (crewAddress().hasProperty ("showChat"));

    // A master again: its own address.
    p.getSync().setSyncMode (SyncMode::master);
    EXPECT_FALSE (crewAddress().hasProperty ("showChat"));
    // Master mode again must drop the link left from the earlier connect.
    EXPECT_FALSE (comms.getMobileURL().contains ("10.0.0.9"));
}
