/*
 * Tests the OSC target rows of the ShowLink view in two layers. The first tests call the row model
 * directly: rowFieldsWithPreset fills a row from a preset, targetFromRow and rowFieldsFor convert
 * between typed texts and a stored OscTarget, and the colour functions pick the dot and outline
 * colours. The TargetRows fixture then builds an editor on a processor, switches it to the
 * ShowLink view and gives every row a loopback-only probe, so the remaining tests can work with
 * live widgets. Those tests drive the widgets with setText, onReturnKey, triggerClick and
 * setSelectedId, read the applied settings back from the processor through target(i), and wait for
 * asynchronous results with pumpUntil. Tests that send traffic use a real OSC receiver from
 * OscDump, a local TCP listener, or a peer object that records the requests it gets.
 */
#include "FakeProPresenter.h"
#include "OscDump.h"
#include "ProcessorFixture.h"
#include "TestHelpers.h"

#include "editor/PluginEditor.h"
#include "showcontrol/OscRowModel.h"
#include "showcontrol/ShowLinkPresets.h"

#include <gtest/gtest.h>

using namespace vexora;
using namespace vexora::test;

namespace
{
/** A row's probe that sweeps only loopback and gives up on each address at once. */
AppProbeOptions quickLoopbackProbe()
{
    AppProbeOptions o;
    o.localTimeoutMs = 150;
    o.remoteTimeoutMs = 1;
    o.ownAddress = []
    { return juce::String ("127.0.0.1"); };
    return o;
}

/** A processor, a window on it in the ShowLink view, and fast probes in every row. */
struct TargetRows : public ::testing::Test
{
    // Declared before editor, so the editor, which is built on this processor, is destroyed first.
    TempolisAudioProcessor processor { isolatedOptions() };
    std::unique_ptr<TempolisAudioProcessorEditor> editor;

    // SetUp opens the window for every test. Tests that change targets before a window exists call
    // openWindow again, which replaces the editor.
    void SetUp() override { openWindow(); }

    void openWindow()
    {
        // make_unique builds the new editor before the assignment destroys the old one, so a
        // second call reads the targets as they stand at that moment.
        editor = std::make_unique<TempolisAudioProcessorEditor> (processor);
        // The view is switched first, and every row gets the quick probe before any test can start
        // a scan.
        editor->toggleShowLinkView();
        for (auto& row : editor->showLink.oscRows)
            row.probeOptions = quickLoopbackProbe();
    }

    // Returned by value, so each call sees what the processor holds after the latest apply.
    OscTarget target (int i) { return processor.getShowLinks().getTarget (i); }

    // A child counts as shown only if it is visible and has non-empty bounds, so a member that the
    // layout squeezes to zero size is treated as hidden.
    static std::vector<juce::Component*> shown (OscRow& row)
    {
        std::vector<juce::Component*> visible;
        for (auto* c : row.getChildren())
            if (c->isVisible() && ! c->getBounds().isEmpty())
                visible.push_back (c);
        return visible;
    }
};

// Only the first OSC value is set, to cueNumber, and the other three are -1. With the address
// /cue/%d/go, the marker for cue 4 arrives as /cue/4/go.
CueMarker markerFiring (const juce::String& name, int cueNumber)
{
    CueMarker m;
    m.name = name;
    m.showLink.osc = { cueNumber, -1, -1, -1 };
    return m;
}
} // namespace

