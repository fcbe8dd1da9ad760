/*
 * Checks how CueAssembly::assembleCue builds a cue from a section recording and eight counts. The
 * recording starts at sample 0, count n starts n − 1 beats in, and beat 1 carries no count. Both
 * are mixed into two channels and cut at the rounded lead length. Without count-in the cue is the
 * recording alone. AssemblyBench keeps recordings in a temporary library and counts in memory, and
 * hands both over through sources(). The failure cases check that a refused assembly returns
 * false, clears cueReady and leaves the previous cue untouched.
 */
#include "LibraryFixture.h"

#include "engine/CueAssembly.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace vexora;
using namespace vexora::test;

namespace
{
/** Section recordings on disk, counts in memory (count n is a constant n / 100). */
struct AssemblyBench
{
    // Starts with all eight counts present and 6000 samples long, so a test that only adds a
    // section already gets a count-in.
    AssemblyBench() { setCounts (6000, {}); }

    // Rebuilds all eight counts at the given length. A count listed in missing becomes an empty
    // buffer, which the assembly must treat as silence on that beat.
    void setCounts (int length, std::initializer_list<int> missing)
    {
        for (int n = 1; n <= 8; ++n)
        {
            const bool isMissing = std::find (missing.begin(), missing.end(), n) != missing.end();
            counts[(size_t) (n - 1)] = isMissing ? juce::AudioBuffer<float>() : constantAudio (length, { TempLibrary::countLevel (n) });
        }
    }

    void addSection (const juce::String& name, const juce::AudioBuffer<float>& audio)
    {
        lib.addSection (name, audio, rate);
        // Relisting after each write is what makes the new section visible to sources(). Clearing
        // the cache keeps any recording decoded before this write from being reused.
        files = CueLibrary::listSectionFiles (lib.sections());
        cache.clear();
    }

    CueSources sources()
    {
        // The loader captures this bench, so the returned sources must not outlive it. Every
        // recording is read through the cache at the bench's current rate.
        return { files, counts, countsLoaded, leadBeats, rate, [this] (const juce::File& f)
                 { return cache.load (f, rate); } };
    }

    CueMarker assemble (const juce::String& name, double bpm, bool countIn = true)
    {
        CueMarker m;
        m.name = name;
        m.bpm = bpm;
        m.countIn = countIn;
        // The marker is returned whatever assembleCue returned, so callers check cueReady.
        CueAssembly::assembleCue (m, sources());
        return m;
    }

    TempLibrary lib;
    juce::Array<juce::File> files;
    std::array<juce::AudioBuffer<float>, 8> counts;
    RecordingCache cache;
    bool countsLoaded = true;
    float leadBeats = 4.0f;
    double rate = 48000.0;
};

/** A cue that is unmistakably the one from before an assembly. */
juce::AudioBuffer<float> oldCue()
{
    // Ten stereo samples at 0.9, a shape and level no assembly here produces, so finding it
    // afterwards shows the cue was left alone.
    return constantAudio (10, { 0.9f, 0.9f });
}

bool isOldCue (const juce::AudioBuffer<float>& b)
{
    return b.getNumChannels() == 2 && b.getNumSamples() == 10 && b.getSample (0, 5) == 0.9f;
}
} // namespace

