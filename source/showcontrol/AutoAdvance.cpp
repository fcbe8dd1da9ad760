/*
 * Turns a section's comma-separated auto-advance durations into bar offsets from the section's
 * position, shifted earlier by the pickup. stepAt then maps a position within the section to the
 * last step whose offset has been reached.
 */
#include "AutoAdvance.h"

namespace vexora::autoadvance
{

Schedule schedule (const juce::String& autoDur, float pickupBeats, int beatsPerBar)
{
    Schedule s;
    // A beatsPerBar below 1 is treated as 1, so the division cannot be by zero.
    const auto beats = (float) juce::jmax (1, beatsPerBar);
    s.start = -pickupBeats / beats;

    float offset = s.start;
    for (const auto& token : juce::StringArray::fromTokens (autoDur, ",", ""))
    {
        const float v = token.trim().getFloatValue();
        // Zero, negative and unparsable tokens are skipped. For example, "2,x,1.5" with a 2-beat
        // pickup in 4/4 gives start −0.5 and offsets {−0.5, 1.5}.
        if (! (v > 0.0f))
            continue;

        s.offsets.push_back (offset);
        offset += v;
    }

    return s;
}

std::optional<int> stepAt (const Schedule& s, double rel)
{
    // A tolerance of 0.01 bar means a position just before the start still maps to step 0, because
    // the clamp below lifts a count of 0 to 0.
    if (s.offsets.empty() || rel < (double) s.start - 0.01)
        return std::nullopt;

    const auto relF = (float) rel;
    int count = 0;
    for (auto offset : s.offsets)
        if (offset <= relF)
            ++count;

    return juce::jlimit (0, (int) s.offsets.size() - 1, count - 1);
}

} // namespace vexora::autoadvance
