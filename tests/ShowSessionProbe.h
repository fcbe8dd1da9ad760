#pragma once

#include "engine/ShowSession.h"

namespace vexora
{

/** The session's insides, for tests that play the audio thread's part or hold
    its locks to see it back off. The caller keeps to the session's lock rules. */
struct ShowSessionProbe
{
    static juce::SpinLock& cueLock (const ShowSession& s) noexcept { return mutableSession (s).cueLock; }
    static std::atomic<bool>& markersReady (const ShowSession& s) noexcept { return mutableSession (s).markersReady; }
    static std::vector<CueMarker>& markers (const ShowSession& s) noexcept { return mutableSession (s).markers; }
    static std::vector<Song>& songs (const ShowSession& s) noexcept { return mutableSession (s).songs; }
    static std::vector<ActiveCue>& voices (const ShowSession& s) noexcept { return mutableSession (s).activeCues; }
    static std::array<juce::AudioBuffer<float>, 8>& counts (const ShowSession& s) noexcept { return mutableSession (s).countBuffers; }

private:
    static ShowSession& mutableSession (const ShowSession& s) noexcept { return const_cast<ShowSession&> (s); }
};

} // namespace vexora
