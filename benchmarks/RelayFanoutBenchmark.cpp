// Fan-out of one "cue"-sized message to 100 connected slaves, for the relay
// and, in the same run and to the same client process, for a Node `ws` server
// broadcasting the same frames.
//
// The slaves are 100 `ws` clients in one Node process. Each message carries
// the CLOCK_MONOTONIC time at which it was handed to the server (enqueueMessage
// for the relay; just before the broadcast loop for `ws`), and each client
// takes its own latency on receipt.
//   paced: one message at a time, the next once all 100 slaves have it;
//          p50 / p99 / max of the 100 x N delivery latencies
//   burst: N messages handed over back to back; messages per second until
//          every slave has the last one (each message reaches all 100)
// Ratios are relay / ws: below 1 means the relay is faster (latency), above 1
// means it carries more (throughput).
//
// Needs the npm packages (scripts/deps.sh test). Run inside the namespace:
//   scripts/netns.sh build/benchmarks/VexoraBenchmarks --benchmark_filter=RelayFanout

#include "../tests/PeerProcess.h"
#include "sync/LocalRelay.h"

#include <benchmark/benchmark.h>

#include <ctime>
#include <functional>

namespace
{
using vexora::test::PeerProcess;

constexpr int slaveCount = 100;
constexpr int warmupMessages = 50;
constexpr int pacedMessages = 1000;
constexpr int burstMessages = 2000;
constexpr int stepTimeoutMs = 30000;

juce::File benchPeer (const char* name)
{
    return juce::File (VEXORA_BENCH_PEERS_DIR).getChildFile (name);
}

juce::int64 monotonicNs()
{
    timespec ts {};
    clock_gettime (CLOCK_MONOTONIC, &ts);
    return (juce::int64) ts.tv_sec * 1000000000 + ts.tv_nsec;
}

/** A "cue" message as the master sends it, with the benchmark's sequence
    number and send time as two extra members. */
juce::String cueTemplate()
{
    auto* meta = new juce::DynamicObject();
    meta->setProperty ("section", "CHORUS");
    meta->setProperty ("song", "Amazing Grace (My Chains Are Gone)");
    meta->setProperty ("index", 3);

    auto* cue = new juce::DynamicObject();
    cue->setProperty ("type", "cue");
    cue->setProperty ("ts", juce::Time::currentTimeMillis());
    cue->setProperty ("meta", juce::var (meta));
    cue->setProperty ("seq", "__SEQ__");
    cue->setProperty ("sent", "__SENT__");
    return juce::JSON::toString (juce::var (cue), false);
}

juce::String stamp (const juce::String& text, int seq)
{
    return text.replace ("__SEQ__", juce::String (seq)).replace ("__SENT__", juce::String (monotonicNs()));
}

struct Figures
{
    bool ok = false;
    double p50Us = 0, p99Us = 0, maxUs = 0, messagesPerSecond = 0;
};

/** Runs the paced and burst phases against whichever server sendOne and
    sendBurst talk to; the clients are already connected to it. */
Figures measure (PeerProcess& clients,
                 const std::function<void (int seq)>& sendOne,
                 const std::function<void (int count)>& sendBurst)
{
    Figures f;

    const auto paced = [&] (int count)
    {
        clients.writeLine ("reset");
        if (! clients.waitForLine ("reset", stepTimeoutMs))
            return false;

        for (int seq = 1; seq <= count; ++seq)
        {
            sendOne (seq);
            if (! clients.waitForLine ("done " + std::to_string (seq), stepTimeoutMs))
                return false;
        }
        return true;
    };

    if (! paced (warmupMessages) || ! paced (pacedMessages))
        return f;

    clients.writeLine ("report");
    const auto stats = clients.readLine (stepTimeoutMs);
    if (! stats.has_value())
        return f;

    const auto fields = juce::StringArray::fromTokens (juce::String (*stats), " ", "");
    if (fields.size() != 5 || fields[1].getIntValue() != slaveCount * pacedMessages)
        return f;

    f.p50Us = fields[2].getDoubleValue() / 1000.0;
    f.p99Us = fields[3].getDoubleValue() / 1000.0;
    f.maxUs = fields[4].getDoubleValue() / 1000.0;

    clients.writeLine ("reset");
    if (! clients.waitForLine ("reset", stepTimeoutMs))
        return f;

    const auto start = monotonicNs();
    sendBurst (burstMessages);
    if (! clients.waitForLine ("done " + std::to_string (burstMessages), stepTimeoutMs * 4))
        return f;
    const auto seconds = (double) (monotonicNs() - start) / 1.0e9;

    f.messagesPerSecond = burstMessages / seconds;
    f.ok = true;
    return f;
}

bool connectClients (PeerProcess& clients, const juce::String& url)
{
    clients.writeLine ("connect " + url.toStdString() + " " + std::to_string (slaveCount));
    return clients.waitForLine ("connected " + std::to_string (slaveCount), stepTimeoutMs);
}

bool waitFor (const std::function<bool()>& condition)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) stepTimeoutMs;
    while (! condition())
    {
        if (juce::Time::getMillisecondCounter() > deadline)
            return false;
        juce::WaitableEvent().wait (5);
    }
    return true;
}

