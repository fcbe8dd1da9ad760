#include "OscDump.h"
#include "TestHelpers.h"

#include "showcontrol/AppProbe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

using namespace vexora;
using namespace vexora::test;

// Every sweep here stays on loopback: the own address is pinned to 127.0.0.1,
// so the candidates are 127.0.0.1 ... 127.0.0.254, or the test names its own
// loopback candidates. The one sweep of a real subnet runs from probe_lan.sh
// inside two namespaces it makes itself.

namespace
{
AppProbeOptions loopbackOptions()
{
    AppProbeOptions o;
    o.localTimeoutMs = 30;
    o.remoteTimeoutMs = 2;
    o.ownAddress = []
    { return juce::String ("127.0.0.1"); };
    return o;
}

/** Runs a probe the way a row does and waits for the posted result. */
std::optional<AppProbeResult> probe (const AppProbeRequest& request, AppProbeOptions options = loopbackOptions())
{
    auto owner = std::make_shared<int> (0);
    std::optional<AppProbeResult> result;

    AppProbe::start (
        request,
        owner,
        [&result] (const AppProbeResult& r)
        { result = r; },
        std::move (options));

    if (! pumpUntil ([&]
                     { return result.has_value(); },
                     20000))
        return std::nullopt;

    return result;
}

/** A UDP socket on one address and port that answers every datagram with a
    short OSC reply, and keeps what it received. */
class OscResponder
{
public:
    OscResponder (const juce::String& address, int port, bool answer)
    {
        bound = socket.bindToPort (port, address);
        thread = std::thread ([this, answer]
                              {
            char buffer[1024];
            while (! stop)
            {
                if (socket.waitUntilReady (true, 20) != 1)
                    continue;

                juce::String sender;
                int senderPort = 0;
                const int n = socket.read (buffer, (int) sizeof (buffer), false, sender, senderPort);
                if (n <= 0)
                    continue;

                {
                    const juce::ScopedLock sl (lock);
                    received.add (juce::MemoryBlock (buffer, (size_t) n));
                }

                if (answer)
                {
                    const auto reply = AppProbe::oscProbePacket ("/status");
                    socket.write (sender, senderPort, reply.getData(), (int) reply.getSize());
                }
            } });
    }

    ~OscResponder()
    {
        stop = true;
        thread.join();
    }

    juce::Array<juce::MemoryBlock> getReceived() const
    {
        const juce::ScopedLock sl (lock);
        return received;
    }

    bool bound = false;

private:
    juce::DatagramSocket socket { false };
    std::atomic<bool> stop { false };
    std::thread thread;
    juce::CriticalSection lock;
    juce::Array<juce::MemoryBlock> received;
};
} // namespace

//==============================================================================
TEST (AppProbeOnLoopback, TcpListenerIsFoundAtItsAddress)
{
    juce::StreamingSocket listener;
    ASSERT_TRUE (listener.createListener (0, "127.0.0.5"));

    const auto result = probe ({ listener.getBoundPort(), true, "" });
    ASSERT_TRUE (result.has_value());
    EXPECT_EQ (result->address, "127.0.0.5");
    EXPECT_TRUE (result->found);
    EXPECT_EQ (result->buttonText(), "Found");
}

TEST (AppProbeOnLoopback, NothingThere)
{
    const int port = freeUdpPort(); // free for UDP; nothing listens for TCP either

    struct Case
    {
        const char* what;
        AppProbeRequest request;
        const char* address;
        const char* button;
    };

    const Case cases[] = {
        { "TCP preset: nothing found, the address stays as it was", { port, true, "" }, "", "Not found" },
        { "UDP preset with a question: this machine, not found", { port, false, "/info" }, "127.0.0.1", "Set" },
        { "UDP preset without a question: this machine, not found", { port, false, "" }, "127.0.0.1", "Set" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto result = probe (c.request);
        ASSERT_TRUE (result.has_value());
        EXPECT_EQ (result->address, c.address);
        EXPECT_FALSE (result->found);
        EXPECT_EQ (result->buttonText(), c.button);
    }
}

TEST (AppProbeOnLoopback, LocalProgramHoldingTheUdpPort)
{
    // Holds the port on every local address and never answers, as a receiver
    // that does not know the question would.
    const int port = freeUdpPort();
    OscResponder localProgram ({}, port, false);
    ASSERT_TRUE (localProgram.bound);
    ASSERT_TRUE (AppProbe::localUdpPortInUse (port));

    struct Case
    {
        AppProbeRequest request;
        const char* address;
        bool found;
    };

    const Case cases[] = {
        { { port, false, "" }, "127.0.0.1", true },
        { { port, false, "/info" }, "127.0.0.1", true },
        { { port, true, "" }, "", false }, // a TCP preset does not look at UDP ports
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.request.probeAddress + (c.request.tcpProbe ? " tcp" : " udp"));
        const auto result = probe (c.request);
        ASSERT_TRUE (result.has_value());
        EXPECT_EQ (result->address, c.address);
        EXPECT_EQ (result->found, c.found);
    }
}

