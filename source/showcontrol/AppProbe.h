#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>

namespace vexora
{

//==============================================================================
/**
    Looks for a show-control application on this machine and its subnet: a TCP
    connection to the application's port, or an OSC question it answers over
    UDP, tried on 127.0.0.1 and then on every other address of the subnet.
*/
struct AppProbe
{
    struct Request
    {
        int port = 0;
        bool tcpProbe = false;
        juce::String probeAddress; ///< OSC address of the UDP question, "" for none
    };

    struct Result
    {
        juce::String address; ///< "" when nothing was found by a TCP probe
        bool found = false;   ///< the application answered (not just the local fallback)
    };

    struct Timeouts
    {
        int localMs = 150;  ///< for 127.0.0.1
        int remoteMs = 40;  ///< for every other candidate
    };

    /** This machine's address for the sweep: the first IPv4 address that is
        not 127.0.0.1, or 127.0.0.1 when there is none. */
    static juce::String ownAddress (const juce::Array<juce::IPAddress>& addresses);

    /** 127.0.0.1, then prefix.1 ... prefix.254 of the own address, without the own address. */
    static juce::StringArray candidates (const juce::String& ownAddress);

    /** An OSC message with the given address and no arguments. */
    static juce::MemoryBlock oscProbePacket (const juce::String& address);

    /** Tries the candidates in order and stops at the first answer. Blocking. */
    static Result sweep (const Request& request, const juce::StringArray& candidates, Timeouts timeouts = {});

    /** Whether something on this machine holds the UDP port. */
    static bool localUdpPortInUse (int port);

    /** Runs a sweep of this machine's subnet on a detached thread and posts the
        result to the message thread. The callback runs only if the owner still
        exists by then (the row that asked may have been closed). */
    static void start (const Request& request,
                       std::weak_ptr<void> owner,
                       std::function<void (const Result&)> onResult,
                       Timeouts timeouts = {});
};

} // namespace vexora
