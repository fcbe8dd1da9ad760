/*
 * Tests how CueSyncClient, following a master through a real LocalRelay on loopback, notices that
 * master going silent, dying, being held up or being replaced. FeedingMaster runs a relay and a
 * background thread that queues numbered state messages about every 160 ms while feeding is on. A
 * mutex lets start and kill swap the relay while that thread is using it. Each test measures, by
 * the millisecond counter, how long the client takes to set masterLost, masterBusy or following,
 * and checks how often onMasterLost fires. One test reads the kernel's TCP table to check the
 * client's keep-alive timer.
 */
#include "TestHelpers.h"
#include "sync/CueSyncClient.h"
#include "sync/LocalRelay.h"
#include "sync/SyncMode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

using namespace vexora;
using namespace vexora::test;

// A followed master that falls silent, dies or is held up, as the sync
// client sees it through a real relay.

namespace
{
juce::uint32 now()
{
    return juce::Time::getMillisecondCounter();
}

CueSyncClient::Target localTarget (int port)
{
    return { "127.0.0.1", port, CueSyncClient::relayPath, "127.0.0.1:" + juce::String (port) };
}
} // namespace

//==============================================================================
namespace
{
/** A master as its slaves see it: a relay that carries its state about every
    160 ms while it is feeding. It can fall silent, die and come back on the
    same port. */
class FeedingMaster
{
public:
    // The relay starts before the feeder thread, and the feeder also skips any pass with no relay,
    // so kill and restart can happen at any time.
    explicit FeedingMaster (int firstPort = 0, LocalRelay::Limits relayLimits = {})
        : limits (relayLimits)
    {
        start (firstPort);
        feeder = std::thread ([this]
                              {
                                  // Each pass holds the lock, so start and kill cannot swap the
                                  // relay while a message is being queued. The counter n makes
                                  // each state distinct.
                                  for (int n = 0; ! stop; ++n)
                                  {
                                      {
                                          const std::lock_guard<std::mutex> sl (lock);
                                          if (feeding && relay != nullptr)
                                              relay->enqueueMessage ("{\"type\": \"state\", \"bar\": " + juce::String (n) + "}");
                                      }
                                      // A fresh event that is never signalled works as a 160 ms
                                      // sleep, so the destructor's join can wait up to that long
                                      // after stop is set.
                                      juce::WaitableEvent().wait (160);
                                  } });
    }

    ~FeedingMaster()
    {
        stop = true;
        feeder.join();
    }

    /** Starts a relay (again), on the port of the first one unless given. */
    void start (int portToUse = 0)
    {
        // On the first call with no port both values are 0. Later calls reuse the recorded port,
        // so a client aimed at it can reconnect to the new relay.
        auto fresh = std::make_unique<LocalRelay> (portToUse != 0 ? portToUse : port, limits);
        fresh->start();
        EXPECT_TRUE (waitUntil ([&]
                                { return fresh->getListeningPort() > 0; }));
        port = fresh->getListeningPort();

        const std::lock_guard<std::mutex> sl (lock);
        // The new relay is installed under the lock only once it is listening, so the feeder never
        // queues into a relay that is not ready.
        relay = std::move (fresh);
    }

    /** The master's process ends: every connection closes. */
    void kill()
    {
        const std::lock_guard<std::mutex> sl (lock);
        // Destroying the relay closes all its connections, so the client sees the connection drop
        // instead of silence.
        relay.reset();
    }

