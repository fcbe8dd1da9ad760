// A Standard MIDI File chosen for section import: its markers and cue points
// are read on the file's tempo and metre map, then merged into a song's
// markers as the processor does.

#include "FuzzHarness.h"

#include "persistence/MidiSectionImport.h"

#include <cmath>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    using namespace vexora;

    juce::MemoryInputStream in (data, size, false);
    const auto result = midisections::read (in, "song.mid");

    if (! result.ok())
    {
        if (! result.sections.empty())
            __builtin_trap(); // a refused file gives no sections
        return 0;
    }

    double previous = 0.0;
    for (const auto& s : result.sections)
    {
        // In time order, on the timeline, named with well-formed text.
        if (! std::isfinite (s.seconds) || s.seconds < previous || ! std::isfinite (s.bpm) || s.bpm <= 0.0 || s.bar < 1
            || s.numerator < 1 || s.denominator < 1 || s.name.isEmpty() || ! fuzz::isWellFormed (s.name))
            __builtin_trap();
        previous = s.seconds;
    }

    static const std::vector<CueMarker> existing = []
    {
        CueMarker verse;
        verse.name = "Verse";
        verse.position = 8.0;
        verse.bars = 4.0;
        verse.showLink.osc = { 7, -1, 12, 3 };
        return std::vector<CueMarker> { verse };
    }();

    for (const bool replace : { true, false })
        for (const auto& m : midisections::merge (existing, result.sections, replace))
            if (! std::isfinite (m.position) || ! std::isfinite (m.bars) || ! std::isfinite (m.bpm))
                __builtin_trap(); // a marker the timeline could not place

    return 0;
}
