/*
 * Checks the plugin window with no screen, each test on a fresh processor and window from
 * EditorTest. It covers layout at several heights, which controls show in the library and ShowLink
 * views, the texts that timerCallback writes, the song strip, the parameter controls, control
 * titles and tab order, library rows, and mute. Changes coming from the processor are pulled in by
 * calling timerCallback directly, and asynchronous ones are awaited with pumpUntil. Several tests
 * replace `editor` with a new window to check that it reads its state back from the processor
 * rather than keeping it itself.
 */
#include "LibraryFixture.h"
#include "ProcessorFixture.h"
#include "TestHelpers.h"

#include "editor/PluginEditor.h"
#include "engine/display/Palette.h"
#include "engine/display/Readability.h"

#include <gtest/gtest.h>

#include <map>

using namespace vexora;
using namespace vexora::test;

namespace
{
/** Whether a component and every parent up to the window are visible. */
bool shownIn (juce::Component& window, juce::Component* c)
{
    // Walks from c up through its parents, stopping at the window or at null; any hidden component
    // on the way makes the answer false.
    for (; c != nullptr && c != &window; c = c->getParentComponent())
        if (! c->isVisible())
            return false;
    // True only if the walk reached the window; a component in another tree ends at nullptr and
    // gives false.
    return c == &window;
}

/** A processor of its own and a window on it, without a screen. */
struct EditorTest : public ::testing::Test
{
    // Declared before `editor`, so the processor is built first and destroyed last, outliving
    // every window made on it.
    TempolisAudioProcessor processor { isolatedOptions() };
    std::unique_ptr<TempolisAudioProcessorEditor> editor = std::make_unique<TempolisAudioProcessorEditor> (processor);

    // Only the window's direct children are recorded, so nested parts such as the ShowLink rows
    // are not part of this comparison.
    std::map<juce::Component*, bool> visibility() const
    {
        std::map<juce::Component*, bool> shown;
        for (auto* c : editor->getChildren())
            shown[c] = c->isVisible();
        return shown;
    }

    // The ARGB value of the label's text colour, compared with the palette constants in the tests.
    juce::uint32 textColour (const juce::Label& label) const { return label.findColour (juce::Label::textColourId).getARGB(); }

    // Each song gets the given name and an empty second member; `active` picks the song the
    // setlist starts on.
    void setSongs (const juce::StringArray& names, int active)
    {
        std::vector<Song> songs;
        for (const auto& n : names)
            songs.push_back (Song { n, {} });
        processor.getSession().replaceSetlist (std::move (songs), active);
    }
};
} // namespace

//==============================================================================
/** Every label under a component: its font no smaller than the smallest
    text, and each of its lines inside its bounds (squeezed no further than
    the label allows). */
void expectReadableLabels (juce::Component& root, const juce::String& where)
{
    // Hidden components are skipped together with everything under them, because the recursion
    // below is never reached for them.
    for (auto* c : root.getChildren())
    {
        if (! c->isVisible())
            continue;
        // Empty labels are skipped, since they have no text that could be too small or cut off.
        if (auto* label = dynamic_cast<juce::Label*> (c); label != nullptr && label->getText().isNotEmpty())
        {
            const auto font = label->getFont();
            EXPECT_GE (font.getHeight(), display::smallestTextPx) << where << ": " << label->getText();
            const auto lines = juce::StringArray::fromLines (label->getText());
            // All lines stacked must fit the label's height, with 1 px to spare: two lines at 14
            // px need a label at least 27 px high.
            EXPECT_LE ((float) lines.size() * font.getHeight(), (float) label->getHeight() + 1.0f) << where << ": " << label->getText();
            // The line's width times the label's minimum horizontal scale, the narrowest the label
            // may squeeze it, must fit inside the width plus half a pixel.
            for (const auto& line : lines)
                EXPECT_LE (font.getStringWidthFloat (line) * label->getMinimumHorizontalScale(), (float) label->getWidth() + 0.5f)
                    << where << ": \"" << line << "\" cut off";
        }
        if (auto* button = dynamic_cast<juce::TextButton*> (c))
        {
            // The font the look and feel would use at this button's height; the text must leave 4
            // px of the width free.
            const auto font = root.getLookAndFeel().getTextButtonFont (*button, button->getHeight());
            EXPECT_LE (font.getStringWidthFloat (button->getButtonText()), (float) button->getWidth() - 4.0f) << where << ": " << button->getButtonText();
        }
        // Labels and buttons are searched too, so anything inside them is checked as well.
        expectReadableLabels (*c, where);
    }
}

