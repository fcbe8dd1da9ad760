// The test host of the soak run: one master instance on fixed ports whose
// transport loops over a song of eight sections at real-time pace, with show
// links going to an OSC receiver. The crew server, the relay and the editor-less
// master tick run as they do in a DAW.
//
//   VexoraSoakHost HTTP_PORT RELAY_PORT OSC_PORT SLAVES SECONDS
//
// Prints "ready" once listening; starts the transport once SLAVES slaves are
// on the relay (or after 30 s) and prints "playing"; stops it after SECONDS,
// prints "crossed N" (sections the play head crossed: the show links
// expected) and "fired N" (show links the instance fired), and exits 0.

#include "plugin/PluginProcessor.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <thread>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;
constexpr double loopSeconds = 16.0;
constexpr int sections = 8;

struct LoopingPlayHead : public juce::AudioPlayHead
{
    juce::Optional<PositionInfo> getPosition() const override { return info; }
    PositionInfo info;
};

std::vector<vexora::CueMarker> sectionMarkers()
{
    const char* names[sections] = { "Intro", "Verse", "Pre-Chorus", "Chorus", "Verse 2", "Chorus 2", "Bridge", "Outro" };
    std::vector<vexora::CueMarker> markers;

    for (int i = 0; i < sections; ++i)
    {
        vexora::CueMarker m;
        m.name = names[i];
        m.position = 1.0 + 2.0 * i; // 1, 3, ... 15 s: never at the loop point
        m.bpm = 120.0;
        m.bars = m.position / 2.0;
        markers.push_back (m);
    }

    return markers;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc != 6)
    {
        std::cerr << "usage: VexoraSoakHost HTTP_PORT RELAY_PORT OSC_PORT SLAVES SECONDS\n";
        return 2;
    }

    const juce::ScopedJuceInitialiser_GUI juce;

    vexora::ProcessorOptions options;
    options.httpPort = std::atoi (argv[1]);
    options.relayPort = std::atoi (argv[2]);
    options.libraryRoots = {};
    options.bonjourLogFile = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("vexora_soak_bonjour.log");
    const int oscPort = std::atoi (argv[3]);
    const int slaves = std::atoi (argv[4]);
    const double seconds = std::atof (argv[5]);

    auto processor = std::make_unique<TempolisAudioProcessor> (options);
    auto& p = *processor;

    vexora::OscTarget target;
    target.enabled = true;
    target.label = "Soak receiver";
    target.ip = "127.0.0.1";
    target.port = oscPort;
    target.address = "/vexora/cue";
    p.getShowLinks().setTarget (0, target);

    p.getSession().replaceSetlist (std::vector<vexora::Song> { vexora::Song { "Soak Song", sectionMarkers() } }, 0);

    std::atomic<int> fired { 0 };
    // VEXORA_SOAK_TRACE=1: one line per show link on standard error (time,
    // section, whether the OSC message went out), to set beside the receiver's.
    static const bool trace = juce::SystemStats::getEnvironmentVariable ("VEXORA_SOAK_TRACE", {}).isNotEmpty();
    p.getShowLinks().onShowLinkFired = [&fired, &p] (int index, const juce::String&)
    {
        ++fired;
        if (trace)
            std::cerr << "fired " << juce::Time::currentTimeMillis() << " " << index << " "
                      << (p.getShowLinks().getTargets()[0].linkConnected.load() ? "sent" : "NOT-SENT") << std::endl;
    };

    p.prepareToPlay (sampleRate, blockSize);

    LoopingPlayHead playHead;
    p.setPlayHead (&playHead);

    // Wait for the crew server before telling the script to start its clients.
    const auto pumpWhile = [] (const std::function<bool()>& condition, juce::uint32 timeoutMs)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + timeoutMs;
        while (condition() && juce::Time::getMillisecondCounter() < deadline)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
    };

    pumpWhile ([&]
               { return p.getSync().getRelay().getListeningPort() == 0; },
               5000);
    std::cout << "ready" << std::endl;

    pumpWhile ([&]
               { return p.getSync().getRelay().getClientCount() < slaves; },
               30000);

    std::atomic<bool> running { true };
    std::atomic<long> crossed { 0 };

    // The audio thread: one block every blockSize / sampleRate seconds.
    std::thread audio ([&]
                       {
        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;
        const auto markers = sectionMarkers();
        const auto blockSeconds = blockSize / sampleRate;
        const auto period = std::chrono::duration<double> (blockSeconds);
        auto next = std::chrono::steady_clock::now();
        double t = 0.0;

        while (running)
        {
            playHead.info = {};
            playHead.info.setTimeInSeconds (t);
            playHead.info.setIsPlaying (true);
            playHead.info.setBpm (120.0);
            playHead.info.setTimeSignature (juce::AudioPlayHead::TimeSignature { 4, 4 });
            buffer.clear();
            p.processBlock (buffer, midi);

            for (const auto& m : markers)
                if (m.position >= t && m.position < t + blockSeconds)
                    ++crossed;

            t += blockSeconds;
            if (t >= loopSeconds)
                t = 0.0; // the DAW's loop jumps back

            next += std::chrono::duration_cast<std::chrono::steady_clock::duration> (period);
            std::this_thread::sleep_until (next);
        } });
    std::cout << "playing" << std::endl;

    const auto end = juce::Time::getMillisecondCounterHiRes() + seconds * 1000.0;
    while (juce::Time::getMillisecondCounterHiRes() < end)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (50);

    running = false;
    audio.join();

    // The last crossings reach the show-link thread within a few milliseconds.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (300);

    std::cout << "crossed " << crossed.load() << "\nfired " << fired.load() << std::endl;

    // The script stops its receivers now; shutting down closes the slaves' connections.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (2000);

    p.setPlayHead (nullptr);
    processor.reset();
    return 0;
}
