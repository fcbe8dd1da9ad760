#pragma once

#include "plugin/PluginProcessor.h"

#include <juce_events/juce_events.h>

namespace vexora::fuzz
{

/** One processor for the whole run, on ephemeral ports and without a
    recording library, created on first use with JUCE's message manager. Both
    live until the process ends: destroying them from static destructors would
    race JUCE's own statics at exit. */
inline TempolisAudioProcessor& processor()
{
    static auto* juceRuntime = new juce::ScopedJuceInitialiser_GUI();
    juce::ignoreUnused (juceRuntime);
    static auto* instance = new TempolisAudioProcessor ([]
                                                        {
        ProcessorOptions o;
        o.httpPort = 0;
        o.relayPort = 0;
        o.libraryRoots = {};
        o.bonjourLogFile = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("vexora_fuzz_bonjour.log");
        return o; }());
    return *instance;
}

} // namespace vexora::fuzz
