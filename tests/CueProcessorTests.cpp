#include "LibraryFixture.h"
#include "ProcessorFixture.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

using namespace vexora;
using namespace vexora::test;

namespace
{
constexpr double rate = 48000.0;
constexpr int block = 480;

/** A marker as the editor makes one: a name, a bar, a tempo; no cue yet. */
CueMarker plainMarker (const juce::String& name, double bars, double bpm = 120.0, int timeSig = 4)
{
    CueMarker m;
    m.name = name;
    m.bars = bars;
    m.bpm = bpm;
    m.timeSig = timeSig;
    m.position = timeSig * bars * 60.0 / bpm;
    return m;
}

/** Processors reading a temporary library: Intro and Verse (constant 0.5),
    and counts 1 to 8 (count n is n / 100), 6000 samples each at 48 kHz. */
struct CueProcessorTest : public ::testing::Test
{
    CueProcessorTest()
    {
        lib.addSection ("Intro", constantAudio (12000, { 0.5f }));
        lib.addSection ("Verse", constantAudio (12000, { 0.5f }));
        for (int n = 1; n <= 8; ++n)
            lib.addCount (n, 6000);
    }

    std::unique_ptr<TempolisAudioProcessor> makeProcessor()
    {
        ProcessorOptions options;
        options.libraryRoots = lib.roots();
        options.recordingDecoder = [this] (const juce::File& file, double targetRate)
        {
            ++decodes;
            if (onDecode)
                onDecode();
            return CueLibrary::loadAndResample (file, targetRate);
        };
        return std::make_unique<TempolisAudioProcessor> (options);
    }

    static juce::StringArray markerNames (const TempolisAudioProcessor& p)
    {
        juce::StringArray names;
        for (const auto& m : p.markers)
            names.add (m.name);
        return names;
    }

    TempLibrary lib;
    int decodes = 0;
    std::function<void()> onDecode;
};
} // namespace

//==============================================================================
TEST_F (CueProcessorTest, PrepareToPlayReadsTheLibraryAndAssemblesEveryCue)
{
    auto p = makeProcessor();

    // Construction lists the sections; counts wait for prepareToPlay.
    EXPECT_EQ (p->libraryStatus, lib.sections().getFullPathName());
    ASSERT_EQ (p->libraryFiles.size(), 2);
    EXPECT_EQ (p->libraryFiles[0].getFileName(), "Intro.wav");
    EXPECT_FALSE (p->countsLoaded);

    setMarkers (*p, { plainMarker ("Verse", 4.0), plainMarker ("Intro", 0.0, 90.0), plainMarker ("Nowhere", 8.0) });

    // Assembled before the first prepareToPlay: 44.1 kHz and no counts, still four beats.
    p->rebuildAllCues();
    ASSERT_TRUE (p->markers[0].cueReady);
    EXPECT_EQ (p->markers[0].cue.getNumSamples(), 4 * 22050);
    EXPECT_FLOAT_EQ (p->markers[0].cue.getSample (0, 22050), 0.0f);

    p->prepareToPlay (rate, block);
    EXPECT_TRUE (p->countsLoaded);
    EXPECT_TRUE (p->markersReady.load());
    for (int n = 0; n < 8; ++n)
        EXPECT_EQ (p->countBuffers[(size_t) n].getNumSamples(), 6000) << "count " << n + 1;

    const auto& verse = p->markers[0].cue;
    EXPECT_EQ (verse.getNumSamples(), 96000);
    EXPECT_FLOAT_EQ (verse.getSample (1, 0), 0.5f);
    EXPECT_FLOAT_EQ (verse.getSample (1, 24000), 0.02f);
    EXPECT_FLOAT_EQ (verse.getSample (1, 72000), 0.04f);
    EXPECT_EQ (p->markers[1].cue.getNumSamples(), 4 * 32000) << "each marker at its own tempo";
    EXPECT_FALSE (p->markers[2].cueReady);

    // Another rate: counts and cues follow it.
    p->prepareToPlay (44100.0, block);
    EXPECT_EQ (p->countBuffers[0].getNumSamples(), 5512);
    EXPECT_EQ (p->markers[0].cue.getNumSamples(), 4 * 22050);

    // Counts that went away are silent; the folder gone entirely empties them all.
    lib.counts().getChildFile ("3.wav").deleteFile();
    p->prepareToPlay (rate, block);
    EXPECT_EQ (p->countBuffers[2].getNumChannels(), 0);
    EXPECT_EQ (p->countBuffers[3].getNumSamples(), 6000);
    EXPECT_FLOAT_EQ (p->markers[0].cue.getSample (0, 48000), 0.0f);
    EXPECT_FLOAT_EQ (p->markers[0].cue.getSample (0, 72000), 0.04f);

    lib.counts().deleteRecursively();
    p->prepareToPlay (rate, block);
    EXPECT_TRUE (p->countsLoaded);
    for (const auto& count : p->countBuffers)
        EXPECT_EQ (count.getNumSamples(), 0);
}

