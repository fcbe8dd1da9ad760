/*
 * Checks that TransportPlayHead turns transport readings into JUCE positions and a status text,
 * that timeline::statusText reports only the registered standalone source, that the processor
 * starts and stops cues on transport frames, and that StandaloneTimeline keeps its play head on
 * whichever processor the app currently holds. A FakeTransport sits behind each TransportPlayHead,
 * and the test sets its next reading before every getPosition or processBlock call. Readings
 * therefore reach the play head in order, so a tempo seen in an earlier reading can still shape
 * the result of a later one.
 */
#include "ProcessorFixture.h"
#include "TestHelpers.h"
#include "host/StandaloneTimeline.h"
#include "host/TimelineStatus.h"
#include "host/TransportPlayHead.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace vexora;
using namespace vexora::test;

namespace
{
using State = TransportReading::State;
using BarBeat = TransportReading::BarBeat;

/** Hands out whatever reading the test put in it. */
struct FakeTransport : public TransportQuery
{
    // Returns the stored reading unchanged on every call until the test replaces next; an empty
    // optional plays the part of no reachable transport.
    std::optional<TransportReading> query() noexcept override { return next; }
    std::optional<TransportReading> next;
};

// A bar-and-beat block with only tempo and metre filled in; the cases use a zero tempo or zero
// beats per bar to build blocks the play head must ignore.
BarBeat barBeat (double bpm, float beatsPerBar, float beatType)
{
    BarBeat bb;
    bb.beatsPerMinute = bpm;
    bb.beatsPerBar = beatsPerBar;
    bb.beatType = beatType;
    return bb;
}

// Every reading runs at 48000 frames per second, so the expected seconds are frame / 48000: 96000
// gives 2.0, 24000 gives 0.5 and 480 gives 0.01.
std::optional<TransportReading> reading (State state, std::int64_t frame, std::optional<BarBeat> bb = std::nullopt)
{
    TransportReading r;
    r.state = state;
    r.frame = frame;
    r.frameRate = 48000;
    r.barBeat = bb;
    return r;
}

// The reading for no transport at all: the play head then reports stopped, with no time and with
// the status pointing at how to get a timeline.
const std::optional<TransportReading> noTransport;

struct PlayHeadCase
{
    const char* what;
    // Every reading passes through the same play head, so earlier readings can leave a last-known
    // tempo behind; only the position after the last one is compared.
    std::vector<std::optional<TransportReading>> readings; ///< in order; the last one is checked
    bool playing;
    std::optional<double> seconds;
    double bpm;
    int numerator, denominator;
    // Where the reported tempo and metre came from: the current timebase master, a remembered one,
    // or the 120 BPM 4/4 default.
    TempoSource tempoSource;
    // The exact text TransportPlayHead::describe must produce for the final status.
    const char* status;
};
} // namespace

