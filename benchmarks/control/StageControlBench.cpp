// Command received to song switch visible, with 100 phones polling: a real
// processor with its OSC control port open, 100 simulated phones polling
// /state every 800 ms and /messages every 700 ms (one connection per request,
// as the page does), and a slave on the relay. Each round sends
// /vexora/song/select over UDP and times how long until /state names the new
// song and until the slave gets the "setlist" with the new active song.
// Prints percentiles. Run it inside a network namespace (bench.sh does).
//
//   VexoraStageControlBench [ROUNDS] [PHONES]

#include "plugin/PluginProcessor.h"
#include "showcontrol/OscWire.h"
#include "sync/WebSocket.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

// Uses a fresh connection for each call. The read loop ends only when the peer closes (read
// returns 0 or less) or when nothing arrives for 2 s. An empty result means either that connecting
// failed within 1 s or that no header terminator was received.
juce::String get (int port, const juce::String& path)
{
    juce::StreamingSocket s;
    if (! s.connect ("127.0.0.1", port, 1000))
        return {};
    const auto request = "GET " + path + " HTTP/1.0\r\n\r\n";
    s.write (request.toRawUTF8(), (int) request.getNumBytesAsUTF8());
    juce::MemoryOutputStream out;
    char buffer[4096];
    for (;;)
    {
        if (s.waitUntilReady (true, 2000) != 1)
            break;
        const auto n = s.read (buffer, sizeof (buffer), false);
        if (n <= 0)
            break;
        out.write (buffer, (size_t) n);
    }
    // Drops the status line and headers; if no blank line was received, fromFirstOccurrenceOf
    // yields an empty string.
    return out.toString().fromFirstOccurrenceOf ("\r\n\r\n", false, false);
}

// Takes the samples by value, so the sort does not reorder the caller's vector.
void printPercentiles (const char* what, std::vector<double> ms)
{
    std::sort (ms.begin(), ms.end());
    const auto at = [&] (double p)
    { return ms.empty() ? 0.0 : ms[std::min (ms.size() - 1, (size_t) (p * (double) ms.size()))]; };
    // p99 at exactly 20 ms counts as MISSED, and an empty sample list prints zeros and "met".
    std::printf ("%-34s n=%zu  p50 %.2f ms  p95 %.2f ms  p99 %.2f ms  max %.2f ms  (target p99 < 20 ms: %s)\n",
                 what,
                 ms.size(),
                 at (0.50),
                 at (0.95),
                 at (0.99),
                 ms.empty() ? 0.0 : ms.back(),
                 at (0.99) < 20.0 ? "met" : "MISSED");
}
} // namespace

