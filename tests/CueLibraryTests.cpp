/*
 * Tests CueLibrary and RecordingCache with gtest, and the tests that touch disk build their own
 * TempLibrary folder from LibraryFixture.h. The cases cover the natural order of section names,
 * which files count as sections, and how the first existing folder is picked from a list of roots
 * along with its status text. They also cover loading with linear resampling, where rates less
 * than 1 Hz apart are left as read, and how channels, formats and unreadable files come out.
 * Finally they check that the cache decodes again only when the rate, size or modification time
 * changes, or after clear().
 */
#include "LibraryFixture.h"

#include "engine/CueLibrary.h"

#include <gtest/gtest.h>

using namespace vexora;
using namespace vexora::test;

namespace
{
// Reduces a listing to bare file names in the order given, so the sorted result can be compared as
// one joined string.
juce::StringArray namesOf (const juce::Array<juce::File>& files)
{
    juce::StringArray names;
    for (const auto& f : files)
        names.add (f.getFileName());
    return names;
}
} // namespace

//==============================================================================
TEST (CueLibraryNaturalOrder, DigitRunsByValueLettersWithoutCase)
{
    struct Case
    {
        const char* smaller;
        const char* larger;
    };

    // Each pair is checked in both directions and against itself, so the comparison must be
    // antisymmetric and total. Ties such as "Take 007" and "Take 7" fall back to the exact text
    // rather than returning 0.
    const Case cases[] = {
        { "Intro", "Verse 2" },
        { "Verse 2", "verse 10" },
        { "verse 9", "Verse 10" },
        { "Verse", "Verse 2" },
        { "chorus", "Chorus 2" },
        { "Outro 02", "Outro 3" }, // leading zeros do not make a run smaller
        { "Take 007", "Take 7" },  // equal values: the exact text decides, the same way each time
        { "a1b2", "A1B10" },
        { "Pre-Chorus", "Prelude" },
        { "Bridge", "bridge" }, // equal ignoring case: the exact text decides
        { "Verse 99", "Verse 100" },
        { "Verse 12345678901234567890", "Verse 12345678901234567891" }, // longer than any integer type
    };

    for (const auto& c : cases)
    {
        // The streamed text names the failing pair, since a single loop runs every case.
        EXPECT_LT (CueLibrary::compareNatural (c.smaller, c.larger), 0) << c.smaller << " < " << c.larger;
        EXPECT_GT (CueLibrary::compareNatural (c.larger, c.smaller), 0) << c.larger << " > " << c.smaller;
        EXPECT_EQ (CueLibrary::compareNatural (c.smaller, c.smaller), 0) << c.smaller;
    }
}

// The listing takes only regular files directly inside the folder whose names end in .wav.
TEST (CueLibraryListing, OnlyWavFilesDirectlyInsideSortedNaturally)
{
    TempLibrary lib;
    const auto tone = constantAudio (100, { 0.1f });
    for (auto name : { "verse 10", "Intro", "Verse 2", "Bridge" })
        lib.addSection (name, tone);

    // The listing filters on the name, so this file is left out whatever it contains.
    writeWav (lib.sections().getChildFile ("Chorus.aiff"), tone, 48000.0); // loadable, never listed
    writeWav (lib.sections().getChildFile ("Outro.WAV"), tone, 48000.0);
    // Skipped because the listing does not descend into subfolders.
    writeWav (lib.sections().getChildFile ("nested/Solo.wav"), tone, 48000.0);
    // A directory whose name ends in .wav is still not a file, so it is not listed.
    lib.sections().getChildFile ("Folder.wav").createDirectory();
    lib.sections().getChildFile ("notes.txt").replaceWithText ("not audio");

    // On Linux the directory listing matches the wildcard without regard to
    // case (although file names are case-sensitive), so Outro.WAV is a section.
    const juce::String expected = "Bridge.wav|Intro.wav|Outro.WAV|Verse 2.wav|verse 10.wav";
    // "Verse 2" sorts before "verse 10" because digit runs compare by value and letters ignore
    // case. "Outro.WAV" sorts among the others by its name.
    EXPECT_EQ (namesOf (CueLibrary::listSectionFiles (lib.sections())).joinIntoString ("|"), expected);
    // A missing folder and a default-constructed File both give an empty list rather than an
    // error.
    EXPECT_TRUE (CueLibrary::listSectionFiles (lib.root.getChildFile ("missing")).isEmpty());
    EXPECT_TRUE (CueLibrary::listSectionFiles (juce::File()).isEmpty());
}

