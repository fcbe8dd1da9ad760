/*
 * Builds and runs one show-control target row. The constructor styles and wires its switches,
 * preset box and text fields; load() fills them from a stored target without notifications, and
 * getFields() reads them back. User edits end in changed(), which calls the window's onChange: a
 * switch toggle, Return or focus loss in a field, a preset choice, or a probe result. Choosing a
 * preset fills the port and address, sets the mode, lays the row out again and starts
 * scanForApp(), whose background probe reports back into probeFinished() only while the row still
 * exists. Which members show and how wide they are depends on presetIndex and the mode switch,
 * through showFieldsForMode() and resized().
 */
#include "OscRow.h"

#include "EditorLookAndFeel.h"
#include "engine/display/Palette.h"
#include "showcontrol/ShowLinkPresets.h"

namespace
{
using juce::Colour;

constexpr juce::uint32 fieldFace = 0xff1e1e22;
constexpr juce::uint32 fieldOutline = 0xff2a2a35;
constexpr juce::uint32 switchFace = 0xff1a1a20;
constexpr juce::uint32 enabledFace = 0xff003322;
constexpr juce::uint32 proPresenterFace = 0xff221a00;
constexpr juce::uint32 rowFace = 0xff161618;

/** The password is shown as dots: the screen of a show computer is seen by many. */
constexpr juce::juce_wchar passwordDot = 0x2022;

// Gives every text field of the row the same single-line look, with the placeholder shown in dim
// text while the field is empty and an amber outline on the focused field.
void styleField (juce::TextEditor& field, const juce::String& placeholder)
{
    field.setFont (vexora::EditorTypefaces::font (12.0f));
    field.setMultiLine (false);
    field.setColour (juce::TextEditor::backgroundColourId, Colour (fieldFace));
    field.setColour (juce::TextEditor::textColourId, Colour (vexora::palette::text));
    field.setColour (juce::TextEditor::outlineColourId, Colour (fieldOutline));
    field.setColour (juce::TextEditor::focusedOutlineColourId, Colour (vexora::palette::amber));
    field.setTextToShowWhenEmpty (placeholder, Colour (vexora::palette::dimText));
    field.setIndents (4, 0);
    field.setJustification (juce::Justification::centredLeft);
}

// Turns a button into a two-state switch: each click flips its toggle state, and the on and off
// states get their own face and text colours. A click does not take the keyboard focus, so it
// leaves the focus where it was.
void styleSwitch (juce::TextButton& button, const juce::String& text, juce::uint32 face, juce::uint32 faceOn, juce::uint32 textOff, juce::uint32 textOn)
{
    button.setButtonText (text);
    button.setClickingTogglesState (true);
    button.setColour (juce::TextButton::buttonColourId, Colour (face));
    button.setColour (juce::TextButton::buttonOnColourId, Colour (faceOn));
    button.setColour (juce::TextButton::textColourOffId, Colour (textOff));
    button.setColour (juce::TextButton::textColourOnId, Colour (textOn));
    button.setMouseClickGrabsKeyboardFocus (false);
}

/** The window's look with texts that fit the row's narrow switches. */
struct RowLookAndFeel : public vexora::EditorLookAndFeel
{
    juce::Font getTextButtonFont (juce::TextButton&, int) override { return vexora::EditorTypefaces::font (11.0f, true); }
    juce::Font getComboBoxFont (juce::ComboBox&) override { return vexora::EditorTypefaces::font (12.0f); }
};

/** Lays members out left to right: each takes what it wants of the free width, or what is left. */
struct RowCursor
{
    // x and y are where the next member goes, h is every member's height, and free is the width
    // not yet used; take() and gap() never let free drop below zero.
    int x, y, h, free;

    // Example: with free at 100, take (120, 4) returns a rectangle 100 wide, leaves free at 0 and
    // drops the gap, so members taken later get zero width rather than running past the row's
    // edge.
    juce::Rectangle<int> take (int wanted, int gapAfter = 0)
    {
        const int w = juce::jmin (wanted, free);
        const juce::Rectangle<int> r (x, y, w, h);
        free -= w;
        x += w;
        gap (gapAfter);
        return r;
    }

    void gap (int wanted)
    {
        const int g = juce::jmin (wanted, free);
        free -= g;
        x += g;
    }
};
} // namespace

