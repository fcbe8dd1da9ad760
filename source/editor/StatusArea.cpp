/*
 * Builds the panel's five labels once, lays them out at fixed pixel positions, and paints a
 * background with two captions and a rule. On each tick it reads the sync engine's live state and
 * the host time signature, then rewrites the crew address, timeline and position texts. It passes
 * the live state and the caller's clock to the next-cue tracker, whose name and countdown fill the
 * two large labels. The returned live-playing flag lets the owner choose how often to tick.
 */
#include "StatusArea.h"

#include "EditorStyle.h"
#include "engine/display/Palette.h"
#include "engine/display/Readability.h"
#include "engine/display/StartFailures.h"
#include "host/TimelineStatus.h"

namespace
{
namespace palette = vexora::palette;
namespace look = vexora::display::look;
} // namespace

StatusArea::StatusArea (TempolisAudioProcessor& p)
    : processorRef (p)
{
    using vexora::style::label;
    label (*this, nextCueLabel, "STANDING BY", look::standingBy.size, true, look::standingBy.colour);
    label (*this, countdownLabel, {}, 20.0f, true, palette::dimText, juce::Justification::centredRight);
    label (*this, positionLabel, "Bar --  |  Beat --  |  -- BPM", look::positionIdle.size, false, look::positionIdle.colour);
    label (*this, timelineLabel, {}, look::timeline.size, false, look::timeline.colour);
    // The address may still be empty at construction, so a placeholder shows until the first tick
    // replaces it with crewAddressText.
    const auto url = processorRef.getComms().getMobileURL();
    label (*this, mobileUrlLabel, url.isNotEmpty() ? url : juce::String ("http server starting..."), look::crewAddress.size, false, look::crewAddress.colour, juce::Justification::centredRight);
    // Long addresses and timeline texts are squeezed to 75% of their width before they are cut
    // short.
    mobileUrlLabel.setMinimumHorizontalScale (0.75f);
    timelineLabel.setMinimumHorizontalScale (0.75f);

    vexora::style::describe (timelineLabel, "Timeline", "Where the play position comes from.");
    vexora::style::describe (mobileUrlLabel, "Crew app", "The address the crew opens on their phones.");
}

void StatusArea::resized()
{
    const int w = getWidth();
    // The next-cue label leaves 230 px on the right for the 174 px countdown. For example, w = 600
    // puts the next cue at 16..386 and the countdown at 410..584, 16 px from the right edge.
    nextCueLabel.setBounds (16, 26, w - 230, 42);
    countdownLabel.setBounds (w - 190, 26, 174, 42);
    // The three text rows below the large labels use the full width minus a 16 px margin on each
    // side.
    positionLabel.setBounds (16, 70, w - 32, 22);
    timelineLabel.setBounds (16, 94, w - 32, 16);
    mobileUrlLabel.setBounds (16, 112, w - 32, 16);
}

void StatusArea::paint (juce::Graphics& g)
{
    vexora::style::drawPanel (g, getLocalBounds().toFloat(), 10.0f, palette::raised);
    // The captions sit in the 8..22 px strip above the large labels, which start at y 26.
    vexora::style::drawText (g, "NEXT CUE", { 16, 8, 90, 14 }, look::caption.size, true, look::caption.colour);
    vexora::style::drawText (g, "MOBILE", { getWidth() - 106, 8, 90, 14 }, look::caption.size, true, look::caption.colour, juce::Justification::centredRight);
    vexora::style::rule (g, 16, 66, getWidth() - 32, palette::border);
}

bool StatusArea::tick (juce::int64 nowMs)
{
    using vexora::style::show;
    const auto state = processorRef.getSync().getLiveState();
    // beatsPerBar is read atomically and only used by positionLine to split the position into bar
    // and beat.
    const int beatsPerBar = processorRef.getSession().signals().hostTimeSig.load();

    auto& comms = processorRef.getComms();
    // This is recomputed on every tick, so the address appears once the server is up, or its start
    // failure is shown instead.
    mobileUrlLabel.setText (vexora::display::crewAddressText (comms.getMobileURL(), comms.getServer().getStartFailure()), juce::dontSendNotification);
    timelineLabel.setText (vexora::timeline::statusText (processorRef.wrapperType), juce::dontSendNotification);

    show (positionLabel, vexora::display::positionLine (state, beatsPerBar));

    // The tracker keeps the hold of a started cue across ticks and times it by nowMs, so its
    // result depends on that clock moving forward between calls.
    const auto cueView = nextCue.update (state, nowMs);
    show (nextCueLabel, { cueView.name, cueView.nameColour });
    show (countdownLabel, { cueView.countdown, cueView.countdownColour });
    return state.livePlaying;
}
