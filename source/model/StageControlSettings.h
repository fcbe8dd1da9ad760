#pragma once

#include <juce_core/juce_core.h>

namespace vexora
{

//==============================================================================
/** How control surfaces and the bandleader's phone may drive the show. The
    passcode and the PIN are secrets: saved with the state, never logged,
    never sent to a phone. */
struct StageControlSettings
{
    static constexpr int defaultOscPort = 8767;

    bool oscEnabled = false; ///< the OSC control port is closed until turned on
    int oscPort = defaultOscPort;
    juce::String oscPasscode; ///< "" accepts every sender
    juce::String mdPin;       ///< "" keeps the bandleader's control view off

    bool operator== (const StageControlSettings& o) const
    {
        return oscEnabled == o.oscEnabled && oscPort == o.oscPort && oscPasscode == o.oscPasscode && mdPin == o.mdPin;
    }
    bool operator!= (const StageControlSettings& o) const { return ! (*this == o); }
};

} // namespace vexora
