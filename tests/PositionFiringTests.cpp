/*
 * Tests PositionFiring against a simulated timeline in which the audio thread's crossing
 * detection, the show-link thread's take of the crossing slot and the master tick all share one
 * LiveSignals. Timeline plays blocks of a sixteenth bar and ends a pass on a backward jump or a
 * stop. After each block it runs the show-link take and the tick in an order the case picks, and
 * records every firing with the bar it happened at. Table cases check that each section fires once
 * per pass whichever path gets there first. Further tests cover a stale crossing's generation tag,
 * Go scheduling with its lead-in, a stopped transport, removal requests and the forward jump
 * limit.
 */
#include "engine/PositionFiring.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace vexora;

namespace
{
/** One audio block per step, 1/16 bar long (exact in binary, far below the
    jump limit), at 120 BPM in 4/4. */
constexpr double step = 0.0625;
// At 120 BPM a beat lasts half a second, so half a second is one beat, 0.25 bar in 4/4; a block
// that starts more than this behind the previous one counts as a jump back.
constexpr double jumpBackBars = 0.25; // the audio thread's half second at 120 BPM

// One recorded firing; bars can be compared exactly because the step is binary-exact, so every
// block start lands on an exact value.
struct Firing
{
    double bar;
    int index;

    bool operator== (const Firing& other) const { return bar == other.bar && index == other.index; }
};

// Lets gtest print a Firing when an expectation fails.
std::ostream& operator<< (std::ostream& os, const Firing& f)
{
    return os << "(bar " << f.bar << ", marker " << f.index << ")";
}

/** The audio thread's part as plain steps over bars, the show-link thread's
    part as one take of the crossing slot, and the master tick, in an order
    the case picks: whoever comes first fires a crossing, and only once. */
struct Timeline
{
    LiveSignals signals;
    PositionFiring firing { signals };
    // Markers as the audio thread sees them; on each tick their passed flags are filled in from
    // the list below, and the stored copies are not changed.
    std::vector<PositionFiring::MarkerTiming> markers;
    // One flag per marker, set when a block crosses it and cleared only by endPass, so a marker is
    // crossed at most once per pass.
    std::vector<bool> passed;
    // Firings from both paths, in the order they happened, compared as a whole with the case's
    // expected list.
    std::vector<Firing> fired;
    // Start of the previous block; -1 means the first block can never read as a jump back.
    double lastBlock = -1.0;
    bool wasPlaying = false;
    // True runs the show-link take before the tick, false after it; every case is played both
    // ways.
    bool threadFirst = true;

    explicit Timeline (std::vector<PositionFiring::MarkerTiming> m)
        : markers (std::move (m))
        , passed (markers.size(), false)
    {
    }

    // Starts a new pass: crossings are cleared, the shared pass number goes up and no section is
    // current any more.
    void endPass()
    {
        std::fill (passed.begin(), passed.end(), false);
        signals.passNumber.fetch_add (1);
        signals.currentSection = -1;
    }

    /** One audio block covering [t0, t0 + step). */
    void block (double t0)
    {
        // Example: after playTo (0.0, 40.0) the last block starts at 39.9375; a block at 8 lies
        // below 39.6875 and so ends the pass.
        if (t0 < lastBlock - jumpBackBars)
            endPass();

        for (size_t k = 0; k < markers.size(); ++k)
        {
            // A marker at bar b is crossed by the block whose half-open span holds b; b = 4.0 is
            // crossed by the block starting at 4.0, not by the one ending there.
            if (! passed[k] && t0 <= markers[k].bars && markers[k].bars < t0 + step)
            {
                passed[k] = true;
                signals.currentSection = (int) k;
                // Posts the crossing, tagged for this marker, in the slot that either the
                // show-link thread or the tick may take first.
                signals.pendingShowLink = signals.tagFor ((int) k);
            }
        }

        lastBlock = t0;
        wasPlaying = true;
        signals.playing = true;
        // The block's start becomes the current bar, which is the bar recorded for any firing that
        // follows this block.
        signals.currentBar = t0;
        afterBlock();
    }

