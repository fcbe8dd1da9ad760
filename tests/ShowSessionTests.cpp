/*
 * Checks ShowSession, which reads a cue library of count recordings and section recordings, builds
 * each marker's cue buffer for the current sample rate and tempo, and shares markers, voices and
 * signals with the audio thread under a spin lock. The fixture mixes gtest with CountingLibrary,
 * which provides the library folders, a decoder that counts its calls, and an onDecode hook.
 * ShowSessionProbe reaches past the public interface so a test can act as the audio thread or hold
 * its lock. Counts load only in prepare, so most tests call it before checking cues. Several tests
 * run real threads to check that decoding happens with the lock free and that edits keep marker
 * indexes consistent.
 */
#include "LibraryFixture.h"
#include "ShowSessionProbe.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

using namespace vexora;
using namespace vexora::test;

namespace
{
// 480 samples at 48 kHz make a 10 ms block; plainMarker's default tempo gives beats of 24000
// samples at this rate.
constexpr double rate = 48000.0;
constexpr int block = 480;

/** Sessions reading the counting library. */
struct ShowSessionTest : public ::testing::Test
    , public CountingLibrary
{
    // Each session reads the library's roots through the fixture's decoder, so decodes counts
    // every recording it reads.
    std::unique_ptr<ShowSession> makeSession() { return std::make_unique<ShowSession> (lib.roots(), decoder()); }

    // Reads markers without taking cueLock, so it is called only while no audio thread runs.
    static juce::StringArray markerNames (const ShowSession& s)
    {
        juce::StringArray names;
        for (const auto& m : ShowSessionProbe::markers (s))
            names.add (m.name);
        return names;
    }
};
} // namespace

//==============================================================================
TEST_F (ShowSessionTest, PrepareToPlayReadsTheLibraryAndAssemblesEveryCue)
{
    auto p = makeSession();

    // Construction lists the sections; counts wait for prepareToPlay.
    EXPECT_EQ (p->getLibraryStatus(), lib.sections().getFullPathName());
    ASSERT_EQ (p->getLibraryFiles().size(), 2);
    EXPECT_EQ (p->getLibraryFiles()[0].getFileName(), "Intro.wav");
    EXPECT_FALSE (p->areCountsLoaded());

    // "Nowhere" has no recording, and "Intro" gets its own tempo of 90.
    p->setMarkers ({ plainMarker ("Verse", 4.0), plainMarker ("Intro", 0.0, 90.0), plainMarker ("Nowhere", 8.0) });

    // Assembled before the first prepareToPlay: 44.1 kHz and no counts, still four beats.
    p->rebuildAllCues();
    // Before any prepare, the session builds at 44.1 kHz with no counts: four beats of 22050
    // samples, silent where the second beat's count would start.
    ASSERT_TRUE (ShowSessionProbe::markers (*p)[0].cueReady);
    EXPECT_EQ (ShowSessionProbe::markers (*p)[0].cue.getNumSamples(), 4 * 22050);
    EXPECT_FLOAT_EQ (ShowSessionProbe::markers (*p)[0].cue.getSample (0, 22050), 0.0f);

    p->prepare (rate, block);
    EXPECT_TRUE (p->areCountsLoaded());
    EXPECT_TRUE (p->isReady());
    // Counts 1 to 8 load in prepare; each is 6000 samples long at 48 kHz.
    for (int n = 0; n < 8; ++n)
        EXPECT_EQ (p->getCount (n + 1).getNumSamples(), 6000) << "count " << n + 1;

    // Four beats of 24000 samples make 96000; samples 24000 and 72000 sit at the starts of beats
    // two and four.
    const auto& verse = ShowSessionProbe::markers (*p)[0].cue;
    EXPECT_EQ (verse.getNumSamples(), 96000);
    EXPECT_FLOAT_EQ (verse.getSample (1, 0), 0.5f);
    EXPECT_FLOAT_EQ (verse.getSample (1, 24000), 0.02f);
    EXPECT_FLOAT_EQ (verse.getSample (1, 72000), 0.04f);
    // At 90 bpm a beat is 48000 × 60 / 90 = 32000 samples, so four beats make 128000.
    EXPECT_EQ (ShowSessionProbe::markers (*p)[1].cue.getNumSamples(), 4 * 32000) << "each marker at its own tempo";
    EXPECT_FALSE (ShowSessionProbe::markers (*p)[2].cueReady);

    // Another rate: counts and cues follow it.
    p->prepare (44100.0, block);
    // Counts are resampled to the new rate: 6000 × 44100 / 48000 = 5512.5, kept as 5512.
    EXPECT_EQ (p->getCount (1).getNumSamples(), 5512);
    EXPECT_EQ (ShowSessionProbe::markers (*p)[0].cue.getNumSamples(), 4 * 22050);

    // Counts that went away are silent; the folder gone entirely empties them all.
    lib.counts().getChildFile ("3.wav").deleteFile();
    // With 3.wav gone, count 3 has no channels and beat three of the cue (sample 48000) is silent,
    // while count 4 at sample 72000 still sounds.
    p->prepare (rate, block);
    EXPECT_EQ (p->getCount (3).getNumChannels(), 0);
    EXPECT_EQ (p->getCount (4).getNumSamples(), 6000);
    EXPECT_FLOAT_EQ (ShowSessionProbe::markers (*p)[0].cue.getSample (0, 48000), 0.0f);
    EXPECT_FLOAT_EQ (ShowSessionProbe::markers (*p)[0].cue.getSample (0, 72000), 0.04f);

    // Counts stay marked as loaded even with the whole folder gone; each of the eight is simply
    // empty.
    lib.counts().deleteRecursively();
    p->prepare (rate, block);
    EXPECT_TRUE (p->areCountsLoaded());
    for (int n = 1; n <= 8; ++n)
        EXPECT_EQ (p->getCount (n).getNumSamples(), 0);
}

