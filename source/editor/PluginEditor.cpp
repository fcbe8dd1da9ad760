/*
 * Builds the plugin's main window: a header, the setlist strip, a status area, a lower half that
 * switches between the cue library and the ShowLink view, the marker list of the active song, and
 * a status line. The constructor styles and wires every control, restores the saved height, scans
 * the library and builds the marker rows. From then on a timer polls the processor's change
 * counters and atomic signals: it rebuilds the marker list or song display when they move, lights
 * the last started cue, and looks for start failures and library changes at slower periods. Marker
 * rows are always rebuilt whole after their pending edits are applied. Everything is laid out at
 * one fixed design width and scaled down with a transform when the window is shorter than the
 * layout.
 */
#include "PluginEditor.h"

#include "EditorStyle.h"
#include "engine/display/Palette.h"
#include "engine/display/Readability.h"

namespace
{
using juce::Colour;
namespace palette = vexora::palette;
namespace look = vexora::display::look;
using vexora::style::describe;

const juce::String productVersion { "v" JucePlugin_VersionString };
const juce::String makerName { "Vexora" };
const juce::String footerText { juce::String::fromUTF8 ("\xc2\xa9 2026  Vexora  \xc2\xb7  vexora.audio") };

constexpr juce::uint32 plainButtonFace = 0xff1a1a20;
constexpr juce::uint32 greenButtonFace = 0xff003322;
constexpr juce::uint32 blueButtonFace = 0xff001133;
constexpr juce::uint32 redButtonFace = 0xff2a1a1a;
constexpr juce::uint32 amberButtonFace = 0xff221a00;
constexpr juce::uint32 libraryRowSelected = 0xff003322;
constexpr juce::uint32 libraryRowRule = 0xff1e1e22;

constexpr juce::uint32 startFailureCheckMs = 500; ///< how often what could not start is looked at
constexpr juce::uint32 libraryCheckMs = 2000;     ///< how often the library folders are looked at

// Where the lower half begins, and the marker list in each view.
constexpr int lowerTop = 318;
// The library panels end at 678 (lowerTop + 270 + 90); the list starts below them, under the
// ASSIGNED CUES caption drawn 22 pixels above it. In the ShowLink view the list follows that
// view's height with an 8-pixel gap.
constexpr int markerTopLibrary = 704;
constexpr int markerTopShowLink = lowerTop + ShowLinkView::preferredHeight + 8;
constexpr int bottomBand = 36; ///< the status line's band and the gap above it

// Returns true at most once per period and records when. A lastMs of 0 means "never looked", so
// the first call always passes; jmax keeps a counter reading of 0 from being stored as that
// marker. Unsigned subtraction keeps the test right across the counter's wrap. Example: period
// 500, last 1000, now 1300 gives false; now 1500 gives true and stores 1500.
bool since (juce::uint32& lastMs, juce::uint32 periodMs)
{
    const auto now = juce::Time::getMillisecondCounter();
    if (lastMs != 0 && now - lastMs < periodMs)
        return false;
    lastMs = juce::jmax (1u, now);
    return true;
}
} // namespace

//==============================================================================
juce::Font TempolisAudioProcessorEditor::futura (float height, bool bold)
{
    return vexora::style::font (height, bold);
}

