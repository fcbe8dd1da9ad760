#include "MulticastListener.h"
#include "ProcessorFixture.h"
#include "TestHelpers.h"
#include "plugin/PluginProcessor.h"
#include "sync/LocalRelay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <thread>

using namespace vexora;
using namespace vexora::test;

namespace
{
/** A processor on loopback ports of its own, multicasting to a test's listener. */
struct Rig
{
    Rig (int multicastPort, int relayPort = 0, CueSyncClientOptions sync = {})
    {
        auto options = isolatedOptions (multicastPort);
        options.relayPort = relayPort;
        options.bonjourLogFile = log.getFile();
        options.libraryRoots = { log.getFile().getSiblingFile ("vexora-no-library") };
        options.syncClient = sync;
        processor = std::make_unique<TempolisAudioProcessor> (options);
    }

    TempolisAudioProcessor& operator*() { return *processor; }
    TempolisAudioProcessor* operator->() { return processor.get(); }

    juce::TemporaryFile log { ".log" };
    std::unique_ptr<TempolisAudioProcessor> processor;
};

const std::vector<juce::String> sections { "Verse", "Chorus", "Bridge", "Outro" };

void giveSections (TempolisAudioProcessor& p)
{
    std::vector<CueMarker> markers;
    for (size_t i = 0; i < sections.size(); ++i)
    {
        CueMarker m;
        m.name = sections[i];
        m.bars = 8.0 * (double) i;
        markers.push_back (m);
    }
    setMarkers (p, markers);
}

/** What the audio thread does when the play head crosses a marker. */
void cross (TempolisAudioProcessor& p, int index)
{
    p.getSession().signals().pendingShowLink = p.getSession().signals().tagFor (index);
    EXPECT_TRUE (pumpUntil ([&]
                            { return p.getSession().signals().pendingShowLink.load() == -1; }));
}

/** Sections the processor fired, oldest first. */
std::vector<juce::String> fired (TempolisAudioProcessor& p)
{
    std::vector<juce::String> result;
    for (const auto& entry : p.getShowLinks().getLog())
        result.insert (result.begin(), entry.section);
    return result;
}

std::vector<juce::String> namesOf (const std::vector<CueMarker>& markers)
{
    std::vector<juce::String> result;
    for (const auto& m : markers)
        result.push_back (m.name);
    return result;
}

/** A backup following the master whose relay listens on the port. */
std::unique_ptr<Rig> startBackup (int multicastPort, int masterPort)
{
    CueSyncClientOptions sync;
    sync.masterPort = masterPort;
    auto backup = std::make_unique<Rig> (multicastPort, 0, sync);
    (*backup)->getSync().setSyncMode (SyncMode::backup);
    (*backup)->getSync().getClient().connectToMaster ("127.0.0.1");
    return backup;
}

juce::uint32 now()
{
    return juce::Time::getMillisecondCounter();
}
} // namespace

