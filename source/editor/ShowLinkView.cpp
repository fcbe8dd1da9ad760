/*
 * Builds the ShowLink panel and keeps it in step with the processor: four OSC target rows, the
 * sync mode with either a follower's master controls or a master's cloud-publishing controls, the
 * stage-control strip, and a list of the last fired show links. The constructor fills every
 * control from the processor's current state without notifications, then wires callbacks that
 * write edits straight back. resized() lays the sections out from the top down and records the y
 * positions that paint() uses for its painted headings, so painting relies on a layout pass having
 * run. tick() is the periodic poll that refreshes the status lines, the connect button's text, the
 * log and each target's answered state.
 */
#include "ShowLinkView.h"

#include "EditorStyle.h"
#include "engine/display/Palette.h"
#include "engine/display/Readability.h"
#include "engine/display/StatusDisplay.h"
#include "showcontrol/ShowLinkPresets.h"
#include "sync/SyncControls.h"

namespace
{
using juce::Colour;
namespace palette = vexora::palette;
namespace look = vexora::display::look;

// Face colour shared by the sync combo boxes and text fields.
constexpr juce::uint32 syncFieldFace = 0xff141418;
constexpr int margin = 16;   ///< texts' distance from the panel's edge
constexpr int rowInset = 8;  ///< the target rows' distance from the panel's edge
constexpr int rowPitch = 50; ///< from one target row to the next
// Two pixels less than rowPitch, which leaves a gap between neighbouring rows.
constexpr int rowHeight = 48;
constexpr int lineHeight = 14; ///< one last-fired line
// paint() draws at most this many log entries, newest first.
constexpr int shownLogLines = 3;
} // namespace

