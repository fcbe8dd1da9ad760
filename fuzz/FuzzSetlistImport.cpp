// Any file chosen for import: import it, export the result, import that again.

#include "FuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    auto& p = vexora::fuzz::processor();

    static const auto folder = juce::File::createTempFile ("vexora-fuzz");
    folder.createDirectory();
    const auto input = folder.getChildFile ("input.xml");
    input.replaceWithData (data, size);

    p.importSetlist (input);
    p.exportSetlist (folder.getChildFile ("exported.xml"));
    p.importSetlist (folder.getChildFile ("exported.xml"));

    if (! vexora::fuzz::setlistIsSound (p))
        __builtin_trap();

    return 0;
}
