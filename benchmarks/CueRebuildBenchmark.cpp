// rebuildAllCues with 500 markers naming 20 distinct recordings (2 s, 48 kHz,
// 16-bit mono WAV, as a voice library holds them), beside the time to decode
// those 20 files once. Each rebuild starts from a rescanned library, so it
// decodes every recording itself. "ratio" = the best rebuild time / the best
// decode-once time (the target: 2 at most); "rebuild_ms" is the mean. "warm_rebuild_ms" is a rebuild whose recordings
// are still decoded; "cue_buffers" counts the distinct cue buffers the 500
// markers hold (markers with the same recording, tempo and count-in share one).
// "uncached" assembles the same 500 cues reading the file for every marker,
// each into a buffer of its own.

#include "plugin/PluginProcessor.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <set>

namespace
{
constexpr double rate = 48000.0;
constexpr int numRecordings = 20;
constexpr int numMarkers = 500;
constexpr int recordingLength = 2 * 48000;

/** The library on disk, written once for the whole run. */
struct BenchLibrary
{
    BenchLibrary()
    {
        root.deleteRecursively();
        juce::Random random (42);

        for (int i = 0; i < numRecordings; ++i)
        {
            juce::AudioBuffer<float> voice (1, recordingLength);
            for (int s = 0; s < recordingLength; ++s)
                voice.setSample (0, s, random.nextFloat() * 0.5f - 0.25f);
            write (root.getChildFile ("sections").getChildFile (name (i) + ".wav"), voice);
            sections.add (root.getChildFile ("sections").getChildFile (name (i) + ".wav"));
        }

        for (int n = 1; n <= 8; ++n)
        {
            juce::AudioBuffer<float> count (1, 14400); // 0.3 s
            for (int s = 0; s < count.getNumSamples(); ++s)
                count.setSample (0, s, random.nextFloat() * 0.5f - 0.25f);
            write (root.getChildFile ("counts").getChildFile (juce::String (n) + ".wav"), count);
        }
    }

    ~BenchLibrary() { root.deleteRecursively(); }

    static juce::String name (int i) { return "Section " + juce::String (i + 1); }

    static void write (const juce::File& file, const juce::AudioBuffer<float>& audio)
    {
        file.getParentDirectory().createDirectory();
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (
            wav.createWriterFor (new juce::FileOutputStream (file), rate, 1, 16, {}, 0));
        writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
    }

    juce::File root { juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("vexora-rebuild-bench") };
    juce::Array<juce::File> sections;
};

BenchLibrary& library()
{
    static BenchLibrary lib;
    return lib;
}

double decodeAllOnceSeconds()
{
    const auto start = std::chrono::steady_clock::now();
    for (const auto& file : library().sections)
        benchmark::DoNotOptimize (vexora::CueLibrary::loadAndResample (file, rate).getNumSamples());
    return std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
}

std::vector<vexora::CueMarker> benchMarkers()
{
    std::vector<vexora::CueMarker> markers ((size_t) numMarkers);
    for (int i = 0; i < numMarkers; ++i)
    {
        auto& m = markers[(size_t) i];
        m.name = BenchLibrary::name (i % numRecordings);
        m.bars = 4.0 * i;
        m.position = m.bars * 2.0;
    }
    return markers;
}

//==============================================================================
void decodeTwentyRecordingsOnce (benchmark::State& state)
{
    for (auto _ : state)
        state.SetIterationTime (decodeAllOnceSeconds());
}

void rebuildAllCues500Markers (benchmark::State& state)
{
    vexora::ProcessorOptions options;
    options.libraryRoots = { library().root };
    TempolisAudioProcessor processor (options);
    processor.getSession().setMarkers (benchMarkers());
    processor.prepareToPlay (rate, 512);

    // The reference: the best of a few decode-once runs.
    double decodeOnce = 1.0e9;
    for (int i = 0; i < 20; ++i)
        decodeOnce = std::min (decodeOnce, decodeAllOnceSeconds());

    double total = 0.0, best = 1.0e9;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        processor.getSession().scanLibrary(); // forget the decoded recordings
        processor.getSession().rebuildAllCues();
        const double elapsed = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime (elapsed);
        total += elapsed;
        best = std::min (best, elapsed);
    }

    const double perRebuild = total / (double) state.iterations();

    double warm = 1.0e9, scan = 1.0e9;
    for (int i = 0; i < 5; ++i)
    {
        const auto scanStart = std::chrono::steady_clock::now();
        processor.getSession().scanLibrary();
        scan = std::min (scan, std::chrono::duration<double> (std::chrono::steady_clock::now() - scanStart).count());
        processor.getSession().rebuildAllCues(); // decodes again

        const auto start = std::chrono::steady_clock::now();
        processor.getSession().rebuildAllCues();
        warm = std::min (warm, std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count());
    }

    int ready = 0;
    std::set<const juce::AudioBuffer<float>*> buffers;
    for (const auto& m : processor.getSession().getMarkers())
    {
        ready += m.cueReady ? 1 : 0;
        buffers.insert (m.cue.pointer());
    }

    state.counters["decode_once_ms"] = decodeOnce * 1000.0;
    state.counters["rebuild_ms"] = perRebuild * 1000.0;
    state.counters["best_rebuild_ms"] = best * 1000.0;
    // The same estimator on both sides (the best run), so that other load on
    // the machine does not count against one of them only.
    state.counters["ratio"] = best / decodeOnce;
    state.counters["ready_cues"] = ready;
    state.counters["warm_rebuild_ms"] = warm * 1000.0;
    state.counters["scan_ms"] = scan * 1000.0;
    state.counters["cue_buffers"] = (double) buffers.size();
}

void assemble500MarkersUncached (benchmark::State& state)
{
    std::array<juce::AudioBuffer<float>, 8> counts;
    auto markers = benchMarkers();
    const vexora::CueSources sources { library().sections, counts, true, 4.0f, rate, [] (const juce::File& f)
                                       { return std::make_shared<const juce::AudioBuffer<float>> (vexora::CueLibrary::loadAndResample (f, rate)); } };

    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        for (auto& m : markers)
            vexora::CueAssembly::assembleCue (m, sources);
        state.SetIterationTime (std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count());
    }
}
} // namespace

BENCHMARK (decodeTwentyRecordingsOnce)->UseManualTime()->Unit (benchmark::kMillisecond);
BENCHMARK (rebuildAllCues500Markers)->UseManualTime()->Unit (benchmark::kMillisecond);
BENCHMARK (assemble500MarkersUncached)->UseManualTime()->Unit (benchmark::kMillisecond);
