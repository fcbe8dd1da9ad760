/*
 * Edits one cue marker in a row. It shows the marker's name and position, offers preview, go and
 * delete buttons, and edits its show link through eight text fields and a MIDI toggle. showMarker
 * fills the row and records the marker generation it came from. Each edit is read back from the
 * fields, turned into a link by the display helpers and handed to the session with that
 * generation, and the row then shows what the marker holds. stored is the link last shown or
 * accepted. resized records tagAreas and captionStrip, which paint draws into.
 */
#include "MarkerRow.h"

#include "EditorLookAndFeel.h"
#include "plugin/PluginProcessor.h"

namespace
{
using juce::Colour;

constexpr juce::uint32 fieldFace = 0xff111114;
constexpr juce::uint32 fieldOutline = 0xff222228;
constexpr juce::uint32 amber = 0xffe8a84c;
constexpr juce::uint32 blue = 0xff4488ff;
constexpr juce::uint32 accent = 0xff00c9a7;
constexpr juce::uint32 hintColour = 0xff9c9ca6;
constexpr juce::uint32 quietCaption = 0xff8c8c98; // readable, yet quieter than a caption in use

// Short tags for the four cue targets. Entry t belongs to cueEditors[t] and tagAreas[t], so the
// order must stay the same in all three.
const char* const cueHints[] = { "Scr", "Lyr", "Lit", "Mix" };

/** Wide enough for "[COUNT]  Bar 999  Beat 12  @128.0" whole; the name
    takes the rest of the strip. */
constexpr int infoWidth = 180;
// Screen-reader titles in the same target order as cueHints.
const char* const cueTitles[] = { "Screens cue", "Lyrics cue", "Lights cue", "Mixer cue" };

// Unlike style::button, this leaves keyboard focus alone and does not add the button; the
// constructor adds the buttons itself.
void styleRowButton (juce::TextButton& b, const juce::String& text, juce::uint32 face, juce::uint32 textOff)
{
    b.setButtonText (text);
    b.setColour (juce::TextButton::buttonColourId, Colour (face));
    b.setColour (juce::TextButton::textColourOffId, Colour (textOff));
    b.setMouseClickGrabsKeyboardFocus (false);
}

// Always left-aligned and vertically centred, with an ellipsis when the text does not fit.
void drawText (juce::Graphics& g, const juce::String& text, juce::Rectangle<int> area, float size, bool bold, juce::uint32 colour)
{
    g.setColour (Colour (colour));
    g.setFont (vexora::EditorTypefaces::font (size, bold));
    g.drawText (text, area, juce::Justification::centredLeft, true);
}
} // namespace

