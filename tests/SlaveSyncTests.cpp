/*
 * Tests that a processor in slave mode applies what a master sends: setlists, live state and cues.
 * The master is a loopback relay, a second processor, a cloud relay peer process, or another
 * network-namespace host driven by shell scripts. The helpers build master messages as JSON, and
 * Instance starts a processor whose ports and log file keep tests from clashing. The SlaveSync
 * fixture wraps the sync client's callbacks to count hand-overs. send counts each message it
 * sends, and settle waits until both counts match and then drains the message thread, so
 * assertions see the posted work done.
 */
#include "HttpTestClient.h"
#include "LanEvents.h"
#include "PeerProcess.h"
#include "ProcessorFixture.h"
#include "TestHelpers.h"
#include "plugin/PluginProcessor.h"
#include "sync/LocalRelay.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace vexora;
using namespace vexora::test;

namespace
{
// Upper bound for one sent message to be handed over; also used when reading from the peer
// process.
constexpr int deliveryMs = 5000;
constexpr int peerStartMs = 15000; ///< a cold Python start on a busy machine

//==============================================================================
// What a master sends, in the layout a master renders.

juce::var object (std::initializer_list<std::pair<const char*, juce::var>> members)
{
    // The var takes over the DynamicObject through its reference count, so the raw new does not
    // leak.
    auto* o = new juce::DynamicObject();
    for (const auto& [name, value] : members)
        o->setProperty (name, value);
    return juce::var (o);
}

juce::String cueMessage (const juce::String& section, const juce::String& song, int index = 0)
{
    // A cue carries a timestamp and a meta object with section, song and index; the slave tests
    // show the index is not used to choose a marker.
    return juce::JSON::toString (object ({ { "type", "cue" },
                                           { "ts", juce::Time::currentTimeMillis() },
                                           { "meta", object ({ { "section", section }, { "song", song }, { "index", index } }) } }));
}

struct StateFields
{
    juce::String nextCue, section, song;
    int bar = 1, beat = 1;
    // barsUntil -1 is what a master sends when there is no next cue.
    double bpm = 120.0, barsUntil = -1.0;
    bool playing = false;
};

juce::String stateMessage (const StateFields& s)
{
    return juce::JSON::toString (object ({ { "type", "state" },
                                           { "nextCue", s.nextCue },
                                           { "currentSection", s.section },
                                           { "song", s.song },
                                           { "bar", s.bar },
                                           { "beat", s.beat },
                                           { "bpm", s.bpm },
                                           { "barsUntil", s.barsUntil },
                                           { "playing", s.playing } }));
}

struct SentMarker
{
    juce::String name;
    double bars = 0.0;
    std::optional<double> bpm = 120.0; ///< nothing: left out of the document
};

struct SentSong
{
    juce::String name;
    std::vector<SentMarker> markers;
};

/** A setlist document; activeSong is left out when it is nothing. */
juce::String setlistDocument (std::optional<int> activeSong, const std::vector<SentSong>& songs)
{
    juce::Array<juce::var> songArray;
    for (const auto& song : songs)
    {
        juce::Array<juce::var> markerArray;
        for (const auto& m : song.markers)
        {
            // bars is always written; bpm is written only when given, so a missing one tests the
            // slave's default.
            auto marker = object ({ { "name", m.name }, { "bars", m.bars } });
            if (m.bpm.has_value())
                marker.getDynamicObject()->setProperty ("bpm", *m.bpm);
            markerArray.add (marker);
        }
        songArray.add (object ({ { "name", song.name }, { "markers", markerArray } }));
    }

    auto document = object ({});
    if (activeSong.has_value())
        document.getDynamicObject()->setProperty ("activeSong", *activeSong);
    document.getDynamicObject()->setProperty ("songs", songArray);
    return juce::JSON::toString (document);
}

juce::String setlistMessage (std::optional<int> activeSong, const std::vector<SentSong>& songs)
{
    // Wraps the document in the relay's setlist message envelope.
    return LocalRelay::makeSetlistMessage (setlistDocument (activeSong, songs));
}

//==============================================================================
/** A processor that keeps its services off the fixed ports and out of the
    machine's library folders. */
struct Instance
{
    // The loopback tests keep the zero port defaults; only the LAN tests pass the real ports. The
    // library root is a sibling of the log file, and this code never creates it.
    explicit Instance (CueSyncClientOptions sync = {}, int relayPort = 0, int httpPort = 0)
    {
        ProcessorOptions options;
        options.httpPort = httpPort;
        options.relayPort = relayPort;
        options.bonjourLogFile = log.getFile();
        options.libraryRoots = { log.getFile().getSiblingFile ("vexora-no-library") };
        options.syncClient = sync;
        processor = std::make_unique<TempolisAudioProcessor> (options);
    }