    int port = 0;
    std::atomic<bool> feeding { true };

private:
    const LocalRelay::Limits limits;
    std::mutex lock;
    std::unique_ptr<LocalRelay> relay;
    std::atomic<bool> stop { false };
    std::thread feeder;
};

/** The kernel's timer for this process's TCP connections to a port: 0 none,
    1 retransmit, 2 keep-alive (the "tr" column of /proc/net/tcp). */
std::vector<int> tcpTimersTowards (int port)
{
    std::vector<int> timers;
    // The port is matched as four uppercase hex digits, so port 80 becomes "0050".
    const auto wanted = juce::String::toHexString (port).toUpperCase().paddedLeft ('0', 4);

    for (const auto& line : juce::StringArray::fromLines (juce::File ("/proc/self/net/tcp").loadFileAsString()))
    {
        auto fields = juce::StringArray::fromTokens (line, " ", "");
        fields.removeEmptyStrings();
        // Field 2 is the remote address and "01" is an established connection. Only client sockets
        // whose remote end is the port are counted, not the relay's own accepted sockets. Field 5
        // looks like "tr:when", and the part before the colon is kept.
        if (fields.size() > 5 && fields[2].endsWith (":" + wanted) && fields[3] == "01")
            timers.push_back (fields[5].upToFirstOccurrenceOf (":", false, false).getHexValue32());
    }

    return timers;
}
} // namespace

TEST (SyncClientMasterLoss, SilentOrDeadMasterIsLostAndFollowedAgainSoonAfterItIsBack)
{
    struct Case
    {
        const char* name;
        std::function<void (FeedingMaster&)> lose, restore;
        juce::uint32 lostAfterAtLeastMs, lostWithinMs;
    };

    // A silent master must be declared lost between 1.9 s and 3 s after it stops. A killed one
    // must be declared lost within 0.5 s, once its connection closes.
    const Case cases[] = {
        { "falls silent with the connection open (power, cable, Wi-Fi)",
          [] (FeedingMaster& m)
          { m.feeding = false; },
          [] (FeedingMaster& m)
          { m.feeding = true; },
          1900,
          3000 },
        { "process killed: the connection closes",
          [] (FeedingMaster& m)
          { m.kill(); },
          [] (FeedingMaster& m)
          { m.start(); },
          0,
          500 },
    };

    // A power cut takes the relay's pings with it.
    LocalRelay::Limits noPings;
    // With pings off, nothing at all arrives during the silence, so the client cannot take the
    // master for busy, as it does in the next test.
    noPings.pingIntervalMs = 0;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        FeedingMaster master (0, noPings);
        CueSyncClient client;
        std::atomic<int> lostReports { 0 };
        client.onMasterLost = [&]
        { ++lostReports; };

        client.setTarget (localTarget (master.port));
        ASSERT_TRUE (waitUntil ([&]
                                { return client.following.load(); }));
        // Only the first line of the status text is compared.
        EXPECT_EQ (syncStatusText (SyncMode::slave, client.getLinkStatus()).upToFirstOccurrenceOf ("\n", false, false),
                   "SLAVE  CONNECTED  master: 127.0.0.1:" + juce::String (master.port));

        const auto lostAt = now();
        c.lose (master);
        ASSERT_TRUE (waitUntil ([&]
                                { return client.masterLost.load(); },
                                5000));
        const auto detectedMs = now() - lostAt;
        std::printf ("%s: lost after %u ms\n", c.name, detectedMs);
        EXPECT_GE (detectedMs, c.lostAfterAtLeastMs);
        EXPECT_LE (detectedMs, c.lostWithinMs);
        EXPECT_FALSE (client.following);
        EXPECT_EQ (lostReports.load(), 1);
        EXPECT_TRUE (syncStatusText (SyncMode::slave, client.getLinkStatus()).startsWith ("SLAVE  MASTER LOST  127.0.0.1:"));

        // Still lost (and reported once) while the master stays away.
        juce::WaitableEvent().wait (1500);
        EXPECT_TRUE (client.masterLost);
        EXPECT_EQ (lostReports.load(), 1);

        const auto backAt = now();
        c.restore (master);
        ASSERT_TRUE (waitUntil ([&]
                                { return client.following.load(); },
                                5000));
        const auto recoveredMs = now() - backAt;
        std::printf ("%s: following again %u ms after the master was back\n", c.name, recoveredMs);
        // Once the master is back, the client must follow it again within one second, with the
        // loss cleared and the connection up.
        EXPECT_LT (recoveredMs, 1000u);
        EXPECT_FALSE (client.masterLost);
        EXPECT_TRUE (client.connected);
    }
}