TEST (CueLibraryFolders, FirstExistingFolderOfEachKindWins)
{
    TempLibrary a, b, c;
    // The order of this vector is the search priority: a is tried first, c last.
    const std::vector<juce::File> roots { a.root, b.root, c.root };

    struct Case
    {
        const char* what;
        std::vector<const TempLibrary*> withSections, withCounts;
        const TempLibrary* expectedSections;
        const TempLibrary* expectedCounts;
    };

    // In "earlier roots win", sections exist in b and c, so b is chosen. Counts exist in all
    // three, so a is chosen.
    const Case cases[] = {
        { "nothing anywhere", {}, {}, nullptr, nullptr },
        { "only the last root", { &c }, { &c }, &c, &c },
        { "earlier roots win", { &b, &c }, { &a, &b, &c }, &b, &a },
        { "kinds are found independently", { &c }, { &b }, &c, &b },
    };

    for (const auto& k : cases)
    {
        // Deletes both folder kinds in every library, so each case starts from nothing and sees
        // only its own folders.
        for (auto* lib : { &a, &b, &c })
        {
            lib->sections().deleteRecursively();
            lib->counts().deleteRecursively();
        }
        for (auto* lib : k.withSections)
            lib->sections().createDirectory();
        for (auto* lib : k.withCounts)
            lib->counts().createDirectory();

        const auto sections = CueLibrary::findFolder (roots, CueLibrary::sectionsKind);
        const auto counts = CueLibrary::findFolder (roots, CueLibrary::countsKind);
        EXPECT_EQ (sections, k.expectedSections ? k.expectedSections->sections() : juce::File()) << k.what;
        EXPECT_EQ (counts, k.expectedCounts ? k.expectedCounts->counts() : juce::File()) << k.what;

        // With these three roots the not-found message names the sections folder under c, the last
        // root.
        const auto expectedStatus = k.expectedSections ? k.expectedSections->sections().getFullPathName()
                                                       : "NOT FOUND (put recordings in " + roots.back().getChildFile (CueLibrary::sectionsKind).getFullPathName() + ")";
        EXPECT_EQ (CueLibrary::statusText (roots, sections), expectedStatus) << k.what;
    }

    // A plain file where a folder is expected does not count.
    c.root.getChildFile (CueLibrary::sectionsKind).deleteRecursively();
    // An empty text file now sits where the sections folder was, and findFolder must not accept
    // it.
    c.root.getChildFile (CueLibrary::sectionsKind).replaceWithText ("");
    EXPECT_EQ (CueLibrary::findFolder ({ c.root }, CueLibrary::sectionsKind), juce::File());
}

TEST (CueLibraryFolders, StandardRootsAndNotFoundText)
{
    using juce::File;
    const auto roots = CueLibrary::defaultRoots();
    // ASSERT stops the test on a wrong count, which keeps the indexing below in range.
    ASSERT_EQ (roots.size(), 5u);

    EXPECT_EQ (roots[0].getFullPathName(), "/Library/Application Support/Vexora/Tempolis");
    EXPECT_EQ (roots[1].getFullPathName(),
               File::getSpecialLocation (File::userHomeDirectory).getFullPathName() + "/Library/Application Support/Vexora/Tempolis");
    EXPECT_EQ (roots[2], File::getSpecialLocation (File::commonApplicationDataDirectory).getChildFile ("Vexora/Tempolis"));
    EXPECT_EQ (roots[3], File::getSpecialLocation (File::userApplicationDataDirectory).getChildFile ("Vexora/Tempolis"));
    EXPECT_EQ (roots[4].getFullPathName(), "/usr/share/vexora-tempolis"); // the package's library, after the user's

    // Not found: it names the user's own folder (~/.config/... on Linux),
    // where recordings and the default voices go.
    EXPECT_EQ (CueLibrary::statusText (roots, File()),
               "NOT FOUND (put recordings in " + roots[3].getChildFile ("sections").getFullPathName() + ")");
    // The folder returned here is the same one the not-found message tells the user to fill.
    EXPECT_EQ (CueLibrary::recordingsFolder (roots), roots[3].getChildFile ("sections"));
}

