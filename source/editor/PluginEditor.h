#pragma once

#include "plugin/PluginProcessor.h"

#include <juce_audio_processors/juce_audio_processors.h>

//==============================================================================
/** The plug-in window. Until the full editor lands it shows the two parameters. */
class TempolisAudioProcessorEditor : public juce::AudioProcessorEditor
{
public:
    explicit TempolisAudioProcessorEditor (TempolisAudioProcessor&);
    ~TempolisAudioProcessorEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;

private:
    TempolisAudioProcessor& processor;
    juce::GenericAudioProcessorEditor parameterView;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TempolisAudioProcessorEditor)
};
