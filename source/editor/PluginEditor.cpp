#include "PluginEditor.h"

TempolisAudioProcessorEditor::TempolisAudioProcessorEditor (TempolisAudioProcessor& p)
    : AudioProcessorEditor (p)
    , processor (p)
    , parameterView (p)
{
    addAndMakeVisible (parameterView);
    setSize (640, 900);
}

TempolisAudioProcessorEditor::~TempolisAudioProcessorEditor() = default;

void TempolisAudioProcessorEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff0a0a0d));
    g.setColour (juce::Colour (0xffe8e8e8));
    g.setFont (16.0f);
    g.drawText ("VEXORA TEMPOLIS", getLocalBounds().removeFromTop (40), juce::Justification::centred);
    g.setFont (12.0f);
    g.drawText ("LIB: " + processor.getSession().getLibraryStatus(), getLocalBounds().removeFromBottom (30).reduced (10, 0), juce::Justification::centredLeft);
}

void TempolisAudioProcessorEditor::resized()
{
    parameterView.setBounds (getLocalBounds().reduced (10).withTrimmedTop (40).withTrimmedBottom (30).withHeight (120));
}
