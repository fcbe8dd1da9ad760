/*
 * Drives the plugin processor through its host-facing surface: identity, bus layouts, parameters,
 * and then block-by-block playback against a fake play head. The fixture prepares the processor at
 * 48 kHz with 480-sample blocks, so each block covers exactly 10 ms and block b starts at b × 0.01
 * s. Tests seed markers through the session's message-thread entry point, then reach into its
 * internal vectors and lock through the probe helpers to stage voices or hold the lock. Show-link
 * firing happens on another thread, so those results are polled with waitUntil rather than checked
 * right after the block.
 */
#include "AllocationCounter.h"
#include "ProcessorFixture.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <thread>

using namespace vexora;
using namespace vexora::test;

namespace
{
constexpr double rate = 48000.0;
// 480 / 48000 = 0.01 s per block, which is what the marker positions in the tests below are chosen
// against.
constexpr int block = 480;

// playHead is declared before processor, so it outlives the processor that points at it.
struct ProcessorFixture : public ::testing::Test
{
    ProcessorFixture()
    {
        // The play head is attached before prepareToPlay so the processor never runs a block
        // without one unless a test detaches it.
        processor.setPlayHead (&playHead);
        processor.prepareToPlay (rate, block);
    }

    ~ProcessorFixture() override { processor.setPlayHead (nullptr); }

    /** Runs one block at time t and returns its output. */
    juce::AudioBuffer<float> processAt (double t, bool playing = true)
    {
        playHead.set (t, playing);
        juce::AudioBuffer<float> buffer (2, block);
        // Starts from silence so any nonzero sample in the result came from the processor.
        buffer.clear();
        juce::MidiBuffer midi;
        processor.processBlock (buffer, midi);
        return buffer;
    }

    FakePlayHead playHead;
    TempolisAudioProcessor processor;
};

float peak (const juce::AudioBuffer<float>& b)
{
    // Largest absolute sample over every channel and the whole block.
    return b.getMagnitude (0, b.getNumSamples());
}
} // namespace

//==============================================================================
TEST (ProcessorShell, IdentityProgramsAndDefaults)
{
    TempolisAudioProcessor p;

    EXPECT_EQ (p.getName(), "Vexora Tempolis");
    EXPECT_TRUE (p.acceptsMidi());
    EXPECT_FALSE (p.producesMidi());
    EXPECT_FALSE (p.isMidiEffect());
    EXPECT_DOUBLE_EQ (p.getTailLengthSeconds(), 2.0);
    EXPECT_TRUE (p.hasEditor());
    EXPECT_EQ (p.getNumPrograms(), 1);
    EXPECT_EQ (p.getCurrentProgram(), 0);
    EXPECT_EQ (p.getProgramName (0), "");

    EXPECT_EQ (p.getBusCount (true), 0);
    ASSERT_EQ (p.getBusCount (false), 1);
    EXPECT_EQ (p.getBus (false, 0)->getName(), "Output");
    EXPECT_EQ (p.getBus (false, 0)->getCurrentLayout(), juce::AudioChannelSet::stereo());
    EXPECT_TRUE (p.getBus (false, 0)->isEnabled());

    ASSERT_EQ (songsOf (p).size(), 1u);
    EXPECT_EQ (songsOf (p)[0].name, "Song");
    EXPECT_TRUE (songsOf (p)[0].markers.empty());
    EXPECT_TRUE (markersOf (p).empty());
    EXPECT_EQ (p.getSession().getActiveSongIndex(), 0);
    EXPECT_EQ (p.getShowLinks().getTarget (3).address, "/vexora/cue");
    EXPECT_EQ (p.getShowLinks().getTarget (0).ppPath, "0:0");
    EXPECT_EQ (p.getShowLinks().getTarget (0).port, 8000);
    // Before prepareToPlay the session reports 44100 Hz.
    EXPECT_EQ (p.getSession().getSampleRate(), 44100.0);
}