// Checks each height both in the library view and in the ShowLink view.
TEST_F (EditorTest, LayoutAtTheNormalTallestAndSmallestSizesHasNothingCutOffOrOverlapping)
{
    auto& e = *editor;
    EXPECT_TRUE (e.isResizable());
    // A new window opens at 640 by 900.
    ASSERT_EQ (e.getWidth(), 640);
    ASSERT_EQ (e.getHeight(), 900) << "a new window opens at the layout's own size";

    struct Size
    {
        int height;
        float scale;
        int markerRowsAtLeast;         ///< in the library view, the window's usual one
        int showLinkMarkerRowsAtLeast; ///< under the taller ShowLink view
    };
    // Below 900 the layout keeps its 900 height and is drawn scaled, so the smallest size expects
    // the scale smallestHeight / 900; from 900 up the scale stays 1 and the layout grows instead.
    const Size sizes[] = {
        { 900, 1.0f, 1, 0 },
        { 1400, 1.0f, 5, 4 },
        { TempolisAudioProcessorEditor::smallestHeight, (float) TempolisAudioProcessorEditor::smallestHeight / 900.0f, 1, 0 },
        { TempolisAudioProcessorEditor::tallestHeight, 1.0f, 13, 12 },
    };
    // The smallest height may be no more than 740.
    EXPECT_LE (TempolisAudioProcessorEditor::smallestHeight, 740);

    for (const auto& size : sizes)
    {
        e.setSize (640, size.height);
        for (bool showLinkOpen : { false, true })
        {
            // Toggles only when the view differs, so each size checks the library view first and
            // then the ShowLink view.
            if (e.isShowLinkViewOpen() != showLinkOpen)
                e.toggleShowLinkView();
            const auto where = juce::String (size.height) + (showLinkOpen ? " ShowLink view" : " library view");
            SCOPED_TRACE (where);

            EXPECT_FLOAT_EQ (e.getLayoutScale(), size.scale);
            // getBounds is in the layout's own coordinates, while getBoundsInParent applies any
            // transform, so the second check below catches parts pushed outside a window that is
            // scaled down.
            const juce::Rectangle<int> layout (0, 0, 640, e.getLayoutHeight());
            EXPECT_EQ (e.getLayoutHeight(), juce::jmax (900, size.height));

            // The visible parts, apart from each other and inside the window
            // (the empty library's note lies over the list on purpose).
            std::vector<juce::Component*> shown;
            // The corner resizer and the empty library's note are left out, as they may lie over
            // other parts.
            for (auto* c : e.getChildren())
                if (c->isVisible() && c != &e.libraryEmptyLabel && dynamic_cast<juce::ResizableCornerComponent*> (c) == nullptr)
                    shown.push_back (c);
            for (size_t i = 0; i < shown.size(); ++i)
            {
                EXPECT_TRUE (layout.contains (shown[i]->getBounds())) << shown[i]->getTitle() << " " << shown[i]->getBounds().toString();
                EXPECT_TRUE (e.getLocalBounds().contains (shown[i]->getBoundsInParent())) << shown[i]->getTitle() << " drawn outside";
                // Every pair of shown parts is compared once.
                for (size_t j = i + 1; j < shown.size(); ++j)
                    EXPECT_FALSE (shown[i]->getBounds().intersects (shown[j]->getBounds()))
                        << shown[i]->getTitle() << shown[i]->getName() << " " << shown[i]->getBounds().toString() << " and "
                        << shown[j]->getTitle() << shown[j]->getName() << " " << shown[j]->getBounds().toString();
            }
            // The marker list starts below the ShowLink panel in that view and below the cue
            // volume slider in the library view.
            EXPECT_GT (e.markerViewport.getY(), (showLinkOpen ? e.showLink.getBottom() : e.cueVolumeSlider.getBottom()));
            // Integer division counts the whole marker rows the viewport holds; at 1400 high the
            // library view must hold at least 5.
            EXPECT_GE (e.markerViewport.getHeight() / TempolisAudioProcessorEditor::markerRowPitch, showLinkOpen ? size.showLinkMarkerRowsAtLeast : size.markerRowsAtLeast);
            // The marker list must end above the status line.
            EXPECT_LT (e.markerViewport.getBottom(), e.statusLabel.getY());

            expectReadableLabels (e, where);
        }
        // After the ShowLink pass this closes the view again, so the next size starts in the
        // library view.
        e.toggleShowLinkView();
    }
}