    // Members are built before the constructor body reads log, and processor is destroyed before
    // log, being declared after it.
    juce::TemporaryFile log { ".log" };
    std::unique_ptr<TempolisAudioProcessor> processor;
};

/** Runs everything posted to the message thread so far. */
void drainMessageThread()
{
    // Held by shared_ptr so the flag outlives this function if the wait times out and the callback
    // runs later.
    auto done = std::make_shared<std::atomic<bool>> (false);
    // Posted messages run in order, so once this callback has run, everything posted before it has
    // run too.
    juce::MessageManager::callAsync ([done]
                                     { *done = true; });
    EXPECT_TRUE (pumpUntil ([done]
                            { return done->load(); }));
}

std::vector<juce::String> names (const std::vector<CueMarker>& markers)
{
    std::vector<juce::String> result;
    for (const auto& m : markers)
        result.push_back (m.name);
    return result;
}

std::vector<juce::String> names (const std::vector<Song>& songs)
{
    std::vector<juce::String> result;
    for (const auto& s : songs)
        result.push_back (s.name);
    return result;
}

/** (section, song) of the fired show links, oldest first. */
std::vector<std::pair<juce::String, juce::String>> firings (TempolisAudioProcessor& p)
{
    std::vector<std::pair<juce::String, juce::String>> result;
    for (const auto& entry : p.getShowLinks().getLog())
        result.insert (result.begin(), { entry.section, entry.song });
    return result;
}

//==============================================================================
/**
    A slave processor following a master's relay on loopback. The test counts
    what the slave's sync client hands to the processor, so that it can wait
    for the posted work instead of guessing how long it takes.
*/
class SlaveSync : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Port 0 lets the relay choose its port; the slave is configured only after the real port
        // is known.
        master = std::make_unique<LocalRelay> (0);
        master->start();
        ASSERT_TRUE (waitUntil ([&]
                                { return master->getListeningPort() > 0; }));

        CueSyncClientOptions sync;
        sync.masterPort = master->getListeningPort();
        slave = std::make_unique<Instance> (sync);
        // Wrapped before setSlave and connect, so no message can be handed over uncounted.
        countHandOvers (processor().getSync().getClient());
        processor().getSync().onMasterSetlistApplied = [this]
        { ++setlistsApplied; };

        processor().getSync().setSlave (true);
        // The spaces around the address check that it is trimmed.
        processor().getSync().getClient().connectToMaster (" 127.0.0.1 ");
        // The test waits until the client reports connected and the relay counts it, so the first
        // send has a receiver.
        ASSERT_TRUE (waitUntil ([&]
                                { return processor().getSync().getClient().connected && master->getClientCount() == 1; }));
    }

    void TearDown() override
    {
        // The processor goes first, then any work it posted is run, and that work must find it
        // gone and do nothing.
        slave.reset();
        drainMessageThread();
    }

    TempolisAudioProcessor& processor() { return *slave->processor; }

    void countHandOvers (CueSyncClient& client)
    {
        // Each wrapper captures the processor's handler by value, calls it and only then counts,
        // so a count means the handler has returned.
        client.onCue = [next = client.onCue, this] (const juce::String& section, const juce::String& song, int index)
        {
            next (section, song, index);
            ++handedOver;
        };
        client.onState = [next = client.onState, this] (const LiveState& state)
        {
            next (state);
            ++handedOver;
        };
        client.onSetlist = [next = client.onSetlist, this] (const juce::String& document)
        {
            next (document);
            ++handedOver;
        };
    }

    /** Sends a message the client hands over to the processor. */
    void send (const juce::String& text)
    {
        // Counted before enqueueing, so settle never sees the hand-overs catch up with an old
        // total. Every message sent must be a cue, state or setlist, the kinds the wrappers count,
        // or settle times out.
        ++sent;
        master->enqueueMessage (text);
    }

    /** Waits until everything sent has been handed over, then until the
        message thread has run the work that was posted for it. */
    void settle()
    {
        // handedOver is atomic because the wrappers may run off the test thread; sent is touched
        // only on the test thread.
        ASSERT_TRUE (waitUntil ([&]
                                { return handedOver.load() == sent; },
                                deliveryMs))
            << handedOver.load() << " of " << sent << " handed over";
        drainMessageThread();
    }

    /** Edits a marker's show link as the marker rows do. */
    void editShowLink (size_t index, const CueShowLink& link)
    {
        // Markers are shared under the cue lock, so test edits take it just as the marker rows do.
        const juce::SpinLock::ScopedLockType sl (cueLockOf (processor()));
        markersOf (processor())[index].showLink = link;
    }

    int setlistsApplied = 0; ///< master setlists that replaced the show [message thread]
    std::unique_ptr<LocalRelay> master;
    std::unique_ptr<Instance> slave;
    std::atomic<int> handedOver { 0 };
    int sent = 0;
};

CueShowLink editedLink()
{
    CueShowLink link;
    link.osc = { 7, -1, 12, 3 };
    link.midiEnabled = true;
    link.midiChannel = 5;
    link.midiProgram = 42;
    link.autoDur = "4,4,8";
    link.pickup = 1.5f;
    return link;
}
} // namespace