TEST_F (CueProcessorTest, MissingLibraryIsReportedWithTheFirstPlaceLookedAt)
{
    const auto elsewhere = lib.root.getChildFile ("none");
    ProcessorOptions options;
    options.libraryRoots = { elsewhere, lib.root.getChildFile ("neither") };
    TempolisAudioProcessor p (options);

    EXPECT_EQ (p.libraryStatus, "NOT FOUND (tried: " + elsewhere.getChildFile ("sections").getFullPathName() + ")");
    EXPECT_TRUE (p.libraryFiles.isEmpty());

    setMarkers (p, { plainMarker ("Verse", 4.0) });
    p.prepareToPlay (rate, block);
    EXPECT_FALSE (p.markers[0].cueReady);
}

TEST_F (CueProcessorTest, EachRecordingIsDecodedOnceUntilTheLibraryIsRescanned)
{
    auto p = makeProcessor();
    std::vector<CueMarker> many;
    for (int i = 0; i < 60; ++i)
        many.push_back (plainMarker (i % 2 == 0 ? "Verse" : "Intro", i, 100.0 + i));
    setMarkers (*p, std::move (many));

    p->prepareToPlay (rate, block);
    EXPECT_EQ (decodes, 8 + 2) << "eight counts and two sections";

    p->rebuildAllCues();
    EXPECT_EQ (decodes, 10);

    p->scanLibrary();
    p->rebuildAllCues();
    EXPECT_EQ (decodes, 12);

    for (const auto& m : p->markers)
        EXPECT_TRUE (m.cueReady);
}

TEST_F (CueProcessorTest, RebuildKeepsVoicesAndFlagsAndDropsRenamedCues)
{
    auto p = makeProcessor();
    setMarkers (*p, { plainMarker ("Intro", 2.0), plainMarker ("Verse", 4.0) });
    p->prepareToPlay (rate, block);

    {
        const juce::SpinLock::ScopedLockType sl (p->cueLock);
        p->activeCues = { { 0, 100 }, { 1, -20 } };
        p->markers[0].cueFired = true;
        p->markers[0].sectionPassed = true;
        p->markers[1].name = "Bridge"; // renamed in the editor: no such recording
    }

    p->rebuildAllCues();

    EXPECT_TRUE (p->markers[0].cueReady);
    EXPECT_TRUE (p->markers[0].cueFired);
    EXPECT_TRUE (p->markers[0].sectionPassed);
    EXPECT_FALSE (p->markers[1].cueReady);
    ASSERT_EQ (p->activeCues.size(), 2u);
    EXPECT_EQ (p->activeCues[0].position, 100);
    EXPECT_EQ (p->activeCues[1].position, -20);
    EXPECT_TRUE (p->markersReady.load());
}

