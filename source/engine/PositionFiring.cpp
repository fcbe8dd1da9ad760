#include "PositionFiring.h"

#include <cmath>

namespace vexora
{

PositionFiring::PositionFiring (LiveSignals& s)
    : signals (s)
{
}

double PositionFiring::forwardJumpLimit (double bpm, int beatsPerBar) noexcept
{
    return juce::jmax (bpm / 60.0 * 0.12 / (double) juce::jmax (1, beatsPerBar) * 4.0, 0.5);
}

bool PositionFiring::claim (int index) noexcept
{
    return signals.claimSection (signals.tagFor (index));
}

std::vector<PositionFiring::Action> PositionFiring::tick (const std::vector<MarkerTiming>& markers)
{
    // The bar first: the audio thread publishes it after the pass and section
    // it belongs to, so the claims below see that pass.
    const double p = signals.currentBar.load();
    const bool playing = signals.playing.load();
    const int cs = signals.currentSection.load();
    const int T = signals.beatsPerBar();
    const double B = signals.tempo();
    const auto n = (int) markers.size();

    std::vector<Action> actions;
    const auto fire = [&actions] (int index)
    { actions.push_back ({ Action::Kind::fire, index }); };
    const auto resetSteps = [&actions]
    { actions.push_back ({ Action::Kind::resetSteps, -1 }); };

    const double prev = lastTickBar;
    lastTickBar = p;

    if (! playing)
    {
        // A pass ends: sections, pickups included, may fire again in the next.
        firedSection = -1;
        seenSection = -1;
        pickupSection = -1;
        signals.firedEarly.store (-1);
        resetSteps();
    }
    else
    {
        // A jump fires the section the play head landed in, once.
        const double d = p - prev;
        if (d < -backwardJumpLimit || d > forwardJumpLimit (B, T))
        {
            int landed = -1;
            for (int k = n - 1; k >= 0; --k)
            {
                if (markers[(size_t) k].bars <= p)
                {
                    landed = k;
                    break;
                }
            }

            if (landed >= 0 && landed != firedSection)
            {
                firedSection = landed;
                pickupSection = -1;
                signals.firedEarly.store (-1);
                resetSteps();

                // A section crossed in this pass is its crossing's to fire
                // (done, or pending: then the claim decides who fires it).
                if (! markers[(size_t) landed].passed && claim (landed))
                    fire (landed);
            }
        }

        // A section reached since the last tick: the show-link thread
        // normally fired its crossing already; the claim fires it here only
        // if it has not.
        if (cs != seenSection)
        {
            seenSection = cs;

            if (cs >= 0 && cs < n && cs != firedSection)
            {
                firedSection = cs;

                if (pickupSection == cs)
                    pickupSection = -1; // fired early; its crossing is dropped
                else if (claim (cs))
                    fire (cs);
            }
        }

        // At most one pickup per tick: fire the section early, and mark it so
        // that its crossing does not fire it again.
        for (int k = 0; k < n; ++k)
        {
            const auto& m = markers[(size_t) k];
            if (k == firedSection || k == pickupSection || ! (m.pickup > 0.0f) || ! (m.bars > p))
                continue;

            if (m.bars - (double) (m.pickup / (float) T) <= p)
            {
                pickupSection = k;
                signals.firedEarly.store (signals.tagFor (k));
                fire (k);
                break;
            }
        }
    }

    // A show link a GO scheduled, when its bar has come.
    if (scheduledShowLinkIndex.load() >= 0 && scheduledShowLinkBar.load() >= 0.0 && playing && p >= scheduledShowLinkBar.load())
    {
        const int index = scheduledShowLinkIndex.exchange (-1);
        scheduledShowLinkBar.exchange (-1.0);

        if (index >= 0 && index < n)
        {
            resetSteps();
            fire (index);
        }
    }

    return actions;
}

void PositionFiring::markerRemoved (int index) noexcept
{
    const auto follow = [index] (int value)
    { return value < 0 ? value : LiveSignals::indexAfterRemoval (value, index); };

    firedSection = follow (firedSection);
    seenSection = follow (seenSection);
    pickupSection = follow (pickupSection);

    if (const int scheduled = scheduledShowLinkIndex.load(); scheduled >= 0)
    {
        const int moved = follow (scheduled);
        scheduledShowLinkIndex.exchange (moved);
        if (moved < 0)
            scheduledShowLinkBar.exchange (-1.0);
    }
}

PositionFiring::GoResult PositionFiring::scheduleGo (int markerIndex, int numMarkers, float leadBeats)
{
    if (markerIndex < 0 || markerIndex >= numMarkers)
        return GoResult::nothing;

    const double bar = signals.currentBar.load();
    if (! (bar > 0.0))
        return GoResult::fireNow;

    const int timeSig = signals.hostTimeSig.load();
    const double cueBar = std::floor (bar) + 1.0;
    const double perBar = timeSig >= 2 ? (double) timeSig : 1.0;

    scheduledShowLinkBar.exchange (cueBar + (double) leadBeats / perBar);
    scheduledShowLinkIndex.exchange (markerIndex);
    signals.scheduledCueBar.exchange (cueBar);
    signals.scheduledCueIndex.exchange (markerIndex);
    return GoResult::scheduled;
}

} // namespace vexora
