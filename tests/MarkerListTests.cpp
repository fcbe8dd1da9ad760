/*
 * Drives the editor's marker list as a user would, on a real processor with a small temporary
 * library and a fake play head, and checks what reaches the session, the voices, the relay and the
 * OSC and multicast outputs. The fixture builds processor and editor in start(); its helpers stand
 * in for selecting, typing and clicking by setting text or toggle state and calling the widget
 * callbacks directly. Asynchronous work is awaited by pumping the message loop with pumpUntil. The
 * last test plays a show twice, once while editing, and compares the outputs sample by sample.
 */
#include "LibraryFixture.h"
#include "MulticastListener.h"
#include "OscDump.h"
#include "ProcessorFixture.h"
#include "RelayReader.h"
#include "TestHelpers.h"

#include "editor/PluginEditor.h"
#include "engine/display/MarkerFields.h"

#include <gtest/gtest.h>

#include <map>

using namespace vexora;
using namespace vexora::test;

namespace
{
// With block below, each processed block covers 10 ms at this rate.
constexpr double rate = 48000.0;
constexpr int block = 480; // 10 ms

/** A processor with a library (Chorus, Intro, Verse; counts 1 to 8), prepared
    so that cues assemble, and a window on it without a screen. */
struct MarkerListTest : public ::testing::Test
{
    // The library is filled before any test calls start(), which hands its roots to the processor.
    MarkerListTest()
    {
        for (const auto* name : { "Chorus", "Intro", "Verse" })
            lib.addSection (name, constantAudio (12000, { 0.5f }));
        for (int n = 1; n <= 8; ++n)
            lib.addCount (n, 6000);
    }

    // The editor is destroyed before the processor it was built on; a test may already have reset
    // processor, hence the null check.
    ~MarkerListTest() override
    {
        editor.reset();
        if (processor != nullptr)
            processor->setPlayHead (nullptr);
    }

    // Only the feed test passes its listener's port; the play head is attached before
    // prepareToPlay and the editor is made last, over the prepared processor.
    void start (int multicastPort = ProcessorOptions {}.multicastPort)
    {
        auto options = isolatedOptions (multicastPort);
        options.libraryRoots = lib.roots();
        processor = std::make_unique<TempolisAudioProcessor> (options);
        processor->setPlayHead (&head);
        processor->prepareToPlay (rate, block);
        editor = std::make_unique<TempolisAudioProcessorEditor> (*processor);
    }

    ShowSession& session() { return processor->getSession(); }
    LiveSignals& signals() { return session().signals(); }
    std::vector<CueMarker> markers() { return session().getMarkers(); }
    // at() throws if the list has fewer rows, so reaching past a rebuild fails loudly.
    MarkerRow& row (int i) { return *editor->markerRows.at ((size_t) i); }

    /** Selects a recording in the library list and presses + ADD CUE. */
    void add (const juce::String& recording, const juce::String& bar, const juce::String& beat)
    {
        const auto files = session().getLibraryFiles();
        int index = -1;
        // The scan runs to the end, so of two files with the same name the last is picked; no
        // match leaves -1 and the assertion ends the helper.
        for (int i = 0; i < files.size(); ++i)
            if (files[i].getFileNameWithoutExtension() == recording)
                index = i;
        ASSERT_GE (index, 0) << recording;

        editor->libraryList.selectRow (index);
        editor->barEditor.setText (bar, false);
        editor->beatEditor.setText (beat, false);
        editor->addCueButton.onClick();
    }

    /** Types into a field and leaves it with Return or by moving the focus away. */
    static void type (juce::TextEditor& field, const juce::String& text, bool returnKey = true)
    {
        field.setText (text, false);
        if (returnKey)
            field.onReturnKey();
        else
            field.onFocusLost();
    }

    static void click (juce::TextButton& button)
    {
        // A real click flips a toggling button before onClick, so the helper flips it first,
        // quietly, and the handler sees the new state.
        if (button.getClickingTogglesState())
            button.setToggleState (! button.getToggleState(), juce::dontSendNotification);
        button.onClick();
    }

    float playBlock (double t, double bpm = 120.0, int beatsPerBar = 4, std::vector<float>* out = nullptr)
    {
        // The head is placed at time t, playing, with the given tempo and metre; one two-channel
        // block is processed and only channel 0 is appended to out and measured.
        head.set (t, true, bpm, beatsPerBar);
        juce::AudioBuffer<float> buffer (2, block);
        juce::MidiBuffer midi;
        processor->processBlock (buffer, midi);
        if (out != nullptr)
            out->insert (out->end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + block);
        return buffer.getMagnitude (0, block);
    }

