// Latency of a show link: from the processBlock call in which the play head
// crosses a marker to the target's OSC datagram arriving at a UDP receiver on
// loopback. The crossing is handed to the show-link thread, which fires the
// marker's OSC target; the receiver takes its own time on arrival. Crossings
// are spread at random over the thread's polling cycle, as in a show.
//   p50 / p99 / max over 1,000 crossings (after 50 for warming up).
//
// Run inside the namespace:
//   scripts/netns.sh build/benchmarks/VexoraBenchmarks --benchmark_filter=ShowLink

#include "plugin/PluginProcessor.h"

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>

namespace
{
constexpr int warmupCrossings = 50;
constexpr int measuredCrossings = 1000;
constexpr double rate = 48000.0;
constexpr int blockLength = 512;
constexpr double markerSeconds = 10.0;

juce::int64 monotonicNs()
{
    timespec ts {};
    clock_gettime (CLOCK_MONOTONIC, &ts);
    return (juce::int64) ts.tv_sec * 1000000000 + ts.tv_nsec;
}

struct PlayingHead : public juce::AudioPlayHead
{
    juce::Optional<PositionInfo> getPosition() const override { return info; }
    PositionInfo info;
};

/** A bare UDP socket on loopback, read with a deadline. */
struct Receiver
{
    Receiver()
    {
        fd = ::socket (AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        socklen_t length = sizeof (a);
        ::bind (fd, reinterpret_cast<sockaddr*> (&a), sizeof (a));
        ::getsockname (fd, reinterpret_cast<sockaddr*> (&a), &length);
        port = ntohs (a.sin_port);
    }

    ~Receiver() { ::close (fd); }

    /** Waits for one datagram; returns its arrival time, or -1 at the deadline. */
    juce::int64 receive (int timeoutMs)
    {
        pollfd p { fd, POLLIN, 0 };
        if (::poll (&p, 1, timeoutMs) != 1)
            return -1;

        const auto arrived = monotonicNs();
        char buffer[2048];
        return ::recv (fd, buffer, sizeof (buffer), 0) > 0 ? arrived : -1;
    }

    void drain()
    {
        char buffer[2048];
        while (::recv (fd, buffer, sizeof (buffer), MSG_DONTWAIT) > 0)
        {
        }
    }

    int fd = -1;
    int port = 0;
};

double percentile (std::vector<double> values, double fraction)
{
    std::sort (values.begin(), values.end());
    const auto index = (size_t) std::min ((double) values.size() - 1, fraction * (double) values.size());
    return values[index];
}

void showLinkCrossingToOscDatagram (benchmark::State& state)
{
    Receiver receiver;

    vexora::ProcessorOptions options;
    options.httpPort = 0;
    options.relayPort = 0;
    options.multicastPort = receiver.port + 1; // nobody listens there
    TempolisAudioProcessor processor (options);

    PlayingHead head;
    head.info.setIsPlaying (true);
    head.info.setBpm (120.0);
    head.info.setTimeSignature (juce::AudioPlayHead::TimeSignature { 4, 4 });
    processor.setPlayHead (&head);

    vexora::CueMarker marker;
    marker.name = "Chorus";
    marker.position = markerSeconds;
    marker.bars = markerSeconds / 2.0;
    processor.getSession().setMarkers ({ marker });

    vexora::OscTarget target;
    target.enabled = true;
    target.ip = "127.0.0.1";
    target.port = receiver.port;
    target.address = "/cue/%d/go";
    processor.getShowLinks().setTarget (0, target);

    juce::AudioBuffer<float> buffer (2, blockLength);
    juce::MidiBuffer midi;
    std::vector<double> latenciesUs;
    int lost = 0;
    juce::Random random (42);

    for (auto _ : state)
    {
        for (int n = 0; n < warmupCrossings + measuredCrossings; ++n)
        {
            // Back more than half a second: the marker may be crossed again.
            head.info.setTimeInSeconds (markerSeconds - 5.0);
            processor.processBlock (buffer, midi);
            receiver.drain();

            // Crossings come at any moment of the show-link thread's polling
            // cycle, not just after it fired the last one.
            std::this_thread::sleep_for (std::chrono::microseconds (random.nextInt (3000)));

            // The block that contains the marker's position.
            head.info.setTimeInSeconds (markerSeconds - 0.001);
            const auto crossed = monotonicNs();
            processor.processBlock (buffer, midi);

            const auto arrived = receiver.receive (1000);
            if (arrived < 0)
            {
                ++lost;
                continue;
            }

            receiver.receive (100); // the tempo message that follows

            if (n >= warmupCrossings)
                latenciesUs.push_back ((double) (arrived - crossed) / 1000.0);
        }
    }

    processor.setPlayHead (nullptr);

    if (latenciesUs.empty())
    {
        state.SkipWithError ("no datagram arrived");
        return;
    }

    state.counters["p50_us"] = percentile (latenciesUs, 0.50);
    state.counters["p99_us"] = percentile (latenciesUs, 0.99);
    state.counters["max_us"] = percentile (latenciesUs, 1.0);
    state.counters["crossings"] = (double) latenciesUs.size();
    state.counters["lost"] = lost;
}
} // namespace

BENCHMARK (showLinkCrossingToOscDatagram)->Iterations (1)->Unit (benchmark::kMillisecond)->UseRealTime();