//==============================================================================
TEST_F (SlaveSync, CueFiresTheFirstMarkerOfThatNameInAnyLetterCase)
{
    // Four markers, two of them CHORUS and Chorus, so a case-insensitive match must pick the first
    // one.
    send (setlistMessage (0, { { "Opener", { { "Intro", 0 }, { "CHORUS", 8 }, { "Chorus", 16 }, { "verse", 24 } } } }));
    settle();
    ASSERT_EQ (names (markersOf (processor())), (std::vector<juce::String> { "Intro", "CHORUS", "Chorus", "verse" }));

    struct Case
    {
        const char* name;
        juce::String section, song;
        int index;
        std::optional<std::pair<juce::String, juce::String>> fired; ///< (marker name, song) or nothing
    };

    // Traced: "chorus" matches CHORUS at index 1 although the master sent index 2. An empty song
    // name fires under the active song, "Opener". A trailing space matches nothing. The fired
    // entry keeps the song name the master sent.
    const Case cases[] = {
        { "all lower case, the master's index ignored", "chorus", "Live Set", 2, std::pair<juce::String, juce::String> { "CHORUS", "Live Set" } },
        { "all upper case, no song name: the active song's", "VERSE", "", 0, std::pair<juce::String, juce::String> { "verse", "Opener" } },
        { "mixed case", "iNtRo", "Live Set", 0, std::pair<juce::String, juce::String> { "Intro", "Live Set" } },
        { "a section the slave does not have", "Bridge", "Live Set", 1, std::nullopt },
        { "no section name", "", "Live Set", 0, std::nullopt },
        { "trailing space is part of the name", "intro ", "Live Set", 0, std::nullopt },
    };

    std::vector<std::pair<juce::String, juce::String>> expected;
    for (const auto& c : cases)
    {
        send (cueMessage (c.section, c.song, c.index));
        if (c.fired.has_value())
            expected.push_back (*c.fired);
    }
    settle();

    EXPECT_EQ (firings (processor()), expected);
    // All six cues count as received, the unmatched ones included.
    EXPECT_EQ (processor().getSync().getClient().cuesReceived.load(), (int) std::size (cases)) << "unknown sections are counted too";
}