    TempLibrary lib;
    FakePlayHead head;
    std::unique_ptr<TempolisAudioProcessor> processor;
    std::unique_ptr<TempolisAudioProcessorEditor> editor;
};
} // namespace

//==============================================================================
TEST_F (MarkerListTest, AddingTakesTheSelectedRecordingAtTheBarAndBeat)
{
    start();
    auto& e = *editor;

    // Nothing selected: nothing added, no field changed.
    e.barEditor.setText ("9", false);
    // With no library row selected nothing is added, and the bar field keeps its text instead of
    // stepping on.
    e.addMarkerFromUI();
    EXPECT_TRUE (markers().empty());
    EXPECT_EQ (e.barEditor.getText(), "9");
    EXPECT_TRUE (e.markerRows.empty());

    struct Case
    {
        const char* recording;
        const char* bar;
        const char* beat;
        double hostBpm;
        int hostBeatsPerBar;
        bool countIn;
        double bars, position, bpm;
        const char* info;
        const char* barAfter;
    };

    // The bar field steps on by four from the bar as read, so '0' and '' both leave 5. Chorus at
    // bar 17 beat 3 in 4/4 at 96 BPM has 16 + 2/4 = 16.5 bars and 4 * 16.5 * 60 / 96 = 41.25 s.
    const Case cases[] = {
        { "Intro", "0", "1", 120.0, 4, true, 0.0, 0.0, 120.0, "[COUNT]  Bar 1  Beat 1  @120.0", "5" },
        { "Verse", "", "", 120.0, 4, true, 0.0, 0.0, 120.0, "[COUNT]  Bar 1  Beat 1  @120.0", "5" },
        { "Chorus", "3", "1", 0.0, 4, true, 2.0, 4.0, 120.0, "[COUNT]  Bar 3  Beat 1  @120.0", "7" },
        { "Verse", "2", "5", 120.0, 6, true, 10.0 / 6.0, 5.0, 120.0, "[COUNT]  Bar 2  Beat 5  @120.0", "6" },
        { "Chorus", "17", "3", 96.0, 4, false, 16.5, 41.25, 96.0, "[STAB]  Bar 17  Beat 3  @96.0", "21" },
    };

    int count = 0;
    for (const auto& c : cases)
    {
        // The new marker takes its tempo and metre from these live signals; a host tempo of 0
        // falls back to 120.
        signals().hostBpm = c.hostBpm;
        signals().hostTimeSig = c.hostBeatsPerBar;
        // The count-in button is set quietly, so its onClick never runs here.
        if (e.countInButton.getToggleState() != c.countIn)
            e.countInButton.setToggleState (c.countIn, juce::dontSendNotification);

        add (c.recording, c.bar, c.beat);
        ++count;
        const auto what = juce::String (c.recording) + " bar '" + c.bar + "' beat '" + c.beat + "'";

        const auto now = markers();
        ASSERT_EQ ((int) now.size(), count) << what;
        const auto& m = now.back();
        EXPECT_EQ (m.name, c.recording) << what;
        EXPECT_NEAR (m.bars, c.bars, 1.0e-12) << what;
        EXPECT_NEAR (m.position, c.position, 1.0e-9) << what;
        EXPECT_EQ (m.bpm, c.bpm) << what;
        EXPECT_EQ (m.countIn, c.countIn) << what;
        EXPECT_TRUE (m.cueReady) << what << ": the cue is assembled as it is added";
        EXPECT_EQ (m.showLink, CueShowLink {}) << what;

        // The list shows it last, and the fields step on by four bars.
        ASSERT_EQ ((int) e.markerRows.size(), count);
        EXPECT_EQ (row (count - 1).nameLabel.getText(), c.recording);
        EXPECT_EQ (row (count - 1).infoLabel.getText(), c.info) << what;
        // Rows sit 120 pixels apart, 114 tall, spanning the content's width.
        EXPECT_EQ (row (count - 1).getBounds(), juce::Rectangle<int> (0, 120 * (count - 1), e.markerListContent.getWidth(), 114));
        EXPECT_EQ (e.barEditor.getText(), c.barAfter) << what;
        EXPECT_EQ (e.beatEditor.getText(), "1");
        EXPECT_EQ (e.statusLabel.getText(), juce::String (count) + " cue(s) loaded");
    }

    // The content is at least as tall as the viewport and otherwise 120 per row.
    EXPECT_EQ (e.markerListContent.getHeight(), juce::jmax (e.markerViewport.getHeight(), count * 120));

    // Earlier markers keep their place in the list (no sorting).
    const auto all = markers();
    for (size_t i = 0; i < all.size(); ++i)
        EXPECT_EQ (all[i].name, cases[i].recording);
}