// The height set on a window is kept by the processor and saved with its state.
TEST_F (EditorTest, TheWindowHeightIsKeptInTheStateAndOlderStatesOpenAtTheNormalSize)
{
    editor->setSize (640, 1400);
    // Resizing the window writes the height into the processor at once, before any state is saved.
    EXPECT_EQ (processor.getEditorHeight(), 1400);
    juce::MemoryBlock saved;
    processor.getStateInformation (saved);
    // The first window is dropped, so each case below opens a window on a different processor.
    editor.reset();

    // A case expecting 900 loses the height attribute; any case other than 1400 has it set to 300,
    // which must open at smallestHeight.
    const std::pair<juce::String, int> cases[] = {
        { "saved 1400", 1400 },
        { "no height (an older version's state)", 900 },
        { "below the smallest", TempolisAudioProcessorEditor::smallestHeight },
    };
    for (const auto& [what, expected] : cases)
    {
        SCOPED_TRACE (what);
        TempolisAudioProcessor reopened { isolatedOptions() };
        auto xml = juce::AudioProcessor::getXmlFromBinary (saved.getData(), (int) saved.getSize());
        ASSERT_NE (xml, nullptr);
        if (expected == 900)
            xml->removeAttribute (TempolisAudioProcessor::editorHeightAttribute);
        else if (expected != 1400)
            xml->setAttribute (TempolisAudioProcessor::editorHeightAttribute, 300);
        juce::MemoryBlock block;
        juce::AudioProcessor::copyXmlToBinary (*xml, block);
        // The height has to be in the processor before the window is built, since the window reads
        // it only when it opens.
        reopened.setStateInformation (block.getData(), (int) block.getSize());

        TempolisAudioProcessorEditor window (reopened);
        EXPECT_EQ (window.getWidth(), 640);
        EXPECT_EQ (window.getHeight(), expected);
    }
}

// Sorts the window's parts into groups by where they may show, then checks each group in both
// views.
TEST_F (EditorTest, TheShowLinkViewSwapsTheLowerHalfAndTogglingTwiceRestoresIt)
{
    auto& e = *editor;
    // Captured before any toggle and compared after two toggles.
    const auto libraryView = visibility();
    EXPECT_FALSE (e.isShowLinkViewOpen());

    juce::Component* const libraryOnly[] = { &e.libraryHeading, &e.libraryList, &e.barLabel, &e.barEditor, &e.beatLabel, &e.beatEditor, &e.bpmLabel, &e.countInButton, &e.addCueButton, &e.dragToDawButton, &e.leadBeatsLabel, &e.leadBeatsSlider, &e.cueVolumeLabel, &e.cueVolumeSlider };
    juce::Component* const showLinkOnly[] = { &e.showLink.oscRows[0], &e.showLink.oscRows[1], &e.showLink.oscRows[2], &e.showLink.oscRows[3], &e.showLink.syncModeBox, &e.showLink.syncInfoLabel };
    // Never shown, in either view.
    juce::Component* const neverSeen[] = { &e.showLink.nimbrelLabel };
    // A new processor is a master, so its cloud controls show whenever the ShowLink view is open.
    juce::Component* const masterOnly[] = { &e.showLink.showCodeEditor, &e.showLink.newCodeButton, &e.showLink.connectButton, &e.showLink.nimbrelModeBox, &e.showLink.cloudInfoLabel };
    juce::Component* const slaveOnly[] = { &e.showLink.masterLabel, &e.showLink.masterSourceBox, &e.showLink.masterAddressEditor, &e.showLink.slaveConnectButton };
    juce::Component* const always[] = { &e.logoLabel, &e.songNameLabel, &e.prevButton, &e.nextButton, &e.addSongButton, &e.removeSongButton, &e.renameSongButton, &e.exportButton, &e.importButton, &e.showLinkButton, &e.muteButton, &e.statusArea.nextCueLabel, &e.statusArea.countdownLabel, &e.statusArea.positionLabel, &e.statusArea.mobileUrlLabel, &e.statusLabel, &e.markerViewport };

    for (bool open : { false, true })
    {
        SCOPED_TRACE (open ? "ShowLink view" : "library view");
        EXPECT_EQ (e.isShowLinkViewOpen(), open);
        for (auto* c : libraryOnly)
            EXPECT_EQ (shownIn (e, c), ! open) << c->getTitle();
        for (auto* c : showLinkOnly)
            EXPECT_EQ (shownIn (e, c), open) << c->getTitle();
        for (auto* c : neverSeen)
            EXPECT_FALSE (shownIn (e, c)) << c->getTitle();
        for (auto* c : masterOnly)
            EXPECT_EQ (shownIn (e, c), open) << "a master's cloud controls: " << c->getTitle();
        // A master never shows the slave's controls, in either view.
        for (auto* c : slaveOnly)
            EXPECT_FALSE (shownIn (e, c)) << "a master hides the slave's controls";
        for (auto* c : always)
            EXPECT_TRUE (shownIn (e, c)) << c->getTitle();

        // The ShowLink button's colours follow the view that is open.
        EXPECT_EQ (e.showLinkButton.findColour (juce::TextButton::buttonColourId).getARGB(), open ? 0xff221a00 : palette::panel);
        EXPECT_EQ (e.showLinkButton.findColour (juce::TextButton::textColourOffId).getARGB(), open ? palette::amber : palette::dimText);

        // Toggled only after the library pass, so the loop's second pass sees the ShowLink view.
        if (! open)
            e.toggleShowLinkView();
    }

    // The second toggle must bring back exactly the first view's visibility and the closed
    // colours.
    e.toggleShowLinkView();
    EXPECT_EQ (visibility(), libraryView);
    EXPECT_EQ (e.showLinkButton.findColour (juce::TextButton::buttonColourId).getARGB(), 0xff1a1a20u);
    EXPECT_EQ (e.showLinkButton.findColour (juce::TextButton::textColourOffId).getARGB(), palette::dimText);

    // A new window always opens in the library view.
    e.toggleShowLinkView();
    // The old window is left in the ShowLink view before it is replaced, so the view is not
    // carried over to a new window.
    editor = std::make_unique<TempolisAudioProcessorEditor> (processor);
    EXPECT_FALSE (editor->isShowLinkViewOpen());
    EXPECT_TRUE (editor->libraryList.isVisible());
}