TEST_F (ShowSessionTest, MissingLibraryIsReportedWithWhereRecordingsGo)
{
    const auto elsewhere = lib.root.getChildFile ("none");
    // Neither root exists, so the status names the "sections" folder of the second root given, and
    // no cue can be built.
    ShowSession p ({ elsewhere, lib.root.getChildFile ("neither") }, CueLibrary::loadAndResample);

    EXPECT_EQ (p.getLibraryStatus(), "NOT FOUND (put recordings in " + lib.root.getChildFile ("neither").getChildFile ("sections").getFullPathName() + ")");
    EXPECT_TRUE (p.getLibraryFiles().isEmpty());

    p.setMarkers ({ plainMarker ("Verse", 4.0) });
    p.prepare (rate, block);
    EXPECT_FALSE (ShowSessionProbe::markers (p)[0].cueReady);
}

TEST_F (ShowSessionTest, EachRecordingIsDecodedOnceUntilTheLibraryIsRescanned)
{
    auto p = makeSession();
    std::vector<CueMarker> many;
    // Sixty markers alternate between two recordings, each at its own tempo from 100 to 159, so
    // sixty cues differ but only two recordings are read.
    for (int i = 0; i < 60; ++i)
        many.push_back (plainMarker (i % 2 == 0 ? "Verse" : "Intro", i, 100.0 + i));
    p->setMarkers (std::move (many));

    p->prepare (rate, block);
    // Each recording is decoded once and reused for every marker: eight counts plus two sections
    // make 10.
    EXPECT_EQ (decodes, 8 + 2) << "eight counts and two sections";

    p->rebuildAllCues();
    EXPECT_EQ (decodes, 10);

    // scanLibrary forgets the decoded sections, so the next rebuild reads both again (12), while
    // the counts are not read again.
    p->scanLibrary();
    p->rebuildAllCues();
    EXPECT_EQ (decodes, 12);

    for (const auto& m : ShowSessionProbe::markers (*p))
        EXPECT_TRUE (m.cueReady);
}

