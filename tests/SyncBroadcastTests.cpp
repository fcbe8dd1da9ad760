/*
 * Tests the sync layer from message text up to the running processor. syncmsg must build exact
 * multi-line JSON with CRLF line ends for state, cue and setlist messages, and its pacing counter
 * decides which tick sends what. mastertick turns published play signals into a LiveState and a
 * setlist signature. CuePatchesBroadcaster sends HELLO, LIVE_STATE, SETLIST_SNAPSHOT and GOODBYE
 * datagrams, which a MulticastListener receives. A processor with no editor, fed one audio block,
 * must drive both the multicast feed and the relay that serves slaves; a slave processor must send
 * neither.
 */
#include "MulticastListener.h"
#include "ProcessorFixture.h"
#include "RelayReader.h"
#include "TestHelpers.h"

#include "engine/MasterTick.h"
#include "sync/CuePatchesBroadcaster.h"
#include "sync/SyncMessages.h"
#include "sync/WebSocket.h"

#include <gtest/gtest.h>

using namespace vexora;
using namespace vexora::test;

namespace
{
juce::String utf8 (const char* text)
{
    return juce::String::fromUTF8 (text);
}

// Sets only the name, bars and bpm; the setlist output shows the time signature left at its
// default of 4.
CueMarker named (const char* name, double bars, double bpm = 120.0)
{
    CueMarker m;
    m.name = utf8 (name);
    m.bars = bars;
    m.bpm = bpm;
    return m;
}
} // namespace

//==============================================================================
TEST (SyncMessages, StateCueAndSetlistTextsAreExact)
{
    LiveState live;
    live.liveNextCue = "Chorus \"2\"";
    live.liveSection = utf8 ("V\xc3\xa9rse");
    live.liveSong = "Opener";
    live.liveBar = 3;
    live.liveBeat = 2;
    live.liveBpm = 128.0;
    live.liveBarsUntil = 1.25;
    live.livePlaying = true;

    EXPECT_EQ (syncmsg::buildState (live),
               "{\r\n"
               "  \"type\": \"state\",\r\n"
               "  \"nextCue\": \"Chorus \\\"2\\\"\",\r\n"
               "  \"currentSection\": \"V\\u00e9rse\",\r\n"
               "  \"song\": \"Opener\",\r\n"
               "  \"bar\": 3,\r\n"
               "  \"beat\": 2,\r\n"
               "  \"bpm\": 128.0,\r\n"
               "  \"barsUntil\": 1.25,\r\n"
               "  \"playing\": true\r\n"
               "}");

    // The arguments are section, song, index and timestamp; the timestamp is written as a bare
    // integer.
    EXPECT_EQ (syncmsg::buildCue ("Big Chorus", "Opener", 2, 1765400000123),
               "{\r\n"
               "  \"type\": \"cue\",\r\n"
               "  \"ts\": 1765400000123,\r\n"
               "  \"meta\": {\r\n"
               "    \"section\": \"Big Chorus\",\r\n"
               "    \"song\": \"Opener\",\r\n"
               "    \"index\": 2\r\n"
               "  }\r\n"
               "}");

    std::vector<Song> songs (2);
    songs[0].name = "One";
    // This song is the active one (index 0), so its markers in the output come from `working`, and
    // this stored marker never appears. Song "Two" keeps its stored markers.
    songs[0].markers = { named ("stored, not sent", 9.0) };
    songs[1].name = "Two";
    songs[1].markers = { named ("x", 1.0) };
    const std::vector<CueMarker> working { named ("Intro", 0.0), named ("Verse", 8.5, 96.5) };

    EXPECT_EQ (syncmsg::buildSetlistDocument (songs, 0, working),
               "{\r\n"
               "  \"activeSong\": 0,\r\n"
               "  \"songs\": [\r\n"
               "    {\r\n"
               "      \"name\": \"One\",\r\n"
               "      \"markers\": [\r\n"
               "        {\r\n"
               "          \"name\": \"Intro\",\r\n"
               "          \"bars\": 0.0,\r\n"
               "          \"bpm\": 120.0,\r\n"
               "          \"timeSig\": 4\r\n"
               "        },\r\n"
               "        {\r\n"
               "          \"name\": \"Verse\",\r\n"
               "          \"bars\": 8.5,\r\n"
               "          \"bpm\": 96.5,\r\n"
               "          \"timeSig\": 4\r\n"
               "        }\r\n"
               "      ]\r\n"
               "    },\r\n"
               "    {\r\n"
               "      \"name\": \"Two\",\r\n"
               "      \"markers\": [\r\n"
               "        {\r\n"
               "          \"name\": \"x\",\r\n"
               "          \"bars\": 1.0,\r\n"
               "          \"bpm\": 120.0,\r\n"
               "          \"timeSig\": 4\r\n"
               "        }\r\n"
               "      ]\r\n"
               "    }\r\n"
               "  ]\r\n"
               "}");
}

