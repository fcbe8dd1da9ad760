/*
 * Checks how a TempolisAudioProcessor's session carries out pending requests: MIDI program changes
 * that select songs, host tempo changes that re-time markers, and lead-beat changes that rebuild
 * cues. processBlock and the session signals leave requests pending, and serviceRequests acts on
 * them and reports the outcome both as a ServicedRequests value and through onRequestsServiced.
 * Every case builds its own processor, and the last test checks that servicing also happens with
 * no editor open.
 */
#include "LibraryFixture.h"
#include "ProcessorFixture.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

using namespace vexora;
using namespace vexora::test;

namespace
{
// At this rate a 480-sample block is 10 ms, and every cue length below is a sample count at 48
// kHz.
constexpr double rate = 48000.0;
constexpr int block = 480;

/** Processors reading the counting library. */
struct CueProcessorTest : public ::testing::Test
    , public CountingLibrary
{
    // A fresh processor per case, so no pending request or marker edit leaks from one case into
    // the next.
    std::unique_ptr<TempolisAudioProcessor> makeProcessor()
    {
        ProcessorOptions options;
        options.libraryRoots = lib.roots();
        options.recordingDecoder = decoder();
        return std::make_unique<TempolisAudioProcessor> (options);
    }

    // Names of the live markers in list order, ready to be joined and compared as one string.
    static juce::StringArray markerNames (const TempolisAudioProcessor& p)
    {
        juce::StringArray names;
        for (const auto& m : markersOf (p))
            names.add (m.name);
        return names;
    }
};
} // namespace

//==============================================================================
TEST_F (CueProcessorTest, ProgramChangesSelectSongsByIndex)
{
    // reportedSong is ServicedRequests.programChangeSong: -1 when no valid program arrived,
    // otherwise the program, even when it names the song already active.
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
        // Three songs with one, one and no markers, and song 0's markers loaded, so the marker
        // count at the end shows whose markers are live.
        songsOf (*p) = { Song { "A", { plainMarker ("Intro", 0.0) } }, Song { "B", { plainMarker ("Verse", 1.0) } }, Song { "C", {} } };
        setMarkers (*p, songsOf (*p)[0].markers);
        p->prepareToPlay (rate, block);

        // One program change per block, on channel 1 at sample 0, so several can wait before the
        // single serviceRequests call; with { 1, 2, 1 } only the last one takes effect.
        for (int program : c.programsInBlocks)
        {
            juce::AudioBuffer<float> buffer (2, block);
            juce::MidiBuffer midi;
            midi.addEvent (juce::MidiMessage::programChange (1, program), 0);
            p->processBlock (buffer, midi);
        }

        // Only programs 0 to 2 name a song, so 3 and 127 leave song 0 active. The pending slot is
        // cleared in every case, and the live marker count must match the active song's.
        const auto done = p->getSession().serviceRequests();
        EXPECT_EQ (p->getSession().getActiveSongIndex(), c.expectedSong) << c.what;
        EXPECT_EQ (done.programChangeSong, c.reportedSong) << c.what;
        EXPECT_EQ (p->getSession().signals().pendingProgramChange.load(), -1) << c.what;
        EXPECT_EQ (markersOf (*p).size(), songsOf (*p)[(size_t) c.expectedSong].markers.size()) << c.what;
    }
}

