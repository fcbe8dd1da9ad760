/*
 * Converts between the stage-control form's typed text and StageControlSettings, and builds the
 * status line shown under the fields. read checks the port, then the passcode, then the PIN, and
 * stops at the first problem it finds; show turns settings back into field text.
 */
#include "StageControlForm.h"

namespace vexora::stagecontrolform
{

std::optional<StageControlSettings> read (const Typed& typed, juce::String& problem)
{
    StageControlSettings s;
    s.oscEnabled = typed.oscEnabled;

    const auto port = typed.port.trim();
    // Digits only and at most five of them, then 1 to 65535: "0" and "70000" fail, and " 8767 "
    // passes after trimming.
    if (! port.containsOnly ("0123456789") || port.isEmpty() || port.length() > 5 || port.getIntValue() < 1 || port.getIntValue() > 65535)
    {
        problem = "The OSC port must be a number from 1 to 65535";
        return std::nullopt;
    }
    s.oscPort = port.getIntValue();

    s.oscPasscode = typed.passcode.trim();
    if (s.oscPasscode.length() > maxPasscodeLength)
    {
        problem = "The passcode is longer than " + juce::String (maxPasscodeLength) + " characters";
        return std::nullopt;
    }

    s.mdPin = typed.pin.trim();
    // An empty PIN is allowed and leaves the MD view off; otherwise the PIN must be all digits
    // within the length limits.
    if (s.mdPin.isNotEmpty() && (! s.mdPin.containsOnly ("0123456789") || s.mdPin.length() < minPinLength || s.mdPin.length() > maxPinLength))
    {
        problem = "The PIN must be " + juce::String (minPinLength) + " to " + juce::String (maxPinLength) + " digits";
        return std::nullopt;
    }

    return s;
}

Typed show (const StageControlSettings& s)
{
    return { s.oscEnabled, juce::String (s.oscPort), s.oscPasscode, s.mdPin };
}

juce::String status (const StageControlSettings& s, const juce::String& startFailure)
{
    // A start failure replaces the whole line, but only while OSC is switched on.
    if (s.oscEnabled && startFailure.isNotEmpty())
        return startFailure;

    const auto osc = s.oscEnabled ? "OSC control on port " + juce::String (s.oscPort) + (s.oscPasscode.isNotEmpty() ? " (passcode set)" : " (no passcode)")
                                  : juce::String ("OSC control off");
    const auto md = s.mdPin.isNotEmpty() ? juce::String ("MD view on (PIN set)") : juce::String ("MD view off (no PIN)");
    return osc + juce::String::fromUTF8 (" \xc2\xb7 ") + md;
}

} // namespace vexora::stagecontrolform