//==============================================================================
TEST (TransportPlayHead, ReportsTheTransportAndWhereTempoAndMetreComeFrom)
{
    const auto master = barBeat (90.0, 3.0f, 4.0f);

    // For example, "timebase master gone" first sees 90 BPM 3/4, then a reading without
    // bar-and-beat data at frame 512, so it expects 90 BPM 3/4 marked lastKnown and 512 / 48000
    // seconds.
    const PlayHeadCase cases[] = {
        { "no transport: stopped, 120 BPM in 4/4",
          { noTransport },
          false,
          std::nullopt,
          120.0,
          4,
          4,
          TempoSource::assumed,
          "No timeline: start a JACK transport, or load the plug-in in your DAW" },
        { "rolling with a timebase master",
          { reading (State::rolling, 96000, master) },
          true,
          2.0,
          90.0,
          3,
          4,
          TempoSource::timebaseMaster,
          "JACK transport rolling, 90 BPM 3/4" },
        { "stopped with a timebase master",
          { reading (State::stopped, 24000, barBeat (140.0, 7.0f, 8.0f)) },
          false,
          0.5,
          140.0,
          7,
          8,
          TempoSource::timebaseMaster,
          "JACK transport stopped, 140 BPM 7/8" },
        { "starting is not rolling yet",
          { reading (State::starting, 480, master) },
          false,
          0.01,
          90.0,
          3,
          4,
          TempoSource::timebaseMaster,
          "JACK transport stopped, 90 BPM 3/4" },
        { "rolling without a timebase master ever: 120 BPM in 4/4, assumed",
          { reading (State::rolling, 48000) },
          true,
          1.0,
          120.0,
          4,
          4,
          TempoSource::assumed,
          "JACK transport rolling, 120 BPM 4/4 (assumed: no timebase master)" },
        { "timebase master gone: its last tempo and metre",
          { reading (State::rolling, 0, master), reading (State::rolling, 512) },
          true,
          512.0 / 48000.0,
          90.0,
          3,
          4,
          TempoSource::lastKnown,
          "JACK transport rolling, 90 BPM 3/4 (last known: no timebase master)" },
        { "a master back again wins over the last known",
          { reading (State::rolling, 0, master), reading (State::rolling, 512), reading (State::rolling, 1024, barBeat (92.5, 5.0f, 4.0f)) },
          true,
          1024.0 / 48000.0,
          92.5,
          5,
          4,
          TempoSource::timebaseMaster,
          "JACK transport rolling, 92.5 BPM 5/4" },
        { "a zero tempo is no bar and beat information",
          { reading (State::rolling, 0, barBeat (0.0, 3.0f, 4.0f)) },
          true,
          0.0,
          120.0,
          4,
          4,
          TempoSource::assumed,
          "JACK transport rolling, 120 BPM 4/4 (assumed: no timebase master)" },
        { "no beats per bar is no bar and beat information, the last known stays",
          { reading (State::rolling, 0, master), reading (State::rolling, 256, barBeat (100.0, 0.0f, 4.0f)) },
          true,
          256.0 / 48000.0,
          90.0,
          3,
          4,
          TempoSource::lastKnown,
          "JACK transport rolling, 90 BPM 3/4 (last known: no timebase master)" },
        { "server gone while rolling: stopped, last tempo and metre kept",
          { reading (State::rolling, 96000, master), noTransport },
          false,
          std::nullopt,
          90.0,
          3,
          4,
          TempoSource::lastKnown,
          "No timeline: start a JACK transport, or load the plug-in in your DAW" },
    };

    // Each case builds a fresh transport and play head so that no remembered tempo leaks from one
    // case into the next.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        FakeTransport transport;
        TransportPlayHead head (transport);

        // Overwritten on every reading; only the position produced by the final reading is
        // checked.
        juce::Optional<juce::AudioPlayHead::PositionInfo> position;
        for (const auto& r : c.readings)
        {
            transport.next = r;
            position = head.getPosition();
        }

        // A position is expected even with no transport, so the processor can always tell whether
        // it should play.
        ASSERT_TRUE (position.hasValue()) << "the processor must always see whether the transport plays";
        EXPECT_EQ (position->getIsPlaying(), c.playing);

        if (c.seconds.has_value())
        {
            ASSERT_TRUE (position->getTimeInSeconds().hasValue());
            EXPECT_DOUBLE_EQ (*position->getTimeInSeconds(), *c.seconds);
            // The sample time is the final reading's raw frame, unscaled.
            EXPECT_EQ (*position->getTimeInSamples(), c.readings.back()->frame);
        }
        else
        {
            EXPECT_FALSE (position->getTimeInSeconds().hasValue());
        }

        // Tempo and time signature are expected in every case, falling back to 120 BPM in 4/4 when
        // nothing is known.
        ASSERT_TRUE (position->getBpm().hasValue());
        EXPECT_DOUBLE_EQ (*position->getBpm(), c.bpm);
        ASSERT_TRUE (position->getTimeSignature().hasValue());
        EXPECT_EQ (position->getTimeSignature()->numerator, c.numerator);
        EXPECT_EQ (position->getTimeSignature()->denominator, c.denominator);

        const auto status = head.getStatus();
        // Connected follows the final reading only, so the last case reports disconnected while
        // still keeping the earlier master's tempo.
        EXPECT_EQ (status.connected, c.readings.back().has_value());
        EXPECT_EQ (status.tempoSource, c.tempoSource);
        EXPECT_EQ (TransportPlayHead::describe (status), juce::String (c.status));
    }
}

