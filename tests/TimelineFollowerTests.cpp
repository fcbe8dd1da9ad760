/*
 * Tests TimelineFollower, which turns each host block's play-head snapshot into cue voices that
 * start at exact sample offsets. It also covers section crossings, the published next cue, resets
 * on jumps back and on stopping, tempo and time-signature fallbacks, and scheduled cues. The
 * static helpers are tested separately: cueStartTime, mixVoices, which renders voices and retires
 * them, captureProgramChanges, and the TimelineIndex search, which is checked against a full scan.
 * TimelineFixture owns one LiveSignals, aliases its atomics by name, and feeds one snapshot per
 * run() call. The cueFired and sectionPassed flags on markers, and the follower's own state,
 * persist between calls, so cases reset them.
 */
#include "engine/TimelineFollower.h"

#include <gtest/gtest.h>

using namespace vexora;

namespace
{
constexpr double rate = 48000.0;
constexpr int block = 480; // 10 ms

/** Atomics and show data of one follower, as the processor holds them. */
struct TimelineFixture : public ::testing::Test
{
    // The references below alias this object's atomics, so the tests read and write them by name.
    LiveSignals signals;
    std::atomic<double>& currentBar = signals.currentBar;
    std::atomic<int>& nextCueIndex = signals.nextCueIndex;
    std::atomic<bool>& hostPlaying = signals.playing;
    std::atomic<bool>& cueSounding = signals.cueSounding;
    std::atomic<int>& lastCueIndex = signals.lastCueIndex;
    std::atomic<int>& currentSection = signals.currentSection;
    std::atomic<double>& hostBpm = signals.hostBpm;
    std::atomic<int>& hostTimeSig = signals.hostTimeSig;
    std::atomic<bool>& bpmChanged = signals.bpmChanged;
    std::atomic<std::int64_t>& pendingShowLink = signals.pendingShowLink;
    // Decodes the section index from the packed pendingShowLink tag. It reads -1 while nothing has
    // been crossed, as the never-playing test expects.
    int pendingIndex() const { return LiveSignals::sectionIndex (pendingShowLink.load()); }
    std::atomic<int>& scheduledCueIndex = signals.scheduledCueIndex;
    std::atomic<double>& scheduledCueBar = signals.scheduledCueBar;

    TimelineFollower follower;
    std::vector<CueMarker> markers;
    std::vector<ActiveCue> voices;
    // Beats of count-in before a marker. At 120 BPM, 4 beats is 2 s.
    float leadBeats = 4.0f;

    // With cueSamples 0, the marker has no ready cue. Otherwise it gets a stereo buffer of
    // constant 0.5 and is marked ready. The default of 96000 samples is 2 s at this rate.
    static CueMarker marker (double position, int cueSamples = 96000, bool countIn = true, double bpm = 120.0)
    {
        CueMarker m;
        m.name = "M" + juce::String (position);
        m.position = position;
        m.bpm = bpm;
        m.countIn = countIn;
        if (cueSamples > 0)
        {
            // edit() gives the writable buffer the cue is filled into.
            auto& cue = m.cue.edit();
            cue.setSize (2, cueSamples);
            for (int ch = 0; ch < 2; ++ch)
                juce::FloatVectorOperations::fill (cue.getWritePointer (ch), 0.5f, cueSamples);
            m.cueReady = true;
        }
        return m;
    }

    // A playing snapshot at 120 BPM in 4/4, the tempo most expectations here are worked in.
    static PlayHeadSnapshot playing (double t)
    {
        PlayHeadSnapshot p;
        p.timeInSeconds = t;
        p.bpm = 120.0;
        p.timeSigNumerator = 4;
        p.isPlaying = true;
        return p;
    }

    static PlayHeadSnapshot stopped (double t = 0.0)
    {
        auto p = playing (t);
        p.isPlaying = false;
        return p;
    }

    void run (const PlayHeadSnapshot& p, int samples = block)
    {
        follower.followPlayHead (p, samples, rate, leadBeats, markers, voices, signals);
    }

    /** Plays consecutive blocks from t to (but not including) end. */
    void playFrom (double t, double end)
    {
        // Each step moves 480 / 48000 = 0.01 s. The 1e-9 margin stops accumulated rounding from
        // adding one more block at `end`.
        for (; t < end - 1e-9; t += block / rate)
            run (playing (t));
    }
};

} // namespace

