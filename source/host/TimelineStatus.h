#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace vexora::timeline
{

/** The line shown while the standalone app has no timeline to follow. */
extern const char* const noTimelineText;

/** Describes the timeline the standalone app follows. The app registers one
    for as long as it runs. */
class StatusSource
{
public:
    virtual ~StatusSource() = default;

    /** [message thread] One line: where the play position comes from. */
    virtual juce::String describeTimeline() const = 0;
};

/** [message thread] Registers the app's source; nullptr removes it. */
void setStandaloneSource (const StatusSource* source);

/** [message thread] The line a window shows about its timeline. Empty inside
    a plug-in host, whose play head is the timeline; in the standalone app what
    its registered source says, or noTimelineText when none is registered. */
juce::String statusText (juce::AudioProcessor::WrapperType wrapperType);

} // namespace vexora::timeline