TempolisAudioProcessorEditor::TempolisAudioProcessorEditor (TempolisAudioProcessor& p)
    : AudioProcessorEditor (p)
    , processorRef (p)
    , statusArea (p)
    , showLink (p)
    , songStrip (p.getSession())
    , stemDrag (p, dragToDawButton, dragInProgress, [this] (const vexora::StatusLine& line)
                { setStatus (line); })
{
    using vexora::style::button;
    using vexora::style::label;
    auto& self = *this;
    // The window's look and feel is detached again in the destructor, before the lookAndFeel
    // member is destroyed.
    setLookAndFeel (&lookAndFeel);

    auto& session = processorRef.getSession();

    // Header and setlist strip --------------------------------------------------
    label (self, logoLabel, "Vexora", 30.0f, true, palette::accent);
    label (self, subtitleLabel, "Tempolis  |  " + makerName + "  |  " + productVersion, 12.0f, false, palette::dimText);
    label (self, setlistHeading, "SETLIST", 11.0f, true, palette::accent);
    label (self, songCounterLabel, {}, 11.0f, false, palette::dimText);

    label (self, songNameLabel, {}, 19.0f, true, palette::text);
    songNameLabel.setColour (juce::Label::textWhenEditingColourId, Colour (palette::text));
    songNameLabel.setColour (juce::Label::backgroundWhenEditingColourId, Colour (0xff1e1e28));
    songNameLabel.setColour (juce::Label::outlineWhenEditingColourId, Colour (palette::accent));
    // A double click opens the editor, and losing the focus discards what was typed, so only
    // Return renames.
    songNameLabel.setEditable (false, true, true);
    songNameLabel.onTextChange = [this]
    { onSongNameEdited(); };
    // The label's text editor is made anew each time it opens, so its screen-reader name is set on
    // every showing.
    songNameLabel.onEditorShow = [this]
    {
        if (auto* entry = songNameLabel.getCurrentTextEditor())
        {
            entry->setTitle ("Song name");
            entry->setDescription ("Type the song's name; Return keeps it, Escape cancels.");
        }
    };

    button (self, prevButton, "PREV", plainButtonFace, palette::text);
    button (self, nextButton, "NEXT", plainButtonFace, palette::text);
    button (self, addSongButton, "ADD", greenButtonFace, palette::accent);
    button (self, removeSongButton, "REM", redButtonFace, palette::red);
    button (self, renameSongButton, "REN", plainButtonFace, palette::dimText);
    button (self, exportButton, "EXP", blueButtonFace, palette::blue);
    button (self, importButton, "IMP", blueButtonFace, palette::blue);
    button (self, midiImportButton, "MIDI", blueButtonFace, palette::blue);

    // The song display and the marker rows both follow the active song, so every switch refreshes
    // both; PREV and NEXT refresh only when the strip actually moved.
    const auto songChanged = [this]
    {
        updateSongDisplay();
        rebuildMarkerList();
    };
    prevButton.onClick = [this, songChanged]
    {
        if (songStrip.previous())
            songChanged();
    };
    nextButton.onClick = [this, songChanged]
    {
        if (songStrip.next())
            songChanged();
    };
    addSongButton.onClick = [this, songChanged]
    {
        songStrip.add();
        songChanged();
        // A new song opens its name editor at once, so it can be named right away.
        songNameLabel.showEditor();
    };
    removeSongButton.onClick = [this, songChanged]
    {
        const auto line = songStrip.remove();
        songChanged();
        // The remove result is shown after songChanged(), because rebuildMarkerList sets its own
        // cue-count status line that would otherwise cover it.
        setStatus (line);
    };
    renameSongButton.onClick = [this]
    { songNameLabel.showEditor(); };
    exportButton.onClick = [this]
    { doExportSetlist(); };
    importButton.onClick = [this]
    { doImportSetlist(); };
    midiImportButton.onClick = [this]
    { doImportMidiSections(); };
    // The alert is deleted by the modal manager when dismissed (the last enterModalState
    // argument). Replace returns 1 and calls answer (true), Append returns 2 and calls answer
    // (false), and Cancel returns 0 and calls nothing.
    askReplaceOrAppend = [this] (std::function<void (bool replace)> answer)
    {
        auto* question = new juce::AlertWindow ("Import MIDI sections",
                                                "Replace the song's cues with the file's sections, or add the sections to them?",
                                                juce::MessageBoxIconType::QuestionIcon,
                                                this);
        question->addButton ("Replace", 1);
        question->addButton ("Append", 2);
        question->addButton ("Cancel", 0);
        question->enterModalState (true, juce::ModalCallbackFunction::create ([answer] (int result)
                                                                              {
                                                                                  if (result != 0)
                                                                                      answer (result == 1); }),
                                   true);
    };

    // Status panel and the ShowLink view -------------------------------------------
    addAndMakeVisible (statusArea);
    // addChildComponent adds the ShowLink view hidden; the library view shows first, and
    // toggleShowLinkView swaps the two.
    addChildComponent (showLink);

    // Library view ----------------------------------------------------------------
    label (self, libraryHeading, "LIBRARY", 12.0f, true, palette::accent);

    libraryList.setModel (this);
    libraryList.setRowHeight (26);
    libraryList.setOutlineThickness (1);
    libraryList.setColour (juce::ListBox::backgroundColourId, Colour (palette::panel));
    libraryList.setColour (juce::ListBox::outlineColourId, Colour (palette::border));
    libraryList.getVerticalScrollBar().setColour (juce::ScrollBar::thumbColourId, Colour (palette::border));
    addAndMakeVisible (libraryList);
    label (self, libraryEmptyLabel, {}, 12.0f, false, palette::dimText, juce::Justification::topLeft);
    // The empty-library hint lies over the list and lets clicks pass through to it.
    libraryEmptyLabel.setInterceptsMouseClicks (false, false);
    libraryEmptyLabel.setMinimumHorizontalScale (1.0f);

    label (self, barLabel, "BAR", 11.0f, false, palette::dimText);
    vexora::style::entry (self, barEditor, 16.0f, false, palette::field, palette::text);
    barEditor.setJustification (juce::Justification::centred);
    barEditor.setText ("1", false);
    // Bar accepts up to four digits and beat up to two, so readBarOrBeat only ever sees digit
    // strings, possibly empty.
    barEditor.setInputRestrictions (4, "0123456789");
    label (self, beatLabel, "BEAT", 11.0f, false, palette::dimText);
    vexora::style::entry (self, beatEditor, 16.0f, false, palette::field, palette::text);
    beatEditor.setJustification (juce::Justification::centred);
    beatEditor.setText ("1", false);
    beatEditor.setInputRestrictions (2, "0123456789");
    label (self, bpmLabel, "-- BPM", 12.0f, false, palette::accent, juce::Justification::centred);

    button (self, countInButton, "2 3 4", greenButtonFace, palette::dimText);
    countInButton.setClickingTogglesState (true);
    countInButton.setToggleState (true, juce::dontSendNotification);
    countInButton.setColour (juce::TextButton::buttonOnColourId, Colour (greenButtonFace));
    countInButton.setColour (juce::TextButton::textColourOnId, Colour (palette::accent));
    // onStateChange fires on hover and press as well as on toggles, so the text and colours are
    // recomputed from the toggle state each time: on gives "2 3 4" in green, off gives "STAB" in
    // amber.
    countInButton.onStateChange = [this]
    {
        const bool on = countInButton.getToggleState();
        countInButton.setButtonText (on ? "2 3 4" : "STAB");
        countInButton.setColour (juce::TextButton::buttonColourId, Colour (on ? greenButtonFace : amberButtonFace));
        countInButton.setColour (juce::TextButton::textColourOffId, Colour (on ? palette::accent : palette::amber));
    };

    button (self, addCueButton, "+ ADD CUE", greenButtonFace, palette::accent);
    addCueButton.onClick = [this]
    { addMarkerFromUI(); };
    button (self, dragToDawButton, "DRAG TO DAW", blueButtonFace, palette::blue);
    // The window listens to the button's mouse events, so mouseDrag and mouseUp can tell stemDrag
    // about a drag; a plain click only shows the hint.
    dragToDawButton.addMouseListener (this, false);
    dragToDawButton.onClick = [this]
    {
        if (! stemDrag.isDragGesture())
            setStatus ({ "Hold & drag this button onto a DAW track", palette::blue });
    };

    label (self, leadBeatsLabel, "LEAD BEATS", 11.0f, false, palette::dimText);
    vexora::style::slider (self, leadBeatsSlider, palette::accent, 0xff003322);
    label (self, cueVolumeLabel, "CUE VOLUME", 11.0f, false, palette::dimText);
    vexora::style::slider (self, cueVolumeSlider, palette::blue, 0xff112244);
    // Each attachment keeps a slider and its parameter in step in both directions; the destructor
    // resets them before the sliders go.
    leadBeatsAttachment = std::make_unique<juce::AudioProcessorValueTreeState::SliderAttachment> (processorRef.getParameters(), "leadBeats", leadBeatsSlider);
    cueVolumeAttachment = std::make_unique<juce::AudioProcessorValueTreeState::SliderAttachment> (processorRef.getParameters(), "cueVolume", cueVolumeSlider);

    // Marker list ----------------------------------------------------------------
    markerViewport.setViewedComponent (&markerListContent, false);
    markerViewport.setScrollBarsShown (true, false);
    markerViewport.getVerticalScrollBar().setColour (juce::ScrollBar::thumbColourId, Colour (palette::border));
    addAndMakeVisible (markerViewport);

    // Status line -------------------------------------------------------------------
    label (self, statusLabel, vexora::display::libraryText (session.getLibraryStatus()), look::statusLine.size, false, look::statusLine.colour, juce::Justification::centredLeft);

    button (self, showLinkButton, "SHOWLINK", palette::panel, palette::dimText);
    showLinkButton.onClick = [this]
    { toggleShowLinkView(); };
    button (self, muteButton, "MUTE OUTPUT", palette::panel, palette::dimText);
    muteButton.setClickingTogglesState (true);
    muteButton.setColour (juce::TextButton::buttonOnColourId, Colour (0xff3a0a0a));
    muteButton.setColour (juce::TextButton::textColourOnId, Colour (palette::red));
    // The window shows the mute as the processor keeps it, also when reopened.
    muteButton.setToggleState (processorRef.getShowLinks().isMuted(), juce::dontSendNotification);
    muteButton.setButtonText (muteButton.getToggleState() ? "OUTPUT MUTED" : "MUTE OUTPUT");
    // This handler also runs on hover and press, so the processor is given the current state each
    // time, and the text changes only when it differs.
    muteButton.onStateChange = [this]
    {
        const bool muted = muteButton.getToggleState();
        processorRef.getShowLinks().setMuted (muted);
        if (const juce::String text (muted ? "OUTPUT MUTED" : "MUTE OUTPUT"); muteButton.getButtonText() != text)
            muteButton.setButtonText (text);
    };

    for (auto* c : std::initializer_list<juce::Component*> { &libraryList })
        c->setMouseClickGrabsKeyboardFocus (false);

    // Names for screen readers, and the order the keyboard visits the controls.
    describe (songNameLabel, "Song name", "The active song. Double-click or press REN to rename it.");
    describe (prevButton, "Previous song", "Switch to the song before this one in the setlist.");
    describe (nextButton, "Next song", "Switch to the song after this one in the setlist.");
    describe (addSongButton, "Add song", "Add a new song at the end of the setlist and name it.");
    describe (removeSongButton, "Remove song", "Remove the active song from the setlist.");
    describe (renameSongButton, "Rename song", "Type a new name for the active song.");
    describe (exportButton, "Export setlist", "Save the setlist to a file.");
    describe (importButton, "Import setlist", "Replace the setlist with one from a file.");
    describe (midiImportButton, "Import MIDI sections", "Make the active song's cues from the markers of a Standard MIDI File.");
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

    // Explicit orders from 1 set the Tab sequence: the header controls first, then the library
    // controls, the ShowLink view and the marker list.
    int order = 1;
    for (auto* c : std::initializer_list<juce::Component*> { &prevButton, &songNameLabel, &nextButton, &addSongButton, &removeSongButton, &showLinkButton, &muteButton, &renameSongButton, &exportButton, &importButton, &midiImportButton, &libraryList, &barEditor, &beatEditor, &countInButton, &addCueButton, &dragToDawButton, &leadBeatsSlider, &cueVolumeSlider, &showLink, &markerViewport })
        c->setExplicitFocusOrder (order++);
    setFocusContainerType (FocusContainerType::keyboardFocusContainer);
    setWantsKeyboardFocus (true); // Tab from the window moves into its controls
    setTitle ("Vexora Tempolis");

    // The height the window had last time; 640 wide always.
    const int savedHeight = processorRef.getEditorHeight();
    setResizable (true, true);
    setResizeLimits (windowWidth, smallestHeight, windowWidth, tallestHeight);
    // A saved height of 0 or less means none was stored, so the default windowHeight is used; any
    // height is clamped to the resize limits.
    setSize (windowWidth, juce::jlimit (smallestHeight, tallestHeight, savedHeight > 0 ? savedHeight : windowHeight));
    // Set only after setSize, so the resized() that the first setSize triggers does not write a
    // height back to the processor.
    sizeSettled = true;

    // The library, the setlist and the markers as they are now.
    session.scanLibrary();
    // The signature is taken right after the scan, so rescanLibraryIfChanged scans again only when
    // the folders differ from this state.
    librarySignature = vexora::CueLibrary::folderSignature (processorRef.getOptions().libraryRoots);
    libraryList.updateContent();

    updateSongDisplay();
    rebuildMarkerList();
    // A window opens on what the library holds (the cue count follows changes).
    showLibraryStatus();

    // The counters are marked as seen, so the first timer tick does not rebuild for changes made
    // before the window opened.
    seenProgramChanges = processorRef.getProgramChangeCount();
    seenMarkerChanges = processorRef.getMarkerChangeCount();

    juce::Desktop::getInstance().addFocusChangeListener (this);
    startTimer (idleTimerPeriodMs);
}