//==============================================================================
OscRow::OscRow()
    : lookAndFeel (std::make_unique<RowLookAndFeel>())
{
    // The row's look and feel is set on the row itself, and its children draw with it; the
    // destructor takes it off again before the owning unique_ptr deletes it.
    setLookAndFeel (lookAndFeel.get());

    styleSwitch (enableSwitch, "OFF", switchFace, enabledFace, vexora::palette::dimText, vexora::palette::accent);
    styleSwitch (modeSwitch, "OSC", switchFace, proPresenterFace, vexora::palette::blue, vexora::palette::amber);

    // Item IDs start at 1 because a ComboBox reserves 0 for "nothing selected"; so ID = preset
    // index + 1, which choosePreset undoes with -1 and scanForApp redoes with +1.
    for (const auto& preset : vexora::kShowLinkPresets)
        presetBox.addItem (preset.name, presetBox.getNumItems() + 1);
    presetBox.setColour (juce::ComboBox::backgroundColourId, Colour (fieldFace));
    presetBox.setColour (juce::ComboBox::textColourId, Colour (vexora::palette::text));
    presetBox.setColour (juce::ComboBox::outlineColourId, Colour (fieldOutline));
    presetBox.setMouseClickGrabsKeyboardFocus (false);

    styleField (nameField, "System name");
    styleField (ipField, "192.168.x.x");
    styleField (portField, "1025");
    styleField (addressField, "/vexora/cue");
    styleField (passwordField, "password");
    styleField (pathField, "0:0");
    passwordField.setPasswordCharacter (passwordDot);

    scanButton.setButtonText ("Scan");
    scanButton.setColour (juce::TextButton::buttonColourId, Colour (switchFace));
    scanButton.setColour (juce::TextButton::textColourOffId, Colour (vexora::palette::blue));
    scanButton.setMouseClickGrabsKeyboardFocus (false);

    // All ten members become children; the three hidden below stay children so showFieldsForMode
    // can reveal them later without adding them again.
    for (auto* c : std::initializer_list<juce::Component*> { &enableSwitch, &modeSwitch, &presetBox, &nameField, &ipField, &portField, &scanButton, &addressField, &passwordField, &pathField })
        addAndMakeVisible (c);
    nameField.setVisible (false); // carries a preset's name into the target's label
    passwordField.setVisible (false);
    pathField.setVisible (false);

    enableSwitch.onClick = [this]
    { enableToggled(); };
    modeSwitch.onClick = [this]
    { modeToggled(); };
    presetBox.onChange = [this]
    { choosePreset (presetBox.getSelectedId()); };
    scanButton.onClick = [this]
    { scanForApp(); };

    // Fields apply on Return or on losing the focus, not on each keystroke, so the target changes
    // once per finished entry.
    for (auto* field : { &nameField, &ipField, &portField, &addressField, &passwordField, &pathField })
    {
        field->onReturnKey = [this]
        { changed(); };
        field->onFocusLost = [this]
        { changed(); };
    }

    enableSwitch.setTitle ("Target on");
    enableSwitch.setDescription ("Send show links to this target.");
    modeSwitch.setTitle ("Target kind");
    modeSwitch.setDescription ("OSC messages, or slide triggers through ProPresenter's network link (PP).");
    presetBox.setTitle ("Application");
    presetBox.setDescription ("The receiving application or console; fills the port and address and looks for it on the network.");
    ipField.setTitle ("IP address");
    portField.setTitle ("Port");
    addressField.setTitle ("OSC address");
    addressField.setDescription ("%d is the cue number, %s the section name.");
    passwordField.setTitle ("ProPresenter password");
    pathField.setTitle ("ProPresenter presentation");
    scanButton.setTitle ("Scan");
    scanButton.setDescription ("Look for the chosen application on this computer and its network.");
}

OscRow::~OscRow()
{
    // A field that loses the focus while the row goes must not apply it.
    onChange = nullptr;
    // The look and feel is detached here, while the unique_ptr member still holds it.
    setLookAndFeel (nullptr);
}