// statusText answers only for the standalone wrapper: other wrapper types get empty text, and the
// standalone one gets noTimelineText until a source is registered.
TEST (TransportPlayHead, TimelineStatusIsTheStandaloneSourcesOrNoneInsideAHost)
{
    using juce::AudioProcessor;

    EXPECT_EQ (timeline::statusText (AudioProcessor::wrapperType_Standalone), juce::String (timeline::noTimelineText));
    EXPECT_EQ (timeline::statusText (AudioProcessor::wrapperType_VST3), "");

    struct Source : public timeline::StatusSource
    {
        juce::String describeTimeline() const override { return "JACK transport rolling, 90 BPM 3/4"; }
    } source;

    timeline::setStandaloneSource (&source);
    EXPECT_EQ (timeline::statusText (AudioProcessor::wrapperType_Standalone), "JACK transport rolling, 90 BPM 3/4");
    EXPECT_EQ (timeline::statusText (AudioProcessor::wrapperType_LV2), "");

    // The registration is undone before the local source leaves scope, and the check below shows
    // that the default text comes back.
    timeline::setStandaloneSource (nullptr);
    EXPECT_EQ (timeline::statusText (AudioProcessor::wrapperType_Standalone), juce::String (timeline::noTimelineText));
}

//==============================================================================
// The processor behind the transport play head, block by block as a JACK
// server would drive it: transport frames advance by one period per cycle.
TEST (TransportPlayHead, ProcessorStartsCuesOnTransportFramesAndStopsWithTheTransport)
{
    constexpr double rate = 48000.0;
    constexpr int period = 480;
    // With cycles starting at frames 100, 580, and so on, the block from 95620 to 96099 holds the
    // cue start 96000 at offset 380 rather than at a block edge.
    constexpr std::int64_t firstFrame = 100; // so the cue starts inside a block, not on its edge

    TempolisAudioProcessor processor (isolatedOptions());
    FakeTransport transport;
    TransportPlayHead head (transport);
    // The processor queries this play head from processBlock; it is cleared again at the end
    // because the head is destroyed before the processor.
    processor.setPlayHead (&head);
    processor.prepareToPlay (rate, period);

    // Lead beats 4 at the marker's 120 BPM: the cue starts 2 s (frame 96000)
    // before the marker at 4 s.
    setMarkers (processor, { readyMarker ("Verse", 4.0, 4800, 0.5f) });
    // The cue start as a frame: 2 s at 48000 frames per second.
    constexpr std::int64_t cueStartFrame = 96000;

    // One JACK-like cycle: sets this block's reading, at 90 BPM 3/4 unlike the marker's 120 BPM,
    // then renders a cleared stereo block and returns it so the caller can search it for sound.
    auto runCycle = [&] (std::int64_t frame, State state)
    {
        transport.next = reading (state, frame, barBeat (90.0, 3.0f, 4.0f));
        juce::AudioBuffer<float> buffer (2, period);
        buffer.clear();
        juce::MidiBuffer midi;
        processor.processBlock (buffer, midi);
        return buffer;
    };

    std::optional<std::int64_t> firstSoundFrame;
    // Stops at the first non-zero sample on channel 0, or gives up at frame 200000 so a missing
    // cue cannot loop forever.
    for (std::int64_t frame = firstFrame; frame < 200000 && ! firstSoundFrame; frame += period)
    {
        const auto out = runCycle (frame, State::rolling);
        for (int i = 0; i < period; ++i)
            if (out.getSample (0, i) != 0.0f)
            {
                firstSoundFrame = frame + i;
                break;
            }
    }

    // A cue sounds one block after the block in which its start falls (its
    // offset in the block is truncated, so it may come one sample early).
    ASSERT_TRUE (firstSoundFrame.has_value());
    // Expected near 96000 + 480 = 96480, within one sample to allow for the truncated offset.
    EXPECT_NEAR ((double) *firstSoundFrame, (double) (cueStartFrame + period), 1.0);

    EXPECT_TRUE (processor.getSession().signals().playing.load());
    // The host tempo and metre come from the transport reading, not from the marker.
    EXPECT_DOUBLE_EQ (processor.getSession().signals().hostBpm.load(), 90.0);
    EXPECT_EQ (processor.getSession().signals().hostTimeSig.load(), 3);

    // A single stopped cycle, two periods after the cue start, must clear both playing and the
    // sounding cue.
    runCycle (cueStartFrame + 2 * period, State::stopped);
    EXPECT_FALSE (processor.getSession().signals().playing.load());
    EXPECT_FALSE (processor.getSession().signals().cueSounding.load()) << "stopping the transport silences the cue";

    processor.setPlayHead (nullptr);
}

