/*
 * Builds OSC messages for a show-control target from its address template and sends them through
 * one shared sender. addressFor turns the template into a checked address pattern, and messagesFor
 * picks the set of messages by which placeholder the template holds. fire and sendSlide both end
 * in connectAndSend, which holds the lock while it reconnects and sends, so calls from different
 * threads do not interleave their connect and send steps.
 */
#include "OscTargetSender.h"

namespace vexora
{

namespace
{
// The fixed address that the tempo follow-up goes to after a "%d" trigger.
constexpr const char* tempoAddress = "/composition/tempocontroller/tempo";
} // namespace

std::optional<juce::OSCAddressPattern> OscTargetSender::addressFor (const juce::String& addressTemplate,
                                                                    int cueNumber,
                                                                    const juce::String& sectionName)
{
    juce::String address;

    // "%d" is checked first, so a template holding both placeholders only has its "%d" replaced.
    // For example, "/cue/%d" with cue 12 gives "/cue/12", and "/go/%s" with section "Verse 2"
    // gives "/go/Verse_2".
    if (addressTemplate.contains ("%d"))
        address = addressTemplate.replace ("%d", juce::String (cueNumber));
    else if (addressTemplate.contains ("%s"))
        address = addressTemplate.replace ("%s", sectionName.replace (" ", "_"));
    else
        address = addressTemplate;

    // JUCE rejects most bad addresses itself; a section name can also bring in
    // characters beyond ASCII, which an OSC receiver could not match anyway.
    for (auto c : address)
        if (c < 0x21 || c > 0x7e)
            return std::nullopt;

    // The pattern constructor throws OSCFormatError for addresses it refuses, and that is turned
    // into no address below.
    try
    {
        juce::OSCAddressPattern pattern (address);

        // "/" and "//" do not throw but leave an empty pattern.
        if (pattern.toString().isEmpty())
            return std::nullopt;

        return pattern;
    }
    catch (const juce::OSCFormatError&)
    {
        return std::nullopt;
    }
}

juce::Array<juce::OSCMessage> OscTargetSender::messagesFor (const juce::String& addressTemplate,
                                                            int cueNumber,
                                                            const juce::String& sectionName,
                                                            const juce::String& songName,
                                                            double bpm)
{
    juce::Array<juce::OSCMessage> messages;
    const auto address = addressFor (addressTemplate, cueNumber, sectionName);
    if (! address.has_value())
        return messages;

    // The same placeholder test as in addressFor decides the shape. A "%d" template sends a
    // trigger of 1.0 and then the bpm as a float to the tempo address; a "%s" template sends only
    // the trigger.
    if (addressTemplate.contains ("%d"))
    {
        messages.add (juce::OSCMessage (*address, 1.0f));
        messages.add (juce::OSCMessage (juce::OSCAddressPattern (tempoAddress), (float) bpm));
    }
    else if (addressTemplate.contains ("%s"))
    {
        messages.add (juce::OSCMessage (*address, 1.0f));
    }
    else
    {
        // A template with no placeholder sends one message whose arguments are the cue number,
        // section name, song name and bpm, in that order.
        juce::OSCMessage m (*address);
        m.addInt32 (cueNumber);
        m.addString (sectionName);
        m.addString (songName);
        m.addFloat32 ((float) bpm);
        messages.add (m);
    }

    return messages;
}

bool OscTargetSender::connectAndSend (const juce::String& host, int port, const juce::Array<juce::OSCMessage>& messages)
{
    // The lock spans the connect and every send, so another thread cannot reconnect the shared
    // sender to a different host between them.
    const juce::ScopedLock sl (lock);

    // Connecting only makes a fresh local socket for the host and port; a
    // failure leaves nothing to send through.
    if (! sender.connect (host, port))
        return false;

    // This starts false, so an empty message list reports failure. Only the first send's outcome
    // is kept; later sends still go out but do not change the result.
    bool first = false;

    for (int i = 0; i < messages.size(); ++i)
    {
        const bool sent = sender.send (messages.getReference (i));
        if (i == 0)
            first = sent;
    }

    return first;
}

bool OscTargetSender::fire (const juce::String& host,
                            int port,
                            const juce::String& addressTemplate,
                            int cueNumber,
                            const juce::String& sectionName,
                            const juce::String& songName,
                            double bpm)
{
    const auto messages = messagesFor (addressTemplate, cueNumber, sectionName, songName, bpm);
    if (messages.isEmpty())
        return false;

    return connectAndSend (host, port, messages);
}

bool OscTargetSender::sendSlide (const juce::String& host, int port, const juce::String& addressTemplate, int slideNumber)
{
    if (! addressTemplate.contains ("%d"))
        return false;

    // The section name is empty because only the "%d" branch of addressFor can be reached after
    // the check above.
    const auto address = addressFor (addressTemplate, slideNumber, {});
    if (! address.has_value())
        return false;

    return connectAndSend (host, port, { juce::OSCMessage (*address, 1.0f) });
}

} // namespace vexora
