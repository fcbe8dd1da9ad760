#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>

namespace vexora
{

//==============================================================================
/** What a probe looks for: the preset's port, how it is reached, and the OSC
    address of the UDP question ("" for none). */
struct AppProbeRequest
{
    int port = 0;
    bool tcpProbe = false;
    juce::String probeAddress;
};

/** Where the application was found. */
struct AppProbeResult
{
    juce::String address; ///< "" when a TCP probe found nothing
    bool found = false;   ///< the application answered, rather than the local fallback being used

    /** The Scan button's text for this result: "Found", "Set" or "Not found". */
    juce::String buttonText() const;
};

/** Time limits and the own address of a probe. The defaults are what a row
    uses; tests shorten the time-outs and pin the own address. */
struct AppProbeOptions
{
    int localTimeoutMs = 150; ///< for 127.0.0.1
    int remoteTimeoutMs = 40; ///< for every other candidate
    /** Gives this machine's address for the sweep; empty means "ask the system"
        (the first IPv4 address that is not 127.0.0.1). */
    std::function<juce::String()> ownAddress;
};

//==============================================================================
/**
    Looks for a show-control application on this machine and its subnet: a TCP
    connection to the application's port, or an OSC question it answers over
    UDP, tried on 127.0.0.1 and then on every other address of the subnet,
    stopping at the first answer.

    A sweep sends to up to 254 addresses of the machine's own subnet.
*/
struct AppProbe
{
    /** This machine's address for the sweep: the first IPv4 address that is
        not 127.0.0.1, or 127.0.0.1 when there is none. */
    static juce::String ownAddress (const juce::Array<juce::IPAddress>& addresses);

    /** 127.0.0.1, then prefix.1 ... prefix.254 of the own address (its text up
        to and including the last "."), leaving out the own address itself. */
    static juce::StringArray candidates (const juce::String& ownAddress);

    /** An OSC message with the given address and no arguments: the address, a
        zero byte, zero bytes up to a multiple of 4, then "," and three zeros. */
    static juce::MemoryBlock oscProbePacket (const juce::String& address);

    /** Tries the candidates in order and stops at the first answer. Blocks for
        up to one time-out per candidate. */
    static AppProbeResult sweep (const AppProbeRequest& request,
                                 const juce::StringArray& candidates,
                                 const AppProbeOptions& options);

    /** Whether something on this machine holds the UDP port. */
    static bool localUdpPortInUse (int port);

    /** Runs a sweep of this machine's subnet on a detached thread and returns at
        once. The result is posted to the message thread and handed to onResult
        there, unless the owner has gone by then (the row that asked may have
        been closed). */
    static void start (const AppProbeRequest& request,
                       std::weak_ptr<void> owner,
                       std::function<void (const AppProbeResult&)> onResult,
                       AppProbeOptions options);

    /** The last step of start(): posts the result to the message thread, where
        onResult runs only if the owner still exists. */
    static void postResult (const AppProbeResult& result,
                            std::weak_ptr<void> owner,
                            std::function<void (const AppProbeResult&)> onResult);
};

} // namespace vexora