    void stopped()
    {
        // Only a stop that follows playing ends the pass, so repeated stops do not raise the pass
        // number again.
        if (wasPlaying)
            endPass();
        wasPlaying = false;
        signals.playing = false;
        afterBlock();
    }

    // Runs the show-link take and the master tick in the order threadFirst picks, so the case
    // shows whether a crossing fires twice when both paths see it.
    void afterBlock()
    {
        if (threadFirst)
            showLinkThread();
        tick();
        if (! threadFirst)
            showLinkThread();
    }

    void showLinkThread()
    {
        // A negative tag means nothing is waiting; otherwise the tag is decoded back into the
        // marker index it was posted for.
        const auto tag = signals.takeCrossingToFire();
        if (tag >= 0)
            fired.push_back ({ signals.currentBar.load(), LiveSignals::sectionIndex (tag) });
    }

    void tick()
    {
        // Works on a copy so the passed flags reflect this moment's crossings while the stored
        // markers keep their defaults.
        auto timings = markers;
        for (size_t k = 0; k < timings.size(); ++k)
            timings[k].passed = passed[k];

        for (const auto& action : firing.tick (timings))
            if (action.kind == PositionFiring::Action::Kind::fire)
                fired.push_back ({ signals.currentBar.load(), action.index });
    }

    void playTo (double from, double to)
    {
        // Runs blocks from from up to but not including to; playTo (0.0, 10.0) starts its last
        // block at 9.9375, with no drift because the step is exact.
        for (double t = from; t < to; t += step)
            block (t);
    }
};

// Markers at the given bars, each with no pickup.
std::vector<PositionFiring::MarkerTiming> at (std::initializer_list<double> bars)
{
    std::vector<PositionFiring::MarkerTiming> m;
    for (auto b : bars)
        m.push_back ({ b, 0.0f });
    return m;
}
} // namespace

//==============================================================================
TEST (PositionFiring, EachSectionFiresOncePerPassWhicheverPathComesFirst)
{
    struct Case
    {
        const char* what;
        std::vector<PositionFiring::MarkerTiming> markers;
        std::function<void (Timeline&)> play;
        std::vector<Firing> expected;
    };

    auto withPickup = at ({ 0.0, 16.0 });
    // A pickup of 2 beats is half a bar in 4/4, so the marker at 16 is due at 15.5.
    withPickup[1].pickup = 2.0f;

    const Case cases[] = {
        { "straight through: every crossing once, at its bar",
          at ({ 0.0, 4.0, 8.0 }),
          [] (Timeline& t)
          { t.playTo (0.0, 10.0); },
          { { 0.0, 0 }, { 4.0, 1 }, { 8.0, 2 } } },
        { "loop from bar 40 back to 8 fires the marker at or before bar 8 once, then plays on",
          at ({ 0.0, 6.0, 16.0, 32.0 }),
          [] (Timeline& t)
          {
              // Plays through all four markers, then jumps back; the block at 8 starts a new pass
              // inside the section that begins at 6, which the expectation fires once at bar 8.
              t.playTo (0.0, 40.0);
              t.playTo (8.0, 20.0);
          },
          { { 0.0, 0 }, { 6.0, 1 }, { 16.0, 2 }, { 32.0, 3 }, { 8.0, 1 }, { 16.0, 2 } } },
        { "a loop landing exactly on a marker: its crossing and the jump fire it once",
          at ({ 0.0, 8.0, 16.0 }),
          [] (Timeline& t)
          {
              // The block at 8 both crosses marker 1 and lands after the jump back; the
              // expectation lists marker 1 only once.
              t.playTo (0.0, 20.0);
              t.playTo (8.0, 10.0);
          },
          { { 0.0, 0 }, { 8.0, 1 }, { 16.0, 2 }, { 8.0, 1 } } },
        { "a pickup of 2 beats before bar 16 fires at 15.5 and nothing more at 16",
          withPickup,
          [] (Timeline& t)
          { t.playTo (0.0, 18.0); },
          { { 0.0, 0 }, { 15.5, 1 } } },
        { "a forward jump fires the section it lands in once; the next crossing fires as usual",
          at ({ 0.0, 8.0, 16.0 }),
          [] (Timeline& t)
          {
              // Playing stops at the block starting 1.9375 and resumes at 10, far beyond the
              // forward limit, so section 1, which holds bar 10, fires there and marker 16 later
              // fires on its own crossing.
              t.playTo (0.0, 2.0);
              t.playTo (10.0, 17.0);
          },
          { { 0.0, 0 }, { 10.0, 1 }, { 16.0, 2 } } },
        { "a jump before the first marker fires nothing",
          at ({ 4.0, 8.0 }),
          [] (Timeline& t)
          {
              // The first block lands at 6, inside the section from 4, which fires there; the jump
              // back to 1 starts a new pass before any marker and fires nothing.
              t.playTo (6.0, 7.0);
              t.playTo (1.0, 2.0);
          },
          { { 6.0, 0 } } },
        { "stop and play again: a new pass fires every section again, pickups included",
          withPickup,
          [] (Timeline& t)
          {
              // The last block starts at 15.6875, after the pickup fired at 15.5; stopping there
              // ends the pass, so the replay fires both sections again.
              t.playTo (0.0, 15.75);
              t.stopped();
              t.playTo (0.0, 17.0);
          },
          { { 0.0, 0 }, { 15.5, 1 }, { 0.0, 0 }, { 15.5, 1 } } },
    };

    for (const auto& c : cases)
    {
        // Both orders must give the same list, which shows that whichever path takes a crossing
        // first, it fires only once.
        for (const bool threadFirst : { true, false })
        {
            Timeline t (c.markers);
            t.threadFirst = threadFirst;
            c.play (t);
            EXPECT_EQ (t.fired, c.expected) << c.what << (threadFirst ? " (show-link thread first)" : " (master tick first)");
        }
    }
}

