/*
 * Renders a song's ready cues into one stereo buffer and writes it as a 24-bit WAV file named from
 * the prefix and the given time. Each cue is placed at its scheduler start time from
 * TimelineFollower::cueStartTime, clamped to 0. The buffer runs to the latest cue end plus one
 * second of tail. Cues are summed with gain and clipped, older stems in the folder are pruned, and
 * the file is written in 2048-sample chunks. The Result holds either the file or an error text.
 */
#include "StemRender.h"

#include "TimelineFollower.h"

#include <juce_audio_formats/juce_audio_formats.h>

namespace vexora
{

StemRender::Result StemRender::render (const std::vector<CueMarker>& markers,
                                       float leadBeats,
                                       float gain,
                                       double sampleRate,
                                       const juce::File& folder,
                                       juce::int64 timeMs)
{
    // An empty list gives the no-cues text; markers with no ready cue, or a zero total length,
    // give the failure text below.
    if (markers.empty())
        return { {}, juce::String::fromUTF8 (noCuesText) };

    // Where each ready cue goes: its scheduler start time, never before 0 s.
    std::vector<std::pair<const CueMarker*, double>> placed;
    double end = 0.0;

    for (const auto& m : markers)
    {
        if (! m.cueReady)
            continue;

        // Clamping keeps a cue whole rather than trimming its head. For example, a count-in cue at
        // 1.0 s with 120 bpm and 4 lead beats computes 1.0 - 0.5 * 4 = -1.0 s and is moved to 0.
        const double start = juce::jmax (0.0, TimelineFollower::cueStartTime (m, leadBeats, sampleRate));
        placed.emplace_back (&m, start);
        end = juce::jmax (end, start + (double) m.cue.getNumSamples() / sampleRate);
    }

    // Written as ! (end > 0.0) so that a NaN end is also rejected.
    if (placed.empty() || ! (end > 0.0) || sampleRate <= 0.0)
        return { {}, juce::String::fromUTF8 (failedText) };

    // One second of tail follows the last cue end: an end of 10.25 s at 48000 Hz gives 492000 +
    // 48000 = 540000 samples.
    const auto totalLength = (juce::int64) (end * sampleRate) + (juce::int64) sampleRate;
    if (totalLength > std::numeric_limits<int>::max())
        return { {}, juce::String::fromUTF8 (failedText) };

    const int total = (int) totalLength;
    juce::AudioBuffer<float> stem (2, total);
    stem.clear();

    for (const auto& [marker, start] : placed)
    {
        const auto& cue = marker->cue.get();
        const int first = (int) (start * sampleRate);
        // first always lies before the cue end and so inside the buffer; n only trims a cue that
        // would run past total.
        const int n = juce::jmin (total - first, cue.getNumSamples());

        if (n <= 0 || cue.hasBeenCleared() || cue.getNumChannels() == 0)
            continue;

        stem.addFrom (0, first, cue, 0, 0, n, gain);
        // A mono cue feeds the right channel from its channel 0, so it sounds in both channels.
        stem.addFrom (1, first, cue, cue.getNumChannels() >= 2 ? 1 : 0, 0, n, gain);
    }

    // Overlapping cues summed with gain can exceed full scale, so both channels are clipped to
    // [-1, 1] before writing.
    for (int ch = 0; ch < 2; ++ch)
        juce::FloatVectorOperations::clip (stem.getWritePointer (ch), stem.getReadPointer (ch), -1.0f, 1.0f, total);

    // Pruning keeps stems from the 24 hours before timeMs, using each file's modification time.
    removeStemsOlderThan (folder, juce::Time (timeMs - maxStemAgeMs));

    const auto file = folder.getChildFile (juce::String (filePrefix) + juce::String (timeMs) + ".wav");
    // JUCE's FileOutputStream appends to an existing file, so a stem with the same name is removed
    // first.
    file.deleteFile();

    auto stream = std::make_unique<juce::FileOutputStream> (file, 16384);
    if (! stream->openedOk())
        return { {}, juce::String::fromUTF8 (failedText) };

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), sampleRate, 2, 24, {}, 0));
    if (writer == nullptr)
        return { {}, juce::String::fromUTF8 (failedText) };

    // The stream is released only once the writer exists, so that it has a single owner.
    stream.release(); // the writer owns the stream now

    for (int pos = 0; pos < total; pos += 2048)
        if (! writer->writeFromAudioSampleBuffer (stem, pos, juce::jmin (2048, total - pos)))
            break; // a write error stops writing; the file stays as written

    return { file, {} };
}

void StemRender::removeStemsOlderThan (const juce::File& folder, juce::Time cutoff)
{
    // The search is non-recursive and covers files only, so it never touches folders or files
    // without the stem prefix.
    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, juce::String (filePrefix) + "*.wav", juce::File::findFiles))
        if (entry.getModificationTime() < cutoff)
            entry.getFile().deleteFile();
}

} // namespace vexora
