#pragma once

#include "EditorLookAndFeel.h"
#include "MarkerRow.h"
#include "OscRow.h"
#include "StageControlPanel.h"
#include "StemDrag.h"
#include "engine/display/Palette.h"
#include "engine/display/SongStrip.h"
#include "engine/display/StartFailures.h"
#include "engine/display/StatusDisplay.h"
#include "plugin/PluginProcessor.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <memory>
#include <vector>

//==============================================================================
/**
    The plug-in window, 640 by 900 and not resizable: the setlist strip, the
    status panel, the library view or the ShowLink view in the lower half, the
    marker list and the status line. It only shows the show and changes it on
    the message thread; everything that must run without a window runs on the
    processor's own timer.
*/
class TempolisAudioProcessorEditor : public juce::AudioProcessorEditor
    , private juce::Timer
    , public juce::ListBoxModel
    , private juce::FocusChangeListener
{
public:
    static constexpr int windowWidth = 640;
    static constexpr int windowHeight = 900;
    static constexpr int timerPeriodMs = 16;

    explicit TempolisAudioProcessorEditor (TempolisAudioProcessor&);
    ~TempolisAudioProcessorEditor() override;

    void paint (juce::Graphics&) override;
    void paintOverChildren (juce::Graphics&) override;
    void resized() override;

    //==============================================================================
    /** Shows the active song's name, its place in the setlist and which steps are possible. */
    void updateSongDisplay();
    /** Builds one row per marker of the active song, after applying what was
        typed into the old rows. */
    void rebuildMarkerList();
    /** Adds a marker for the selected library recording at the bar and beat
        typed, then tells slaves and the multicast feed. */
    void addMarkerFromUI();
    void doExportSetlist();
    void doImportSetlist();

    /** Fills the target rows from the processor's targets (their empty fields
        given the defaults of their place first). */
    void loadOscRowsFromProcessor();
    /** Copies target row 0 to 3 into the processor's target. */
    void applyOscRow (int row);
    /** Follows the master typed in the address field (blank: nothing happens). */
    void applySlaveFromUI();

    /** Dragging the DRAG TO DAW button renders the song's cues and drags the file out. */
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;

    /** Switches the lower half between the library view and the ShowLink view. */
    void toggleShowLinkView();
    bool isShowLinkViewOpen() const noexcept { return showLinkView; }

    /** The status texts follow the processor; one call is one timer tick. */
    void timerCallback() override;

    //==============================================================================
    int getNumRows() override;
    void paintListBoxItem (int row, juce::Graphics&, int width, int height, bool rowIsSelected) override;
    void listBoxItemDoubleClicked (int row, const juce::MouseEvent&) override;
    juce::String getNameForRow (int row) override;

    /** The last fired show links as the ShowLink view draws them, newest first. */
    const std::vector<vexora::ShowLinkLogEntry>& getShownLog() const noexcept { return showLinkLog; }

    /** The embedded face used for every text the window sets itself. */
    static juce::Font futura (float height, bool bold = false);

private:
    void focusGainedOrLost();
    void globalFocusChanged (juce::Component*) override { focusGainedOrLost(); }
    void setStatus (const vexora::StatusLine& line);
    void onSongNameEdited();
    void updateSyncStatus();
    void updateShowLinkLog();
    void styleLabel (juce::Label&, const juce::String& text, float size, bool bold, juce::uint32 colour, juce::Justification = juce::Justification::centredLeft);
    void styleButton (juce::TextButton&, const juce::String& text, juce::uint32 face, juce::uint32 textOff);
    void styleSlider (juce::Slider&, juce::uint32 thumb, juce::uint32 track);
    void styleEntry (juce::TextEditor&, float size, bool bold, juce::uint32 background, juce::uint32 text);
    void describe (juce::Component&, const juce::String& title, const juce::String& description);
    juce::Array<juce::File> libraryFiles() const;

    vexora::EditorLookAndFeel lookAndFeel; // outlives every component that uses it

public:
    // The window's components, public so that tests can check layout and texts.
    bool dragInProgress = false;
    TempolisAudioProcessor& processorRef;
    vexora::StageControlPanel stageControlPanel { processorRef }; ///< ShowLink view only

    juce::Label logoLabel, subtitleLabel, setlistHeading, songCounterLabel, songNameLabel;
    juce::TextButton prevButton, nextButton, addSongButton, removeSongButton, renameSongButton, exportButton, importButton;
    juce::Label libraryHeading;
    juce::ListBox libraryList;
    juce::Label barLabel;
    juce::TextEditor barEditor;
    juce::Label beatLabel;
    juce::TextEditor beatEditor;
    juce::Label bpmLabel;
    juce::TextButton countInButton, addCueButton, dragToDawButton;
    juce::Label leadBeatsLabel;
    juce::Slider leadBeatsSlider;
    juce::Label cueVolumeLabel;
    juce::Slider cueVolumeSlider;
    std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment> leadBeatsAttachment, cueVolumeAttachment;
    juce::Viewport markerViewport;
    juce::Component markerListContent;
    std::vector<std::unique_ptr<MarkerRow>> markerRows;
    juce::Label nextCueLabel, countdownLabel, positionLabel, mobileUrlLabel, statusLabel;
    juce::TextButton showLinkButton, muteButton;
    std::array<OscRow, 4> oscRows;

private:
    bool showLinkView = false;

public:
    juce::Label nimbrelLabel;
    juce::ComboBox syncModeBox;
    juce::TextEditor showCodeEditor;
    juce::TextButton newCodeButton, connectButton;
    juce::Label syncInfoLabel;
    juce::ComboBox nimbrelModeBox;
    juce::Label masterLabel;
    juce::ComboBox masterSourceBox;
    juce::TextEditor masterAddressEditor;
    juce::TextButton slaveConnectButton;

private:
    std::vector<vexora::ShowLinkLogEntry> showLinkLog;
    int shownCueIndex = -1;
    int shownSongIndex = -1;
    vexora::display::NextCueTracker nextCue; // the hold of a cue that started
    int seenProgramChanges = 0;
    int seenMarkerChanges = 0;
    std::uint32_t shownMarkerGeneration = 0; ///< the markers' generation the rows were built in
    juce::String localAddress;               ///< where slaves reach this master
    int addressAgeTicks = 0;
    vexora::display::StartFailureWatch startFailures; ///< what could not start, told once per change
    int startFailureAgeTicks = 0;

    vexora::SongStrip songStrip;
    std::unique_ptr<juce::FileChooser> fileChooser;

public:
    /** Renders the stem and starts its drag; tests replace its drag call. */
    StemDrag stemDrag;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TempolisAudioProcessorEditor)
};
