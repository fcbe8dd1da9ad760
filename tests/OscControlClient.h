#pragma once

#include "showcontrol/OscWire.h"

#include <juce_core/juce_core.h>

#include <optional>
#include <string>
#include <vector>

namespace vexora::test
{

/** A control surface on a UDP port of its own: sends OSC to the control port
    and reads what comes back (replies, state, heartbeats). */
class OscControlClient
{
public:
    explicit OscControlClient (int serverPortToUse)
        : serverPort (serverPortToUse)
    {
        socket.bindToPort (0, "127.0.0.1");
    }

    void send (const oscwire::Message& m)
    {
        const auto bytes = oscwire::encode (m);
        socket.write ("127.0.0.1", serverPort, bytes.getData(), (int) bytes.getSize());
    }

    void send (const juce::String& address) { send (oscwire::Message { address, {} }); }
    void send (const juce::String& address, int value) { send (oscwire::Message { address, { oscwire::Argument::ofInt (value) } }); }
    void send (const juce::String& address, const juce::String& text) { send (oscwire::Message { address, { oscwire::Argument::ofString (text) } }); }

    /** The next message, or nothing by the deadline. */
    std::optional<oscwire::Message> next (int timeoutMs = 3000)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        for (;;)
        {
            if (! pending.empty())
            {
                auto m = pending.front();
                pending.erase (pending.begin());
                return m;
            }

            const auto remaining = (int) (deadline - juce::Time::getMillisecondCounter());
            if (remaining <= 0 || socket.waitUntilReady (true, remaining) != 1)
                return std::nullopt;

            char buffer[8192];
            const auto n = socket.read (buffer, (int) sizeof (buffer), false);
            if (n > 0)
                pending = oscwire::decode (buffer, (size_t) n);
        }
    }

    /** The next message with that address, skipping others. */
    std::optional<oscwire::Message> nextAt (const juce::String& address, int timeoutMs = 3000)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        for (;;)
        {
            const auto remaining = (int) (deadline - juce::Time::getMillisecondCounter());
            if (remaining <= 0)
                return std::nullopt;
            auto m = next (remaining);
            if (! m.has_value() || m->address == address)
                return m;
        }
    }

    /** The status text of the next reply to a command ("song/next"), or "". */
    juce::String replyTo (const juce::String& command, int timeoutMs = 3000)
    {
        const auto m = nextAt ("/vexora/reply/" + command, timeoutMs);
        return m.has_value() && ! m->arguments.empty() ? m->arguments.front().text : juce::String();
    }

    /** Sends a command and returns the reply's status text. */
    template <typename... Args>
    juce::String ask (const juce::String& command, Args... args)
    {
        send ("/vexora/" + command, args...);
        return replyTo (command);
    }

private:
    juce::DatagramSocket socket { false };
    int serverPort;
    std::vector<oscwire::Message> pending;
};

/** oscsend from liblo-tools: one message from a real OSC client to a local port. */
inline bool oscsend (int port, const std::vector<std::string>& addressTypesAndArgs)
{
    std::vector<std::string> args { "oscsend", "127.0.0.1", std::to_string (port) };
    args.insert (args.end(), addressTypesAndArgs.begin(), addressTypesAndArgs.end());

    juce::ChildProcess process;
    juce::StringArray command;
    for (const auto& a : args)
        command.add (juce::String::fromUTF8 (a.c_str()));
    return process.start (command, 0) && process.waitForProcessToFinish (10000) && process.getExitCode() == 0;
}

} // namespace vexora::test
