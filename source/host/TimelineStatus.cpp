/*
 * Keeps the app's one registered status source in a file-scope pointer and turns it into the
 * window's timeline line; plug-in hosts get an empty line.
 */
#include "TimelineStatus.h"

namespace vexora::timeline
{

const char* const noTimelineText = "No timeline: start a JACK transport, or load the plug-in in your DAW";

namespace
{
const StatusSource* standaloneSource = nullptr; // [message thread]
} // namespace

void setStandaloneSource (const StatusSource* source)
{
    standaloneSource = source;
}

juce::String statusText (juce::AudioProcessor::WrapperType wrapperType)
{
    if (wrapperType != juce::AudioProcessor::wrapperType_Standalone)
        return {};

    // Before registration, or after the source is withdrawn, the fixed no-timeline text is shown.
    if (standaloneSource == nullptr)
        return noTimelineText;

    return standaloneSource->describeTimeline();
}

} // namespace vexora::timeline