//==============================================================================
MarkerRow::MarkerRow (TempolisAudioProcessor& p, int index)
    : rowIndex (index)
    , processor (p)
{
    nameLabel.setFont (vexora::EditorTypefaces::font (14.0f));
    nameLabel.setColour (juce::Label::textColourId, Colour (0xfff5f5f7));
    infoLabel.setFont (vexora::EditorTypefaces::font (11.0f));
    infoLabel.setColour (juce::Label::textColourId, Colour (0xff9c9ca6));
    // Both labels get 2 px side borders and may squeeze to 80% width before the label look cuts
    // their text.
    for (auto* label : { &nameLabel, &infoLabel })
    {
        label->setBorderSize ({ 0, 2, 0, 2 });
        label->setMinimumHorizontalScale (0.8f);
        addAndMakeVisible (label);
    }

    styleRowButton (playButton, "PLAY", 0xff1a2a1a, accent);
    styleRowButton (deleteButton, "DEL", 0xff2a1a1a, 0xffff4444);
    styleRowButton (goButton, "GO", 0xff1a1200, amber);
    playButton.onClick = [this]
    { preview(); };
    deleteButton.onClick = [this]
    { requestRemoval(); };
    goButton.onClick = [this]
    { go(); };
    playButton.setTitle ("Preview cue");
    playButton.setDescription ("Hear this cue now.");
    goButton.setTitle ("Go");
    goButton.setDescription ("Start this cue at the next bar and fire its show link after the lead-in.");
    deleteButton.setTitle ("Delete cue");
    deleteButton.setDescription ("Remove this cue from the song.");
    for (auto* b : { &playButton, &deleteButton, &goButton })
        addAndMakeVisible (b);

    // Every cue field gets the same limits, with amber text and an amber focus outline, and is
    // described for screen readers.
    for (size_t t = 0; t < cueEditors.size(); ++t)
    {
        setUpField (cueEditors[t], cueHints[t], vexora::display::cueFieldLimits, amber, amber);
        cueEditors[t].setTitle (cueTitles[t]);
        cueEditors[t].setDescription ("Cue or slide number this target gets; empty for its default.");
    }

    styleRowButton (midiButton, "MIDI", 0xff111114, hintColour);
    midiButton.setColour (juce::TextButton::buttonOnColourId, Colour (0xff221a00));
    midiButton.setColour (juce::TextButton::textColourOnId, Colour (amber));
    // The button keeps its own on/off state; midiToggled reads it after each click.
    midiButton.setClickingTogglesState (true);
    midiButton.onClick = [this]
    { midiToggled(); };
    midiButton.setTitle ("MIDI program change");
    addAndMakeVisible (midiButton);

    setUpField (midiChannelEditor, "ch", vexora::display::channelFieldLimits, amber, amber);
    setUpField (midiProgramEditor, "pg", vexora::display::programFieldLimits, amber, amber);
    midiChannelEditor.setTitle ("MIDI channel");
    midiProgramEditor.setTitle ("MIDI program");
    // Channel and program stay disabled until showMarker or a click turns MIDI on.
    midiChannelEditor.setEnabled (false);
    midiProgramEditor.setEnabled (false);

    setUpField (autoDurEditor, "e.g. 4,4,2,4", vexora::display::autoDurFieldLimits, blue, blue);
    // Overrides the centring setUpField applies, since a list such as "4,4,2,4" reads from the
    // left.
    autoDurEditor.setJustification (juce::Justification::centredLeft);
    autoDurEditor.setTitle ("Auto-slide");
    autoDurEditor.setDescription ("Bars per slide, comma separated: the show link steps on after each.");
    setUpField (pickupEditor, "0", vexora::display::pickupFieldLimits, blue, blue);
    pickupEditor.setTitle ("Pickup");
    pickupEditor.setDescription ("Beats ahead of the section its show link fires.");
}

MarkerRow::~MarkerRow()
{
    // A field losing focus as the row goes must not store anything.
    for (auto* field : textFields())
    {
        field->onFocusLost = nullptr;
        field->onReturnKey = nullptr;
        field->onTextChange = nullptr;
    }
}

void MarkerRow::setUpField (juce::TextEditor& field, const juce::String& hint, vexora::display::FieldLimits limits, juce::uint32 text, juce::uint32 focusedOutline)
{
    // Each field shares the same font, colours and restrictions, and focusing a field selects all
    // its text so typing replaces it.
    field.setFont (vexora::EditorTypefaces::font (11.0f));
    field.setJustification (juce::Justification::centred);
    field.setColour (juce::TextEditor::backgroundColourId, Colour (fieldFace));
    field.setColour (juce::TextEditor::textColourId, Colour (text));
    field.setColour (juce::TextEditor::outlineColourId, Colour (fieldOutline));
    field.setColour (juce::TextEditor::focusedOutlineColourId, Colour (focusedOutline));
    field.setTextToShowWhenEmpty (hint, Colour (hintColour));
    field.setInputRestrictions (limits.maxLength, limits.allowed);
    field.setSelectAllWhenFocused (true);
    field.setIndents (2, 1);

    // Return and loss of focus both store the fields. applyShowLinkFromUI does nothing when the
    // fields are unchanged, so both firing in turn stores once.
    field.onReturnKey = [this]
    { applyShowLinkFromUI(); };
    field.onFocusLost = [this]
    { applyShowLinkFromUI(); };
    // Escape throws away the typing and shows the stored link again, without storing anything.
    field.onEscapeKey = [this]
    { showFields (vexora::display::fieldsFor (stored)); };
    field.onTextChange = [this]
    { repaint(); }; // the captions light up with their fields
    addAndMakeVisible (field);
}

