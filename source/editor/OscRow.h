#pragma once

#include "showcontrol/AppProbe.h"
#include "showcontrol/OscRowModel.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

//==============================================================================
/**
    One of the four show-control targets in the ShowLink view, on one line:
    the on/off switch, the application preset box, the IP address and Scan,
    and for no preset or "Custom" the mode switch (OSC or ProPresenter), the
    port and either the OSC address or the ProPresenter password and
    presentation. A dot at the right shows what the last probe found.

    The row holds the fields; onChange (set by the window) copies them into
    the processor's target. It is called when a switch is toggled, Return is
    pressed or a field loses the focus, a preset is chosen, or a probe filled
    in the address.
*/
class OscRow : public juce::Component
{
public:
    OscRow();
    ~OscRow() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    /** Shows a stored target, without notifications; no preset is chosen
        (the box shows the target's name until one is). */
    void load (const vexora::OscTarget& target);

    /** What the fields and switches hold now. */
    vexora::OscRowFields getFields() const;

    /** The preset box's handler: item ID = preset index + 1. Fills the
        preset's port and address, sets the mode, lays the row out for it,
        applies the row and scans for the application. */
    void choosePreset (int itemId);

    /** Starts a probe for the chosen preset on a background thread and returns
        at once; the result fills in the IP address and enables the row. The
        result of a probe that outlives the row is dropped. */
    void scanForApp();

    /** Shows whether the target's ProPresenter link answers (its dot turns green). */
    void showLinkAnswered (bool answered);

    /** Applies the row to its target; set by the window. */
    std::function<void()> onChange;

    /** Time-outs and own address of the probe (tests shorten them). */
    vexora::AppProbeOptions probeOptions;

private:
    /** The row's smaller button and box texts: made before the members, gone after them. */
    std::unique_ptr<juce::LookAndFeel> lookAndFeel;

public:
    //==============================================================================
    juce::TextButton enableSwitch;
    juce::TextButton modeSwitch;
    juce::ComboBox presetBox;
    juce::TextEditor nameField, ipField, portField;
    juce::TextButton scanButton;
    juce::TextEditor addressField, passwordField, pathField;

    vexora::OscRowProbeState probe;
    int presetIndex = -1;

private:
    void enableToggled();
    void modeToggled();
    void showFieldsForMode();
    void probeFinished (const vexora::AppProbeResult& result);
    void changed();

    /** Lives as long as the row: a probe's result is handed over only while it does. */
    std::shared_ptr<int> alive = std::make_shared<int> (0);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OscRow)
};