TEST_F (EditorTest, ASlaveSeesItsMasterControlsInTheShowLinkView)
{
    // Set before the window is built, so the window opens in slave mode, with id 2 selected in the
    // mode box.
    processor.getSync().setSlave (true);
    editor = std::make_unique<TempolisAudioProcessorEditor> (processor);
    auto& e = *editor;
    EXPECT_EQ (e.showLink.syncModeBox.getSelectedId(), 2);

    juce::Component* const slaveOnly[] = { &e.showLink.masterLabel, &e.showLink.masterSourceBox, &e.showLink.masterAddressEditor, &e.showLink.slaveConnectButton };
    // Even a slave's own controls stay hidden until the ShowLink view opens.
    for (auto* c : slaveOnly)
        EXPECT_FALSE (shownIn (e, c)) << "hidden in the library view";

    e.toggleShowLinkView();
    for (auto* c : slaveOnly)
        EXPECT_TRUE (shownIn (e, c));
    // The master-only controls stay hidden for a slave.
    for (auto* c : std::initializer_list<juce::Component*> { &e.showLink.showCodeEditor, &e.showLink.newCodeButton, &e.showLink.connectButton, &e.showLink.cloudInfoLabel })
        EXPECT_FALSE (shownIn (e, c)) << "a slave publishes nothing";

    // The status line: no master address yet.
    e.timerCallback();
    EXPECT_EQ (e.showLink.syncInfoLabel.getText(), "SLAVE  connecting to ---...");
    EXPECT_EQ (textColour (e.showLink.syncInfoLabel), palette::amber);
    EXPECT_EQ (e.showLink.slaveConnectButton.getButtonText(), "CONNECT");

    e.toggleShowLinkView();
    for (auto* c : slaveOnly)
        EXPECT_FALSE (shownIn (e, c));
}

// A new processor is a master, with id 1 selected in the mode box.
TEST_F (EditorTest, AMasterShowsWhereSlavesConnect)
{
    auto& e = *editor;
    EXPECT_EQ (e.showLink.syncModeBox.getSelectedId(), 1);
    e.toggleShowLinkView();
    e.timerCallback();

    // Only loopback in the test's network namespace.
    const auto port = processor.getSync().getRelay().getListeningPort();
    // If the relay is not listening (port 0 or less), the text is expected to show 8766 instead.
    EXPECT_EQ (e.showLink.syncInfoLabel.getText(), "LOCAL  ws://127.0.0.1:" + juce::String (port > 0 ? port : 8766) + "  0 slaves connected");
    EXPECT_EQ (textColour (e.showLink.syncInfoLabel), palette::dimText);
    EXPECT_EQ (e.showLink.cloudInfoLabel.getText(), "CLOUD off (WiFi only)");
}