TEST (BackupMode, HoldsWhileTheMasterLivesTakesOverWhenItDiesAndHandsBackWhenItReturns)
{
    MulticastListener feed;
    ASSERT_TRUE (feed.isJoined());

    auto master = std::make_unique<Rig> (feed.getPort());
    giveSections (**master);
    auto& relay = (*master)->getSync().getRelay();
    ASSERT_TRUE (waitUntil ([&]
                            { return relay.getListeningPort() > 0; }));
    const auto masterPort = relay.getListeningPort();

    auto backupRig = startBackup (feed.getPort(), masterPort);
    auto& backup = **backupRig;
    EXPECT_EQ (backup.getSync().getSyncMode(), SyncMode::backup);

    // The backup takes over the master's setlist, as a slave does.
    ASSERT_TRUE (pumpUntil ([&]
                            { return backup.getSync().getClient().following && namesOf (test::markersOf (backup)) == sections; },
                            10000));

    // While the master lives, the backup fires nothing: neither what the
    // master fired nor what it crossed first.
    cross (**master, 0);
    cross (backup, 0);
    cross (backup, 1);
    cross (**master, 1);
    ASSERT_TRUE (pumpUntil ([&]
                            { return backup.getSync().getClient().cuesReceived == 2; }));
    pumpUntil ([]
               { return false; },
               300);
    EXPECT_EQ (fired (**master), (std::vector<juce::String> { "Verse", "Chorus" }));
    EXPECT_EQ (fired (backup), std::vector<juce::String>());

    // The backup crosses the bridge just before the master dies (its process
    // ends: every connection closes). It fires it as soon as it takes charge.
    cross (backup, 2);
    const auto diedAt = now();
    master.reset();

    ASSERT_TRUE (pumpUntil ([&]
                            { return fired (backup) == std::vector<juce::String> { "Bridge" }; },
                            5000));
    const auto firedAfterMs = now() - diedAt;
    std::printf ("backup fired the section the dead master missed %u ms after its death\n", firedAfterMs);
    EXPECT_LE (firedAfterMs, 2500u);
    EXPECT_TRUE (backup.getSync().getBackupRig().isInCharge());
    EXPECT_TRUE (feed.receiveType ("BACKUP_TAKEOVER").has_value());

    // In charge: its own crossings fire, and it publishes its own live state.
    cross (backup, 3);
    EXPECT_TRUE (pumpUntil ([&]
                            { return fired (backup).size() == 2; }));
    EXPECT_EQ (fired (backup), (std::vector<juce::String> { "Bridge", "Outro" }));

    // The master comes back on its port; its first state hands control back.
    master = std::make_unique<Rig> (feed.getPort(), masterPort);
    giveSections (**master);
    ASSERT_TRUE (pumpUntil ([&]
                            { return ! backup.getSync().getBackupRig().isInCharge(); },
                            5000));
    // Announced from the message thread: pump while listening.
    EXPECT_TRUE (pumpUntil ([&]
                            { return feed.receiveType ("BACKUP_HANDBACK", 20).has_value(); }));

    // Both timelines go on into the next song pass: only the master fires.
    cross (**master, 0);
    cross (backup, 0);
    ASSERT_TRUE (pumpUntil ([&]
                            { return fired (**master).size() == 1; }));
    pumpUntil ([]
               { return false; },
               300);
    EXPECT_EQ (fired (**master), (std::vector<juce::String> { "Verse" }));
    EXPECT_EQ (fired (backup), (std::vector<juce::String> { "Bridge", "Outro" })) << "no double firing after the hand-back";
}

TEST (BackupMode, MasterThatFallsSilentIsReplacedWithinTwoAndAHalfSeconds)
{
    MulticastListener feed;

    // A master as the backup sees it: its relay, carrying its setlist, state
    // and cues, until it falls silent without closing anything (a power cut:
    // no pings either).
    LocalRelay::Limits noPings;
    noPings.pingIntervalMs = 0;
    LocalRelay relay (0, noPings);
    relay.start();
    ASSERT_TRUE (waitUntil ([&]
                            { return relay.getListeningPort() > 0; }));

    std::atomic<bool> alive { true }, stop { false };
    std::thread master ([&]
                        {
                            const juce::String setlist ("{\"activeSong\": 0, \"songs\": [{\"name\": \"Opener\", \"markers\": ["
                                                        "{\"name\": \"Verse\", \"bars\": 0, \"bpm\": 120}, {\"name\": \"Chorus\", \"bars\": 8, \"bpm\": 120}, "
                                                        "{\"name\": \"Bridge\", \"bars\": 16, \"bpm\": 120}, {\"name\": \"Outro\", \"bars\": 24, \"bpm\": 120}]}]}");
                            for (int n = 0; ! stop; ++n)
                            {
                                if (alive)
                                {
                                    if (n % 6 == 0)
                                        relay.broadcastSetlist (setlist);
                                    relay.enqueueMessage ("{\"type\": \"state\", \"song\": \"Opener\", \"bar\": " + juce::String (n) + "}");
                                }
                                juce::WaitableEvent().wait (160);
                            } });

    auto backupRig = startBackup (feed.getPort(), relay.getListeningPort());
    auto& backup = **backupRig;
    ASSERT_TRUE (pumpUntil ([&]
                            { return backup.getSync().getClient().following && namesOf (test::markersOf (backup)) == sections; },
                            10000));

    relay.enqueueMessage ("{\"type\": \"cue\", \"meta\": {\"section\": \"Verse\", \"song\": \"Opener\", \"index\": 0}}");
    cross (backup, 0);

    // Power cut: not a byte more, and nothing closes.
    const auto diedAt = now();
    alive = false;
    pumpUntil ([]
               { return false; },
               500);
    cross (backup, 1); // crossed while the master is still taken for alive
    EXPECT_EQ (fired (backup), std::vector<juce::String>());

    ASSERT_TRUE (pumpUntil ([&]
                            { return fired (backup) == std::vector<juce::String> { "Chorus" }; },
                            5000));
    const auto firedAfterMs = now() - diedAt;
    std::printf ("backup fired %u ms after its master fell silent\n", firedAfterMs);
    EXPECT_GE (firedAfterMs, 1900u);
    EXPECT_LE (firedAfterMs, 2500u);
    EXPECT_TRUE (backup.getSync().getClient().masterLost);

    // The master is heard again: it is in charge at its first state.
    alive = true;
    EXPECT_TRUE (pumpUntil ([&]
                            { return ! backup.getSync().getBackupRig().isInCharge(); },
                            3000));
    cross (backup, 2);
    pumpUntil ([]
               { return false; },
               300);
    EXPECT_EQ (fired (backup), std::vector<juce::String> { "Chorus" });

    stop = true;
    master.join();
}