//==============================================================================
TEST (CueAssembly, CountInCueLayout)
{
    // One expected value at one sample index, checked on both channels.
    struct Probe
    {
        int sample;
        float value;
    };

    struct Case
    {
        const char* what;
        float leadBeats;
        double bpm;
        double rate;
        int recordingLength;
        int countLength;
        std::initializer_list<int> missingCounts;
        bool countsLoaded;
        int expectedLength;
        std::vector<Probe> probes;
    };

    // The section recording is a constant 0.5; count n is n / 100. At 120 BPM
    // and 48 kHz a beat is 24000 samples.
    const Case cases[] = {
        { "lead 4 at 120 BPM", 4.0f, 120.0, 48000.0, 12000, 6000, {}, true, 96000, { { 0, 0.5f }, { 11999, 0.5f }, { 12000, 0.0f }, { 23999, 0.0f }, { 24000, 0.02f }, { 29999, 0.02f }, { 30000, 0.0f }, { 48000, 0.03f }, { 72000, 0.04f }, { 77999, 0.04f }, { 95999, 0.0f } } },
        { "lead 1: one beat, no counts, the recording cut", 1.0f, 120.0, 48000.0, 36000, 6000, {}, true, 24000, { { 0, 0.5f }, { 23999, 0.5f } } },
        { "count 3 missing leaves silence on beat 3", 4.0f, 120.0, 48000.0, 12000, 6000, { 3 }, true, 96000, { { 24000, 0.02f }, { 48000, 0.0f }, { 53999, 0.0f }, { 72000, 0.04f } } },
        { "counts not loaded yet: the recording alone, still 4 beats", 4.0f, 120.0, 48000.0, 12000, 6000, {}, false, 96000, { { 0, 0.5f }, { 24000, 0.0f }, { 48000, 0.0f }, { 72000, 0.0f } } },
        { "a recording of 3 beats at lead 2 is cut at 2 beats and overlaps count 2", 2.0f, 120.0, 48000.0, 72000, 6000, {}, true, 48000, { { 23999, 0.5f }, { 24000, 0.52f }, { 29999, 0.52f }, { 30000, 0.5f }, { 47999, 0.5f } } },
        { "lead 8: counts 2 to 8", 8.0f, 120.0, 48000.0, 12000, 6000, {}, true, 192000, { { 24000, 0.02f }, { 48000, 0.03f }, { 72000, 0.04f }, { 96000, 0.05f }, { 120000, 0.06f }, { 144000, 0.07f }, { 168000, 0.08f }, { 191999, 0.0f } } },
        { "a count longer than the rest of the cue is cut at its end", 2.0f, 120.0, 48000.0, 12000, 40000, {}, true, 48000, { { 24000, 0.02f }, { 47999, 0.02f } } },
        { "lead 4.4 rounds to 4", 4.4f, 120.0, 48000.0, 12000, 6000, {}, true, 96000, {} },
        { "lead 1.6 rounds to 2", 1.6f, 120.0, 48000.0, 12000, 6000, {}, true, 48000, { { 24000, 0.02f } } },
        { "90 BPM", 4.0f, 90.0, 48000.0, 12000, 6000, {}, true, 128000, { { 31999, 0.0f }, { 32000, 0.02f }, { 64000, 0.03f } } },
        { "44.1 kHz", 4.0f, 120.0, 44100.0, 12000, 6000, {}, true, 88200, { { 22050, 0.02f }, { 66150, 0.04f } } },
        { "the beat is truncated to whole samples", 4.0f, 113.0, 48000.0, 12000, 6000, {}, true, 4 * 25486, { { 25485, 0.0f }, { 25486, 0.02f }, { 50972, 0.03f } } },
    };

    // Worked layout for the first case: a beat is 60 / 120 × 48000 = 24000 samples, so four beats
    // make 96000. The 12000-sample recording fills samples 0 to 11999. Count 2 (0.02) plays from
    // 24000 for 6000 samples, and counts 3 and 4 start at 48000 and 72000. At 113 BPM a beat is
    // 25486.7 samples, truncated to 25486.
    for (const auto& c : cases)
    {
        // A fresh bench for each case, so counts, rate and cache from the previous case cannot
        // leak in.
        AssemblyBench bench;
        bench.rate = c.rate;
        bench.leadBeats = c.leadBeats;
        bench.countsLoaded = c.countsLoaded;
        bench.setCounts (c.countLength, c.missingCounts);
        bench.addSection ("VERSE", constantAudio (c.recordingLength, { 0.5f }));

        const auto m = bench.assemble ("VERSE", c.bpm);

        // ASSERT rather than EXPECT, because the probes below would read outside a buffer of the
        // wrong shape.
        ASSERT_TRUE (m.cueReady) << c.what;
        ASSERT_EQ (m.cue.getNumChannels(), 2) << c.what;
        EXPECT_EQ (m.cue.getNumSamples(), c.expectedLength) << c.what;

        for (const auto& p : c.probes)
        {
            EXPECT_FLOAT_EQ (m.cue.getSample (0, p.sample), p.value) << c.what << ", sample " << p.sample;
            EXPECT_FLOAT_EQ (m.cue.getSample (1, p.sample), p.value) << c.what << ", sample " << p.sample;
        }
    }
}

TEST (CueAssembly, ChannelsOfTheRecordingAndTheStab)
{
    AssemblyBench bench;
    bench.addSection ("Mono", rampAudio (30000));
    bench.addSection ("Stereo", constantAudio (30000, { 0.25f, -0.25f }));

    // A mono recording lands identically on both channels.
    const auto mono = bench.assemble ("Mono", 120.0);
    ASSERT_TRUE (mono.cueReady);
    const auto ramp = rampAudio (30000);
    bool identical = true;
    for (int i = 0; i < 24000; ++i) // first beat: the recording alone
        identical = identical && mono.cue.getSample (0, i) == ramp.getSample (0, i) && mono.cue.getSample (1, i) == ramp.getSample (0, i);
    EXPECT_TRUE (identical);

    // A stereo recording keeps its channels; the mono count adds to both.
    const auto stereo = bench.assemble ("Stereo", 120.0);
    // At sample 100 only the recording plays. At 24000, count 2 adds 0.02 to each channel: 0.25 +
    // 0.02 = 0.27 and −0.25 + 0.02 = −0.23.
    EXPECT_FLOAT_EQ (stereo.cue.getSample (0, 100), 0.25f);
    EXPECT_FLOAT_EQ (stereo.cue.getSample (1, 100), -0.25f);
    EXPECT_FLOAT_EQ (stereo.cue.getSample (0, 24000), 0.27f);
    EXPECT_FLOAT_EQ (stereo.cue.getSample (1, 24000), -0.23f);

    // Without count-in the cue is the recording, whatever the tempo.
    for (double bpm : { 120.0, 0.0, -5.0 })
    {
        // Tempos of 0 and below are refused when count-in is on (see the failure test), so the
        // tempo is checked only for a count-in.
        const auto stab = bench.assemble ("Stereo", bpm, false);
        ASSERT_TRUE (stab.cueReady) << bpm;
        EXPECT_EQ (stab.cue.getNumChannels(), 2);
        EXPECT_EQ (stab.cue.getNumSamples(), 30000);
        EXPECT_FLOAT_EQ (stab.cue.getSample (0, 29999), 0.25f);
        EXPECT_FLOAT_EQ (stab.cue.getSample (1, 29999), -0.25f);
    }
}