//==============================================================================
TEST_F (EditorTest, StatusTextsForStoppedPlayingAndAMissingLibrary)
{
    // Before any timer tick, the status line already starts with LIB: NOT FOUND in the dim colour,
    // and the mobile address is filled in.
    auto& e = *editor;
    EXPECT_TRUE (e.statusLabel.getText().startsWith ("LIB: NOT FOUND")) << e.statusLabel.getText();
    EXPECT_EQ (textColour (e.statusLabel), palette::dimText);
    EXPECT_TRUE (e.statusArea.mobileUrlLabel.getText().isNotEmpty());

    // Stopped: no cue, no countdown, and dashes for the position.
    e.timerCallback();
    EXPECT_EQ (e.statusArea.nextCueLabel.getText(), "STANDING BY");
    EXPECT_EQ (textColour (e.statusArea.nextCueLabel), palette::standingBy);
    EXPECT_EQ (e.statusArea.countdownLabel.getText(), "");
    EXPECT_EQ (e.statusArea.positionLabel.getText(), "Bar --  |  Beat --  |  -- BPM");
    // The BPM label shows the host's signals, not the live state.
    EXPECT_EQ (e.bpmLabel.getText(), "120.0 BPM  4/4");

    // Playing towards a chorus two and a half bars away, in 3/4.
    processor.getSession().signals().hostTimeSig = 3;
    LiveState live;
    live.livePlaying = true;
    live.liveBar = 5;
    live.liveBeat = 2;
    live.liveBpm = 128.0;
    live.liveNextCue = "Chorus";
    // 2.5 bars is shown as "IN 3 BARS"; beatsUntil does not appear in the text.
    live.liveBarsUntil = 2.5;
    live.liveBeatsUntil = 7.5;
    processor.getSync().setLiveState (live);
    e.timerCallback();

    EXPECT_EQ (e.statusArea.positionLabel.getText(), "Bar 5  |  Beat 2  |  128.0 BPM  |  3/4");
    EXPECT_EQ (textColour (e.statusArea.positionLabel), palette::dimText);
    EXPECT_EQ (e.statusArea.nextCueLabel.getText(), "CHORUS");
    EXPECT_EQ (textColour (e.statusArea.nextCueLabel), palette::amber);
    EXPECT_EQ (e.statusArea.countdownLabel.getText(), "IN 3 BARS");
    EXPECT_EQ (e.bpmLabel.getText(), "120.0 BPM  3/4");

    // Stopping puts back the standing-by texts.
    live.livePlaying = false;
    processor.getSync().setLiveState (live);
    e.timerCallback();
    EXPECT_EQ (e.statusArea.nextCueLabel.getText(), "STANDING BY");
    EXPECT_EQ (e.statusArea.positionLabel.getText(), "Bar --  |  Beat --  |  -- BPM");
}

// A cue that starts shows in the status line, and so does a program change, which also moves the
// song strip.
TEST_F (EditorTest, ACueThatStartsAndAProgramChangeShowInTheStatusLine)
{
    auto& e = *editor;
    setSongs ({ "Opener", "Ballad" }, 0);
    setMarkers (processor, { readyMarker ("Verse", 1.0, 480), readyMarker ("Chorus", 2.0, 480) });

    // lastCueIndex 1 picks the second marker, so the status line names Chorus.
    processor.getSession().signals().lastCueIndex = 1;
    e.timerCallback();
    EXPECT_EQ (e.statusLabel.getText(), ">  CUE: Chorus");
    EXPECT_EQ (textColour (e.statusLabel), palette::accent);

    // The processor's own timer carries the program change out; the window shows it.
    processor.getSession().signals().pendingProgramChange = 1;
    ASSERT_TRUE (pumpUntil ([&]
                            { return processor.getProgramChangeCount() == 1; }));
    e.timerCallback();
    EXPECT_EQ (e.statusLabel.getText(), "MIDI -> Ballad");
    EXPECT_EQ (textColour (e.statusLabel), palette::amber);
    EXPECT_EQ (e.songNameLabel.getText(), "Ballad");
    EXPECT_EQ (e.songCounterLabel.getText(), "2 / 2");
}

