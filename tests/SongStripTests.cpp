/*
 * Tests the song strip's view and its previous, next, add, remove and rename steps against a live
 * ShowSession. Each test builds a setlist with makeShow, acts through the strip, then reads the
 * session's songs, active index and working markers (the latter through the probe) to see what
 * changed. The strip is built over the fixture's own session, so the strip's calls and the
 * session's getters share one state. makeShow has to run before the strip is used, because it
 * fills the setlist and prepares the session.
 */
#include "LibraryFixture.h"
#include "ShowSessionProbe.h"

#include "engine/display/Palette.h"
#include "engine/display/SongStrip.h"

#include <gtest/gtest.h>

using namespace vexora;
using namespace vexora::test;

namespace
{
// Position is derived as twice the bars, so a marker at 4 bars gets position 8.0.
CueMarker namedMarker (const juce::String& name, double bars)
{
    CueMarker m;
    m.name = name;
    m.bars = bars;
    m.position = bars * 2.0;
    return m;
}

/** A session over a library holding a Verse recording, with the given songs
    (each with one marker named after the song) and the given one active. */
struct SongStripTest : public ::testing::Test
{
    // The library holds one section, Verse, made of 4800 samples of constant 0.5; every song built
    // by makeShow starts with a marker of that name.
    SongStripTest() { lib.addSection ("Verse", constantAudio (4800, { 0.5f })); }

    // Each song gets a Verse marker at bar 0 and one named after itself at bar 4, so the working
    // markers of the active song read "Verse|<song>". Calling this again replaces the earlier
    // setlist, which lets a case loop reuse one fixture.
    void makeShow (const juce::StringArray& names, int active)
    {
        std::vector<Song> songs;
        for (const auto& name : names)
            songs.push_back (Song { name, { namedMarker ("Verse", 0.0), namedMarker (name, 4.0) } });
        session.replaceSetlist (std::move (songs), active);
        session.prepare (48000.0, 480);
    }

    // Joining with "|" lets one string comparison check both the names and their order.
    juce::String songNames() const
    {
        juce::StringArray names;
        for (const auto& s : session.getSongs())
            names.add (s.name);
        return names.joinIntoString ("|");
    }

    // These are the session's working markers, which can differ from the stored song until they
    // are written back; an empty list joins to "".
    juce::String workingMarkerNames() const
    {
        juce::StringArray names;
        for (const auto& m : ShowSessionProbe::markers (session))
            names.add (m.name);
        return names.joinIntoString ("|");
    }

    TempLibrary lib;
    // Declaration order matters: the session takes the library's roots and the strip refers to the
    // session, so each must be built after the one it uses.
    ShowSession session { lib.roots(), CueLibrary::loadAndResample };
    SongStrip strip { session };
};
} // namespace

//==============================================================================
TEST_F (SongStripTest, ViewShowsNameCounterAndWhichStepsArePossible)
{
    struct Case
    {
        juce::StringArray songs;
        int active;
        const char* counter;
        bool back, forward, remove;
    };
    // The counter reads "active+1 / count"; back is off on the first song, forward is off on the
    // last, and remove is off only when there is a single song.
    const Case cases[] = {
        { { "Only" }, 0, "1 / 1", false, false, false },
        { { "A", "B", "C" }, 0, "1 / 3", false, true, true },
        { { "A", "B", "C" }, 1, "2 / 3", true, true, true },
        { { "A", "B", "C" }, 2, "3 / 3", true, false, true },
    };

    for (const auto& c : cases)
    {
        makeShow (c.songs, c.active);
        const auto v = strip.view();
        SCOPED_TRACE (c.counter);
        EXPECT_EQ (v.name, c.songs[c.active]);
        EXPECT_EQ (v.counter, c.counter);
        EXPECT_EQ (v.canGoBack, c.back);
        EXPECT_EQ (v.canGoForward, c.forward);
        EXPECT_EQ (v.canRemove, c.remove);
    }
}

TEST_F (SongStripTest, PreviousAndNextStopAtTheEnds)
{
    makeShow ({ "A", "B" }, 0);

    EXPECT_FALSE (strip.previous());
    EXPECT_EQ (session.getActiveSongIndex(), 0);

    EXPECT_TRUE (strip.next());
    EXPECT_EQ (session.getActiveSongIndex(), 1);
    // Moving to B loads B's markers into the working set.
    EXPECT_EQ (workingMarkerNames(), "Verse|B");

    EXPECT_FALSE (strip.next());
    EXPECT_EQ (session.getActiveSongIndex(), 1);

    EXPECT_TRUE (strip.previous());
    EXPECT_EQ (workingMarkerNames(), "Verse|A");
}