//==============================================================================
TEST_F (TimelineFixture, CueStartTimeUsesMarkerTempoAndLeadBeats)
{
    struct Case
    {
        const char* what;
        double position;
        bool countIn;
        double bpm;
        int cueSamples;
        float lead;
        double expected;
    };

    // With count-in, the cue starts lead beats before the marker: 4 beats at 120 is 2 s, so 8.0,
    // and 2 beats at 60 is also 2 s. Without count-in, the cue ends at the marker: 72000 / 48000 =
    // 1.5 s, so 8.5.
    const Case cases[] = {
        { "count-in, lead 4 at 120", 10.0, true, 120.0, 96000, 4.0f, 8.0 },
        { "count-in, lead 2 at 60", 10.0, true, 60.0, 96000, 2.0f, 8.0 },
        { "stab ends at marker (1.5 s)", 10.0, false, 120.0, 72000, 4.0f, 8.5 },
    };

    for (const auto& c : cases)
    {
        auto m = marker (c.position, c.cueSamples, c.countIn, c.bpm);
        // cueStartTime is static and touches no fixture state, so cases need no reset.
        EXPECT_DOUBLE_EQ (TimelineFollower::cueStartTime (m, c.lead, rate), c.expected) << c.what;
    }
}

TEST_F (TimelineFixture, CueStartsAtExactSampleInHalfOpenBlock)
{
    // Marker at 10.0 s, lead 4 at 120 BPM: the cue starts at 8.0 s = sample 384000.
    struct Case
    {
        const char* what;
        double t0;
        bool starts;
        int offset;
    };

    const Case cases[] = {
        { "block starts exactly at T", 8.0, true, 0 },
        { "block ends exactly at T", 8.0 - block / rate, false, 0 },
        // Offsets chosen exact in binary: 1/512 s is 93.75 samples, 5/512 s is 468.75.
        { "T inside the block, offset truncated", 8.0 - 1.0 / 512.0, true, 93 },
        { "T near the block end", 8.0 - 5.0 / 512.0, true, 468 },
        { "block after T", 8.0 + 1.0 / rate, false, 0 },
    };

    for (const auto& c : cases)
    {
        // Markers, voices and follower are rebuilt for each case, because cueFired and the
        // follower's memory of the last time would otherwise carry over.
        markers = { marker (10.0) };
        voices.clear();
        follower.reset();

        run (playing (c.t0));

        // A block covers [t0, t0 + 480 samples). A start time equal to its end belongs to the next
        // block, and a start time already passed is never started.
        ASSERT_EQ (voices.size(), c.starts ? 1u : 0u) << c.what;
        EXPECT_EQ (markers[0].cueFired, c.starts) << c.what;

        if (c.starts)
        {
            EXPECT_EQ (voices[0].markerIndex, 0) << c.what;
            // The voice position is minus the offset into the block, truncated. For example, 93.75
            // samples gives -93, and the mixVoices tests show such a voice staying silent for that
            // many samples.
            EXPECT_EQ (voices[0].position, -c.offset) << c.what;
            EXPECT_EQ (lastCueIndex.load(), 0) << c.what;
            EXPECT_TRUE (cueSounding.load()) << c.what;
        }
    }
}