// Fired ShowLinks show in the ShowLink view's log, and the window paints with them.
TEST_F (EditorTest, TheShowLinkViewListsTheLastFiredShowLinks)
{
    auto& e = *editor;
    setMarkers (processor, { readyMarker ("Verse", 1.0, 480), readyMarker ("Chorus", 2.0, 480) });
    e.toggleShowLinkView();
    e.timerCallback();
    EXPECT_TRUE (e.getShownLog().empty());

    // Each call fires the marker at that index; the alternating pattern puts Verse first and
    // Chorus second whether the log runs oldest or newest first.
    for (int i : { 0, 1, 0, 1, 0 })
        processor.getShowLinks().fire (i, "Song");
    e.timerCallback();

    ASSERT_EQ (e.getShownLog().size(), 5u);
    EXPECT_EQ (e.getShownLog()[0].section, "Verse");
    EXPECT_EQ (e.getShownLog()[1].section, "Chorus");

    // Drawn: the window paints without trouble with five entries (three shown).
    const auto image = e.createComponentSnapshot (e.getLocalBounds());
    EXPECT_EQ (image.getPixelAt (5, 5).getARGB(), palette::raised);
    EXPECT_EQ (image.getPixelAt (5, 100).getARGB(), palette::background);
}

//==============================================================================
TEST_F (EditorTest, SongStripButtonsChangeTheSetlist)
{
    // With one song there is nowhere to step and nothing to remove, so PREV, NEXT and REM are
    // disabled.
    auto& e = *editor;
    setSongs ({ "Song 1" }, 0);
    e.updateSongDisplay();
    EXPECT_EQ (e.songNameLabel.getText(), "Song 1");
    EXPECT_EQ (e.songCounterLabel.getText(), "1 / 1");
    EXPECT_FALSE (e.prevButton.isEnabled());
    EXPECT_FALSE (e.nextButton.isEnabled());
    EXPECT_FALSE (e.removeSongButton.isEnabled());

    // ADD: a new active song, and its name editor open.
    e.addSongButton.onClick();
    EXPECT_EQ (e.songNameLabel.getText(), "Song 2");
    EXPECT_EQ (e.songCounterLabel.getText(), "2 / 2");
    EXPECT_TRUE (e.prevButton.isEnabled());
    EXPECT_TRUE (e.removeSongButton.isEnabled());
    ASSERT_TRUE (e.songNameLabel.isBeingEdited());

    // Typing a name and Return renames the song.
    e.songNameLabel.getCurrentTextEditor()->setText ("  Encore ", false);
    e.songNameLabel.getCurrentTextEditor()->keyPressed (juce::KeyPress (juce::KeyPress::returnKey));
    // The editor closes asynchronously, so the message loop runs until it has closed.
    ASSERT_TRUE (pumpUntil ([&]
                            { return ! e.songNameLabel.isBeingEdited(); }));
    EXPECT_EQ (processor.getSession().getSongs()[1].name, "Encore");
    EXPECT_EQ (e.songNameLabel.getText(), "Encore");

    // Escape cancels a rename.
    e.renameSongButton.onClick();
    ASSERT_TRUE (e.songNameLabel.isBeingEdited());
    e.songNameLabel.getCurrentTextEditor()->setText ("Abandoned", false);
    e.songNameLabel.getCurrentTextEditor()->keyPressed (juce::KeyPress (juce::KeyPress::escapeKey));
    ASSERT_TRUE (pumpUntil ([&]
                            { return ! e.songNameLabel.isBeingEdited(); }));
    EXPECT_EQ (processor.getSession().getSongs()[1].name, "Encore");
    EXPECT_EQ (e.songNameLabel.getText(), "Encore");

    // A name of spaces keeps the old one.
    e.songNameLabel.showEditor();
    e.songNameLabel.getCurrentTextEditor()->setText ("   ", false);
    e.songNameLabel.getCurrentTextEditor()->keyPressed (juce::KeyPress (juce::KeyPress::returnKey));
    ASSERT_TRUE (pumpUntil ([&]
                            { return ! e.songNameLabel.isBeingEdited(); }));
    EXPECT_EQ (e.songNameLabel.getText(), "Encore");
    EXPECT_EQ (processor.getSession().getSongs()[1].name, "Encore");

    // PREV, NEXT, REM.
    e.prevButton.onClick();
    EXPECT_EQ (e.songNameLabel.getText(), "Song 1");
    EXPECT_FALSE (e.prevButton.isEnabled());
    e.nextButton.onClick();
    EXPECT_EQ (e.songNameLabel.getText(), "Encore");

    // Removing the active song makes the remaining one active.
    e.removeSongButton.onClick();
    EXPECT_EQ (e.songNameLabel.getText(), "Song 1");
    EXPECT_EQ (e.songCounterLabel.getText(), "1 / 1");
    EXPECT_EQ (e.statusLabel.getText(), "Song removed.");
    EXPECT_FALSE (e.removeSongButton.isEnabled());

    // The only song cannot be removed: the status line says so in the error colour.
    e.removeSongButton.onClick();
    EXPECT_EQ (e.statusLabel.getText(), "Cannot remove the only song.");
    EXPECT_EQ (textColour (e.statusLabel), 0xffff4444u);
}