TEST_F (ShowSessionTest, RebuildKeepsVoicesAndFlagsAndDropsRenamedCues)
{
    auto p = makeSession();
    p->setMarkers ({ plainMarker ("Intro", 2.0), plainMarker ("Verse", 4.0) });
    p->prepare (rate, block);

    {
        const juce::SpinLock::ScopedLockType sl (ShowSessionProbe::cueLock (*p));
        // Voices are given as marker index and position; -20 is kept as given.
        ShowSessionProbe::voices (*p) = { { 0, 100 }, { 1, -20 } };
        ShowSessionProbe::markers (*p)[0].cueFired = true;
        ShowSessionProbe::markers (*p)[0].sectionPassed = true;
        ShowSessionProbe::markers (*p)[1].name = "Bridge"; // renamed in the editor: no such recording
    }

    // A rebuild replaces cues but leaves voices and the fired and passed flags alone; the renamed
    // marker finds no recording and loses its cue.
    p->rebuildAllCues();

    EXPECT_TRUE (ShowSessionProbe::markers (*p)[0].cueReady);
    EXPECT_TRUE (ShowSessionProbe::markers (*p)[0].cueFired);
    EXPECT_TRUE (ShowSessionProbe::markers (*p)[0].sectionPassed);
    EXPECT_FALSE (ShowSessionProbe::markers (*p)[1].cueReady);
    ASSERT_EQ (ShowSessionProbe::voices (*p).size(), 2u);
    EXPECT_EQ (ShowSessionProbe::voices (*p)[0].position, 100);
    EXPECT_EQ (ShowSessionProbe::voices (*p)[1].position, -20);
    EXPECT_TRUE (p->isReady());
}