TEST_F (SongStripTest, AddMakesANumberedEmptySongActiveAndKeepsTheOutgoingEdits)
{
    makeShow ({ "Song 1" }, 0);
    {
        // An edit to the working markers that the setlist does not hold yet.
        const juce::SpinLock::ScopedLockType sl (ShowSessionProbe::cueLock (session));
        ShowSessionProbe::markers (session)[1].name = "Edited";
    }

    // add returns the index of the new song, here 1, and switches to it with an empty marker list
    // while the session stays ready.
    EXPECT_EQ (strip.add(), 1);

    EXPECT_EQ (songNames(), "Song 1|Song 2");
    EXPECT_EQ (session.getActiveSongIndex(), 1);
    EXPECT_EQ (workingMarkerNames(), "");
    EXPECT_EQ (strip.view().counter, "2 / 2");
    EXPECT_TRUE (session.isReady());
    // The edit made to the working markers was written back into song 0 before the switch, not
    // lost.
    EXPECT_EQ (session.getSongs()[0].markers[1].name, "Edited");
}

TEST_F (SongStripTest, RemoveActivatesTheSongThatTakesItsPlace)
{
    struct Case
    {
        int active;
        const char* left;
        int nowActive;
        const char* counter;
    };
    const Case cases[] = {
        { 1, "A|C", 1, "2 / 2" }, // the second of three: the third moves up
        { 2, "A|B", 1, "2 / 2" }, // the last: the one before becomes active
        { 0, "B|C", 0, "1 / 2" },
    };

    for (const auto& c : cases)
    {
        makeShow ({ "A", "B", "C" }, c.active);
        // A voice and a last cue index are seeded so the case can check that remove clears both,
        // leaving no voices and an index of -1.
        ShowSessionProbe::voices (session) = { { 1, 0 } };
        session.signals().lastCueIndex = 1;

        EXPECT_EQ (strip.remove(), (StatusLine { "Song removed.", palette::dimText }));

        SCOPED_TRACE (c.left);
        EXPECT_EQ (songNames(), c.left);
        EXPECT_EQ (session.getActiveSongIndex(), c.nowActive);
        EXPECT_EQ (strip.view().counter, c.counter);
        EXPECT_EQ (workingMarkerNames(), "Verse|" + session.getSongs()[(size_t) c.nowActive].name);
        EXPECT_TRUE (session.isReady());
        EXPECT_TRUE (ShowSessionProbe::markers (session)[0].cueReady) << "the new song's cues are assembled";
        EXPECT_TRUE (ShowSessionProbe::voices (session).empty());
        EXPECT_EQ (session.signals().lastCueIndex.load(), -1);
    }
}

TEST_F (SongStripTest, TheOnlySongCannotBeRemoved)
{
    makeShow ({ "Only" }, 0);

    // The refusal uses a different colour from the dim success line and leaves the setlist and
    // working markers unchanged.
    EXPECT_EQ (strip.remove(), (StatusLine { "Cannot remove the only song.", 0xffff4444 }));
    EXPECT_EQ (songNames(), "Only");
    EXPECT_EQ (workingMarkerNames(), "Verse|Only");
}

// The new name follows the song count rather than the highest number in use: after removing Song 2
// two songs remain, so the next add is named "Song 3" again.
TEST_F (SongStripTest, AddAfterRemoveMayRepeatAName)
{
    makeShow ({ "Song 1" }, 0);
    strip.add();
    strip.add();
    session.switchToSong (1);
    strip.remove();
    ASSERT_EQ (songNames(), "Song 1|Song 3");

    strip.add();
    EXPECT_EQ (songNames(), "Song 1|Song 3|Song 3");
}

TEST_F (SongStripTest, RenameTrimsAndIgnoresBlankNames)
{
    makeShow ({ "A", "B" }, 1);

    struct Case
    {
        const char* typed;
        bool changed;
        const char* names;
    };
    // Cases run in order on the active song B: leading and trailing spaces, tabs and newlines are
    // trimmed, and a name that is blank after trimming returns false and keeps the previous name.
    const Case cases[] = {
        { "  Encore  ", true, "A|Encore" },
        { "   ", false, "A|Encore" },
        { "", false, "A|Encore" },
        { "\t Finale\n", true, "A|Finale" },
    };

    for (const auto& c : cases)
    {
        EXPECT_EQ (strip.rename (c.typed), c.changed) << c.typed;
        EXPECT_EQ (songNames(), c.names) << c.typed;
    }
    // Indices past the end (2 with two songs) and negative ones are refused without renaming
    // anything.
    EXPECT_FALSE (session.renameSong (2, "Nowhere"));
    EXPECT_FALSE (session.renameSong (-1, "Nowhere"));
    EXPECT_EQ (songNames(), "A|Finale");
}