TEST_F (TimelineFixture, ConsecutiveHostBlocksLeaveNoGapBetweenThem)
{
    // Hosts report a block's start as its first sample / rate. One block's
    // start + length / rate and the next block's start can differ in the last
    // bit, and a time in between belongs to neither unless the follower joins
    // them. Ardour at 48 kHz in 512-sample blocks put the marker of bar 5 in
    // 3/4 at 100 BPM (3 x 4 x 0.6 = 7.199999999999999 s) exactly there.
    struct Case
    {
        double tempo;
        int metre;
        int hostBlock;
    };

    for (const auto c : { Case { 100.0, 3, 512 }, Case { 90.0, 4, 512 }, Case { 137.0, 7, 256 }, Case { 120.0, 4, 441 } })
    {
        SCOPED_TRACE (juce::String (c.tempo) + " BPM in " + juce::String (c.metre) + ", blocks of " + juce::String (c.hostBlock));
        markers.clear();
        voices.clear();
        follower.reset();

        // Bars 3 to 40 (the count-in of bar 3 starts after zero), placed as a
        // host tempo change re-times them.
        for (int bar = 2; bar < 40; ++bar)
        {
            // Places a marker at the start of each bar. At 100 BPM in 3/4, bar 2 sits at 3 x 2 x
            // 0.6 = 3.6 s, and its 4-beat count-in begins at 1.2 s.
            auto m = marker (c.metre * (double) bar * (60.0 / c.tempo), 0);
            auto& cue = m.cue.edit();
            cue.setSize (2, 8);
            cue.clear();
            cue.setSample (0, 0, 1.0f); // not marked clear: a real cue
            m.cueReady = true;
            m.bpm = c.tempo;
            markers.push_back (m);
        }

        std::vector<int> crossed;
        int cuesStarted = 0;
        // Plays four host blocks past the last marker, so its crossing is sure to fall inside the
        // run.
        const auto end = (juce::int64) (markers.back().position * rate) + 4 * c.hostBlock;
        for (juce::int64 sample = 0; sample < end; sample += c.hostBlock)
        {
            auto p = playing ((double) sample / rate);
            p.bpm = c.tempo;
            p.timeSigNumerator = c.metre;
            const auto voicesBefore = voices.size();
            run (p, c.hostBlock);
            // Counts the voices started in this block, then clears them, so each start is counted
            // once and voices do not pile up.
            cuesStarted += (int) (voices.size() - voicesBefore);
            voices.clear();
            // exchange(-1) consumes the tag, so each crossing is recorded once. Markers here are a
            // bar apart, so at most one crossing falls in a block and none is overwritten.
            if (const auto tag = pendingShowLink.exchange (-1); tag >= 0)
                crossed.push_back (LiveSignals::sectionIndex (tag));
        }

        ASSERT_EQ (crossed.size(), markers.size()) << "every section is crossed once";
        for (size_t k = 0; k < crossed.size(); ++k)
            EXPECT_EQ (crossed[k], (int) k);
        EXPECT_EQ (cuesStarted, (int) markers.size()) << "every cue starts once";
    }
}

TEST_F (TimelineFixture, StartingInsideCountInSkipsCueButStillCrossesSection)
{
    // Playing from 9.0 starts inside the count-in that began at 8.0. The cue's start has passed,
    // but the marker at 10.0 is still ahead.
    markers = { marker (10.0) };

    playFrom (9.0, 10.5);

    EXPECT_TRUE (voices.empty());
    EXPECT_FALSE (markers[0].cueFired);
    EXPECT_TRUE (markers[0].sectionPassed);
    EXPECT_EQ (currentSection.load(), 0);
    EXPECT_EQ (pendingIndex(), 0);
}

TEST_F (TimelineFixture, MarkerWithoutReadyCueStillCrossesButIsNeverNext)
{
    // The first marker has no cue, so the next cue skips to index 1. Crossing the first marker
    // still records it as passed and pending.
    markers = { marker (2.0, 0), marker (4.0) };

    run (playing (1.0));
    EXPECT_EQ (nextCueIndex.load(), 1);

    playFrom (1.0, 2.1);
    EXPECT_TRUE (markers[0].sectionPassed);
    EXPECT_FALSE (markers[0].cueFired);
    EXPECT_EQ (pendingIndex(), 0);
}

TEST_F (TimelineFixture, JumpBackResetsOnlyBeyondHalfASecond)
{
    struct Case
    {
        const char* what;
        double backTo;
        bool resets;
    };

    const Case cases[] = {
        { "loop from 60 s to 20 s", 20.0, true },
        { "back by 0.4 s", 59.6, false },
        { "back by 0.6 s", 59.4, true },
    };

    // A jump back of more than 0.5 s clears both flags on the markers, drops the voices and sets
    // the current section to -1. A jump back of 0.4 s changes nothing.
    for (const auto& c : cases)
    {
        markers = { marker (10.0), marker (59.0) };
        for (auto& m : markers)
            m.cueFired = m.sectionPassed = true;
        // One voice of marker 1 at position 100, so a reset shows up as an empty list.
        voices = { { 1, 100 } };
        follower.reset();
        currentSection = 1;

        // The first block fixes the last time at 60 s, and the second block then jumps from it.
        run (playing (60.0));
        run (playing (c.backTo));

        EXPECT_EQ (markers[0].cueFired, ! c.resets) << c.what;
        EXPECT_EQ (markers[0].sectionPassed, ! c.resets) << c.what;
        EXPECT_EQ (voices.empty(), c.resets) << c.what;
        EXPECT_EQ (currentSection.load(), c.resets ? -1 : 1) << c.what;
    }
}

