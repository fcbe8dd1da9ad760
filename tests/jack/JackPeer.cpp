// A JACK client for the standalone's transport test: the transport's timebase
// master (tempo and metre) and a recorder of one input port, driven by
// commands on standard input, one per line, each answered on standard output:
//
//   connect PORT       connect PORT to this client's input      -> ok | fail
//   tempo BPM NUM DEN  tempo and metre the master reports       -> ok
//   start | stop       start or stop the transport              -> ok
//   locate SECONDS     move the transport                       -> ok | timeout
//   wait SECONDS       until the rolling transport passes there -> at FRAME | timeout
//   onsets             sounds heard while rolling, then "end"   -> onset FRAME LEVEL ...
//   period             the server's period in frames            -> NUMBER
//   quit
//
// An onset is the first sample above onsetThreshold after at least
// quietSamplesBeforeOnset quiet ones, stamped with the transport frame it was
// heard at: the frame of its cycle plus its offset in the cycle.
//
//   JackPeer CLIENT_NAME

#include <jack/jack.h>
#include <jack/transport.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace
{
constexpr float onsetThreshold = 0.01f;
constexpr int quietSamplesBeforeOnset = 64;
constexpr double ticksPerBeat = 1920.0;
constexpr auto waitDeadline = std::chrono::seconds (60);

struct Onset
{
    jack_nframes_t frame;
    float level;
};

struct Peer
{
    jack_client_t* client = nullptr;
    jack_port_t* input = nullptr;

    std::atomic<double> bpm { 120.0 };
    std::atomic<float> beatsPerBar { 4.0f };
    std::atomic<float> beatType { 4.0f };

    // Written by the process thread only; count published last.
    std::array<Onset, 1024> onsets {};
    std::atomic<size_t> onsetCount { 0 };
    int quietRun = quietSamplesBeforeOnset;
};

int process (jack_nframes_t nframes, void* arg)
{
    auto& peer = *static_cast<Peer*> (arg);
    const auto* samples = static_cast<const float*> (jack_port_get_buffer (peer.input, nframes));

    jack_position_t pos {};
    const bool rolling = jack_transport_query (peer.client, &pos) == JackTransportRolling;

    for (jack_nframes_t i = 0; i < nframes; ++i)
    {
        const float level = std::abs (samples[i]);

        if (level <= onsetThreshold)
        {
            ++peer.quietRun;
            continue;
        }

        const auto count = peer.onsetCount.load (std::memory_order_relaxed);
        if (rolling && peer.quietRun >= quietSamplesBeforeOnset && count < peer.onsets.size())
        {
            peer.onsets[count] = { pos.frame + i, level };
            peer.onsetCount.store (count + 1, std::memory_order_release);
        }

        peer.quietRun = 0;
    }

    return 0;
}

/** Bar, beat and tick from the frame, at one tempo and metre since zero. */
void timebase (jack_transport_state_t, jack_nframes_t, jack_position_t* pos, int, void* arg)
{
    auto& peer = *static_cast<Peer*> (arg);
    const double bpm = peer.bpm.load();
    const double perBar = peer.beatsPerBar.load();

    const double beats = (double) pos->frame / (double) pos->frame_rate / 60.0 * bpm;
    const double bars = std::floor (beats / perBar);
    const double beatInBar = beats - bars * perBar;

    pos->valid = JackPositionBBT;
    pos->bar = (int32_t) bars + 1;
    pos->beat = (int32_t) beatInBar + 1;
    pos->tick = (int32_t) ((beatInBar - std::floor (beatInBar)) * ticksPerBeat);
    pos->bar_start_tick = bars * perBar * ticksPerBeat;
    pos->beats_per_bar = (float) perBar;
    pos->beat_type = peer.beatType.load();
    pos->ticks_per_beat = ticksPerBeat;
    pos->beats_per_minute = bpm;
}

/** Moves the transport and answers once it is there (a locate takes effect
    in a later cycle), within a second of the target. */
std::string locate (Peer& peer, double seconds)
{
    const auto rate = jack_get_sample_rate (peer.client);
    const auto target = (jack_nframes_t) std::llround (seconds * rate);
    jack_transport_locate (peer.client, target);

    const auto deadline = std::chrono::steady_clock::now() + waitDeadline;
    while (std::chrono::steady_clock::now() < deadline)
    {
        jack_position_t pos {};
        jack_transport_query (peer.client, &pos);
        if (pos.frame >= target && pos.frame < target + rate)
            return "ok";

        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }

    return "timeout";
}

std::string waitFor (Peer& peer, double seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + waitDeadline;
    const auto target = (jack_nframes_t) std::llround (seconds * jack_get_sample_rate (peer.client));

    while (std::chrono::steady_clock::now() < deadline)
    {
        jack_position_t pos {};
        if (jack_transport_query (peer.client, &pos) == JackTransportRolling && pos.frame >= target)
            return "at " + std::to_string (pos.frame);

        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }

    return "timeout";
}
} // namespace

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: JackPeer CLIENT_NAME\n";
        return 2;
    }

    Peer peer;
    jack_status_t status {};
    peer.client = jack_client_open (argv[1], JackNoStartServer, &status);
    if (peer.client == nullptr)
    {
        std::cerr << "JackPeer: no JACK server (status " << (int) status << ")\n";
        return 1;
    }

    peer.input = jack_port_register (peer.client, "in_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    jack_set_process_callback (peer.client, process, &peer);

    if (peer.input == nullptr || jack_activate (peer.client) != 0
        || jack_set_timebase_callback (peer.client, 0, timebase, &peer) != 0)
    {
        std::cerr << "JackPeer: cannot set up the client\n";
        jack_client_close (peer.client);
        return 1;
    }

    std::cout << "ready" << std::endl;

    for (std::string line; std::getline (std::cin, line);)
    {
        std::istringstream words (line);
        std::string command;
        words >> command;

        if (command == "quit")
            break;

        if (command == "connect")
        {
            std::string port;
            std::getline (words >> std::ws, port);
            std::cout << (jack_connect (peer.client, port.c_str(), jack_port_name (peer.input)) == 0 ? "ok" : "fail") << std::endl;
        }
        else if (command == "tempo")
        {
            double bpm = 0.0;
            float perBar = 0.0f, type = 0.0f;
            words >> bpm >> perBar >> type;
            peer.bpm = bpm;
            peer.beatsPerBar = perBar;
            peer.beatType = type;
            std::cout << "ok" << std::endl;
        }
        else if (command == "start")
        {
            jack_transport_start (peer.client);
            std::cout << "ok" << std::endl;
        }
        else if (command == "stop")
        {
            jack_transport_stop (peer.client);
            std::cout << "ok" << std::endl;
        }
        else if (command == "locate")
        {
            double seconds = 0.0;
            words >> seconds;
            std::cout << locate (peer, seconds) << std::endl;
        }
        else if (command == "wait")
        {
            double seconds = 0.0;
            words >> seconds;
            std::cout << waitFor (peer, seconds) << std::endl;
        }
        else if (command == "onsets")
        {
            const auto count = peer.onsetCount.load (std::memory_order_acquire);
            for (size_t i = 0; i < count; ++i)
                std::cout << "onset " << peer.onsets[i].frame << " " << peer.onsets[i].level << "\n";
            std::cout << "end" << std::endl;
        }
        else if (command == "where")
        {
            jack_position_t pos {};
            const auto state = jack_transport_query (peer.client, &pos);
            std::cout << (state == JackTransportRolling ? "rolling " : (state == JackTransportStopped ? "stopped " : "starting ")) << pos.frame << std::endl;
        }
        else if (command == "period")
        {
            std::cout << jack_get_buffer_size (peer.client) << std::endl;
        }
        else
        {
            std::cout << "unknown command" << std::endl;
        }
    }

    jack_client_close (peer.client);
    return 0;
}