std::array<juce::TextEditor*, 8> MarkerRow::textFields()
{
    // Every text field of the row. The destructor clears callbacks through this list, so a new
    // field must be added here too.
    return { &cueEditors[0], &cueEditors[1], &cueEditors[2], &cueEditors[3], &midiChannelEditor, &midiProgramEditor, &autoDurEditor, &pickupEditor };
}

//==============================================================================
void MarkerRow::showMarker (const vexora::CueMarker& marker, std::uint32_t markersGeneration)
{
    // Kept so that later edits, previews and removals can be matched against the marker list this
    // row was filled from.
    generation = markersGeneration;
    stored = marker.showLink;
    nameLabel.setText (marker.name, juce::dontSendNotification);
    infoLabel.setText (vexora::display::positionText (marker), juce::dontSendNotification);

    midiButton.setToggleState (stored.midiEnabled, juce::dontSendNotification);
    // The button text after a rebuild comes from midiTextAfterRebuild, while a click uses
    // midiTextAfterClick.
    midiButton.setButtonText (vexora::display::midiTextAfterRebuild (stored.midiEnabled));
    showFields (vexora::display::fieldsFor (stored));
}

void MarkerRow::showFields (const vexora::display::ShowLinkFields& fields)
{
    // Fields whose text already matches are left alone, so their caret and selection stay put.
    // setText with false sends no change message, so the repaint below stands in for onTextChange.
    const auto put = [] (juce::TextEditor& field, const juce::String& text)
    {
        if (field.getText() != text)
            field.setText (text, false);
    };

    for (size_t t = 0; t < cueEditors.size(); ++t)
        put (cueEditors[t], fields.cues[t]);
    put (midiChannelEditor, fields.channel);
    put (midiProgramEditor, fields.program);
    put (autoDurEditor, fields.autoDur);
    put (pickupEditor, fields.pickup);

    // Channel and program follow the toggle, not stored, so they stay enabled while MIDI is
    // switched on but not yet stored.
    midiChannelEditor.setEnabled (midiButton.getToggleState());
    midiProgramEditor.setEnabled (midiButton.getToggleState());
    repaint();
}

vexora::display::ShowLinkFields MarkerRow::currentFields() const
{
    vexora::display::ShowLinkFields f;
    // The text exactly as typed, so comparing against fieldsFor(stored) sees any change.
    for (size_t t = 0; t < cueEditors.size(); ++t)
        f.cues[t] = cueEditors[t].getText();
    f.midiEnabled = midiButton.getToggleState();
    f.channel = midiChannelEditor.getText();
    f.program = midiProgramEditor.getText();
    f.autoDur = autoDurEditor.getText();
    f.pickup = pickupEditor.getText();
    return f;
}

bool MarkerRow::isCurrent() const
{
    // False once the session's marker generation has moved on since showMarker, for example after
    // markers were rebuilt.
    return vexora::LiveSignals::sameGeneration (generation, processor.getSession().signals().markerGeneration.load());
}

void MarkerRow::applyShowLinkFromUI()
{
    // Leaving a field unchanged stores nothing (a pickup saved with more
    // decimals than the row shows stays as it is).
    const auto fields = currentFields();
    // Compares formatted text, not values: a pickup stored as 1.25 that shows as "1.3" and is left
    // alone stores nothing, so the extra decimals stay.
    if (fields == vexora::display::fieldsFor (stored))
        return;

    const auto link = vexora::display::readShowLink (fields);
    // stored changes only when the session accepts the link for this row and generation; when it
    // refuses, the old link stays.
    if (processor.getSession().setShowLink (rowIndex, link, generation))
        stored = link;

    // What the marker now holds: a refused or clamped value shows as stored.
    midiButton.setToggleState (stored.midiEnabled, juce::dontSendNotification);
    showFields (vexora::display::fieldsFor (stored));
}

void MarkerRow::applyPendingEdits()
{
    // Stores whatever the fields hold now, along the same path as Return or focus loss.
    applyShowLinkFromUI();
}

void MarkerRow::midiToggled()
{
    // The toggle has already flipped when onClick runs, so this is the new state.
    const bool on = midiButton.getToggleState();
    midiButton.setButtonText (vexora::display::midiTextAfterClick (on));
    midiChannelEditor.setEnabled (on);
    midiProgramEditor.setEnabled (on);
    // If the session refuses the change, applyShowLinkFromUI sets the toggle back to
    // stored.midiEnabled and the fields follow it.
    applyShowLinkFromUI();
}