TEST (SyncMessages, SetlistOfOneEmptySong)
{
    // A default-constructed Song is named "Song"; its empty marker list is written as [] on one
    // line.
    const std::vector<Song> songs (1);
    const auto document = syncmsg::buildSetlistDocument (songs, 0, {});

    EXPECT_EQ (document,
               "{\r\n"
               "  \"activeSong\": 0,\r\n"
               "  \"songs\": [\r\n"
               "    {\r\n"
               "      \"name\": \"Song\",\r\n"
               "      \"markers\": []\r\n"
               "    }\r\n"
               "  ]\r\n"
               "}");

    // The relay message wraps the whole setlist document as one string field, payload, under type
    // "setlist".
    const auto message = juce::JSON::parse (LocalRelay::makeSetlistMessage (document));
    EXPECT_EQ (message["type"].toString(), "setlist");
    EXPECT_EQ (message["payload"].toString(), document) << "the document travels as a JSON string";
}

TEST (SyncMessages, StatePacingEveryFifthAndSetlistEveryThirtieth)
{
    int count = 0;
    std::vector<int> states, setlists;

    for (int call = 1; call <= 60; ++call)
    {
        // Each call increments count. State goes out on every 5th call and the setlist on every
        // 30th, so calls 30 and 60 send both.
        const auto p = syncmsg::StatePacing::next (count);
        if (p.sendState)
            states.push_back (call);
        if (p.sendSetlist)
            setlists.push_back (call);
    }

    EXPECT_EQ (count, 60);
    EXPECT_EQ (states, (std::vector<int> { 5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60 }));
    EXPECT_EQ (setlists, (std::vector<int> { 30, 60 }));
}

