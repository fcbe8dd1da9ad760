// Any block a host hands back: load it, save, and load the saved state again.

#include "FuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    auto& p = vexora::fuzz::processor();

    p.setStateInformation (data, (int) std::min (size, (size_t) std::numeric_limits<int>::max()));

    juce::MemoryBlock saved;
    p.getStateInformation (saved);
    p.setStateInformation (saved.getData(), (int) saved.getSize());

    if (! vexora::fuzz::setlistIsSound (p))
        __builtin_trap(); // the setlist must never end up empty or pointing nowhere

    return 0;
}
