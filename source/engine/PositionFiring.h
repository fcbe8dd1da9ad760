#pragma once

#include "model/LiveState.h"

#include <atomic>
#include <vector>

namespace vexora
{

//==============================================================================
/**
    Show links fired by timeline position on a master, on every master tick:
    after a transport jump, when a new section is reached, ahead of a marker
    by its pickup, at a bar a GO asked for. Also holds the marker removal the
    window asks for, carried out on the next request tick.

    Each section fires once per pass. The show-link thread fires crossings
    with the least delay; this tick claims a section through the same
    LiveSignals record before it fires one, so whichever comes first fires
    it and the other does not. A pickup marks its section fired early, so
    the show-link thread drops that section's crossing.

    Pure logic over the audio thread's signals: tick returns what to do, in
    order, and the caller does the firing. Message thread, except where noted.
*/
class PositionFiring
{
public:
    explicit PositionFiring (LiveSignals& signals);

    /** What the tick needs of a marker. */
    struct MarkerTiming
    {
        double bars = 0.0;   ///< zero-based bars
        float pickup = 0.0f; ///< beats ahead of the marker its show link fires
        bool passed = false; ///< its position was crossed in this pass: the crossing fires it
    };

    /** One thing the tick does, in the order given. */
    struct Action
    {
        enum class Kind
        {
            resetSteps, ///< start auto-advance afresh
            fire,       ///< fire the marker's show link
        };

        Kind kind = Kind::fire;
        int index = -1;

        bool operator== (const Action& other) const noexcept { return kind == other.kind && index == other.index; }
    };

    /** Fires by position once, at the bar, tempo and section the audio thread
        last published. Auto-advance, which comes after, is the caller's. */
    std::vector<Action> tick (const std::vector<MarkerTiming>& markers);

    //==============================================================================
    // What the window asks for.

    enum class GoResult
    {
        nothing,   ///< the index names no marker
        scheduled, ///< the cue starts at the next bar, the show link when its lead-in has passed
        fireNow,   ///< no timeline position yet: the caller fires the show link at once
    };

    /** GO on a marker row: with a timeline position, starts the marker's cue
        at the next bar and schedules its show link for when the lead-in has
        passed; without one, asks the caller to fire at once. */
    GoResult scheduleGo (int markerIndex, int numMarkers, float leadBeats);

    /** The show link GO scheduled, as (bar, index); (-1, -1) when none. */
    double getScheduledShowLinkBar() const noexcept { return scheduledShowLinkBar.load(); }
    int getScheduledShowLinkIndex() const noexcept { return scheduledShowLinkIndex.load(); }

    /** Asks for marker i to be removed on the next request tick; refreshRequest
        asks only for the window's lists to be redrawn. Any thread. */
    void requestMarkerRemoval (int index) noexcept { pendingMarkerRemoval.exchange (index); }
    static constexpr int refreshRequest = -2;

    /** Takes the pending removal request (-1 when none). */
    int takeMarkerRemoval() noexcept { return pendingMarkerRemoval.exchange (-1); }

    /** After marker i was removed: the sections this tick remembers, and a
        show link GO scheduled, follow their markers down (the removed
        marker's are forgotten). */
    void markerRemoved (int index) noexcept;

    //==============================================================================
    int getFiredSection() const noexcept { return firedSection; }
    int getPickupSection() const noexcept { return pickupSection; }
    double getLastTickBar() const noexcept { return lastTickBar; }

    /** Forward moves larger than this many bars between two ticks are jumps. */
    static double forwardJumpLimit (double bpm, int beatsPerBar) noexcept;
    /** Backward moves larger than this many bars are jumps. */
    static constexpr double backwardJumpLimit = 0.3;

private:
    /** Claims a section as the current one; false when it has fired already. */
    bool claim (int index) noexcept;

    LiveSignals& signals;

    int firedSection = -1;    ///< marker fired last as the current section
    int seenSection = -1;     ///< the audio thread's current section at the previous tick
    int pickupSection = -1;   ///< marker fired early by its pickup
    double lastTickBar = 0.0; ///< the bar at the previous tick

    std::atomic<double> scheduledShowLinkBar { -1.0 };
    std::atomic<int> scheduledShowLinkIndex { -1 };
    std::atomic<int> pendingMarkerRemoval { -1 };
};

} // namespace vexora
