/*
 * Exercises the show-link sync controls. Covers choosing master, slave or backup from the mode
 * box, confirming a typed master as a network host or a cloud code, and mapping a client's master
 * text back to what the box shows. Also checks that the mute button silences every output kind
 * until it is released. Processors are built with isolatedOptions. In the first test, a second
 * processor follows the first through its relay port. Work done by editors and timers runs on the
 * message loop, so the tests pump it with pumpUntil. waitUntil is used only for state that other
 * threads change.
 */
#include "FakeProPresenter.h"
#include "MulticastListener.h"
#include "OscDump.h"
#include "ProcessorFixture.h"
#include "RelayReader.h"
#include "TestHelpers.h"

#include "editor/PluginEditor.h"
#include "sync/SyncControls.h"

#include <gtest/gtest.h>

using namespace vexora;
using namespace vexora::test;

namespace
{
// Collects song names in session order, for comparison with the master's setlist.
std::vector<juce::String> songNames (TempolisAudioProcessor& p)
{
    std::vector<juce::String> names;
    for (const auto& s : p.getSession().getSongs())
        names.push_back (s.name);
    return names;
}

// The condition is never true, so this always pumps the message loop for the full `ms` and then
// returns.
void pumpFor (int ms)
{
    pumpUntil ([]
               { return false; },
               ms);
}

// True only when all four follower widgets are visible. If any one is hidden, the result is false.
bool followerControlsShown (TempolisAudioProcessorEditor& e)
{
    return e.showLink.masterLabel.isVisible() && e.showLink.masterSourceBox.isVisible() && e.showLink.masterAddressEditor.isVisible() && e.showLink.slaveConnectButton.isVisible();
}
} // namespace

//==============================================================================
TEST (SyncControls, SlaveModeFromTheControlsFollowsASecondProcessor)
{
    // The slave's options need the master's real relay port, so this waits until the relay has
    // bound one.
    TempolisAudioProcessor master { isolatedOptions() };
    ASSERT_TRUE (waitUntil ([&]
                            { return master.getSync().getRelay().getListeningPort() > 0; }));
    // The three songs the slave must take over from the master.
    master.getSession().replaceSetlist (std::vector<Song> { { "Opener", {} }, { "Ballad", {} }, { "Closer", {} } }, 0);

    auto options = isolatedOptions();
    options.syncClient.masterPort = master.getSync().getRelay().getListeningPort();
    TempolisAudioProcessor slave { options };
    auto& client = slave.getSync().getClient();

    auto editor = std::make_unique<TempolisAudioProcessorEditor> (slave);
    auto& e = *editor;
    e.toggleShowLinkView();
    // In the mode box, item 1 selects master, 2 slave and 3 backup, as the later selections show.
    EXPECT_EQ (e.showLink.syncModeBox.getSelectedId(), 1);
    EXPECT_FALSE (followerControlsShown (e)) << "a master shows no master address";

    // SLAVE shows where to follow, and waits for the user to confirm a master.
    e.showLink.syncModeBox.setSelectedId (2, juce::sendNotificationSync);
    // With sendNotificationSync, the mode change reaches the processor before the next check,
    // without pumping.
    EXPECT_TRUE (slave.getSync().isSlave());
    EXPECT_TRUE (followerControlsShown (e));
    // Choosing slave only shows the controls. Connecting waits for CONNECT.
    EXPECT_FALSE (client.shouldConnect.load());

    // CONNECT with a blank address does nothing.
    e.showLink.masterAddressEditor.setText ("   ", false);
    // An address that is blank after trimming neither connects nor sets a master text.
    e.showLink.slaveConnectButton.triggerClick();
    pumpFor (100);
    EXPECT_FALSE (client.shouldConnect.load());
    EXPECT_EQ (client.getMasterText(), "");

    e.showLink.masterAddressEditor.setText ("  127.0.0.1  ", false);
    e.showLink.slaveConnectButton.triggerClick();

    // The master's own timer sends its setlist; the slave takes it.
    ASSERT_TRUE (pumpUntil ([&]
                            { return songNames (slave) == std::vector<juce::String> { "Opener", "Ballad", "Closer" }; },
                            10000));
    // No port was typed, so the expected text uses the port the slave's options were given.
    const auto masterText = "127.0.0.1:" + juce::String (options.syncClient.masterPort);
    EXPECT_EQ (client.getMasterText(), masterText);
    // The button caption turns into RECONNECT once the client is connected, which takes some
    // pumping.
    ASSERT_TRUE (pumpUntil ([&]
                            { return e.showLink.slaveConnectButton.getButtonText() == "RECONNECT"; }));
    EXPECT_TRUE (e.showLink.syncInfoLabel.getText().startsWith ("SLAVE  CONNECTED  master: " + masterText)) << e.showLink.syncInfoLabel.getText();

    // BACKUP keeps following; MASTER keeps the connection but hides the
    // address; back to SLAVE, the user must confirm the master again.
    e.showLink.syncModeBox.setSelectedId (3, juce::sendNotificationSync);
    // Backup keeps the client connected to the same master.
    EXPECT_EQ (slave.getSync().getSyncMode(), SyncMode::backup);
    EXPECT_TRUE (client.shouldConnect.load());
    ASSERT_TRUE (pumpUntil ([&]
                            { return e.showLink.syncInfoLabel.getText().startsWith ("BACKUP  CONNECTED"); }));

    // Switching to master hides the follower controls but does not clear shouldConnect.
    e.showLink.syncModeBox.setSelectedId (1, juce::sendNotificationSync);
    EXPECT_EQ (slave.getSync().getSyncMode(), SyncMode::master);
    EXPECT_TRUE (client.shouldConnect.load());
    EXPECT_FALSE (followerControlsShown (e));

    // Returning to slave drops shouldConnect. The label still names the previous master while it
    // waits for a confirmation.
    e.showLink.syncModeBox.setSelectedId (2, juce::sendNotificationSync);
    EXPECT_FALSE (client.shouldConnect.load());
    ASSERT_TRUE (pumpUntil ([&]
                            { return e.showLink.syncInfoLabel.getText() == "SLAVE  connecting to " + masterText + "..."; }));

    // A reopened window shows the mode the processor keeps, and the master as typed.
    editor = std::make_unique<TempolisAudioProcessorEditor> (slave);
    // The mode and address come from the processor, not from the destroyed editor.
    EXPECT_EQ (editor->showLink.syncModeBox.getSelectedId(), 2);
    EXPECT_EQ (editor->showLink.masterAddressEditor.getText(), "127.0.0.1");
}

