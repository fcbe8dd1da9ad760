/*
 * Drives a processor through a fake host's timeline one block at a time and checks section
 * crossings, cue starts, tempo re-timing, slave sync, state loading, auto-advance and marker
 * removal. The fixture fills a temporary library and builds processors whose recording decoder
 * first runs the optional onDecode hook, so tests can count decodes or slow them down. playBlock
 * moves the shared fake play head and then renders one block, and firings counts a section's
 * entries in the show-link log. The OSC tests read what an oscdump listener printed, one line per
 * message. Each test clears the play head at its end.
 */
#include "LibraryFixture.h"
#include "OscDump.h"
#include "ProcessorFixture.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

using namespace vexora;
using namespace vexora::test;

namespace
{
constexpr double rate = 48000.0;
// 480 samples at 48000 Hz is 0.01 s, so every loop that steps by block / rate advances the play
// head by exactly one block.
constexpr int block = 480; // 10 ms

/** A marker without a cue: its section still crosses and fires. */
CueMarker section (const juce::String& name, double position)
{
    CueMarker m;
    m.name = name;
    m.position = position;
    // Bars are kept at half the position in seconds, so 8.0 s gives 4 bars.
    m.bars = position / 2.0;
    return m;
}

/** A processor playing a fake host's timeline, its library in a temporary
    folder (Intro and Verse, 12000 samples of 0.5; counts 1 to 8). */
struct ShowTimingTest : public ::testing::Test
{
    ShowTimingTest()
    {
        // Constant 0.5 audio lets a test tell from a block's peak level whether a cue is sounding.
        lib.addSection ("Intro", constantAudio (12000, { 0.5f }));
        lib.addSection ("Verse", constantAudio (12000, { 0.5f }));
        for (int n = 1; n <= 8; ++n)
            lib.addCount (n, 6000);
    }

    std::unique_ptr<TempolisAudioProcessor> makeProcessor()
    {
        auto options = isolatedOptions();
        options.libraryRoots = lib.roots();
        // Every recording load passes through here, so onDecode sees each decode before it
        // happens.
        options.recordingDecoder = [this] (const juce::File& file, double targetRate)
        {
            if (onDecode)
                onDecode();
            return CueLibrary::loadAndResample (file, targetRate);
        };
        auto p = std::make_unique<TempolisAudioProcessor> (options);
        // The processor reads the fixture's head, which is why each test detaches it before the
        // processor is destroyed.
        p->setPlayHead (&head);
        return p;
    }

    /** One block at t seconds; returns the loudest output sample. */
    float playBlock (TempolisAudioProcessor& p, double t, double bpm = 120.0, const juce::MidiBuffer& midi = {})
    {
        // The host is always reported as playing, at the given time and tempo.
        head.set (t, true, bpm);
        juce::AudioBuffer<float> buffer (2, block);
        // processBlock takes a mutable MidiBuffer, so the caller's events are copied rather than
        // passed through.
        auto events = midi;
        p.processBlock (buffer, events);
        // getMagnitude scans both channels, so this is the peak absolute sample across the whole
        // block.
        return buffer.getMagnitude (0, block);
    }

    static int firings (const TempolisAudioProcessor& p, const juce::String& sectionName)
    {
        int n = 0;
        // getShowLinks is called through a const_cast because the helper takes a const processor.
        for (const auto& e : const_cast<TempolisAudioProcessor&> (p).getShowLinks().getLog())
            n += e.section == sectionName ? 1 : 0;
        return n;
    }

    TempLibrary lib;
    FakePlayHead head;
    std::function<void()> onDecode;
};
} // namespace