//==============================================================================
void MarkerRow::preview()
{
    // The row index and generation go to the session together, so it can tell whether the row
    // still names the same marker.
    processor.getSession().previewMarker (rowIndex, generation);
}

void MarkerRow::requestRemoval()
{
    // Carried out by the processor's timer, window or not.
    if (isCurrent())
        processor.getSync().getPositionFiring().requestMarkerRemoval (rowIndex);
}

void MarkerRow::go()
{
    if (! isCurrent())
        return;

    auto& session = processor.getSession();
    auto& sync = processor.getSync();
    // The marker count is read through readShow so that scheduleGo can check rowIndex against it.
    const int count = session.readShow ([] (const auto&, int, const std::vector<vexora::CueMarker>& markers)
                                        { return (int) markers.size(); });

    // Only fireNow leads to firing from here; any other result returns at once.
    if (sync.getPositionFiring().scheduleGo (rowIndex, count, session.getLeadBeats()) != vexora::PositionFiring::GoResult::fireNow)
        return;

    // No timeline position yet: the show link fires now.
    auto song = sync.getLiveState().liveSong;
    if (song.isEmpty())
        song = session.getActiveSongName();
    processor.getShowLinks().fire (rowIndex, song);
}

//==============================================================================
void MarkerRow::resized()
{
    // Three strips from the top: buttons and labels 28 px, show-link fields 26 px, captions 22 px,
    // with 6 px between them. Starting at y 3, they span 3 to 31, 37 to 63 and 69 to 91, which is
    // where paint puts its separators (y 34 and 68) and its lamp.
    auto area = getLocalBounds().reduced (6, 3);

    auto top = area.removeFromTop (28);
    // The buttons are placed right to left, DEL at the edge, then GO and PLAY. infoLabel takes a
    // fixed 180 px and the name gets what is left.
    deleteButton.setBounds (top.removeFromRight (38));
    top.removeFromRight (3);
    goButton.setBounds (top.removeFromRight (36));
    top.removeFromRight (3);
    playButton.setBounds (top.removeFromRight (44));
    top.removeFromRight (6);
    infoLabel.setBounds (top.removeFromRight (infoWidth));
    nameLabel.setBounds (top);

    area.removeFromTop (6);
    auto links = area.removeFromTop (26);
    // The first 20 px of the link strip hold the lamp paint draws at x 9 to 21.
    links.removeFromLeft (20);
    for (size_t t = 0; t < cueEditors.size(); ++t)
    {
        // Each cue target takes a 26 px tag, a 32 px field and a 4 px gap: 62 px each, 248 px for
        // all four.
        tagAreas[t] = links.removeFromLeft (26);
        cueEditors[t].setBounds (links.removeFromLeft (32));
        links.removeFromLeft (4);
    }
    links.removeFromLeft (8);
    midiButton.setBounds (links.removeFromLeft (58));
    links.removeFromLeft (6);
    // Slots 4 and 5 of tagAreas hold the "Ch" and "Pg" tags paint draws.
    tagAreas[4] = links.removeFromLeft (20);
    midiChannelEditor.setBounds (links.removeFromLeft (22));
    links.removeFromLeft (4);
    tagAreas[5] = links.removeFromLeft (20);
    // The program field takes at most 28 px of what is left of the strip.
    midiProgramEditor.setBounds (links.removeFromLeft (juce::jmin (28, links.getWidth())));

    area.removeFromTop (6);
    captionStrip = area.removeFromTop (22);
    auto slides = captionStrip;
    // The first 168 px stay empty for the "AUTO-SLIDE" and "bars/slide:" captions paint draws at x
    // 8 to 168.
    slides.removeFromLeft (168);
    autoDurEditor.setBounds (slides.removeFromLeft (120));
    slides.removeFromLeft (8);
    // These 54 px hold the "PICKUP:" caption, which paint places 6 px past the auto-slide field's
    // right edge.
    slides.removeFromLeft (54);
    pickupEditor.setBounds (slides.removeFromLeft (juce::jmin (36, slides.getWidth())));
}

