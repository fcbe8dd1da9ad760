/*
 * Tests the import of song sections from MIDI files. Fixture files are written in memory with
 * JUCE's MidiFile and passed to read, and the resulting sections are checked against the expected
 * names, seconds, bars, beats, tempo and metre. merge is then tested on its own, and the processor
 * fixture ties both to a session of songs through importSectionsFromMidiFile. The table-driven
 * cases run in a loop under SCOPED_TRACE, so a failure names its case and section.
 */
#include "ProcessorFixture.h"
#include "persistence/MidiSectionImport.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <gtest/gtest.h>

using namespace vexora;
using namespace vexora::midisections;

namespace
{
constexpr int tpq = 960; ///< ticks per quarter note of the fixtures

/** One event of a fixture file: its track, its tick and the message. */
struct Event
{
    // Index of the track the event is written to; writeFile makes one track more than the highest
    // index used.
    int track;
    double tick;
    juce::MidiMessage message;
};

// Meta-event type 6 is the standard MIDI marker, one of the two kinds of event the reader turns
// into sections.
juce::MidiMessage marker (const juce::String& name)
{
    return juce::MidiMessage::textMetaEvent (6, name);
}

// Meta-event type 7 is the standard MIDI cue point, the other kind of event read as a section.
juce::MidiMessage cuePoint (const juce::String& name)
{
    return juce::MidiMessage::textMetaEvent (7, name);
}

juce::MidiMessage tempo (double bpm)
{
    // A MIDI tempo is microseconds per quarter note, rounded to a whole number, so 120 BPM gives
    // 60e6 / 120 = 500000.
    return juce::MidiMessage::tempoMetaEvent (juce::roundToInt (60.0e6 / bpm));
}

juce::MidiMessage metre (int numerator, int denominator)
{
    return juce::MidiMessage::timeSignatureMetaEvent (numerator, denominator);
}

/** A marker whose text is raw bytes, as older sequencers write Latin-1. */
juce::MidiMessage rawMarker (std::initializer_list<juce::uint8> text)
{
    // Meta status 0xff, type 6 and a single length byte, then the bytes as given, so no text
    // encoding is applied to them.
    std::vector<juce::uint8> bytes { 0xff, 0x06, (juce::uint8) text.size() };
    bytes.insert (bytes.end(), text.begin(), text.end());
    return juce::MidiMessage (bytes.data(), (int) bytes.size());
}

/** Ticks of a bar in a given metre. */
constexpr double barTicks (int numerator, int denominator)
{
    // 4/4 gives 960 × 4 × 4 / 4 = 3840 ticks and 6/8 gives 960 × 4 × 6 / 8 = 2880, three quarter
    // notes.
    return (double) tpq * 4.0 * numerator / denominator;
}

/** A type 1 file written by JUCE's MidiFile. A negative time format is SMPTE
    (frames per second, ticks per frame). */
juce::MemoryBlock writeFile (const std::vector<Event>& events, int framesPerSecond = 0, int ticksPerFrame = 0)
{
    juce::MidiFile file;
    // A positive frame rate switches to SMPTE timing, where ticks count fractions of a frame and
    // not of a quarter note.
    if (framesPerSecond > 0)
        file.setSmpteTimeFormat (framesPerSecond, ticksPerFrame);
    else
        file.setTicksPerQuarterNote (tpq);

    int tracks = 1;
    for (const auto& e : events)
        tracks = juce::jmax (tracks, e.track + 1);

    // Every track up to the highest index is written, even if empty, so an event's track number
    // matches its place in the file.
    for (int t = 0; t < tracks; ++t)
    {
        juce::MidiMessageSequence sequence;
        for (const auto& e : events)
            if (e.track == t)
                sequence.addEvent (e.message, e.tick);
        file.addTrack (sequence);
    }

    juce::MemoryOutputStream out;
    // Written as a type 1 file, one chunk per track, which is the layout the multi-track cases
    // need.
    file.writeTo (out, 1);
    return out.getMemoryBlock();
}

juce::MemoryBlock textBytes (const char* text)
{
    // Only the characters are copied, not the terminating null.
    return juce::MemoryBlock (text, strlen (text));
}

ReadResult readBlock (const juce::MemoryBlock& block)
{
    // The stream reads the block in place without copying it, which works because the block
    // outlives the call.
    juce::MemoryInputStream in (block, false);
    // The file name is used only in the error texts, which is why every expected error mentions
    // song.mid.
    return read (in, "song.mid");
}

struct ReadCase
{
    const char* what;
    juce::MemoryBlock file;
    std::vector<Section> expected; ///< names, seconds, bars, beats, tempo and metre
    // Left empty, the case expects a successful read.
    const char* error = "";
};

std::vector<ReadCase> readCases()
{
    std::vector<ReadCase> cases;

    // At 120 BPM a 4/4 bar takes 2 s, so Verse at bar 5 starts at 8 s and Chorus at bar 9 at 16 s.
    // After the change to 75 BPM a quarter note takes 0.8 s, so Hit, ten quarters later, falls at
    // 24 s on bar 11, beat 3.
    cases.push_back ({ "markers with tempo changes",
                       writeFile ({ { 0, 0.0, tempo (120.0) },
                                    { 0, 0.0, marker ("Intro") },
                                    { 0, 4 * barTicks (4, 4), marker ("Verse 1") },
                                    { 0, 8 * barTicks (4, 4), tempo (75.0) },
                                    { 0, 8 * barTicks (4, 4), marker ("Chorus") },
                                    { 0, 10 * barTicks (4, 4) + 2 * tpq, marker ("Hit") },
                                    { 0, 12 * barTicks (4, 4), tempo (150.0) },
                                    { 0, 16 * barTicks (4, 4), marker ("Outro") } }),
                       { { "Intro", 0.0, 1, 1.0, 120.0, 4, 4 },
                         { "Verse 1", 8.0, 5, 1.0, 120.0, 4, 4 },
                         { "Chorus", 16.0, 9, 1.0, 75.0, 4, 4 },
                         // two bars and two beats at 75 BPM after the change
                         { "Hit", 16.0 + 10 * 0.8, 11, 3.0, 75.0, 4, 4 },
                         // four bars at 75, then four at 150
                         { "Outro", 16.0 + 16 * 0.8 + 16 * 0.4, 17, 1.0, 150.0, 4, 4 } } });

    // Bars of three quarter notes at 75 BPM, 2.4 s each.
    cases.push_back ({ "6/8",
                       writeFile ({ { 0, 0.0, metre (6, 8) },
                                    { 0, 0.0, tempo (75.0) },
                                    { 0, 0.0, marker ("Verse") },
                                    { 0, 2 * barTicks (6, 8), marker ("Chorus") },
                                    { 0, 3 * barTicks (6, 8) + 3 * tpq / 2, marker ("Pickup") } }),
                       { { "Verse", 0.0, 1, 1.0, 75.0, 6, 8 },
                         { "Chorus", 4.8, 3, 1.0, 75.0, 6, 8 },
                         { "Pickup", 8.4, 4, 4.0, 75.0, 6, 8 } } });

    // With no tempo or metre events the map starts at 120 BPM in 4/4. Two 4/4 bars take 4 s, and
    // each 3/4 bar 1.5 s, so B falls at 7 s on bar 5. The new 4/4 metre written half way through
    // bar 5 starts bar 6 at 9.75 s, and C falls one 4/4 bar later on bar 7.
    cases.push_back ({ "metre changes count whole bars",
                       writeFile ({ { 0, 0.0, marker ("A") },
                                    { 0, 2 * barTicks (4, 4), metre (3, 4) },
                                    { 0, 2 * barTicks (4, 4) + 2 * barTicks (3, 4), marker ("B") },
                                    // written half way into a 3/4 bar: that bar ends there
                                    { 0, 2 * barTicks (4, 4) + 2.5 * barTicks (3, 4), metre (4, 4) },
                                    { 0, 2 * barTicks (4, 4) + 2.5 * barTicks (3, 4) + barTicks (4, 4), marker ("C") } }),
                       { { "A", 0.0, 1, 1.0, 120.0, 4, 4 },
                         { "B", 4.0 + 3.0, 5, 1.0, 120.0, 3, 4 },
                         { "C", 4.0 + 3.75 + 2.0, 7, 1.0, 120.0, 4, 4 } } });

    // Bar 1 is the first tick: a marker written there ahead of the tempo and
    // metre still plays in them.
    cases.push_back ({ "marker before bar 1's tempo and metre",
                       writeFile ({ { 0, 0.0, marker ("Count-in") },
                                    { 0, 0.0, tempo (100.0) },
                                    { 0, 0.0, metre (3, 4) },
                                    { 0, barTicks (3, 4), marker ("Verse") } }),
                       { { "Count-in", 0.0, 1, 1.0, 100.0, 3, 4 },
                         { "Verse", 1.8, 2, 1.0, 100.0, 3, 4 } } });

    // A padded marker and a cue point, both named Intro at the same tick, give a single section,
    // so names are trimmed. The empty marker and the type 1 text event give none. Raw bytes that
    // are not UTF-8 come out as Latin-1, as the expected names show. The last name lies at 3.5
    // bars, i.e. 7 s, bar 4, beat 3.
    cases.push_back ({ "cue points, other tracks, names in UTF-8 and Latin-1",
                       writeFile ({ { 0, 0.0, tempo (120.0) },
                                    { 0, 0.0, marker ("  Intro  ") },
                                    { 0, 0.0, cuePoint ("Intro") },
                                    { 1, 2 * barTicks (4, 4), cuePoint (juce::String::fromUTF8 ("Ponte \xc3\xb1")) },
                                    { 1, 3 * barTicks (4, 4), rawMarker ({ 'R', 'e', 'f', 'r', 0xe3, 'o' }) },
                                    // An overlong form is not UTF-8 (JUCE's own check takes it): Latin-1.
                                    { 1, 3.5 * barTicks (4, 4), rawMarker ({ 'A', 0xc1, 0x81 }) },
                                    { 0, 4 * barTicks (4, 4), marker ("") },
                                    { 0, 5 * barTicks (4, 4), juce::MidiMessage::textMetaEvent (1, "not a section") } }),
                       { { "Intro", 0.0, 1, 1.0, 120.0, 4, 4 },
                         { juce::String::fromUTF8 ("Ponte \xc3\xb1"), 4.0, 3, 1.0, 120.0, 4, 4 },
                         { juce::String::fromUTF8 ("Refr\xc3\xa3o"), 6.0, 4, 1.0, 120.0, 4, 4 },
                         { juce::String::fromUTF8 ("A\xc3\x81\xc2\x81"), 7.0, 4, 3.0, 120.0, 4, 4 } } });

    // 25 frames of 40 ticks: 1000 ticks per second whatever the tempo says.
    cases.push_back ({ "SMPTE timing",
                       writeFile ({ { 0, 0.0, tempo (120.0) },
                                    { 0, 3000.0, marker ("Bridge") } },
                                  25,
                                  40),
                       { { "Bridge", 3.0, 2, 3.0, 120.0, 4, 4 } } });

    // A track name and notes without markers or cue points give no sections and an error.
    cases.push_back ({ "no markers",
                       writeFile ({ { 0, 0.0, tempo (120.0) },
                                    { 0, 0.0, juce::MidiMessage::textMetaEvent (3, "Track name") },
                                    { 1, 0.0, juce::MidiMessage::noteOn (1, 60, 0.8f) },
                                    { 1, 480.0, juce::MidiMessage::noteOff (1, 60) } }),
                       {},
                       "no markers or cue points in song.mid" });

    // Cutting the last 5 bytes leaves the final chunk shorter than its header says, and the whole
    // file is refused, not only its last part.
    auto truncated = writeFile ({ { 0, 0.0, marker ("Intro") }, { 0, 3840.0, marker ("Verse") } });
    truncated.setSize (truncated.getSize() - 5);
    cases.push_back ({ "truncated file", truncated, {}, "song.mid is not a valid MIDI file" });

    // Text and an empty block fail with the same message as a truncated file.
    cases.push_back ({ "not a MIDI file", textBytes ("<VexoraSetlist version=\"1\"/>"), {}, "song.mid is not a valid MIDI file" });
    cases.push_back ({ "empty file", juce::MemoryBlock(), {}, "song.mid is not a valid MIDI file" });

    return cases;
}

} // namespace

