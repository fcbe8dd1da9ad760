#pragma once

#include "engine/PluginProcessor.h"

#include <juce_events/juce_events.h>

namespace vexora::fuzz
{

/** One processor for the whole run, on ephemeral ports and without a
    recording library, created on first use with JUCE's message manager. */
inline TempolisAudioProcessor& processor()
{
    static juce::ScopedJuceInitialiser_GUI juce;
    static TempolisAudioProcessor instance ([]
                                            {
        ProcessorOptions o;
        o.httpPort = 0;
        o.relayPort = 0;
        o.libraryRoots = {};
        o.bonjourLogFile = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("vexora_fuzz_bonjour.log");
        return o; }());
    return instance;
}

} // namespace vexora::fuzz