void MarkerRow::paint (juce::Graphics& g)
{
    const auto w = (float) getWidth();
    const auto h = (float) getHeight();
    // Decides the amber left bar, outline and lamp; a highlighted row paints in green instead of
    // amber.
    const bool link = vexora::display::hasOwnLink (stored);
    const juce::Rectangle<float> body (4.0f, 2.0f, w - 8.0f, h - 4.0f);

    g.setColour (Colour (highlighted ? 0xff1a2a1f : 0xff131316));
    g.fillRoundedRectangle (body, 6.0f);

    g.setColour (Colour (highlighted ? 0xff1e2e23 : 0xff18181d));
    // A tinted band behind the top strip, with a 1 px line along its upper edge.
    g.fillRect (5.0f, 3.0f, w - 10.0f, 32.0f);
    g.setColour (Colour (highlighted ? 0xff2e3e33 : 0xff262630));
    g.drawLine (10.0f, 3.0f, w - 10.0f, 3.0f, 1.0f);

    // The 3 px bar on the left edge: green when highlighted, amber when the marker has its own
    // link, grey otherwise.
    g.setColour (Colour (highlighted ? 0xbf00c9a7 : (link ? 0x8ce8a84c : 0xff282832)));
    g.fillRect (4.0f, 8.0f, 3.0f, h - 16.0f);

    g.setColour (Colour (highlighted ? 0x6100c9a7 : (link ? 0x4ce8a84c : 0xff282832)));
    g.drawRoundedRectangle (body, 6.0f, 1.0f);
    if (highlighted)
    {
        // A faint green wash over the whole highlighted body.
        g.setColour (Colour (0x0d00c9a7));
        g.fillRoundedRectangle (body, 6.0f);
    }

    g.setColour (Colour (0xff222228));
    g.fillRect (8.0f, 34.0f, w - 16.0f, 1.0f);

    // The link lamp, centred on the show-link strip.
    if (link)
    {
        g.setColour (Colour (0x2ee8a84c));
        g.fillEllipse (9.0f, 44.0f, 12.0f, 12.0f);
    }
    // The lamp is always drawn: amber with a glow and a highlight dot when linked, dark grey when
    // not.
    g.setColour (Colour (link ? amber : 0xff232333));
    g.fillEllipse (11.0f, 46.0f, 8.0f, 8.0f);
    if (link)
    {
        g.setColour (Colour (0x99ffcc44));
        g.fillEllipse (12.0f, 46.5f, 3.0f, 3.0f);
    }

    // Tags in the spaces the layout leaves left of their fields.
    for (size_t t = 0; t < 4; ++t)
        drawText (g, cueHints[t], tagAreas[t].withTrimmedLeft (2), 11.0f, false, quietCaption);
    // Ch and Pg light up in amber with the MIDI toggle, even before the toggle is stored.
    const auto midiTag = midiButton.getToggleState() ? amber : hintColour;
    drawText (g, "Ch", tagAreas[4].withTrimmedLeft (2), 11.0f, false, midiTag);
    drawText (g, "Pg", tagAreas[5].withTrimmedLeft (2), 11.0f, false, midiTag);

    g.setColour (Colour (0xff222228));
    g.fillRect (8.0f, 68.0f, w - 16.0f, 1.0f);

    // Captions of the auto-advance and pickup fields, on their strip.
    const int y = captionStrip.getY();
    // These captions read the fields' current text, which is why every text change repaints the
    // row.
    const int ch = captionStrip.getHeight();
    const bool slides = autoDurEditor.getText().trim().isNotEmpty();
    // Only a positive number lights the pickup captions: "0", "-1" or text that is not a number
    // stay quiet.
    const bool pickup = pickupEditor.getText().trim().getDoubleValue() > 0.0;
    drawText (g, "AUTO-SLIDE", { 8, y, 80, ch }, 11.0f, true, slides ? blue : quietCaption);
    drawText (g, "bars/slide:", { 90, y, 78, ch }, 11.0f, false, hintColour);
    // Placed from the fields' edges, so the captions follow the layout of resized.
    drawText (g, "PICKUP:", { autoDurEditor.getRight() + 6, y, 56, ch }, 11.0f, false, pickup ? blue : quietCaption);
    drawText (g, "beats", { pickupEditor.getRight() + 4, y, 40, ch }, 11.0f, false, pickup ? hintColour : quietCaption);
}