//==============================================================================
TEST_F (ShowTimingTest, AThousandCrossingsFireOnceEachWithTheWindowOpenClosedAndToggled)
{
    OscDump dump;
    ASSERT_TRUE (dump.waitUntilListening()) << "oscdump (liblo-tools) did not start";

    auto p = makeProcessor();
    p->prepareToPlay (rate, block);

    constexpr int count = 1000;
    std::vector<CueMarker> markers;
    for (int i = 0; i < count; ++i)
        markers.push_back (section ("S" + juce::String (i), 0.25 + 0.05 * i));
    setMarkers (*p, markers);

    OscTarget target;
    target.enabled = true;
    target.ip = "127.0.0.1";
    target.port = dump.getPort();
    // Section numbers are expected to run from 1 to count, one per marker.
    target.address = "/vexora/cue"; // one message per firing: int section number, names, tempo
    p->getShowLinks().setTarget (0, target);

    std::unique_ptr<juce::AudioProcessorEditor> editor;
    const auto setWindow = [&] (bool open)
    {
        if (open && editor == nullptr)
            editor.reset (p->createEditorIfNeeded());
        else if (! open)
            editor.reset();
    };

    // Faster than real time: every master tick sees a forward jump as well,
    // which claims the section the show-link thread fires (or fires it first).
    auto& signals = p->getSession().signals();
    int crossed = 0;
    // The loop stops one second after the last marker, so a crossing that is never seen fails
    // instead of spinning forever.
    const double end = markers.back().position + 1.0;
    for (double t = 0.0; crossed < count; t += block / rate)
    {
        ASSERT_LT (t, end) << "only " << crossed << " crossings were seen";
        // With count 1000, phase is 0 for crossings 0 to 333, 1 for 334 to 666 and 2 for 667 to
        // 999; in phase 2 the window opens at 675 and closes at 700.
        const int phase = crossed * 3 / count; // open, closed, toggled every 25 crossings
        setWindow (phase == 0 || (phase == 2 && (crossed / 25) % 2 == 0));

        // A change of currentSection across one block is how a crossing is detected.
        const int before = signals.currentSection.load();
        playBlock (*p, t);
        if (signals.currentSection.load() != before)
        {
            ++crossed;
            // One crossing in the slot at a time; let the ticks run meanwhile.
            juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
            ASSERT_TRUE (pumpUntil ([&]
                                    { return signals.pendingShowLink.load() < 0; }))
                << "crossing " << crossed;
        }
    }
    setWindow (false);

    std::map<int, int> received;
    for (int i = 0; i < count; ++i)
    {
        const auto line = dump.next();
        ASSERT_TRUE (line.has_value()) << "only " << i << " firings arrived";
        // Quoted strings stay single tokens; tokens[2] is the message's first argument after the
        // address and type tag.
        const auto tokens = juce::StringArray::fromTokens (*line, " ", "\"");
        ++received[tokens[2].getIntValue()];
    }
    // The predicate is never true, so this just pumps the message loop for 300 ms.
    pumpUntil ([]
               { return false; },
               300); // ticks that might still fire something
    // Any line beyond the first count means some section was sent more than once.
    EXPECT_FALSE (dump.next (200).has_value()) << "a section fired twice";

    ASSERT_EQ (received.size(), (size_t) count);
    for (const auto& [number, times] : received)
        EXPECT_EQ (times, 1) << "section number " << number;
    EXPECT_EQ (received.begin()->first, 1);
    EXPECT_EQ (received.rbegin()->first, count);
    p->setPlayHead (nullptr);
}

