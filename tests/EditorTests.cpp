#include "LibraryFixture.h"
#include "ProcessorFixture.h"
#include "TestHelpers.h"

#include "editor/PluginEditor.h"
#include "engine/display/Palette.h"

#include <gtest/gtest.h>

#include <map>

using namespace vexora;
using namespace vexora::test;

namespace
{
/** A processor of its own and a window on it, without a screen. */
struct EditorTest : public ::testing::Test
{
    TempolisAudioProcessor processor { isolatedOptions() };
    std::unique_ptr<TempolisAudioProcessorEditor> editor = std::make_unique<TempolisAudioProcessorEditor> (processor);

    std::map<juce::Component*, bool> visibility() const
    {
        std::map<juce::Component*, bool> shown;
        for (auto* c : editor->getChildren())
            shown[c] = c->isVisible();
        return shown;
    }

    juce::uint32 textColour (const juce::Label& label) const { return label.findColour (juce::Label::textColourId).getARGB(); }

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
TEST_F (EditorTest, EveryComponentSitsWhereTheLayoutPutsIt)
{
    auto& e = *editor;
    ASSERT_EQ (e.getWidth(), 640);
    ASSERT_EQ (e.getHeight(), 900);
    EXPECT_FALSE (e.isResizable());

    const int W = 640, H = 900, S = (W - 68) / 2;
    const std::vector<std::pair<juce::Component*, juce::Rectangle<int>>> table = {
        { &e.logoLabel, { 24, 10, 260, 38 } },
        { &e.subtitleLabel, { 24, 44, 360, 18 } },
        { &e.setlistHeading, { 34, 88, 60, 16 } },
        { &e.songCounterLabel, { 98, 88, 60, 16 } },
        { &e.showLinkButton, { 168, 87, 86, 20 } },
        { &e.muteButton, { 260, 87, 100, 20 } },
        { &e.renameSongButton, { W - 186, 87, 48, 20 } },
        { &e.exportButton, { W - 134, 87, 48, 20 } },
        { &e.importButton, { W - 82, 87, 48, 20 } },
        { &e.prevButton, { 34, 114, 46, 36 } },
        { &e.songNameLabel, { 86, 114, W - 310, 36 } },
        { &e.nextButton, { W - 216, 114, 46, 36 } },
        { &e.addSongButton, { W - 164, 114, 40, 36 } },
        { &e.removeSongButton, { W - 118, 114, 40, 36 } },
        { &e.nextCueLabel, { 36, 196, W - 250, 42 } },
        { &e.countdownLabel, { W - 210, 196, 174, 42 } },
        { &e.positionLabel, { 36, 240, W - 72, 24 } },
        { &e.mobileUrlLabel, { 36, 266, W - 72, 16 } },
        { &e.libraryHeading, { 34, 312, 100, 16 } },
        { &e.libraryList, { 34, 332, W - 232, 218 } },
        { &e.barLabel, { W - 190, 328, 68, 16 } },
        { &e.barEditor, { W - 190, 344, 68, 34 } },
        { &e.beatLabel, { W - 114, 328, 68, 16 } },
        { &e.beatEditor, { W - 114, 344, 68, 34 } },
        { &e.bpmLabel, { W - 190, 390, 152, 24 } },
        { &e.countInButton, { W - 190, 420, 152, 28 } },
        { &e.addCueButton, { W - 190, 456, 152, 36 } },
        { &e.dragToDawButton, { W - 190, 498, 152, 30 } },
        { &e.leadBeatsLabel, { 34, 584, 140, 16 } },
        { &e.leadBeatsSlider, { 34, 600, S - 8, 32 } },
        { &e.cueVolumeLabel, { S + 42, 584, 140, 16 } },
        { &e.cueVolumeSlider, { S + 42, 600, S - 4, 32 } },
        { &e.markerViewport, { 20, 704, W - 40, H - 740 } },
        { &e.oscRows[0], { 28, 354, W - 56, 48 } },
        { &e.oscRows[1], { 28, 406, W - 56, 48 } },
        { &e.oscRows[2], { 28, 458, W - 56, 48 } },
        { &e.oscRows[3], { 28, 510, W - 56, 48 } },
        { &e.nimbrelLabel, { 86, 574, 0, 0 } },
        { &e.syncModeBox, { 86, 574, 110, 18 } },
        { &e.syncInfoLabel, { 206, 574, W - 242, 18 } },
        { &e.masterLabel, { 36, 598, 56, 18 } },
        { &e.masterSourceBox, { 92, 598, 120, 18 } },
        { &e.masterAddressEditor, { 36, 622, W - 142, 24 } },
        { &e.slaveConnectButton, { W - 102, 622, 66, 24 } },
        { &e.showCodeEditor, { 36, 598, 110, 24 } },
        { &e.newCodeButton, { 150, 598, 50, 24 } },
        { &e.connectButton, { W - 102, 598, 66, 24 } },
        { &e.nimbrelModeBox, { 204, 598, 120, 24 } },
        { &e.statusLabel, { 20, H - 30, W - 340, 24 } },
    };

    // After construction, and again after another layout pass.
    for (int pass = 0; pass < 2; ++pass)
    {
        for (const auto& [component, bounds] : table)
            EXPECT_EQ (component->getBounds(), bounds) << component->getName() << " " << component->getTitle() << " pass " << pass;
        e.resized();
    }

    // The marker list is at least as tall as its viewport.
    EXPECT_EQ (e.markerListContent.getHeight(), H - 740);
    EXPECT_EQ (e.markerListContent.getWidth(), e.markerViewport.getWidth() - 10);
}

TEST_F (EditorTest, TheShowLinkViewSwapsTheLowerHalfAndTogglingTwiceRestoresIt)
{
    auto& e = *editor;
    const auto libraryView = visibility();
    EXPECT_FALSE (e.isShowLinkViewOpen());

    juce::Component* const libraryOnly[] = { &e.libraryHeading, &e.libraryList, &e.barLabel, &e.barEditor, &e.beatLabel, &e.beatEditor, &e.bpmLabel, &e.countInButton, &e.addCueButton, &e.dragToDawButton, &e.leadBeatsLabel, &e.leadBeatsSlider, &e.cueVolumeLabel, &e.cueVolumeSlider };
    juce::Component* const showLinkOnly[] = { &e.oscRows[0], &e.oscRows[1], &e.oscRows[2], &e.oscRows[3], &e.nimbrelLabel, &e.syncModeBox, &e.syncInfoLabel };
    juce::Component* const masterOnly[] = { &e.showCodeEditor, &e.newCodeButton, &e.connectButton, &e.nimbrelModeBox };
    juce::Component* const slaveOnly[] = { &e.masterLabel, &e.masterSourceBox, &e.masterAddressEditor, &e.slaveConnectButton };
    juce::Component* const always[] = { &e.logoLabel, &e.songNameLabel, &e.prevButton, &e.nextButton, &e.addSongButton, &e.removeSongButton, &e.renameSongButton, &e.exportButton, &e.importButton, &e.showLinkButton, &e.muteButton, &e.nextCueLabel, &e.countdownLabel, &e.positionLabel, &e.mobileUrlLabel, &e.statusLabel, &e.markerViewport };

    for (bool open : { false, true })
    {
        SCOPED_TRACE (open ? "ShowLink view" : "library view");
        EXPECT_EQ (e.isShowLinkViewOpen(), open);
        for (auto* c : libraryOnly)
            EXPECT_EQ (c->isVisible(), ! open) << c->getTitle();
        for (auto* c : showLinkOnly)
            EXPECT_EQ (c->isVisible(), open) << c->getTitle();
        for (auto* c : masterOnly)
            EXPECT_EQ (c->isVisible(), open) << "a master's cloud controls: " << c->getTitle();
        for (auto* c : slaveOnly)
            EXPECT_FALSE (c->isVisible()) << "a master hides the slave's controls";
        for (auto* c : always)
            EXPECT_TRUE (c->isVisible()) << c->getTitle();

        EXPECT_EQ (e.showLinkButton.findColour (juce::TextButton::buttonColourId).getARGB(), open ? 0xff221a00 : palette::panel);
        EXPECT_EQ (e.showLinkButton.findColour (juce::TextButton::textColourOffId).getARGB(), open ? palette::amber : palette::dimText);

        if (! open)
            e.toggleShowLinkView();
    }

    e.toggleShowLinkView();
    EXPECT_EQ (visibility(), libraryView);
    EXPECT_EQ (e.showLinkButton.findColour (juce::TextButton::buttonColourId).getARGB(), 0xff1a1a20u);
    EXPECT_EQ (e.showLinkButton.findColour (juce::TextButton::textColourOffId).getARGB(), palette::dimText);

    // A new window always opens in the library view.
    e.toggleShowLinkView();
    editor = std::make_unique<TempolisAudioProcessorEditor> (processor);
    EXPECT_FALSE (editor->isShowLinkViewOpen());
    EXPECT_TRUE (editor->libraryList.isVisible());
}

TEST_F (EditorTest, ASlaveSeesItsMasterControlsInTheShowLinkView)
{
    processor.getSync().setSlave (true);
    editor = std::make_unique<TempolisAudioProcessorEditor> (processor);
    auto& e = *editor;
    EXPECT_EQ (e.syncModeBox.getSelectedId(), 2);

    juce::Component* const slaveOnly[] = { &e.masterLabel, &e.masterSourceBox, &e.masterAddressEditor, &e.slaveConnectButton };
    for (auto* c : slaveOnly)
        EXPECT_FALSE (c->isVisible()) << "hidden in the library view";

    e.toggleShowLinkView();
    for (auto* c : slaveOnly)
        EXPECT_TRUE (c->isVisible());
    for (auto* c : std::initializer_list<juce::Component*> { &e.showCodeEditor, &e.newCodeButton, &e.connectButton })
        EXPECT_FALSE (c->isVisible()) << "a slave publishes nothing";

    // The status line: no master address yet.
    e.timerCallback();
    EXPECT_EQ (e.syncInfoLabel.getText(), "SLAVE  connecting to ---...");
    EXPECT_EQ (textColour (e.syncInfoLabel), palette::amber);
    EXPECT_EQ (e.slaveConnectButton.getButtonText(), "CONNECT");

    e.toggleShowLinkView();
    for (auto* c : slaveOnly)
        EXPECT_FALSE (c->isVisible());
}

TEST_F (EditorTest, AMasterShowsWhereSlavesConnect)
{
    auto& e = *editor;
    EXPECT_EQ (e.syncModeBox.getSelectedId(), 1);
    e.toggleShowLinkView();
    e.timerCallback();

    // Only loopback in the test's network namespace.
    const auto port = processor.getSync().getRelay().getListeningPort();
    EXPECT_EQ (e.syncInfoLabel.getText(), "LOCAL  ws://127.0.0.1:" + juce::String (port > 0 ? port : 8766) + "  0 slaves connected\nCLOUD off (WiFi only)");
    EXPECT_EQ (textColour (e.syncInfoLabel), palette::dimText);
}

//==============================================================================
TEST_F (EditorTest, StatusTextsForStoppedPlayingAndAMissingLibrary)
{
    auto& e = *editor;
    EXPECT_TRUE (e.statusLabel.getText().startsWith ("LIB: NOT FOUND")) << e.statusLabel.getText();
    EXPECT_EQ (textColour (e.statusLabel), palette::dimText);
    EXPECT_TRUE (e.mobileUrlLabel.getText().isNotEmpty());

    e.timerCallback();
    EXPECT_EQ (e.nextCueLabel.getText(), "STANDING BY");
    EXPECT_EQ (textColour (e.nextCueLabel), 0xff2a2a44u);
    EXPECT_EQ (e.countdownLabel.getText(), "");
    EXPECT_EQ (e.positionLabel.getText(), "Bar --  |  Beat --  |  -- BPM");
    EXPECT_EQ (e.bpmLabel.getText(), "120.0 BPM  4/4");

    // Playing towards a chorus two and a half bars away, in 3/4.
    processor.getSession().signals().hostTimeSig = 3;
    LiveState live;
    live.livePlaying = true;
    live.liveBar = 5;
    live.liveBeat = 2;
    live.liveBpm = 128.0;
    live.liveNextCue = "Chorus";
    live.liveBarsUntil = 2.5;
    live.liveBeatsUntil = 7.5;
    processor.getSync().setLiveState (live);
    e.timerCallback();

    EXPECT_EQ (e.positionLabel.getText(), "Bar 5  |  Beat 2  |  128.0 BPM  |  3/4");
    EXPECT_EQ (textColour (e.positionLabel), palette::dimText);
    EXPECT_EQ (e.nextCueLabel.getText(), "CHORUS");
    EXPECT_EQ (textColour (e.nextCueLabel), palette::amber);
    EXPECT_EQ (e.countdownLabel.getText(), "IN 3 BARS");
    EXPECT_EQ (e.bpmLabel.getText(), "120.0 BPM  3/4");

    live.livePlaying = false;
    processor.getSync().setLiveState (live);
    e.timerCallback();
    EXPECT_EQ (e.nextCueLabel.getText(), "STANDING BY");
    EXPECT_EQ (e.positionLabel.getText(), "Bar --  |  Beat --  |  -- BPM");
}

TEST_F (EditorTest, ACueThatStartsAndAProgramChangeShowInTheStatusLine)
{
    auto& e = *editor;
    setSongs ({ "Opener", "Ballad" }, 0);
    setMarkers (processor, { readyMarker ("Verse", 1.0, 480), readyMarker ("Chorus", 2.0, 480) });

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

TEST_F (EditorTest, TheShowLinkViewListsTheLastFiredShowLinks)
{
    auto& e = *editor;
    setMarkers (processor, { readyMarker ("Verse", 1.0, 480), readyMarker ("Chorus", 2.0, 480) });
    e.toggleShowLinkView();
    e.timerCallback();
    EXPECT_TRUE (e.getShownLog().empty());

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

    e.removeSongButton.onClick();
    EXPECT_EQ (e.songNameLabel.getText(), "Song 1");
    EXPECT_EQ (e.songCounterLabel.getText(), "1 / 1");
    EXPECT_EQ (e.statusLabel.getText(), "Song removed.");
    EXPECT_FALSE (e.removeSongButton.isEnabled());

    e.removeSongButton.onClick();
    EXPECT_EQ (e.statusLabel.getText(), "Cannot remove the only song.");
    EXPECT_EQ (textColour (e.statusLabel), 0xffff4444u);
}

TEST_F (EditorTest, CountInToggleAndParameterSliders)
{
    auto& e = *editor;
    EXPECT_TRUE (e.countInButton.getToggleState());
    EXPECT_EQ (e.countInButton.getButtonText(), "2 3 4");

    for (const auto* expected : { "STAB", "2 3 4", "STAB" })
    {
        e.countInButton.triggerClick();
        ASSERT_TRUE (pumpUntil ([&]
                                { return e.countInButton.getButtonText() == expected; }))
            << expected;
    }
    EXPECT_FALSE (e.countInButton.getToggleState());
    EXPECT_EQ (e.countInButton.findColour (juce::TextButton::buttonColourId).getARGB(), 0xff221a00u);
    EXPECT_EQ (e.countInButton.findColour (juce::TextButton::textColourOffId).getARGB(), palette::amber);

    EXPECT_DOUBLE_EQ (e.leadBeatsSlider.getMinimum(), 1.0);
    EXPECT_DOUBLE_EQ (e.leadBeatsSlider.getMaximum(), 8.0);
    EXPECT_DOUBLE_EQ (e.leadBeatsSlider.getValue(), 4.0);
    e.leadBeatsSlider.setValue (6.0, juce::sendNotificationSync);
    EXPECT_FLOAT_EQ (processor.getSession().getLeadBeats(), 6.0f);

    e.cueVolumeSlider.setValue (0.25, juce::sendNotificationSync);
    EXPECT_FLOAT_EQ (processor.getSession().getCueGain(), 0.25f);

    // A new window shows the parameters as they are.
    editor = std::make_unique<TempolisAudioProcessorEditor> (processor);
    EXPECT_DOUBLE_EQ (editor->leadBeatsSlider.getValue(), 6.0);
}

TEST_F (EditorTest, EveryControlHasANameAndTheKeyboardVisitsThemInReadingOrder)
{
    auto& e = *editor;
    for (auto* c : e.getChildren())
    {
        const bool control = c->getWantsKeyboardFocus() || dynamic_cast<juce::Button*> (c) != nullptr || dynamic_cast<juce::ComboBox*> (c) != nullptr
                             || dynamic_cast<juce::Slider*> (c) != nullptr || dynamic_cast<juce::TextEditor*> (c) != nullptr;
        EXPECT_TRUE (! control || c->getTitle().isNotEmpty()) << c->getName() << " at " << c->getBounds().toString();
    }

    EXPECT_TRUE (e.songNameLabel.getTitle().isNotEmpty());
    EXPECT_TRUE (e.libraryList.getTitle().isNotEmpty());

    // Tab order in the library view, on a middle song (disabled buttons are skipped).
    setSongs ({ "A", "B", "C" }, 1);
    e.updateSongDisplay();
    const auto traverser = e.createKeyboardFocusTraverser();
    std::vector<juce::Component*> order;
    for (auto* c : traverser->getAllComponents (&e))
        if (c->getParentComponent() == &e && c->isShowing() == e.isShowing() && c->isVisible())
            order.push_back (c);

    const std::vector<juce::Component*> expected = { &e.prevButton, &e.songNameLabel, &e.nextButton, &e.addSongButton, &e.removeSongButton, &e.showLinkButton, &e.muteButton, &e.renameSongButton, &e.exportButton, &e.importButton, &e.libraryList, &e.barEditor, &e.beatEditor, &e.countInButton, &e.addCueButton, &e.dragToDawButton, &e.leadBeatsSlider, &e.cueVolumeSlider };
    ASSERT_GE (order.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ (order[i], expected[i]) << i << ": " << order[i]->getTitle() << " instead of " << expected[i]->getTitle();
}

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
    EXPECT_EQ (e.getNameForRow (2), "");
    EXPECT_EQ (e.statusLabel.getText(), "LIB: " + processor.getSession().getLibraryStatus());
    EXPECT_FALSE (e.statusLabel.getText().contains ("NOT FOUND"));

    // A selected row: the accent wash, the name, the rule along the bottom.
    juce::Image row (juce::Image::ARGB, 200, 26, true);
    {
        juce::Graphics g (row);
        e.paintListBoxItem (0, g, 200, 26, true);
    }
    EXPECT_EQ (row.getPixelAt (199, 25).getARGB(), 0xff1e1e22u);
    const auto wash = juce::Colour (0xff003322).overlaidWith (juce::Colour (palette::accent).withAlpha ((juce::uint8) 0x26));
    const auto drawn = row.getPixelAt (199, 2);
    EXPECT_NEAR (drawn.getRed(), wash.getRed(), 1);
    EXPECT_NEAR (drawn.getGreen(), wash.getGreen(), 1);
    EXPECT_NEAR (drawn.getBlue(), wash.getBlue(), 1);

    // A row beyond the list draws no name.
    juce::Image beyond (juce::Image::ARGB, 200, 26, true);
    {
        juce::Graphics g (beyond);
        e.paintListBoxItem (5, g, 200, 26, false);
    }
    EXPECT_EQ (beyond.getPixelAt (20, 13).getAlpha(), 0);
}

TEST_F (EditorTest, MuteSilencesShowLinksAndAReopenedWindowShowsIt)
{
    EXPECT_EQ (editor->muteButton.getButtonText(), "MUTE OUTPUT");

    editor->muteButton.triggerClick();
    ASSERT_TRUE (pumpUntil ([&]
                            { return processor.getShowLinks().isMuted(); }));
    EXPECT_EQ (editor->muteButton.getButtonText(), "OUTPUT MUTED");

    editor = std::make_unique<TempolisAudioProcessorEditor> (processor);
    EXPECT_TRUE (editor->muteButton.getToggleState());
    EXPECT_EQ (editor->muteButton.getButtonText(), "OUTPUT MUTED");

    editor->muteButton.triggerClick();
    ASSERT_TRUE (pumpUntil ([&]
                            { return ! processor.getShowLinks().isMuted(); }));
    EXPECT_EQ (editor->muteButton.getButtonText(), "MUTE OUTPUT");
}
