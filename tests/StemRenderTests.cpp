/*
 * Tests StemRender::render, which mixes the loaded cues of a marker list into one WAV file in a
 * target folder and names the file after the number passed last. The fixture gives each test a
 * fresh folder made from a temporary path and deletes it with its contents afterwards. readBack
 * reopens a written file with the WAV reader so a test can check its length, rate, bit depth and
 * samples. The tests cover cue placement, gain, summing and clipping, the two failure texts, and
 * the removal of old stems when a new one is written.
 */
#include "engine/StemRender.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

using namespace vexora;

namespace
{
constexpr double rate = 48000.0;

// Builds a marker whose cue is already marked ready. Channel 0 holds +level and every other
// channel holds -level, so a test can tell the channels apart and can see overlapping cues add or
// cancel.
CueMarker cueMarker (double position, int samples, float level, int channels = 2, bool countIn = true)
{
    CueMarker m;
    m.name = "M";
    m.position = position;
    m.countIn = countIn;
    auto& cue = m.cue.edit();
    cue.setSize (channels, samples);
    for (int ch = 0; ch < channels; ++ch)
        juce::FloatVectorOperations::fill (cue.getWritePointer (ch), ch == 0 ? level : -level, samples);
    m.cueReady = true;
    return m;
}

struct StemFixture : public ::testing::Test
{
    // Supplies a unique unused path, which the constructor turns into a directory; the destructor
    // removes it along with any stems rendered into it.
    juce::TemporaryFile folderName;
    juce::File folder;

    StemFixture()
    {
        folder = folderName.getFile();
        folder.createDirectory();
    }

    ~StemFixture() override { folder.deleteRecursively(); }

    // Reads every sample of every channel of the WAV at full length and returns the file's rate
    // and bit depth through the out parameters. The true passed with the stream lets the reader
    // own it.
    juce::AudioBuffer<float> readBack (const juce::File& file, double& fileRate, int& bits)
    {
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
        EXPECT_NE (reader, nullptr);
        juce::AudioBuffer<float> b ((int) reader->numChannels, (int) reader->lengthInSamples);
        reader->read (&b, 0, (int) reader->lengthInSamples, 0, true, true);
        fileRate = reader->sampleRate;
        bits = (int) reader->bitsPerSample;
        return b;
    }
};
} // namespace

TEST_F (StemFixture, CueLandsWhereTheSchedulerWouldStartIt)
{
    // 10.0 s, count-in, 120 BPM, lead 4, 48 kHz: 4 beats of cue starting at 8.0 s.
    std::vector<CueMarker> markers { cueMarker (10.0, 96000, 0.5f) };

    // The arguments are the marker list, the lead of 4 beats, a gain of 1.0, the sample rate, the
    // folder and the number that ends up in the file name.
    const auto result = StemRender::render (markers, 4.0f, 1.0f, rate, folder, 1234);
    ASSERT_TRUE (result.wasOk()) << result.error;
    EXPECT_EQ (result.file.getFileName(), "Vexora_CueStem_1234.wav");

    double fileRate = 0;
    int bits = 0;
    const auto b = readBack (result.file, fileRate, bits);
    EXPECT_EQ (b.getNumChannels(), 2);
    // 528000 samples is 11.0 s at 48 kHz. The cue runs from 8.0 s (sample 384000) to 10.0 s
    // (sample 480000), and one second of silence follows it.
    EXPECT_EQ (b.getNumSamples(), 528000);
    EXPECT_EQ (fileRate, rate);
    EXPECT_EQ (bits, 24);

    // Samples 0 to 383999 must be silent, so the cue starts exactly at 8.0 s × 48000 = 384000. Its
    // last sample, 479999, carries -0.5 on channel 1.
    EXPECT_EQ (b.getMagnitude (0, 0, 384000), 0.0f);
    EXPECT_NEAR (b.getSample (0, 384000), 0.5f, 1.0e-6f);
    EXPECT_NEAR (b.getSample (1, 479999), -0.5f, 1.0e-6f);
    EXPECT_EQ (b.getMagnitude (0, 480000, 48000), 0.0f);
}