TEST_F (CueProcessorTest, SlowWorkRunsWithTheLockFreeAndTheAudioThreadGated)
{
    auto p = makeProcessor();
    p->songs = { Song { "One", { plainMarker ("Verse", 4.0) } }, Song { "Two", { plainMarker ("Intro", 2.0) } } };
    setMarkers (*p, p->songs[0].markers);
    p->prepareToPlay (rate, block);

    int lockedDuringDecode = 0, audioOpenDuringDecode = 0, observed = 0;
    onDecode = [&]
    {
        ++observed;
        if (p->cueLock.tryEnter())
            p->cueLock.exit();
        else
            ++lockedDuringDecode;
        if (p->markersReady)
            ++audioOpenDuringDecode;
    };

    const std::function<void()> operations[] = {
        [&]
        { p->rebuildAllCues(); },
        [&]
        { p->switchToSong (1); },
        [&]
        {
            p->hostBpm = 100.0;
            p->bpmChanged = true;
            p->serviceRequests();
        },
    };

    for (const auto& operation : operations)
    {
        p->scanLibrary(); // forget the decoded recordings so that each operation reads again
        const int before = observed;
        operation();
        EXPECT_GT (observed, before);
    }

    EXPECT_EQ (lockedDuringDecode, 0);
    EXPECT_EQ (audioOpenDuringDecode, 0);
    EXPECT_TRUE (p->markersReady.load());
}

TEST_F (CueProcessorTest, PrepareToPlayOnAHostThreadWaitsForTheRequestServicing)
{
    auto p = makeProcessor();
    p->songs = { Song { "A", { plainMarker ("Intro", 0.0), plainMarker ("Verse", 4.0) } }, Song { "B", { plainMarker ("Verse", 2.0) } } };
    setMarkers (*p, p->songs[0].markers);
    p->prepareToPlay (rate, block);

    // Some hosts restart processing from a thread of their own while the
    // processor's timer switches songs on the message thread. (A thread
    // sanitizer build reports any access the two do not serialise.)
    std::atomic<bool> hostDone { false };
    std::thread host ([&]
                      {
        for (int i = 0; i < 30; ++i)
            p->prepareToPlay (i % 2 == 0 ? 44100.0 : rate, block);
        hostDone = true; });

    for (int i = 0; ! hostDone; ++i)
    {
        p->pendingProgramChange = i % 2;
        p->serviceRequests();
    }
    host.join();

    EXPECT_EQ (p->markers.size(), p->activeSongIndex == 0 ? 2u : 1u);
    for (const auto& m : p->markers)
        EXPECT_TRUE (m.cueReady);
    EXPECT_TRUE (p->markersReady.load());
}

//==============================================================================
TEST_F (CueProcessorTest, SwitchingSongs)
{
    auto p = makeProcessor();

    auto stale = plainMarker ("Verse", 8.0);
    stale.cueFired = true; // left over from the last time the song played
    stale.sectionPassed = true;
    p->songs = { Song { "Opener", { plainMarker ("Intro", 0.0), plainMarker ("Verse", 4.0) } },
                 Song { "Ballad", { stale, plainMarker ("Nowhere", 12.0) } } };
    setMarkers (*p, p->songs[0].markers);
    p->prepareToPlay (rate, block);

    {
        const juce::SpinLock::ScopedLockType sl (p->cueLock);
        p->markers[0].cueFired = true;
        p->markers[0].position = 0.25; // an edit not yet written back to the setlist
        p->activeCues = { { 0, 480 } };
    }
    p->lastCueIndex = 0;

    p->switchToSong (1);

    EXPECT_EQ (p->activeSongIndex, 1);
    EXPECT_EQ (markerNames (*p).joinIntoString ("|"), "Verse|Nowhere");
    EXPECT_TRUE (p->activeCues.empty());
    EXPECT_EQ (p->lastCueIndex.load(), -1);
    EXPECT_TRUE (p->markersReady.load());
    EXPECT_FALSE (p->markers[0].cueFired);
    EXPECT_TRUE (p->markers[0].sectionPassed) << "only cueFired is cleared on a switch";
    EXPECT_TRUE (p->markers[0].cueReady);
    EXPECT_EQ (p->markers[0].cue.getNumSamples(), 96000);
    EXPECT_FALSE (p->markers[1].cueReady);

    // The outgoing song was written back with its edits; its audio is not kept.
    const auto& opener = p->songs[0].markers;
    ASSERT_EQ (opener.size(), 2u);
    EXPECT_DOUBLE_EQ (opener[0].position, 0.25);
    EXPECT_TRUE (opener[0].cueFired);
    EXPECT_FALSE (opener[0].cueReady);
    EXPECT_EQ (opener[0].cue.getNumSamples(), 0);

    // The current song, or a song that does not exist, changes nothing.
    p->lastCueIndex = 1;
    for (int index : { 1, 2, -1, 99 })
    {
        p->switchToSong (index);
        EXPECT_EQ (p->activeSongIndex, 1) << index;
        EXPECT_EQ (p->lastCueIndex.load(), 1) << index;
    }

    p->switchToSong (0);
    EXPECT_EQ (markerNames (*p).joinIntoString ("|"), "Intro|Verse");
    EXPECT_DOUBLE_EQ (p->markers[0].position, 0.25);
    EXPECT_FALSE (p->markers[0].cueFired);
    EXPECT_TRUE (p->markers[0].cueReady);
    EXPECT_EQ (p->songs[1].markers[0].name, "Verse");
}

