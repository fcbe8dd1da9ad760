/*
 * Tests of the editor window: the readability rules (contrast ratio, alpha compositing and minimum
 * text sizes), the wording and colour of the status texts, middle elision of long texts, and two
 * window scenarios. Each scenario builds a processor whose library roots point at a temporary
 * folder, then an editor on that processor. It drives the editor through its buttons, its timer
 * callback and its rescan and import methods, pumping the message loop until an expected label
 * text appears.
 */
#include "LibraryFixture.h"
#include "ProcessorFixture.h"
#include "TestHelpers.h"

#include "editor/PluginEditor.h"
#include "engine/display/Palette.h"
#include "engine/display/Readability.h"
#include "engine/display/StartFailures.h"
#include "engine/display/StatusDisplay.h"
#include "host/TimelineStatus.h"

#include <gtest/gtest.h>

using namespace vexora;
using namespace vexora::test;

//==============================================================================
TEST (WindowReadability, ContrastFollowsTheWcagFormula)
{
    // Reference values of the formula.
    EXPECT_NEAR (display::contrastRatio (0xff000000, 0xffffffff), 21.0, 1e-9);
    // Two equal colours give the ratio its minimum of 1, whatever their lightness.
    EXPECT_NEAR (display::contrastRatio (0xff777777, 0xff777777), 1.0, 1e-9);
    // A mid grey on white checks the non-linear part of the luminance curve to two decimals.
    EXPECT_NEAR (display::contrastRatio (0xff767676, 0xffffffff), 4.54, 0.01);
    // A translucent text is seen as mixed with what is behind it.
    EXPECT_EQ (display::composite (0x80ffffff, 0xff000000), 0xff808080u);
    // A fully transparent text composites to exactly its background, so it has no contrast at all.
    EXPECT_NEAR (display::contrastRatio (0x00ffffff, 0xff000000), 1.0, 1e-9);
}

// The streamed `what` and hex codes name the failing entry or colour pair, since a bare ratio
// would not say which one fell short.
TEST (WindowReadability, EveryInformationTextIsLargeEnoughAndStandsOut)
{
    for (const auto& text : display::informationTexts())
    {
        EXPECT_GE (text.size, display::smallestTextPx) << text.what;
        EXPECT_GE (display::contrastRatio (text.colour, text.background), display::minimumContrast) << text.what;
    }

    // The colours of the live texts, on the panels they appear on.
    for (auto colour : { palette::accent, palette::amber, palette::red, palette::blue, palette::text, palette::dimText, palette::caption, palette::standingBy, palette::positionIdle })
        for (auto background : { palette::raised, palette::panel, palette::background })
            EXPECT_GE (display::contrastRatio (colour, background), display::minimumContrast) << juce::String::toHexString ((int) colour) << " on " << juce::String::toHexString ((int) background);
}

//==============================================================================
TEST (WindowStatusTexts, WhatTheStatusTextsSay)
{
    // The folder only has to appear verbatim in the texts; nothing on disk is read or created.
    const auto folder = juce::File ("/home/ann/.config/Vexora/Tempolis/sections");
    // Each failure gets its own line, which the last case checks through the newline in front of
    // the second message.
    const auto failures = display::startFailureLine ({ "Crew app off: TCP port 8765 is taken", "Slave relay off: TCP port 8766 is taken" });

    struct Case
    {
        const char* what;
        juce::String text;
        juce::StringArray contains;
    };
    // A case with an empty `contains` list asserts instead that the text is empty, as for a VST3
    // host, where no timeline status is given.
    const Case cases[] = {
        { "no JACK server", timeline::statusText (juce::AudioProcessor::wrapperType_Standalone), { "No timeline", "JACK", "DAW" } },
        { "inside a host", timeline::statusText (juce::AudioProcessor::wrapperType_VST3), {} },
        { "empty library in the list", display::emptyLibraryText (folder), { folder.getFullPathName(), "scripts/voices.sh" } },
        { "empty library on + ADD CUE", display::noRecordingsLine (folder).text, { folder.getFullPathName(), "scripts/voices.sh" } },
        { "two start failures, one a line", failures.text, { "Crew app off", "\nSlave relay off" } },
    };
    for (const auto& c : cases)
    {
        for (const auto& part : c.contains)
            EXPECT_TRUE (c.text.contains (part)) << c.what << ": " << c.text;
        if (c.contains.isEmpty())
        {
            EXPECT_TRUE (c.text.isEmpty()) << c.what;
        }
    }
    // The two lines use different colour sets: a start failure is red from statuscolours, while an
    // empty library is amber from the palette.
    EXPECT_EQ (failures.colour, statuscolours::red);
    EXPECT_EQ (display::noRecordingsLine (folder).colour, palette::amber);

    // JACK rolling: what the standalone's source says, with where the tempo comes from.
    struct Rolling : timeline::StatusSource
    {
        juce::String describeTimeline() const override { return "JACK transport rolling, 90 BPM 3/4 (last known: no timebase master)"; }
    } rolling;
    // Once a source is set, the standalone status is that source's description verbatim. Resetting
    // it to null afterwards keeps later code from reaching the stack-local object once it is
    // destroyed.
    timeline::setStandaloneSource (&rolling);
    EXPECT_EQ (timeline::statusText (juce::AudioProcessor::wrapperType_Standalone), rolling.describeTimeline());
    timeline::setStandaloneSource (nullptr);
}