void relayFanoutVersusWs (benchmark::State& state)
{
    const auto text = cueTemplate();
    Figures relayFigures, wsFigures;

    for (auto _ : state)
    {
        PeerProcess clients ({ "node", benchPeer ("fanout_clients.js").getFullPathName().toStdString() });

        // The relay.
        {
            vexora::LocalRelay relay (0);
            relay.start();
            if (! waitFor ([&]
                           { return relay.getListeningPort() > 0; })
                || ! connectClients (clients, "ws://127.0.0.1:" + juce::String (relay.getListeningPort()) + "/relay")
                || ! waitFor ([&]
                              { return relay.getClientCount() == slaveCount; }))
            {
                state.SkipWithError ("slaves could not connect to the relay");
                return;
            }

            relayFigures = measure (
                clients,
                [&] (int seq)
                { relay.enqueueMessage (stamp (text, seq)); },
                [&] (int count)
                {
                    for (int seq = 1; seq <= count; ++seq)
                        relay.enqueueMessage (stamp (text, seq));
                });

            clients.writeLine ("disconnect");
            clients.waitForLine ("disconnected", stepTimeoutMs);
        }

        // The same clients against a `ws` server.
        {
            PeerProcess server ({ "node", benchPeer ("broadcast_server.js").getFullPathName().toStdString() });
            const auto portLine = server.readLine (stepTimeoutMs);
            if (! portLine.has_value() || portLine->rfind ("port ", 0) != 0
                || ! connectClients (clients, "ws://127.0.0.1:" + juce::String (portLine->substr (5)) + "/"))
            {
                state.SkipWithError ("slaves could not connect to the ws server");
                return;
            }

            const auto command = [&] (const char* name, int number)
            {
                juce::Array<juce::var> args { number, text };
                server.writeLine (std::string (name) + " " + juce::JSON::toString (juce::var (args), true).toStdString());
            };

            wsFigures = measure (
                clients,
                [&] (int seq)
                { command ("send", seq); },
                [&] (int count)
                { command ("burst", count); });

            clients.writeLine ("disconnect");
            clients.waitForLine ("disconnected", stepTimeoutMs);
        }
    }

    if (! relayFigures.ok || ! wsFigures.ok)
    {
        state.SkipWithError ("a phase did not complete");
        return;
    }

    state.counters["relay_p50_us"] = relayFigures.p50Us;
    state.counters["relay_p99_us"] = relayFigures.p99Us;
    state.counters["relay_msgs_per_s"] = relayFigures.messagesPerSecond;
    state.counters["ws_p50_us"] = wsFigures.p50Us;
    state.counters["ws_p99_us"] = wsFigures.p99Us;
    state.counters["ws_msgs_per_s"] = wsFigures.messagesPerSecond;
    state.counters["p50_ratio"] = relayFigures.p50Us / wsFigures.p50Us;
    state.counters["p99_ratio"] = relayFigures.p99Us / wsFigures.p99Us;
    state.counters["msgs_per_s_ratio"] = relayFigures.messagesPerSecond / wsFigures.messagesPerSecond;

    std::printf ("\nFan-out of a %d-byte cue message to %d slaves (%d paced, %d in a burst)\n",
                 (int) stamp (text, pacedMessages).getNumBytesAsUTF8(),
                 slaveCount,
                 pacedMessages,
                 burstMessages);
    std::printf ("%-12s %10s %10s %10s %14s\n", "server", "p50 us", "p99 us", "max us", "messages/s");
    std::printf ("%-12s %10.1f %10.1f %10.1f %14.0f\n", "LocalRelay", relayFigures.p50Us, relayFigures.p99Us, relayFigures.maxUs, relayFigures.messagesPerSecond);
    std::printf ("%-12s %10.1f %10.1f %10.1f %14.0f\n", "node ws", wsFigures.p50Us, wsFigures.p99Us, wsFigures.maxUs, wsFigures.messagesPerSecond);
    std::printf ("%-12s %10.2f %10.2f %10s %14.2f\n\n", "relay / ws", relayFigures.p50Us / wsFigures.p50Us, relayFigures.p99Us / wsFigures.p99Us, "", relayFigures.messagesPerSecond / wsFigures.messagesPerSecond);
}
} // namespace

BENCHMARK (relayFanoutVersusWs)->Iterations (1)->Unit (benchmark::kMillisecond)->UseRealTime();