// Each click flips the count-in button's text; three clicks from "2 3 4" end off, showing "STAB"
// in the off colours.
TEST_F (EditorTest, CountInToggleAndParameterSliders)
{
    auto& e = *editor;
    EXPECT_TRUE (e.countInButton.getToggleState());
    EXPECT_EQ (e.countInButton.getButtonText(), "2 3 4");

    for (const auto* expected : { "STAB", "2 3 4", "STAB" })
    {
        e.countInButton.triggerClick();
        // The text changes asynchronously, so the loop runs until it reads the expected value.
        ASSERT_TRUE (pumpUntil ([&]
                                { return e.countInButton.getButtonText() == expected; }))
            << expected;
    }
    EXPECT_FALSE (e.countInButton.getToggleState());
    EXPECT_EQ (e.countInButton.findColour (juce::TextButton::buttonColourId).getARGB(), 0xff221a00u);
    EXPECT_EQ (e.countInButton.findColour (juce::TextButton::textColourOffId).getARGB(), palette::amber);

    // Lead beats run from 1 to 8 and start at 4.
    EXPECT_DOUBLE_EQ (e.leadBeatsSlider.getMinimum(), 1.0);
    EXPECT_DOUBLE_EQ (e.leadBeatsSlider.getMaximum(), 8.0);
    EXPECT_DOUBLE_EQ (e.leadBeatsSlider.getValue(), 4.0);
    // Synchronous notification writes the value into the session before the check.
    e.leadBeatsSlider.setValue (6.0, juce::sendNotificationSync);
    EXPECT_FLOAT_EQ (processor.getSession().getLeadBeats(), 6.0f);

    e.cueVolumeSlider.setValue (0.25, juce::sendNotificationSync);
    EXPECT_FLOAT_EQ (processor.getSession().getCueGain(), 0.25f);

    // A new window shows the parameters as they are.
    editor = std::make_unique<TempolisAudioProcessorEditor> (processor);
    EXPECT_DOUBLE_EQ (editor->leadBeatsSlider.getValue(), 6.0);
}