//==============================================================================
void OscRow::load (const vexora::OscTarget& target)
{
    // rowFieldsFor turns the stored target into the texts and switch states the row shows. The
    // setters below send no notifications, so loading never calls changed() and writes nothing
    // back to the target.
    const auto row = vexora::rowFieldsFor (target);

    enableSwitch.setToggleState (row.enabled, juce::dontSendNotification);
    enableSwitch.setButtonText (row.enabled ? "ON" : "OFF");
    modeSwitch.setToggleState (row.proPresenter, juce::dontSendNotification);
    modeSwitch.setButtonText (row.proPresenter ? "PP" : "OSC");

    nameField.setText (row.name, false);
    ipField.setText (row.ip, false);
    portField.setText (row.port, false);
    addressField.setText (row.address, false);
    passwordField.setText (row.password, false);
    pathField.setText (row.path, false);
    for (auto* field : { &nameField, &ipField, &portField, &addressField, &passwordField, &pathField })
        field->setCaretPosition (0); // the start of a long address shows

    // presetIndex -1 together with selected ID 0 means no preset is chosen; the box then shows the
    // target's name as its empty text.
    presetIndex = -1;
    presetBox.setSelectedId (0, juce::dontSendNotification);
    presetBox.setTextWhenNothingSelected (row.name);
    // The dot's found state comes from the target's own atomic scan result, so it reflects the
    // last scan stored on the target.
    probe.found = target.scanFound.load();

    // Visibility is decided before resized(), and both read the same mode and preset, so hidden
    // members and their bounds agree.
    showFieldsForMode();
    resized();
    repaint();
}

vexora::OscRowFields OscRow::getFields() const
{
    vexora::OscRowFields row;
    row.enabled = enableSwitch.getToggleState();
    row.proPresenter = modeSwitch.getToggleState();
    row.name = nameField.getText();
    row.ip = ipField.getText();
    row.port = portField.getText();
    row.address = addressField.getText();
    row.password = passwordField.getText();
    row.path = pathField.getText();
    return row;
}

void OscRow::showLinkAnswered (bool answered)
{
    // Only a row in PP mode can show an answer; in OSC mode answered is forced to false. The row
    // repaints only when the shown state actually changes.
    answered = answered && modeSwitch.getToggleState();
    if (probe.answered != answered)
    {
        probe.answered = answered;
        repaint();
    }
}

void OscRow::changed()
{
    // onChange is empty until the window sets it and after the destructor clears it; then an edit
    // applies nothing.
    if (onChange != nullptr)
        onChange();
}

void OscRow::enableToggled()
{
    // Clicking already flipped the toggle state; this only relabels the switch, repaints because
    // the outline and dot depend on the enable state, and applies the row.
    enableSwitch.setButtonText (enableSwitch.getToggleState() ? "ON" : "OFF");
    repaint();
    changed();
}

void OscRow::modeToggled()
{
    // A mode change changes which fields exist, so visibility and layout are redone before the row
    // is applied.
    modeSwitch.setButtonText (modeSwitch.getToggleState() ? "PP" : "OSC");
    showFieldsForMode();
    resized();
    repaint();
    changed();
}

void OscRow::showFieldsForMode()
{
    // The chosen preset and the mode together decide which of the five members below are visible.
    const auto v = vexora::oscRowVisibility (presetIndex, modeSwitch.getToggleState());
    modeSwitch.setVisible (v.modeSwitch);
    portField.setVisible (v.port);
    addressField.setVisible (v.address);
    passwordField.setVisible (v.password);
    pathField.setVisible (v.path);
}

//==============================================================================
void OscRow::choosePreset (int itemId)
{
    // The preset is merged into the fields as they read now. An empty result leaves the row and
    // presetIndex as they were.
    const auto row = vexora::rowFieldsWithPreset (getFields(), itemId - 1);
    if (! row.has_value())
        return;

    presetIndex = itemId - 1;
    // When the user picked the item, the box already shows it; setting it without notification
    // avoids calling choosePreset again.
    if (presetBox.getSelectedId() != itemId)
        presetBox.setSelectedId (itemId, juce::dontSendNotification);
    presetBox.setTextWhenNothingSelected (row->name);

    nameField.setText (row->name, false);
    portField.setText (row->port, false);
    addressField.setText (row->address, false);
    addressField.setCaretPosition (0);

    // The mode's own handler runs when the mode changes; it lays the row out.
    modeSwitch.setToggleState (row->proPresenter, juce::sendNotification);
    // When the preset's mode equals the current one, setToggleState sends nothing and modeToggled
    // does not run, so visibility and layout are redone here in either case.
    showFieldsForMode();
    resized();
    repaint();

    changed();
    // The scan starts only after changed(), so the preset's port and address are stored before a
    // probe fills in the IP.
    scanForApp();
}

