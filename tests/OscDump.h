#pragma once

#include "PeerProcess.h"
#include "TestHelpers.h"

#include "showcontrol/AppProbe.h"

#include <juce_core/juce_core.h>

#include <optional>
#include <string>

namespace vexora::test
{

/** A UDP port that was free a moment ago (bound to port 0, read back, released). */
inline int freeUdpPort()
{
    juce::DatagramSocket probe (false);
    probe.bindToPort (0);
    return probe.getBoundPort();
}

//==============================================================================
/**
    liblo's oscdump listening on a UDP port of this namespace: a real OSC
    receiver. Each message it receives comes back as one line such as
    "/cue/3/go f 1.000000" (the time tag is removed): address, type tags, then
    the arguments, floats with six decimals and strings in double quotes.
*/
class OscDump
{
public:
    OscDump()
        : port (freeUdpPort())
        , process ({ "oscdump", "-L", std::to_string (port) })
    {
    }

    int getPort() const noexcept { return port; }

    /** True once the receiver holds its port; false when it never started
        (is liblo-tools installed?). */
    bool waitUntilListening (int timeoutMs = 5000)
    {
        return process.started() && waitUntil ([this]
                                               { return AppProbe::localUdpPortInUse (port); },
                                               timeoutMs);
    }

    /** The next message, without its time tag, or nothing by the deadline. */
    std::optional<juce::String> next (int timeoutMs = 3000)
    {
        const auto line = process.readLine (timeoutMs);
        if (! line.has_value())
            return std::nullopt;

        return juce::String::fromUTF8 (line->c_str()).fromFirstOccurrenceOf (" ", false, false);
    }

private:
    int port;
    PeerProcess process;
};

} // namespace vexora::test
