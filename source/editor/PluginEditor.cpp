#include "PluginEditor.h"

#include "showcontrol/ShowLinkPresets.h"
#include "sync/SyncControls.h"

namespace
{
using juce::Colour;
namespace palette = vexora::palette;

const juce::String productVersion { "v" JucePlugin_VersionString };
const juce::String makerName { "Vexora" };
const juce::String footerText { juce::String::fromUTF8 ("\xc2\xa9 2026  Vexora  \xc2\xb7  vexora.audio") };

constexpr juce::uint32 plainButtonFace = 0xff1a1a20;
constexpr juce::uint32 greenButtonFace = 0xff003322;
constexpr juce::uint32 blueButtonFace = 0xff001133;
constexpr juce::uint32 redButtonFace = 0xff2a1a1a;
constexpr juce::uint32 amberButtonFace = 0xff221a00;
constexpr juce::uint32 syncFieldFace = 0xff141418;
constexpr juce::uint32 libraryRowSelected = 0xff003322;
constexpr juce::uint32 libraryRowText = 0xffd0d0d8;
constexpr juce::uint32 libraryRowRule = 0xff1e1e22;

/** A panel: filled with rounded corners, then outlined half a pixel inside. */
void drawPanel (juce::Graphics& g, juce::Rectangle<float> r, float radius, juce::uint32 fill)
{
    g.setColour (Colour (fill));
    g.fillRoundedRectangle (r, radius);
    g.setColour (Colour (palette::border));
    g.drawRoundedRectangle (r.getX() + 0.5f, r.getY() + 0.5f, r.getWidth() - 1.0f, r.getHeight() - 1.0f, radius, 0.5f);
}

void drawText (juce::Graphics& g, const juce::String& text, int x, int y, int w, int h, float size, bool bold, Colour colour, juce::Justification j = juce::Justification::centredLeft)
{
    g.setColour (colour);
    g.setFont (TempolisAudioProcessorEditor::futura (size, bold));
    g.drawText (text, x, y, w, h, j, true);
}

void rule (juce::Graphics& g, int x, int y, int w, Colour colour)
{
    g.setColour (colour);
    g.fillRect (x, y, w, 1);
}

/** Sets a label's text and colour without notification; it repaints only on a change. */
void show (juce::Label& label, const vexora::StatusLine& line)
{
    label.setText (line.text, juce::dontSendNotification);
    label.setColour (juce::Label::textColourId, Colour (line.colour));
}
} // namespace

//==============================================================================
juce::Font TempolisAudioProcessorEditor::futura (float height, bool bold)
{
    return vexora::EditorTypefaces::font (height, bold);
}