TempolisAudioProcessorEditor::~TempolisAudioProcessorEditor()
{
    // The timer stops first so no tick runs while members are being torn down.
    stopTimer();
    juce::Desktop::getInstance().removeFocusChangeListener (this);
    // The list's model is this window, so the list is detached from it before the window goes.
    libraryList.setModel (nullptr);
    // Hiding the label editor with discard keeps a half-typed name from renaming the song while
    // the window closes.
    songNameLabel.hideEditor (true);
    leadBeatsAttachment.reset();
    cueVolumeAttachment.reset();
    setLookAndFeel (nullptr);
}

//==============================================================================
void TempolisAudioProcessorEditor::setStatus (const vexora::StatusLine& line)
{
    vexora::style::show (statusLabel, line);
}

void TempolisAudioProcessorEditor::showLibraryStatus()
{
    const auto& session = processorRef.getSession();
    const auto text = vexora::display::libraryText (session.getLibraryStatus());
    const auto font = statusLabel.getFont();
    const auto width = (float) statusLabel.getWidth();
    // elideMiddle shortens the text until the label's font measures it no wider than the label.
    setStatus ({ vexora::display::elideMiddle (text, [&font, width] (const juce::String& t)
                                               { return font.getStringWidthFloat (t) <= width; }),
                 palette::dimText });

    const bool empty = session.getLibraryFiles().isEmpty();
    libraryEmptyLabel.setText (empty ? vexora::display::emptyLibraryText (vexora::CueLibrary::recordingsFolder (processorRef.getOptions().libraryRoots)) : juce::String(),
                               juce::dontSendNotification);
    // The hint shows only for an empty library while the library view is showing.
    libraryEmptyLabel.setVisible (empty && libraryList.isVisible());
}