//==============================================================================
TEST (MasterTick, SnapshotFromThePublishedPosition)
{
    std::vector<Song> songs (2);
    songs[1].name = "Closer";
    const std::vector<CueMarker> markers { named ("Intro", 0.0), named ("Verse", 8.0), named ("Chorus", 16.0) };

    LiveSignals signals;
    signals.currentBar = 6.8;
    signals.playing = true;
    signals.cueSounding = true;
    signals.nextCueIndex = 1;
    signals.lastCueIndex = 0;
    signals.currentSection = 0;
    signals.hostTimeSig = 3;
    signals.hostBpm = 0.5;

    // currentBar 6.8 gives bar 7 (the whole part plus one) and beat 3 (0.8 × 3 beats = 2.4, whole
    // part plus one). A bpm of 0.5 is raised to 1. Verse, at bar 8.0, is 1.2 bars away, which is
    // 3.6 beats in 3/4 and rounds to 1 bar to next.
    const auto live = mastertick::liveState (signals, 1, songs, markers);
    EXPECT_EQ (live.liveSong, "Closer");
    EXPECT_EQ (live.liveSongIndex, 1);
    EXPECT_EQ (live.liveBar, 7);
    EXPECT_EQ (live.liveBeat, 3); // 0.8 of a 3-beat bar
    EXPECT_EQ (live.liveBpm, 1.0) << "tempo at least 1";
    EXPECT_EQ (live.liveNextCue, "Verse");
    EXPECT_NEAR (live.liveBarsUntil, 1.2, 1e-9);
    EXPECT_NEAR (live.liveBeatsUntil, 3.6, 1e-9);
    EXPECT_EQ (live.liveSection, "Intro");
    EXPECT_EQ (live.liveSectionIndex, 0);
    EXPECT_TRUE (live.livePlaying);
    EXPECT_TRUE (live.liveCueSounding);
    EXPECT_EQ (live.liveBarsToNext, 1);

    // With the next index past the list's end and the last index at -1, the next-cue and section
    // fields fall back to empty text, -1 and 0.
    signals.nextCueIndex = 7; // stale index
    signals.lastCueIndex = -1;
    const auto none = mastertick::liveState (signals, 1, songs, markers);
    EXPECT_EQ (none.liveNextCue, "");
    EXPECT_EQ (none.liveBarsUntil, -1.0);
    EXPECT_EQ (none.liveBeatsUntil, -1.0);
    EXPECT_EQ (none.liveSection, "");
    EXPECT_EQ (none.liveBarsToNext, 0);

    struct Case
    {
        double bars, at;
        int expected;
    };
    // barsToNext is the cue's bars minus the current bar, rounded: 8.0 - 5.5 = 2.5 gives 3, 1.5
    // gives 2, -2.5 gives -3 and -0.4 gives 0.
    for (auto c : { Case { 8.0, 5.5, 3 }, Case { 8.0, 6.5, 2 }, Case { 8.0, 10.5, -3 }, Case { 8.0, 8.4, 0 } })
    {
        signals.nextCueIndex = 0;
        signals.currentBar = c.at;
        EXPECT_EQ (mastertick::liveState (signals, 1, songs, { named ("N", c.bars) }).liveBarsToNext, c.expected) << "halves away from zero";
    }

    // The signature is the marker count, a colon, then each name followed by '|'.
    EXPECT_EQ (mastertick::setlistSignature ({ named ("Verse", 0), named ("Chorus", 1) }), "2:Verse|Chorus|");
    EXPECT_EQ (mastertick::setlistSignature ({}), "0:");
}

//==============================================================================
TEST (Broadcaster, HelloLiveStateRepeatsAndOneGoodbye)
{
    MulticastListener listener;
    ASSERT_TRUE (listener.isJoined());

    auto broadcaster = std::make_unique<CuePatchesBroadcaster> ("239.42.7.1", listener.getPort(), 4);

    // The first datagram is HELLO, and it carries this machine's name.
    const auto hello = listener.receive();
    ASSERT_TRUE (hello.has_value());
    EXPECT_EQ (*hello, "{\"type\": \"HELLO\", \"host\": \"" + juce::SystemStats::getComputerName() + "\", \"version\": \"1.0\"}");

    // Live state every tick, with the initial zeros and no next section.
    std::optional<juce::String> live;
    ASSERT_TRUE (pumpUntil ([&]
                            { return (live = listener.receive (0)).has_value(); },
                            2000));
    // Before any state is set, LIVE_STATE carries zeros and has no nextSection key.
    EXPECT_EQ (*live, "{\"type\": \"LIVE_STATE\", \"songIdx\": 0, \"sectionIdx\": 0, \"playing\": false, \"bpm\": 0.0, \"barsToNext\": 0}");

    // A snapshot goes out at once and again with every hello.
    auto* song = new juce::DynamicObject();
    song->setProperty ("name", "Untitled");
    auto* snap = new juce::DynamicObject();
    snap->setProperty ("type", "SETLIST_SNAPSHOT");
    snap->setProperty ("songs", juce::Array<juce::var> { juce::var (song) });
    broadcaster->setSnapshot (juce::var (snap));
    LiveState state;
    state.liveSongIndex = 0;
    state.liveSectionIndex = 2;
    state.livePlaying = true;
    state.liveBpm = 126.5;
    state.liveBarsToNext = 3;
    state.liveNextCue = "Chorus";
    broadcaster->setLiveState (state);

    std::vector<juce::String> seen;
    int hellos = 0, snapshots = 0;
    // Each pass drains every pending datagram, counting hellos and snapshots. The wait ends after
    // two more hellos, because the first one was consumed above.
    ASSERT_TRUE (pumpUntil ([&]
                            {
        while (auto d = listener.receive (0))
        {
            seen.push_back (*d);
            const auto type = juce::JSON::parse (*d)["type"].toString();
            hellos += type == "HELLO";
            snapshots += type == "SETLIST_SNAPSHOT";
        }
        return hellos >= 2; },
                            5000));

    EXPECT_GE (snapshots, 3) << "once when set, then with each of the two hellos";
    // nextSection appears only once liveNextCue is non-empty, so finding it shows the state set
    // above has gone out.
    const auto withName = std::find_if (seen.begin(), seen.end(), [] (const juce::String& d)
                                        { return d.contains ("nextSection"); });
    ASSERT_NE (withName, seen.end());
    EXPECT_EQ (*withName, "{\"type\": \"LIVE_STATE\", \"songIdx\": 0, \"sectionIdx\": 2, \"playing\": true, \"bpm\": 126.5, \"barsToNext\": 3, \"nextSection\": \"Chorus\"}");

    // Destroying the broadcaster must send GOODBYE. The loop below drains datagrams until 300 ms
    // pass with none.
    broadcaster.reset();

    int goodbyes = 0;
    while (auto d = listener.receive (300))
        goodbyes += d->contains ("GOODBYE");
    EXPECT_EQ (goodbyes, 1);
}