TempolisAudioProcessorEditor::TempolisAudioProcessorEditor (TempolisAudioProcessor& p)
    : AudioProcessorEditor (p)
    , processorRef (p)
    , songStrip (p.getSession())
    , stemDrag (p, dragToDawButton, dragInProgress, [this] (const vexora::StatusLine& line)
                { setStatus (line); })
{
    setLookAndFeel (&lookAndFeel);
    setSize (windowWidth, windowHeight);
    setResizable (false, false);

    auto& session = processorRef.getSession();

    // Header and setlist strip --------------------------------------------------
    styleLabel (logoLabel, "Vexora", 30.0f, true, palette::accent);
    styleLabel (subtitleLabel, "Tempolis  |  " + makerName + "  |  " + productVersion, 10.0f, false, palette::dimText);
    styleLabel (setlistHeading, "SETLIST", 9.0f, true, palette::accent);
    styleLabel (songCounterLabel, {}, 9.0f, false, palette::dimText);

    styleLabel (songNameLabel, {}, 19.0f, true, palette::text);
    songNameLabel.setColour (juce::Label::textWhenEditingColourId, Colour (palette::text));
    songNameLabel.setColour (juce::Label::backgroundWhenEditingColourId, Colour (0xff1e1e28));
    songNameLabel.setColour (juce::Label::outlineWhenEditingColourId, Colour (palette::accent));
    songNameLabel.setEditable (false, true, true);
    songNameLabel.onTextChange = [this]
    { onSongNameEdited(); };
    songNameLabel.onEditorShow = [this]
    {
        if (auto* entry = songNameLabel.getCurrentTextEditor())
        {
            entry->setTitle ("Song name");
            entry->setDescription ("Type the song's name; Return keeps it, Escape cancels.");
        }
    };

    styleButton (prevButton, "PREV", plainButtonFace, palette::text);
    styleButton (nextButton, "NEXT", plainButtonFace, palette::text);
    styleButton (addSongButton, "ADD", greenButtonFace, palette::accent);
    styleButton (removeSongButton, "REM", redButtonFace, palette::red);
    styleButton (renameSongButton, "REN", plainButtonFace, palette::dimText);
    styleButton (exportButton, "EXP", blueButtonFace, palette::blue);
    styleButton (importButton, "IMP", blueButtonFace, palette::blue);

    prevButton.onClick = [this]
    {
        if (songStrip.previous())
        {
            updateSongDisplay();
            rebuildMarkerList();
        }
    };
    nextButton.onClick = [this]
    {
        if (songStrip.next())
        {
            updateSongDisplay();
            rebuildMarkerList();
        }
    };
    addSongButton.onClick = [this]
    {
        songStrip.add();
        updateSongDisplay();
        rebuildMarkerList();
        songNameLabel.showEditor();
    };
    removeSongButton.onClick = [this]
    {
        const auto line = songStrip.remove();
        updateSongDisplay();
        rebuildMarkerList();
        setStatus (line);
    };
    renameSongButton.onClick = [this]
    { songNameLabel.showEditor(); };
    exportButton.onClick = [this]
    { doExportSetlist(); };
    importButton.onClick = [this]
    { doImportSetlist(); };

    // Library view ----------------------------------------------------------------
    styleLabel (libraryHeading, "LIBRARY", 10.0f, true, palette::accent);

    libraryList.setModel (this);
    libraryList.setRowHeight (26);
    libraryList.setOutlineThickness (1);
    libraryList.setColour (juce::ListBox::backgroundColourId, Colour (palette::panel));
    libraryList.setColour (juce::ListBox::outlineColourId, Colour (palette::border));
    libraryList.getVerticalScrollBar().setColour (juce::ScrollBar::thumbColourId, Colour (palette::border));
    addAndMakeVisible (libraryList);

    styleLabel (barLabel, "BAR", 10.0f, false, palette::dimText);
    styleEntry (barEditor, 16.0f, false, palette::field, palette::text);
    barEditor.setJustification (juce::Justification::centred);
    barEditor.setText ("1", false);
    barEditor.setInputRestrictions (4, "0123456789");
    styleLabel (beatLabel, "BEAT", 10.0f, false, palette::dimText);
    styleEntry (beatEditor, 16.0f, false, palette::field, palette::text);
    beatEditor.setJustification (juce::Justification::centred);
    beatEditor.setText ("1", false);
    beatEditor.setInputRestrictions (2, "0123456789");
    styleLabel (bpmLabel, "-- BPM", 11.0f, false, palette::accent, juce::Justification::centred);

    styleButton (countInButton, "2 3 4", greenButtonFace, palette::dimText);
    countInButton.setClickingTogglesState (true);
    countInButton.setToggleState (true, juce::dontSendNotification);
    countInButton.setColour (juce::TextButton::buttonOnColourId, Colour (greenButtonFace));
    countInButton.setColour (juce::TextButton::textColourOnId, Colour (palette::accent));
    countInButton.onStateChange = [this]
    {
        const bool on = countInButton.getToggleState();
        countInButton.setButtonText (on ? "2 3 4" : "STAB");
        countInButton.setColour (juce::TextButton::buttonColourId, Colour (on ? greenButtonFace : amberButtonFace));
        countInButton.setColour (juce::TextButton::textColourOffId, Colour (on ? palette::accent : palette::amber));
    };

    styleButton (addCueButton, "+ ADD CUE", greenButtonFace, palette::accent);
    addCueButton.onClick = [this]
    { addMarkerFromUI(); };
    styleButton (dragToDawButton, "DRAG TO DAW", blueButtonFace, palette::blue);
    dragToDawButton.addMouseListener (this, false);
    dragToDawButton.onClick = [this]
    {
        if (! stemDrag.isDragGesture())
            setStatus ({ "Hold & drag this button onto a DAW track", palette::blue });
    };

    styleLabel (leadBeatsLabel, "LEAD BEATS", 10.0f, false, palette::dimText);
    styleSlider (leadBeatsSlider, palette::accent, 0xff003322);
    styleLabel (cueVolumeLabel, "CUE VOLUME", 10.0f, false, palette::dimText);
    styleSlider (cueVolumeSlider, palette::blue, 0xff112244);
    leadBeatsAttachment = std::make_unique<juce::AudioProcessorValueTreeState::SliderAttachment> (processorRef.getParameters(), "leadBeats", leadBeatsSlider);
    cueVolumeAttachment = std::make_unique<juce::AudioProcessorValueTreeState::SliderAttachment> (processorRef.getParameters(), "cueVolume", cueVolumeSlider);

    // Marker list ----------------------------------------------------------------
    markerViewport.setViewedComponent (&markerListContent, false);
    markerViewport.setScrollBarsShown (true, false);
    markerViewport.getVerticalScrollBar().setColour (juce::ScrollBar::thumbColourId, Colour (palette::border));
    addAndMakeVisible (markerViewport);

    // Status panel ----------------------------------------------------------------
    styleLabel (nextCueLabel, "STANDING BY", 30.0f, true, palette::standingBy);
    styleLabel (countdownLabel, {}, 20.0f, true, palette::dimText, juce::Justification::centredRight);
    styleLabel (positionLabel, "Bar --  |  Beat --  |  -- BPM", 12.0f, false, palette::positionIdle);
    const auto url = processorRef.getComms().getMobileURL();
    styleLabel (mobileUrlLabel, url.isNotEmpty() ? url : juce::String ("http server starting..."), 9.0f, false, palette::dimText, juce::Justification::centredRight);
    styleLabel (statusLabel, vexora::display::libraryText (session.getLibraryStatus()), 11.0f, false, palette::dimText, juce::Justification::centred);

    styleButton (showLinkButton, "SHOWLINK", palette::panel, palette::dimText);
    showLinkButton.onClick = [this]
    { toggleShowLinkView(); };
    styleButton (muteButton, "MUTE OUTPUT", palette::panel, palette::dimText);
    muteButton.setClickingTogglesState (true);
    muteButton.setColour (juce::TextButton::buttonOnColourId, Colour (0xff3a0a0a));
    muteButton.setColour (juce::TextButton::textColourOnId, Colour (palette::red));
    // The window shows the mute as the processor keeps it, also when reopened.
    muteButton.setToggleState (processorRef.getShowLinks().isMuted(), juce::dontSendNotification);
    muteButton.setButtonText (muteButton.getToggleState() ? "OUTPUT MUTED" : "MUTE OUTPUT");
    muteButton.onStateChange = [this]
    {
        const bool muted = muteButton.getToggleState();
        processorRef.getShowLinks().setMuted (muted);
        if (const juce::String text (muted ? "OUTPUT MUTED" : "MUTE OUTPUT"); muteButton.getButtonText() != text)
            muteButton.setButtonText (text);
    };

    // ShowLink view: the four target rows and the sync controls, hidden -----------
    for (auto& row : oscRows)
        addChildComponent (row);
    addChildComponent (stageControlPanel);
    for (int i = 0; i < 4; ++i)
        describe (oscRows[(size_t) i], "Show-control target " + juce::String (i + 1), "Where show links are sent: system, address, port and OSC address.");
    loadOscRowsFromProcessor();
    for (int i = 0; i < 4; ++i)
        oscRows[(size_t) i].onChange = [this, i]
        { applyOscRow (i); };

    styleLabel (nimbrelLabel, "NIMBREL", 9.0f, true, palette::amber);
    namespace sc = vexora::synccontrols;
    syncModeBox.addItem ("MASTER", sc::masterItem);
    syncModeBox.addItem ("SLAVE", sc::slaveItem);
    syncModeBox.addItem ("BACKUP", sc::backupItem);
    syncModeBox.setSelectedId (sc::itemForMode (processorRef.getSync().getSyncMode()), juce::dontSendNotification);
    syncModeBox.onChange = [this]
    {
        vexora::synccontrols::chooseMode (processorRef.getSync(), vexora::synccontrols::modeForItem (syncModeBox.getSelectedId()));
        const bool follower = processorRef.getSync().isSlave();
        for (auto* c : std::initializer_list<juce::Component*> { &masterLabel, &masterSourceBox, &masterAddressEditor, &slaveConnectButton })
            c->setVisible (showLinkView && follower);
        for (auto* c : std::initializer_list<juce::Component*> { &showCodeEditor, &newCodeButton, &connectButton, &nimbrelModeBox })
            c->setVisible (showLinkView && ! follower);
        resized();
        updateSyncStatus();
        repaint();
    };
    syncModeBox.setColour (juce::ComboBox::backgroundColourId, Colour (syncFieldFace));
    styleEntry (showCodeEditor, 13.0f, true, syncFieldFace, palette::accent);
    styleButton (newCodeButton, "NEW", 0xff1a1408, palette::text);
    styleButton (connectButton, "CONNECT", 0xff0a1a10, palette::accent);
    styleLabel (syncInfoLabel, "LOCAL  ws://---.---.---.---:8766\nCLOUD  offline", 8.0f, false, palette::dimText);
    syncInfoLabel.setMinimumHorizontalScale (1.0f);
    nimbrelModeBox.addItem ("WiFi Only", 1);
    nimbrelModeBox.addItem ("Cloud Only", 2);
    nimbrelModeBox.addItem ("WiFi + Cloud", 3);
    nimbrelModeBox.setColour (juce::ComboBox::backgroundColourId, Colour (syncFieldFace));
    styleLabel (masterLabel, "MASTER:", 9.0f, true, palette::amber);
    masterSourceBox.addItem ("LOCAL  (IP)", sc::localItem);
    masterSourceBox.addItem ("CLOUD  (CODE)", sc::cloudItem);
    masterSourceBox.setSelectedId (sc::localItem, juce::dontSendNotification);
    masterSourceBox.setColour (juce::ComboBox::backgroundColourId, Colour (syncFieldFace));
    styleEntry (masterAddressEditor, 12.0f, true, syncFieldFace, palette::accent);
    masterAddressEditor.setTextToShowWhenEmpty ("192.168.x.x  or  SHOWCODE", Colour (palette::dimText));
    styleButton (slaveConnectButton, "CONNECT", 0xff0a1a10, palette::accent);
    // The master this instance follows, as it was typed.
    const auto typed = sc::typedMasterFor (processorRef.getSync().getClient().getMasterText());
    masterSourceBox.setSelectedId (typed.sourceItem, juce::dontSendNotification);
    masterAddressEditor.setText (typed.text, false);
    masterAddressEditor.onReturnKey = [this]
    { applySlaveFromUI(); };
    // Master side: publishing this show to the cloud relay under a show code.
    showCodeEditor.setTextToShowWhenEmpty ("SHOW CODE", Colour (palette::dimText));
    showCodeEditor.setText (processorRef.getCloud().getShowCode(), false);
    nimbrelModeBox.setSelectedId (processorRef.getCloud().getMode(), juce::dontSendNotification);
    nimbrelModeBox.onChange = [this]
    { processorRef.getCloud().setMode (nimbrelModeBox.getSelectedId()); };
    newCodeButton.onClick = [this]
    { showCodeEditor.setText (processorRef.getCloud().makeNewShow(), false); };
    connectButton.onClick = showCodeEditor.onReturnKey = [this]
    {
        processorRef.getCloud().setShowCode (showCodeEditor.getText());
        processorRef.getCloud().connect (processorRef.getSync().getClient().getCloudHost());
    };
    slaveConnectButton.onClick = [this]
    { applySlaveFromUI(); };

    for (auto* c : std::initializer_list<juce::Component*> { &syncModeBox, &showCodeEditor, &nimbrelModeBox, &masterSourceBox, &masterAddressEditor })
        addAndMakeVisible (c);
    for (auto* c : std::initializer_list<juce::Component*> { &syncModeBox, &nimbrelModeBox, &masterSourceBox, &libraryList })
        c->setMouseClickGrabsKeyboardFocus (false);
    for (auto* c : std::initializer_list<juce::Component*> { &nimbrelLabel, &syncModeBox, &showCodeEditor, &newCodeButton, &connectButton, &syncInfoLabel, &nimbrelModeBox, &masterLabel, &masterSourceBox, &masterAddressEditor, &slaveConnectButton })
        c->setVisible (false);

    // Names for screen readers, and the order the keyboard visits the controls.
    describe (songNameLabel, "Song name", "The active song. Double-click or press REN to rename it.");
    describe (prevButton, "Previous song", "Switch to the song before this one in the setlist.");
    describe (nextButton, "Next song", "Switch to the song after this one in the setlist.");
    describe (addSongButton, "Add song", "Add a new song at the end of the setlist and name it.");
    describe (removeSongButton, "Remove song", "Remove the active song from the setlist.");
    describe (renameSongButton, "Rename song", "Type a new name for the active song.");
    describe (exportButton, "Export setlist", "Save the setlist to a file.");
    describe (importButton, "Import setlist", "Replace the setlist with one from a file.");
    describe (showLinkButton, "ShowLink view", "Switch between the cue library and the show-control targets.");
    describe (muteButton, "Mute output", "Silence all show-control output of this instance.");
    describe (libraryList, "Cue library", "Section recordings. Double-click one to add it as a cue at the bar and beat.");
    describe (barEditor, "Bar", "Bar of the next cue to add.");
    describe (beatEditor, "Beat", "Beat of the next cue to add.");
    describe (countInButton, "Count-in", "New cues speak a count-in (2 3 4) or only the section name (STAB).");
    describe (addCueButton, "Add cue", "Add the selected recording as a cue at the bar and beat.");
    describe (dragToDawButton, "Drag to DAW", "Drag this button onto a DAW track to place the song's cues as audio.");
    describe (leadBeatsSlider, "Lead beats", "How many beats before a section its cue starts.");
    describe (cueVolumeSlider, "Cue volume", "Loudness of the spoken cues.");
    describe (markerViewport, "Assigned cues", "The cues of the active song.");
    describe (syncModeBox, "Sync mode", "Whether this instance leads (master), follows (slave), or follows and takes over when its master is lost (backup).");
    describe (masterSourceBox, "Master source", "How the master is reached: its address on this network, or a show code on the cloud relay.");
    describe (masterAddressEditor, "Master address", "Address of the master to follow.");
    describe (slaveConnectButton, "Connect to master", "Follow the master at the address.");
    describe (showCodeEditor, "Show code", {});
    describe (newCodeButton, "New show code", {});
    describe (connectButton, "Publish show", {});
    describe (nimbrelModeBox, "Sync network", {});

    int order = 1;
    for (auto* c : std::initializer_list<juce::Component*> { &prevButton, &songNameLabel, &nextButton, &addSongButton, &removeSongButton, &showLinkButton, &muteButton, &renameSongButton, &exportButton, &importButton, &libraryList, &barEditor, &beatEditor, &countInButton, &addCueButton, &dragToDawButton, &leadBeatsSlider, &cueVolumeSlider, &oscRows[0], &oscRows[1], &oscRows[2], &oscRows[3], &syncModeBox, &masterSourceBox, &masterAddressEditor, &slaveConnectButton, &markerViewport })
        c->setExplicitFocusOrder (order++);
    setFocusContainerType (FocusContainerType::keyboardFocusContainer);
    setWantsKeyboardFocus (true); // Tab from the window moves into its controls
    setTitle ("Vexora Tempolis");

    // The library, the setlist and the markers as they are now.
    session.scanLibrary();
    libraryList.updateContent();

    updateSongDisplay();
    rebuildMarkerList();
    // A window opens on what the library holds (the cue count follows changes).
    setStatus ({ vexora::display::libraryText (session.getLibraryStatus()), palette::dimText });

    seenProgramChanges = processorRef.getProgramChangeCount();
    seenMarkerChanges = processorRef.getMarkerChangeCount();

    juce::Desktop::getInstance().addFocusChangeListener (this);
    startTimer (timerPeriodMs);
}