TEST_F (MarkerListTest, TwoAddsAtTheSameBarAndBeatStayInTheOrderAdded)
{
    start();
    add ("Verse", "9", "3");
    add ("Chorus", "9", "3");

    const auto m = markers();
    ASSERT_EQ (m.size(), 2u);
    EXPECT_EQ (m[0].name, "Verse");
    EXPECT_EQ (m[1].name, "Chorus");
    EXPECT_EQ (m[0].position, m[1].position);
    EXPECT_EQ (m[0].bars, m[1].bars);
    EXPECT_EQ (row (0).nameLabel.getText(), "Verse");
    EXPECT_EQ (row (1).nameLabel.getText(), "Chorus");
}

TEST_F (MarkerListTest, AddingSendsTheSetlistToSlavesAndASnapshotToTheFeedAtOnce)
{
    MulticastListener listener;
    ASSERT_TRUE (listener.isJoined());
    start (listener.getPort());

    auto& relay = processor->getSync().getRelay();
    // The relay opens its port and accepts the slave through the message loop, so both are pumped
    // for.
    ASSERT_TRUE (pumpUntil ([&]
                            { return relay.getListeningPort() > 0; }));
    RelayReader slave (relay.getListeningPort());
    ASSERT_TRUE (slave.open);
    ASSERT_TRUE (pumpUntil ([&]
                            { return relay.getClientCount() == 1; }));

    // From here the message loop stands still: the processor's timer sends
    // nothing, so whatever arrives comes from the add.
    slave.readFor (300);
    // Drains packets already multicast so the snapshot read later can only come from the add.
    while (listener.receive (100).has_value())
    {
    }

    add ("Chorus", "9", "1");

    // Only a JSON message of type setlist counts; it must arrive within 3 s and name the new
    // recording.
    const auto setlist = slave.nextMatching ([] (const juce::String& text)
                                             { return juce::JSON::parse (text)["type"].toString() == "setlist"; },
                                             3000);
    ASSERT_TRUE (setlist.has_value()) << "no setlist reached the slave";
    EXPECT_TRUE (setlist->contains ("Chorus")) << *setlist;

    const auto snapshot = listener.receiveType ("SETLIST_SNAPSHOT", 3000);
    ASSERT_TRUE (snapshot.has_value()) << "no snapshot was multicast";
    EXPECT_TRUE (snapshot->contains ("Chorus")) << *snapshot;
}

