#pragma once

#include "model/StageControlSettings.h"

#include <juce_core/juce_core.h>

#include <optional>

namespace vexora
{

//==============================================================================
/**
    What the stage-control fields of the ShowLink view mean: the typed port,
    passcode and PIN checked and turned into settings, and the status line
    under them. No window needed.
*/
namespace stagecontrolform
{
static constexpr int minPinLength = 4;
static constexpr int maxPinLength = 12;
static constexpr int maxPasscodeLength = 64;

struct Typed
{
    bool oscEnabled = false;
    juce::String port;
    juce::String passcode;
    juce::String pin;
};

/** The settings the fields ask for, or nothing with the reason in problem. */
std::optional<StageControlSettings> read (const Typed& typed, juce::String& problem);

/** The fields for settings. */
Typed show (const StageControlSettings& settings);

/** "OSC control on port 8767 (passcode set) · MD view on (PIN set)", or
        the start failure when the port could not be opened. */
juce::String status (const StageControlSettings& settings, const juce::String& startFailure);
} // namespace stagecontrolform

} // namespace vexora