TempolisAudioProcessorEditor::~TempolisAudioProcessorEditor()
{
    stopTimer();
    juce::Desktop::getInstance().removeFocusChangeListener (this);
    libraryList.setModel (nullptr);
    songNameLabel.hideEditor (true);
    leadBeatsAttachment.reset();
    cueVolumeAttachment.reset();
    setLookAndFeel (nullptr);
}

//==============================================================================
void TempolisAudioProcessorEditor::styleLabel (juce::Label& label, const juce::String& text, float size, bool bold, juce::uint32 colour, juce::Justification justification)
{
    label.setText (text, juce::dontSendNotification);
    label.setFont (futura (size, bold));
    label.setJustificationType (justification);
    label.setColour (juce::Label::textColourId, Colour (colour));
    label.setBorderSize ({ 0, 0, 0, 0 });
    label.setMinimumHorizontalScale (0.85f);
    addAndMakeVisible (label);
}

void TempolisAudioProcessorEditor::styleButton (juce::TextButton& button, const juce::String& text, juce::uint32 face, juce::uint32 textOff)
{
    button.setButtonText (text);
    button.setColour (juce::TextButton::buttonColourId, Colour (face));
    button.setColour (juce::TextButton::textColourOffId, Colour (textOff));
    button.setWantsKeyboardFocus (true);
    button.setMouseClickGrabsKeyboardFocus (false); // the focus outline follows the keyboard only
    addAndMakeVisible (button);
}