void TempolisAudioProcessorEditor::rescanLibraryIfChanged()
{
    // Only a changed folder signature triggers a rescan, which then refreshes the list, its empty
    // hint and the status line.
    auto signature = vexora::CueLibrary::folderSignature (processorRef.getOptions().libraryRoots);
    if (signature == librarySignature)
        return;

    librarySignature = std::move (signature);
    processorRef.getSession().scanLibrary();
    libraryList.updateContent();
    libraryList.repaint();
    showLibraryStatus();
}

//==============================================================================
void TempolisAudioProcessorEditor::toggleShowLinkView()
{
    // open and library are opposites: one flag hides the library controls and shows the ShowLink
    // view, or the reverse.
    const bool open = ! showLink.isVisible();
    const bool library = ! open;

    for (auto* c : std::initializer_list<juce::Component*> { &libraryHeading, &libraryList, &barLabel, &barEditor, &beatLabel, &beatEditor, &bpmLabel, &countInButton, &addCueButton, &dragToDawButton, &leadBeatsLabel, &leadBeatsSlider, &cueVolumeLabel, &cueVolumeSlider })
        c->setVisible (library);
    // The hint comes back only if it holds text, which showLibraryStatus sets only for an empty
    // library.
    libraryEmptyLabel.setVisible (library && libraryEmptyLabel.getText().isNotEmpty());
    showLink.setVisible (open);

    showLinkButton.setColour (juce::TextButton::buttonColourId, Colour (open ? amberButtonFace : plainButtonFace));
    showLinkButton.setColour (juce::TextButton::textColourOffId, Colour (open ? palette::amber : palette::dimText));

    // The view is ticked once on opening, so it shows current state before the next timer tick.
    if (open)
        showLink.tick();
    resized(); // the marker list sits lower under the ShowLink view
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
    // shownSongIndex lets the timer notice a song switch made elsewhere and refresh only then.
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

    // Clearing markerRows destroys the rows; this is why their pending edits were applied just
    // above.
    markerRows.clear();
    markerListContent.removeAllChildren();

    // The markers' settings (not their audio) in the generation they are read in.
    auto& session = processorRef.getSession();
    // The settings copies and the generation are taken together inside one readShow call, so the
    // rows and shownMarkerGeneration describe the same markers.
    auto [markers, generation] = session.readShow ([&session] (const auto&, int, const std::vector<vexora::CueMarker>& live)
                                                   {
                                                       std::vector<vexora::CueMarker> copies;
                                                       copies.reserve (live.size());
                                                       for (const auto& m : live)
                                                           copies.push_back (vexora::display::settingsOf (m));
                                                       return std::make_pair (std::move (copies), session.signals().markerGeneration.load()); });
    shownMarkerGeneration = generation;

    const auto count = (int) markers.size();
    // The content is at least as tall as the viewport and 10 pixels narrower, leaving room for the
    // vertical scrollbar.
    markerListContent.setSize (juce::jmax (0, markerViewport.getWidth() - 10), juce::jmax (markerViewport.getHeight(), count * markerRowPitch));

    for (int i = 0; i < count; ++i)
    {
        auto row = std::make_unique<MarkerRow> (processorRef, i);
        row->showMarker (markers[(size_t) i], generation);
        // The highlight goes by index only; the timer moves it when a removal shifted the lit
        // marker.
        row->highlighted = i == shownCueIndex;
        row->setBounds (0, markerRowPitch * i, markerListContent.getWidth(), MarkerRow::height);
        markerListContent.addAndMakeVisible (*row);
        markerRows.push_back (std::move (row));
    }

    setStatus ({ vexora::display::cueCountText (count), palette::dimText });
}