//==============================================================================
TEST_F (MarkerListTest, RowFieldsStoreWhatTheyShowAndNothingElseOfTheMarker)
{
    start();
    add ("Verse", "5", "1");
    add ("Chorus", "9", "1");

    // Chorus sounds (PLAY) while its row is edited.
    click (row (1).playButton);
    // One voice sounds for Chorus; the generation is taken to show below that show-link edits
    // never bump it.
    ASSERT_EQ (session().getVoices().size(), 1u);
    const auto before = markers();
    const auto generation = signals().markerGeneration.load();

    struct Case
    {
        int field; // 0 to 3 cue fields, 4 channel, 5 program, 6 auto-slide, 7 pickup
        const char* typed;
        bool returnKey;
        const char* shown;
    };

    // Cases run in order on one row and build on each other; Return and losing focus both store,
    // clamping as readShowLink does.
    const Case cases[] = {
        { 0, "3", true, "3" },
        { 0, "", true, "" },
        { 1, "0", true, "0" },
        { 2, "0042", false, "42" },
        { 4, "99", false, "16" },
        { 4, "0", true, "1" },
        { 4, "", true, "1" },
        { 5, "", false, "0" },
        { 5, "300", true, "127" },
        { 6, " 4,4,2 ", true, "4,4,2" },
        { 7, "1.257", false, "1.26" },
        { 7, ".", true, "" },
    };

    auto& r = row (1);
    // The case's field number indexes this array, in the order Case::field gives.
    juce::TextEditor* fields[] = { &r.cueEditors[0], &r.cueEditors[1], &r.cueEditors[2], &r.cueEditors[3], &r.midiChannelEditor, &r.midiProgramEditor, &r.autoDurEditor, &r.pickupEditor };

    for (const auto& c : cases)
    {
        type (*fields[c.field], c.typed, c.returnKey);
        const auto what = "field " + juce::String (c.field) + " '" + c.typed + "'";
        EXPECT_EQ (fields[c.field]->getText(), c.shown) << what;

        const auto m = markers();
        const auto stored = m[1].showLink;
        // The row must show exactly fieldsFor of what was stored.
        EXPECT_EQ (display::fieldsFor (stored), r.currentFields()) << what << ": the row shows what was stored";
        EXPECT_EQ (m[0].showLink, before[0].showLink) << what << ": another marker changed";

        // Nothing else of the marker changed, and its cue sounds on.
        EXPECT_EQ (m[1].name, before[1].name);
        EXPECT_EQ (m[1].position, before[1].position);
        EXPECT_EQ (m[1].bars, before[1].bars);
        EXPECT_EQ (m[1].bpm, before[1].bpm);
        EXPECT_EQ (m[1].countIn, before[1].countIn);
        // The cue must still share audio with the one assembled at add time, and the voice must
        // still point at marker 1.
        EXPECT_TRUE (m[1].cue.sharesAudioWith (before[1].cue)) << what << ": the cue was rebuilt";
        const auto voices = session().getVoices();
        ASSERT_EQ (voices.size(), 1u) << what;
        EXPECT_EQ (voices[0].markerIndex, 1);
        EXPECT_EQ (signals().markerGeneration.load(), generation);
    }

    const auto link = markers()[1].showLink;
    // After all cases: cues -1, 0, 42, -1, channel 1 from the blank, program clamped to 127,
    // pickup cleared by '.'.
    EXPECT_EQ (link.osc, (std::array<int, 4> { -1, 0, 42, -1 }));
    EXPECT_EQ (link.midiChannel, 1);
    EXPECT_EQ (link.midiProgram, 127);
    EXPECT_EQ (link.autoDur, "4,4,2");
    EXPECT_EQ (link.pickup, 0.0f);

    // Escape puts back what is stored.
    r.cueEditors[3].setText ("88", false);
    // Escape drops the typed 88 and shows the stored -1 again.
    r.cueEditors[3].onEscapeKey();
    EXPECT_EQ (r.cueEditors[3].getText(), "");
    EXPECT_EQ (markers()[1].showLink.osc[3], -1);

    // Typing left in a field when the list is rebuilt (another add) is kept.
    row (0).cueEditors[3].setText ("5", false);
    // The add rebuilds the rows; text typed in row 0 and never confirmed is stored by then and
    // shown in the new row.
    add ("Intro", "13", "1");
    EXPECT_EQ (markers()[0].showLink.osc[3], 5);
    EXPECT_EQ (row (0).cueEditors[3].getText(), "5");
}

TEST_F (MarkerListTest, TheMidiToggleEnablesItsFieldsAndStoresAtOnce)
{
    start();
    add ("Verse", "1", "1");

    struct Step
    {
        bool rebuild; // else a click
        const char* text;
        bool enabled;
    };

    // Each step shows the state the previous one left: a rebuild labels it, a click flips it, and
    // channel and program are enabled only while MIDI is on.
    const Step steps[] = {
        { true, "MIDIOFF", false },
        { false, "MIDI ON", true },
        { true, "MIDION", true },
        { false, "MIDI", false },
        { true, "MIDIOFF", false },
    };

    for (const auto& s : steps)
    {
        if (s.rebuild)
            editor->rebuildMarkerList();
        else
            click (row (0).midiButton);

        EXPECT_EQ (row (0).midiButton.getButtonText(), s.text);
        EXPECT_EQ (row (0).midiButton.getToggleState(), s.enabled) << s.text;
        EXPECT_EQ (row (0).midiChannelEditor.isEnabled(), s.enabled) << s.text;
        EXPECT_EQ (row (0).midiProgramEditor.isEnabled(), s.enabled) << s.text;
        EXPECT_EQ (markers()[0].showLink.midiEnabled, s.enabled) << s.text;
    }
}