TEST_F (TimelineFixture, JumpForwardResetsNothing)
{
    markers = { marker (10.0) };
    markers[0].cueFired = markers[0].sectionPassed = true;

    run (playing (5.0));
    // A jump forward of 45 s keeps the flags of the passed marker.
    run (playing (50.0));

    EXPECT_TRUE (markers[0].cueFired);
    EXPECT_TRUE (markers[0].sectionPassed);
}

TEST_F (TimelineFixture, StoppingAfterPlayingClearsThePass)
{
    markers = { marker (1.0) };
    playFrom (0.0, 1.2);
    ASSERT_TRUE (markers[0].sectionPassed);
    ASSERT_EQ (currentSection.load(), 0);
    voices = { { 0, 10 } };

    // The first stopped block after playing clears flags, voices, section and the playing signals.
    run (stopped (1.2));

    EXPECT_FALSE (markers[0].cueFired);
    EXPECT_FALSE (markers[0].sectionPassed);
    EXPECT_TRUE (voices.empty());
    EXPECT_EQ (currentSection.load(), -1);
    EXPECT_FALSE (hostPlaying.load());
    EXPECT_FALSE (cueSounding.load());
    EXPECT_FALSE (follower.wasPlaying);

    // A second stopped block with nothing to reset keeps the flags the user set.
    markers[0].sectionPassed = true;
    run (stopped (1.2));
    EXPECT_TRUE (markers[0].sectionPassed);
}

TEST_F (TimelineFixture, TwoCrossingsInOneBlockLeaveTheLaterInTheSlot)
{
    // All three positions fall in the block [0.999, 1.009). The crossing slot holds one index, so
    // the last marker crossed, at 1.005 s, is the one that remains.
    markers = { marker (1.0, 0), marker (1.0, 0), marker (1.005, 0) };

    run (playing (0.999));

    for (const auto& m : markers)
        EXPECT_TRUE (m.sectionPassed);

    EXPECT_EQ (currentSection.load(), 2);
    EXPECT_EQ (pendingIndex(), 2);
}

TEST_F (TimelineFixture, AbsentTempoAndTimeSignatureFallBackTo120In4)
{
    struct Case
    {
        const char* what;
        std::optional<double> bpm;
        std::optional<int> sig;
        double t0;
        double expectedBpm;
        int expectedSig;
        double expectedBar;
    };

    // The bar is seconds x bpm / 60 / numerator. 4 s at 120 in 4 gives 2.0. 4 s at 90, with the
    // numerator 0 replaced by 4, gives 1.5. 2 s at 180 in 3 gives 2.0.
    const Case cases[] = {
        { "nothing reported", std::nullopt, std::nullopt, 4.0, 120.0, 4, 2.0 },
        { "numerator 0", 90.0, 0, 4.0, 90.0, 4, 1.5 },
        { "3/4 at 180", 180.0, 3, 2.0, 180.0, 3, 2.0 },
    };

    for (const auto& c : cases)
    {
        PlayHeadSnapshot p;
        p.timeInSeconds = c.t0;
        p.bpm = c.bpm;
        p.timeSigNumerator = c.sig;
        p.isPlaying = true;

        run (p);

        EXPECT_DOUBLE_EQ (hostBpm.load(), c.expectedBpm) << c.what;
        EXPECT_EQ (hostTimeSig.load(), c.expectedSig) << c.what;
        EXPECT_DOUBLE_EQ (currentBar.load(), c.expectedBar) << c.what;
    }
}

TEST_F (TimelineFixture, TempoChangeRequestNeedsMoreThanPointZeroNineBpm)
{
    struct Case
    {
        double from, to;
        bool raises;
    };

    // A change of 0.05 BPM is ignored and 0.1 raises the request. A host tempo of 0 is not taken
    // at all, so hostBpm keeps its old value.
    const Case cases[] = { { 120.0, 120.05, false }, { 120.0, 120.1, true }, { 120.0, 100.0, true }, { 120.0, 0.0, false } };

    for (const auto& c : cases)
    {
        hostBpm = c.from;
        bpmChanged = false;
        auto p = playing (1.0);
        p.bpm = c.to;

        run (p);

        EXPECT_EQ (bpmChanged.load(), c.raises) << c.from << " -> " << c.to;
        EXPECT_DOUBLE_EQ (hostBpm.load(), c.to > 0.0 ? c.to : c.from);
    }
}