TEST_F (SlaveSync, SetlistReplacesTheSongsAndClampsTheActiveSong)
{
    // The bpm values mix missing, below 40 and in-range values, so the tempo rule applies per
    // marker.
    const std::vector<SentSong> threeSongs {
        { "First", { { "Intro", 0.0, std::nullopt }, { "Verse", 4.0, 20.0 } } },
        { "Second", { { "Verse", 2.0, 40.0 } } },
        { "Third", { { "Drop", 8.0, 39.9 }, { "Outro", 16.5, 121.5 } } },
    };

    struct Case
    {
        const char* name;
        std::optional<int> activeSong;
        std::vector<SentSong> songs;
        int expectedActive;
        std::vector<std::pair<juce::String, double>> expectedMarkers; ///< (name, bpm)
    };

    // Traced: activeSong 5 of three clamps to 2, while -1 and a missing value give 0. A missing
    // bpm, 20 and 39.9 all become 40; 40 and 121.5 are kept. With no songs, the slave ends with no
    // songs and no markers.
    const Case cases[] = {
        { "active song 5 of three", 5, threeSongs, 2, { { "Drop", 40.0 }, { "Outro", 121.5 } } },
        { "active song -1", -1, threeSongs, 0, { { "Intro", 40.0 }, { "Verse", 40.0 } } },
        { "active song in range", 1, threeSongs, 1, { { "Verse", 40.0 } } },
        { "no active song given", std::nullopt, threeSongs, 0, { { "Intro", 40.0 }, { "Verse", 40.0 } } },
        { "no songs at all", 3, {}, 0, {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        setlistsApplied = 0;

        send (setlistMessage (c.activeSong, c.songs));
        settle();

        std::vector<juce::String> songNames;
        for (const auto& s : c.songs)
            songNames.push_back (s.name);

        EXPECT_EQ (names (songsOf (processor())), songNames);
        EXPECT_EQ (processor().getSession().getActiveSongIndex(), c.expectedActive);
        ASSERT_EQ (markersOf (processor()).size(), c.expectedMarkers.size());

        for (size_t i = 0; i < c.expectedMarkers.size(); ++i)
        {
            const auto& m = markersOf (processor())[i];
            // Indexed only when markers are expected, so the empty setlist case never reaches it.
            const auto& given = c.songs[(size_t) c.expectedActive].markers[i];
            EXPECT_EQ (m.name, c.expectedMarkers[i].first);
            EXPECT_EQ (m.bpm, c.expectedMarkers[i].second);
            EXPECT_EQ (m.bars, given.bars);
            // Positions are seconds in 4/4: bars times 4 beats times 60/bpm. For example, Verse is
            // 4 bars at 40 BPM, so 4 * 4 * 1.5 = 24.
            EXPECT_DOUBLE_EQ (m.position, 4 * given.bars * (60.0 / c.expectedMarkers[i].second)) << "placed at once, in 4/4";
            EXPECT_EQ (m.timeSig, 4);
            EXPECT_TRUE (m.countIn);
        }

        // Each case's document differs from the one before, so each is applied exactly once.
        EXPECT_EQ (setlistsApplied, 1) << "tells the window to rebuild its marker list";
        EXPECT_TRUE (markersReadyOf (processor()));
    }

    // A host tempo change re-times them from the bars the master sent.
    send (setlistMessage (2, threeSongs));
    settle();
    // The host reports 120 BPM, and serviceRequests handles the flagged change on this thread.
    processor().getSession().signals().hostBpm = 120.0;
    processor().getSession().signals().bpmChanged = true;
    processor().getSession().serviceRequests();
    // Re-timed from the bars the master sent, not from the marker's own bpm: Drop is 8 bars * 4
    // beats * 0.5 s = 16 s, and Outro is 16.5 bars, giving 33 s.
    EXPECT_EQ (markersOf (processor())[0].position, 16.0); // 4/4, 8 bars at 120 BPM
    EXPECT_EQ (markersOf (processor())[1].position, 33.0);
}

TEST_F (SlaveSync, SetlistNumbersThatAreNotFiniteOrInRangeCountAsMissing)
{
    struct Case
    {
        const char* name;
        juce::String members;
        double bars, bpm;
    };

    // A refused member reads as a missing one (0 bars, the slowest tempo);
    // the marker and its other member still arrive.
    const Case cases[] = {
        { "in range", "\"bars\": 8, \"bpm\": 96", 8.0, 96.0 },
        { "infinite bars", "\"bars\": 1e999, \"bpm\": 96", 0.0, 96.0 },
        { "negative bars", "\"bars\": -4, \"bpm\": 97", 0.0, 97.0 },
        { "bars beyond a show", "\"bars\": 1e9, \"bpm\": 98", 0.0, 98.0 },
        { "infinite tempo", "\"bars\": 9, \"bpm\": 1e999", 9.0, 40.0 },
        { "tempo above 1000", "\"bars\": 10, \"bpm\": 1001", 10.0, 40.0 },
        { "numbers as text", "\"bars\": \"12\", \"bpm\": \"fast\"", 0.0, 40.0 },
    };

    // Built as raw text so the JSON can hold literals such as 1e999 and strings where numbers
    // belong.
    juce::String markers;
    for (const auto& c : cases)
        markers << (markers.isEmpty() ? "" : ", ") << "{\"name\": \"" << c.name << "\", " << c.members << "}";

    // Uses the relay's envelope directly around the hand-written document.
    send (LocalRelay::makeSetlistMessage ("{\"activeSong\": 0, \"songs\": [{\"name\": \"Odd\", \"markers\": [" + markers + "]}]}"));
    settle();

    // All seven markers arrive, in the order sent.
    ASSERT_EQ (markersOf (processor()).size(), std::size (cases));
    for (size_t i = 0; i < std::size (cases); ++i)
    {
        SCOPED_TRACE (cases[i].name);
        EXPECT_EQ (markersOf (processor())[i].name, cases[i].name);
        EXPECT_EQ (markersOf (processor())[i].bars, cases[i].bars);
        EXPECT_EQ (markersOf (processor())[i].bpm, cases[i].bpm);
    }
}

TEST_F (SlaveSync, RepeatedSetlistIsAppliedOnlyWhenItOrTheSlavesSongsChanged)
{
    const std::vector<SentSong> show { { "Opener", { { "Intro", 0.0 }, { "Verse", 4.0 } } } };
    // Changes only the position, under the cue lock, leaving the name and bars as sent.
    const auto retime = [this] (double position)
    {
        const juce::SpinLock::ScopedLockType sl (cueLockOf (processor()));
        markersOf (processor())[1].position = position;
    };

    send (setlistMessage (0, show));
    settle();
    ASSERT_EQ (names (markersOf (processor())), (std::vector<juce::String> { "Intro", "Verse" }));

    // What a host tempo change does to the slave's markers: kept while the
    // master keeps repeating the same setlist.
    retime (8.0);
    setlistsApplied = 0;
    // Three identical repeats: none may touch the moved position or call the applied callback.
    for (int i = 0; i < 3; ++i)
        send (setlistMessage (0, show));
    settle();
    EXPECT_EQ (markersOf (processor())[1].position, 8.0);
    EXPECT_EQ (setlistsApplied, 0) << "nothing to rebuild";

    // The master changed a marker: applied.
    auto changed = show;
    changed[0].markers[1].bars = 6.0;
    send (setlistMessage (0, changed));
    settle();
    EXPECT_EQ (markersOf (processor())[1].bars, 6.0);
    // 6 bars * 4 beats * 0.5 s = 12 s at the default 120 BPM.
    EXPECT_EQ (markersOf (processor())[1].position, 12.0); // 6 bars of 4/4 at 120 BPM

    // The slave's own songs changed (a marker renamed here): the master's
    // unchanged setlist puts them back.
    retime (8.0);
    {
        const juce::SpinLock::ScopedLockType sl (cueLockOf (processor()));
        // The rename makes the slave's songs differ from what it last applied, so the same
        // document is applied again and the position goes back to 12.
        markersOf (processor())[0].name = "Renamed";
    }
    send (setlistMessage (0, changed));
    settle();
    EXPECT_EQ (names (markersOf (processor())), (std::vector<juce::String> { "Intro", "Verse" }));
    EXPECT_EQ (markersOf (processor())[1].position, 12.0);

    // Following another master starts afresh.
    retime (8.0);
    // Disconnecting and reconnecting, even to the same relay, clears the memory of the last
    // setlist, so the unchanged document is applied again.
    processor().getSync().getClient().disable();
    ASSERT_TRUE (waitUntil ([&]
                            { return master->getClientCount() == 0; }));
    processor().getSync().getClient().connectToMaster ("127.0.0.1");
    ASSERT_TRUE (waitUntil ([&]
                            { return processor().getSync().getClient().connected && master->getClientCount() == 1; }));
    send (setlistMessage (0, changed));
    settle();
    EXPECT_EQ (markersOf (processor())[1].position, 12.0);
}

TEST_F (SlaveSync, ShowLinksEditedOnTheSlaveSurviveEverySetlist)
{
    send (setlistMessage (0, { { "Set", { { "Verse", 0 }, { "Chorus", 8 } } } }));
    settle();
    // Marker 0 is Verse, so the edited link is filed under that name.
    editShowLink (0, editedLink());

    // The master reorders, adds a marker and a song; one marker differs only in case.
    send (setlistMessage (0, { { "Set", { { "Chorus", 0 }, { "Verse", 8 }, { "Bridge", 16 }, { "verse", 24 } } }, { "Encore", { { "Verse", 0 } } } }));
    settle();

    // Links are remembered by exact marker name. Verse gets the edited link wherever it appears,
    // in any song; verse and the new names get the default.
    const auto& markers = markersOf (processor());
    ASSERT_EQ (names (markers), (std::vector<juce::String> { "Chorus", "Verse", "Bridge", "verse" }));
    EXPECT_EQ (markers[0].showLink, CueShowLink {});
    EXPECT_EQ (markers[1].showLink, editedLink());
    EXPECT_EQ (markers[2].showLink, CueShowLink {}) << "a marker the slave never had gets the default";
    EXPECT_EQ (markers[3].showLink, CueShowLink {}) << "names are matched exactly";
    EXPECT_EQ (songsOf (processor())[1].markers[0].showLink, editedLink()) << "other songs take remembered links too";

    // A setlist without the marker, then one with it again: never forgotten.
    send (setlistMessage (0, { { "Other", { { "Outro", 0 } } } }));
    send (setlistMessage (0, { { "Set", { { "Verse", 0 } } } }));
    settle();
    ASSERT_EQ (names (markersOf (processor())), (std::vector<juce::String> { "Verse" }));
    EXPECT_EQ (markersOf (processor())[0].showLink, editedLink());
}

TEST_F (SlaveSync, StateFillsTheLiveSnapshotWithTheSlavesOwnMeterAndSong)
{
    // Active song 1 of two, so the slave's own index differs from the 9 preset below.
    send (setlistMessage (1, { { "A", {} }, { "B", {} } }));
    settle();

    struct Case
    {
        const char* name;
        int hostTimeSig;
        double barsUntil;
        double expectedBeatsUntil;
    };

    // beatsUntil is barsUntil times the host's beats per bar, with 0 counted as 1: 2.5 * 3 = 7.5,
    // 2.5 * 1 = 2.5, and -1 * 7 = -7 when there is no next cue.
    const Case cases[] = {
        { "three beats to the bar", 3, 2.5, 7.5 },
        { "no meter from the host counts one beat per bar", 0, 2.5, 2.5 },
        { "no next cue", 7, -1.0, -7.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        processor().getSession().signals().hostTimeSig = c.hostTimeSig;

        // Preset values the state message must overwrite: the sounding flag goes false, and the
        // song index becomes the slave's own.
        LiveState before;
        before.liveCueSounding = true;
        before.liveSongIndex = 9;
        processor().getSync().setLiveState (before);

        // Positional fields: next cue, section, song, bar, beat, bpm, bars until, playing.
        send (stateMessage ({ "Chorus", "Verse", "Master Song", 17, 3, 98.5, c.barsUntil, true }));
        settle();

        const auto live = processor().getSync().getLiveState();
        EXPECT_EQ (live.liveNextCue, "Chorus");
        EXPECT_EQ (live.liveSection, "Verse");
        EXPECT_EQ (live.liveSong, "Master Song");
        EXPECT_EQ (live.liveBar, 17);
        EXPECT_EQ (live.liveBeat, 3);
        EXPECT_EQ (live.liveBpm, 98.5);
        EXPECT_EQ (live.liveBarsUntil, c.barsUntil);
        EXPECT_EQ (live.liveBeatsUntil, c.expectedBeatsUntil);
        EXPECT_TRUE (live.livePlaying);
        EXPECT_FALSE (live.liveCueSounding);
        EXPECT_EQ (live.liveSongIndex, 1) << "the slave's own active song";
    }
}

TEST_F (SlaveSync, NumbersAMasterSendsThatAreNotFiniteNeverReachPhones)
{
    // The HTTP server binds asynchronously, so the test waits for a real port before asking it.
    ASSERT_TRUE (waitUntil ([&]
                            { return processor().getComms().getServer().getBoundPort() > 0; }));
    const auto port = processor().getComms().getServer().getBoundPort();
    processor().getSession().signals().hostTimeSig = 4;

    // Returns the body of the /state answer the phones read.
    const auto stateBody = [port]
    { return HttpAnswer (sendRequest (port, "GET /state HTTP/1.1\r\n\r\n")).body; };

    send (stateMessage ({ "Chorus", "Verse", "Opener", 17, 3, 98.5, 2.5, true }));
    settle();
    // 2.5 bars at 4 beats is 10 beats; the body prints bars with three decimals and beats with
    // two.
    ASSERT_NE (stateBody().find (R"("bpm":98.5,"nextCueName":"Chorus","barsUntilSection":2.500,"beatsUntilSection":10.00})"), std::string::npos);

    // 1e999 reads as infinity: phones keep the last good numbers instead of an
    // answer they cannot parse.
    send (R"({"type":"state","nextCue":"Bridge","currentSection":"Chorus","song":"Opener","bar":18,"beat":1,"bpm":1e999,"barsUntil":-1e999,"playing":true})");
    settle();
    EXPECT_NE (stateBody().find (R"("currentSection":"Chorus","currentBar":18,"currentBeat":1,"bpm":98.5,"nextCueName":"Bridge","barsUntilSection":2.500,"beatsUntilSection":10.00})"), std::string::npos)
        << stateBody();
}

TEST_F (SlaveSync, MasterModeKeepsTheConnectionButAppliesNothing)
{
    // The fixture made this instance a slave; it is switched back to master on the same
    // connection.
    processor().getSync().setSlave (false);
    const auto songsBefore = names (songsOf (processor()));

    // Sends one counted message of each kind, then settles.
    const auto sendAll = [this]
    {
        send (setlistMessage (0, { { "From Master", { { "Chorus", 4 } } } }));
        send (stateMessage ({ "Received Cue", "Received Section", "From Master", 9, 2, 140.0, 1.0, true }));
        send (cueMessage ("chorus", "From Master"));
        settle();
    };

    sendAll();

    // In master mode the client still reads and counts the cue.
    EXPECT_EQ (processor().getSync().getClient().cuesReceived.load(), 1) << "read and counted";
    EXPECT_TRUE (processor().getSync().getClient().connected);
    EXPECT_EQ (master->getClientCount(), 1);
    EXPECT_EQ (names (songsOf (processor())), songsBefore);
    EXPECT_TRUE (markersOf (processor()).empty());
    EXPECT_EQ (setlistsApplied, 0);
    EXPECT_NE (processor().getSync().getLiveState().liveNextCue, "Received Cue");
    EXPECT_TRUE (firings (processor()).empty());

    // The same messages on the same connection apply once the instance is a slave.
    processor().getSync().setSlave (true);
    sendAll();

    EXPECT_EQ (names (songsOf (processor())), (std::vector<juce::String> { "From Master" }));
    EXPECT_EQ (processor().getSync().getLiveState().liveNextCue, "Received Cue");
    EXPECT_EQ (firings (processor()), (std::vector<std::pair<juce::String, juce::String>> { { "Chorus", "From Master" } }));
}

TEST_F (SlaveSync, WorkPostedForAProcessorThatIsGoneIsDropped)
{
    // Three messages; the test then waits only for the hand-over, not for the message thread.
    send (setlistMessage (0, { { "Set", { { "Verse", 0 } } } }));
    send (stateMessage ({ "Verse", "", "Set", 1, 1, 120.0, 1.0, true }));
    send (cueMessage ("verse", "Set"));

    // Handed over and posted, but the message thread has not run it yet.
    ASSERT_TRUE (waitUntil ([&]
                            { return handedOver.load() == sent; }));
    // The processor is destroyed before the message thread runs the work posted for it.
    slave.reset();

    drainMessageThread(); // would touch the destroyed processor without the guard
}

//==============================================================================
TEST (SlaveFollowsMaster, SecondProcessorAsTheMaster)
{
    Instance master;
    auto& m = *master.processor;
    ASSERT_TRUE (waitUntil ([&]
                            { return m.getSync().getRelay().getListeningPort() > 0; }));

    // The master's show, and the setlist it sends for it.
    const std::vector<SentSong> show { { "Set One", { { "Verse", 0.0, 96.0 }, { "Chorus", 8.0, 96.0 } } }, { "Set Two", { { "Intro", 0.0, 140.0 } } } };
    {
        // Builds the master's own songs to match the show it will send, so both sides agree.
        std::vector<Song> songs;
        for (const auto& s : show)
        {
            Song song;
            song.name = s.name;
            for (const auto& sent : s.markers)
            {
                CueMarker marker;
                marker.name = sent.name;
                marker.bars = sent.bars;
                // Every marker in this show has a bpm.
                marker.bpm = *sent.bpm;
                song.markers.push_back (marker);
            }
            songs.push_back (song);
        }
        m.getSession().replaceSetlist (songs, 0);
        setMarkers (m, songs[0].markers);
    }

    CueSyncClientOptions sync;
    sync.masterPort = m.getSync().getRelay().getListeningPort();
    Instance slave (sync);
    auto& s = *slave.processor;
    s.getSync().setSlave (true);
    s.getSync().getClient().connectToMaster ("127.0.0.1");
    // The master text is the host and the port from the options.
    EXPECT_EQ (s.getSync().getClient().getMasterText(), "127.0.0.1:" + juce::String (sync.masterPort));
    ASSERT_TRUE (waitUntil ([&]
                            { return m.getSync().getRelay().getClientCount() == 1; }));

    // Broadcast by hand. pumpUntil runs the message thread while waiting, which the slave needs to
    // apply posted work.
    m.getSync().getRelay().broadcastSetlist (setlistDocument (0, show));
    ASSERT_TRUE (pumpUntil ([&]
                            { return names (s.getSession().getSongs()) == std::vector<juce::String> { "Set One", "Set Two" }; }));
    ASSERT_EQ (names (s.getSession().getMarkers()), (std::vector<juce::String> { "Verse", "Chorus" }));
    EXPECT_EQ (s.getSession().getMarkers()[1].bars, 8.0);
    EXPECT_EQ (s.getSession().getMarkers()[1].bpm, 96.0);

    m.getSync().getRelay().enqueueMessage (cueMessage ("Chorus", "Set One", 1));
    ASSERT_TRUE (pumpUntil ([&]
                            { return ! s.getShowLinks().getLog().empty(); }));
    EXPECT_EQ (firings (s), (std::vector<std::pair<juce::String, juce::String>> { { "Chorus", "Set One" } }));
}

TEST (SlaveFollowsMaster, ThroughTheCloudRelay)
{
    // Starts the cloud relay script; its first output line announces its port as "port N".
    PeerProcess relay ({ debianPython(), peersDir().getChildFile ("cloud_relay.py").getFullPathName().toStdString() });
    const auto portLine = relay.readLine (peerStartMs);
    ASSERT_TRUE (portLine.has_value());
    ASSERT_EQ (portLine->rfind ("port ", 0), 0u) << *portLine;

    CueSyncClientOptions sync;
    // Skips the five characters of "port ".
    sync.cloudPort = std::stoi (portLine->substr (5));
    Instance slave (sync);
    auto& s = *slave.processor;
    s.getSync().setSlave (true);
    s.getSync().getClient().setCloudHost ("localhost");
    // The code is trimmed and upper-cased; the next line shows what the relay received.
    s.getSync().getClient().connectToCloud (" abc ");

    // The path with the upper-cased code, and the Host header without a port.
    EXPECT_EQ (relay.readLine (deliveryMs), std::optional<std::string> ("request /ws?code=ABC&role=receiver localhost"));
    EXPECT_EQ (s.getSync().getClient().getMasterText(), "cloud:ABC");
    ASSERT_TRUE (waitUntil ([&]
                            { return s.getSync().getClient().connected.load(); }));

    // The script takes a "send" line holding a JSON-quoted message and answers with how many
    // receivers got it.
    const auto relayToReceivers = [&] (const juce::String& text)
    {
        relay.writeLine (("send " + juce::JSON::toString (juce::var (text))).toStdString());
        EXPECT_EQ (relay.readLine (deliveryMs), std::optional<std::string> ("sent 1"));
    };

    relayToReceivers (setlistMessage (0, { { "Cloud Song", { { "Verse", 0 }, { "Chorus", 8 } } } }));
    relayToReceivers (stateMessage ({ "Chorus", "Verse", "Cloud Song", 5, 2, 128.0, 3.0, true }));
    // No song name, so the fired entry gets the active song's name.
    relayToReceivers (cueMessage ("chorus", ""));

    ASSERT_TRUE (pumpUntil ([&]
                            { return ! s.getShowLinks().getLog().empty(); }));
    EXPECT_EQ (names (s.getSession().getSongs()), (std::vector<juce::String> { "Cloud Song" }));
    EXPECT_EQ (s.getSync().getLiveState().liveNextCue, "Chorus");
    // 3 bars at four beats a bar gives 12.
    EXPECT_EQ (s.getSync().getLiveState().liveBeatsUntil, 12.0);
    EXPECT_EQ (firings (s), (std::vector<std::pair<juce::String, juce::String>> { { "Chorus", "Cloud Song" } }));
    EXPECT_EQ (s.getSync().getClient().cuesReceived.load(), 1);
}

//==============================================================================
// Master and slave on two hosts of a small LAN: network namespaces joined by a
// veth pair, set up by tests/sync_lan.sh, which runs each side in its own
// namespace with VEXORA_SYNC_LAN set to "master" or "slave".

namespace
{
// The show both LAN sides expect; the master sends it, and the slave checks the names it brings.
const std::vector<SentSong> lanShow { { "Opener", { { "Intro", 0.0, 100.0 }, { "Chorus", 8.0, 100.0 } } }, { "Closer", { { "Outro", 0.0, 90.0 } } } };

} // namespace

TEST (SyncAcrossHosts, MasterSide)
{
    // Each side skips unless the script set it to run here.
    if (! isLanSide ("master"))
        GTEST_SKIP() << "runs on the master host of tests/sync_lan.sh";

    // The real ports: this side is alone in its namespace.
    Instance master ({}, LocalRelay::defaultPort, 8765);
    auto& relay = master.processor->getSync().getRelay();
    ASSERT_TRUE (waitUntil ([&]
                            { return relay.getListeningPort() == LocalRelay::defaultPort; }));

    // Keep sending, as a master does, until the slave has come and gone.
    ASSERT_TRUE (waitUntil ([&]
                            { return relay.getClientCount() == 1; },
                            60000))
        << "no slave connected";

    // The rounds stop once the slave leaves, or after 60 s.
    const auto deadline = juce::Time::getMillisecondCounter() + 60000;
    bool slaveLeft = false;

    while (! slaveLeft && juce::Time::getMillisecondCounter() < deadline)
    {
        relay.broadcastSetlist (setlistDocument (0, lanShow));
        relay.enqueueMessage (stateMessage ({ "Chorus", "Intro", "Opener", 3, 2, 100.0, 5.0, true }));
        relay.enqueueMessage (cueMessage ("chorus", "Opener", 1));

        // The next round comes at about a master's pace; the relay notices a
        // slave that left when a send to it fails.
        slaveLeft = waitUntil ([&]
                               { return relay.getClientCount() == 0; },
                               200);
    }

    EXPECT_TRUE (slaveLeft) << "the slave never left";
}

TEST (SyncAcrossHosts, SlaveSide)
{
    if (! isLanSide ("slave"))
        GTEST_SKIP() << "runs on the slave host of tests/sync_lan.sh";

    Instance slave ({}, LocalRelay::defaultPort, 8765);
    auto& s = *slave.processor;
    s.getSync().setSlave (true);
    // Trimmed, and the default relay port is appended when none is given.
    s.getSync().getClient().connectToMaster (" 192.168.50.1 ");
    EXPECT_EQ (s.getSync().getClient().getMasterText(), "192.168.50.1:8766");

    // The master may start later: the client keeps retrying.
    ASSERT_TRUE (pumpUntil ([&]
                            { return s.getShowLinks().getLog().size() > 0 && s.getSync().getLiveState().liveNextCue == "Chorus"; },
                            60000));

    EXPECT_TRUE (s.getSync().getClient().connected);
    EXPECT_EQ (names (s.getSession().getSongs()), (std::vector<juce::String> { "Opener", "Closer" }));
    EXPECT_EQ (names (s.getSession().getMarkers()), (std::vector<juce::String> { "Intro", "Chorus" }));
    // 5 bars at four beats a bar gives 20.
    EXPECT_EQ (s.getSync().getLiveState().liveBeatsUntil, 20.0);
    // front is the oldest firing.
    EXPECT_EQ (firings (s).front(), (std::pair<juce::String, juce::String> { "Chorus", "Opener" }));
}

//==============================================================================
// A master lost and found again across two hosts: tests/sync_loss_lan.sh runs
// the master side (killed and restarted) and the slave side in two namespace
// hosts, blocks the link between them for a while, and shares a file of
// events with both: lines "name epoch-milliseconds".

TEST (SyncAcrossHosts, MasterRunsUntilTheSlaveIsDone)
{
    if (! isLanSide ("lossmaster"))
        GTEST_SKIP() << "runs on the master host of tests/sync_loss_lan.sh";

    // A whole master on the real ports, its state going out from its own
    // timer; the script may kill it at any moment.
    Instance master ({}, LocalRelay::defaultPort, 8765);
    ASSERT_TRUE (waitUntil ([&]
                            { return master.processor->getSync().getRelay().getListeningPort() == LocalRelay::defaultPort; }));
    // Tells the script, through the shared event file, that the relay is listening.
    writeLanEvent ("reachable");

    // Keeps the master running until the slave writes its first "done", up to 100 s.
    EXPECT_TRUE (awaitLanEvent ("done", 1, 100000).has_value());
}

TEST (SyncAcrossHosts, SlaveReportsTheLostMasterAndFollowsItAgain)
{
    if (! isLanSide ("lossslave"))
        GTEST_SKIP() << "runs on the slave host of tests/sync_loss_lan.sh";

    Instance slave ({}, LocalRelay::defaultPort, 8765);
    auto& s = *slave.processor;
    auto& client = s.getSync().getClient();
    s.getSync().setSlave (true);
    client.connectToMaster ("192.168.50.1");

    // Returns when the client first reports following, or nothing on timeout; the time taken is
    // the measurement.
    const auto following = [&] (int timeoutMs) -> std::optional<juce::int64>
    {
        if (! pumpUntil ([&]
                         { return client.following.load(); },
                         timeoutMs))
            return std::nullopt;
        return juce::Time::currentTimeMillis();
    };

    const auto lost = [&] (int timeoutMs) -> std::optional<juce::int64>
    {
        if (! pumpUntil ([&]
                         { return client.masterLost.load(); },
                         timeoutMs))
            return std::nullopt;
        return juce::Time::currentTimeMillis();
    };

    ASSERT_TRUE (following (60000).has_value()) << "never followed the master";
    // The master runs with its default setlist, so its state names the default song.
    EXPECT_TRUE (pumpUntil ([&]
                            { return s.getSync().getLiveState().liveSong == "Song"; }))
        << "the master's state is not applied";
    writeLanEvent ("following");

    struct Phase
    {
        const char* name;
        const char* lossEvent;
        const char* backEvent;
        int backOccurrence;
    };

    // The killed master's return is the second "reachable" event, so phase one waits for
    // occurrence 2; "restored" happens once.
    const Phase phases[] = {
        { "master killed (SIGKILL) and restarted", "killed", "reachable", 2 },
        { "link blocked without a close, then restored", "blocked", "restored", 1 },
    };

    for (const auto& phase : phases)
    {
        SCOPED_TRACE (phase.name);
        const auto lossAt = awaitLanEvent (phase.lossEvent, 1, 60000);
        ASSERT_TRUE (lossAt.has_value());

        const auto lostAt = lost (10000);
        ASSERT_TRUE (lostAt.has_value()) << "the master was never reported lost";
        EXPECT_TRUE (syncStatusText (SyncMode::slave, client.getLinkStatus()).contains ("MASTER LOST"));
        writeLanEvent ("lost");

        const auto followedAt = following (60000);
        ASSERT_TRUE (followedAt.has_value()) << "never followed the master again";
        const auto backAt = awaitLanEvent (phase.backEvent, phase.backOccurrence, 10000);
        ASSERT_TRUE (backAt.has_value());

        // Loss is timed from the script's event to the slave's report; recovery is timed from the
        // master being reachable again to following it.
        const auto lossMs = *lostAt - *lossAt;
        const auto recoveryMs = *followedAt - *backAt;
        std::printf ("%s: master lost reported after %lld ms; following again %lld ms after the master was reachable\n",
                     phase.name,
                     (long long) lossMs,
                     (long long) recoveryMs);
        std::fflush (stdout);
        // A lost master must be reported within 2.5 s and followed again within 1 s.
        EXPECT_LE (lossMs, 2500);
        EXPECT_LE (recoveryMs, 1000);
        // Written again so each phase ends with a "following" event for the script.
        writeLanEvent ("following");
    }

    // Releases the master side, which is waiting for this event.
    writeLanEvent ("done");
}