TEST_F (CueProcessorTest, ProgramChangesSelectSongsByIndex)
{
    struct Case
    {
        const char* what;
        std::vector<int> programsInBlocks; ///< one block per program change, in order
        int expectedSong;
        int reportedSong;
    };

    const Case cases[] = {
        { "program 2 selects the third song", { 2 }, 2, 2 },
        { "the latest of several waiting requests wins", { 1, 2, 1 }, 1, 1 },
        { "program equal to the song count is dropped", { 3 }, 0, -1 },
        { "program 127 is dropped", { 127 }, 0, -1 },
        { "the current song is valid but switches nothing", { 0 }, 0, 0 },
        { "no request", {}, 0, -1 },
    };

    for (const auto& c : cases)
    {
        auto p = makeProcessor();
        p->songs = { Song { "A", { plainMarker ("Intro", 0.0) } }, Song { "B", { plainMarker ("Verse", 1.0) } }, Song { "C", {} } };
        setMarkers (*p, p->songs[0].markers);
        p->prepareToPlay (rate, block);

        for (int program : c.programsInBlocks)
        {
            juce::AudioBuffer<float> buffer (2, block);
            juce::MidiBuffer midi;
            midi.addEvent (juce::MidiMessage::programChange (1, program), 0);
            p->processBlock (buffer, midi);
        }

        const auto done = p->serviceRequests();
        EXPECT_EQ (p->activeSongIndex, c.expectedSong) << c.what;
        EXPECT_EQ (done.programChangeSong, c.reportedSong) << c.what;
        EXPECT_EQ (p->pendingProgramChange.load(), -1) << c.what;
        EXPECT_EQ (p->markers.size(), p->songs[(size_t) c.expectedSong].markers.size()) << c.what;
    }
}

