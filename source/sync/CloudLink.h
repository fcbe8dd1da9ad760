#pragma once

#include "CloudPublisher.h"
#include "LocalRelay.h"

#include <juce_core/juce_core.h>

namespace vexora
{

/**
    A master's way to the cloud relay, without the window: the show code and
    the publisher key, where the master's messages go (the local network, the
    cloud or both), and the sync line that says how publishing goes.

    Everything the local relay queues is mirrored to the publisher while the
    cloud is chosen; the relay itself serves local slaves only while the local
    network is chosen. Settings change on the message thread.
*/
class CloudLink
{
public:
    /** The mode box's items. */
    enum Mode
    {
        wifiOnly = 1,
        cloudOnly = 2,
        wifiAndCloud = 3
    };

    CloudLink (LocalRelay& relay, CloudPublisherOptions options = {});
    ~CloudLink();

    void setMode (int modeItem);
    int getMode() const noexcept { return mode; }

    /** NEW: a fresh show code (and this master's key, once). Returns the code,
        or "" when the system had no secure randomness to make it. */
    juce::String makeNewShow();

    /** The code the user typed (normalised); it needs CONNECT to be used. */
    void setShowCode (const juce::String& typed);
    juce::String getShowCode() const { return showCode; }

    /** CONNECT: publishes under the show code to the cloud host setting
        ("wss://host[:port]", "host:443" for TLS) when the mode includes the
        cloud; otherwise stops publishing. */
    void connect (const juce::String& cloudHostSetting);

    /** The sync line's cloud part: "CLOUD live CODE", or why not. */
    juce::String syncLine() const;

    /** What the plug-in state keeps. The key is stored there and nowhere else. */
    struct Saved
    {
        juce::String showCode;
        juce::String publisherKey;
        int mode = wifiOnly;
    };
    Saved save() const;
    /** Takes saved settings; publishing starts only after CONNECT. */
    void restore (const Saved& saved);

    /** The key as it may be shown (its last characters only). */
    juce::String maskedKey() const;

    CloudPublisher& getPublisher() noexcept { return publisher; }

private:
    LocalRelay& relay;
    CloudPublisher publisher;
    int mode = wifiOnly;
    juce::String showCode;
    juce::String publisherKey;
    bool connectRequested = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CloudLink)
};

} // namespace vexora
