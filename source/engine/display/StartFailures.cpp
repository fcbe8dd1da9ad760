#include "StartFailures.h"

namespace vexora::display
{

StatusLine startFailureLine (const juce::StringArray& failures)
{
    return { failures.joinIntoString ("; "), statuscolours::red };
}

juce::String crewAddressText (const juce::String& url, const juce::String& crewFailure)
{
    if (url.isNotEmpty())
        return url;

    return crewFailure.isNotEmpty() ? crewFailure : juce::String ("http server starting...");
}

std::optional<StatusLine> StartFailureWatch::update (const juce::StringArray& failures)
{
    if (failures == told)
        return std::nullopt;

    told = failures;

    if (failures.isEmpty())
        return StatusLine { "Network services running again", statuscolours::accent };

    return startFailureLine (failures);
}

} // namespace vexora::display