TEST (ProcessorShell, OnlyStereoOutputWithoutInputIsSupported)
{
    TempolisAudioProcessor p;
    using Set = juce::AudioChannelSet;

    struct Case
    {
        const char* what;
        Set input, output;
        bool supported;
    };

    // Only the first row is a stereo output with a disabled input; every other row varies one of
    // the two and must be rejected.
    const Case cases[] = {
        { "stereo out, no input", Set::disabled(), Set::stereo(), true },
        { "mono out", Set::disabled(), Set::mono(), false },
        { "5.1 out", Set::disabled(), Set::create5point1(), false },
        { "stereo in and out", Set::stereo(), Set::stereo(), false },
        { "mono in, stereo out", Set::mono(), Set::stereo(), false },
        { "no output", Set::disabled(), Set::disabled(), false },
    };

    for (const auto& c : cases)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (c.input);
        layout.outputBuses.add (c.output);
        EXPECT_EQ (p.isBusesLayoutSupported (layout), c.supported) << c.what;
    }

    // A layout with no input bus at all, rather than a disabled one, must also pass.
    juce::AudioProcessor::BusesLayout withoutInputBus;
    withoutInputBus.outputBuses.add (Set::stereo());
    EXPECT_TRUE (p.checkBusesLayoutSupported (withoutInputBus));
}

TEST (ProcessorShell, ParametersStoreTheirValuesAndRaiseFlags)
{
    TempolisAudioProcessor p;

    auto* lead = p.getParameters().getParameter ("leadBeats");
    auto* volume = p.getParameters().getParameter ("cueVolume");
    ASSERT_NE (lead, nullptr);
    ASSERT_NE (volume, nullptr);
    EXPECT_EQ (lead->getName (100), "Lead Beats");
    EXPECT_EQ (volume->getName (100), "Cue Volume");
    EXPECT_EQ (p.getParameters().state.getType().toString(), "Parameters");
    // The session's values start at the parameter defaults: 4 lead beats and a cue gain of 0.8.
    EXPECT_FLOAT_EQ (p.getSession().getLeadBeats(), 4.0f);
    EXPECT_FLOAT_EQ (p.getSession().getCueGain(), 0.8f);
    EXPECT_FLOAT_EQ (lead->convertFrom0to1 (lead->getDefaultValue()), 4.0f);
    EXPECT_FLOAT_EQ (volume->convertFrom0to1 (volume->getDefaultValue()), 0.8f);

    // Automating lead beats to 6 stores it at once; rebuilding waits for the timer.
    lead->setValueNotifyingHost (lead->convertTo0to1 (6.0f));
    EXPECT_FLOAT_EQ (p.getSession().getLeadBeats(), 6.0f);
    EXPECT_TRUE (p.getSession().isLeadBeatsChangePending());

    // Steps of 1 beat: 6.4 snaps to 6.
    lead->setValueNotifyingHost (lead->convertTo0to1 (6.4f));
    EXPECT_FLOAT_EQ (p.getSession().getLeadBeats(), 6.0f);

    volume->setValueNotifyingHost (volume->convertTo0to1 (0.25f));
    EXPECT_FLOAT_EQ (p.getSession().getCueGain(), 0.25f);
    // Changing the cue volume must not raise the tempo-change flag.
    EXPECT_FALSE (p.getSession().signals().bpmChanged.load());
}

//==============================================================================
TEST_F (ProcessorFixture, CueAudioLandsOnTheExactSampleFromTheAudioThread)
{
    // Stab cue of 960 samples ending on a marker at 1.005 s: it starts at
    // 0.985 s, half way through block 98, and is heard from the same offset of
    // block 99 on (one block of scheduling latency): blocks 99, 100 and 101.
    auto m = readyMarker ("VERSE", 1.005, 960);
    m.countIn = false;
    setMarkers (processor, { m });

    std::vector<float> firstBlockPeaks;
    // The blocks run on a thread of their own, and their peaks are collected there and checked
    // only after join.
    std::thread audio ([&]
                       {
        for (int b = 0; b < 120; ++b)
            firstBlockPeaks.push_back (peak (processAt (b * block / rate))); });
    audio.join();

    // The cue's constant level of 1.0 scaled by the default cue volume.
    const float gain = 0.8f;
    for (int b = 0; b < 120; ++b)
    {
        // The 960-sample cue spans two blocks but starts half way into one, so it touches three:
        // the second half of 99, all of 100 and the first half of 101.
        const bool sounding = (b >= 99 && b <= 101);
        EXPECT_FLOAT_EQ (firstBlockPeaks[(size_t) b], sounding ? gain : 0.0f) << "block " << b;
    }

    EXPECT_EQ (processor.getSession().signals().lastCueIndex.load(), 0);
    EXPECT_EQ (processor.getSession().signals().currentSection.load(), 0);
    EXPECT_TRUE (processor.getSession().signals().playing.load());
}