TEST (SyncControls, TypedMasterIsFollowedOnTheNetworkOrThroughTheCloud)
{
    struct Case
    {
        SyncMode before;
        const char* typed;
        int source;
        bool follows;
        SyncMode after;
        const char* masterText;
    };
    // A local host gains ":8766" when no port is typed, and a cloud code is trimmed and uppercased
    // behind "cloud:". A master becomes a slave, while slave and backup keep their mode. Blank
    // input returns false and changes nothing. For example, " abc123 " with cloudItem gives slave
    // mode and "cloud:ABC123".
    const Case cases[] = {
        { SyncMode::master, " 192.168.1.20 ", synccontrols::localItem, true, SyncMode::slave, "192.168.1.20:8766" },
        { SyncMode::slave, "studio.local", synccontrols::localItem, true, SyncMode::slave, "studio.local:8766" },
        { SyncMode::backup, "10.0.0.2", synccontrols::localItem, true, SyncMode::backup, "10.0.0.2:8766" },
        { SyncMode::master, " abc123 ", synccontrols::cloudItem, true, SyncMode::slave, "cloud:ABC123" },
        { SyncMode::master, "  ", synccontrols::localItem, false, SyncMode::master, "" },
        { SyncMode::slave, "", synccontrols::cloudItem, false, SyncMode::slave, "" },
    };

    for (const auto& c : cases)
    {
        auto options = isolatedOptions();
        options.syncClient.cloudHost = "127.0.0.1"; // nothing leaves the namespace
        options.syncClient.cloudPort = 1;
        TempolisAudioProcessor p { options };
        p.getSync().setSyncMode (c.before);

        // The return value and shouldConnect are expected to agree in every case.
        EXPECT_EQ (synccontrols::followMaster (p.getSync(), c.typed, c.source), c.follows) << c.typed;
        EXPECT_EQ (p.getSync().getSyncMode(), c.after) << c.typed;
        EXPECT_EQ (p.getSync().getClient().getMasterText(), c.masterText) << c.typed;
        EXPECT_EQ (p.getSync().getClient().shouldConnect.load(), c.follows) << c.typed;
    }

    struct Shown
    {
        const char* masterText;
        const char* typed;
        int source;
    };
    // The reverse mapping drops any port, not only 8766, so "studio.local:9000" shows as
    // "studio.local". The "cloud:" prefix selects the cloud item, and an empty text shows as an
    // empty local entry.
    const Shown shown[] = {
        { "", "", synccontrols::localItem },
        { "192.168.1.20:8766", "192.168.1.20", synccontrols::localItem },
        { "studio.local:9000", "studio.local", synccontrols::localItem },
        { "cloud:ABC123", "ABC123", synccontrols::cloudItem },
    };
    for (const auto& c : shown)
    {
        const auto typed = synccontrols::typedMasterFor (c.masterText);
        EXPECT_EQ (typed.text, c.typed) << c.masterText;
        EXPECT_EQ (typed.sourceItem, c.source) << c.masterText;
    }

    // Item and mode map one to one. Item 0, which a combo box reports when nothing is selected,
    // reads as master.
    for (const auto mode : { SyncMode::master, SyncMode::slave, SyncMode::backup })
        EXPECT_EQ (synccontrols::modeForItem (synccontrols::itemForMode (mode)), mode);
    EXPECT_EQ (synccontrols::modeForItem (0), SyncMode::master);
}

