#pragma once

#include "engine/display/StatusDisplay.h"
#include "plugin/PluginProcessor.h"

#include <juce_gui_basics/juce_gui_basics.h>

//==============================================================================
/**
    The status panel: the next cue in large letters with its countdown, the
    play position, where the standalone's timeline comes from, and the crew
    app's address (or why it is off).
*/
class StatusArea : public juce::Component
{
public:
    static constexpr int preferredHeight = 134;

    explicit StatusArea (TempolisAudioProcessor&);

    void paint (juce::Graphics&) override;
    void resized() override;

    /** Follows the processor; nowMs is the clock the next-cue hold runs on.
        Returns whether the show is playing (the window then ticks faster). */
    bool tick (juce::int64 nowMs);

    juce::Label nextCueLabel, countdownLabel, positionLabel, timelineLabel, mobileUrlLabel;

private:
    TempolisAudioProcessor& processorRef;
    vexora::display::NextCueTracker nextCue; // the hold of a cue that started

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (StatusArea)
};