TEST (PositionFiring, ACrossingFromBeforeTheMarkersChangedIsDropped)
{
    LiveSignals signals;
    // A crossing for marker 2 is posted under the current marker generation, which is then moved
    // on before anyone takes the crossing.
    signals.pendingShowLink = signals.tagFor (2);
    const auto generation = LiveSignals::sectionGeneration (signals.pendingShowLink.load());

    signals.markerGeneration.fetch_add (1); // a song switch swapped other markers in

    const auto tag = signals.takeCrossingToFire();
    ASSERT_GE (tag, 0) << "the slot still hands it over...";
    EXPECT_FALSE (LiveSignals::sameGeneration (LiveSignals::sectionGeneration (tag), signals.markerGeneration.load()))
        << "...tagged with the markers it was crossed in, which the firing compares";
    EXPECT_TRUE (LiveSignals::sameGeneration (LiveSignals::sectionGeneration (tag), generation));
    EXPECT_EQ (LiveSignals::sectionIndex (tag), 2);
}

TEST (PositionFiring, GoSchedulesTheCueAtTheNextBarAndItsShowLinkAfterTheLeadIn)
{
    struct Case
    {
        double bar;
        int timeSig;
        float leadBeats;
        int index;
        PositionFiring::GoResult result;
        double cueBar, showLinkBar;
    };

    // At 7.3 in 4/4 the cue falls on bar 8; a 4-beat lead is one bar, so the show link falls at 9,
    // and a 2-beat lead at 8.5. With one beat per bar, 2 beats are 2 bars: cue 4, link 6. Indices
    // 2 and -1 lie outside 0..1 and schedule nothing; at bar 0, index 1 expects fireNow with both
    // bars left at -1.
    const Case cases[] = {
        { 7.3, 4, 4.0f, 1, PositionFiring::GoResult::scheduled, 8.0, 9.0 },
        { 7.3, 4, 2.0f, 1, PositionFiring::GoResult::scheduled, 8.0, 8.5 },
        { 3.0, 1, 2.0f, 0, PositionFiring::GoResult::scheduled, 4.0, 6.0 },
        { 0.0, 4, 4.0f, 1, PositionFiring::GoResult::fireNow, -1.0, -1.0 },
        { 7.3, 4, 4.0f, 2, PositionFiring::GoResult::nothing, -1.0, -1.0 },
        { 7.3, 4, 4.0f, -1, PositionFiring::GoResult::nothing, -1.0, -1.0 },
    };

    for (const auto& c : cases)
    {
        LiveSignals signals;
        signals.currentBar = c.bar;
        signals.hostTimeSig = c.timeSig;
        PositionFiring firing (signals);

        EXPECT_EQ (firing.scheduleGo (c.index, 2, c.leadBeats), c.result) << c.bar << " " << c.index;
        EXPECT_DOUBLE_EQ (signals.scheduledCueBar.load(), c.cueBar);
        EXPECT_DOUBLE_EQ (firing.getScheduledShowLinkBar(), c.showLinkBar);
    }

    // Played: the show link scheduled at 7.3 fires on the first tick at or
    // after bar 9, once, and starts auto-advance afresh.
    Timeline t (at ({ 0.0, 16.0 }));
    // Blocks up to 7.25 give the timeline a position; the bar is then set to 7.3 so the Go matches
    // the first table row, with the show link at 9.
    t.playTo (0.0, 7.3125);
    t.signals.currentBar = 7.3;
    ASSERT_EQ (t.firing.scheduleGo (1, 2, 4.0f), PositionFiring::GoResult::scheduled);

    // Bars advance in exact steps from 7.3125, so 9.0 is hit exactly and only that tick may return
    // actions.
    for (double bar = 7.3125; bar < 10.0; bar += step)
    {
        t.signals.currentBar = bar;
        t.signals.playing = true;
        const auto actions = t.firing.tick (t.markers);
        if (bar == 9.0)
            EXPECT_EQ (actions,
                       (std::vector<PositionFiring::Action> { { PositionFiring::Action::Kind::resetSteps, -1 },
                                                              { PositionFiring::Action::Kind::fire, 1 } }));
        else
            EXPECT_TRUE (actions.empty()) << "bar " << bar;
    }

    // Once fired, no show link stays scheduled.
    EXPECT_EQ (t.firing.getScheduledShowLinkIndex(), -1);
}