//==============================================================================
TEST_F (MarkerListTest, PlayPreviewsACueWithoutTouchingTheTimeline)
{
    start();
    add ("Verse", "1", "1");
    // Bridge names no library recording, so no cue is ready for it.
    session().addMarker (display::newMarkerAt ("Bridge", 5, 1, 120.0, 4, true)); // no such recording
    editor->rebuildMarkerList();
    ASSERT_FALSE (markers()[1].cueReady);

    // PLAY starts a voice for marker 0 at position 0 and leaves cueFired clear.
    click (row (0).playButton);
    const auto voices = session().getVoices();
    ASSERT_EQ (voices.size(), 1u);
    EXPECT_EQ (voices[0].markerIndex, 0);
    EXPECT_EQ (voices[0].position, 0);
    EXPECT_FALSE (markers()[0].cueFired);

    // It is heard from the next block on, transport stopped or not.
    head.hasPosition = false;
    // The head reports no position, yet the block is loud.
    EXPECT_GT (playBlock (0.0), 0.0f);

    // A marker without a cue plays nothing.
    click (row (1).playButton);
    EXPECT_EQ (session().getVoices().size(), 1u);
}

TEST_F (MarkerListTest, DeletingASoundingMarkerStopsOnlyItsVoiceWindowOrNot)
{
    // The deletion runs once with the window kept and once with it destroyed right after the
    // click; the removal must finish either way.
    for (const bool windowStaysOpen : { true, false })
    {
        start();
        add ("Intro", "1", "1");
        add ("Verse", "5", "1");
        add ("Chorus", "9", "1");

        // Verse and Chorus sound; Verse is deleted.
        click (row (1).playButton);
        click (row (2).playButton);
        head.hasPosition = false;
        playBlock (0.0);
        const auto sounding = session().getVoices();
        ASSERT_EQ (sounding.size(), 2u);

        // Chorus's cue started from the timeline last: its row is lit.
        signals().lastCueIndex = 2;
        // The light appears only after the message loop runs.
        ASSERT_TRUE (pumpUntil ([&]
                                { return row (2).highlighted; }));

        click (row (1).deleteButton);
        if (! windowStaysOpen)
            editor.reset();

        // The removal lands only once the message loop has run, even with the editor gone.
        ASSERT_TRUE (pumpUntil ([&]
                                { return markers().size() == 2; }))
            << "window " << (windowStaysOpen ? "open" : "closed");

        const auto m = markers();
        EXPECT_EQ (m[0].name, "Intro");
        EXPECT_EQ (m[1].name, "Chorus");

        // Chorus's voice plays on where it was, pointing at Chorus.
        const auto voices = session().getVoices();
        ASSERT_EQ (voices.size(), 1u);
        EXPECT_EQ (voices[0].markerIndex, 1);
        // Chorus's voice is renumbered from 2 to 1 but keeps its position and still sounds.
        EXPECT_EQ (voices[0].position, sounding[1].position);
        EXPECT_GT (playBlock (0.0), 0.0f);

        if (windowStaysOpen)
        {
            ASSERT_TRUE (pumpUntil ([&]
                                    { return editor->markerRows.size() == 2; }));
            EXPECT_EQ (row (1).nameLabel.getText(), "Chorus");
            EXPECT_TRUE (row (1).highlighted) << "the light follows its cue";
            EXPECT_FALSE (row (0).highlighted);
            // A timer tick after the deletion must leave the plain count in the status line.
            editor->timerCallback();
            EXPECT_EQ (editor->statusLabel.getText(), "2 cue(s) loaded") << "no cue started";
        }

        // Torn down, with hasPosition restored, so the next pass starts with a new processor and
        // editor.
        editor.reset();
        processor.reset();
        head.hasPosition = true;
    }
}

