#pragma once

#include "TestHelpers.h"

#include <juce_core/juce_core.h>

#include <optional>

namespace vexora::test
{

// The two sides of a test across two namespace "hosts" (tests/sync_*_lan.sh)
// run as separate processes: VEXORA_SYNC_LAN names the side, and they share a
// file of events (VEXORA_SYNC_LAN_EVENTS), lines "name epoch-milliseconds".

inline bool isLanSide (const char* side)
{
    return juce::SystemStats::getEnvironmentVariable ("VEXORA_SYNC_LAN", {}) == side;
}

inline juce::File lanEventsFile()
{
    return juce::File (juce::SystemStats::getEnvironmentVariable ("VEXORA_SYNC_LAN_EVENTS", {}));
}

inline void writeLanEvent (const juce::String& name)
{
    lanEventsFile().appendText (name + " " + juce::String (juce::Time::currentTimeMillis()) + "\n");
}

/** Time of the n-th (from 1) event of that name, or nothing yet. */
inline std::optional<juce::int64> lanEvent (const juce::String& name, int occurrence = 1)
{
    int seen = 0;
    for (const auto& line : juce::StringArray::fromLines (lanEventsFile().loadFileAsString()))
        if (line.upToFirstOccurrenceOf (" ", false, false) == name && ++seen == occurrence)
            return line.fromFirstOccurrenceOf (" ", false, false).getLargeIntValue();

    return std::nullopt;
}

/** Pumps the message loop until the event is in the file; its time. */
inline std::optional<juce::int64> awaitLanEvent (const juce::String& name, int occurrence, int timeoutMs)
{
    std::optional<juce::int64> at;
    pumpUntil ([&]
               { return (at = lanEvent (name, occurrence)).has_value(); },
               timeoutMs);
    return at;
}

} // namespace vexora::test