//==============================================================================
ShowLinkView::ShowLinkView (TempolisAudioProcessor& p)
    : stageControlPanel (p)
    , processorRef (p)
{
    namespace sc = vexora::synccontrols;
    using vexora::style::describe;

    for (auto& row : oscRows)
        addAndMakeVisible (row);
    for (int i = 0; i < 4; ++i)
        describe (oscRows[(size_t) i], "Show-control target " + juce::String (i + 1), "Where show links are sent: system, address, port and OSC address.");
    // The rows are filled before their onChange handlers are set, so loading cannot run
    // applyOscRow.
    loadOscRowsFromProcessor();
    // Each lambda captures its index by value, so row i always writes target i.
    for (int i = 0; i < 4; ++i)
        oscRows[(size_t) i].onChange = [this, i]
        { applyOscRow (i); };

    vexora::style::label (*this, nimbrelLabel, "NIMBREL", 11.0f, true, palette::amber);
    syncModeBox.addItem ("MASTER", sc::masterItem);
    syncModeBox.addItem ("SLAVE", sc::slaveItem);
    syncModeBox.addItem ("BACKUP", sc::backupItem);
    // dontSendNotification keeps the initial selection from running onChange and switching the
    // sync mode.
    syncModeBox.setSelectedId (sc::itemForMode (processorRef.getSync().getSyncMode()), juce::dontSendNotification);
    syncModeBox.onChange = [this]
    {
        // The item id is mapped back to a sync mode; then the visible control group, the status
        // line and the painted area follow the new mode.
        vexora::synccontrols::chooseMode (processorRef.getSync(), vexora::synccontrols::modeForItem (syncModeBox.getSelectedId()));
        showSlaveControls();
        updateSyncStatus();
        repaint();
    };
    syncModeBox.setColour (juce::ComboBox::backgroundColourId, Colour (syncFieldFace));
    vexora::style::entry (*this, showCodeEditor, 13.0f, true, syncFieldFace, palette::accent);
    vexora::style::button (*this, newCodeButton, "NEW", 0xff1a1408, palette::text);
    vexora::style::button (*this, connectButton, "CONNECT", 0xff0a1a10, palette::accent);
    // Placeholder until the first updateSyncStatus call shows the real line.
    vexora::style::label (*this, syncInfoLabel, "LOCAL  ws://---.---.---.---:8766", look::syncLine.size, false, look::syncLine.colour);
    // Lets the text be squeezed to 90% of its width before it is cut short.
    syncInfoLabel.setMinimumHorizontalScale (0.9f);
    // Ids 1 to 3 are passed to and from the cloud's mode unchanged, by setSelectedId (getMode())
    // and setMode (getSelectedId()).
    nimbrelModeBox.addItem ("WiFi Only", 1);
    nimbrelModeBox.addItem ("Cloud Only", 2);
    nimbrelModeBox.addItem ("WiFi + Cloud", 3);
    nimbrelModeBox.setColour (juce::ComboBox::backgroundColourId, Colour (syncFieldFace));
    vexora::style::label (*this, masterLabel, "MASTER:", 11.0f, true, palette::amber);
    masterSourceBox.addItem ("LOCAL  (IP)", sc::localItem);
    masterSourceBox.addItem ("CLOUD  (CODE)", sc::cloudItem);
    // Local is only the starting choice; the stored master text just below overrides it.
    masterSourceBox.setSelectedId (sc::localItem, juce::dontSendNotification);
    masterSourceBox.setColour (juce::ComboBox::backgroundColourId, Colour (syncFieldFace));
    vexora::style::entry (*this, masterAddressEditor, 12.0f, true, syncFieldFace, palette::accent);
    masterAddressEditor.setTextToShowWhenEmpty ("192.168.x.x  or  SHOWCODE", Colour (palette::dimText));
    vexora::style::button (*this, slaveConnectButton, "CONNECT", 0xff0a1a10, palette::accent);
    // The master this instance follows, as it was typed.
    const auto typed = sc::typedMasterFor (processorRef.getSync().getClient().getMasterText());
    masterSourceBox.setSelectedId (typed.sourceItem, juce::dontSendNotification);
    masterAddressEditor.setText (typed.text, false);
    // Return in the field and the button share one path into applySlaveFromUI.
    masterAddressEditor.onReturnKey = [this]
    { applySlaveFromUI(); };
    slaveConnectButton.onClick = [this]
    { applySlaveFromUI(); };

    // Master side: publishing this show to the cloud relay under a show code.
    vexora::style::label (*this, cloudInfoLabel, "CLOUD  offline", look::syncLine.size, false, look::syncLine.colour);
    cloudInfoLabel.setMinimumHorizontalScale (0.9f);
    showCodeEditor.setTextToShowWhenEmpty ("SHOW CODE", Colour (palette::dimText));
    showCodeEditor.setText (processorRef.getCloud().getShowCode(), false);
    nimbrelModeBox.setSelectedId (processorRef.getCloud().getMode(), juce::dontSendNotification);
    nimbrelModeBox.onChange = [this]
    { processorRef.getCloud().setMode (nimbrelModeBox.getSelectedId()); };
    newCodeButton.onClick = [this]
    { showCodeEditor.setText (processorRef.getCloud().makeNewShow(), false); };
    // The chained assignment gives the button and the field's return key the same handler: store
    // the typed code, then connect to the cloud host that the sync client reports.
    connectButton.onClick = showCodeEditor.onReturnKey = [this]
    {
        processorRef.getCloud().setShowCode (showCodeEditor.getText());
        processorRef.getCloud().connect (processorRef.getSync().getClient().getCloudHost());
    };

    addAndMakeVisible (stageControlPanel);

    for (auto* c : std::initializer_list<juce::Component*> { &syncModeBox, &nimbrelModeBox, &masterSourceBox })
    {
        addAndMakeVisible (c);
        // A click on these combo boxes leaves keyboard focus where it was.
        c->setMouseClickGrabsKeyboardFocus (false);
    }
    nimbrelLabel.setVisible (false); // the SYNC heading is painted
    // Sets which of the two control groups is visible for the current mode.
    showSlaveControls();

    describe (syncModeBox, "Sync mode", "Whether this instance leads (master), follows (slave), or follows and takes over when its master is lost (backup).");
    describe (masterSourceBox, "Master source", "How the master is reached: its address on this network, or a show code on the cloud relay.");
    describe (masterAddressEditor, "Master address", "Address of the master to follow.");
    describe (slaveConnectButton, "Connect to master", "Follow the master at the address.");
    describe (showCodeEditor, "Show code", "The code followers type to follow this show through the cloud relay.");
    describe (newCodeButton, "New show code", "Makes a new show code and publisher key.");
    describe (connectButton, "Publish show", "Publishes this show to the cloud relay under its show code.");
    describe (nimbrelModeBox, "Sync network", "Where slaves follow this master: this network, the cloud relay, or both.");
    describe (cloudInfoLabel, "Cloud relay status", {});

    // Orders start at 1 because JUCE treats 0 as no explicit order.
    int order = 1;
    for (auto* c : focusOrder())
        c->setExplicitFocusOrder (order++);
}

