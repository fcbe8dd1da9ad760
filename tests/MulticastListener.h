#pragma once

#include <juce_core/juce_core.h>

#include <optional>

namespace vexora::test
{

/** A socket joined to a multicast group on a port of its own, so tests that
    run side by side in one network namespace never hear each other. */
class MulticastListener
{
public:
    explicit MulticastListener (const juce::String& groupToJoin = "239.42.7.1")
        : group (groupToJoin)
    {
        socket.bindToPort (0);
        joined = socket.joinMulticast (group);
    }

    int getPort() const { return socket.getBoundPort(); }
    bool isJoined() const { return joined; }

    /** The next datagram as text, or nothing within the time-out. */
    std::optional<juce::String> receive (int timeoutMs = 2000)
    {
        if (socket.waitUntilReady (true, timeoutMs) != 1)
            return std::nullopt;

        char buffer[65536];
        const int n = socket.read (buffer, (int) sizeof (buffer), false);
        if (n <= 0)
            return std::nullopt;

        return juce::String::fromUTF8 (buffer, n);
    }

    /** The next datagram whose "type" is the given one, skipping others. */
    std::optional<juce::String> receiveType (const juce::String& type, int timeoutMs = 2000)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

        for (;;)
        {
            const auto now = juce::Time::getMillisecondCounter();
            if (now >= deadline)
                return std::nullopt;

            auto text = receive ((int) (deadline - now));
            if (! text.has_value())
                return std::nullopt;

            if (juce::JSON::parse (*text)["type"].toString() == type)
                return text;
        }
    }

private:
    juce::DatagramSocket socket { false };
    juce::String group;
    bool joined = false;
};

} // namespace vexora::test