void TempolisAudioProcessorEditor::styleSlider (juce::Slider& slider, juce::uint32 thumb, juce::uint32 track)
{
    slider.setSliderStyle (juce::Slider::LinearHorizontal);
    slider.setTextBoxStyle (juce::Slider::TextBoxRight, false, 40, 20);
    slider.setColour (juce::Slider::thumbColourId, Colour (thumb));
    slider.setColour (juce::Slider::trackColourId, Colour (track));
    slider.setColour (juce::Slider::backgroundColourId, Colour (palette::field));
    slider.setColour (juce::Slider::textBoxTextColourId, Colour (palette::text));
    slider.setColour (juce::Slider::textBoxBackgroundColourId, Colour (palette::field));
    slider.setColour (juce::Slider::textBoxOutlineColourId, Colour (palette::border));
    slider.setWantsKeyboardFocus (true); // arrow keys move it
    slider.setMouseClickGrabsKeyboardFocus (false);
    addAndMakeVisible (slider);
}

void TempolisAudioProcessorEditor::styleEntry (juce::TextEditor& entry, float size, bool bold, juce::uint32 background, juce::uint32 text)
{
    entry.setFont (futura (size, bold));
    entry.setColour (juce::TextEditor::backgroundColourId, Colour (background));
    entry.setColour (juce::TextEditor::textColourId, Colour (text));
    entry.setColour (juce::TextEditor::outlineColourId, Colour (palette::border));
    entry.setColour (juce::TextEditor::focusedOutlineColourId, Colour (palette::accent));
    addAndMakeVisible (entry);
}

void TempolisAudioProcessorEditor::describe (juce::Component& c, const juce::String& title, const juce::String& description)
{
    c.setTitle (title);
    c.setDescription (description);
    c.setHelpText (description);
}

void TempolisAudioProcessorEditor::setStatus (const vexora::StatusLine& line)
{
    show (statusLabel, line);
}