std::vector<juce::Component*> ShowLinkView::focusOrder()
{
    // Lists both the follower group and the master group; only one of them is visible at a time.
    return { &oscRows[0], &oscRows[1], &oscRows[2], &oscRows[3], &syncModeBox, &masterSourceBox, &masterAddressEditor, &slaveConnectButton, &showCodeEditor, &newCodeButton, &nimbrelModeBox, &connectButton, &stageControlPanel };
}

void ShowLinkView::showSlaveControls()
{
    // Hidden controls keep their bounds and text; switching mode only flips visibility.
    const bool follower = processorRef.getSync().isSlave();
    for (auto* c : std::initializer_list<juce::Component*> { &masterLabel, &masterSourceBox, &masterAddressEditor, &slaveConnectButton })
        c->setVisible (follower);
    for (auto* c : std::initializer_list<juce::Component*> { &cloudInfoLabel, &showCodeEditor, &newCodeButton, &nimbrelModeBox, &connectButton })
        c->setVisible (! follower);
}

//==============================================================================
void ShowLinkView::resized()
{
    const int w = getWidth();
    // The top 34 pixels hold the painted title and its rule at y 30.
    auto area = getLocalBounds().withTrimmedTop (34);

    // Targets: captions over the columns, then the four rows.
    captionsY = area.getY();
    // Room for the painted column captions.
    area.removeFromTop (16);
    for (auto& row : oscRows)
    {
        // Each row takes a 50-pixel slot but is 48 high and inset 8 on both sides, so the four
        // rows use 200 pixels.
        row.setBounds (area.removeFromTop (rowPitch).withHeight (rowHeight).reduced (rowInset, 0));
    }

    // Sync: the mode and its line; a slave's master below.
    area.removeFromTop (6);
    // paint() draws the sync rule at this y and the SYNC heading 6 below it, left of the mode box,
    // which starts 66 in.
    syncRuleY = area.getY();
    area.removeFromTop (6);
    auto line = area.removeFromTop (20);
    // Zero size: the label stays hidden and the heading is painted instead.
    nimbrelLabel.setBounds (line.getX() + 66, line.getY(), 0, 0);
    syncModeBox.setBounds (line.getX() + 66, line.getY(), 110, 20);
    // Reaches from x 186 to the right margin; at a width of 600 it is 398 wide.
    syncInfoLabel.setBounds (line.getX() + 186, line.getY(), w - 186 - margin, 20);
    area.removeFromTop (6);
    line = area.removeFromTop (20);
    masterLabel.setBounds (margin, line.getY(), 56, 20);
    masterSourceBox.setBounds (margin + 56, line.getY(), 130, 20);
    area.removeFromTop (4);
    line = area.removeFromTop (24);
    // Leaves 96 pixels on the right: the 88-pixel button plus an 8-pixel gap.
    masterAddressEditor.setBounds (margin, line.getY(), w - 2 * margin - 96, 24);
    slaveConnectButton.setBounds (w - margin - 88, line.getY(), 88, 24);
    // A master has its cloud relay's line and controls in the same two rows.
    cloudInfoLabel.setBounds (margin, masterLabel.getY(), w - 2 * margin, 20);
    showCodeEditor.setBounds (margin, line.getY(), 110, 24);
    newCodeButton.setBounds (margin + 116, line.getY(), 56, 24);
    nimbrelModeBox.setBounds (margin + 178, line.getY(), 130, 24);
    // Same bounds as slaveConnectButton; showSlaveControls makes only one of the two visible.
    connectButton.setBounds (w - margin - 88, line.getY(), 88, 24);

    // Control surfaces and the bandleader's phone. A further section of the
    // view goes below it: take its height from the top of `area` and add it
    // to preferredHeight.
    area.removeFromTop (6);
    // Takes exactly the strip's preferredHeight, the part of the view's preferredHeight above the
    // fixed 416.
    stageControlPanel.setBounds (area.removeFromTop (vexora::StageControlPanel::preferredHeight).reduced (rowInset, 0));

    // The show links fired last.
    area.removeFromTop (6);
    // Everything below this y is the log area that updateShowLinkLog repaints.
    lastFiredY = area.getY();
}