//==============================================================================
TEST (CueLibraryLoading, ResamplingLengthAndTheOneHertzRule)
{
    TempLibrary lib;

    struct Case
    {
        double fileRate;
        int fileLength;
        double targetRate;
        int expectedLength;
        bool unchanged;
    };

    // Worked example: 22050 to 48000 is a ratio of about 2.17687, and 1000 samples times that is
    // 2176.87, which truncates to 2176. At 44101 the exact length is 4410.1, so the rate is
    // converted but the length stays 4410.
    const Case cases[] = {
        { 48000.0, 48000, 44100.0, 44100, false },
        { 44100.0, 44100, 48000.0, 48000, false },
        { 22050.0, 1000, 48000.0, 2176, false }, // 1000 * 2.1768... truncated
        { 48000.0, 4800, 48000.0, 4800, true },
        { 44100.0, 4410, 44100.9, 4410, true }, // less than 1 Hz apart: returned as read
        { 44100.0, 4410, 44099.2, 4410, true },
        { 44100.0, 4410, 44101.0, 4410, false }, // 1 Hz apart: converted (1 sample longer is truncated away)
    };

    for (const auto& c : cases)
    {
        // Every case rewrites the same "Take" file with a ramp of the case's length and rate.
        const auto file = lib.addSection ("Take", rampAudio (c.fileLength), c.fileRate);
        const auto loaded = CueLibrary::loadAndResample (file, c.targetRate);

        EXPECT_EQ (loaded.getNumChannels(), 1) << c.fileRate << " -> " << c.targetRate;
        EXPECT_EQ (loaded.getNumSamples(), c.expectedLength) << c.fileRate << " -> " << c.targetRate;

        // Unchanged cases must match a freshly generated ramp exactly, which shows no
        // interpolation ran at all.
        if (c.unchanged)
        {
            const auto original = rampAudio (c.fileLength);
            bool identical = true;
            for (int i = 0; i < c.fileLength; ++i)
                identical = identical && loaded.getSample (0, i) == original.getSample (0, i);
            EXPECT_TRUE (identical) << c.fileRate << " -> " << c.targetRate;
        }
    }
}

TEST (CueLibraryLoading, LinearInterpolationBetweenNeighbours)
{
    juce::AudioBuffer<float> source (2, 4);
    const float left[] = { 0.0f, 1.0f, 2.0f, 3.0f };
    const float right[] = { 0.0f, -2.0f, -4.0f, -6.0f };
    source.copyFrom (0, 0, left, 4);
    source.copyFrom (1, 0, right, 4);

    // Doubling the rate: halfway points between samples, the last sample held.
    const auto up = CueLibrary::resample (source, 4.0, 8.0);
    ASSERT_EQ (up.getNumChannels(), 2);
    ASSERT_EQ (up.getNumSamples(), 8);
    const float expectedLeft[] = { 0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 2.5f, 3.0f, 3.0f };
    for (int i = 0; i < 8; ++i)
    {
        EXPECT_FLOAT_EQ (up.getSample (0, i), expectedLeft[i]) << i;
        // The right channel is −2 times the left, so both channels are interpolated separately
        // with the same positions.
        EXPECT_FLOAT_EQ (up.getSample (1, i), -2.0f * expectedLeft[i]) << i;
    }

    // Halving it keeps every second sample.
    const auto down = CueLibrary::resample (source, 8.0, 4.0);
    ASSERT_EQ (down.getNumSamples(), 2);
    EXPECT_FLOAT_EQ (down.getSample (0, 0), 0.0f);
    EXPECT_FLOAT_EQ (down.getSample (0, 1), 2.0f);
}