//==============================================================================
TEST (OscRowModel, PresetFillsItsPortAddressAndMode)
{
    // Each case pairs a preset index with the port, address and mode the preset must write.
    // Indices 0 and 49 are the two ends of the 50 presets.
    struct Case
    {
        int presetIndex;
        const char* port;
        const char* address;
        bool proPresenter;
    };
    const Case cases[] = {
        { 0, "7001", "/composition/layers/1/clips/%d/connect", false }, // Resolume
        { 9, "51442", "/vexora/cue", true },                            // ProPresenter
        { 14, "21600", "/live/Manual_Control/cue/%s/activate", false }, // Lightkey
        { 28, "10023", "/-stat/scene/%d/select", false },               // Behringer X32
        { 44, "53535", "/cue/%d/go", false },                           // QLab
        { 49, "8000", "/vexora/cue", false },                           // Custom
    };

    for (const auto& c : cases)
    {
        OscRowFields before;
        before.enabled = true;
        // The row starts in the opposite mode, so a passing check proves the preset set the mode
        // rather than leaving it alone.
        before.proPresenter = ! c.proPresenter;
        before.ip = "10.0.0.9";
        before.password = "secret";

        // An optional: filled fields for an index inside 0..49, nothing outside that range.
        const auto after = rowFieldsWithPreset (before, c.presetIndex);
        ASSERT_TRUE (after.has_value()) << c.presetIndex;
        EXPECT_EQ (after->name, kShowLinkPresets[(size_t) c.presetIndex].name);
        EXPECT_EQ (after->port, c.port) << after->name;
        EXPECT_EQ (after->address, c.address) << after->name;
        EXPECT_EQ (after->proPresenter, c.proPresenter) << after->name;
        // What the user set that no preset knows stays.
        EXPECT_TRUE (after->enabled);
        EXPECT_EQ (after->ip, "10.0.0.9");
        EXPECT_EQ (after->password, "secret");
    }

    // -1, 50 and 1000 all give nothing, even for an empty row.
    for (const int outside : { -1, 50, 1000 })
        EXPECT_FALSE (rowFieldsWithPreset ({}, outside).has_value()) << outside;
}

TEST (OscRowModel, TypedTextsBecomeTheTargetsPortAndAddress)
{
    struct Case
    {
        const char* port;
        const char* address;
        int storedPort;
        const char* storedAddress;
    };
    // Port text is parsed leniently. Surrounding spaces are trimmed and leading digits count, so
    // "7000abc" gives 7000. "0", "70000", an empty text and "abc" all fall back to 8000, while
    // 65535 is kept. The address is trimmed and gets a leading slash when it has none, but an
    // empty address stays empty.
    const Case cases[] = {
        { "7000", "/vexora/cue", 7000, "/vexora/cue" },
        { "7000abc", "vexora/go", 7000, "/vexora/go" },
        { "  53535", "  /cue/%d/go  ", 53535, "/cue/%d/go" },
        { "0", "", 8000, "" },
        { "70000", "x", 8000, "/x" },
        { "", "/a", 8000, "/a" },
        { "abc", "/a", 8000, "/a" },
        { "65535", "/a", 65535, "/a" },
    };

    // ppPass and ppPath come from the stored target, not from the row, so an OSC-mode row must
    // leave them as they were.
    OscTarget stored;
    stored.ppPass = "kept";
    stored.ppPath = "1:2";

    for (const auto& c : cases)
    {
        OscRowFields row;
        row.enabled = true;
        row.name = "  Screens ";
        row.ip = " 10.0.0.7 ";
        row.port = c.port;
        row.address = c.address;
        row.password = "ignored in OSC mode";

        // Label and IP are trimmed: "  Screens " becomes "Screens".
        const auto t = targetFromRow (row, stored);
        EXPECT_EQ (t.port, c.storedPort) << c.port;
        EXPECT_EQ (t.address, c.storedAddress) << c.address;
        EXPECT_EQ (t.label, "Screens");
        EXPECT_EQ (t.ip, "10.0.0.7");
        EXPECT_EQ (t.type, TargetType::osc);
        EXPECT_EQ (t.ppPass, "kept");
        EXPECT_EQ (t.ppPath, "1:2");
    }

    // A ProPresenter row keeps the stored OSC address and takes the password as typed.
    OscRowFields pp;
    // In PP mode the stored address wins over the row's. The password is kept exactly as typed,
    // spaces included, while the path is trimmed.
    pp.proPresenter = true;
    pp.address = "/not/used";
    pp.password = " pass word ";
    pp.path = "  0:3 ";
    const auto t = targetFromRow (pp, stored);
    EXPECT_EQ (t.type, TargetType::proPresenter);
    EXPECT_EQ (t.address, "/vexora/cue");
    EXPECT_EQ (t.ppPass, " pass word ");
    EXPECT_EQ (t.ppPath, "0:3");

    // Loading a target and applying it unchanged gives the same settings back.
    OscTarget full;
    full.enabled = true;
    full.label = "Lyrics";
    full.type = TargetType::proPresenter;
    full.ip = "192.168.1.4";
    full.port = 51442;
    full.ppPass = "pw";
    full.ppPath = "0:0";
    // Converting to row fields and back must give the same settings, so a window that is opened
    // and applied unchanged leaves the target alone.
    const auto again = targetFromRow (rowFieldsFor (full), full);
    EXPECT_EQ (rowFieldsFor (again), rowFieldsFor (full));
}