int main (int argc, char** argv)
{
    // atoi yields 0 for text that is not a number. Zero rounds print empty percentiles, and zero
    // phones run with no polling load.
    const int rounds = argc > 1 ? std::atoi (argv[1]) : 200;
    const int phones = argc > 2 ? std::atoi (argv[2]) : 100;

    juce::ScopedJuceInitialiser_GUI juce;
    vexora::ProcessorOptions options;
    // Port 0 asks for ephemeral ports for HTTP, relay and OSC; the bound ports are read back
    // below.
    options.httpPort = 0;
    options.relayPort = 0;
    options.libraryRoots = {};
    auto owned = std::make_unique<TempolisAudioProcessor> (options);
    auto& processor = *owned;

    std::vector<vexora::Song> songs;
    for (int i = 0; i < 12; ++i)
    {
        vexora::Song song;
        song.name = "Song " + juce::String (i + 1);
        for (int m = 0; m < 6; ++m)
        {
            vexora::CueMarker marker;
            marker.name = "Section " + juce::String (m + 1);
            marker.position = 8.0 * m;
            marker.bars = 4.0 * m;
            song.markers.push_back (marker);
        }
        songs.push_back (song);
    }
    // Twelve songs named "Song 1" to "Song 12", each with six markers at positions 0, 8 and so on
    // up to 40.
    processor.getSession().replaceSetlist (songs, 0);

    vexora::StageControlSettings settings;
    settings.oscEnabled = true;
    settings.oscPort = 0;
    processor.setStageControl (settings);

    auto& mm = *juce::MessageManager::getInstance();
    // Pumps the message loop in 5 ms slices until both servers report a port. There is no timeout
    // here.
    while (processor.getComms().getServer().getBoundPort() <= 0 || processor.getSync().getRelay().getListeningPort() <= 0)
        mm.runDispatchLoopUntil (5);
    const int httpPort = processor.getComms().getServer().getBoundPort();
    const int relayPort = processor.getSync().getRelay().getListeningPort();
    const int oscPort = processor.getOscControl().getBoundPort();

    // Set by the surface thread after its last round; it stops the phones, the slave and main's
    // dispatch loop.
    std::atomic<bool> done { false };

    // The phones.
    std::vector<std::thread> phoneThreads;
    for (int p = 0; p < phones; ++p)
        phoneThreads.emplace_back ([&, p]
                                   {
            // Phone p starts at p times 8 ms, so 100 phones spread their /state polls evenly over
            // one 800 ms period; /messages runs 350 ms out of phase.
            auto nextState = Clock::now() + std::chrono::milliseconds (p * 8);
            auto nextMessages = nextState + std::chrono::milliseconds (350);
            while (! done)
            {
                const auto now = Clock::now();
                if (now >= nextState)
                {
                    get (httpPort, "/state");
                    // Advances from the scheduled time, not from now, so a slow request does not
                    // stretch the cadence, and a phone that falls behind polls back to back until
                    // it catches up.
                    nextState += std::chrono::milliseconds (800);
                }
                if (now >= nextMessages)
                {
                    get (httpPort, "/messages?channel=general&since=0");
                    nextMessages += std::chrono::milliseconds (700);
                }
                std::this_thread::sleep_until (std::min (nextState, nextMessages));
            } });

    // The slave: when each "setlist" arrives and which song it makes active.
    std::atomic<int> relayActive { -1 };
    // Held as raw steady_clock ticks so it fits in an atomic; the surface thread rebuilds the
    // time_point from it.
    std::atomic<Clock::rep> relayAt { 0 };
    std::thread slave ([&]
                       {
        juce::StreamingSocket socket;
        juce::Random random;
        if (! socket.connect ("127.0.0.1", relayPort, 1000)
            || ! vexora::websocket::performClientHandshake (socket, "127.0.0.1", "/relay", {}, []
                                                            { return false; }, random))
        {
            std::printf ("slave could not connect\n");
            return;
        }
        auto reader = vexora::websocket::makeSocketReader (socket, [&]
                                                           { return done.load(); });
        while (! done)
        {
            const auto frame = vexora::websocket::readFrame (reader);
            // An end frame stops the slave, and all other non-text frames are skipped.
            if (frame.kind == vexora::websocket::Frame::Kind::end)
                break;
            if (frame.kind != vexora::websocket::Frame::Kind::text)
                continue;
            const auto message = juce::JSON::parse (frame.text);
            if (message["type"].toString() != "setlist")
                continue;
            // The time is stored before activeSong, so once the surface sees the new song, relayAt
            // already holds that message's arrival time or a later one.
            relayAt = Clock::now().time_since_epoch().count();
            // The payload is itself a JSON string, so it is parsed a second time to reach
            // activeSong.
            relayActive = (int) juce::JSON::parse (message["payload"].toString())["activeSong"];
        } });

    // The control surface, timing each round.
    std::vector<double> toState, toRelay;
    std::thread surface ([&]
                         {
        juce::DatagramSocket udp (false);
        udp.bindToPort (0, "127.0.0.1");
        std::this_thread::sleep_for (std::chrono::seconds (2)); // the phones settle into their rhythm
        for (int r = 0; r < rounds; ++r)
        {
            // Cycles through 1 to 11, so consecutive rounds always select different songs: r = 10
            // selects 11 and r = 11 wraps to 1.
            const int song = 1 + r % 11;
            const auto bytes = vexora::oscwire::encode ({ "/vexora/song/select", { vexora::oscwire::Argument::ofInt (song) } });
            const auto sent = Clock::now();
            udp.write ("127.0.0.1", oscPort, bytes.getData(), (int) bytes.getSize());

            // Expects the displayed name to be the index plus one, so selecting 3 waits for "Song
            // 4".
            const auto wanted = "\"songName\":\"Song " + juce::String (song + 1) + "\"";
            const auto deadline = sent + std::chrono::seconds (5);
            // Polls /state back to back, each time on a new connection, in competition with the
            // phones. A timeout records about 5 s, which then shows in p99 and max.
            while (! get (httpPort, "/state").contains (wanted) && Clock::now() < deadline)
            {
            }
            toState.push_back (std::chrono::duration<double, std::milli> (Clock::now() - sent).count());

            while (relayActive.load() != song && Clock::now() < deadline)
                std::this_thread::sleep_for (std::chrono::microseconds (100));
            const auto relayTime = Clock::time_point (Clock::duration (relayAt.load()));
            // Measures to when the slave received the frame, not to when this thread noticed it,
            // so the 100 µs polling step adds nothing.
            toRelay.push_back (std::chrono::duration<double, std::milli> (relayTime - sent).count());

            std::this_thread::sleep_for (std::chrono::milliseconds (50));
        }
        done = true; });

    while (! done)
        mm.runDispatchLoopUntil (2);

    surface.join();
    for (auto& t : phoneThreads)
        t.join();
    // The slave's readFrame returns only once its connection closes, so the processor must be
    // destroyed before joining the slave, or the join would hang.
    owned.reset(); // the relay closes the slave's connection
    slave.join();

    std::printf ("%d rounds of /vexora/song/select with %d phones polling /state (800 ms) and /messages (700 ms):\n", rounds, phones);
    printPercentiles ("command -> song in /state", toState);
    printPercentiles ("command -> relay \"setlist\"", toRelay);
    return 0;
}
