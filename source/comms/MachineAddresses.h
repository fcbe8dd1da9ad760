#pragma once

#include <juce_core/juce_core.h>

namespace vexora::machineaddresses
{

/** How long a reading of the machine's addresses is used before they are read again. */
constexpr juce::uint32 maxAgeMs = 1000;

/** The machine's IPv4 addresses as IPAddress::getAllAddresses lists them,
    read again at most once every maxAgeMs: windows and status texts ask many
    times a second, while interfaces change rarely. [any thread] */
juce::Array<juce::IPAddress> ipv4();

} // namespace vexora::machineaddresses