//==============================================================================
TEST_F (ShowTimingTest, AProgramChangeWhilePlayingStillSoundsTheNewSongsFirstCue)
{
    auto p = makeProcessor();
    // Song B's Verse cue (4 lead beats at 120 BPM) starts at 2.0 s, while the
    // switch to it is still being assembled.
    songsOf (*p) = { Song { "A", { section ("Intro", 20.0) } }, Song { "B", { section ("Verse", 4.0) } } };
    setMarkers (*p, songsOf (*p)[0].markers);
    p->prepareToPlay (rate, block);

    std::atomic<bool> assembling { false };
    onDecode = [&]
    {
        assembling = true;
        // The 150 ms sleep makes assembling song B overlap the blocks that follow the program
        // change.
        juce::Thread::sleep (150); // a slow disk
    };

    std::atomic<bool> done { false };
    std::atomic<float> loudestAfterSwitch { 0.0f };
    std::thread audio ([&]
                       {
        juce::MidiBuffer programChange;
        programChange.addEvent (juce::MidiMessage::programChange (1, 1), 0);
        // The program change goes in the block at 1.95 s; t accumulates rounding error, hence the
        // 1e-6 tolerance below.
        for (double t = 1.9; t < 2.6; t += block / rate)
        {
            const float level = playBlock (*p, t, 120.0, std::abs (t - 1.95) < 1e-6 ? programChange : juce::MidiBuffer());
            if (p->getSession().getActiveSongIndex() == 1)
                loudestAfterSwitch = juce::jmax (loudestAfterSwitch.load(), level);
            // The 10 ms sleep keeps the blocks near real time, so the slow decode is still running
            // when 2.0 s passes.
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }
        done = true; });

    // The main thread pumps messages while the audio thread plays, for at most 10 s.
    pumpUntil ([&]
               { return done.load(); },
               10000);
    audio.join();

    ASSERT_TRUE (assembling.load());
    EXPECT_EQ (p->getSession().getActiveSongIndex(), 1);
    // lastCueIndex 0 is the one marker of song B.
    EXPECT_EQ (p->getSession().signals().lastCueIndex.load(), 0) << "the Verse cue started";
    EXPECT_NEAR (loudestAfterSwitch.load(), 0.5f * 0.8f, 1e-4) << "and sounded";
    p->setPlayHead (nullptr);
}

//==============================================================================
TEST_F (ShowTimingTest, ASkippedBlockStillStartsItsCueAndFiresItsCrossing)
{
    struct Case
    {
        const char* what;
        double after;      ///< where the play head is in the block after the skipped one
        bool coveredStart; ///< the cue starting at 1.0 s (inside the skipped block) starts
        bool crossed;      ///< the section at 1.005 s (inside the skipped block) fires
    };

    const Case cases[] = {
        { "played on through the skipped block", 1.01, true, true },
        { "jumped forward instead", 6.0, false, false },
    };

    for (const auto& c : cases)
    {
        auto p = makeProcessor();
        p->prepareToPlay (rate, block);
        // 96000 samples is 2 s at 48000 Hz, so the cue marked at 3.0 s starts at 1.0 s, inside the
        // block at 1.00 s.
        setMarkers (*p, { readyMarker ("Cue", 3.0, 96000), section ("Bridge", 1.005) });

        playBlock (*p, 0.98);
        playBlock (*p, 0.99);
        {
            // While the cue lock is held, the block at 1.00 s renders silence, standing in for a
            // block the processor could not play.
            const juce::SpinLock::ScopedLockType busy (cueLockOf (*p)); // the show is being swapped
            EXPECT_FLOAT_EQ (playBlock (*p, 1.00), 0.0f);
        }
        playBlock (*p, c.after);

        const auto voices = p->getSession().getVoices();
        EXPECT_EQ (voices.size(), c.coveredStart ? 1u : 0u) << c.what;
        if (c.coveredStart && ! voices.empty())
        {
            // One block past the 1.0 s start means the voice has been advanced by the skipped
            // block's 480 samples as well as its own.
            EXPECT_EQ (voices[0].position, block) << c.what << ": in time, as if the skipped block had played";
        }

        // Bridge is marker index 1, and -1 means no section has been crossed.
        EXPECT_EQ (p->getSession().signals().currentSection.load(), c.crossed ? 1 : -1) << c.what;
        if (c.crossed)
        {
            EXPECT_TRUE (pumpUntil ([&]
                                    { return firings (*p, "Bridge") == 1; }))
                << c.what;
        }
        p->setPlayHead (nullptr);
    }
}