//==============================================================================
void TempolisAudioProcessorEditor::toggleShowLinkView()
{
    showLinkView = ! showLinkView;
    const bool library = ! showLinkView;
    const bool slave = processorRef.getSync().isSlave();

    for (auto* c : std::initializer_list<juce::Component*> { &libraryHeading, &libraryList, &barLabel, &barEditor, &beatLabel, &beatEditor, &bpmLabel, &countInButton, &addCueButton, &dragToDawButton, &leadBeatsLabel, &leadBeatsSlider, &cueVolumeLabel, &cueVolumeSlider })
        c->setVisible (library);

    for (auto& row : oscRows)
        row.setVisible (showLinkView);
    nimbrelLabel.setVisible (showLinkView);
    syncModeBox.setVisible (showLinkView);
    stageControlPanel.setVisible (showLinkView);
    resized();
    syncInfoLabel.setVisible (showLinkView);

    for (auto* c : std::initializer_list<juce::Component*> { &showCodeEditor, &newCodeButton, &connectButton, &nimbrelModeBox })
        c->setVisible (showLinkView && ! slave);

    for (auto* c : std::initializer_list<juce::Component*> { &masterLabel, &masterSourceBox, &masterAddressEditor, &slaveConnectButton })
        c->setVisible (showLinkView && slave);

    showLinkButton.setColour (juce::TextButton::buttonColourId, Colour (showLinkView ? amberButtonFace : plainButtonFace));
    showLinkButton.setColour (juce::TextButton::textColourOffId, Colour (showLinkView ? palette::amber : palette::dimText));

    if (showLinkView)
    {
        updateSyncStatus();
        updateShowLinkLog();
    }
    repaint();
}

//==============================================================================
void TempolisAudioProcessorEditor::updateSongDisplay()
{
    const auto view = songStrip.view();
    songNameLabel.setText (view.name, juce::dontSendNotification);
    songCounterLabel.setText (view.counter, juce::dontSendNotification);
    prevButton.setEnabled (view.canGoBack);
    nextButton.setEnabled (view.canGoForward);
    removeSongButton.setEnabled (view.canRemove);
    shownSongIndex = view.activeIndex;
}

void TempolisAudioProcessorEditor::onSongNameEdited()
{
    // A blank name changes nothing, and the label shows the old name again.
    songStrip.rename (songNameLabel.getText());
    updateSongDisplay();
}

void TempolisAudioProcessorEditor::rebuildMarkerList()
{
    // What was typed but not yet taken goes into the markers first.
    for (auto& row : markerRows)
        row->applyPendingEdits();

    markerRows.clear();
    markerListContent.removeAllChildren();

    // The markers' settings (not their audio) in the generation they are read in.
    auto& session = processorRef.getSession();
    auto [markers, generation] = session.readShow ([&session] (const auto&, int, const std::vector<vexora::CueMarker>& live)
                                                   {
                                                       std::vector<vexora::CueMarker> copies;
                                                       copies.reserve (live.size());
                                                       for (const auto& m : live)
                                                           copies.push_back (vexora::display::settingsOf (m));
                                                       return std::make_pair (std::move (copies), session.signals().markerGeneration.load()); });
    shownMarkerGeneration = generation;

    const auto count = (int) markers.size();
    markerListContent.setSize (juce::jmax (0, markerViewport.getWidth() - 10), juce::jmax (markerViewport.getHeight(), count * 120));

    for (int i = 0; i < count; ++i)
    {
        auto row = std::make_unique<MarkerRow> (processorRef, i);
        row->showMarker (markers[(size_t) i], generation);
        row->highlighted = i == shownCueIndex;
        row->setBounds (0, 120 * i, markerListContent.getWidth(), 114);
        markerListContent.addAndMakeVisible (*row);
        markerRows.push_back (std::move (row));
    }

    setStatus ({ vexora::display::cueCountText (count), palette::dimText });
}

void TempolisAudioProcessorEditor::loadOscRowsFromProcessor()
{
    auto& links = processorRef.getShowLinks();
    for (int i = 0; i < 4; ++i)
    {
        auto target = links.getTarget (i);
        const auto before = target;
        vexora::applyTargetDefaults (target, i);
        if (target.label != before.label || target.port != before.port || target.address != before.address || target.type != before.type)
            links.setTarget (i, target);

        oscRows[(size_t) i].load (target);
    }
}

void TempolisAudioProcessorEditor::applyOscRow (int row)
{
    if (! juce::isPositiveAndBelow (row, 4))
        return;

    auto& links = processorRef.getShowLinks();
    const auto& r = oscRows[(size_t) row];
    links.setTarget (row, vexora::targetFromRow (r.getFields(), links.getTarget (row)));
    links.setScanFound (row, r.probe.found);
    links.connectProPresenter (row);
}

void TempolisAudioProcessorEditor::applySlaveFromUI()
{
    if (vexora::synccontrols::followMaster (processorRef.getSync(), masterAddressEditor.getText(), masterSourceBox.getSelectedId()))
    {
        syncModeBox.setSelectedId (vexora::synccontrols::itemForMode (processorRef.getSync().getSyncMode()), juce::dontSendNotification);
        updateSyncStatus();
    }
}

void TempolisAudioProcessorEditor::mouseDrag (const juce::MouseEvent& e)
{
    if (e.eventComponent == &dragToDawButton && e.mouseWasDraggedSinceMouseDown())
        stemDrag.dragged();
}

void TempolisAudioProcessorEditor::mouseUp (const juce::MouseEvent& e)
{
    if (e.eventComponent == &dragToDawButton)
        stemDrag.released();
}

void TempolisAudioProcessorEditor::addMarkerFromUI()
{
    const auto selected = libraryList.getSelectedRows();
    if (selected.isEmpty())
        return;

    const int row = selected[0]; // the lowest selected row
    const auto files = libraryFiles();
    if (! juce::isPositiveAndBelow (row, files.size()))
        return;

    auto& session = processorRef.getSession();
    const auto& signals = session.signals();
    const int bar = vexora::display::readBarOrBeat (barEditor.getText());
    const int beat = vexora::display::readBarOrBeat (beatEditor.getText());

    const int added = session.addMarker (vexora::display::newMarkerAt (files[row].getFileNameWithoutExtension(), bar, beat, signals.hostBpm.load(), signals.hostTimeSig.load(), countInButton.getToggleState()));
    processorRef.getSync().announceMarkersChanged();

    // Consecutive adds step through the song in four-bar phrases.
    barEditor.setText (juce::String (bar + 4), false);
    beatEditor.setText ("1", false);

    rebuildMarkerList();

    // The new row comes into view.
    const int rowTop = 120 * added;
    const int viewTop = markerViewport.getViewPositionY();
    if (rowTop < viewTop || rowTop + 114 > viewTop + markerViewport.getViewHeight())
        markerViewport.setViewPosition (0, juce::jmax (0, rowTop + 114 - markerViewport.getViewHeight()));
}