void TempolisAudioProcessorEditor::mouseDrag (const juce::MouseEvent& e)
{
    // Only a press that has actually moved counts as a drag, so a plain click reaches the button's
    // onClick hint instead.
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
    if (libraryFiles().isEmpty())
    {
        // Nothing to add yet: say where recordings go and how to get voices.
        setStatus (vexora::display::noRecordingsLine (vexora::CueLibrary::recordingsFolder (processorRef.getOptions().libraryRoots)));
        return;
    }

    const auto selected = libraryList.getSelectedRows();
    if (selected.isEmpty())
    {
        setStatus ({ "Select a recording in the library first", palette::amber });
        return;
    }

    // Guards against a selected row that no longer names a file, since the file list is read again
    // here.
    const int row = selected[0]; // the lowest selected row
    const auto files = libraryFiles();
    if (! juce::isPositiveAndBelow (row, files.size()))
        return;

    auto& session = processorRef.getSession();
    const auto& signals = session.signals();
    const int bar = vexora::display::readBarOrBeat (barEditor.getText());
    const int beat = vexora::display::readBarOrBeat (beatEditor.getText());

    // addMarker returns the new marker's index, used below to scroll its row into view; the
    // processor's sync object is told the markers changed.
    const int added = session.addMarker (vexora::display::newMarkerAt (files[row].getFileNameWithoutExtension(), bar, beat, signals.hostBpm.load(), signals.hostTimeSig.load(), countInButton.getToggleState()));
    processorRef.getSync().announceMarkersChanged();

    // Consecutive adds step through the song in four-bar phrases.
    barEditor.setText (juce::String (bar + 4), false);
    beatEditor.setText ("1", false);

    // Example: if the new row at index 3 ends below the visible part, the view scrolls so that the
    // row's bottom edge meets the viewport's bottom edge.
    rebuildMarkerList();

    // The new row comes into view.
    const int rowTop = markerRowPitch * added;
    const int rowBottom = rowTop + MarkerRow::height;
    const int viewTop = markerViewport.getViewPositionY();
    if (rowTop < viewTop || rowBottom > viewTop + markerViewport.getViewHeight())
        markerViewport.setViewPosition (0, juce::jmax (0, rowBottom - markerViewport.getViewHeight()));
}