TEST_F (MarkerListTest, ARowLeftOverFromAChangedListDoesNothing)
{
    start();
    add ("Verse", "1", "1");
    add ("Chorus", "5", "1");
    // The reference stays valid because the direct removal below does not rebuild the rows.
    auto& stale = row (0);

    // Verse goes before the window's timer rebuilds the rows: row 0 names
    // Chorus's index now.
    ASSERT_TRUE (session().removeMarker (0));

    // The edit is dropped: Chorus, now at index 0, keeps its default cue and the field shows it
    // again.
    type (stale.cueEditors[0], "7");
    EXPECT_EQ (markers()[0].showLink.osc[0], -1) << "an edit reached another marker";
    EXPECT_EQ (stale.cueEditors[0].getText(), "");

    click (stale.playButton);
    EXPECT_TRUE (session().getVoices().empty());

    // GO schedules nothing and sends no show link.
    click (stale.goButton);
    EXPECT_EQ (signals().scheduledCueIndex.load(), -1);
    EXPECT_TRUE (processor->getShowLinks().getLog().empty());

    click (stale.deleteButton);
    // DELETE queues no removal and removes nothing.
    EXPECT_EQ (processor->getSync().getPositionFiring().takeMarkerRemoval(), -1);
    EXPECT_EQ (markers().size(), 1u);

    // The window's next tick shows the list as it is.
    editor->timerCallback();
    // Only the tick rebuilds the rows.
    ASSERT_EQ (editor->markerRows.size(), 1u);
    EXPECT_EQ (row (0).nameLabel.getText(), "Chorus");
}

//==============================================================================
TEST_F (MarkerListTest, GoFiresAtOnceWithoutAPositionAndSchedulesTheNextBarWithOne)
{
    OscDump dump;
    // Needs the oscdump tool listening on a local port; target 0 sends there.
    ASSERT_TRUE (dump.waitUntilListening()) << "oscdump (liblo-tools) did not start";
    start();
    OscTarget target;
    target.enabled = true;
    target.ip = "127.0.0.1";
    target.port = dump.getPort();
    target.address = "/vexora/cue";
    processor->getShowLinks().setTarget (0, target);

    add ("Intro", "1", "1");
    add ("Verse", "5", "1");

    struct Case
    {
        double currentBar;
        int beatsPerBar;
        float leadBeats;
        bool firesNow;
        double cueBar, showLinkBar;
    };

    // The cue goes to the next whole bar after currentBar, even on a downbeat, and the show link
    // lead beats later: bar 7.3 in 3/4 with 2 lead beats gives 8 and 8 + 2/3. Bar 0 has no
    // position and fires at once.
    const Case cases[] = {
        { 0.0, 4, 4.0f, true, -1.0, -1.0 },
        { 7.3, 4, 4.0f, false, 8.0, 9.0 },
        { 7.3, 3, 2.0f, false, 8.0, 8.0 + 2.0 / 3.0 },
        { 12.0, 4, 4.0f, false, 13.0, 14.0 }, // on a downbeat: the next one
        { 0.4, 1, 4.0f, false, 1.0, 5.0 },
    };

    auto& firing = processor->getSync().getPositionFiring();
    for (const auto& c : cases)
    {
        const auto what = "bar " + juce::String (c.currentBar) + " in " + juce::String (c.beatsPerBar);
        signals().currentBar = c.currentBar;
        signals().hostTimeSig = c.beatsPerBar;
        session().setLeadBeats (c.leadBeats);
        // Clears the previous case's schedule.
        signals().scheduledCueIndex = -1;
        signals().scheduledCueBar = -1.0;

        click (row (1).goButton);

        if (c.firesNow)
        {
            const auto line = dump.next();
            ASSERT_TRUE (line.has_value()) << what << ": nothing fired";
            EXPECT_TRUE (line->startsWith ("/vexora/cue issf 2 \"Verse\"")) << *line;
            EXPECT_EQ (signals().scheduledCueIndex.load(), -1) << what;
            EXPECT_EQ (firing.getScheduledShowLinkIndex(), -1) << what;
        }
        else
        {
            EXPECT_EQ (signals().scheduledCueIndex.load(), 1) << what;
            EXPECT_DOUBLE_EQ (signals().scheduledCueBar.load(), c.cueBar) << what;
            EXPECT_EQ (firing.getScheduledShowLinkIndex(), 1) << what;
            EXPECT_DOUBLE_EQ (firing.getScheduledShowLinkBar(), c.showLinkBar) << what;
            // No block is played, so a scheduled cue must send nothing within 200 ms.
            EXPECT_FALSE (dump.next (200).has_value()) << what << ": fired before its bar";
        }
    }
}

