// How long a real slave's handshake with the relay takes, alone and while 500
// other connections are open: 440 that never send a byte and 60 slaves that
// upgraded and never read (tiny receive buffers) while the relay keeps sending
// to them. Each measured handshake opens a connection, sends the upgrade
// request and reads the 101 answer; p50 / p99 / max over the iterations.
//   scripts/netns.sh build-bench/benchmarks/VexoraBenchmarks --benchmark_filter=relayHandshake

#include "sync/LocalRelay.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace
{
constexpr int idleConnections = 440;
constexpr int stalledSlaves = 60;
constexpr int handshakes = 300;

const std::string upgradeRequest = "GET /relay HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

int connectTo (int port, bool blocking, int receiveBuffer = 0)
{
    const auto fd = ::socket (AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0)
        ::setsockopt (fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof (receiveBuffer));
    if (! blocking)
        ::fcntl (fd, F_SETFL, ::fcntl (fd, F_GETFL, 0) | O_NONBLOCK);

    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons ((uint16_t) port);
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    ::connect (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address));
    return fd;
}

/** Sends the request and reads the answer's head; false when it is not a 101. */
bool upgrade (int fd)
{
    if (::send (fd, upgradeRequest.data(), upgradeRequest.size(), 0) != (ssize_t) upgradeRequest.size())
        return false;

    std::string head;
    char byte = 0;
    while (head.find ("\r\n\r\n") == std::string::npos && ::recv (fd, &byte, 1, 0) == 1)
        head += byte;

    return head.rfind ("HTTP/1.1 101 ", 0) == 0;
}

void relayHandshake (benchmark::State& state)
{
    const bool flooded = state.range (0) != 0;

    vexora::LocalRelay relay (0);
    relay.start();
    while (relay.getListeningPort() == 0)
        juce::Thread::sleep (1);
    const auto port = relay.getListeningPort();

    std::vector<int> flood;
    if (flooded)
    {
        for (int i = 0; i < stalledSlaves; ++i)
        {
            flood.push_back (connectTo (port, true, 2048));
            upgrade (flood.back());
        }
        for (int i = 0; i < idleConnections; ++i)
            flood.push_back (connectTo (port, false));
    }

    std::vector<double> ms;
    int refused = 0;
    const juce::String filler = juce::String::repeatedString ("s", 200);

    for (auto _ : state)
    {
        // The master keeps talking, as it does every 160 ms.
        relay.enqueueMessage ("{\"type\": \"state\", \"pad\": \"" + filler + "\"}");

        const auto start = std::chrono::steady_clock::now();
        const auto fd = connectTo (port, true);
        refused += upgrade (fd) ? 0 : 1;
        const auto took = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
        ::close (fd);

        ms.push_back (took);
        state.SetIterationTime (took / 1000.0);
    }

    for (auto fd : flood)
        ::close (fd);

    std::sort (ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[(ms.size() * 99) / 100];
    state.counters["max_ms"] = ms.back();
    state.counters["refused"] = refused;
    state.counters["open_connections"] = flooded ? idleConnections + stalledSlaves : 0;
}
} // namespace

BENCHMARK (relayHandshake)->Arg (0)->Arg (1)->Iterations (handshakes)->UseManualTime()->Unit (benchmark::kMillisecond);