void TempolisAudioProcessorEditor::chooseFile (const juce::String& title,
                                               juce::File::SpecialLocationType folder,
                                               const juce::String& patterns,
                                               int modeFlags,
                                               std::function<void (TempolisAudioProcessorEditor&, const juce::File&)> onChosen)
{
    // The chooser is kept in a member because launchAsync returns at once and the chooser must
    // live until its callback runs.
    fileChooser = std::make_unique<juce::FileChooser> (title, juce::File::getSpecialLocation (folder), patterns);

    // The choice is dropped if the window closed while the dialog was open, or if no file was
    // chosen.
    juce::Component::SafePointer<TempolisAudioProcessorEditor> safeThis (this);
    fileChooser->launchAsync (modeFlags | juce::FileBrowserComponent::canSelectFiles,
                              [safeThis, onChosen = std::move (onChosen)] (const juce::FileChooser& chooser)
                              {
                                  const auto file = chooser.getResult();
                                  if (safeThis != nullptr && file != juce::File())
                                      onChosen (*safeThis, file); });
}

void TempolisAudioProcessorEditor::doExportSetlist()
{
    chooseFile ("Export Setlist", juce::File::userDesktopDirectory, "*.xml", juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::warnAboutOverwriting, [] (TempolisAudioProcessorEditor& e, const juce::File& file)
                { e.setStatus (e.processorRef.exportSetlist (file)); });
}

void TempolisAudioProcessorEditor::doImportSetlist()
{
    // The refreshes come before the result line, which would otherwise be covered by the cue count
    // that rebuildMarkerList shows.
    chooseFile ("Import Setlist", juce::File::userDesktopDirectory, "*.xml", juce::FileBrowserComponent::openMode, [] (TempolisAudioProcessorEditor& e, const juce::File& file)
                {
                    const auto line = e.processorRef.importSetlist (file);
                    e.updateSongDisplay();
                    e.rebuildMarkerList();
                    e.setStatus (line); });
}

void TempolisAudioProcessorEditor::doImportMidiSections()
{
    chooseFile ("Import Sections from a MIDI File", juce::File::userHomeDirectory, "*.mid;*.midi;*.smf", juce::FileBrowserComponent::openMode, [] (TempolisAudioProcessorEditor& e, const juce::File& file)
                {
                    // A second SafePointer guards the Replace or Append answer, which arrives
                    // later still.
                    juce::Component::SafePointer<TempolisAudioProcessorEditor> safe (&e);
                    e.askReplaceOrAppend ([safe, file] (bool replace)
                                          {
                                              if (safe != nullptr)
                                                  safe->importMidiSections (file, replace); }); });
}

void TempolisAudioProcessorEditor::importMidiSections (const juce::File& file, bool replace)
{
    const auto line = processorRef.importSectionsFromMidiFile (file, replace);
    // The rebuild comes before the status line so the import result, not the cue count, stays
    // shown.
    rebuildMarkerList();
    setStatus (line);
}

//==============================================================================
juce::Array<juce::File> TempolisAudioProcessorEditor::libraryFiles() const
{
    return processorRef.getSession().getLibraryFiles();
}

int TempolisAudioProcessorEditor::getNumRows()
{
    // The library is read again on each call, so the row count follows rescans.
    return libraryFiles().size();
}

juce::String TempolisAudioProcessorEditor::getNameForRow (int row)
{
    const auto files = libraryFiles();
    // Out-of-range rows get an empty name instead of failing.
    return juce::isPositiveAndBelow (row, files.size()) ? files[row].getFileNameWithoutExtension() : juce::String();
}

void TempolisAudioProcessorEditor::paintListBoxItem (int row, juce::Graphics& g, int width, int height, bool rowIsSelected)
{
    if (rowIsSelected)
    {
        g.fillAll (Colour (libraryRowSelected));
        // The translucent accent tint is laid over the solid selected face.
        g.fillAll (Colour (palette::withAlpha (palette::accent, 0x26)));
    }

    vexora::style::drawText (g, getNameForRow (row), { 10, 0, width - 12, height }, look::libraryRow.size, false, rowIsSelected ? palette::accent : look::libraryRow.colour);
    g.setColour (Colour (libraryRowRule));
    g.fillRect (0, height - 1, width, 1);
}