TEST (AppProbeOnLoopback, ConsoleAnswersTheOscQuestion)
{
    const int port = freeUdpPort();
    OscResponder silent ("127.0.0.4", port, false);
    OscResponder console ("127.0.0.5", port, true);
    ASSERT_TRUE (silent.bound && console.bound);

    // 127.0.0.1 is left out so that the local port check cannot decide. The
    // console's thread must get to answer within the wait on a loaded machine.
    auto options = loopbackOptions();
    options.remoteTimeoutMs = 300;
    const auto result = AppProbe::sweep ({ port, false, "/info" }, { "127.0.0.4", "127.0.0.5", "127.0.0.6" }, options);
    EXPECT_EQ (result.address, "127.0.0.5") << "holding the port is not answering";
    EXPECT_TRUE (result.found);

    const auto expected = AppProbe::oscProbePacket ("/info");
    for (const auto* responder : { &silent, &console })
    {
        // The silent one reads on its own thread, possibly after the sweep moved on.
        ASSERT_TRUE (waitUntil ([responder]
                                { return responder->getReceived().size() == 1; }));
        const auto received = responder->getReceived();
        EXPECT_EQ (received[0], expected);
    }
}

TEST (AppProbeOnLoopback, QuestionIsAnOscMessageARealReceiverReads)
{
    OscDump dump;
    ASSERT_TRUE (dump.waitUntilListening());

    // oscdump prints the question and does not answer; it holds the port, so
    // this machine is where the application is.
    const auto result = AppProbe::sweep ({ dump.getPort(), false, "/composition/name" }, { "127.0.0.1" }, loopbackOptions());
    EXPECT_EQ (dump.next().value_or ("(nothing)"), "/composition/name ");
    EXPECT_EQ (result.address, "127.0.0.1");
    EXPECT_TRUE (result.found);
}

TEST (AppProbeOnLoopback, ResultReachesOnlyAnOwnerThatStillExists)
{
    juce::StreamingSocket listener;
    ASSERT_TRUE (listener.createListener (0, "127.0.0.1"));
    const AppProbeRequest request { listener.getBoundPort(), true, "" };

    struct Case
    {
        bool ownerAlive;
        int expectedCalls;
    };

    for (const auto c : { Case { true, 1 }, Case { false, 0 } })
    {
        SCOPED_TRACE (c.ownerAlive ? "owner alive" : "owner gone");
        auto owner = std::make_shared<int> (0);
        auto token = std::make_shared<int> (0); // lives as long as any copy of the callback
        std::weak_ptr<int> tokenWatch = token;
        int calls = 0;
        AppProbeResult got;

        AppProbe::start (
            request,
            owner,
            [token, &calls, &got] (const AppProbeResult& r)
            {
                ++calls;
                got = r;
            },
            loopbackOptions());
        token.reset();

        if (! c.ownerAlive)
            owner.reset(); // the row closes before the result comes back

        // The callback's last copy goes once the posted result has been handled.
        ASSERT_TRUE (pumpUntil ([&]
                                { return tokenWatch.expired(); },
                                20000));
        EXPECT_EQ (calls, c.expectedCalls);
        if (c.ownerAlive)
        {
            EXPECT_EQ (got.address, "127.0.0.1");
        }
    }
}

//==============================================================================
// Run by probe_lan.sh in namespace A (192.168.50.1/24) while namespace B
// (192.168.50.2/24) runs a fake application: a TCP listener and an OSC
// responder. The sweep uses the namespace's own address, as a row does.
TEST (DISABLED_AppProbeLan, FindsTheApplicationOnTheOtherHost)
{
    const auto tcpPort = juce::SystemStats::getEnvironmentVariable ("VEXORA_PROBE_TCP_PORT", "0").getIntValue();
    const auto udpPort = juce::SystemStats::getEnvironmentVariable ("VEXORA_PROBE_UDP_PORT", "0").getIntValue();
    const auto closedPort = juce::SystemStats::getEnvironmentVariable ("VEXORA_PROBE_CLOSED_PORT", "0").getIntValue();
    ASSERT_GT (tcpPort, 0);
    ASSERT_GT (udpPort, 0);
    ASSERT_GT (closedPort, 0);

    // Refuse to sweep anything but the namespace the script made.
    const auto own = AppProbe::ownAddress (juce::IPAddress::getAllAddresses (false));
    ASSERT_EQ (own, "192.168.50.1") << "not inside the probe_lan.sh namespace";

    AppProbeOptions options; // the address from the system, the row's time-outs
    options.remoteTimeoutMs = 10;

    struct Case
    {
        AppProbeRequest request;
        const char* address;
        bool found;
    };

    const Case cases[] = {
        { { tcpPort, true, "" }, "192.168.50.2", true },
        { { udpPort, false, "/info" }, "192.168.50.2", true },
        { { closedPort, true, "" }, "", false },
        { { closedPort, false, "/info" }, "127.0.0.1", false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.request.port) + (c.request.tcpProbe ? " tcp" : " udp"));
        const auto result = probe (c.request, options);
        ASSERT_TRUE (result.has_value());
        EXPECT_EQ (result->address, c.address);
        EXPECT_EQ (result->found, c.found);
    }
}
