#include "LanEvents.h"
#include "ProcessorFixture.h"
#include "TestHelpers.h"
#include "plugin/PluginProcessor.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace vexora;
using namespace vexora::test;

// A master whose message thread is held for 5 s (a DAW saving a session)
// while its backup watches from another namespace "host": tests/sync_lan.sh
// runs each side with VEXORA_SYNC_LAN "heldmaster" or "heldbackup". Both
// timelines cross the same four sections during the hold.

namespace
{
const std::vector<juce::String> lanSections { "Verse", "Chorus", "Bridge", "Outro" };

/** A whole instance on the real ports of its namespace. */
struct LanInstance
{
    LanInstance()
    {
        ProcessorOptions options;
        options.bonjourLogFile = log.getFile();
        options.libraryRoots = { log.getFile().getSiblingFile ("vexora-no-library") };
        processor = std::make_unique<TempolisAudioProcessor> (options);
    }

    juce::TemporaryFile log { ".log" };
    std::unique_ptr<TempolisAudioProcessor> processor;
};

std::vector<juce::String> firedBy (TempolisAudioProcessor& p)
{
    std::vector<juce::String> result;
    for (const auto& entry : p.getShowLinks().getLog())
        result.insert (result.begin(), entry.section);
    return result;
}

void crossSection (TempolisAudioProcessor& p, int index)
{
    p.getSession().signals().pendingShowLink = p.getSession().signals().tagFor (index);
}

/** The k-th section is crossed this long after the hold began (the backup a little later). */
juce::int64 crossingAt (size_t k, juce::int64 lateMs)
{
    return 300 + 1200 * (juce::int64) k + lateMs;
}
} // namespace

/** Keeps this thread (the master's message thread) held until the given
    wall-clock time: the hold is what the test simulates. */
static void holdUntil (juce::int64 whenMs)
{
    juce::WaitableEvent neverSignalled;
    if (const auto left = whenMs - juce::Time::currentTimeMillis(); left > 0)
        neverSignalled.wait ((int) left);
}

TEST (SyncAcrossHosts, MasterHeldWhileItsBackupWatches)
{
    if (! isLanSide ("heldmaster"))
        GTEST_SKIP() << "runs on the master host of tests/sync_lan.sh";

    LanInstance master;
    auto& p = *master.processor;
    std::vector<CueMarker> markers;
    for (size_t i = 0; i < lanSections.size(); ++i)
    {
        CueMarker m;
        m.name = lanSections[i];
        m.bars = 8.0 * (double) i;
        markers.push_back (m);
    }
    setMarkers (p, markers);
    ASSERT_TRUE (waitUntil ([&]
                            { return p.getSync().getRelay().getListeningPort() > 0; }));
    writeLanEvent ("reachable");
    ASSERT_TRUE (awaitLanEvent ("following", 1, 60000).has_value()) << "the backup never followed";

    // Held: not one message-loop turn for 5 s; the show-link thread fires.
    writeLanEvent ("held");
    const auto heldAt = juce::Time::currentTimeMillis();
    for (size_t k = 0; k < lanSections.size(); ++k)
    {
        holdUntil (heldAt + crossingAt (k, 0));
        crossSection (p, (int) k);
    }
    holdUntil (heldAt + 5000);
    writeLanEvent ("released");

    EXPECT_TRUE (pumpUntil ([&]
                            { return firedBy (p).size() == lanSections.size(); }));
    for (const auto& section : firedBy (p))
        writeLanEvent ("masterfired:" + section);
    writeLanEvent ("masterdone");

    EXPECT_TRUE (awaitLanEvent ("done", 1, 60000).has_value());
}

TEST (SyncAcrossHosts, BackupHoldsWhileItsMasterIsHeld)
{
    if (! isLanSide ("heldbackup"))
        GTEST_SKIP() << "runs on the backup host of tests/sync_lan.sh";

    LanInstance backupInstance;
    auto& backup = *backupInstance.processor;
    auto& client = backup.getSync().getClient();
    backup.getSync().setSyncMode (SyncMode::backup);
    client.connectToMaster ("192.168.50.1");

    ASSERT_TRUE (pumpUntil ([&]
                            {
                                std::vector<juce::String> names;
                                for (const auto& m : markersOf (backup))
                                    names.push_back (m.name);
                                return client.following.load() && names == lanSections; },
                            60000))
        << "never followed the master";
    writeLanEvent ("following");

    const auto heldAt = awaitLanEvent ("held", 1, 60000);
    ASSERT_TRUE (heldAt.has_value());

    bool sawBusy = false, sawLoss = false, sawInCharge = false;
    size_t crossed = 0;
    const auto sample = [&]
    {
        sawBusy = sawBusy || client.masterBusy.load();
        sawLoss = sawLoss || client.masterLost.load();
        sawInCharge = sawInCharge || backup.getSync().getBackupRig().isInCharge();
    };

    // The backup's own timeline crosses each section 100 ms after the master's.
    pumpUntil ([&]
               {
                   if (crossed < lanSections.size() && juce::Time::currentTimeMillis() >= *heldAt + crossingAt (crossed, 100))
                       crossSection (backup, (int) crossed++);
                   sample();
                   return lanEvent ("masterdone").has_value(); },
               60000);

    // A little longer, as the master's state comes again.
    pumpUntil ([&]
               {
                   sample();
                   return false; },
               1000);

    const auto backupFired = firedBy (backup);
    int doubleFirings = 0;
    for (const auto& section : lanSections)
    {
        const auto count = (lanEvent ("masterfired:" + section).has_value() ? 1 : 0)
                           + (int) std::count (backupFired.begin(), backupFired.end(), section);
        doubleFirings += juce::jmax (0, count - 1);
        EXPECT_EQ (count, 1) << section;
    }

    const auto takeovers = backup.getSync().getBackupRig().getTakeovers();
    std::printf ("master's message thread held 5 s across two hosts: takeovers %d, double firings %d (the backup %s MASTER BUSY)\n",
                 takeovers,
                 doubleFirings,
                 sawBusy ? "showed" : "never showed");
    std::fflush (stdout);
    EXPECT_EQ (crossed, lanSections.size());
    EXPECT_TRUE (sawBusy);
    EXPECT_FALSE (sawLoss);
    EXPECT_FALSE (sawInCharge);
    EXPECT_EQ (takeovers, 0);
    writeLanEvent ("done");
}
