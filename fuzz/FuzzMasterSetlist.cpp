// A master's setlist document as a slave takes it over: parsed, then turned
// into songs and markers that keep the slave's own show links.

#include "FuzzHarness.h"

#include "sync/MasterSetlist.h"
#include "text/JsonText.h"

#include <cmath>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    using namespace vexora;

    static const RememberedShowLinks remembered = []
    {
        RememberedShowLinks links;
        CueShowLink link;
        link.osc = { 7, -1, 12, 3 };
        link.midiEnabled = true;
        links["Verse"] = link;
        return links;
    }();

    const auto document = parseJson (fuzz::textOf (data, size)); // as the slave reads it
    const auto setlist = readMasterSetlist (document, remembered);

    if (setlist.activeSong < 0 || (setlist.activeSong > 0 && (size_t) setlist.activeSong >= setlist.songs.size()))
        __builtin_trap();

    for (const auto& song : setlist.songs)
        for (const auto& m : song.markers)
            if (! std::isfinite (m.bars) || ! std::isfinite (m.bpm) || m.bpm < minimumMasterBpm || ! std::isfinite (m.position) || m.position < 0.0)
                __builtin_trap(); // a marker the slave could not place on its timeline (placed from its bars at once)

    return 0;
}
