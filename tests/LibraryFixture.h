#pragma once

#include "engine/CueLibrary.h"
#include "model/ShowModel.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <unistd.h>

namespace vexora::test
{

/** A buffer of the given shape filled with one level per channel. */
inline juce::AudioBuffer<float> constantAudio (int numSamples, std::initializer_list<float> levels)
{
    juce::AudioBuffer<float> b ((int) levels.size(), numSamples);
    int ch = 0;
    for (auto level : levels)
        juce::FloatVectorOperations::fill (b.getWritePointer (ch++), level, numSamples);
    return b;
}

/** A mono ramp 0, 1/n, 2/n ...: every sample differs, so misplaced copies show. */
inline juce::AudioBuffer<float> rampAudio (int numSamples)
{
    juce::AudioBuffer<float> b (1, numSamples);
    for (int i = 0; i < numSamples; ++i)
        b.setSample (0, i, (float) i / (float) numSamples);
    return b;
}

/** Writes a 32-bit float WAV (samples read back exactly) or another bit depth. */
inline void writeWav (const juce::File& file, const juce::AudioBuffer<float>& audio, double rate, int bits = 32)
{
    file.getParentDirectory().createDirectory();
    file.deleteFile();

    auto stream = std::make_unique<juce::FileOutputStream> (file);
    ASSERT_TRUE (stream->openedOk()) << file.getFullPathName();

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (stream.get(), rate, (unsigned int) audio.getNumChannels(), bits, {}, 0));
    ASSERT_NE (writer, nullptr);
    stream.release(); // owned by the writer now

    ASSERT_TRUE (writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples()));
}

/**
    A library in a fresh temporary folder: <root>/sections and <root>/counts.
    Deleted with everything in it at the end of the test.
*/
struct TempLibrary
{
    TempLibrary()
        // A name no other test process picks at the same moment (tests run
        // side by side, and so do other checkouts' test runs).
        : root (juce::File::getSpecialLocation (juce::File::tempDirectory)
                    .getChildFile ("vexora-library-test-" + juce::Uuid().toString()))
    {
        root.createDirectory();
    }

    ~TempLibrary() { root.deleteRecursively(); }

    juce::File sections() const { return root.getChildFile (CueLibrary::sectionsKind); }
    juce::File counts() const { return root.getChildFile (CueLibrary::countsKind); }

    juce::File addSection (const juce::String& name, const juce::AudioBuffer<float>& audio, double rate = 48000.0) const
    {
        auto f = sections().getChildFile (name + ".wav");
        writeWav (f, audio, rate);
        return f;
    }

    /** Count n (1 to 8) as a constant level n / 100 on every channel. */
    juce::File addCount (int n, int numSamples, double rate = 48000.0) const
    {
        auto f = CueLibrary::countFile (counts(), n);
        writeWav (f, constantAudio (numSamples, { countLevel (n) }), rate);
        return f;
    }

    static float countLevel (int n) { return (float) n / 100.0f; }

    std::vector<juce::File> roots() const { return { root }; }

    juce::File root;

    JUCE_DECLARE_NON_COPYABLE (TempLibrary)
};

//==============================================================================
/** A marker as the editor makes one: a name, a bar, a tempo; no cue yet. */
inline CueMarker plainMarker (const juce::String& name, double bars, double bpm = 120.0, int timeSig = 4)
{
    CueMarker m;
    m.name = name;
    m.bars = bars;
    m.bpm = bpm;
    m.timeSig = timeSig;
    m.position = timeSig * bars * 60.0 / bpm;
    return m;
}

/** A temporary library with Intro and Verse (constant 0.5) and counts 1 to 8
    (count n is n / 100), 6000 samples each at 48 kHz, and a decoder that
    counts its calls. */
struct CountingLibrary
{
    CountingLibrary()
    {
        lib.addSection ("Intro", constantAudio (12000, { 0.5f }));
        lib.addSection ("Verse", constantAudio (12000, { 0.5f }));
        for (int n = 1; n <= 8; ++n)
            lib.addCount (n, 6000);
    }

    RecordingCache::Decoder decoder()
    {
        return [this] (const juce::File& file, double targetRate)
        {
            ++decodes;
            if (onDecode)
                onDecode();
            return CueLibrary::loadAndResample (file, targetRate);
        };
    }

    TempLibrary lib;
    int decodes = 0;
    std::function<void()> onDecode;
};

} // namespace vexora::test
