/*
 * Returns the machine's IPv4 addresses from a process-wide cache that is read again only when it
 * is older than maxAgeMs. Each caller takes the same lock, so one caller's re-read makes the
 * others wait.
 */
#include "MachineAddresses.h"

namespace vexora::machineaddresses
{

juce::Array<juce::IPAddress> ipv4()
{
    static juce::CriticalSection lock;
    static juce::Array<juce::IPAddress> addresses; // guarded by lock
    static juce::uint32 readAtMs = 0;              // guarded by lock
    static bool everRead = false;                  // guarded by lock

    const juce::ScopedLock sl (lock);
    const auto now = juce::Time::getMillisecondCounter();
    // everRead forces the first read even if the counter is still below maxAgeMs. The unsigned
    // subtraction stays correct when the 32-bit millisecond counter wraps: readAtMs 0xFFFFFF00 and
    // now 0x000002E8 give 1000.
    if (! everRead || now - readAtMs >= maxAgeMs)
    {
        addresses = juce::IPAddress::getAllAddresses (false);
        readAtMs = now;
        everRead = true;
    }
    return addresses;
}

} // namespace vexora::machineaddresses