TEST (CueLibraryLoading, ChannelsFormatsAndUnreadableFiles)
{
    TempLibrary lib;
    const auto mono = lib.addSection ("Mono", rampAudio (480));
    const auto stereo = lib.addSection ("Stereo", constantAudio (480, { 0.25f, -0.25f }));
    const auto empty = lib.addSection ("Empty", juce::AudioBuffer<float> (1, 0));
    const auto aiff = lib.sections().getChildFile ("Chorus.aiff");
    {
        // The enclosing block ends the writer's life, so the AIFF file is finished before it is
        // loaded below.
        juce::AiffAudioFormat format;
        auto stream = std::make_unique<juce::FileOutputStream> (aiff);
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (stream.get(), 48000.0, 1, 16, {}, 0));
        ASSERT_NE (writer, nullptr);
        // The stream is released only after the writer exists, because the writer then owns it. If
        // creation failed, the unique_ptr would still delete it.
        stream.release();
        writer->writeFromAudioSampleBuffer (constantAudio (300, { 0.5f }), 0, 300);
    }
    const auto text = lib.sections().getChildFile ("Broken.wav");
    text.replaceWithText ("this is not a RIFF file");

    struct Case
    {
        const char* what;
        juce::File file;
        int channels, samples;
    };

    // An empty recording keeps its one channel with zero samples. Anything unreadable, missing or
    // a folder gives zero channels, which lets callers tell the two apart.
    const Case cases[] = {
        { "mono stays one channel", mono, 1, 480 },
        { "stereo keeps two", stereo, 2, 480 },
        { "an empty recording reads as no samples", empty, 1, 0 },
        { "AIFF is read although it is never listed", aiff, 1, 300 },
        { "not audio", text, 0, 0 },
        { "missing", lib.sections().getChildFile ("Nope.wav"), 0, 0 },
        { "a folder", lib.sections(), 0, 0 },
    };

    for (const auto& c : cases)
    {
        const auto loaded = CueLibrary::loadAndResample (c.file, 48000.0);
        EXPECT_EQ (loaded.getNumChannels(), c.channels) << c.what;
        EXPECT_EQ (loaded.getNumSamples(), c.samples) << c.what;
    }

    const auto st = CueLibrary::loadAndResample (stereo, 48000.0);
    // Each channel keeps its own value when the rate already matches.
    EXPECT_FLOAT_EQ (st.getSample (0, 100), 0.25f);
    EXPECT_FLOAT_EQ (st.getSample (1, 100), -0.25f);
}

//==============================================================================
TEST (RecordingCache, DecodesOnceUntilTheFileChangesOrTheCacheIsDropped)
{
    TempLibrary lib;
    const auto verse = lib.addSection ("Verse", rampAudio (480));
    const auto chorus = lib.addSection ("Chorus", rampAudio (960));

    int decodes = 0;
    // The loader counts its calls, so each check on decodes shows whether a load was a cache hit
    // or a new decode.
    RecordingCache cache ([&] (const juce::File& f, double rate)
                          {
        ++decodes;
        return CueLibrary::loadAndResample (f, rate); });

    // Five loads of the same file at the same rate decode only once.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ (cache.load (verse, 48000.0)->getNumSamples(), 480);
    EXPECT_EQ (decodes, 1);

    EXPECT_EQ (cache.load (chorus, 48000.0)->getNumSamples(), 960);
    // 480 samples at 48000 Hz become 480 × 44100 / 48000 = 441. The rate is part of the key, so
    // this is a fresh decode.
    EXPECT_EQ (cache.load (verse, 44100.0)->getNumSamples(), 441) << "another rate is another entry";
    EXPECT_EQ (decodes, 3);

    // The user replaces the recording: a new size is a new entry.
    lib.addSection ("Verse", rampAudio (240));
    // Rewriting the file with 240 samples changes its size, so the old 480-sample entry is not
    // reused.
    EXPECT_EQ (cache.load (verse, 48000.0)->getNumSamples(), 240);
    EXPECT_EQ (decodes, 4);

    // Same size, newer modification time.
    lib.addSection ("Verse", constantAudio (240, { 0.5f }));
    // The modification time is pushed 10 seconds ahead so the rewrite differs from the cached
    // entry even if the clock would give the same time.
    verse.setLastModificationTime (juce::Time::getCurrentTime() + juce::RelativeTime::seconds (10));
    EXPECT_FLOAT_EQ (cache.load (verse, 48000.0)->getSample (0, 10), 0.5f);
    EXPECT_EQ (decodes, 5);

    // Unreadable files are remembered too, as empty buffers.
    const auto broken = lib.sections().getChildFile ("Broken.wav");
    broken.replaceWithText ("nope");
    // A failed decode is cached as a zero-channel buffer, so the second load does not try again.
    EXPECT_EQ (cache.load (broken, 48000.0)->getNumChannels(), 0);
    EXPECT_EQ (cache.load (broken, 48000.0)->getNumChannels(), 0);
    EXPECT_EQ (decodes, 6);

    // clear() drops every entry, failures included, so the next load of verse decodes again.
    cache.clear();
    EXPECT_EQ (cache.size(), 0u);
    cache.load (verse, 48000.0);
    EXPECT_EQ (decodes, 7);
}