TEST (BackupMode, MasterWhoseMessageThreadIsHeldForFiveSecondsStaysInChargeAndEachSectionFiresOnce)
{
    MulticastListener feed;
    auto master = std::make_unique<Rig> (feed.getPort());
    giveSections (**master);
    auto& relay = (*master)->getSync().getRelay();
    ASSERT_TRUE (waitUntil ([&]
                            { return relay.getListeningPort() > 0; }));

    auto backupRig = startBackup (feed.getPort(), relay.getListeningPort());
    auto& backup = **backupRig;
    auto& client = backup.getSync().getClient();
    ASSERT_TRUE (pumpUntil ([&]
                            { return client.following && namesOf (test::markersOf (backup)) == sections; },
                            10000));

    // This test's thread is the message thread of both: while it does not
    // pump, the master's ticks (and so its "state") stop, as in a DAW saving
    // a session. Its relay and show-link threads go on: both timelines cross
    // every section meanwhile.
    const auto heldAt = now();
    bool sawBusy = false, sawLoss = false, sawInCharge = false;
    size_t crossed = 0;

    while (now() - heldAt < 5000)
    {
        if (crossed < sections.size() && now() - heldAt >= 1200 * (juce::uint32) crossed + 300)
        {
            for (auto* p : { &**master, &backup })
                p->getSession().signals().pendingShowLink = p->getSession().signals().tagFor ((int) crossed);
            ++crossed;
        }

        sawBusy = sawBusy || client.masterBusy.load();
        sawLoss = sawLoss || client.masterLost.load();
        sawInCharge = sawInCharge || backup.getSync().getBackupRig().isInCharge();
        // The message thread stays held for the whole 5 s (what the test
        // simulates); the flags are looked at every 5 ms meanwhile.
        juce::Thread::sleep (5);
    }

    // Released: the master's state comes again.
    EXPECT_TRUE (pumpUntil ([&]
                            { return ! client.masterBusy.load() && fired (**master).size() == sections.size(); },
                            5000));
    pumpUntil ([]
               { return false; },
               500);

    const auto takeovers = backup.getSync().getBackupRig().getTakeovers();
    const auto masterFired = fired (**master), backupFired = fired (backup);
    int doubleFirings = 0;
    for (const auto& section : sections)
    {
        const auto count = std::count (masterFired.begin(), masterFired.end(), section) + std::count (backupFired.begin(), backupFired.end(), section);
        doubleFirings += (int) juce::jmax ((std::ptrdiff_t) 0, count - 1);
        EXPECT_EQ (count, 1) << section;
    }

    std::printf ("master's message thread held 5 s: takeovers %d, double firings %d (the backup %s MASTER BUSY)\n",
                 takeovers,
                 doubleFirings,
                 sawBusy ? "showed" : "never showed");
    EXPECT_TRUE (sawBusy);
    EXPECT_FALSE (sawLoss);
    EXPECT_FALSE (sawInCharge);
    EXPECT_EQ (takeovers, 0);
    EXPECT_TRUE (client.connected.load());
}