void TempolisAudioProcessorEditor::listBoxItemDoubleClicked (int, const juce::MouseEvent&)
{
    // The row index is not used: addMarkerFromUI adds whichever row is selected, which a double
    // click has already made the clicked one.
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
        // The lit row's name is read before the rebuild destroys the rows.
        const auto litName = juce::isPositiveAndBelow (shownCueIndex, (int) markerRows.size()) ? markerRows[(size_t) shownCueIndex]->nameLabel.getText() : juce::String();
        rebuildMarkerList();
        updateSongDisplay();

        // The lit cue moved to a new index with its marker (a removal before
        // it): it keeps its light, and no cue has started.
        if (const int cue = signals.lastCueIndex.load(); litName.isNotEmpty() && cue != shownCueIndex
                                                         && juce::isPositiveAndBelow (cue, (int) markerRows.size())
                                                         && markerRows[(size_t) cue]->nameLabel.getText() == litName)
        {
            // With shownCueIndex moved here, the check below sees no change and shows no "cue
            // started" line.
            shownCueIndex = cue;
            markerRows[(size_t) cue]->highlighted = true;
        }
    }

    // The cue that started last.
    if (const int cue = signals.lastCueIndex.load(); cue != shownCueIndex)
    {
        // The old row loses its light only if it still has it and still exists. A negative or
        // out-of-range cue lights nothing.
        if (juce::isPositiveAndBelow (shownCueIndex, (int) markerRows.size()) && markerRows[(size_t) shownCueIndex]->highlighted)
        {
            markerRows[(size_t) shownCueIndex]->highlighted = false;
            markerRows[(size_t) shownCueIndex]->repaint();
        }

        // The name comes from the live markers, so a started cue still gets its status line even
        // when it has no row.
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

    const int beatsPerBar = signals.hostTimeSig.load();
    bpmLabel.setText (vexora::display::tempoText (signals.hostBpm.load(), beatsPerBar), juce::dontSendNotification);

    // A song switch that the counters above did not report still refreshes the display.
    if (session.getActiveSongIndex() != shownSongIndex)
        updateSongDisplay();

    // What could not start (a taken port, no Avahi daemon), and recordings
    // added or removed: looked at now and then.
    if (since (startFailuresLookedAtMs, startFailureCheckMs))
        if (const auto line = startFailures.update (processorRef.getStartFailures()))
            setStatus (*line);
    if (since (libraryLookedAtMs, libraryCheckMs))
        rescanLibraryIfChanged();

    // tick reports whether the show is playing, and that picks the timer period below.
    const bool playing = statusArea.tick (juce::Time::currentTimeMillis());
    if (showLink.isVisible())
        showLink.tick();

    // Countdowns move while the show plays; otherwise a calmer pace will do.
    if (const int period = playing ? busyTimerPeriodMs : idleTimerPeriodMs; getTimerInterval() != period)
        startTimer (period);
}

//==============================================================================
void TempolisAudioProcessorEditor::resized()
{
    // Shorter than the layout, everything is drawn smaller, centred; taller,
    // the marker list takes the extra height.
    layoutScale = juce::jmin (1.0f, (float) getHeight() / (float) windowHeight);
    // Example: if windowHeight were 800, a window 640 high gives scale 0.8 and a layout height of
    // 800. A window 1000 high gives scale 1 and a layout height of 1000, and the marker list gets
    // the extra 200.
    layoutHeight = juce::jmax (windowHeight, juce::roundToInt ((float) getHeight() / layoutScale));
    // When scaled down, the layout is moved right by half the width it frees, so it stays centred.
    layoutTransform = layoutScale < 1.0f ? juce::AffineTransform::scale (layoutScale).translated (((float) getWidth() - (float) windowWidth * layoutScale) * 0.5f, 0.0f)
                                         : juce::AffineTransform();

    layOut (windowWidth, layoutHeight);

    // Every child except the resize corner draws through the same transform; the corner stays at
    // the real window corner. Only children whose transform differs are updated.
    for (auto* child : getChildren())
        if (child != resizableCorner.get() && child->getTransform() != layoutTransform)
            child->setTransform (layoutTransform);

    // The height is stored only after the constructor's first setSize, and only when it changed.
    if (sizeSettled && getHeight() != processorRef.getEditorHeight())
        processorRef.setEditorHeight (getHeight());
}

void TempolisAudioProcessorEditor::layOut (int W, int H)
{
    // S is the width of each slider column. For a layout 640 wide it is (640 - 68) / 2 = 286.
    const int S = (W - 68) / 2;

    logoLabel.setBounds (24, 8, 260, 36);
    subtitleLabel.setBounds (24, 44, 360, 18);
    setlistHeading.setBounds (34, 88, 60, 16);
    songCounterLabel.setBounds (98, 88, 60, 16);
    showLinkButton.setBounds (168, 87, 86, 20);
    muteButton.setBounds (260, 87, 100, 20);
    renameSongButton.setBounds (W - 238, 87, 48, 20);
    exportButton.setBounds (W - 186, 87, 48, 20);
    importButton.setBounds (W - 134, 87, 48, 20);
    midiImportButton.setBounds (W - 82, 87, 48, 20);
    prevButton.setBounds (34, 114, 46, 36);
    songNameLabel.setBounds (86, 114, W - 310, 36);
    nextButton.setBounds (W - 216, 114, 46, 36);
    addSongButton.setBounds (W - 164, 114, 40, 36);
    removeSongButton.setBounds (W - 118, 114, 40, 36);

    statusArea.setBounds (20, 170, W - 40, StatusArea::preferredHeight);

    const int y = lowerTop;
    libraryHeading.setBounds (34, y + 8, 100, 16);
    libraryList.setBounds (34, y + 28, W - 232, 218);
    libraryEmptyLabel.setBounds (libraryList.getBounds().reduced (10, 8).withHeight (80));
    barLabel.setBounds (W - 190, y + 24, 68, 16);
    barEditor.setBounds (W - 190, y + 40, 68, 34);
    beatLabel.setBounds (W - 114, y + 24, 68, 16);
    beatEditor.setBounds (W - 114, y + 40, 68, 34);
    bpmLabel.setBounds (W - 190, y + 86, 152, 24);
    countInButton.setBounds (W - 190, y + 116, 152, 28);
    addCueButton.setBounds (W - 190, y + 152, 152, 36);
    dragToDawButton.setBounds (W - 190, y + 194, 152, 30);
    leadBeatsLabel.setBounds (34, y + 280, 140, 16);
    leadBeatsSlider.setBounds (34, y + 296, S - 8, 32);
    cueVolumeLabel.setBounds (S + 42, y + 280, 140, 16);
    cueVolumeSlider.setBounds (S + 42, y + 296, S - 4, 32);

    showLink.setBounds (20, lowerTop, W - 40, ShowLinkView::preferredHeight);

    // The list's top depends on which view is showing, which is why toggleShowLinkView calls
    // resized().
    const int markerTop = showLink.isVisible() ? markerTopShowLink : markerTopLibrary;
    markerViewport.setBounds (20, markerTop, W - 40, H - bottomBand - markerTop);
    // Sized the same way as in rebuildMarkerList, so the existing rows follow a new width or
    // height without a rebuild.
    markerListContent.setSize (juce::jmax (0, markerViewport.getWidth() - 10), juce::jmax (markerViewport.getHeight(), (int) markerRows.size() * markerRowPitch));
    for (size_t i = 0; i < markerRows.size(); ++i)
        markerRows[i]->setBounds (0, markerRowPitch * (int) i, markerListContent.getWidth(), MarkerRow::height);

    // The status line stops 200 pixels short of the right edge, leaving room for the footer text
    // drawn at W - 196.
    statusLabel.setBounds (20, H - 29, W - 220, 28);
}