// Every control-like direct child must have a title.
TEST_F (EditorTest, EveryControlHasANameAndTheKeyboardVisitsThemInReadingOrder)
{
    auto& e = *editor;
    for (auto* c : e.getChildren())
    {
        // A child counts as a control if it wants keyboard focus or is a button, combo box, slider
        // or text editor.
        const bool control = c->getWantsKeyboardFocus() || dynamic_cast<juce::Button*> (c) != nullptr || dynamic_cast<juce::ComboBox*> (c) != nullptr
                             || dynamic_cast<juce::Slider*> (c) != nullptr || dynamic_cast<juce::TextEditor*> (c) != nullptr;
        EXPECT_TRUE (! control || c->getTitle().isNotEmpty()) << c->getName() << " at " << c->getBounds().toString();
    }

    // The song name and the library list are checked by name as well.
    EXPECT_TRUE (e.songNameLabel.getTitle().isNotEmpty());
    EXPECT_TRUE (e.libraryList.getTitle().isNotEmpty());

    // Tab order in the library view, on a middle song (disabled buttons are skipped).
    setSongs ({ "A", "B", "C" }, 1);
    e.updateSongDisplay();
    const auto traverser = e.createKeyboardFocusTraverser();
    std::vector<juce::Component*> order;
    // The window is not on screen, so isShowing is compared with the window's own rather than
    // required; only visible direct children are kept.
    for (auto* c : traverser->getAllComponents (&e))
        if (c->getParentComponent() == &e && c->isShowing() == e.isShowing() && c->isVisible())
            order.push_back (c);

    const std::vector<juce::Component*> expected = { &e.prevButton, &e.songNameLabel, &e.nextButton, &e.addSongButton, &e.removeSongButton, &e.showLinkButton, &e.muteButton, &e.renameSongButton, &e.exportButton, &e.importButton, &e.midiImportButton, &e.libraryList, &e.barEditor, &e.beatEditor, &e.countInButton, &e.addCueButton, &e.dragToDawButton, &e.leadBeatsSlider, &e.cueVolumeSlider };
    // Further components after these may follow; only this leading part of the order is checked.
    ASSERT_GE (order.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ (order[i], expected[i]) << i << ": " << order[i]->getTitle() << " instead of " << expected[i]->getTitle();
}

// Two recordings give two rows, listed CHORUS before VERSE 2.
TEST (EditorLibrary, RowsAreTheRecordingsNamedWithoutExtensionInLibraryOrder)
{
    TempLibrary lib;
    lib.addSection ("VERSE 2", constantAudio (480, { 0.5f }));
    lib.addSection ("CHORUS", constantAudio (480, { 0.5f }));
    auto options = isolatedOptions();
    options.libraryRoots = lib.roots();
    TempolisAudioProcessor processor (options);
    TempolisAudioProcessorEditor e (processor);

    ASSERT_EQ (e.getNumRows(), 2);
    EXPECT_EQ (e.getNameForRow (0), "CHORUS");
    EXPECT_EQ (e.getNameForRow (1), "VERSE 2");
    // A row past the end has an empty name.
    EXPECT_EQ (e.getNameForRow (2), "");
    // The folder in use; a long path is cut in its middle, keeping the folder's name.
    EXPECT_TRUE (e.statusLabel.getText().startsWith ("LIB: /")) << e.statusLabel.getText();
    EXPECT_TRUE (e.statusLabel.getText().endsWith ("/sections")) << e.statusLabel.getText();
    EXPECT_FALSE (e.statusLabel.getText().contains ("NOT FOUND"));

    // A selected row: the accent wash, the name, the rule along the bottom.
    juce::Image row (juce::Image::ARGB, 200, 26, true);
    {
        juce::Graphics g (row);
        // Row 0 drawn as selected into a 200 by 26 image.
        e.paintListBoxItem (0, g, 200, 26, true);
    }
    // The bottom-right pixel is the rule along the row's bottom.
    EXPECT_EQ (row.getPixelAt (199, 25).getARGB(), 0xff1e1e22u);
    // The wash expected at the row's right end is the base colour overlaid with the accent at
    // alpha 0x26, allowing 1 per channel for rounding.
    const auto wash = juce::Colour (0xff003322).overlaidWith (juce::Colour (palette::accent).withAlpha ((juce::uint8) 0x26));
    const auto drawn = row.getPixelAt (199, 2);
    EXPECT_NEAR (drawn.getRed(), wash.getRed(), 1);
    EXPECT_NEAR (drawn.getGreen(), wash.getGreen(), 1);
    EXPECT_NEAR (drawn.getBlue(), wash.getBlue(), 1);

    // A row beyond the list draws no name.
    juce::Image beyond (juce::Image::ARGB, 200, 26, true);
    {
        juce::Graphics g (beyond);
        // Row 5 is past the two rows, so where a name would go the image stays transparent.
        e.paintListBoxItem (5, g, 200, 26, false);
    }
    EXPECT_EQ (beyond.getPixelAt (20, 13).getAlpha(), 0);
}

// MUTE silences the ShowLinks, and a new window shows that it is muted.
TEST_F (EditorTest, MuteSilencesShowLinksAndAReopenedWindowShowsIt)
{
    EXPECT_EQ (editor->muteButton.getButtonText(), "MUTE OUTPUT");

    // The click reaches the ShowLinks asynchronously, so the loop runs until they report muted.
    editor->muteButton.triggerClick();
    ASSERT_TRUE (pumpUntil ([&]
                            { return processor.getShowLinks().isMuted(); }));
    EXPECT_EQ (editor->muteButton.getButtonText(), "OUTPUT MUTED");

    // A new window reads the mute state back from the processor.
    editor = std::make_unique<TempolisAudioProcessorEditor> (processor);
    EXPECT_TRUE (editor->muteButton.getToggleState());
    EXPECT_EQ (editor->muteButton.getButtonText(), "OUTPUT MUTED");

    // Clicking again unmutes the ShowLinks and puts back "MUTE OUTPUT".
    editor->muteButton.triggerClick();
    ASSERT_TRUE (pumpUntil ([&]
                            { return ! processor.getShowLinks().isMuted(); }));
    EXPECT_EQ (editor->muteButton.getButtonText(), "MUTE OUTPUT");
}