void TempolisAudioProcessorEditor::doExportSetlist()
{
    fileChooser = std::make_unique<juce::FileChooser> ("Export Setlist",
                                                       juce::File::getSpecialLocation (juce::File::userDesktopDirectory),
                                                       "*.xml");
    const auto chooserFlags = juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles
                              | juce::FileBrowserComponent::warnAboutOverwriting;

    juce::Component::SafePointer<TempolisAudioProcessorEditor> safeThis (this);
    fileChooser->launchAsync (chooserFlags, [safeThis] (const juce::FileChooser& chooser)
                              {
                                  const auto file = chooser.getResult();
                                  if (safeThis == nullptr || file == juce::File())
                                      return;
                                  safeThis->setStatus (safeThis->processorRef.exportSetlist (file)); });
}

void TempolisAudioProcessorEditor::doImportSetlist()
{
    fileChooser = std::make_unique<juce::FileChooser> ("Import Setlist",
                                                       juce::File::getSpecialLocation (juce::File::userDesktopDirectory),
                                                       "*.xml");
    const auto chooserFlags = juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles;

    juce::Component::SafePointer<TempolisAudioProcessorEditor> safeThis (this);
    fileChooser->launchAsync (chooserFlags, [safeThis] (const juce::FileChooser& chooser)
                              {
                                  const auto file = chooser.getResult();
                                  if (safeThis == nullptr || file == juce::File())
                                      return;
                                  const auto line = safeThis->processorRef.importSetlist (file);
                                  safeThis->updateSongDisplay();
                                  safeThis->rebuildMarkerList();
                                  safeThis->setStatus (line); });
}

//==============================================================================
juce::Array<juce::File> TempolisAudioProcessorEditor::libraryFiles() const
{
    return processorRef.getSession().getLibraryFiles();
}

int TempolisAudioProcessorEditor::getNumRows()
{
    return libraryFiles().size();
}

juce::String TempolisAudioProcessorEditor::getNameForRow (int row)
{
    const auto files = libraryFiles();
    return juce::isPositiveAndBelow (row, files.size()) ? files[row].getFileNameWithoutExtension() : juce::String();
}

void TempolisAudioProcessorEditor::paintListBoxItem (int row, juce::Graphics& g, int width, int height, bool rowIsSelected)
{
    if (rowIsSelected)
    {
        g.fillAll (Colour (libraryRowSelected));
        g.fillAll (Colour (palette::withAlpha (palette::accent, 0x26)));
    }

    drawText (g, getNameForRow (row), 10, 0, width - 12, height, 13.0f, false, Colour (rowIsSelected ? palette::accent : libraryRowText));
    g.setColour (Colour (libraryRowRule));
    g.fillRect (0, height - 1, width, 1);
}

void TempolisAudioProcessorEditor::listBoxItemDoubleClicked (int, const juce::MouseEvent&)
{
    addMarkerFromUI();
}

//==============================================================================
void TempolisAudioProcessorEditor::timerCallback()
{
    auto& session = processorRef.getSession();
    const auto& signals = session.signals();

    // Songs a MIDI program change switched to, and markers the processor's
    // timer re-timed or reassembled.
    if (const auto changes = processorRef.getProgramChangeCount(); changes != seenProgramChanges)
    {
        seenProgramChanges = changes;
        updateSongDisplay();
        rebuildMarkerList();
        setStatus (vexora::display::programChangeLine (session.getActiveSongName()));
    }
    if (const auto changes = processorRef.getMarkerChangeCount(); changes != seenMarkerChanges)
    {
        seenMarkerChanges = changes;
        rebuildMarkerList();
    }
    // Markers that changed meaning (a removal, a new setlist, another song):
    // the rows name other markers now.
    if (signals.markerGeneration.load() != shownMarkerGeneration)
    {
        const auto litName = juce::isPositiveAndBelow (shownCueIndex, (int) markerRows.size()) ? markerRows[(size_t) shownCueIndex]->nameLabel.getText() : juce::String();
        rebuildMarkerList();
        updateSongDisplay();

        // The lit cue moved to a new index with its marker (a removal before
        // it): it keeps its light, and no cue has started.
        if (const int cue = signals.lastCueIndex.load(); litName.isNotEmpty() && cue != shownCueIndex
                                                         && juce::isPositiveAndBelow (cue, (int) markerRows.size())
                                                         && markerRows[(size_t) cue]->nameLabel.getText() == litName)
        {
            shownCueIndex = cue;
            markerRows[(size_t) cue]->highlighted = true;
        }
    }

    // The cue that started last.
    if (const int cue = signals.lastCueIndex.load(); cue != shownCueIndex)
    {
        if (juce::isPositiveAndBelow (shownCueIndex, (int) markerRows.size()) && markerRows[(size_t) shownCueIndex]->highlighted)
        {
            markerRows[(size_t) shownCueIndex]->highlighted = false;
            markerRows[(size_t) shownCueIndex]->repaint();
        }

        const auto name = session.readShow ([cue] (const auto&, int, const std::vector<vexora::CueMarker>& markers)
                                            { return juce::isPositiveAndBelow (cue, (int) markers.size()) ? markers[(size_t) cue].name : juce::String(); });
        if (juce::isPositiveAndBelow (cue, (int) markerRows.size()))
        {
            markerRows[(size_t) cue]->highlighted = true;
            markerRows[(size_t) cue]->repaint();
        }
        if (name.isNotEmpty())
            setStatus (vexora::display::cueStartedLine (name));

        shownCueIndex = cue;
    }

    if (showLinkView)
        updateSyncStatus();

    const int beatsPerBar = signals.hostTimeSig.load();
    bpmLabel.setText (vexora::display::tempoText (signals.hostBpm.load(), beatsPerBar), juce::dontSendNotification);

    if (session.getActiveSongIndex() != shownSongIndex)
        updateSongDisplay();

    const auto state = processorRef.getSync().getLiveState();

    auto& comms = processorRef.getComms();
    mobileUrlLabel.setText (vexora::display::crewAddressText (comms.getMobileURL(), comms.getServer().getStartFailure()), juce::dontSendNotification);

    // What could not start (a taken port, no Avahi daemon): looked at about twice a second.
    if (--startFailureAgeTicks <= 0)
    {
        startFailureAgeTicks = 30;
        if (const auto line = startFailures.update (processorRef.getStartFailures()))
            setStatus (*line);
    }

    show (positionLabel, vexora::display::positionLine (state, beatsPerBar));

    const auto cueView = nextCue.update (state, juce::Time::currentTimeMillis());
    show (nextCueLabel, { cueView.name, cueView.nameColour });
    show (countdownLabel, { cueView.countdown, cueView.countdownColour });

    if (showLinkView)
    {
        updateShowLinkLog();
        for (int i = 0; i < 4; ++i)
            oscRows[(size_t) i].showLinkAnswered (processorRef.getShowLinks().getProPresenterLink (i).isConnected());
    }
}