TEST_F (TimelineFixture, PlayHeadThatNeverPlaysSchedulesNothing)
{
    markers = { marker (0.05), marker (0.5, 0) };
    leadBeats = 1.0f;

    for (double t = 0.0; t < 2.0; t += block / rate)
    {
        PlayHeadSnapshot p;
        // The snapshot keeps its default of not playing, with no tempo or metre. Nothing is
        // started or crossed, and the fallbacks of 120 and 4 are still published.
        p.timeInSeconds = t; // the standalone wrapper reports only time
        run (p);
    }

    EXPECT_TRUE (voices.empty());
    EXPECT_FALSE (markers[0].cueFired);
    EXPECT_FALSE (markers[1].sectionPassed);
    EXPECT_EQ (pendingIndex(), -1);
    EXPECT_FALSE (hostPlaying.load());
    EXPECT_DOUBLE_EQ (hostBpm.load(), 120.0);
    EXPECT_EQ (hostTimeSig.load(), 4);
}

TEST_F (TimelineFixture, NextCueIsEarliestUnfiredReadyCueAfterT0)
{
    // At 10 s, marker 3 is behind, marker 4 has no cue and marker 1 has fired. Of the two markers
    // at 20 s, the one earlier in the list, index 2, is next.
    markers = { marker (30.0), marker (20.0), marker (20.0), marker (5.0), marker (25.0, 0) };
    markers[1].cueFired = true;

    run (playing (10.0));
    EXPECT_EQ (nextCueIndex.load(), 2); // 20 s, first unfired in list order

    markers[2].cueFired = true;
    run (playing (10.01));
    EXPECT_EQ (nextCueIndex.load(), 0);

    // This is a jump forward from 10.01, so no reset happens. Marker 0 lies exactly at t0 and is
    // no longer next.
    run (playing (30.0)); // strictly greater: a marker at t0 is not next
    EXPECT_EQ (nextCueIndex.load(), -1);
}

TEST_F (TimelineFixture, ScheduledCueStartsAtItsBarWithoutTouchingCueFired)
{
    markers = { marker (100.0) };
    scheduledCueIndex = 0;
    // At 120 in 4/4, one bar lasts 2 s, so bar 2.0 is 4.0 s.
    scheduledCueBar = 2.0; // 4/4 at 120: bar 2.0 = 4.0 s

    run (playing (4.0 - 1.0 / 256.0)); // 187.5 samples ahead

    ASSERT_EQ (voices.size(), 1u);
    // 1/256 s is 187.5 samples, truncated to an offset of 187. The scheduled slots are then
    // cleared to -1, while cueFired stays false.
    EXPECT_EQ (voices[0].position, -187);
    EXPECT_EQ (scheduledCueIndex.load(), -1);
    EXPECT_DOUBLE_EQ (scheduledCueBar.load(), -1.0);
    EXPECT_EQ (lastCueIndex.load(), 0);
    EXPECT_FALSE (markers[0].cueFired);
}

TEST_F (TimelineFixture, ScheduledCueOfMarkerWithoutCueWaits)
{
    markers = { marker (100.0, 0) };
    scheduledCueIndex = 0;
    scheduledCueBar = 0.0;

    // The marker has no ready cue, so the request stays pending instead of being dropped.
    run (playing (0.0));

    EXPECT_TRUE (voices.empty());
    EXPECT_EQ (scheduledCueIndex.load(), 0);
}

//==============================================================================
namespace
{
// Channel 0 holds i + 1 and channel 1 holds -(i + 1), so each output value shows which cue sample
// produced it.
juce::AudioBuffer<float> rampCue (int channels, int length)
{
    juce::AudioBuffer<float> b (channels, length);
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < length; ++i)
            b.setSample (ch, i, (float) (i + 1) * (ch == 0 ? 1.0f : -1.0f));
    return b;
}
} // namespace