//==============================================================================
TEST (MuteFromTheWindow, StopsEveryOutputAndAReopenedWindowShowsIt)
{
    // The processor's multicast feed is sent to this listener's port, so FIRE messages can be read
    // back.
    MulticastListener multicast;
    ASSERT_TRUE (multicast.isJoined());
    TempolisAudioProcessor processor { isolatedOptions (multicast.getPort()) };
    auto& links = processor.getShowLinks();

    // Every kind of output: OSC, ProPresenter, MIDI, slaves on the relay, the multicast feed.
    OscDump dump;
    // OSC output is read back from an external oscdump process, and this waits until it listens.
    ASSERT_TRUE (dump.waitUntilListening()) << "oscdump (liblo-tools) did not start";
    FakeProPresenter proPresenter;
    std::vector<juce::MidiMessage> midi;
    // Replaces the MIDI output with a sink that collects every message in order.
    links.getMidi().setSink ([&midi] (const juce::MidiMessage& m)
                             { midi.push_back (m); });
    auto& relay = processor.getSync().getRelay();
    ASSERT_TRUE (waitUntil ([&]
                            { return relay.getListeningPort() > 0; }));
    RelayReader slave (relay.getListeningPort());
    ASSERT_TRUE (slave.open);
    // Waits until the relay counts this reader as a slave, so the later cue is relayed to it.
    ASSERT_TRUE (waitUntil ([&]
                            { return relay.getClientCount() == 1; }));

    // The first OSC number fills the %d of the OSC address, and the second picks the presentation
    // slide. Verse is section 0 and Chorus is section 1.
    auto cue = [] (const char* name, int osc, int slide, int program)
    {
        CueMarker m;
        m.name = name;
        m.showLink.osc = { osc, slide, -1, -1 };
        m.showLink.midiEnabled = true;
        m.showLink.midiProgram = program;
        return m;
    };
    setMarkers (processor, { cue ("Verse", 3, 2, 5), cue ("Chorus", 4, 6, 7) });

    OscTarget osc;
    osc.enabled = true;
    osc.ip = "127.0.0.1";
    osc.port = dump.getPort();
    // The %d is replaced by the fired marker's OSC number. Chorus, for example, gives "/cue/4/go".
    osc.address = "/cue/%d/go";
    OscTarget pp;
    pp.enabled = true;
    pp.type = TargetType::proPresenter;
    pp.ip = "127.0.0.1";
    pp.port = proPresenter.getPort();
    pp.ppPath = "0:0";
    links.setTarget (0, osc);
    links.setTarget (1, pp);

    auto editor = std::make_unique<TempolisAudioProcessorEditor> (processor);
    // The click is applied through the message loop, which is pumped until the processor reports
    // the mute.
    editor->muteButton.triggerClick();
    ASSERT_TRUE (pumpUntil ([&]
                            { return links.isMuted(); }));
    EXPECT_EQ (editor->muteButton.getButtonText(), "OUTPUT MUTED");

    // Fires Verse while muted. The log and MIDI are checked here. The other outputs are checked
    // later by showing that their first message belongs to the unmuted firing.
    links.fire (0, "Opener");
    EXPECT_TRUE (links.getLog().empty());
    EXPECT_TRUE (midi.empty());

    // Closed and opened again: the window shows the mute the processor keeps.
    editor = std::make_unique<TempolisAudioProcessorEditor> (processor);
    // A new editor reads the mute state from the processor.
    EXPECT_TRUE (editor->muteButton.getToggleState());
    EXPECT_EQ (editor->muteButton.getButtonText(), "OUTPUT MUTED");

    editor->muteButton.triggerClick();
    ASSERT_TRUE (pumpUntil ([&]
                            { return ! links.isMuted(); }));
    EXPECT_EQ (editor->muteButton.getButtonText(), "MUTE OUTPUT");
    // Fires section 1, Chorus, which gives OSC 4, slide 6, program 7, and index 1 in the multicast
    // and relay messages.
    links.fire (1, "Opener");

    // The first thing each output carries is the unmuted firing.
    EXPECT_EQ (dump.next().value_or ("(nothing)"), "/cue/4/go f 1.000000");
    ASSERT_TRUE (waitUntil ([&]
                            { return proPresenter.getRequestCount() >= 1; }));
    EXPECT_EQ (proPresenter.getRequestLines()[0], "GET /v1/presentation/0:0/trigger/6 HTTP/1.1");
    ASSERT_EQ (midi.size(), 1u);
    EXPECT_EQ (midi[0].getProgramChangeNumber(), 7);
    EXPECT_EQ (multicast.receiveType ("FIRE").value_or ("(nothing)"), "{\"type\": \"FIRE\", \"songIdx\": 0, \"sectionIdx\": 1}");
    // Skips relay messages of other types, such as states, until a cue arrives.
    const auto relayed = slave.nextMatching ([] (const juce::String& text)
                                             { return juce::JSON::parse (text)["type"].toString() == "cue"; });
    ASSERT_TRUE (relayed.has_value());
    EXPECT_EQ ((int) juce::JSON::parse (*relayed)["meta"]["index"], 1);
    ASSERT_EQ (links.getLog().size(), 1u);
    EXPECT_EQ (links.getLog().front().section, "Chorus");
}