//==============================================================================
TEST (MidiSectionImport, ReadsSectionsOnTheTempoAndMetreMap)
{
    // Each case gets a fresh read, so the cases cannot affect one another.
    for (const auto& c : readCases())
    {
        SCOPED_TRACE (c.what);
        const auto result = readBlock (c.file);

        EXPECT_EQ (result.error, juce::String (c.error));
        // ASSERT and not EXPECT, so the loop below never indexes past the end of a shorter result.
        ASSERT_EQ (result.sections.size(), c.expected.size());

        for (size_t i = 0; i < c.expected.size(); ++i)
        {
            const auto& e = c.expected[i];
            const auto& a = result.sections[i];
            SCOPED_TRACE (e.name);
            EXPECT_EQ (a.name, e.name);
            // Seconds are allowed a little rounding from the tick-to-time arithmetic, while beat
            // and tempo must come out almost exactly.
            EXPECT_NEAR (a.seconds, e.seconds, 1.0e-6);
            EXPECT_EQ (a.bar, e.bar);
            EXPECT_NEAR (a.beat, e.beat, 1.0e-9);
            EXPECT_NEAR (a.bpm, e.bpm, 1.0e-9);
            EXPECT_EQ (a.numerator, e.numerator);
            EXPECT_EQ (a.denominator, e.denominator);
        }
    }
}

