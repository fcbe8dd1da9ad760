// processBlock cost per block, with 1, 100 and 1,000 markers and 0, 8 and 32
// sounding voices, at 64- and 512-sample blocks. "realtime_ratio" is the time
// spent per block divided by the block's duration at 48 kHz (the target at
// 1,000 markers, 32 voices, 64 samples: 0.002 at most); "allocations" counts
// heap allocations on the audio thread over the whole run (the target: 0).

#include "../tests/AllocationCounter.h"
#include "../tests/ProcessorFixture.h"
#include "plugin/PluginProcessor.h"

#include <benchmark/benchmark.h>

#include <chrono>

using vexora::test::voicesOf;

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
    // the voices play a long cue (shared, as markers naming one recording
    // share it) so that every one of them mixes every block.
    juce::AudioBuffer<float> longCue (2, 48000 * 60);
    longCue.clear();
    longCue.setSample (0, 0, 0.1f); // not marked clear
    const vexora::CueAudio voiceCue (std::move (longCue));

    std::vector<vexora::CueMarker> markers ((size_t) markerCount);
    for (int i = 0; i < markerCount; ++i)
    {
        auto& m = markers[(size_t) i];
        m.name = "M" + juce::String (i);
        m.position = 100000.0 + i;
        m.cue = voiceCue;
        m.cueReady = true;
    }

    processor.getSession().setMarkers (std::move (markers)); // with their time index, as the show installs them
    std::vector<vexora::ActiveCue> voices;
    for (int v = 0; v < voiceCount; ++v)
        voices.push_back ({ v % markerCount, 0 }); // voices beyond the marker count share cues
    processor.getSession().setVoices (voices);

    juce::AudioBuffer<float> buffer (2, blockLength);
    juce::MidiBuffer midi;
    double t = 0.0;
    const int blocksPerMinute = (int) (rate * 55.0) / blockLength;

    double measuredNs = 0.0;
    size_t allocations = 0;
    auto started = std::chrono::steady_clock::now();
    int blocks = 0;

    {
        const vexora::test::ScopedAllocationCounter counter;

        for (auto _ : state)
        {
            head.info.setTimeInSeconds (t);
            processor.processBlock (buffer, midi);
            benchmark::DoNotOptimize (buffer.getReadPointer (0));
            t += blockLength / rate;

            if (++blocks == blocksPerMinute) // keep the voices sounding: rewind them, outside the timing
            {
                measuredNs += std::chrono::duration<double, std::nano> (std::chrono::steady_clock::now() - started).count();
                state.PauseTiming();
                blocks = 0;
                for (auto& v : voicesOf (processor))
                    v.position = 0;
                state.ResumeTiming();
                started = std::chrono::steady_clock::now();
            }
        }

        measuredNs += std::chrono::duration<double, std::nano> (std::chrono::steady_clock::now() - started).count();
        allocations = counter.count();
    }

    // Plain figures: nanoseconds per block, and the share of the block's
    // real-time duration at 48 kHz that processing it takes.
    const double nsPerBlock = measuredNs / (double) state.iterations();
    state.counters["ns_per_block"] = nsPerBlock;
    state.counters["realtime_ratio"] = nsPerBlock / (blockLength / rate * 1.0e9);
    state.counters["allocations"] = (double) allocations;
    state.counters["voices_left"] = (double) voicesOf (processor).size();
    processor.setPlayHead (nullptr);
}
} // namespace

BENCHMARK (processBlockBench)
    ->ArgNames ({ "markers", "voices", "block" })
    ->ArgsProduct ({ { 1, 100, 1000 }, { 0, 8, 32 }, { 64, 512 } })
    ->Unit (benchmark::kNanosecond);