TEST_F (ProcessorFixture, BusyCueLockSkipsTheBlockButStillCapturesProgramChanges)
{
    setMarkers (processor, { readyMarker ("VERSE", 0.005, 4800) });
    // A voice already at the start of its cue, so the test can see whether the skipped block moved
    // it.
    voicesOf (processor).push_back ({ 0, 0 });

    juce::AudioBuffer<float> buffer (2, block);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::programChange (2, 5), 0);
    playHead.set (0.0, true);

    {
        // While the test holds the cue lock, processBlock cannot take it and must skip all cue
        // work for the block.
        const juce::SpinLock::ScopedLockType held (cueLockOf (processor));
        buffer.clear();
        processor.processBlock (buffer, midi);
    }

    EXPECT_EQ (peak (buffer), 0.0f);
    // The program change is still recorded even though the block was skipped.
    EXPECT_EQ (processor.getSession().signals().pendingProgramChange.load(), 5);
    EXPECT_FALSE (markersOf (processor)[0].sectionPassed);
    EXPECT_FALSE (processor.getSession().signals().playing.load());
    EXPECT_EQ (voicesOf (processor)[0].position, 0) << "no voice advanced";

    // With the lock free the same block schedules and mixes, the voice
    // picked up where it would be had the skipped block played.
    processor.processBlock (buffer, midi);
    EXPECT_GT (peak (buffer), 0.0f);
    EXPECT_TRUE (markersOf (processor)[0].sectionPassed);
    // Two blocks' worth of samples, 960, even though only one of them was mixed.
    EXPECT_EQ (voicesOf (processor)[0].position, 2 * block);
}

TEST_F (ProcessorFixture, MarkersNotReadyMeansNoCueWork)
{
    setMarkers (processor, { readyMarker ("VERSE", 0.005, 480) });
    voicesOf (processor).push_back ({ 0, 0 });
    // With the ready flag cleared, the block must leave markers and voices untouched.
    markersReadyOf (processor) = false;

    EXPECT_EQ (peak (processAt (0.0)), 0.0f);
    EXPECT_FALSE (markersOf (processor)[0].sectionPassed);
    EXPECT_EQ (voicesOf (processor)[0].position, 0);
}

TEST_F (ProcessorFixture, NoPlayHeadOrNoPositionStillMixesVoices)
{
    // The marker sits at 50 s, far beyond any block here, so only the staged voice can make sound.
    setMarkers (processor, { readyMarker ("VERSE", 50.0, 4800) });
    voicesOf (processor).push_back ({ 0, 0 });

    // First block: the play head exists but reports no position.
    playHead.hasPosition = false;
    EXPECT_GT (peak (processAt (0.0)), 0.0f);
    EXPECT_FALSE (processor.getSession().signals().playing.load());

    // Second block: no play head at all; the voice still advances, to 2 × 480 samples in total.
    processor.setPlayHead (nullptr);
    juce::AudioBuffer<float> buffer (2, block);
    juce::MidiBuffer midi;
    processor.processBlock (buffer, midi);
    EXPECT_GT (peak (buffer), 0.0f);
    EXPECT_EQ (voicesOf (processor)[0].position, 2 * block);
}

TEST_F (ProcessorFixture, ZeroCueVolumeSilencesButVoicesRunAndShowLinksFire)
{
    // Normalised 0 is the bottom of the cue volume range.
    processor.getParameters().getParameter ("cueVolume")->setValueNotifyingHost (0.0f);
    auto chorus = readyMarker ("CHORUS", 0.1, 960);
    chorus.countIn = false;
    setMarkers (processor, { chorus });

    float loudest = 0.0f;
    bool sawVoice = false;
    // 30 blocks cover 0.3 s, enough for the 960-sample cue at 0.1 s to start and run out.
    for (int b = 0; b < 30; ++b)
    {
        loudest = std::max (loudest, peak (processAt (b * block / rate)));
        sawVoice = sawVoice || processor.getSession().signals().cueSounding.load();
    }

    EXPECT_EQ (loudest, 0.0f);
    EXPECT_TRUE (sawVoice);
    EXPECT_TRUE (voicesOf (processor).empty()) << "the voice ran to its end";
    // The show link fires once for the crossed marker even though nothing was audible.
    EXPECT_TRUE (waitUntil ([&]
                            { return processor.getShowLinks().getLog().size() == 1; }));
}