TEST (CueAssembly, NoCueLeavesTheOldAudioAndClearsReady)
{
    AssemblyBench bench;
    bench.addSection ("Verse", constantAudio (1000, { 0.5f }));
    bench.addSection ("Gone", constantAudio (1000, { 0.5f }));
    bench.addSection ("Silent", juce::AudioBuffer<float> (1, 0));
    bench.lib.sections().getChildFile ("Gone.wav").deleteFile(); // listed, then removed
    // Written straight into the sections folder, not through addSection, so a .wav file exists
    // that is not audio.
    bench.lib.sections().getChildFile ("Broken.wav").replaceWithText ("not audio");
    // Relisting picks up Broken.wav. Each case below clears the cache itself.
    bench.files = CueLibrary::listSectionFiles (bench.lib.sections());

    struct Case
    {
        const char* what;
        const char* name;
        double bpm;
        float leadBeats;
        double rate;
    };

    // Worked limits: at 3.99 BPM and 1 kHz a beat is 60 / 3.99 × 1000 ≈ 15038 samples, so 8 beats
    // come to about 120300, just over two minutes. At 1e9 BPM and 48 kHz a beat is 0.00288
    // samples, which truncates to none.
    const Case cases[] = {
        { "no file of that name", "Bridge", 120.0, 4.0f, 48000.0 },
        { "names match with case", "verse", 120.0, 4.0f, 48000.0 },
        { "the file went away after the scan", "Gone", 120.0, 4.0f, 48000.0 },
        { "unreadable", "Broken", 120.0, 4.0f, 48000.0 },
        { "an empty recording", "Silent", 120.0, 4.0f, 48000.0 },
        { "tempo 0", "Verse", 0.0, 4.0f, 48000.0 },
        { "negative tempo", "Verse", -120.0, 4.0f, 48000.0 },
        { "tempo not a number", "Verse", std::nan (""), 4.0f, 48000.0 },
        { "infinite tempo", "Verse", HUGE_VAL, 4.0f, 48000.0 },
        { "a beat shorter than a sample", "Verse", 1.0e9, 4.0f, 48000.0 },
        { "a lead-in just over two minutes", "Verse", 3.99, 8.0f, 1000.0 },
        { "a tempo near zero", "Verse", 1.0e-9, 1.0f, 48000.0 },
    };

    for (const auto& c : cases)
    {
        bench.leadBeats = c.leadBeats;
        bench.rate = c.rate;
        bench.cache.clear();

        CueMarker m;
        m.name = c.name;
        m.bpm = c.bpm;
        // An old cue marked ready: a refused assembly must clear the flag but keep these samples.
        m.cue = oldCue();
        m.cueReady = true;

        EXPECT_FALSE (CueAssembly::assembleCue (m, bench.sources())) << c.what;
        EXPECT_FALSE (m.cueReady) << c.what;
        EXPECT_TRUE (isOldCue (m.cue)) << c.what;
    }

    // Two minutes exactly is still built: 8 beats of 15 s at 1 kHz.
    bench.leadBeats = 8.0f;
    bench.rate = 1000.0;
    bench.cache.clear();
    // At exactly 4 BPM a beat is 15000 samples at 1 kHz, so 8 beats make 120000. This length is
    // still built, while 3.99 BPM was refused above.
    const auto longest = bench.assemble ("Verse", 4.0);
    EXPECT_TRUE (longest.cueReady);
    EXPECT_EQ (longest.cue.getNumSamples(), 120000);
}

TEST (CueAssembly, ReassemblyReusesTheBufferOfTheSameShape)
{
    AssemblyBench bench;
    bench.addSection ("Verse", constantAudio (1000, { 0.5f }));

    CueMarker m;
    m.name = "Verse";
    ASSERT_TRUE (CueAssembly::assembleCue (m, bench.sources()));
    // The first channel's storage address, compared after the second assembly to show the buffer
    // was not reallocated.
    const float* before = m.cue.getReadPointer (0);

    m.cue.edit().applyGain (3.0f); // stale contents must be overwritten, silence included
    ASSERT_TRUE (CueAssembly::assembleCue (m, bench.sources()));
    EXPECT_EQ (m.cue.getReadPointer (0), before);
    // 0.5 rather than 1.5 shows the recording overwrote the tripled contents. 0.02 at 24000 rather
    // than 0.06 shows the same for the count.
    EXPECT_FLOAT_EQ (m.cue.getSample (0, 0), 0.5f);
    EXPECT_FLOAT_EQ (m.cue.getSample (0, 1000), 0.0f);
    EXPECT_FLOAT_EQ (m.cue.getSample (1, 24000), 0.02f);
}