void OscRow::scanForApp()
{
    // presetIndex + 1 turns the index back into an item ID; when that ID names no preset, Scan
    // does nothing.
    const auto* preset = vexora::presetForItemId (presetIndex + 1);
    if (preset == nullptr)
        return;

    // The scanning flag and the "..." label mark a probe in flight until probeFinished clears
    // them.
    probe.scanning = true;
    probe.set = false;
    scanButton.setButtonText ("...");
    repaint();

    // The SafePointer turns null once the row is deleted, so a result that arrives later is
    // dropped instead of reaching a dead row.
    juce::Component::SafePointer<OscRow> row (this);
    vexora::AppProbe::start (
        { preset->port, preset->tcpProbe, preset->probeAddress },
        alive,
        [row] (const vexora::AppProbeResult& result)
        {
            if (row != nullptr)
                row->probeFinished (result);
        },
        probeOptions);
}

void OscRow::probeFinished (const vexora::AppProbeResult& result)
{
    probe.scanning = false;
    scanButton.setButtonText (result.buttonText());

    // An empty address leaves the fields alone, and only the button text reports the result. With
    // an address, probe.set is true exactly when the address came back but found is false.
    if (result.address.isNotEmpty())
    {
        ipField.setText (result.address, false);
        probe.found = result.found;
        probe.set = ! result.found;
        enableSwitch.setToggleState (true, juce::sendNotification); // applies the row when it was off
        // changed() is called here as well because an enable switch that was already on sends no
        // notification, yet the IP has still changed.
        changed();
    }

    repaint();
}

//==============================================================================
void OscRow::resized()
{
    // A 4-pixel margin above and below and a 6-pixel margin at each side; jmax keeps the sizes
    // non-negative on a very small row.
    const int h = juce::jmax (getHeight() - 8, 0);
    RowCursor row { 6, 4, h, juce::jmax (getWidth() - 12, 0) };

    enableSwitch.setBounds (row.take (36, 3));
    presetBox.setBounds (row.take (110, 4));
    row.free = juce::jmax (row.free - 20, 0); // room for the status dot
    ipField.setBounds (row.take (120, 4));
    scanButton.setBounds (row.take (50));
    // nameField never gets an area: it stays hidden and only carries text.
    nameField.setBounds ({});

    // A named application preset hides the custom part; those members get empty bounds so nothing
    // from an earlier layout stays on screen.
    if (vexora::isNamedApplicationPreset (presetIndex))
    {
        for (auto* c : std::initializer_list<juce::Component*> { &modeSwitch, &portField, &addressField, &passwordField, &pathField })
            c->setBounds ({});
        return;
    }

    row.gap (4);
    modeSwitch.setBounds (row.take (36, 4));
    portField.setBounds (row.take (44, 4));

    // Example: on a row 600 wide, free starts at 588; after the switch, box, status dot, IP, Scan,
    // gap, mode switch and port it is 149, which the OSC address or the PP path then takes whole.
    if (modeSwitch.getToggleState())
    {
        passwordField.setBounds (row.take (80, 4));
        pathField.setBounds (row.take (row.free));
        addressField.setBounds ({});
    }
    else
    {
        addressField.setBounds (row.take (row.free));
        passwordField.setBounds ({});
        pathField.setBounds ({});
    }
}

void OscRow::paint (juce::Graphics& g)
{
    const bool enabled = enableSwitch.getToggleState();
    // The panel is inset 2 pixels on every side; its outline colour depends on both the enable
    // switch and the mode.
    const auto area = juce::Rectangle<int> (2, 2, juce::jmax (getWidth() - 4, 0), juce::jmax (getHeight() - 4, 0)).toFloat();

    g.setColour (Colour (rowFace));
    g.fillRoundedRectangle (area, 4.0f);
    g.setColour (Colour (vexora::oscRowOutlineColour (enabled, modeSwitch.getToggleState())));
    g.drawRoundedRectangle (area, 4.0f, 1.0f);

    // oscRowDotColour gives no colour when no dot should show; otherwise a 7-pixel dot sits
    // vertically centred in the 20 pixels resized() kept free at the right.
    if (const auto dot = vexora::oscRowDotColour (enabled, probe))
    {
        g.setColour (Colour (*dot));
        g.fillEllipse ((float) getWidth() - 14.0f, (float) (getHeight() / 2 - 4), 7.0f, 7.0f);
    }
}