//==============================================================================
// The app's timeline without a JACK server: the status says how to get one,
// and the play head stays on whichever processor the app holds, also after
// the app re-creates its processor ("Reset to default state").
TEST (StandaloneTimeline, KeepsItsPlayHeadOnTheAppsCurrentProcessor)
{
    // A server name nobody runs, so the machine's own JACK stays out of this.
    const juce::String serverBefore = juce::SystemStats::getEnvironmentVariable ("JACK_DEFAULT_SERVER", {});
    // The random suffix makes a server name that nobody is running, so attach finds no JACK
    // server.
    setenv ("JACK_DEFAULT_SERVER", ("vexora-none-" + juce::String (juce::Random().nextInt64())).toRawUTF8(), 1);

    juce::AudioDeviceManager devices;
    auto first = std::make_unique<TempolisAudioProcessor> (isolatedOptions());
    auto second = std::make_unique<TempolisAudioProcessor> (isolatedOptions());
    // What the getter handed to attach returns; reassigning it stands in for the app re-creating
    // its processor.
    TempolisAudioProcessor* current = first.get();

    {
        StandaloneTimeline appTimeline;
        EXPECT_EQ (timeline::statusText (juce::AudioProcessor::wrapperType_Standalone), juce::String (timeline::noTimelineText));

        // Attaching puts the play head on the current processor at once, as the next check
        // expects.
        appTimeline.attach (devices, [&]
                            { return current; });
        const juce::AudioPlayHead* ours = &appTimeline.getPlayHead();
        EXPECT_EQ (first->getPlayHead(), ours);

        current = second.get();
        // The switch to the second processor is picked up by polling, so the message loop is
        // pumped for up to three poll intervals.
        EXPECT_TRUE (pumpUntil ([&]
                                { return second->getPlayHead() == ours; },
                                3 * StandaloneTimeline::pollIntervalMs));

        EXPECT_EQ (appTimeline.describeTimeline(), juce::String (timeline::noTimelineText));

        // Detaching takes the play head off the processor it is currently on, here the second one.
        appTimeline.detach();
        EXPECT_EQ (second->getPlayHead(), nullptr);
    }

    // Destroying appTimeline at the end of the scope is what unregisters it as the standalone
    // source.
    EXPECT_EQ (timeline::statusText (juce::AudioProcessor::wrapperType_Standalone), juce::String (timeline::noTimelineText))
        << "the app's source is unregistered with it";

    // Cleared so that first keeps no pointer to the destroyed timeline's play head, whatever the
    // switch left on it.
    first->setPlayHead (nullptr);

    // Restores the variable, or removes it if it had no value before, so later tests see the
    // machine's own JACK setting.
    if (serverBefore.isEmpty())
        unsetenv ("JACK_DEFAULT_SERVER");
    else
        setenv ("JACK_DEFAULT_SERVER", serverBefore.toRawUTF8(), 1);
}