TEST (MixVoices, VoiceStartsAtItsOffsetInTheFollowingBlockWithGain)
{
    std::vector<CueMarker> markers (1);
    markers[0].cue = rampCue (2, 100);
    // Marker 0 at position -10: the first 10 output samples stay silent, and output sample 10 is
    // cue sample 0 times the gain of 0.5.
    std::vector<ActiveCue> voices { { 0, -10 } };

    juce::AudioBuffer<float> out (2, 64);
    out.clear();
    TimelineFollower::mixVoices (out, markers, voices, 0.5f);

    EXPECT_EQ (out.getSample (0, 9), 0.0f);
    EXPECT_EQ (out.getSample (0, 10), 0.5f);
    // Output 63 is cue sample 53, which is 54 x 0.5 = 27. After the 64-sample block, the position
    // is -10 + 64 = 54.
    EXPECT_EQ (out.getSample (0, 63), 27.0f);
    EXPECT_EQ (out.getSample (1, 10), -0.5f);
    ASSERT_EQ (voices.size(), 1u);
    EXPECT_EQ (voices[0].position, 54);

    out.clear();
    TimelineFollower::mixVoices (out, markers, voices, 1.0f);
    // The second block continues at cue sample 54, which is 55. Output 45 is the last cue sample,
    // 100, and after that the block stays silent.
    EXPECT_EQ (out.getSample (0, 0), 55.0f);
    EXPECT_EQ (out.getSample (0, 45), 100.0f);
    EXPECT_EQ (out.getSample (0, 46), 0.0f);
    EXPECT_TRUE (voices.empty()) << "the voice ends once its position passes the cue";
}

TEST (MixVoices, MonoCueFeedsEveryChannelAndVoicesSum)
{
    std::vector<CueMarker> markers (2);
    markers[0].cue = rampCue (1, 8);
    markers[1].cue = rampCue (2, 8);
    std::vector<ActiveCue> voices { { 0, 0 }, { 1, 0 } };

    juce::AudioBuffer<float> out (2, 8);
    out.clear();
    TimelineFollower::mixVoices (out, markers, voices, 1.0f);

    // The mono cue adds 4 to both channels. The stereo cue adds +4 on the left and -4 on the
    // right, so the sums are 8 and 0.
    EXPECT_EQ (out.getSample (0, 3), 8.0f);
    EXPECT_EQ (out.getSample (1, 3), 0.0f); // mono +4 and stereo right -4
}

TEST (MixVoices, RetiredVoiceKeepsTheOrderOfTheOthers)
{
    std::vector<CueMarker> markers (3);
    markers[0].cue = rampCue (2, 1000);
    markers[1].cue = rampCue (2, 10);
    markers[2].cue = rampCue (2, 1000);
    std::vector<ActiveCue> voices { { 0, 0 }, { 1, 0 }, { 2, 0 } };

    juce::AudioBuffer<float> out (2, 16);
    out.clear();
    // The 10-sample cue ends inside the 16-sample block and its voice is removed. The voice behind
    // it moves up and is still advanced by the full 16.
    TimelineFollower::mixVoices (out, markers, voices, 1.0f);

    ASSERT_EQ (voices.size(), 2u);
    EXPECT_EQ (voices[0].markerIndex, 0);
    EXPECT_EQ (voices[1].markerIndex, 2);
    EXPECT_EQ (voices[1].position, 16) << "the voice that moved up was advanced too";
}

TEST (MixVoices, SilentCueAndZeroGainStillAdvanceTheVoice)
{
    std::vector<CueMarker> markers (1);
    markers[0].cue.edit().setSize (2, 20);
    markers[0].cue.edit().clear();
    std::vector<ActiveCue> voices { { 0, 0 } };

    juce::AudioBuffer<float> out (2, 16);
    out.clear();
    // Zeros are still mixed and the position advances. The second call takes it past 20 samples,
    // so the voice is removed, and a gain of 0 adds nothing.
    TimelineFollower::mixVoices (out, markers, voices, 1.0f);
    EXPECT_EQ (voices[0].position, 16);

    markers[0].cue = rampCue (2, 20);
    TimelineFollower::mixVoices (out, markers, voices, 0.0f);
    EXPECT_TRUE (voices.empty());
    EXPECT_EQ (out.getMagnitude (0, 16), 0.0f);
}