TEST (OscRowModel, StatusDotAndOutlineFollowTheProbeAndSwitches)
{
    // The status fields are given in declaration order. A disabled row has no dot whatever its
    // status. With the row enabled, the fourth flag alone gives the same colour as the first flag
    // alone.
    EXPECT_FALSE (oscRowDotColour (false, { true, false, false }).has_value()) << "a disabled row has no dot";
    EXPECT_EQ (oscRowDotColour (true, { true, false, false }), 0xff00c9a7u);
    EXPECT_EQ (oscRowDotColour (true, { false, true, false }), 0xffe8a84cu);
    EXPECT_EQ (oscRowDotColour (true, {}), 0xffff4444u);
    EXPECT_EQ (oscRowDotColour (true, { false, false, false, true }), 0xff00c9a7u) << "a ProPresenter link that answers";

    // A disabled row gets one outline colour whatever the second flag is. An enabled row's colour
    // depends on that flag.
    EXPECT_EQ (oscRowOutlineColour (false, true), 0xff2a2a35u);
    EXPECT_EQ (oscRowOutlineColour (true, true), 0x40e8a84cu);
    EXPECT_EQ (oscRowOutlineColour (true, false), 0x3300c9a7u);
}

//==============================================================================
TEST_F (TargetRows, OpenWindowShowsTheTargetsWithTheirPlaceDefaults)
{
    // The processor's targets before any window: empty fields get the
    // defaults of their place, and "Lyrics" becomes a ProPresenter link.
    OscTarget blank;
    // The first three targets get an empty label, an empty address and port 0, while the fourth is
    // fully set. When the window opens, each blank field takes the default for its position and
    // the fourth target is kept as it is.
    blank.label = "";
    blank.address = "";
    blank.port = 0;
    OscTarget custom;
    custom.enabled = true;
    custom.label = "Console";
    custom.ip = "10.1.1.2";
    custom.port = 9000;
    custom.address = "/go";
    for (int i = 0; i < 3; ++i)
        processor.getShowLinks().setTarget (i, blank);
    processor.getShowLinks().setTarget (3, custom);
    // The editor is rebuilt so its rows read these targets. The checks below read the processor,
    // which shows the defaults were written back to the targets, not only displayed.
    openWindow();

    struct Case
    {
        const char* label;
        int port;
        const char* address;
        TargetType type;
    };
    // Position 1 defaults to PP mode on port 51442 and keeps the default OSC address
    // "/vexora/cue".
    const Case expected[] = {
        { "Screens", 7001, "/composition/layers/1/clips/%d/connect", TargetType::osc },
        { "Lyrics", 51442, "/vexora/cue", TargetType::proPresenter },
        { "Lights", 21600, "/live/Manual_Control/cue/%s/activate", TargetType::osc },
        { "Console", 9000, "/go", TargetType::osc },
    };

    for (int i = 0; i < 4; ++i)
    {
        const auto& c = expected[i];
        const auto t = target (i);
        EXPECT_EQ (t.label, c.label) << i;
        EXPECT_EQ (t.port, c.port) << i;
        EXPECT_EQ (t.address, c.address) << i;
        EXPECT_EQ (t.type, c.type) << i;

        auto& row = editor->showLink.oscRows[(size_t) i];
        EXPECT_EQ (row.portField.getText(), juce::String (c.port));
        EXPECT_EQ (row.modeSwitch.getButtonText(), c.type == TargetType::proPresenter ? "PP" : "OSC");
        // Id 0 means no item is selected, because ComboBox item ids start at 1. Preset index n is
        // therefore id n + 1, so the ids 1, 10, 45 and 50 used later are indices 0, 9, 44 and 49.
        EXPECT_EQ (row.presetBox.getSelectedId(), 0) << "no preset is chosen when the window opens";
        EXPECT_EQ (row.presetBox.getTextWhenNothingSelected(), c.label) << "the box names the target until a preset is chosen";
        EXPECT_EQ (row.presetBox.getNumItems(), 50);
    }
    EXPECT_EQ (editor->showLink.oscRows[3].enableSwitch.getButtonText(), "ON");
    EXPECT_EQ (editor->showLink.oscRows[3].ipField.getText(), "10.1.1.2");
    EXPECT_EQ (editor->showLink.oscRows[0].enableSwitch.getButtonText(), "OFF");
}

