#include "CueAssembly.h"

#include <cmath>

namespace vexora
{

namespace
{
/** Copies (or adds) a recording into the cue's channels at an offset. A
    mono source feeds both channels; a cue whose two channels are one is
    written once. */
void placeInto (juce::AudioBuffer<float>& cue, const juce::AudioBuffer<float>& source, int destStart, int numSamples, bool add)
{
    if (numSamples <= 0)
        return;

    const int channelsToWrite = cue.getReadPointer (0) == cue.getReadPointer (1) ? 1 : 2;
    for (int ch = 0; ch < channelsToWrite; ++ch)
    {
        const int sourceChannel = source.getNumChannels() >= 2 ? ch : 0;
        const float* in = source.getReadPointer (sourceChannel);
        float* out = cue.getWritePointer (ch, destStart);

        if (add)
            juce::FloatVectorOperations::add (out, in, numSamples);
        else
            juce::FloatVectorOperations::copy (out, in, numSamples);
    }
}

/** Gives the cue two channels of this length, reallocating only when the
    shape differs. The contents are left for the caller to write. */
void shapeCue (juce::AudioBuffer<float>& cue, int numSamples)
{
    if (cue.getNumChannels() != 2 || cue.getNumSamples() != numSamples)
        cue.setSize (2, numSamples, false, false, false);
}
} // namespace

//==============================================================================
juce::File CueAssembly::findSectionFile (const juce::Array<juce::File>& libraryFiles, const juce::String& sectionName)
{
    for (const auto& file : libraryFiles)
        if (file.getFileNameWithoutExtension() == sectionName)
            return file;

    return {};
}

int CueAssembly::countInBeats (float leadBeats) noexcept
{
    if (! std::isfinite (leadBeats))
        return 1;

    // The lead-in length is bounded by beatLengthForCountIn; the clamp only
    // keeps the conversion to int defined.
    const auto nearest = (int) std::lround (juce::jlimit (0.0, 1.0e6, (double) leadBeats));
    return nearest < 2 ? 1 : nearest;
}

int CueAssembly::beatLengthForCountIn (double bpm, int beats, double sampleRate) noexcept
{
    if (! (bpm > 0.0) || ! std::isfinite (bpm) || ! (sampleRate > 0.0) || beats < 1)
        return -1;

    const double beatSamples = std::floor (60.0 / bpm * sampleRate);
    if (! (beatSamples >= 1.0) || beatSamples * beats > maxCountInSeconds * sampleRate)
        return -1;

    return (int) beatSamples;
}

bool CueAssembly::assembleCue (CueMarker& marker, const CueSources& sources)
{
    marker.cueReady = false;

    if (sources.shared != nullptr)
    {
        if (const auto* built = sources.shared->find (marker.name, marker.countIn, marker.bpm))
        {
            marker.cue = *built;
            marker.cueReady = true;
            return true;
        }
    }

    const auto file = findSectionFile (sources.libraryFiles, marker.name);
    if (file == juce::File() || ! file.existsAsFile())
        return false;

    const auto recordingPtr = sources.loadRecording (file);
    if (recordingPtr == nullptr)
        return false;

    const auto& recording = *recordingPtr;
    const int recordingLength = recording.getNumChannels() > 0 ? recording.getNumSamples() : 0;
    if (recordingLength == 0)
        return false;

    const int beats = countInBeats (sources.leadBeats);
    const int beatLength = marker.countIn ? beatLengthForCountIn (marker.bpm, beats, sources.sampleRate) : 0;
    if (beatLength < 0)
        return false;

    // A mono recording with mono counts makes a cue whose two channels are one.
    bool dualMono = recording.getNumChannels() < 2;
    if (marker.countIn && sources.countsLoaded)
        for (int i = 1; i < beats && i < CueLibrary::numCounts; ++i)
            dualMono = dualMono && sources.countBuffers[(size_t) i].getNumChannels() < 2;

    const int cueLength = marker.countIn ? beats * beatLength : recordingLength;
    if (sources.shared != nullptr)
        if (auto spare = sources.shared->takeSpare (2, cueLength, dualMono); spare.pointer() != nullptr)
            marker.cue = std::move (spare);

    auto& cue = dualMono ? marker.cue.editDualMonoForOverwrite (cueLength) : marker.cue.editForOverwrite();
    shapeCue (cue, cueLength);

    if (! marker.countIn)
    {
        placeInto (cue, recording, 0, recordingLength, false);
        marker.cueReady = true;
        if (sources.shared != nullptr)
            sources.shared->add (marker.name, false, marker.bpm, marker.cue);
        return true;
    }

    // The section name from sample 0, cut at the end of the lead-in; silence after it.
    const int spoken = juce::jmin (cueLength, recordingLength);
    placeInto (cue, recording, 0, spoken, false);
    if (spoken < cueLength)
        for (int ch = 0; ch < (dualMono ? 1 : 2); ++ch)
            juce::FloatVectorOperations::clear (cue.getWritePointer (ch, spoken), cueLength - spoken);

    // Counts 2, 3, ... on the following beats, summed over whatever still sounds.
    if (sources.countsLoaded)
    {
        for (int i = 1; i < beats && i < CueLibrary::numCounts; ++i)
        {
            const auto& count = sources.countBuffers[(size_t) i];
            if (count.getNumChannels() == 0 || count.getNumSamples() == 0)
                continue;

            const int n = juce::jmin ((beats - i) * beatLength, count.getNumSamples());
            placeInto (cue, count, i * beatLength, n, true);
        }
    }

    marker.cueReady = true;
    if (sources.shared != nullptr)
        sources.shared->add (marker.name, true, marker.bpm, marker.cue);
    return true;
}

} // namespace vexora