TEST_F (CueProcessorTest, TempoAndLeadBeatRequests)
{
    struct Case
    {
        const char* what;
        bool tempoMoved;
        double hostTempo;
        float newLeadBeats; ///< 0: lead beats not changed
        double expectedPosition;
        double expectedBpm;
        int expectedCueLength;
        bool expectedMarkersChanged;
    };

    // A marker at bar 4.0 in 4/4, 120 BPM (8.0 s), lead 4: a 96000-sample cue.
    const Case cases[] = {
        { "120 -> 100 BPM re-times to 9.6 s and reassembles at 100", true, 100.0, 0.0f, 9.6, 100.0, 4 * 28800, true },
        { "lead beats 4 -> 2 reassembles", false, 120.0, 2.0f, 8.0, 120.0, 2 * 24000, true },
        { "both: re-timed with the new lead", true, 100.0, 2.0f, 9.6, 100.0, 2 * 28800, true },
        { "a tempo request with host tempo 0 re-times nothing", true, 0.0, 0.0f, 8.0, 120.0, 96000, true },
        { "tempo 0 and a lead change: reassembled only", true, 0.0, 2.0f, 8.0, 120.0, 48000, true },
        { "nothing asked", false, 120.0, 0.0f, 8.0, 120.0, 96000, false },
    };

    for (const auto& c : cases)
    {
        auto p = makeProcessor();
        setMarkers (*p, { plainMarker ("Verse", 4.0), plainMarker ("Intro", 2.0, 120.0, 3) });
        p->prepareToPlay (rate, block);
        p->bpmChanged = false;
        p->leadBeatsChanged = false;
        {
            const juce::SpinLock::ScopedLockType sl (p->cueLock);
            p->markers[0].cueFired = true;
            p->markers[0].sectionPassed = true;
        }

        p->hostBpm = c.hostTempo;
        p->bpmChanged = c.tempoMoved;
        if (c.newLeadBeats > 0.0f)
        {
            auto* lead = p->parameters.getParameter ("leadBeats");
            lead->setValueNotifyingHost (lead->convertTo0to1 (c.newLeadBeats));
        }

        bool notified = false;
        p->onRequestsServiced = [&] (const ServicedRequests&)
        { notified = true; };
        const auto done = p->serviceRequests();

        const auto& m = p->markers[0];
        EXPECT_NEAR (m.position, c.expectedPosition, 1e-12) << c.what;
        EXPECT_DOUBLE_EQ (m.bpm, c.expectedBpm) << c.what;
        EXPECT_DOUBLE_EQ (m.bars, 4.0) << c.what;
        EXPECT_EQ (m.cue.getNumSamples(), c.expectedCueLength) << c.what;
        EXPECT_TRUE (m.cueFired && m.sectionPassed) << c.what << ": flags stay as they were";
        EXPECT_EQ (done.markersChanged, c.expectedMarkersChanged) << c.what;
        EXPECT_EQ (notified, c.expectedMarkersChanged) << c.what;
        EXPECT_FALSE (p->bpmChanged.load() || p->leadBeatsChanged.load()) << c.what;

        if (c.tempoMoved && c.hostTempo > 0.0) // the 3/4 marker at bar 2 follows too
        {
            EXPECT_NEAR (p->markers[1].position, 3 * 2.0 * 60.0 / c.hostTempo, 1e-12) << c.what;
        }
    }
}

TEST_F (CueProcessorTest, RequestsAreCarriedOutWithNoWindowOpen)
{
    auto p = makeProcessor();
    FakePlayHead head;
    p->setPlayHead (&head);
    p->songs = { Song { "A", { plainMarker ("Intro", 0.0) } }, Song { "B", { plainMarker ("Verse", 4.0) } } };
    setMarkers (*p, p->songs[0].markers);
    p->prepareToPlay (rate, block);
    ASSERT_EQ (p->getActiveEditor(), nullptr);

    std::vector<ServicedRequests> serviced;
    p->onRequestsServiced = [&] (const ServicedRequests& r)
    { serviced.push_back (r); };

    // The host moves to 100 BPM and sends program change 1 in the same block.
    std::thread audio ([&]
                       {
        head.set (0.0, true, 100.0);
        juce::AudioBuffer<float> buffer (2, block);
        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::programChange (1, 1), 0);
        p->processBlock (buffer, midi); });
    audio.join();

    // The processor's own timer takes both: the song switch first, then the
    // re-timing of the new song's markers.
    ASSERT_TRUE (pumpUntil ([&]
                            { return ! serviced.empty(); }));
    EXPECT_EQ (p->activeSongIndex, 1);
    EXPECT_EQ (markerNames (*p).joinIntoString ("|"), "Verse");
    EXPECT_NEAR (p->markers[0].position, 9.6, 1e-12);
    EXPECT_EQ (p->markers[0].cue.getNumSamples(), 4 * 28800);
    EXPECT_EQ (serviced[0].programChangeSong, 1);
    EXPECT_TRUE (serviced[0].markersChanged);

    p->setPlayHead (nullptr);
}