//==============================================================================
TEST (MasterTickInProcessor, SnapshotAndBroadcastsRunWithoutAWindow)
{
    MulticastListener listener;
    // isolatedOptions points the processor's multicast feed at the listener's port.
    TempolisAudioProcessor processor (isolatedOptions (listener.getPort()));
    ASSERT_EQ (processor.getActiveEditor(), nullptr);

    songsOf (processor)[0].name = "Opener";
    auto verse = readyMarker ("Verse", 20.0, 4800);
    verse.bars = 10.0;
    // Verse is set to bar 10.0, which fixes the bars-until values checked below.
    setMarkers (processor, { readyMarker ("Intro", 0.0, 4800), verse });

    // One block playing at 8.5 s, 120 BPM 4/4: bar 4.25.
    FakePlayHead head;
    processor.setPlayHead (&head);
    // 8.5 s at 120 BPM is 17 beats, which is 4.25 bars in 4/4. That gives bar 5, beat 2 (0.25 × 4
    // + 1) and 10.0 - 4.25 = 5.75 bars until Verse.
    head.set (8.5, true);
    juce::AudioBuffer<float> buffer (2, 64);
    juce::MidiBuffer midi;
    processor.processBlock (buffer, midi);
    processor.setPlayHead (nullptr);

    ASSERT_TRUE (pumpUntil ([&]
                            { return processor.getSync().getLiveState().livePlaying; }));
    const auto live = processor.getSync().getLiveState();
    EXPECT_EQ (live.liveSong, "Opener");
    EXPECT_EQ (live.liveBar, 5);
    EXPECT_EQ (live.liveBeat, 2);
    EXPECT_EQ (live.liveBpm, 120.0);
    EXPECT_EQ (live.liveNextCue, "Verse");
    EXPECT_NEAR (live.liveBarsUntil, 5.75, 1e-9);

    // The multicast feed follows, and a changed marker list sends a snapshot.
    const auto snapshot = listener.receiveType ("SETLIST_SNAPSHOT", 3000);
    ASSERT_TRUE (snapshot.has_value());
    // The snapshot lists the song name, its marker names as sections, a tempo of 120.0 and an
    // empty key.
    EXPECT_EQ (*snapshot, "{\"type\": \"SETLIST_SNAPSHOT\", \"songs\": [{\"name\": \"Opener\", \"sections\": [\"Intro\", \"Verse\"], \"tempo\": 120.0, \"key\": \"\"}]}");
    std::optional<juce::String> playingState;
    ASSERT_TRUE (pumpUntil ([&]
                            {
        while (auto d = listener.receive (0))
            if (d->contains ("\"playing\": true"))
                playingState = d;
        return playingState.has_value(); }));
    // barsToNext is 5.75 rounded to 6.
    EXPECT_EQ (*playingState, "{\"type\": \"LIVE_STATE\", \"songIdx\": 0, \"sectionIdx\": -1, \"playing\": true, \"bpm\": 120.0, \"barsToNext\": 6, \"nextSection\": \"Verse\"}");

    // A slave connected to the relay hears about six states and one setlist a second.
    ASSERT_TRUE (pumpUntil ([&]
                            { return processor.getSync().getRelay().getListeningPort() > 0; }));
    RelayReader slave (processor.getSync().getRelay().getListeningPort());
    ASSERT_TRUE (slave.open);
    ASSERT_TRUE (pumpUntil ([&]
                            { return processor.getSync().getRelay().getClientCount() == 1; }));

    // With state sent every 5th tick and the setlist every 30th, about six states and one setlist
    // a second gives roughly 18 and 3 in three seconds. The bounds below allow for timing slack.
    const auto texts = slave.readFor (3000);
    int states = 0, setlists = 0;
    for (const auto& t : texts)
    {
        const auto type = juce::JSON::parse (t)["type"].toString();
        states += type == "state";
        setlists += type == "setlist";
    }

    EXPECT_GE (states, 12);
    EXPECT_LE (states, 21);
    EXPECT_GE (setlists, 2);
    EXPECT_LE (setlists, 4);
    EXPECT_TRUE (texts[0].startsWith ("{\r\n  \"type\": ")) << "multi-line JSON";
}