TEST_F (TargetRows, PresetAndModeDecideWhichFieldsShow)
{
    auto& row = editor->showLink.oscRows[0];
    // These four members show in every state. `with` inserts the members that depend on the state
    // after presetBox; the order does not matter, because both sides are sorted before the
    // comparison.
    const auto always = std::vector<juce::Component*> { &row.enableSwitch, &row.presetBox, &row.ipField, &row.scanButton };
    auto with = [&always] (std::initializer_list<juce::Component*> more)
    {
        auto all = always;
        all.insert (all.begin() + 2, more.begin(), more.end());
        return all;
    };
    auto sorted = [] (std::vector<juce::Component*> v)
    {
        std::sort (v.begin(), v.end());
        return v;
    };

    struct Step
    {
        const char* what;
        std::function<void()> action;
        std::vector<juce::Component*> visible;
    };
    // The steps run in order, and each one starts from the state the previous step left. A
    // non-custom preset hides the mode, port and address fields even after PP mode was on. Custom
    // (index 49) writes OSC mode, so the address field returns instead of the password and path
    // fields.
    const std::vector<Step> steps = {
        { "no preset, OSC", [] {}, with ({ &row.modeSwitch, &row.portField, &row.addressField }) },
        { "mode switched to PP", [&]
          { row.modeSwitch.setToggleState (true, juce::sendNotification); },
          with ({ &row.modeSwitch, &row.portField, &row.passwordField, &row.pathField }) },
        { "Resolume collapses the row", [&]
          { row.presetBox.setSelectedId (1, juce::sendNotificationSync); },
          always },
        { "ProPresenter stays collapsed", [&]
          { row.presetBox.setSelectedId (10, juce::sendNotificationSync); },
          always },
        { "Custom brings the fields back", [&]
          { row.presetBox.setSelectedId (50, juce::sendNotificationSync); },
          with ({ &row.modeSwitch, &row.portField, &row.addressField }) },
        { "PP on a custom row", [&]
          { row.modeSwitch.setToggleState (true, juce::sendNotification); },
          with ({ &row.modeSwitch, &row.portField, &row.passwordField, &row.pathField }) },
    };

    for (const auto& step : steps)
    {
        step.action();
        EXPECT_EQ (sorted (shown (row)), sorted (step.visible)) << step.what;
    }

    // The mode switch applied the row at once; the password never shows in clear.
    EXPECT_EQ (target (0).type, TargetType::proPresenter);
    EXPECT_NE (row.passwordField.getPasswordCharacter(), 0);

    // Members keep to the row's width, left to right, without overlapping.
    row.setSize (200, 48);
    int right = 0;
    for (auto* c : std::initializer_list<juce::Component*> { &row.enableSwitch, &row.presetBox, &row.ipField, &row.scanButton, &row.modeSwitch, &row.portField, &row.passwordField, &row.pathField })
    {
        EXPECT_GE (c->getX(), right);
        EXPECT_LE (c->getRight(), 200 - 6);
        right = c->getRight();
    }
    EXPECT_EQ (row.pathField.getWidth(), 0);
}

TEST_F (TargetRows, EditsAreAppliedOnReturnFocusLossAndSwitches)
{
    auto& row = editor->showLink.oscRows[2];

    // Passing false means no change message is sent, so nothing is applied until Return or a focus
    // loss.
    row.ipField.setText (" 10.0.0.5 ", false);
    row.portField.setText ("7000abc", false);
    row.addressField.setText ("lights/go", false);
    EXPECT_EQ (target (2).ip, "") << "typing alone applies nothing";

    // Return in one field applies the whole row: the IP is trimmed, "7000abc" becomes 7000 and
    // "lights/go" gets its slash. The row stays disabled.
    row.addressField.onReturnKey();
    EXPECT_EQ (target (2).ip, "10.0.0.5");
    EXPECT_EQ (target (2).port, 7000);
    EXPECT_EQ (target (2).address, "/lights/go");
    EXPECT_FALSE (target (2).enabled);

    row.portField.setText ("70000", false);
    // Losing focus applies the row too. 70000 is out of range and falls back to 8000.
    row.portField.onFocusLost();
    EXPECT_EQ (target (2).port, 8000);

    row.enableSwitch.triggerClick();
    // The switch's effect is awaited by pumping the message loop until the target shows it.
    ASSERT_TRUE (pumpUntil ([&]
                            { return target (2).enabled; }));
    EXPECT_EQ (row.enableSwitch.getButtonText(), "ON");
}

