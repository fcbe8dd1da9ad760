// Runs the crew comms server alone, with a chat history and a playing show,
// for load tests: CommsServe PORT [REQUEST_DEADLINE_MS]. Prints the port it
// listens on and serves until SIGINT or SIGTERM. Every simulated phone of a
// load test connects from the same loopback address, so the per-address limit
// is lifted here (all places may go to one address).

#include "comms/CueHttpServer.h"
#include "model/LiveState.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <pthread.h>

int main (int argc, char** argv)
{
    const int port = argc > 1 ? std::atoi (argv[1]) : vexora::CueHttpServer::defaultPort;
    const int deadlineMs = argc > 2 ? std::atoi (argv[2]) : vexora::CueHttpServer::defaultRequestDeadlineMs;

    // The server thread inherits this mask, so the signals reach sigwait below.
    sigset_t stopSignals;
    sigemptyset (&stopSignals);
    sigaddset (&stopSignals, SIGINT);
    sigaddset (&stopSignals, SIGTERM);
    pthread_sigmask (SIG_BLOCK, &stopSignals, nullptr);

    vexora::CommsModel model;
    const char* const roles[] = { "MD", "DRUMS", "BASS", "GUITAR", "KEYS", "VOCALS", "FOH", "MON", "LX", "SM" };
    for (int i = 0; i < 30; ++i)
        model.joinUser (juce::String::toHexString (0x1000 + i), roles[i % 10], "Crew " + juce::String (i));
    for (int i = 0; i < 40; ++i)
        model.postMessage (juce::String::toHexString (0x1000 + i % 30), roles[i % 10], "Crew " + juce::String (i % 30), "general", i % 3 == 0 ? "Standing by" : "More vocals in IEM please, thanks", i % 3 == 0);

    vexora::LiveState state;
    state.livePlaying = true;
    state.liveCueSounding = false;
    state.liveSong = "Opener";
    state.liveSongIndex = 0;
    state.liveSection = "VERSE";
    state.liveBar = 17;
    state.liveBeat = 3;
    state.liveBpm = 128.0;
    state.liveNextCue = "CHORUS";
    state.liveBarsUntil = 2.5;
    state.liveBeatsUntil = 10.0;

    vexora::CueHttpServer server (
        model,
        [&state]
        { return state; },
        port,
        deadlineMs,
        vexora::CueHttpServer::defaultMaxConnections,
        vexora::CueHttpServer::defaultMaxConnections);
    server.startThread (juce::Thread::Priority::low);

    while (server.getBoundPort() < 0 && server.isThreadRunning())
        juce::Thread::sleep (5);

    if (server.getBoundPort() < 0)
    {
        std::fprintf (stderr, "CommsServe: cannot listen on port %d\n", port);
        return 1;
    }

    std::printf ("listening %d\n", server.getBoundPort());
    std::fflush (stdout);

    int signalNumber = 0;
    sigwait (&stopSignals, &signalNumber);
    return 0;
}