TEST_F (CueProcessorTest, TempoAndLeadBeatRequests)
{
    // At 100 BPM a beat lasts 0.6 s, so bar 4 in 4/4 (16 beats) is 9.6 s and each lead beat is 0.6
    // × 48000 = 28800 samples, against 24000 at 120 BPM.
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
        p->getSession().serviceRequests(); // nothing left pending
        {
            // The flags are raised before any request is made, so the check below shows that
            // re-timing and cue rebuilding leave them as they were.
            const juce::SpinLock::ScopedLockType sl (cueLockOf (*p));
            markersOf (*p)[0].cueFired = true;
            markersOf (*p)[0].sectionPassed = true;
        }

        // The tempo request is written straight into the signals; with host tempo 0 the markers
        // stay where they are, yet markersChanged is still reported.
        p->getSession().signals().hostBpm = c.hostTempo;
        p->getSession().signals().bpmChanged = c.tempoMoved;
        if (c.newLeadBeats > 0.0f)
        {
            // The parameter takes a normalised 0..1 value, hence convertTo0to1.
            auto* lead = p->getParameters().getParameter ("leadBeats");
            lead->setValueNotifyingHost (lead->convertTo0to1 (c.newLeadBeats));
        }

        bool notified = false;
        // Installed after the preparatory serviceRequests so that it records only this call; it
        // must fire exactly when markersChanged is true.
        p->getSession().onRequestsServiced = [&] (const ServicedRequests&)
        { notified = true; };
        const auto done = p->getSession().serviceRequests();

        const auto& m = markersOf (*p)[0];
        EXPECT_NEAR (m.position, c.expectedPosition, 1e-12) << c.what;
        EXPECT_DOUBLE_EQ (m.bpm, c.expectedBpm) << c.what;
        EXPECT_DOUBLE_EQ (m.bars, 4.0) << c.what;
        EXPECT_EQ (m.cue.getNumSamples(), c.expectedCueLength) << c.what;
        EXPECT_TRUE (m.cueFired && m.sectionPassed) << c.what << ": flags stay as they were";
        EXPECT_EQ (done.markersChanged, c.expectedMarkersChanged) << c.what;
        EXPECT_EQ (notified, c.expectedMarkersChanged) << c.what;
        EXPECT_FALSE (p->getSession().signals().bpmChanged.load() || p->getSession().isLeadBeatsChangePending()) << c.what;

        if (c.tempoMoved && c.hostTempo > 0.0) // the 3/4 marker at bar 2 follows too
        {
            // 3 beats per bar × 2 bars × 60 / BPM, which is 3.6 s at 100 BPM.
            EXPECT_NEAR (markersOf (*p)[1].position, 3 * 2.0 * 60.0 / c.hostTempo, 1e-12) << c.what;
        }
    }
}

TEST_F (CueProcessorTest, RequestsAreCarriedOutWithNoWindowOpen)
{
    auto p = makeProcessor();
    FakePlayHead head;
    // The fake play head supplies the host tempo that processBlock reads; it is detached at the
    // end because it is destroyed before the processor.
    p->setPlayHead (&head);
    songsOf (*p) = { Song { "A", { plainMarker ("Intro", 0.0) } }, Song { "B", { plainMarker ("Verse", 4.0) } } };
    setMarkers (*p, songsOf (*p)[0].markers);
    p->prepareToPlay (rate, block);
    ASSERT_EQ (p->getActiveEditor(), nullptr);

    std::vector<ServicedRequests> serviced;
    p->getSession().onRequestsServiced = [&] (const ServicedRequests& r)
    { serviced.push_back (r); };

    // The host moves to 100 BPM and sends program change 1 in the same block.
    std::thread audio ([&]
                       {
        // processBlock runs on a thread of its own, as it would on a host's audio thread, and
        // afterwards the test thread only waits.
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
    EXPECT_EQ (p->getSession().getActiveSongIndex(), 1);
    EXPECT_EQ (markerNames (*p).joinIntoString ("|"), "Verse");
    // Verse at bar 4 lands at 9.6 s with a 4 × 28800-sample cue only if the new song's markers
    // were re-timed after the switch.
    EXPECT_NEAR (markersOf (*p)[0].position, 9.6, 1e-12);
    EXPECT_EQ (markersOf (*p)[0].cue.getNumSamples(), 4 * 28800);
    EXPECT_EQ (serviced[0].programChangeSong, 1);
    EXPECT_TRUE (serviced[0].markersChanged);

    p->setPlayHead (nullptr);
}