TEST (MidiSectionImport, MarkersStayInPlaceWhenTheHostRetimesThem)
{
    Section s;
    s.name = "Chorus";
    s.seconds = 7.0;
    s.bpm = 90.0;
    s.numerator = 6;
    s.denominator = 8;

    // toMarker keeps the position and derives bars from it so that re-timing gives the same time:
    // with 6 beats at 90 BPM, bars = 7 × 90 / (6 × 60) = 1.75. countIn comes out true.
    const auto m = toMarker (s);
    EXPECT_EQ (m.name, "Chorus");
    EXPECT_DOUBLE_EQ (m.position, 7.0);
    EXPECT_DOUBLE_EQ (m.bpm, 90.0);
    EXPECT_EQ (m.timeSig, 6);
    EXPECT_TRUE (m.countIn);
    // Re-timing at the same tempo (position = timeSig x bars x 60 / tempo) must not move it.
    EXPECT_NEAR (m.timeSig * m.bars * 60.0 / 90.0, 7.0, 1.0e-12);
}

//==============================================================================
namespace
{
// A marker carrying show-link settings of its own. osc0 fills the first OSC slot and the MIDI
// program, and MIDI is turned on, so a copied link can be told apart from the defaults.
CueMarker existingMarker (const juce::String& name, double position, int osc0, bool countIn = true)
{
    CueMarker m;
    m.name = name;
    m.position = position;
    // Bars are set only so that the marker is complete; the tests here read name, position,
    // countIn and the show link.
    m.bars = position / 2.0;
    m.countIn = countIn;
    m.showLink.osc = { osc0, -1, -1, -1 };
    m.showLink.midiEnabled = true;
    m.showLink.midiProgram = osc0;
    return m;
}

// Sections for merge need only a name and a time; the other fields keep their defaults.
Section section (const juce::String& name, double seconds)
{
    Section s;
    s.name = name;
    s.seconds = seconds;
    return s;
}

struct Expected
{
    const char* name;
    double position;
    int osc0; ///< -1: the defaults
    bool countIn = true;
};
} // namespace

