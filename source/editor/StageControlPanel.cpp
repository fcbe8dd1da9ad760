/*
 * Builds the stage-control strip and moves its settings between the processor and the form fields.
 * The processor's settings go through stagecontrolform::show to fill the fields on construction
 * and whenever the strip becomes visible; commit() goes the other way, reading all fields at once
 * with stagecontrolform::read and storing the result only when it differs. Return, focus loss and
 * the toggle all commit, so a bad entry shows its problem in red in the status line while the
 * processor keeps its previous settings.
 */
#include "StageControlPanel.h"

#include "engine/display/Palette.h"
#include "engine/display/Readability.h"
#include "showcontrol/StageControlForm.h"

namespace vexora
{
namespace
{
void styleCaption (juce::Label& label, const juce::String& text)
{
    label.setText (text, juce::dontSendNotification);
    label.setFont (juce::Font (display::look::caption.size));
    label.setColour (juce::Label::textColourId, juce::Colour (display::look::caption.colour));
    // Right-justified, so each caption sits against the field that follows it.
    label.setJustificationType (juce::Justification::centredRight);
}

// maxLength limits typing; a secret field shows one bullet for each character.
void styleField (juce::TextEditor& editor, const juce::String& title, int maxLength, bool secret)
{
    editor.setTitle (title);
    editor.setInputRestrictions (maxLength);
    editor.setFont (juce::Font (13.0f));
    editor.setColour (juce::TextEditor::backgroundColourId, juce::Colour (0xff141418));
    editor.setColour (juce::TextEditor::textColourId, juce::Colour (palette::text));
    editor.setColour (juce::TextEditor::outlineColourId, juce::Colour (0xff2a2a32));
    if (secret)
        editor.setPasswordCharacter ((juce::juce_wchar) 0x2022);
}
} // namespace

StageControlPanel::StageControlPanel (TempolisAudioProcessor& p)
    : processor (p)
{
    heading.setText ("STAGE CONTROL", juce::dontSendNotification);
    heading.setFont (juce::Font (11.0f, juce::Font::bold));
    heading.setColour (juce::Label::textColourId, juce::Colour (palette::accent));

    styleCaption (portLabel, "PORT");
    styleCaption (passcodeLabel, "PASSCODE");
    styleCaption (pinLabel, "MD PIN");
    styleField (portEditor, "OSC control port", 5, false);
    // A later setInputRestrictions replaces the earlier one, so this keeps the limit of 5 and adds
    // digits only.
    portEditor.setInputRestrictions (5, "0123456789");
    styleField (passcodeEditor, "OSC passcode", stagecontrolform::maxPasscodeLength, true);
    styleField (pinEditor, "Bandleader view PIN", stagecontrolform::maxPinLength, true);
    pinEditor.setInputRestrictions (stagecontrolform::maxPinLength, "0123456789");

    oscToggle.setTitle ("OSC control");
    oscToggle.setTooltip ("Let control surfaces (Companion, TouchOSC, oscsend) drive the show over OSC");
    oscToggle.setColour (juce::ToggleButton::textColourId, juce::Colour (palette::text));
    oscToggle.setColour (juce::ToggleButton::tickColourId, juce::Colour (palette::accent));
    // Toggling commits at once, with the fields as they stand.
    oscToggle.onClick = [this]
    { commit(); };

    statusLabel.setFont (juce::Font (display::look::syncLine.size));
    statusLabel.setColour (juce::Label::textColourId, juce::Colour (display::look::syncLine.colour));

    // Both return and focus loss commit, so leaving a field by clicking elsewhere still applies
    // it.
    for (auto* editor : { &portEditor, &passcodeEditor, &pinEditor })
    {
        editor->onReturnKey = [this]
        { commit(); };
        editor->onFocusLost = [this]
        { commit(); };
    }

    for (auto* c : std::initializer_list<juce::Component*> { &heading, &oscToggle, &portLabel, &portEditor, &passcodeLabel, &passcodeEditor, &pinLabel, &pinEditor, &statusLabel })
        addAndMakeVisible (c);

    // Runs last, once every field has been styled and added.
    refresh();
}

void StageControlPanel::refresh()
{
    const auto settings = processor.getStageControl();
    const auto typed = stagecontrolform::show (settings);
    oscToggle.setToggleState (typed.oscEnabled, juce::dontSendNotification);
    portEditor.setText (typed.port, false);
    passcodeEditor.setText (typed.passcode, false);
    pinEditor.setText (typed.pin, false);
    // The status combines the settings with the OSC control's start failure.
    statusLabel.setText (stagecontrolform::status (settings, processor.getOscControl().getStartFailure()), juce::dontSendNotification);
}

void StageControlPanel::commit()
{
    juce::String problem;
    // read takes all four fields together; when it fails it returns no value and fills problem.
    const auto settings = stagecontrolform::read ({ oscToggle.getToggleState(), portEditor.getText(), passcodeEditor.getText(), pinEditor.getText() }, problem);
    if (! settings.has_value())
    {
        // The red stays until a later successful commit resets it, because refresh() sets only the
        // text.
        statusLabel.setColour (juce::Label::textColourId, juce::Colour (0xffff4455));
        statusLabel.setText (problem, juce::dontSendNotification);
        return;
    }

    // Compared first, so a commit that changes nothing, such as focus leaving an untouched field,
    // does not call setStageControl.
    if (*settings != processor.getStageControl())
        processor.setStageControl (*settings);

    statusLabel.setColour (juce::Label::textColourId, juce::Colour (display::look::syncLine.colour));
    statusLabel.setText (stagecontrolform::status (*settings, processor.getOscControl().getStartFailure()), juce::dontSendNotification);
}

void StageControlPanel::visibilityChanged()
{
    // Reads the processor again when shown, so settings changed elsewhere appear.
    if (isVisible())
        refresh();
}

void StageControlPanel::resized()
{
    // The top 24-pixel row is filled from left to right, and the PIN field takes what remains:
    // 96+58+36+58+64+110+52 is 474, so at preferredWidth 584 it is 110 wide.
    auto top = getLocalBounds().removeFromTop (24);
    heading.setBounds (top.removeFromLeft (96));
    oscToggle.setBounds (top.removeFromLeft (58));
    portLabel.setBounds (top.removeFromLeft (36));
    portEditor.setBounds (top.removeFromLeft (58).reduced (2, 1));
    passcodeLabel.setBounds (top.removeFromLeft (64));
    passcodeEditor.setBounds (top.removeFromLeft (110).reduced (2, 1));
    pinLabel.setBounds (top.removeFromLeft (52));
    pinEditor.setBounds (top.reduced (2, 1));
    // The status line starts 26 down and 92 in, just right of the heading's column.
    statusLabel.setBounds (getLocalBounds().withTrimmedTop (26).withTrimmedLeft (92));
}

} // namespace vexora