//==============================================================================
TEST_F (ShowTimingTest, ATempoRampReTimesTheMarkers)
{
    auto p = makeProcessor();
    auto m = section ("Verse", 8.0);
    // The ramp expects the marker's position to scale with the tempo ratio: 8.0 × 120 / 100 = 9.6
    // s.
    m.bars = 4.0;
    setMarkers (*p, { m });
    p->prepareToPlay (rate, block);

    // 120 to 100 BPM over four bars, each block a little slower than the last
    // (far less than the re-timing threshold), the timer running meanwhile.
    const int blocks = 800;
    // 801 blocks take the tempo from 120 down to exactly 100, changing by 0.025 BPM per block.
    for (int i = 0; i <= blocks; ++i)
    {
        playBlock (*p, i * block / rate, 120.0 - 20.0 * i / blocks);
        // A service call every fourth block stands in for the processor's timer running during the
        // ramp.
        if (i % 4 == 0)
            p->getSession().serviceRequests();
    }
    p->getSession().serviceRequests();

    EXPECT_NEAR (markersOf (*p)[0].position, 9.6, 1e-9);
    EXPECT_DOUBLE_EQ (markersOf (*p)[0].bpm, 100.0);
    EXPECT_DOUBLE_EQ (p->getSession().signals().markersTimedAtBpm.load(), 100.0);
    // Once the ramp has been re-timed, no tempo change is left pending.
    EXPECT_FALSE (p->getSession().signals().bpmChanged.load());
    p->setPlayHead (nullptr);
}

//==============================================================================
TEST_F (ShowTimingTest, ASlaveWithAPlayingHostFiresOncePerMasterCue)
{
    auto p = makeProcessor();
    p->prepareToPlay (rate, block);
    setMarkers (*p, { section ("Verse", 0.5), section ("Chorus", 1.0) });
    p->getSync().setSlave (true);

    for (double t = 0.0; t < 1.2; t += block / rate)
        playBlock (*p, t);
    // Both sections are crossed by the slave's own host, yet each should fire only once, in
    // response to the master's cue.
    EXPECT_GE (p->getSession().signals().currentSection.load(), 1) << "its own host crossed both";

    // The master's cues arrive for the same two sections.
    p->getSync().getClient().onCue ("Verse", "Set", 0);
    p->getSync().getClient().onCue ("Chorus", "Set", 1);
    ASSERT_TRUE (pumpUntil ([&]
                            { return p->getShowLinks().getLog().size() >= 2; }));
    // This pump gives any duplicate firing 200 ms to appear before the log is counted.
    pumpUntil ([]
               { return false; },
               200);

    EXPECT_EQ (firings (*p, "Verse"), 1);
    EXPECT_EQ (firings (*p, "Chorus"), 1);
    EXPECT_EQ (p->getShowLinks().getLog().size(), 2u);
    p->setPlayHead (nullptr);
}

//==============================================================================
TEST_F (ShowTimingTest, LoadingStateAssemblesOnceWithTheLoadedLeadBeats)
{
    juce::MemoryBlock saved;
    {
        auto source = makeProcessor();
        setMarkers (*source, { section ("Verse", 4.0) });
        // leadBeats is set through its normalised 0 to 1 value, as a host would set it.
        source->getParameters().getParameter ("leadBeats")->setValueNotifyingHost (source->getParameters().getParameter ("leadBeats")->convertTo0to1 (2.0f));
        source->getStateInformation (saved);
        source->setPlayHead (nullptr);
    }

    auto p = makeProcessor();
    p->prepareToPlay (rate, block);
    int decodes = 0;
    onDecode = [&]
    { ++decodes; };

    p->setStateInformation (saved.getData(), (int) saved.getSize());

    ASSERT_EQ (markersOf (*p).size(), 1u);
    EXPECT_FLOAT_EQ (p->getSession().getLeadBeats(), 2.0f);
    // Two lead beats at 120 BPM and 48000 Hz are 2 × 24000 samples.
    EXPECT_EQ (markersOf (*p)[0].cue.getNumSamples(), 2 * 24000) << "assembled with the loaded lead beats";
    const int decodesAfterLoad = decodes;

    // A second service pass should find nothing left to assemble and trigger no decode.
    const auto serviced = p->getSession().serviceRequests();
    EXPECT_FALSE (serviced.markersChanged) << "and not again on the next tick";
    EXPECT_EQ (decodes, decodesAfterLoad);
    p->setPlayHead (nullptr);
}