TEST (MidiSectionImport, MergeKeepsShowLinksByName)
{
    // Two existing Chorus markers with different links and a Solo already at 50 s drive the
    // namesake and skip rules below.
    const std::vector<CueMarker> existing { existingMarker ("Verse", 10.0, 3),
                                            existingMarker ("Chorus", 20.0, 7, false),
                                            existingMarker ("Chorus", 40.0, 8),
                                            existingMarker ("Solo", 50.0, 9) };
    // Three Chorus sections against two existing ones, to show what the third namesake receives.
    const std::vector<Section> sections { section ("Intro", 0.0),
                                          section ("Verse", 12.0),
                                          section ("Chorus", 24.0),
                                          section ("Chorus", 44.0),
                                          section ("Chorus", 64.0),
                                          section ("Solo", 50.0) };

    struct Case
    {
        const char* what;
        bool replace;
        std::vector<Expected> expected;
    };

    // In replace mode every position comes from the file and each link is taken by namesake order,
    // so the third Chorus reuses the second existing one's link, osc 8. In append mode Solo,
    // already at 50 s, is skipped, while Verse at 12 s is new because its time differs.
    const std::vector<Case> cases {
        { "replace: the n-th namesake gives its settings, the last one beyond them",
          true,
          { { "Intro", 0.0, -1 },
            { "Verse", 12.0, 3 },
            { "Chorus", 24.0, 7, false },
            { "Chorus", 44.0, 8 },
            { "Chorus", 64.0, 8 },
            { "Solo", 50.0, 9 } } },
        { "append: existing markers first and untouched, a section already in place is skipped",
          false,
          { { "Verse", 10.0, 3 },
            { "Chorus", 20.0, 7, false },
            { "Chorus", 40.0, 8 },
            { "Solo", 50.0, 9 },
            { "Intro", 0.0, -1 },
            { "Verse", 12.0, 3 },
            { "Chorus", 24.0, 7, false },
            { "Chorus", 44.0, 8 },
            { "Chorus", 64.0, 8 } } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto merged = merge (existing, sections, c.replace);
        ASSERT_EQ (merged.size(), c.expected.size());

        for (size_t i = 0; i < merged.size(); ++i)
        {
            const auto& e = c.expected[i];
            SCOPED_TRACE (i);
            EXPECT_EQ (merged[i].name, e.name);
            EXPECT_DOUBLE_EQ (merged[i].position, e.position);
            EXPECT_EQ (merged[i].countIn, e.countIn);
            EXPECT_EQ (merged[i].showLink.osc[0], e.osc0);
            // osc0 of -1 stands for the default link, with MIDI off and program 0, which jmax(0,
            // -1) gives.
            EXPECT_EQ (merged[i].showLink.midiEnabled, e.osc0 >= 0);
            EXPECT_EQ (merged[i].showLink.midiProgram, juce::jmax (0, e.osc0));
        }
    }
}

//==============================================================================
class MidiSectionProcessor : public ::testing::Test
{
protected:
    // A temporary file supplies a unique path, which SetUp turns into a directory and TearDown
    // removes.
    juce::TemporaryFile tempDir;
    juce::File dir = tempDir.getFile();
    // Built with isolated options so that the tests start from the fixture's own state.
    TempolisAudioProcessor processor { test::isolatedOptions() };

    void SetUp() override { ASSERT_TRUE (dir.createDirectory()); }
    void TearDown() override { dir.deleteRecursively(); }

    juce::File write (const juce::String& name, const juce::MemoryBlock& bytes)
    {
        const auto file = dir.getChildFile (name);
        // A failed write is reported but still returns the path, so a test can go on to report the
        // import error too.
        EXPECT_TRUE (file.replaceWithData (bytes.getData(), bytes.getSize()));
        return file;
    }

    /** Two songs; the second is active and has a Verse with settings of its own. */
    void twoSongs()
    {
        // Opener also has an Intro with a link of its own, so the import can show that only the
        // active song is searched for namesakes.
        Song other;
        other.name = "Opener";
        other.markers = { existingMarker ("Intro", 0.0, 1) };
        Song active;
        active.name = "Ballad";
        active.markers = { existingMarker ("Verse", 2.0, 5, false), existingMarker ("Bridge", 30.0, 6) };

        test::songsOf (processor) = { other, active };
        test::setMarkers (processor, other.markers);
        // Switching to the second song makes Ballad active, and the tests then expect Ballad's
        // Verse and Bridge as the current markers.
        processor.getSession().switchToSong (1);
        ASSERT_EQ (processor.getSession().getActiveSongIndex(), 1);
    }
};

TEST_F (MidiSectionProcessor, ReplacesTheActiveSongsMarkersKeepingShowLinks)
{
    twoSongs();
    // A voice still sounding, used to check whether an import clears or keeps voices.
    test::voicesOf (processor).push_back ({ 0, 100 });

    const auto file = write ("ballad.mid",
                             writeFile ({ { 0, 0.0, tempo (100.0) },
                                          { 0, 0.0, marker ("Intro") },
                                          { 0, 4 * barTicks (4, 4), marker ("Verse") } }));

    // At 100 BPM a quarter note takes 0.6 s, so the Verse four 4/4 bars in lies at 16 × 0.6 = 9.6
    // s.
    EXPECT_EQ (processor.importSectionsFromMidiFile (file, true),
               (StatusLine { "OK 2 sections imported from ballad.mid", 0xff00c9a7 }));

    ASSERT_EQ (test::markersOf (processor).size(), 2u);
    EXPECT_EQ (test::markersOf (processor)[0].name, "Intro");
    EXPECT_EQ (test::markersOf (processor)[0].showLink, CueShowLink {}) << "only the active song's namesakes count";
    EXPECT_EQ (test::markersOf (processor)[1].name, "Verse");
    EXPECT_DOUBLE_EQ (test::markersOf (processor)[1].position, 9.6);
    EXPECT_DOUBLE_EQ (test::markersOf (processor)[1].bpm, 100.0);
    // The imported Verse takes osc 5 and countIn false from Ballad's own Verse, while Bridge,
    // missing from the file, is dropped.
    EXPECT_EQ (test::markersOf (processor)[1].showLink.osc[0], 5);
    EXPECT_FALSE (test::markersOf (processor)[1].countIn);

    EXPECT_TRUE (test::voicesOf (processor).empty()) << "no voice plays a marker that moved";
    EXPECT_TRUE (processor.getSession().isReady());
    EXPECT_EQ (processor.getSession().getActiveSongIndex(), 1);
    ASSERT_EQ (test::songsOf (processor).size(), 2u);
    // The other song's markers and the song list are left as they were.
    EXPECT_EQ (test::songsOf (processor)[0].markers.size(), 1u);
    EXPECT_EQ (test::songsOf (processor)[1].name, "Ballad");
    EXPECT_EQ (test::songsOf (processor)[1].markers.size(), 2u);

    // Appending the same file again finds every section in place.
    EXPECT_EQ (processor.importSectionsFromMidiFile (file, false),
               (StatusLine { "OK No new sections in ballad.mid", 0xff00c9a7 }));
    // With every section already present at its time, append adds nothing and says so.
    EXPECT_EQ (test::markersOf (processor).size(), 2u);
}

TEST_F (MidiSectionProcessor, AppendAddsAfterTheExistingMarkers)
{
    twoSongs();
    // Without tempo or metre events the time follows 120 BPM in 4/4, so 16 bars give 32 s.
    const auto file = write ("more.mid", writeFile ({ { 0, 16 * barTicks (4, 4), cuePoint ("Outro") } }));

    EXPECT_EQ (processor.importSectionsFromMidiFile (file, false),
               (StatusLine { "OK 1 section added from more.mid", 0xff00c9a7 }));
    ASSERT_EQ (test::markersOf (processor).size(), 3u);
    EXPECT_EQ (test::markersOf (processor)[0].name, "Verse");
    EXPECT_EQ (test::markersOf (processor)[1].name, "Bridge");
    EXPECT_EQ (test::markersOf (processor)[2].name, "Outro");
    // Appended sections go after the existing ones, however early they fall.
    EXPECT_DOUBLE_EQ (test::markersOf (processor)[2].position, 32.0);
}

TEST_F (MidiSectionProcessor, BadFilesAreRefusedWithoutChangingTheShow)
{
    twoSongs();
    test::voicesOf (processor).push_back ({ 0, 100 });

    auto truncated = writeFile ({ { 0, 0.0, marker ("Intro") } });
    // Cutting 3 bytes is enough to make the file invalid.
    truncated.setSize (truncated.getSize() - 3);

    const struct
    {
        juce::File file;
        const char* reason;
    } cases[] {
        { write ("cut.mid", truncated), "cut.mid is not a valid MIDI file" },
        { write ("set.xml", textBytes ("<VexoraSetlist version=\"1\"/>")), "set.xml is not a valid MIDI file" },
        { write ("notes.mid", writeFile ({ { 0, 0.0, juce::MidiMessage::noteOn (1, 60, 0.5f) } })), "no markers or cue points in notes.mid" },
        { dir.getChildFile ("missing.mid"), "cannot read missing.mid" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.reason);
        // Both modes must refuse the file before touching anything.
        for (const bool replace : { true, false })
        {
            const auto status = processor.importSectionsFromMidiFile (c.file, replace);
            // The status text is a fixed prefix with a dash followed by the reason from read, or a
            // cannot-read reason for a path that does not exist.
            EXPECT_EQ (status.text, juce::String::fromUTF8 ("FAIL Import failed \xe2\x80\x94 ") + c.reason);
            EXPECT_EQ (status.colour, 0xffff4444u);

            // Ballad's markers, links and the sounding voice are checked after every attempt, so
            // no refusal leaves a partial change behind.
            ASSERT_EQ (test::markersOf (processor).size(), 2u);
            EXPECT_EQ (test::markersOf (processor)[0].name, "Verse");
            EXPECT_EQ (test::markersOf (processor)[0].showLink.osc[0], 5);
            EXPECT_EQ (test::voicesOf (processor).size(), 1u) << "a refused file leaves the sounding cue alone";
        }
    }
}
