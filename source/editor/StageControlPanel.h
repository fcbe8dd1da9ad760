#pragma once

#include "plugin/PluginProcessor.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace vexora
{

//==============================================================================
/**
    The ShowLink view's stage-control strip: OSC control on/off with its port
    and passcode, and the PIN of the bandleader's control view, with a status
    line. Self-contained: give it the processor and a bounds of about
    preferredWidth x preferredHeight. Reads getStageControl() when shown and
    calls setStageControl() when a field is committed (return, focus lost or
    the toggle).
*/
class StageControlPanel : public juce::Component
{
public:
    static constexpr int preferredWidth = 584;
    static constexpr int preferredHeight = 46;

    explicit StageControlPanel (TempolisAudioProcessor& processor);

    /** Shows the settings the processor holds now. */
    void refresh();

    void resized() override;
    void visibilityChanged() override;

private:
    void commit();

    TempolisAudioProcessor& processor;
    juce::Label heading;
    juce::ToggleButton oscToggle { "OSC" };
    juce::Label portLabel, passcodeLabel, pinLabel, statusLabel;
    juce::TextEditor portEditor, passcodeEditor, pinEditor;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (StageControlPanel)
};

} // namespace vexora