TEST (MasterTickInProcessor, SlaveSendsNothingToSlavesOrTheFeed)
{
    MulticastListener listener;
    TempolisAudioProcessor processor (isolatedOptions (listener.getPort()));
    // In slave mode the relay still listens, but within 600 ms it sends nothing, the live song
    // stays empty and no snapshot reaches the feed.
    processor.getSync().setSlave (true);
    setMarkers (processor, { readyMarker ("Intro", 0.0, 4800) });

    ASSERT_TRUE (pumpUntil ([&]
                            { return processor.getSync().getRelay().getListeningPort() > 0; }));
    RelayReader slave (processor.getSync().getRelay().getListeningPort());
    ASSERT_TRUE (slave.open);

    EXPECT_TRUE (slave.readFor (600).isEmpty());
    EXPECT_EQ (processor.getSync().getLiveState().liveSong, "") << "a slave's snapshot comes from its master";

    while (auto d = listener.receive (0))
        EXPECT_FALSE (d->contains ("SETLIST_SNAPSHOT"));
}

TEST (MasterTickInProcessor, DestroyingTheProcessorSaysGoodbyeOnce)
{
    MulticastListener listener;
    auto processor = std::make_unique<TempolisAudioProcessor> (isolatedOptions (listener.getPort()));
    ASSERT_TRUE (listener.receiveType ("HELLO").has_value());

    processor.reset();

    int goodbyes = 0;
    juce::String last;
    // Drains until 300 ms of silence. Exactly one GOODBYE must arrive, and nothing may follow it.
    while (auto d = listener.receive (300))
    {
        goodbyes += d->contains ("GOODBYE");
        last = *d;
    }
    EXPECT_EQ (goodbyes, 1);
    EXPECT_EQ (last, "{\"type\": \"GOODBYE\"}") << "the goodbye is the last datagram";
}

//==============================================================================
// Run by multicast_lan.sh inside two namespaces joined by a veth pair: a
// broadcaster that lives for a second, then says goodbye.
TEST (DISABLED_MulticastLan, BroadcastForOneSecond)
{
    // Reads the port from VEXORA_LAN_PORT, or uses 46810 if it is not set. The DISABLED_ prefix
    // makes gtest skip this test unless it is asked for.
    const auto port = juce::SystemStats::getEnvironmentVariable ("VEXORA_LAN_PORT", "46810").getIntValue();
    auto broadcaster = std::make_unique<CuePatchesBroadcaster> ("239.42.7.1", port);
    const auto end = juce::Time::getMillisecondCounter() + 1000;
    pumpUntil ([&]
               { return juce::Time::getMillisecondCounter() > end; },
               2000);
    broadcaster.reset();
}