TEST (SyncClientMasterLoss, MasterWhoseStateStopsWhileItsRelayPingsIsBusyNeverLost)
{
    FeedingMaster master;
    CueSyncClient client;
    std::atomic<int> lostReports { 0 };
    client.onMasterLost = [&]
    { ++lostReports; };

    client.setTarget (localTarget (master.port));
    ASSERT_TRUE (waitUntil ([&]
                            { return client.following.load(); }));
    EXPECT_FALSE (client.masterBusy.load());

    // The master's program is held up (its message thread blocked): no state
    // for four times the silence that would mean a lost master.
    master.feeding = false;
    const auto heldAt = now();
    bool sawBusy = false;
    juce::uint32 busyAfter = 0;
    while (now() - heldAt < 8000)
    {
        if (! sawBusy && client.masterBusy.load())
        {
            sawBusy = true;
            busyAfter = now() - heldAt;
        }
        EXPECT_FALSE (client.masterLost.load());
        juce::Thread::sleep (20);
    }

    std::printf ("master busy reported %u ms after its state stopped; lost reports over 8 s: %d\n", busyAfter, lostReports.load());
    EXPECT_TRUE (sawBusy);
    EXPECT_GE (busyAfter, 1900u);
    EXPECT_EQ (lostReports.load(), 0);
    EXPECT_TRUE (client.connected.load());
    EXPECT_TRUE (syncStatusText (SyncMode::slave, client.getLinkStatus()).startsWith ("SLAVE  MASTER BUSY  127.0.0.1:"));

    // Its state comes again: plainly connected.
    master.feeding = true;
    EXPECT_TRUE (waitUntil ([&]
                            { return ! client.masterBusy.load(); }));
    EXPECT_TRUE (syncStatusText (SyncMode::slave, client.getLinkStatus()).startsWith ("SLAVE  CONNECTED  master: 127.0.0.1:"));
}

TEST (SyncClientMasterLoss, ConnectionToTheMasterUsesTcpKeepAlive)
{
    FeedingMaster master;
    // With no traffic, the kernel should show the keep-alive timer (2) rather than retransmit (1)
    // or none (0). The check expects exactly one client connection.
    master.feeding = false; // an idle link is where keep-alive works

    CueSyncClient client;
    client.setTarget (localTarget (master.port));
    ASSERT_TRUE (waitUntil ([&]
                            { return client.connected.load(); }));

    EXPECT_TRUE (waitUntil ([&]
                            { return tcpTimersTowards (master.port) == std::vector<int> { 2 }; },
                            1000))
        << "the client's connection has no keep-alive timer";
}

TEST (SyncClientMasterLoss, NewTargetOrDisablingIsNotALostMaster)
{
    FeedingMaster first, second;
    CueSyncClient client;
    std::atomic<int> lostReports { 0 };
    client.onMasterLost = [&]
    { ++lostReports; };

    client.setTarget (localTarget (first.port));
    ASSERT_TRUE (waitUntil ([&]
                            { return client.following.load(); }));
    // Switching to the second master and then disabling must not count as losing a master.
    client.setTarget (localTarget (second.port));
    ASSERT_TRUE (waitUntil ([&]
                            { return client.following.load() && client.getTarget().port == second.port; }));
    client.disable();
    EXPECT_TRUE (waitUntil ([&]
                            { return ! client.following; }));

    // Waits 2.5 s, longer than the 1.9 s of silence after which a master was declared lost above.
    juce::WaitableEvent().wait (2500);
    EXPECT_EQ (lostReports.load(), 0);
    EXPECT_FALSE (client.masterLost);
}
