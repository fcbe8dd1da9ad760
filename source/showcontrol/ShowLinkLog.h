/*
 * Keeps the most recent show-link log entries in a fixed ring of capacity slots, overwriting the
 * oldest, with every access under one lock.
 */
#pragma once

#include "model/ShowModel.h"

#include <juce_core/juce_core.h>

#include <array>
#include <vector>

namespace vexora
{

//==============================================================================
/** The last eight fired show links, guarded by their own lock. */
class ShowLinkLog
{
public:
    static constexpr int capacity = 8;

    void add (const ShowLinkLogEntry& entry)
    {
        const juce::ScopedLock sl (lock);
        entries[(size_t) writeIndex] = entry;
        // writeIndex always points at the slot the next entry overwrites.
        writeIndex = (writeIndex + 1) % capacity;
        if (count < capacity)
            ++count;
    }

    /** Copies of the stored entries, newest first. */
    std::vector<ShowLinkLogEntry> newestFirst() const
    {
        const juce::ScopedLock sl (lock);
        std::vector<ShowLinkLogEntry> result;
        result.reserve ((size_t) count);
        for (int i = 1; i <= count; ++i)
            result.push_back (entries[(size_t) ((writeIndex - i + capacity) % capacity)]);
        return result;
    }

    int size() const
    {
        const juce::ScopedLock sl (lock);
        return count;
    }

private:
    juce::CriticalSection lock;
    std::array<ShowLinkLogEntry, capacity> entries;
    int writeIndex = 0;
    int count = 0;
};

} // namespace vexora
