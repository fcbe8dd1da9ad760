#pragma once

#include "EditorLookAndFeel.h"
#include "MarkerRow.h"
#include "ShowLinkView.h"
#include "StatusArea.h"
#include "StemDrag.h"
#include "engine/display/SongStrip.h"
#include "engine/display/StartFailures.h"
#include "engine/display/StatusDisplay.h"
#include "plugin/PluginProcessor.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <vector>

//==============================================================================
/**
    The plug-in window, 640 wide: the setlist strip, the status panel, the
    library view or the ShowLink view in the lower half, the marker list and
    the status line. It opens 640 by 900; made taller, the marker list grows;
    made shorter, the whole window scales down evenly. Its height is kept in
    the processor's state. It only shows the show and changes it on the
    message thread; everything that must run without a window runs on the
    processor's own timer.
*/
class TempolisAudioProcessorEditor : public juce::AudioProcessorEditor
    , private juce::Timer
    , public juce::ListBoxModel
    , private juce::FocusChangeListener
{
public:
    static constexpr int windowWidth = 640;
    static constexpr int windowHeight = 900;   ///< the layout's own size; shorter windows scale it down
    static constexpr int smallestHeight = 720; ///< fits a 768-pixel screen with a title bar
    static constexpr int tallestHeight = 2400;
    static constexpr int markerRowPitch = 120;   ///< from one marker row to the next
    static constexpr int busyTimerPeriodMs = 16; ///< while the show plays: countdowns move
    static constexpr int idleTimerPeriodMs = 100;

    explicit TempolisAudioProcessorEditor (TempolisAudioProcessor&);
    ~TempolisAudioProcessorEditor() override;

    void paint (juce::Graphics&) override;
    void paintOverChildren (juce::Graphics&) override;
    void resized() override;

    /** The factor the layout is drawn at (1 from 900 pixels up) and the height
        the layout is computed for (at least 900). */
    float getLayoutScale() const noexcept { return layoutScale; }
    int getLayoutHeight() const noexcept { return layoutHeight; }

    //==============================================================================
    /** Shows the active song's name, its place in the setlist and which steps are possible. */
    void updateSongDisplay();
    /** Builds one row per marker of the active song, after applying what was
        typed into the old rows. */
    void rebuildMarkerList();
    /** Adds a marker for the selected library recording at the bar and beat
        typed, then tells slaves and the multicast feed; with no recordings,
        says where they go. */
    void addMarkerFromUI();
    void doExportSetlist();
    void doImportSetlist();
    /** Asks for a Standard MIDI File, then whether its sections replace the
        song's markers or are added to them. */
    void doImportMidiSections();
    /** Imports the file's sections into the active song and shows the outcome. */
    void importMidiSections (const juce::File& file, bool replace);

    /** Reads the library again when its folders changed since the last look. */
    void rescanLibraryIfChanged();

    /** Dragging the DRAG TO DAW button renders the song's cues and drags the file out. */
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;

    /** Switches the lower half between the library view and the ShowLink view. */
    void toggleShowLinkView();
    bool isShowLinkViewOpen() const noexcept { return showLink.isVisible(); }

    /** The status texts follow the processor; one call is one timer tick. */
    void timerCallback() override;

    //==============================================================================
    int getNumRows() override;
    void paintListBoxItem (int row, juce::Graphics&, int width, int height, bool rowIsSelected) override;
    void listBoxItemDoubleClicked (int row, const juce::MouseEvent&) override;
    juce::String getNameForRow (int row) override;

    /** The last fired show links as the ShowLink view draws them, newest first. */
    const std::vector<vexora::ShowLinkLogEntry>& getShownLog() const noexcept { return showLink.getShownLog(); }

    /** The embedded face used for every text the window sets itself. */
    static juce::Font futura (float height, bool bold = false);

private:
    void focusGainedOrLost();
    void globalFocusChanged (juce::Component*) override { focusGainedOrLost(); }
    void setStatus (const vexora::StatusLine& line);
    void onSongNameEdited();
    void layOut (int W, int H);
    void showLibraryStatus();
    juce::Array<juce::File> libraryFiles() const;

    vexora::EditorLookAndFeel lookAndFeel; // outlives every component that uses it

public:
    // The window's components, public so that tests can check layout and texts.
    bool dragInProgress = false;
    TempolisAudioProcessor& processorRef;

    juce::Label logoLabel, subtitleLabel, setlistHeading, songCounterLabel, songNameLabel;
    juce::TextButton prevButton, nextButton, addSongButton, removeSongButton, renameSongButton, exportButton, importButton, midiImportButton;
    StatusArea statusArea;
    juce::Label libraryHeading, libraryEmptyLabel;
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
    juce::Label statusLabel;
    juce::TextButton showLinkButton, muteButton;
    ShowLinkView showLink;

    /** Answers the replace-or-append question of a MIDI import; tests answer it themselves. */
    std::function<void (std::function<void (bool replace)>)> askReplaceOrAppend;

private:
    int shownCueIndex = -1;
    int shownSongIndex = -1;
    int seenProgramChanges = 0;
    int seenMarkerChanges = 0;
    std::uint32_t shownMarkerGeneration = 0;          ///< the markers' generation the rows were built in
    vexora::display::StartFailureWatch startFailures; ///< what could not start, told once per change
    juce::uint32 startFailuresLookedAtMs = 0;
    juce::String librarySignature; ///< the library folders as last read
    juce::uint32 libraryLookedAtMs = 0;
    bool sizeSettled = false; ///< from here on a new size is the user's, and kept
    float layoutScale = 1.0f;
    int layoutHeight = windowHeight;
    juce::AffineTransform layoutTransform;

    vexora::SongStrip songStrip;
    std::unique_ptr<juce::FileChooser> fileChooser;
    /** Asks for a file (open or save, in modeFlags) and hands it to onChosen,
        unless the window is gone or nothing was chosen. */
    void chooseFile (const juce::String& title,
                     juce::File::SpecialLocationType folder,
                     const juce::String& patterns,
                     int modeFlags,
                     std::function<void (TempolisAudioProcessorEditor&, const juce::File&)> onChosen);

public:
    /** Renders the stem and starts its drag; tests replace its drag call. */
    StemDrag stemDrag;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TempolisAudioProcessorEditor)
};
