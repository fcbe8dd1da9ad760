/*
 * Ties the local relay to a cloud publisher: the constructor routes every relay message to
 * publish, and the mode decides whether the relay still delivers locally. The show code and
 * publisher key are held here, handed to the publisher only by connect, and saved or restored
 * together; syncLine reads both sides to describe the cloud state.
 */
#include "CloudLink.h"

#include "ShowCode.h"

namespace vexora
{

CloudLink::CloudLink (LocalRelay& r, CloudPublisherOptions options)
    : relay (r)
    , publisher (std::move (options))
{
    // The lambda captures this, so the destructor clears it before the link goes away.
    relay.setMirror ([this] (const juce::String& text)
                     { publisher.publish (text); });
}

CloudLink::~CloudLink()
{
    relay.setMirror (nullptr);
    // Local delivery is switched back on so the relay keeps serving local slaves without this
    // link.
    relay.setLocalDelivery (true);
}

void CloudLink::setMode (int modeItem)
{
    // Any other item value falls back to WiFi only; local delivery stops only in cloud-only mode.
    mode = (modeItem == cloudOnly || modeItem == wifiAndCloud) ? modeItem : wifiOnly;
    relay.setLocalDelivery (mode != cloudOnly);
    if (mode == wifiOnly)
    {
        publisher.disable();
        connectRequested = false;
    }
}

juce::String CloudLink::makeNewShow()
{
    const auto code = showcode::makeShowCode();
    // With no code nothing changes, and the previous show code and key are kept.
    if (code.isEmpty())
        return {};

    if (publisherKey.isEmpty())
        publisherKey = showcode::makePublisherKey();

    showCode = code;
    return code;
}

void CloudLink::setShowCode (const juce::String& typed)
{
    showCode = showcode::normalise (typed);
}

void CloudLink::connect (const juce::String& cloudHostSetting)
{
    if (mode == wifiOnly || ! showcode::isValid (showCode))
    {
        publisher.disable();
        // Remembered so that syncLine says "CLOUD off" rather than inviting CONNECT when the mode
        // includes the cloud.
        connectRequested = mode != wifiOnly;
        return;
    }

    if (publisherKey.isEmpty())
        publisherKey = showcode::makePublisherKey();

    connectRequested = true;
    // Without a key nothing is configured; syncLine then reports the missing random source.
    if (publisherKey.isNotEmpty())
        publisher.configure (CloudEndpoint::parse (cloudHostSetting), showCode, publisherKey);
}

juce::String CloudLink::syncLine() const
{
    if (mode == wifiOnly)
        return "CLOUD off (WiFi only)";
    if (! showcode::isValid (showCode))
        return "CLOUD off: no show code (NEW makes one)";
    if (publisherKey.isEmpty())
        return "CLOUD off: no secure random source for a key";
    if (! publisher.isEnabled())
        return connectRequested ? "CLOUD off" : "CLOUD ready " + showCode + ": press CONNECT";

    switch (publisher.getStatus())
    {
        case CloudPublisher::Status::live:
            return "CLOUD live " + showCode;
        case CloudPublisher::Status::refusedKey:
            return "CLOUD refused: " + showCode + " belongs to another master";
        case CloudPublisher::Status::refusedPlain:
            return "CLOUD refused: publishing needs wss://";
        case CloudPublisher::Status::unreachable:
            return "CLOUD cannot reach " + publisher.getHost();
        case CloudPublisher::Status::tlsFailed:
            return "CLOUD secure connection to " + publisher.getHost() + " failed";
        case CloudPublisher::Status::off:
        case CloudPublisher::Status::connecting:
            break;
    }
    // Off and connecting both fall through to the connecting line.
    return "CLOUD connecting " + showCode + "...";
}

CloudLink::Saved CloudLink::save() const
{
    return { showCode, publisherKey, mode };
}

void CloudLink::restore (const Saved& saved)
{
    showCode = showcode::normalise (saved.showCode);
    publisherKey = saved.publisherKey.trim();
    publisher.disable();
    connectRequested = false;
    // The mode is applied last, after publishing was stopped, so restoring never starts a
    // connection.
    setMode (saved.mode);
}

juce::String CloudLink::maskedKey() const
{
    return showcode::maskedKey (publisherKey);
}

} // namespace vexora