TEST (PositionFiring, StoppedTransportStartsAutoAdvanceAfreshAndKeepsAScheduledLinkWaiting)
{
    LiveSignals signals;
    signals.currentBar = 3.0;
    signals.hostTimeSig = 4;
    PositionFiring firing (signals);
    // At bar 3 in 4/4 with a 4-beat lead the link is scheduled, as in the Go test.
    ASSERT_EQ (firing.scheduleGo (0, 1, 4.0f), PositionFiring::GoResult::scheduled);

    signals.playing = false;
    signals.currentBar = 6.0;
    // A tick while stopped yields only resetSteps, even though bar 6 is past the scheduled link.
    EXPECT_EQ (firing.tick ({ { 0.0, 0.0f } }), (std::vector<PositionFiring::Action> { { PositionFiring::Action::Kind::resetSteps, -1 } }));
    EXPECT_EQ (firing.getScheduledShowLinkIndex(), 0) << "a scheduled link waits for playing";
    EXPECT_EQ (firing.getFiredSection(), -1);
}

TEST (PositionFiring, RemovalRequestsAreTakenOnceAndTheLatestWins)
{
    LiveSignals signals;
    PositionFiring firing (signals);

    // An empty slot reads -1; a later request overwrites an earlier one, and taking it empties the
    // slot again.
    EXPECT_EQ (firing.takeMarkerRemoval(), -1);
    firing.requestMarkerRemoval (3);
    firing.requestMarkerRemoval (1);
    EXPECT_EQ (firing.takeMarkerRemoval(), 1);
    EXPECT_EQ (firing.takeMarkerRemoval(), -1);

    // The refresh request travels through the same slot as an index.
    firing.requestMarkerRemoval (PositionFiring::refreshRequest);
    EXPECT_EQ (firing.takeMarkerRemoval(), PositionFiring::refreshRequest);
}

TEST (PositionFiring, ForwardJumpLimit)
{
    // At 120 BPM in 4/4 the limit is 0.5 bar; at 300 BPM the test expects 0.6, within rounding.
    EXPECT_DOUBLE_EQ (PositionFiring::forwardJumpLimit (120.0, 4), 0.5);
    EXPECT_NEAR (PositionFiring::forwardJumpLimit (300.0, 4), 0.6, 1e-12);
    EXPECT_GT (PositionFiring::forwardJumpLimit (120.0, 4), 0.016 * 2) << "a normal tick is no jump";
}
