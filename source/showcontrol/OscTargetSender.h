#pragma once

#include "model/ShowModel.h"

#include <juce_osc/juce_osc.h>

#include <optional>

namespace vexora
{

//==============================================================================
/**
    The OSC side of one show-control target. Builds the message a section sends
    from the target's address template and sends it over the target's own
    sender. The show-link thread and the message thread both fire targets, so
    every use of the sender is serialised here.
*/
class OscTargetSender
{
public:
    OscTargetSender() = default;

    /** The address a template gives: every "%d" replaced by the cue number, or
        else every "%s" by the section name with spaces as underscores. Nothing
        when the result is not a valid OSC address (empty, no leading "/",
        a space, "#", anything outside printable ASCII). */
    static std::optional<juce::OSCAddressPattern> addressFor (const juce::String& addressTemplate,
                                                              int cueNumber,
                                                              const juce::String& sectionName);

    /** The messages a firing sends to a target, in order: the trigger, then for
        "%d" templates the tempo. Empty when the template gives no valid address. */
    static juce::Array<juce::OSCMessage> messagesFor (const juce::String& addressTemplate,
                                                      int cueNumber,
                                                      const juce::String& sectionName,
                                                      const juce::String& songName,
                                                      double bpm);

    /** Connects to the target and sends the messages. Returns whether the
        connection and the first message both went out; the tempo message's
        outcome is not counted. An invalid template sends nothing and gives false. */
    bool fire (const juce::String& host,
               int port,
               const juce::String& addressTemplate,
               int cueNumber,
               const juce::String& sectionName,
               const juce::String& songName,
               double bpm);

    /** Auto-advance: only for "%d" templates, one trigger for the slide number. */
    bool sendSlide (const juce::String& host, int port, const juce::String& addressTemplate, int slideNumber);

private:
    bool connectAndSend (const juce::String& host, int port, const juce::Array<juce::OSCMessage>& messages);

    juce::CriticalSection lock;
    juce::OSCSender sender;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OscTargetSender)
};

} // namespace vexora