TEST (ProgramChangeCapture, LastProgramChangeOnAnyChannelWins)
{
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::programChange (1, 3), 0);
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, 0.5f), 1);
    midi.addEvent (juce::MidiMessage::programChange (16, 7), 5);
    midi.addEvent (juce::MidiMessage::controllerEvent (1, 0, 99), 6);

    std::atomic<int> pending { -1 };
    // The buffer is read in order and the last program change wins, here program 7 on channel 16.
    // Notes and controllers are ignored.
    TimelineFollower::captureProgramChanges (midi, pending);
    EXPECT_EQ (pending.load(), 7);

    juce::MidiBuffer none;
    none.addEvent (juce::MidiMessage::noteOff (1, 60), 0);
    TimelineFollower::captureProgramChanges (none, pending);
    EXPECT_EQ (pending.load(), 7) << "a block without program changes leaves the request alone";
}

//==============================================================================
TEST (TimelineIndex, BinarySearchFindsWhatAScanOfEveryMarkerFinds)
{
    // Markers in no particular list order, some sharing a position, some
    // without a cue, with and without count-in; played with a jump back.
    juce::Random random (19);
    std::vector<CueMarker> markers;
    for (int i = 0; i < 300; ++i)
    {
        CueMarker m;
        m.name = "M" + juce::String (i);
        // Positions fall on a 5 ms grid within 0 to 10 s, so several markers share one position.
        m.position = (double) random.nextInt (2000) * 0.005;
        m.countIn = random.nextBool();
        m.bpm = 90.0 + random.nextInt (60);
        if (random.nextInt (5) != 0)
        {
            m.cue = juce::AudioBuffer<float> (2, 100 + random.nextInt (20000));
            m.cueReady = true;
        }
        markers.push_back (m);
    }

    const double rate = 48000.0;
    const int block = 480;
    const float lead = 4.0f;
    // The index depends on the markers, the lead beats and the rate, which matches() checks at the
    // end.
    const auto index = TimelineIndex::build (markers, lead, rate);

    struct Run
    {
        TimelineFollower follower;
        std::vector<CueMarker> markers;
        std::vector<ActiveCue> voices;
        LiveSignals signals;
        std::vector<int> published;
    };

    Run scanned, searched;
    scanned.markers = markers;
    searched.markers = markers;

    // The second sweep starts again at 2 s after reaching 6 s. This jump back of about 4 s
    // triggers the reset on both runs.
    std::vector<double> times;
    for (double t = 0.0; t < 6.0; t += block / rate)
        times.push_back (t);
    for (double t = 2.0; t < 10.5; t += block / rate)
        times.push_back (t);

    for (const auto t : times)
    {
        PlayHeadSnapshot p;
        p.timeInSeconds = t;
        p.bpm = 120.0;
        p.timeSigNumerator = 4;
        p.isPlaying = true;

        for (auto* run : { &scanned, &searched })
        {
            // Only the searched run passes the index. Both runs get the same snapshot in the same
            // order.
            run->follower.followPlayHead (p, block, rate, lead, run->markers, run->voices, run->signals, run == &searched ? &index : nullptr);
            run->published.push_back (run->signals.nextCueIndex.load());
            // Records the next cue and whether a section is current after each block, so any
            // difference over time is caught, not only in the final state.
            run->published.push_back (run->signals.currentSection.load() >= 0 ? 1 : 0);
        }
    }

    for (size_t i = 0; i < markers.size(); ++i)
    {
        EXPECT_EQ (scanned.markers[i].cueFired, searched.markers[i].cueFired) << i;
        EXPECT_EQ (scanned.markers[i].sectionPassed, searched.markers[i].sectionPassed) << i;
    }

    // Sorts by marker, because the two runs may list the same set of voices in different orders.
    auto byMarker = [] (std::vector<ActiveCue> v)
    {
        std::sort (v.begin(), v.end(), [] (const ActiveCue& a, const ActiveCue& b)
                   { return a.markerIndex < b.markerIndex; });
        return v;
    };
    const auto a = byMarker (scanned.voices), b = byMarker (searched.voices);
    ASSERT_EQ (a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i)
    {
        EXPECT_EQ (a[i].markerIndex, b[i].markerIndex);
        EXPECT_EQ (a[i].position, b[i].position);
    }
    EXPECT_EQ (scanned.published, searched.published);

    // An index for other markers, lead beats or rate is not used.
    EXPECT_FALSE (index.matches (markers.size() + 1, lead, rate));
    EXPECT_FALSE (index.matches (markers.size(), 2.0f, rate));
    EXPECT_FALSE (index.matches (markers.size(), lead, 44100.0));
}