void ShowLinkView::paint (juce::Graphics& g)
{
    using vexora::style::drawText;
    using vexora::style::rule;
    const int w = getWidth();

    // Before the first resized() the stored y values are 0, so the captions and rules would be
    // drawn at the top.
    vexora::style::drawPanel (g, getLocalBounds().toFloat(), 10.0f, palette::raised);
    drawText (g, "SHOWLINK", { margin, 8, 90, 18 }, 12.0f, true, palette::amber);
    drawText (g, "OSC OUTPUT", { 110, 8, 200, 18 }, 12.0f, true, look::caption.colour);
    rule (g, margin, 30, w - 2 * margin, palette::border);

    // Over the columns of the target rows.
    const auto c = look::caption;
    drawText (g, "ON", { margin, captionsY, 32, 14 }, c.size, false, c.colour);
    drawText (g, "SYSTEM", { 52, captionsY, 78, 14 }, c.size, false, c.colour);
    drawText (g, "IP", { 169, captionsY, 50, 14 }, c.size, false, c.colour);
    drawText (g, "PORT", { 387, captionsY, 44, 14 }, c.size, false, c.colour);
    drawText (g, "ADDRESS", { 435, captionsY, w - 435 - margin, 14 }, c.size, false, c.colour);

    rule (g, margin, syncRuleY, w - 2 * margin, palette::border);
    drawText (g, "SYNC", { margin, syncRuleY + 6, 50, 20 }, 12.0f, true, palette::accent);

    rule (g, margin, lastFiredY, w - 2 * margin, palette::border);
    drawText (g, "LAST FIRED", { margin, lastFiredY + 4, 120, lineHeight }, 11.0f, true, palette::amber);

    // Four below the rule, one line for the heading, then two more; with lastFiredY at 400 the
    // first entry is drawn at 420.
    const int firstLine = lastFiredY + 4 + lineHeight + 2;
    if (showLinkLog.empty())
    {
        // An empty log shows a single placeholder line instead of entries.
        drawText (g, "No cues fired this session", { margin, firstLine, w - 2 * margin, lineHeight }, look::noneFired.size, false, look::noneFired.colour);
        return;
    }

    // Draws the smaller of 3 and the log size; the first entry, the newest, has its own style.
    for (size_t i = 0; i < juce::jmin ((size_t) shownLogLines, showLinkLog.size()); ++i)
    {
        const auto& l = i == 0 ? look::lastFiredNewest : look::lastFiredOlder;
        drawText (g, vexora::display::lastFiredLine (showLinkLog[i]), { margin, firstLine + lineHeight * (int) i, w - 2 * margin, lineHeight }, l.size, false, l.colour);
    }
}

//==============================================================================
void ShowLinkView::tick()
{
    updateSyncStatus();
    updateShowLinkLog();
    // Each row is told whether its target's link reports being connected.
    for (int i = 0; i < 4; ++i)
        oscRows[(size_t) i].showLinkAnswered (processorRef.getShowLinks().getProPresenterLink (i).isConnected());
}