// elideMiddle keeps the last path component after the ellipsis and fills the head as far as the
// fit test allows. In the second case, 20 characters of head, one ellipsis and the 9 characters of
// "/sections" make exactly 30. In the last case the 22-character tail alone exceeds 10 and is
// still kept whole, with no head.
TEST (WindowStatusTexts, LongTextsAreCutInTheMiddleKeepingTheFolderName)
{
    // Fits when at most `limit` characters long.
    const auto within = [] (int limit)
    { return [limit] (const juce::String& t)
      { return t.length() <= limit; }; };
    // U+2026 is the single-character horizontal ellipsis, so it counts as 1 towards the limit.
    const auto ellipsis = juce::String::charToString ((juce::juce_wchar) 0x2026);

    struct Case
    {
        juce::String text;
        int limit;
        juce::String expected;
    };
    const Case cases[] = {
        { "LIB: /home/ann/sections", 40, "LIB: /home/ann/sections" },
        { "LIB: /home/ann/.config/Vexora/Tempolis/sections", 30, "LIB: /home/ann/.conf" + ellipsis + "/sections" },
        { "LIB: NOT FOUND (put recordings in /home/ann/.config/Vexora/Tempolis/sections)", 40, "LIB: NOT FOUND (put recording" + ellipsis + "/sections)" },
        { "LIB: /a/very-long-folder-name", 10, ellipsis + "/very-long-folder-name" },
    };
    for (const auto& c : cases)
    {
        const auto got = display::elideMiddle (c.text, within (c.limit));
        EXPECT_EQ (got, c.expected) << c.text;
    }
}

//==============================================================================
namespace
{
/** A window on a processor whose library lives in a folder of the test's own. */
struct LibraryWindow
{
    TempLibrary lib;
    std::unique_ptr<TempolisAudioProcessor> processor;
    std::unique_ptr<TempolisAudioProcessorEditor> editor;

    // The roots must go into the options before the processor is built, because the options are
    // only handed over in its constructor.
    LibraryWindow()
    {
        auto options = isolatedOptions();
        options.libraryRoots = lib.roots();
        processor = std::make_unique<TempolisAudioProcessor> (options);
        editor = std::make_unique<TempolisAudioProcessorEditor> (*processor);
    }
    // The editor goes before the processor it refers to, and the temporary library, declared
    // first, is destroyed last, so the folder outlives both.
    ~LibraryWindow()
    {
        editor.reset();
        processor.reset();
    }
};
} // namespace

TEST (WindowLibrary, AnEmptyLibrarySaysWhereRecordingsGoAndRecordingsAddedLaterShowUp)
{
    LibraryWindow w;
    auto& e = *w.editor;
    ASSERT_EQ (e.getNumRows(), 0);
    EXPECT_TRUE (e.libraryEmptyLabel.isVisible());
    EXPECT_TRUE (e.libraryEmptyLabel.getText().contains (w.lib.sections().getFullPathName()));
    EXPECT_TRUE (e.libraryEmptyLabel.getText().contains ("scripts/voices.sh"));
    EXPECT_TRUE (e.statusLabel.getText().startsWith ("LIB: NOT FOUND"));

    // + ADD CUE with nothing to add says what to do, and adds nothing.
    e.addCueButton.triggerClick();
    // The click's answer shows up asynchronously, so the message loop is pumped until the status
    // label mentions the script.
    ASSERT_TRUE (pumpUntil ([&]
                            { return e.statusLabel.getText().contains ("scripts/voices.sh"); }));
    EXPECT_TRUE (markersOf (*w.processor).empty());

    // Recordings appear while the window is open (voices.sh running beside it).
    w.lib.addSection ("Verse", constantAudio (480, { 0.5f }));
    w.lib.addSection ("Chorus", constantAudio (480, { 0.5f }));
    // timerCallback is called by hand on each pump so the rescan need not wait for the real timer;
    // up to 10000 ms are allowed for the files to appear.
    ASSERT_TRUE (pumpUntil ([&]
                            {
                                e.timerCallback();
                                return e.getNumRows() == 2; },
                            10000));
    // Row 0 is Chorus although Verse was added first, so rows are not listed in the order of
    // addition.
    EXPECT_EQ (e.getNameForRow (0), "Chorus");
    EXPECT_FALSE (e.libraryEmptyLabel.isVisible());
    EXPECT_TRUE (e.statusLabel.getText().startsWith ("LIB: /")) << e.statusLabel.getText();
    EXPECT_TRUE (e.statusLabel.getText().endsWith ("/sections")) << e.statusLabel.getText();

    // One removed is gone again.
    w.lib.sections().getChildFile ("Verse.wav").deleteFile();
    // The deletion is picked up synchronously by this call, so the row count can be checked
    // without pumping.
    e.rescanLibraryIfChanged();
    EXPECT_EQ (e.getNumRows(), 1);
}