//==============================================================================
TEST_F (MarkerListTest, EditingRowsWhileTheTransportPlaysMissesNoCrossingAndNoSample)
{
    // Twelve sections a bar apart at 240 BPM (a bar a second), each with a
    // cue. One run edits rows, adds a cue and deletes the last section while
    // it plays; the other starts without that section and edits nothing.
    // Every other section fires once, and the output is the same sample for
    // sample: no cue jumped, restarted or stopped.
    constexpr double bpm = 240.0;
    constexpr int sections = 12;

    // Each run builds a fresh processor and editor, plays 0 to 12.5 s in 10 ms blocks and returns
    // channel 0; received, given only for the edited run, counts the cue numbers the dump sees.
    const auto run = [&] (bool edits, std::map<int, int>* received) -> std::vector<float>
    {
        std::optional<OscDump> dump;
        start();
        if (edits)
        {
            dump.emplace();
            EXPECT_TRUE (dump->waitUntilListening());
            OscTarget target;
            target.enabled = true;
            target.ip = "127.0.0.1";
            target.port = dump->getPort();
            target.address = "/vexora/cue";
            processor->getShowLinks().setTarget (0, target);
        }

        std::vector<CueMarker> show;
        for (int i = 0; i < sections; ++i)
            show.push_back (plainMarker ("Intro", 1.0 + i, bpm));
        if (! edits)
            show.pop_back();
        session().replaceSetlist (std::vector<Song> { Song { "Show", show } }, 0);
        signals().markersTimedAtBpm = bpm;
        editor->rebuildMarkerList();

        std::vector<float> output;
        int crossed = 0;
        // At 240 BPM in 4/4 a bar lasts a second, so 12.5 s passes every section.
        for (double t = 0.0; t < sections + 0.5; t += block / rate)
        {
            // A change of currentSection within the block is one crossing.
            const int before = signals().currentSection.load();
            playBlock (t, bpm, 4, &output);
            if (signals().currentSection.load() == before)
                continue;

            ++crossed;
            // One dispatch pass, then a wait until no show link is pending, so each crossing's
            // send completes before any edit.
            juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
            EXPECT_TRUE (pumpUntil ([&]
                                    { return signals().pendingShowLink.load() < 0; }));
            if (! edits)
                continue;

            // Row 8 is the ninth section; retyped before it is reached, it sends 77.
            if (crossed == 2)
                type (row (8).cueEditors[0], "77");
            // Bar 41 lies far past the 12.5 s played; this add only rebuilds the list mid-run.
            if (crossed == 3)
                add ("Verse", "41", "1");
            if (crossed == 4)
            {
                // Deleting the twelfth section before it is reached makes both runs hold the same
                // sections.
                click (row (sections - 1).deleteButton);
                EXPECT_TRUE (pumpUntil ([&]
                                        { return markers().size() == (size_t) sections; }));
            }
            if (crossed == 5)
                type (row (10).midiChannelEditor, "5", false);
            // This cue is for target 1, which has no OSC destination here, so the dump sees
            // nothing from it.
            if (crossed == 6)
                type (row (9).cueEditors[1], "3");
        }

        if (received != nullptr)
        {
            // Reads until a second passes with no line; the token after the address and type tags
            // is the cue number.
            while (const auto line = dump->next (1000))
                ++(*received)[juce::StringArray::fromTokens (*line, " ", "\"")[2].getIntValue()];
        }

        editor.reset();
        processor->setPlayHead (nullptr);
        processor.reset();
        return output;
    };

    std::map<int, int> received;
    const auto edited = run (true, &received);
    const auto plain = run (false, nullptr);

    // Sections 1 to 11 each send once, the ninth as 77, the deleted twelfth not at all.
    const std::map<int, int> expected { { 1, 1 }, { 2, 1 }, { 3, 1 }, { 4, 1 }, { 5, 1 }, { 6, 1 }, { 7, 1 }, { 8, 1 }, { 77, 1 }, { 10, 1 }, { 11, 1 } };
    EXPECT_EQ (received, expected);

    ASSERT_EQ (edited.size(), plain.size());
    int firstDifference = -1;
    // -1 means no sample differs.
    for (size_t i = 0; i < edited.size() && firstDifference < 0; ++i)
        if (edited[i] != plain[i])
            firstDifference = (int) i;
    EXPECT_EQ (firstDifference, -1) << "the output differs from " << firstDifference / rate << " s on";

    // Two silent runs would also match, so some sample must pass 0.1.
    float loudest = 0.0f;
    for (auto s : edited)
        loudest = juce::jmax (loudest, std::abs (s));
    EXPECT_GT (loudest, 0.1f) << "no cue was heard";
}