TEST_F (ProcessorFixture, CrossedSectionIsFiredByTheShowLinkThreadWithTheLiveSongName)
{
    auto live = processor.getSync().getLiveState();
    live.liveSong = "Opener";
    processor.getSync().setLiveState (live);
    // INTRO is crossed in the first block (0.00–0.01 s) and VERSE in the second (0.01–0.02 s).
    setMarkers (processor, { readyMarker ("INTRO", 0.0, 480), readyMarker ("VERSE", 0.015, 480) });

    processAt (0.0);
    ASSERT_TRUE (waitUntil ([&]
                            { return processor.getShowLinks().getLog().size() == 1; }));
    processAt (0.01);

    ASSERT_TRUE (waitUntil ([&]
                            { return processor.getShowLinks().getLog().size() == 2; }));
    const auto log = processor.getShowLinks().getLog();
    // The log holds the newest firing first, so VERSE comes before INTRO.
    EXPECT_EQ (log[0].section, "VERSE");
    EXPECT_EQ (log[1].section, "INTRO");
    EXPECT_EQ (log[0].song, "Opener");
    // -1 means no firing is left waiting.
    EXPECT_EQ (processor.getSession().signals().pendingShowLink.load(), -1);
}

TEST (ProcessorShell, DestructionWaitsForAFiringInProgress)
{
    auto p = std::make_unique<TempolisAudioProcessor>();
    setMarkers (*p, { readyMarker ("OUTRO", 1.0, 480) });

    std::atomic<bool> firingStarted { false }, firingFinished { false };
    p->getShowLinks().onShowLinkFired = [&] (int, const juce::String&)
    {
        firingStarted = true;
        juce::Thread::sleep (300); // the slow firing under test
        firingFinished = true;
    };

    // Posts the tag for marker 0 straight into the signals, as the audio thread would, so the
    // show-link thread starts a firing without any block being run.
    p->getSession().signals().pendingShowLink = p->getSession().signals().tagFor (0);
    ASSERT_TRUE (waitUntil ([&]
                            { return firingStarted.load(); }));

    // The destructor must not return while the 300 ms callback is still running.
    p.reset();
    EXPECT_TRUE (firingFinished.load());
}

TEST (ProcessorShell, SteadyStateProcessBlockDoesNotAllocate)
{
    TempolisAudioProcessor p;
    FakePlayHead playHead;
    p.setPlayHead (&playHead);
    p.prepareToPlay (rate, block);

    std::vector<CueMarker> markers;
    // 200 markers 0.05 s apart from 0.5 s to 10.45 s, each with a 0.2 s cue, so several voices
    // overlap at once.
    for (int i = 0; i < 200; ++i)
        markers.push_back (readyMarker ("M" + juce::String (i), 0.5 + i * 0.05, 9600));
    setMarkers (p, std::move (markers));

    juce::AudioBuffer<float> buffer (2, block);
    juce::MidiBuffer midi;
    // Reserves room up front so adding the program-change event inside the loop does not grow the
    // buffer.
    midi.ensureSize (64);

    size_t allocations = 0;
    std::thread audio ([&]
                       {
        // Counts allocations only while the 2000 blocks, 20 s of playback, run on this thread.
        ScopedAllocationCounter counter;
        for (int b = 0; b < 2000; ++b)
        {
            playHead.set (b * block / rate, true);
            midi.clear();
            // A different program number each block, cycling 0 to 7, so the program-change path
            // runs every time.
            midi.addEvent (juce::MidiMessage::programChange (1, b % 8), 0);
            p.processBlock (buffer, midi);
        }
        allocations = counter.count(); });
    audio.join();

    // More than 100 cues must have started, or the zero count would prove little.
    EXPECT_GT (p.getSession().signals().lastCueIndex.load(), 100) << "cues were started and mixed";
    EXPECT_EQ (allocations, 0u);
    p.setPlayHead (nullptr);
}