void TempolisAudioProcessorEditor::updateSyncStatus()
{
    auto& sync = processorRef.getSync();

    if (! sync.isSlave())
    {
        // The machine's addresses change rarely: look them up about once a second.
        if (localAddress.isEmpty() || ++addressAgeTicks >= 60)
        {
            localAddress = vexora::display::pickLocalAddress (vexora::display::machineIpv4Addresses());
            addressAgeTicks = 0;
        }
        if (const auto failure = sync.getRelay().getStartFailure(); failure.isNotEmpty())
        {
            show (syncInfoLabel, { failure, vexora::statuscolours::red });
            return;
        }

        auto line = vexora::synccontrols::masterLine (sync, localAddress, juce::Time::getMillisecondCounter());
        line.text << "\n"
                  << processorRef.getCloud().syncLine();
        show (syncInfoLabel, line);
        return;
    }

    const bool connected = sync.getClient().connected.load();
    show (syncInfoLabel, vexora::synccontrols::followerLine (sync));

    if (const auto text = vexora::display::slaveConnectText (connected); slaveConnectButton.getButtonText() != text)
        slaveConnectButton.setButtonText (text);
}

void TempolisAudioProcessorEditor::updateShowLinkLog()
{
    auto latest = processorRef.getShowLinks().getLog();

    const bool same = latest.size() == showLinkLog.size() && (latest.empty() || latest.front().timeMs == showLinkLog.front().timeMs);
    if (same)
        return;

    showLinkLog = std::move (latest);
    repaint();
}

//==============================================================================
void TempolisAudioProcessorEditor::resized()
{
    const int W = getWidth();
    const int H = getHeight();
    const int S = (W - 68) / 2;

    logoLabel.setBounds (24, 10, 260, 38);
    subtitleLabel.setBounds (24, 44, 360, 18);
    setlistHeading.setBounds (34, 88, 60, 16);
    songCounterLabel.setBounds (98, 88, 60, 16);
    showLinkButton.setBounds (168, 87, 86, 20);
    muteButton.setBounds (260, 87, 100, 20);
    renameSongButton.setBounds (W - 186, 87, 48, 20);
    exportButton.setBounds (W - 134, 87, 48, 20);
    importButton.setBounds (W - 82, 87, 48, 20);
    prevButton.setBounds (34, 114, 46, 36);
    songNameLabel.setBounds (86, 114, W - 310, 36);
    nextButton.setBounds (W - 216, 114, 46, 36);
    addSongButton.setBounds (W - 164, 114, 40, 36);
    removeSongButton.setBounds (W - 118, 114, 40, 36);
    nextCueLabel.setBounds (36, 196, W - 250, 42);
    countdownLabel.setBounds (W - 210, 196, 174, 42);
    positionLabel.setBounds (36, 240, W - 72, 24);
    mobileUrlLabel.setBounds (36, 266, W - 72, 16);
    libraryHeading.setBounds (34, 312, 100, 16);
    libraryList.setBounds (34, 332, W - 232, 218);
    barLabel.setBounds (W - 190, 328, 68, 16);
    barEditor.setBounds (W - 190, 344, 68, 34);
    beatLabel.setBounds (W - 114, 328, 68, 16);
    beatEditor.setBounds (W - 114, 344, 68, 34);
    bpmLabel.setBounds (W - 190, 390, 152, 24);
    countInButton.setBounds (W - 190, 420, 152, 28);
    addCueButton.setBounds (W - 190, 456, 152, 36);
    dragToDawButton.setBounds (W - 190, 498, 152, 30);
    leadBeatsLabel.setBounds (34, 584, 140, 16);
    leadBeatsSlider.setBounds (34, 600, S - 8, 32);
    cueVolumeLabel.setBounds (S + 42, 584, 140, 16);
    cueVolumeSlider.setBounds (S + 42, 600, S - 4, 32);

    markerViewport.setBounds (20, 704, W - 40, H - 740);
    markerListContent.setSize (juce::jmax (0, markerViewport.getWidth() - 10), juce::jmax (H - 740, (int) markerRows.size() * 120));
    for (size_t i = 0; i < markerRows.size(); ++i)
        markerRows[i]->setBounds (0, 120 * (int) i, markerListContent.getWidth(), 114);

    for (int i = 0; i < 4; ++i)
        oscRows[(size_t) i].setBounds (28, 354 + 52 * i, W - 56, 48);

    nimbrelLabel.setBounds (86, 574, 0, 0);
    syncModeBox.setBounds (86, 574, 110, 18);
    syncInfoLabel.setBounds (206, 574, W - 242, 18);
    masterLabel.setBounds (36, 598, 56, 18);
    masterSourceBox.setBounds (92, 598, 120, 18);
    masterAddressEditor.setBounds (36, 622, W - 142, 24);
    slaveConnectButton.setBounds (W - 102, 622, 66, 24);
    showCodeEditor.setBounds (36, 598, 110, 24);
    newCodeButton.setBounds (150, 598, 50, 24);
    nimbrelModeBox.setBounds (204, 598, 120, 24);
    connectButton.setBounds (W - 102, 598, 66, 24);

    statusLabel.setBounds (20, H - 30, W - 340, 24);
    // Below the sync row on a master; a follower's master rows take that place.
    stageControlPanel.setBounds (28, masterLabel.isVisible() ? 652 : 600, W - 56, vexora::StageControlPanel::preferredHeight);
}

