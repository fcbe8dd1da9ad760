#pragma once

#include "OscRow.h"
#include "StageControlPanel.h"
#include "plugin/PluginProcessor.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <vector>

//==============================================================================
/**
    The lower half's ShowLink view: the four show-control targets, the sync
    mode with its status line (and a slave's master address), and the show
    links fired last. It is laid out from the top down in sections; a new
    section goes into resized() (see the place marked there) and adds its
    height to preferredHeight.
*/
class ShowLinkView : public juce::Component
{
public:
    /** The height the window gives the view at its normal size. */
    static constexpr int preferredHeight = 416 + vexora::StageControlPanel::preferredHeight;

    explicit ShowLinkView (TempolisAudioProcessor&);

    void paint (juce::Graphics&) override;
    void resized() override;

    /** Fills the target rows from the processor's targets (their empty fields
        given the defaults of their place first). */
    void loadOscRowsFromProcessor();
    /** Copies target row 0 to 3 into the processor's target. */
    void applyOscRow (int row);
    /** Follows the master typed in the address field (blank: nothing happens). */
    void applySlaveFromUI();

    /** Follows the processor: sync line, connect button, last-fired list, the
        targets' answers. One call is one tick of the window. */
    void tick();
    void updateSyncStatus();
    void updateShowLinkLog();

    /** The last fired show links as drawn, newest first. */
    const std::vector<vexora::ShowLinkLogEntry>& getShownLog() const noexcept { return showLinkLog; }

    /** The controls in the order the keyboard visits them. */
    std::vector<juce::Component*> focusOrder();

    // The view's controls, public so that tests can check layout and texts.
    std::array<OscRow, 4> oscRows;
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
    juce::Label cloudInfoLabel; ///< a master's line about publishing to the cloud relay
    vexora::StageControlPanel stageControlPanel;

private:
    /** Shows a follower's master controls, or a master's cloud controls. */
    void showSlaveControls();

    TempolisAudioProcessor& processorRef;
    std::vector<vexora::ShowLinkLogEntry> showLinkLog;
    juce::String localAddress; ///< where slaves reach this master

    // Where resized() put the painted headings and captions.
    int captionsY = 0, syncRuleY = 0, lastFiredY = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ShowLinkView)
};