TEST_F (ShowSessionTest, SlowWorkRunsWithTheLockFreeAndTheOldMarkersInPlay)
{
    auto p = makeSession();
    ShowSessionProbe::songs (*p) = { Song { "One", { plainMarker ("Verse", 4.0) } }, Song { "Two", { plainMarker ("Intro", 2.0) } } };
    p->setMarkers (ShowSessionProbe::songs (*p)[0].markers);
    p->prepare (rate, block);

    int lockedDuringDecode = 0, audioOpenDuringDecode = 0, observed = 0;
    // Runs inside each decode. If tryEnter fails, the session is holding cueLock while decoding.
    // If markers[0] is still ready, the audio thread can keep playing the old set.
    onDecode = [&]
    {
        ++observed;
        if (ShowSessionProbe::cueLock (*p).tryEnter())
            ShowSessionProbe::cueLock (*p).exit();
        else
            ++lockedDuringDecode;
        // The audio thread plays on with the markers it had, cues and all.
        if (ShowSessionProbe::markersReady (*p) && ! ShowSessionProbe::markers (*p).empty()
            && ShowSessionProbe::markers (*p)[0].cueReady)
            ++audioOpenDuringDecode;
    };

    // Each of these reaches a decode: a rebuild, a song switch, an added marker, and a host tempo
    // change handed over through signals and taken up by serviceRequests.
    const std::function<void()> operations[] = {
        [&]
        { p->rebuildAllCues(); },
        [&]
        { p->switchToSong (1); },
        [&]
        { p->addMarker (plainMarker ("Verse", 12.0)); },
        [&]
        {
            p->signals().hostBpm = 100.0;
            p->signals().bpmChanged = true;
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

    // No decode ran with the lock held, and the old markers stayed ready through every decode.
    EXPECT_EQ (lockedDuringDecode, 0);
    EXPECT_EQ (audioOpenDuringDecode, observed);
    EXPECT_TRUE (p->isReady());
}

TEST_F (ShowSessionTest, PrepareToPlayOnAHostThreadWaitsForTheRequestServicing)
{
    auto p = makeSession();
    ShowSessionProbe::songs (*p) = { Song { "A", { plainMarker ("Intro", 0.0), plainMarker ("Verse", 4.0) } }, Song { "B", { plainMarker ("Verse", 2.0) } } };
    p->setMarkers (ShowSessionProbe::songs (*p)[0].markers);
    p->prepare (rate, block);

    // Some hosts restart processing from a thread of their own while the
    // processor's timer switches songs on the message thread. (A thread
    // sanitizer build reports any access the two do not serialise.)
    std::atomic<bool> hostDone { false };
    // The host thread switches between two rates 30 times, while this thread keeps asking for
    // songs 0 and 1 in turn until the host is done.
    std::thread host ([&]
                      {
        for (int i = 0; i < 30; ++i)
            p->prepare (i % 2 == 0 ? 44100.0 : rate, block);
        hostDone = true; });

    for (int i = 0; ! hostDone; ++i)
    {
        p->signals().pendingProgramChange = i % 2;
        p->serviceRequests();
    }
    host.join();

    // Song A has two markers and B has one, so the marker count must match whichever song ended up
    // active, with every cue rebuilt.
    EXPECT_EQ (ShowSessionProbe::markers (*p).size(), p->getActiveSongIndex() == 0 ? 2u : 1u);
    for (const auto& m : ShowSessionProbe::markers (*p))
        EXPECT_TRUE (m.cueReady);
    EXPECT_TRUE (p->isReady());
}

//==============================================================================
TEST_F (ShowSessionTest, SwitchingSongs)
{
    auto p = makeSession();

    // A marker that still carries its flags from an earlier play of the song.
    auto stale = plainMarker ("Verse", 8.0);
    stale.cueFired = true; // left over from the last time the song played
    stale.sectionPassed = true;
    ShowSessionProbe::songs (*p) = { Song { "Opener", { plainMarker ("Intro", 0.0), plainMarker ("Verse", 4.0) } },
                                     Song { "Ballad", { stale, plainMarker ("Nowhere", 12.0) } } };
    p->setMarkers (ShowSessionProbe::songs (*p)[0].markers);
    p->prepare (rate, block);

    {
        const juce::SpinLock::ScopedLockType sl (ShowSessionProbe::cueLock (*p));
        ShowSessionProbe::markers (*p)[0].cueFired = true;
        ShowSessionProbe::markers (*p)[0].position = 0.25; // an edit not yet written back to the setlist
        ShowSessionProbe::voices (*p) = { { 0, 480 } };
    }
    p->signals().lastCueIndex = 0;

    // Switching writes the current markers back into song 0, loads song 1, clears the voices and
    // resets lastCueIndex to -1.
    p->switchToSong (1);

    EXPECT_EQ (p->getActiveSongIndex(), 1);
    EXPECT_EQ (markerNames (*p).joinIntoString ("|"), "Verse|Nowhere");
    EXPECT_TRUE (ShowSessionProbe::voices (*p).empty());
    EXPECT_EQ (p->signals().lastCueIndex.load(), -1);
    EXPECT_TRUE (p->isReady());
    EXPECT_FALSE (ShowSessionProbe::markers (*p)[0].cueFired);
    EXPECT_TRUE (ShowSessionProbe::markers (*p)[0].sectionPassed) << "only cueFired is cleared on a switch";
    EXPECT_TRUE (ShowSessionProbe::markers (*p)[0].cueReady);
    EXPECT_EQ (ShowSessionProbe::markers (*p)[0].cue.getNumSamples(), 96000);
    EXPECT_FALSE (ShowSessionProbe::markers (*p)[1].cueReady);

    // The outgoing song was written back with its edits; its audio is not kept.
    const auto& opener = ShowSessionProbe::songs (*p)[0].markers;
    // The written-back copy keeps the edited position and the cueFired flag, but no cue audio.
    ASSERT_EQ (opener.size(), 2u);
    EXPECT_DOUBLE_EQ (opener[0].position, 0.25);
    EXPECT_TRUE (opener[0].cueFired);
    EXPECT_FALSE (opener[0].cueReady);
    EXPECT_EQ (opener[0].cue.getNumSamples(), 0);

    // The current song, or a song that does not exist, changes nothing.
    p->signals().lastCueIndex = 1;
    // Index 1 is already active, and 2, -1 and 99 lie outside the two songs; none of them changes
    // the song or lastCueIndex.
    for (int index : { 1, 2, -1, 99 })
    {
        p->switchToSong (index);
        EXPECT_EQ (p->getActiveSongIndex(), 1) << index;
        EXPECT_EQ (p->signals().lastCueIndex.load(), 1) << index;
    }

    // Switching back reloads the written-back edit, clears cueFired again and rebuilds the cue.
    p->switchToSong (0);
    EXPECT_EQ (markerNames (*p).joinIntoString ("|"), "Intro|Verse");
    EXPECT_DOUBLE_EQ (ShowSessionProbe::markers (*p)[0].position, 0.25);
    EXPECT_FALSE (ShowSessionProbe::markers (*p)[0].cueFired);
    EXPECT_TRUE (ShowSessionProbe::markers (*p)[0].cueReady);
    EXPECT_EQ (ShowSessionProbe::songs (*p)[1].markers[0].name, "Verse");
}

//==============================================================================
TEST_F (ShowSessionTest, MarkersThatWouldBuildTheSameCueShareOneReadOnlyBuffer)
{
    auto p = makeSession();
    auto stab = plainMarker ("Verse", 12.0);
    stab.countIn = false;
    p->setMarkers ({ plainMarker ("Verse", 0.0), plainMarker ("Verse", 4.0), plainMarker ("Verse", 8.0, 100.0), stab, plainMarker ("Intro", 16.0) });
    p->prepare (rate, block);

    const auto& m = ShowSessionProbe::markers (*p);
    ASSERT_EQ (m.size(), 5u);
    for (const auto& marker : m)
        EXPECT_TRUE (marker.cueReady);

    // Cues are shared by recording, tempo and count-in: markers 0 and 1 agree on all three and get
    // one buffer.
    EXPECT_TRUE (m[0].cue.sharesAudioWith (m[1].cue)) << "same recording, tempo and count-in";
    EXPECT_FALSE (m[0].cue.sharesAudioWith (m[2].cue)) << "another tempo";
    // At 100 bpm a beat is 48000 × 60 / 100 = 28800 samples.
    EXPECT_EQ (m[2].cue.getNumSamples(), 4 * 28800);
    EXPECT_FALSE (m[0].cue.sharesAudioWith (m[3].cue)) << "no count-in";
    // Without a count-in, the cue is only the recording, 12000 samples long.
    EXPECT_EQ (m[3].cue.getNumSamples(), 12000);
    EXPECT_FALSE (m[0].cue.sharesAudioWith (m[4].cue)) << "another recording";

    // A rebuild at other lead beats builds new buffers; the old ones, which
    // the audio thread may still be reading, are left untouched.
    const auto before = m[0].cue;
    // The new lead beats take effect in serviceRequests, which rebuilds every cue at two beats
    // (48000 samples). The copy taken before still holds 96000, so the old buffer was left as it
    // was.
    p->setLeadBeats (2.0f);
    p->serviceRequests();
    EXPECT_EQ (before.getNumSamples(), 4 * 24000);
    EXPECT_EQ (ShowSessionProbe::markers (*p)[0].cue.getNumSamples(), 2 * 24000);
    EXPECT_TRUE (ShowSessionProbe::markers (*p)[0].cue.sharesAudioWith (ShowSessionProbe::markers (*p)[1].cue));
}

TEST_F (ShowSessionTest, RemovingAMarkerShiftsVoicesAndDropsCrossingsOfTheOldIndexes)
{
    auto p = makeSession();
    p->setMarkers ({ plainMarker ("Intro", 0.0), plainMarker ("Verse", 4.0), plainMarker ("Intro", 8.0) });
    p->prepare (rate, block);

    {
        const juce::SpinLock::ScopedLockType sl (ShowSessionProbe::cueLock (*p));
        ShowSessionProbe::voices (*p) = { { 0, 10 }, { 1, 20 }, { 2, 30 } };
        ShowSessionProbe::markers (*p)[2].sectionPassed = true;
    }
    auto& signals = p->signals();
    signals.pendingShowLink = signals.tagFor (2); // crossed, not yet fired
    // The pending tag carries the marker generation from before the removal.
    const auto staleGeneration = LiveSignals::sectionGeneration (signals.pendingShowLink.load());

    // 3 is past the last of three markers and -1 is below zero, so both are refused.
    EXPECT_FALSE (p->removeMarker (3));
    EXPECT_FALSE (p->removeMarker (-1));
    // Removing marker 1 drops the voice on it. The voice on marker 2 moves to index 1 with its
    // position, and the sectionPassed flag moves with its marker.
    ASSERT_TRUE (p->removeMarker (1));

    EXPECT_EQ (markerNames (*p).joinIntoString ("|"), "Intro|Intro");
    EXPECT_TRUE (ShowSessionProbe::markers (*p)[1].sectionPassed) << "the flags follow their markers";
    const auto voices = p->getVoices();
    ASSERT_EQ (voices.size(), 2u);
    EXPECT_EQ (voices[0].markerIndex, 0);
    EXPECT_EQ (voices[1].markerIndex, 1);
    EXPECT_EQ (voices[1].position, 30);

    int songIndex = -1;
    // The stale generation refers to the old indexes, so index 1 is refused under it; the current
    // generation, or none at all, accepts it.
    EXPECT_FALSE (p->markerForFiring (1, staleGeneration, songIndex).has_value()) << "index 2 of the old markers";
    EXPECT_TRUE (p->markerForFiring (1, signals.markerGeneration.load(), songIndex).has_value());
    EXPECT_TRUE (p->markerForFiring (1, std::nullopt, songIndex).has_value());
}

//==============================================================================
TEST_F (ShowSessionTest, AddingAMarkerLeavesTheMarkersInPlayAsTheyAre)
{
    auto p = makeSession();
    p->setMarkers ({ plainMarker ("Intro", 0.0), plainMarker ("Verse", 4.0) });
    p->prepare (rate, block);

    {
        const juce::SpinLock::ScopedLockType sl (ShowSessionProbe::cueLock (*p));
        ShowSessionProbe::voices (*p) = { { 0, 10 }, { 1, 20 } };
        ShowSessionProbe::markers (*p)[1].sectionPassed = true;
        ShowSessionProbe::markers (*p)[1].cueFired = true;
    }
    auto& signals = p->signals();
    const auto pending = signals.tagFor (1); // crossed, not yet fired
    const auto before = p->getMarkers();

    auto added = plainMarker ("Verse", 8.0);
    added.cueFired = true; // whatever it carries, a new marker starts unplayed
    // addMarker returns the new marker's index and clears the flags the marker arrives with.
    ASSERT_EQ (p->addMarker (added), 2);

    const auto& now = ShowSessionProbe::markers (*p);
    EXPECT_EQ (markerNames (*p).joinIntoString ("|"), "Intro|Verse|Verse");
    EXPECT_TRUE (now[1].sectionPassed && now[1].cueFired) << "flags of the markers in play are kept";
    EXPECT_TRUE (now[0].cue.sharesAudioWith (before[0].cue) && now[1].cue.sharesAudioWith (before[1].cue)) << "nothing reassembled";
    EXPECT_TRUE (now[2].cueReady);
    EXPECT_FALSE (now[2].cueFired || now[2].sectionPassed);
    EXPECT_TRUE (now[2].cue.sharesAudioWith (now[1].cue)) << "same recording, tempo and count-in: one buffer";
    EXPECT_EQ (p->getVoices().size(), 2u);

    int songIndex = -1;
    // The generation taken before the add is still accepted, so a pending tag keeps naming the
    // same marker.
    EXPECT_TRUE (p->markerForFiring (1, LiveSignals::sectionGeneration (pending), songIndex).has_value())
        << "a crossing still pending keeps its meaning";
}

TEST_F (ShowSessionTest, ShowLinkEditsAndPreviewsOnlyReachTheMarkerTheyWereMeantFor)
{
    auto p = makeSession();
    p->setMarkers ({ plainMarker ("Intro", 0.0), plainMarker ("Verse", 4.0), plainMarker ("Nowhere", 8.0) });
    p->prepare (rate, block);
    const auto generation = p->signals().markerGeneration.load();
    const auto before = p->getMarkers();

    CueShowLink link;
    link.osc = { 4, -1, 0, -1 };
    link.midiEnabled = true;
    link.pickup = 2.0f;

    struct Case
    {
        int index;
        std::optional<std::uint32_t> generation;
        bool stored, previewed;
    };

    // Each case gives the index and generation passed, and whether the link is stored and a
    // preview voice is started. Index 2 has no cue to play, and index 3 is past the end.
    // generation + 1 does not match, so even index 0 is refused.
    const Case cases[] = {
        { 1, generation, true, true },
        { 1, std::nullopt, true, true },
        { 2, generation, true, false }, // no recording: nothing to hear
        { 3, generation, false, false },
        { -1, std::nullopt, false, false },
        { 0, generation + 1, false, false }, // the markers changed meaning since
    };

    for (const auto& c : cases)
    {
        // Each case starts from empty links and no voices, so only its own edit and preview are
        // seen.
        p->setShowLink (0, {});
        p->setShowLink (1, {});
        p->setShowLink (2, {});
        p->setVoices ({});

        EXPECT_EQ (p->setShowLink (c.index, link, c.generation), c.stored) << c.index;
        EXPECT_EQ (p->previewMarker (c.index, c.generation), c.previewed) << c.index;

        const auto now = p->getMarkers();
        for (int i = 0; i < 3; ++i)
        {
            EXPECT_EQ (now[(size_t) i].showLink == link, c.stored && i == c.index) << c.index << " " << i;
            EXPECT_EQ (now[(size_t) i].name, before[(size_t) i].name);
            EXPECT_EQ (now[(size_t) i].position, before[(size_t) i].position);
            // Setting a link or previewing never rebuilds a cue: each ready cue still shares its
            // buffer with the copy taken before.
            EXPECT_TRUE (now[(size_t) i].cue.sharesAudioWith (before[(size_t) i].cue) || ! before[(size_t) i].cueReady);
        }

        const auto voices = p->getVoices();
        ASSERT_EQ (voices.size(), c.previewed ? 1u : 0u) << c.index;
        if (c.previewed)
        {
            EXPECT_EQ (voices[0].markerIndex, c.index);
            EXPECT_EQ (voices[0].position, 0);
        }
    }

    // What position firing reads follows the edit.
    p->setShowLink (1, link);
    // markerTimings reads the pickup from the edited link.
    EXPECT_EQ (p->markerTimings()[1].pickup, 2.0f);
}

TEST_F (ShowSessionTest, EditsFromTheWindowWhileTheAudioThreadPlays)
{
    auto p = makeSession();
    p->setMarkers ({ plainMarker ("Intro", 0.0) });
    p->prepare (rate, block);

    // A real audio thread, playing through the whole time.
    struct PlayHead : public juce::AudioPlayHead
    {
        std::atomic<double> seconds { 0.0 };
        juce::Optional<PositionInfo> getPosition() const override
        {
            PositionInfo info;
            info.setTimeInSeconds (seconds.load());
            info.setIsPlaying (true);
            info.setBpm (120.0);
            info.setTimeSignature (juce::AudioPlayHead::TimeSignature { 4, 4 });
            return info;
        }
    } head;

    std::atomic<bool> stop { false };
    std::atomic<int> blocks { 0 };
    // Runs processBlock on its own thread with a play head at 120 bpm in 4/4, moving one block
    // each time and wrapping at 60 seconds.
    std::thread audio ([&]
                       {
                           juce::AudioBuffer<float> buffer (2, block);
                           const juce::MidiBuffer midi;
                           while (! stop.load())
                           {
                               buffer.clear();
                               p->processBlock (buffer, midi, &head);
                               head.seconds = std::fmod (head.seconds.load() + block / rate, 60.0);
                               ++blocks;
                           } });

    // Forty markers are added, each given a link and a preview. Marker 0 is removed when i is 9,
    // 19, 29 and 39, so one marker plus forty added minus four removed leaves 37.
    for (int i = 0; i < 40; ++i)
    {
        const int index = p->addMarker (plainMarker (i % 2 == 0 ? "Verse" : "Intro", 0.25 * i));
        CueShowLink link;
        link.osc[0] = i;
        EXPECT_TRUE (p->setShowLink (index, link));
        p->previewMarker (index);
        if (i % 10 == 9)
            p->removeMarker (0);
    }

    waitUntil ([&]
               { return blocks.load() > 200; });
    stop = true;
    audio.join();

    const auto markers = p->getMarkers();
    // The last marker added, at position 9.75, ends up last and carries osc[0] = 39.
    ASSERT_EQ (markers.size(), 37u);
    EXPECT_EQ (markers.back().showLink.osc[0], 39);
    for (const auto& v : p->getVoices())
        EXPECT_TRUE (juce::isPositiveAndBelow (v.markerIndex, (int) markers.size()));
}

TEST_F (ShowSessionTest, ARemovalRightAfterACrossingNeitherRepeatsNorLosesItsFiring)
{
    struct Case
    {
        int removed;
        bool takenBefore; // the show-link thread took the crossing before the removal
        int firings;      // of the crossed section, by either path
    };

    // Each case gives the marker removed, whether the crossing of marker 2 was taken before the
    // removal, and how many firings of it are expected. Removing 0 or 3 still fires once either
    // way. Removing marker 2 itself fires once if the crossing was already taken, and not at all
    // if it was still pending.
    const Case cases[] = {
        { 0, true, 1 },
        { 0, false, 1 },
        { 3, true, 1 },
        { 3, false, 1 },
        { 2, true, 1 },
        { 2, false, 0 },
    };

    for (const auto& c : cases)
    {
        auto p = makeSession();
        p->setMarkers ({ plainMarker ("Intro", 0.0), plainMarker ("Verse", 1.0), plainMarker ("Intro", 2.0), plainMarker ("Verse", 3.0) });
        p->prepare (rate, block);
        auto& signals = p->signals();
        PositionFiring firing (signals);

        // The audio thread crosses marker 2 at bar 2 while playing.
        signals.playing = true;
        signals.currentBar = 1.9;
        // A first tick at bar 1.9 lets PositionFiring see the play position before the crossing.
        firing.tick (p->markerTimings());
        {
            // Under the lock, as the audio thread would do it: marker 2 is marked passed, the
            // current section and last cue are set, the crossing tag is left pending, and the bar
            // moves past 2.
            const juce::SpinLock::ScopedLockType sl (ShowSessionProbe::cueLock (*p));
            ShowSessionProbe::markers (*p)[2].sectionPassed = true;
            signals.currentSection = 2;
            signals.lastCueIndex = 2;
            signals.pendingShowLink = signals.tagFor (2);
            signals.currentBar = 2.01;
        }

        int fired = 0;
        // Takes the pending crossing, if there is one, and counts a firing only when
        // markerForFiring still finds that marker under the tag's generation.
        const auto takeAndFire = [&]
        {
            if (const auto tag = signals.takeCrossingToFire(); tag >= 0)
            {
                int songIndex = -1;
                if (p->markerForFiring (LiveSignals::sectionIndex (tag), LiveSignals::sectionGeneration (tag), songIndex).has_value())
                    ++fired;
            }
        };

        if (c.takenBefore)
            takeAndFire();

        ASSERT_TRUE (p->removeMarker (c.removed));
        // PositionFiring is told of the removal so that its indexes shift like the session's.
        firing.markerRemoved (c.removed);

        if (! c.takenBefore)
            takeAndFire();
        // Firings from the position path are added to those from the crossing tag, and the sum
        // must still match the case.
        for (const auto& action : firing.tick (p->markerTimings()))
            fired += action.kind == PositionFiring::Action::Kind::fire ? 1 : 0;

        const auto what = "removed " + juce::String (c.removed) + (c.takenBefore ? ", taken before" : ", pending");
        EXPECT_EQ (fired, c.firings) << what;

        // Marker 2's index after the removal is 1 when marker 0 goes and 2 when marker 3 goes; the
        // current section, last cue and passed flag must all follow it.
        const int movedTo = LiveSignals::indexAfterRemoval (2, c.removed);
        EXPECT_EQ (signals.currentSection.load(), movedTo) << what;
        EXPECT_EQ (signals.lastCueIndex.load(), movedTo) << what;
        if (movedTo >= 0)
        {
            EXPECT_TRUE (ShowSessionProbe::markers (*p)[(size_t) movedTo].sectionPassed) << what;
        }

        // Later ticks fire nothing more.
        signals.currentBar = 2.05;
        EXPECT_TRUE (firing.tick (p->markerTimings()).empty()) << what;
    }
}