void TempolisAudioProcessorEditor::paint (juce::Graphics& g)
{
    using vexora::style::drawPanel;
    using vexora::style::drawText;
    using vexora::style::rule;

    g.fillAll (Colour (palette::background));
    // The background fills the real window first; everything after it draws in layout coordinates,
    // through the same transform the children use.
    g.addTransform (layoutTransform);

    const int W = windowWidth;
    const int H = layoutHeight;

    // Header band with the version badge.
    g.setColour (Colour (palette::raised));
    g.fillRect (0, 0, W, 68);
    rule (g, 0, 68, W, palette::border);
    rule (g, 0, 67, W, palette::withAlpha (palette::accent, 0x80));

    const juce::Rectangle<float> badge ((float) W - 146.0f, 22.0f, 122.0f, 24.0f);
    g.setColour (Colour (palette::withAlpha (palette::accent, 0x1f)));
    g.fillRoundedRectangle (badge, 12.0f);
    g.setColour (Colour (palette::withAlpha (palette::accent, 0x66)));
    g.drawRoundedRectangle (badge, 12.0f, 0.5f);
    drawText (g, "TEMPOLIS " + productVersion, badge.toNearestInt(), 11.0f, true, palette::accent, juce::Justification::centred);

    // The setlist panel; the status panel and the ShowLink view draw their own.
    drawPanel (g, { 20.0f, 80.0f, (float) W - 40.0f, 78.0f }, 10.0f, palette::raised);

    // The library panels and the ASSIGNED CUES caption are drawn only in the library view; the
    // ShowLink view draws its own.
    if (! showLink.isVisible())
    {
        const auto y = (float) lowerTop;
        drawPanel (g, { 20.0f, y, (float) W - 40.0f, 258.0f }, 10.0f, palette::raised);
        drawPanel (g, { (float) W - 198.0f, y + 18.0f, 162.0f, 226.0f }, 8.0f, palette::panel);
        drawPanel (g, { 20.0f, y + 270.0f, (float) W - 40.0f, 90.0f }, 10.0f, palette::raised);

        drawText (g, "ASSIGNED CUES", { 24, markerTopLibrary - 22, 200, 18 }, 12.0f, true, palette::accent);
        rule (g, 20, markerTopLibrary - 4, W - 40, palette::border);
    }

    rule (g, 0, H - 30, W, palette::border);
    drawText (g, footerText, { W - 196, H - 26, 176, 18 }, look::footer.size, false, look::footer.colour, juce::Justification::centredRight);
}

void TempolisAudioProcessorEditor::paintOverChildren (juce::Graphics& g)
{
    // Where the keyboard is: an accent outline around the focused control
    // (text entries draw their own).
    auto* focused = juce::Component::getCurrentlyFocusedComponent();
    // No outline when nothing in this window has the focus, when the window itself has it, when
    // the focused control is not showing, or for text entries.
    if (focused == nullptr || focused == this || ! isParentOf (focused) || ! focused->isShowing()
        || dynamic_cast<juce::TextEditor*> (focused) != nullptr)
        return;

    // getLocalArea maps the control's bounds into window coordinates, its layout transform
    // included.
    const auto area = getLocalArea (focused, focused->getLocalBounds()).toFloat().expanded (1.5f);
    g.setColour (Colour (palette::accent));
    g.drawRoundedRectangle (area, 4.0f, 1.5f);
}

void TempolisAudioProcessorEditor::focusGainedOrLost()
{
    // The window listens to focus changes on the whole desktop, so each one repaints and moves the
    // focus outline.
    repaint();
}
