#pragma once

#include "CueLibrary.h"
#include "model/ShowModel.h"

#include <array>
#include <functional>
#include <map>
#include <tuple>
#include <vector>

namespace vexora
{

//==============================================================================
/** Cues built during one reassembly, so that markers that would build the
    same cue (same section recording, tempo and count-in setting, under the
    same lead beats, counts and rate) share one read-only buffer. Keyed by
    section name: within one reassembly a name always finds the same file. */
class SharedCues
{
public:
    /** The cue already built for this section, tempo and kind, or nullptr. */
    const CueAudio* find (const juce::String& section, bool countIn, double bpm) const
    {
        const auto it = cues.find ({ section, countIn, countIn ? bpm : 0.0 });
        return it != cues.end() ? &it->second : nullptr;
    }

    void add (const juce::String& section, bool countIn, double bpm, const CueAudio& cue)
    {
        cues[{ section, countIn, countIn ? bpm : 0.0 }] = cue;
    }

    size_t size() const noexcept { return cues.size(); }

    /** Buffers no marker holds any more, to build new cues in without
        fresh memory; none: new cues take fresh memory. */
    std::vector<CueAudio>* spares = nullptr;

    /** A spare buffer of this shape and layout, or an empty cue when there is none. */
    CueAudio takeSpare (int numChannels, int numSamples, bool dualMono)
    {
        if (spares != nullptr)
        {
            for (auto it = spares->begin(); it != spares->end(); ++it)
            {
                if (it->getNumChannels() == numChannels && it->getNumSamples() == numSamples && it->isDualMono() == dualMono)
                {
                    auto spare = std::move (*it);
                    spares->erase (it);
                    return spare;
                }
            }
        }

        return {};
    }

private:
    std::map<std::tuple<juce::String, bool, double>, CueAudio> cues;
};

//==============================================================================
/** Everything a cue is built from, besides the marker itself. */
struct CueSources
{
    /** The section recordings in their sorted order. */
    const juce::Array<juce::File>& libraryFiles;
    /** Spoken counts "1" to "8" at the current rate; an empty buffer is a missing count. */
    const std::array<juce::AudioBuffer<float>, 8>& countBuffers;
    /** False until the counts have been read once: cues then carry no counts. */
    bool countsLoaded = false;
    float leadBeats = 4.0f;
    double sampleRate = 44100.0;
    /** Reads a recording at sampleRate; an empty buffer means unreadable. */
    std::function<RecordingCache::Buffer (const juce::File&)> loadRecording;
    /** Where cues built under these sources are shared; none: every marker
        builds its own. */
    SharedCues* shared = nullptr;
};

//==============================================================================
/**
    Builds the cue a marker plays: its section recording and, for a count-in
    cue, spoken counts on beats 2 and up of the lead-in, at the marker's tempo.
*/
struct CueAssembly
{
    /** Count-in cues longer than this are not built: a tempo near zero would
        otherwise ask for an enormous buffer. */
    static constexpr double maxCountInSeconds = 120.0;

    /** The first library file whose name without extension is exactly the
        section name (case-sensitive), or File() when there is none. */
    static juce::File findSectionFile (const juce::Array<juce::File>& libraryFiles, const juce::String& sectionName);

    /** Lead-in length in whole beats: lead beats rounded to the nearest
        integer, and 1 when that is below 2. */
    static int countInBeats (float leadBeats) noexcept;

    /** Samples per beat at this tempo, truncated, or -1 when the tempo allows
        no count-in cue: a tempo of 0 or below (or not a number), a beat shorter
        than one sample, or a lead-in longer than maxCountInSeconds. */
    static int beatLengthForCountIn (double bpm, int beats, double sampleRate) noexcept;

    /** Rebuilds the marker's cue and sets its cueReady. When no cue can be
        built (no matching file, an unreadable or empty recording, a tempo
        that allows no count-in) cueReady becomes false and the old cue audio
        is left as it was. Returns cueReady. */
    static bool assembleCue (CueMarker& marker, const CueSources& sources);
};

} // namespace vexora
