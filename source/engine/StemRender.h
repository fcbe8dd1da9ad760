#pragma once

#include "model/ShowModel.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace vexora
{

/** Renders every ready cue of a song into a stereo 24-bit WAV file, each at
    the time the scheduler would start it (a cue that would start before 0 s
    is moved to 0 whole), so that the file dropped at bar 1 plays the cues. */
struct StemRender
{
    static constexpr const char* filePrefix = "Vexora_CueStem_";
    static constexpr const char* noCuesText = "No cues to export \xe2\x80\x94 add cues first.";
    static constexpr const char* failedText = "Render failed \xe2\x80\x94 ensure cues are loaded.";
    /** Stems older than this are removed from the folder when a new one is rendered. */
    static constexpr juce::int64 maxStemAgeMs = 24 * 60 * 60 * 1000;

    struct Result
    {
        juce::File file;    ///< the written file, when the render worked
        juce::String error; ///< the failure text otherwise

        bool wasOk() const { return error.isEmpty(); }
    };

    /** Writes "Vexora_CueStem_<timeMs>.wav" into the folder. */
    static Result render (const std::vector<CueMarker>& markers,
                          float leadBeats,
                          float gain,
                          double sampleRate,
                          const juce::File& folder,
                          juce::int64 timeMs);

    /** Deletes stems in the folder last modified before the given time. */
    static void removeStemsOlderThan (const juce::File& folder, juce::Time cutoff);
};

} // namespace vexora