//==============================================================================
namespace
{
/** A Standard MIDI File at 120 BPM in 4/4 with a marker per section name, four bars apart. */
juce::File writeSectionsFile (const juce::File& file, const juce::StringArray& names)
{
    // 500000 microseconds per quarter is 120 BPM. Markers (meta type 6) sit 960 × 16 ticks apart,
    // which is four bars of four quarters at 960 ticks per quarter: 0, 15360, 30720 for three
    // names.
    juce::MidiMessageSequence track;
    track.addEvent (juce::MidiMessage::tempoMetaEvent (500000), 0.0);
    track.addEvent (juce::MidiMessage::timeSignatureMetaEvent (4, 4), 0.0);
    for (int i = 0; i < names.size(); ++i)
        track.addEvent (juce::MidiMessage::textMetaEvent (6, names[i]), 960.0 * 16.0 * i);
    juce::MidiFile midi;
    midi.setTicksPerQuarterNote (960);
    midi.addTrack (track);
    // FileOutputStream appends to an existing file, so the old file is deleted first to keep the
    // result a single valid MIDI file.
    file.deleteFile();
    juce::FileOutputStream out (file);
    // Format 1 is the multi-track Standard MIDI File layout.
    midi.writeTo (out, 1);
    return file;
}
} // namespace

TEST (WindowMidiImport, TheControlImportsSectionsAndABadFileChangesNothing)
{
    LibraryWindow w;
    auto& e = *w.editor;
    const auto file = writeSectionsFile (w.lib.root.getChildFile ("song.mid"), { "Intro", "Verse", "Chorus" });
    const auto bad = w.lib.root.getChildFile ("notes.mid");
    bad.replaceWithText ("not a MIDI file");

    EXPECT_TRUE (e.midiImportButton.isVisible());
    // The MIDI control must sit less than 8 pixels to the right of the IMP button.
    EXPECT_LT (e.midiImportButton.getX() - e.importButton.getRight(), 8) << "beside IMP";

    // The question answered: replace, then append the same file (nothing new).
    for (const bool replace : { true, false })
    {
        bool asked = false;
        // The stub replaces the dialog and answers at once with the loop's choice; the test then
        // invokes it itself, passing the import as the continuation.
        e.askReplaceOrAppend = [&] (std::function<void (bool)> answer)
        {
            asked = true;
            answer (replace);
        };
        e.askReplaceOrAppend ([&] (bool r)
                              { e.importMidiSections (file, r); });
        EXPECT_TRUE (asked);
        // Appending the same file after replacing still leaves three rows, so markers already
        // present are not added twice.
        ASSERT_EQ (e.markerRows.size(), 3u) << (replace ? "replace" : "append");
        EXPECT_EQ (e.markerRows[1]->nameLabel.getText(), "Verse");
        EXPECT_NE (e.statusLabel.findColour (juce::Label::textColourId).getARGB(), palette::red) << e.statusLabel.getText();
    }

    // A file that is not MIDI turns the status red with a message and leaves both the editor's
    // rows and the processor's markers at three.
    e.importMidiSections (bad, true);
    EXPECT_EQ (e.statusLabel.findColour (juce::Label::textColourId).getARGB(), palette::red);
    EXPECT_TRUE (e.statusLabel.getText().isNotEmpty());
    ASSERT_EQ (e.markerRows.size(), 3u) << "a refused file changes nothing";
    EXPECT_EQ (markersOf (*w.processor).size(), 3u);
}