TEST_F (StemFixture, EarlyCueMovesToZeroWholeAndGainScalesAndClips)
{
    // Marker at 1.0 s with 4 beats of count-in would start at -1.0 s; a second
    // cue overlaps it and the sum clips.
    std::vector<CueMarker> markers { cueMarker (1.0, 96000, 0.6f, 1), cueMarker (2.0, 48000, 0.9f, 2, false) };

    // At gain 0.5 the first cue's 0.6 becomes 0.3 and the second cue's 0.9 becomes 0.45, which
    // gives the sums checked below.
    const auto result = StemRender::render (markers, 4.0f, 0.5f, rate, folder, 99);
    ASSERT_TRUE (result.wasOk());

    double fileRate = 0;
    int bits = 0;
    const auto b = readBack (result.file, fileRate, bits);
    // The first cue is moved to sample 0 whole rather than trimmed, so all 96000 of its samples
    // are in the file. The file is 48000 samples longer than that.
    EXPECT_EQ (b.getNumSamples(), 96000 + 48000);
    EXPECT_NEAR (b.getSample (0, 0), 0.3f, 1.0e-6f) << "placed at sample 0, gain 0.5";
    EXPECT_NEAR (b.getSample (1, 0), 0.3f, 1.0e-6f) << "a mono cue feeds both channels";
    EXPECT_NEAR (b.getSample (0, 95999), 0.3f + 0.45f, 1.0e-6f) << "overlapping cues sum";
    EXPECT_NEAR (b.getSample (1, 50000), 0.3f - 0.45f, 1.0e-6f);

    // Two identical 0.8 cues at gain 1.0 overlap and sum to 1.6. The checks expect that sum held
    // to ±1.0.
    std::vector<CueMarker> loud { cueMarker (1.0, 4800, 0.8f, 2, false), cueMarker (1.0, 4800, 0.8f, 2, false) };
    const auto clipped = StemRender::render (loud, 4.0f, 1.0f, rate, folder, 100);
    const auto c = readBack (clipped.file, fileRate, bits);
    EXPECT_NEAR (c.getSample (0, 45000), 1.0f, 1.0e-6f);
    EXPECT_NEAR (c.getSample (1, 45000), -1.0f, 1.0e-6f);
}

TEST_F (StemFixture, FailuresGiveTheirTexts)
{
    std::vector<CueMarker> noneReady { cueMarker (10.0, 100, 0.5f) };
    noneReady[0].cueReady = false;

    struct Case
    {
        const char* what;
        std::vector<CueMarker> markers;
        juce::File target;
        const char* error;
    };

    // An empty list gives noCuesText. A list with no ready cue, and a target two folders deep that
    // does not exist, both give failedText.
    const Case cases[] = {
        { "no markers", {}, folder, StemRender::noCuesText },
        { "no ready cue", noneReady, folder, StemRender::failedText },
        { "unwritable folder", { cueMarker (10.0, 100, 0.5f) }, folder.getChildFile ("missing/deeper"), StemRender::failedText },
    };

    for (const auto& c : cases)
    {
        const auto result = StemRender::render (c.markers, 4.0f, 1.0f, rate, c.target, 1);
        EXPECT_FALSE (result.wasOk()) << c.what;
        EXPECT_EQ (result.error, juce::String::fromUTF8 (c.error)) << c.what;
    }

    // Pins the exact failedText, including its non-ASCII dash, which is why both sides are read as
    // UTF-8.
    EXPECT_EQ (juce::String::fromUTF8 (StemRender::failedText), juce::String::fromUTF8 ("Render failed — ensure cues are loaded."));
}

TEST_F (StemFixture, OldStemsAreRemovedWhenANewOneIsRendered)
{
    const auto now = juce::Time::currentTimeMillis();
    const auto old = folder.getChildFile ("Vexora_CueStem_1.wav");
    const auto recent = folder.getChildFile ("Vexora_CueStem_2.wav");
    const auto other = folder.getChildFile ("keep-me.wav");
    for (auto f : { old, recent, other })
        f.replaceWithText ("x");
    // Backdated 25 hours. The stem-named file goes when a new stem is rendered, while keep-me.wav
    // survives at the same age because its name does not match.
    old.setLastModificationTime (juce::Time (now - 25 * 3600 * 1000LL));
    other.setLastModificationTime (juce::Time (now - 25 * 3600 * 1000LL));

    std::vector<CueMarker> markers { cueMarker (10.0, 100, 0.5f) };
    ASSERT_TRUE (StemRender::render (markers, 4.0f, 1.0f, rate, folder, now).wasOk());

    EXPECT_FALSE (old.exists());
    EXPECT_TRUE (recent.exists());
    EXPECT_TRUE (other.exists());
}