TEST_F (TargetRows, DisabledRowSendsNothing)
{
    OscDump dump;
    // If oscdump is missing, the test fails here instead of timing out later.
    ASSERT_TRUE (dump.waitUntilListening()) << "oscdump (liblo-tools) did not start";
    // The two markers carry cues 3 and 4, so their messages can be told apart.
    setMarkers (processor, { markerFiring ("Verse", 3), markerFiring ("Chorus", 4) });

    auto& row = editor->showLink.oscRows[0];
    // OSC mode is set explicitly. The address contains %d for the cue number and is applied when
    // Return is pressed.
    row.modeSwitch.setToggleState (false, juce::sendNotification);
    row.ipField.setText ("127.0.0.1", false);
    row.portField.setText (juce::String (dump.getPort()), false);
    row.addressField.setText ("/cue/%d/go", false);
    row.addressField.onReturnKey();
    ASSERT_FALSE (target (0).enabled);

    // Fired while the row is disabled. If it were sent, the receiver's first line would be
    // /cue/3/go instead of /cue/4/go.
    processor.getShowLinks().fire (0, "Song");

    row.enableSwitch.triggerClick();
    ASSERT_TRUE (pumpUntil ([&]
                            { return target (0).enabled; }));
    processor.getShowLinks().fire (1, "Song");

    // The first message the receiver sees is the enabled row's.
    EXPECT_EQ (dump.next().value_or ("(nothing)"), "/cue/4/go f 1.000000");
    // On the same target, the cue is followed by a second message that carries the float 120.
    EXPECT_EQ (dump.next().value_or ("(nothing)"), "/composition/tempocontroller/tempo f 120.000000");

    row.enableSwitch.triggerClick();
    ASSERT_TRUE (pumpUntil ([&]
                            { return ! target (0).enabled; }));
    processor.getShowLinks().fire (0, "Song");
    // After the row is disabled again, a 300 ms wait that yields nothing shows that no message was
    // sent.
    EXPECT_EQ (dump.next (300).value_or ("(nothing)"), "(nothing)");
}

TEST_F (TargetRows, ScanFindsTheApplicationOnLoopbackAndEnablesTheRow)
{
    juce::StreamingSocket qlab;
    // The scan looks for a TCP listener on the preset's port 53535. If the port is already taken,
    // the test stops here.
    ASSERT_TRUE (qlab.createListener (53535, "127.0.0.1")) << "the QLab preset's port is taken";

    auto& row = editor->showLink.oscRows[2];
    ASSERT_FALSE (target (2).enabled);
    // Id 45 is preset index 44, whose port is 53535 and whose address is /cue/%d/go. Selecting it
    // starts a scan, which the "..." button text shows.
    row.presetBox.setSelectedId (45, juce::sendNotificationSync); // QLab: TCP 53535
    EXPECT_EQ (row.scanButton.getButtonText(), "...");

    ASSERT_TRUE (pumpUntil ([&]
                            { return row.scanButton.getButtonText() == "Found"; }));
    EXPECT_EQ (row.ipField.getText(), "127.0.0.1");
    // A found result fills the IP field and enables the row, both in the view and in the
    // processor's target, whose scanFound is atomic.
    EXPECT_TRUE (row.probe.found);
    EXPECT_EQ (row.enableSwitch.getButtonText(), "ON");

    const auto t = target (2);
    EXPECT_TRUE (t.enabled);
    EXPECT_EQ (t.label, "QLab");
    EXPECT_EQ (t.ip, "127.0.0.1");
    EXPECT_EQ (t.port, 53535);
    EXPECT_EQ (t.address, "/cue/%d/go");
    EXPECT_EQ (t.type, TargetType::osc);
    EXPECT_TRUE (t.scanFound.load());

    // The green dot is drawn where the row keeps it.
    const auto image = row.createComponentSnapshot (row.getLocalBounds());
    // The pixel 11 px from the right edge, one row above the vertical middle, must have the colour
    // oscRowDotColour gives an enabled row with the first flag set.
    EXPECT_EQ (image.getPixelAt (row.getWidth() - 11, row.getHeight() / 2 - 1).getARGB(), 0xff00c9a7u);
}

