// processBlock cost per block, with 1, 100 and 1,000 markers and 0, 8 and 32
// sounding voices, at 64- and 512-sample blocks. "realtime_ratio" is the time
// spent per block divided by the block's duration at 48 kHz.

#include "plugin/PluginProcessor.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace
{
constexpr double rate = 48000.0;

struct PlayingHead : public juce::AudioPlayHead
{
    juce::Optional<PositionInfo> getPosition() const override { return info; }
    PositionInfo info;
};

void processBlockBench (benchmark::State& state)
{
    const auto markerCount = (int) state.range (0);
    const auto voiceCount = (int) state.range (1);
    const auto blockLength = (int) state.range (2);

    TempolisAudioProcessor processor;
    PlayingHead head;
    head.info.setIsPlaying (true);
    head.info.setBpm (120.0);
    head.info.setTimeSignature (juce::AudioPlayHead::TimeSignature { 4, 4 });
    processor.setPlayHead (&head);
    processor.prepareToPlay (rate, blockLength);

    // Markers far in the future so that none starts or ends during the run;
    // the voices play long cues so that every one of them mixes every block.
    std::vector<vexora::CueMarker> markers ((size_t) markerCount);
    for (int i = 0; i < markerCount; ++i)
    {
        auto& m = markers[(size_t) i];
        m.name = "M" + juce::String (i);
        m.position = 100000.0 + i;
        m.cue.setSize (2, i < voiceCount ? 48000 * 60 : 64);
        m.cue.clear();
        m.cue.setSample (0, 0, 0.1f); // not marked clear
        m.cueReady = true;
    }

    markersReadyOf (processor) = false;
    markersOf (processor) = std::move (markers);
    for (int v = 0; v < voiceCount; ++v)
        voicesOf (processor).push_back ({ v % markerCount, 0 }); // voices beyond the marker count share cues
    markersReadyOf (processor) = true;

    juce::AudioBuffer<float> buffer (2, blockLength);
    juce::MidiBuffer midi;
    double t = 0.0;

    double measuredNs = 0.0;
    auto started = std::chrono::steady_clock::now();

    for (auto _ : state)
    {
        head.info.setTimeInSeconds (t);
        processor.processBlock (buffer, midi);
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
        t += blockLength / rate;

        if (t > 50.0) // keep the voices sounding: rewind them, outside the timing
        {
            measuredNs += std::chrono::duration<double, std::nano> (std::chrono::steady_clock::now() - started).count();
            state.PauseTiming();
            for (auto& v : voicesOf (processor))
                v.position = 0;
            t = 0.0;
            processor.follower.reset();
            state.ResumeTiming();
            started = std::chrono::steady_clock::now();
        }
    }

    measuredNs += std::chrono::duration<double, std::nano> (std::chrono::steady_clock::now() - started).count();

    // Plain figures: nanoseconds per block, and the share of the block's
    // real-time duration at 48 kHz that processing it takes.
    const double nsPerBlock = measuredNs / (double) state.iterations();
    state.counters["ns_per_block"] = nsPerBlock;
    state.counters["realtime_ratio"] = nsPerBlock / (blockLength / rate * 1.0e9);
    processor.setPlayHead (nullptr);
}
} // namespace

BENCHMARK (processBlockBench)
    ->ArgNames ({ "markers", "voices", "block" })
    ->ArgsProduct ({ { 1, 100, 1000 }, { 0, 8, 32 }, { 64, 512 } })
    ->Unit (benchmark::kNanosecond);