void ShowLinkView::updateSyncStatus()
{
    using vexora::style::show;
    auto& sync = processorRef.getSync();

    if (! sync.isSlave())
    {
        // Chosen again on every tick while not a follower, so a changed machine address shows up
        // in the line.
        localAddress = vexora::display::pickLocalAddress (vexora::display::machineIpv4Addresses());
        // A relay start failure replaces the sync line in red, and the cloud line keeps whatever
        // it showed last.
        if (const auto failure = sync.getRelay().getStartFailure(); failure.isNotEmpty())
        {
            show (syncInfoLabel, { failure, vexora::statuscolours::red });
            return;
        }

        auto line = vexora::synccontrols::masterLine (sync, localAddress, juce::Time::getMillisecondCounter());
        // The label is one line, so a two-line status is joined: "A\nB" becomes "A  |  B".
        line.text = line.text.replace ("\n", "  |  ");
        show (syncInfoLabel, line);
        show (cloudInfoLabel, { processorRef.getCloud().syncLine(), look::syncLine.colour });
        return;
    }

    // One line: the parts of a two-line status side by side.
    auto line = vexora::synccontrols::followerLine (sync);
    line.text = line.text.replace ("\n", "  |  ");
    show (syncInfoLabel, line);

    // The button text follows the client's atomic connected flag and is set only when it differs
    // from the current text.
    if (const auto text = vexora::display::slaveConnectText (sync.getClient().connected.load()); slaveConnectButton.getButtonText() != text)
        slaveConnectButton.setButtonText (text);
}

void ShowLinkView::updateShowLinkLog()
{
    // Takes the processor's log as a copy that this view then owns.
    auto latest = processorRef.getShowLinks().getLog();

    // Treated as unchanged when the sizes match and the newest entries have the same timeMs; the
    // empty check keeps front() from being called when both are empty.
    const bool same = latest.size() == showLinkLog.size() && (latest.empty() || latest.front().timeMs == showLinkLog.front().timeMs);
    if (same)
        return;

    showLinkLog = std::move (latest);
    // Repaints only the log area below lastFiredY.
    repaint (0, lastFiredY, getWidth(), getHeight() - lastFiredY);
}

//==============================================================================
void ShowLinkView::loadOscRowsFromProcessor()
{
    auto& links = processorRef.getShowLinks();
    for (int i = 0; i < 4; ++i)
    {
        auto target = links.getTarget (i);
        // A copy taken so the defaulted target can be compared with what was stored.
        const auto before = target;
        vexora::applyTargetDefaults (target, i);
        // Writes back only when the defaults changed one of these four fields, so an unchanged
        // target is not set again.
        if (target.label != before.label || target.port != before.port || target.address != before.address || target.type != before.type)
            links.setTarget (i, target);

        // The row always shows the defaulted target.
        oscRows[(size_t) i].load (target);
    }
}

void ShowLinkView::applyOscRow (int row)
{
    // Guards the array index; rows run from 0 to 3.
    if (! juce::isPositiveAndBelow (row, 4))
        return;

    auto& links = processorRef.getShowLinks();
    const auto& r = oscRows[(size_t) row];
    // The row's fields are combined with the target stored now, which is passed in as the base.
    links.setTarget (row, vexora::targetFromRow (r.getFields(), links.getTarget (row)));
    links.setScanFound (row, r.probe.found);
    // After the target and its scan result are stored, the link for this row is connected with the
    // new settings.
    links.connectProPresenter (row);
}

void ShowLinkView::applySlaveFromUI()
{
    // followMaster gets the typed text and the source item; only when it reports success is the
    // mode box set to the sync's mode now, without running its onChange, and the status refreshed.
    if (vexora::synccontrols::followMaster (processorRef.getSync(), masterAddressEditor.getText(), masterSourceBox.getSelectedId()))
    {
        syncModeBox.setSelectedId (vexora::synccontrols::itemForMode (processorRef.getSync().getSyncMode()), juce::dontSendNotification);
        updateSyncStatus();
    }
}
