#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <vector>

namespace vexora::autoadvance
{

/** Where each step of a section's auto-advance list begins, in bars from the
    section's position: a pickup of p beats moves every step p / beats earlier.
    Tokens that are not positive numbers are skipped. */
struct Schedule
{
    float start = 0.0f;
    std::vector<float> offsets;
};

Schedule schedule (const juce::String& autoDur, float pickupBeats, int beatsPerBar);

/** The step due rel bars into the section, or nothing before the first step. */
std::optional<int> stepAt (const Schedule& schedule, double rel);

} // namespace vexora::autoadvance