//==============================================================================
TEST_F (ShowTimingTest, AutoAdvanceStepsEachTargetThroughItsSlidesOnTheProcessorsTimer)
{
    OscDump dump;
    ASSERT_TRUE (dump.waitUntilListening()) << "oscdump (liblo-tools) did not start";

    auto p = makeProcessor();
    p->prepareToPlay (rate, block);

    auto verse = section ("Verse", 0.0);
    verse.showLink.autoDur = "1, 1, 1";
    // The -1 entries are left unset; target 1 starts at slide 10 rather than at the section
    // number.
    verse.showLink.osc = { -1, 10, -1, -1 }; // target 0: the section number; target 1: slide 10 on
    setMarkers (*p, { verse });

    for (int k = 0; k < 2; ++k)
    {
        OscTarget target;
        target.enabled = true;
        target.ip = "127.0.0.1";
        target.port = dump.getPort();
        // %d in each address is replaced by the slide number, which the parser below splits off
        // after the last slash.
        target.address = k == 0 ? "/screens/%d" : "/lyrics/%d";
        p->getShowLinks().setTarget (k, target);
    }
    ASSERT_EQ (p->getActiveEditor(), nullptr);

    // A quarter bar at a time, with a few master ticks at each position.
    for (double bar = 0.0; bar < 3.5; bar += 0.25)
    {
        // With bars kept at half the position in seconds, bar × 2.0 is the time in seconds.
        playBlock (*p, bar * 2.0);
        // After each quarter bar, 80 ms of message pumping lets the timer tick.
        pumpUntil ([]
                   { return false; },
                   80);
    }

    std::map<juce::String, juce::StringArray> received;
    while (const auto line = dump.next (300))
    {
        const auto address = line->upToFirstOccurrenceOf (" ", false, false);
        if (address.startsWith ("/composition"))
            continue; // the tempo message that follows each firing
        received[address.upToLastOccurrenceOf ("/", false, false)].add (address.fromLastOccurrenceOf ("/", false, false));
    }

    // The section fires, then auto-advance sends its first slide again and
    // one more slide per bar.
    EXPECT_EQ (received["/screens"].joinIntoString (" "), "1 1 2 3");
    // The /lyrics target follows the same sequence, offset by its starting slide of 10.
    EXPECT_EQ (received["/lyrics"].joinIntoString (" "), "10 10 11 12");
    p->setPlayHead (nullptr);
}

//==============================================================================
TEST_F (ShowTimingTest, ARemovalRequestIsCarriedOutOnTheProcessorsTimer)
{
    auto p = makeProcessor();
    p->prepareToPlay (rate, block);
    setMarkers (*p, { section ("Intro", 0.0), section ("Verse", 4.0), section ("Outro", 8.0) });

    std::vector<bool> changes;
    p->getSync().onMarkerListChanged = [&] (bool songDisplayToo)
    { changes.push_back (songDisplayToo); };

    // Index 1 is Verse, so Intro and Outro remain.
    p->getSync().getPositionFiring().requestMarkerRemoval (1);
    ASSERT_TRUE (pumpUntil ([&]
                            { return ! changes.empty(); }));
    EXPECT_EQ (p->getSession().getMarkers().size(), 2u);
    EXPECT_EQ (p->getSession().getMarkers()[1].name, "Outro");

    // An index that names no marker changes nothing but still refreshes the list.
    p->getSync().getPositionFiring().requestMarkerRemoval (7);
    ASSERT_TRUE (pumpUntil ([&]
                            { return changes.size() == 2; }));
    EXPECT_EQ (p->getSession().getMarkers().size(), 2u);

    p->getSync().getPositionFiring().requestMarkerRemoval (PositionFiring::refreshRequest);
    ASSERT_TRUE (pumpUntil ([&]
                            { return changes.size() == 3; }));
    // Only the refresh request passes true for songDisplayToo; both removals pass false.
    EXPECT_EQ (changes, (std::vector<bool> { false, false, true }));
    p->setPlayHead (nullptr);
}