TEST_F (TargetRows, ScanWithNothingThereLeavesTheAddress)
{
    // Nothing listens on Companion's TCP port anywhere in this namespace.
    auto& row = editor->showLink.oscRows[1];
    // The typed IP must survive a scan that finds nothing. Id 44 is preset index 43.
    row.ipField.setText ("10.9.9.9", false);
    row.presetBox.setSelectedId (44, juce::sendNotificationSync);

    ASSERT_TRUE (pumpUntil ([&]
                            { return row.scanButton.getButtonText() == "Not found"; }));
    EXPECT_EQ (row.ipField.getText(), "10.9.9.9");
    // Checking scanning shows that the scan really ended, not only that the button text changed.
    EXPECT_FALSE (row.probe.scanning);
}

TEST_F (TargetRows, ProbeResultForAClosedWindowIsDropped)
{
    // TouchDesigner: no TCP and no OSC question; its result ("Set" on
    // 127.0.0.1) would enable the row.
    editor->showLink.oscRows[3].presetBox.setSelectedId (4, juce::sendNotificationSync);
    ASSERT_FALSE (target (3).enabled);
    editor.reset();

    // Pumps the message loop for the full 500 ms, because the condition never holds, so any
    // pending result has time to arrive.
    pumpUntil ([]
               { return false; },
               500);
    EXPECT_FALSE (target (3).enabled);

    // The same scan with the window open does enable it.
    openWindow();
    auto& row = editor->showLink.oscRows[3];
    row.presetBox.setSelectedId (4, juce::sendNotificationSync);
    ASSERT_TRUE (pumpUntil ([&]
                            { return target (3).enabled; }));
    // With the window open, either result text may appear; both come with the row enabled.
    EXPECT_TRUE (row.scanButton.getButtonText() == "Set" || row.scanButton.getButtonText() == "Found");
}

TEST_F (TargetRows, ProPresenterRowAsksTheLinkAndShowsThatItAnswers)
{
    FakeProPresenter proPresenter;
    auto& row = editor->showLink.oscRows[1];
    // The click is awaited through the password field appearing instead of being checked at once.
    row.modeSwitch.triggerClick();
    ASSERT_TRUE (pumpUntil ([&]
                            { return row.passwordField.isVisible(); }));
    ASSERT_EQ (row.modeSwitch.getButtonText(), "PP");

    row.ipField.setText ("127.0.0.1", false);
    row.portField.setText (juce::String (proPresenter.getPort()), false);
    row.passwordField.setText ("secret", false);
    row.pathField.setText (" 0:0 ", false);
    // Enabling the row makes it ask the link, and the answer sets probe.answered.
    row.enableSwitch.triggerClick();

    ASSERT_TRUE (pumpUntil ([&]
                            { return row.probe.answered; }));
    // The first request must be a GET of /v1/playlists, and its raw text must not contain the
    // password.
    EXPECT_EQ (proPresenter.getRequestLines()[0], "GET /v1/playlists HTTP/1.1");
    EXPECT_FALSE (proPresenter.getRequests()[0].raw.contains ("secret")) << "the password never travels";

    const auto t = target (1);
    EXPECT_TRUE (t.enabled);
    EXPECT_EQ (t.type, TargetType::proPresenter);
    // The stored password is kept as typed, and the path is trimmed of its spaces.
    EXPECT_EQ (t.ppPass, "secret");
    EXPECT_EQ (t.ppPath, "0:0");

    const auto image = row.createComponentSnapshot (row.getLocalBounds());
    EXPECT_EQ (image.getPixelAt (row.getWidth() - 11, row.getHeight() / 2 - 1).getARGB(), 0xff00c9a7u);
}