void TempolisAudioProcessorEditor::paint (juce::Graphics& g)
{
    const int W = getWidth();
    const int H = getHeight();
    const auto accent = Colour (palette::accent);
    const auto dim = Colour (palette::dimText);

    g.fillAll (Colour (palette::background));

    // Header band with the version badge.
    g.setColour (Colour (palette::raised));
    g.fillRect (0, 0, W, 68);
    rule (g, 0, 68, W, Colour (palette::border));
    rule (g, 0, 67, W, Colour (palette::withAlpha (palette::accent, 0x80)));

    const juce::Rectangle<float> badge ((float) W - 146.0f, 22.0f, 122.0f, 24.0f);
    g.setColour (Colour (palette::withAlpha (palette::accent, 0x1f)));
    g.fillRoundedRectangle (badge, 12.0f);
    g.setColour (Colour (palette::withAlpha (palette::accent, 0x66)));
    g.drawRoundedRectangle (badge, 12.0f, 0.5f);
    drawText (g, "TEMPOLIS " + productVersion, W - 146, 22, 122, 24, 10.0f, true, accent, juce::Justification::centred);

    // Setlist and status panels.
    drawPanel (g, { 20.0f, 80.0f, (float) W - 40.0f, 78.0f }, 10.0f, palette::raised);
    drawPanel (g, { 20.0f, 170.0f, (float) W - 40.0f, 120.0f }, 10.0f, palette::raised);
    drawText (g, "NEXT CUE", 36, 178, 90, 14, 9.0f, true, dim);
    rule (g, 36, 232, W - 72, Colour (palette::border));
    drawText (g, "MOBILE", W - 90, 178, 54, 14, 9.0f, true, Colour (palette::withAlpha (palette::dimText, 0x66)), juce::Justification::centredRight);

    if (! showLinkView)
    {
        drawPanel (g, { 20.0f, 304.0f, (float) W - 40.0f, 258.0f }, 10.0f, palette::raised);
        drawPanel (g, { (float) W - 198.0f, 322.0f, 162.0f, 226.0f }, 8.0f, palette::panel);
        drawPanel (g, { 20.0f, 574.0f, (float) W - 40.0f, 90.0f }, 10.0f, palette::raised);
    }
    else
    {
        drawPanel (g, { 20.0f, 304.0f, (float) W - 40.0f, 410.0f }, 10.0f, palette::raised);
        drawText (g, "SHOWLINK", 36, 312, 200, 18, 11.0f, true, Colour (palette::amber));
        drawText (g, "OSC OUTPUT", 130, 312, 200, 18, 11.0f, true, Colour (palette::withAlpha (palette::dimText, 0x66)));
        rule (g, 36, 334, W - 72, Colour (palette::border));

        const auto caption = Colour (palette::withAlpha (palette::dimText, 0x80));
        drawText (g, "ON", 36, 338, 28, 12, 8.0f, false, caption);
        drawText (g, "SYSTEM", 72, 338, 78, 12, 8.0f, false, caption);
        // Over the columns of the target rows.
        drawText (g, "IP", 189, 338, 50, 12, 8.0f, false, caption);
        drawText (g, "PORT", 407, 338, 44, 12, 8.0f, false, caption);
        drawText (g, "ADDRESS", 455, 338, 130, 12, 8.0f, false, caption);

        rule (g, 36, 566, W - 72, Colour (palette::border));
        drawText (g, "SYNC", 36, 572, 50, 16, 9.0f, true, Colour (palette::withAlpha (palette::accent, 0xb2)));

        rule (g, 36, 644, W - 72, Colour (palette::border));
        drawText (g, "LAST FIRED", 36, 650, 100, 14, 8.0f, true, Colour (palette::withAlpha (palette::amber, 0x80)));

        if (showLinkLog.empty())
        {
            drawText (g, "No cues fired this session", 36, 668, W - 72, 14, 9.0f, false, Colour (palette::withAlpha (palette::dimText, 0x40)));
        }
        else
        {
            for (size_t i = 0; i < juce::jmin ((size_t) 3, showLinkLog.size()); ++i)
                drawText (g, vexora::display::lastFiredLine (showLinkLog[i]), 36, 668 + 15 * (int) i, W - 72, 13, 9.0f, false, Colour (palette::withAlpha (palette::text, i == 0 ? 0xcc : 0x66)));
        }
    }

    // The ShowLink panel reaches down to the marker list, and its last-fired
    // lines take the place of the marker list's heading.
    if (! showLinkView)
    {
        drawText (g, "ASSIGNED CUES", 24, 682, 200, 18, 10.0f, true, accent);
        rule (g, 20, 700, W - 40, Colour (palette::border));
    }
    rule (g, 0, H - 30, W, Colour (palette::border));

    drawText (g, footerText, 20, H - 26, W - 40, 18, 9.0f, false, Colour (palette::withAlpha (palette::dimText, 0x59)), juce::Justification::centredRight);
}

void TempolisAudioProcessorEditor::paintOverChildren (juce::Graphics& g)
{
    // Where the keyboard is: an accent outline around the focused control
    // (text entries draw their own).
    auto* focused = juce::Component::getCurrentlyFocusedComponent();
    if (focused == nullptr || focused == this || ! isParentOf (focused) || ! focused->isShowing()
        || dynamic_cast<juce::TextEditor*> (focused) != nullptr)
        return;

    const auto area = getLocalArea (focused, focused->getLocalBounds()).toFloat().expanded (1.5f);
    g.setColour (Colour (palette::accent));
    g.drawRoundedRectangle (area, 4.0f, 1.5f);
}

void TempolisAudioProcessorEditor::focusGainedOrLost()
{
    repaint();
}
