#pragma once

#include "ShowSessionProbe.h"
#include "plugin/PluginProcessor.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace vexora::test
{

/** Options that keep a test's processor off the fixed ports (so tests can run
    side by side) and out of the machine's recording library. */
inline ProcessorOptions isolatedOptions (int multicastPort = ProcessorOptions {}.multicastPort)
{
    ProcessorOptions o;
    o.httpPort = 0;
    o.relayPort = 0;
    o.multicastPort = multicastPort;
    o.libraryRoots = {};
    return o;
}

/** A play head whose position the test sets before each block. */
struct FakePlayHead : public juce::AudioPlayHead
{
    juce::Optional<PositionInfo> getPosition() const override
    {
        if (! hasPosition)
            return {};
        return info;
    }

    void set (double seconds, bool playing, double bpm = 120.0, int numerator = 4)
    {
        info = {};
        info.setTimeInSeconds (seconds);
        info.setIsPlaying (playing);
        info.setBpm (bpm);
        info.setTimeSignature (juce::AudioPlayHead::TimeSignature { numerator, 4 });
    }

    bool hasPosition = true;
    PositionInfo info;
};

/** A marker whose cue is ready: a constant level for the given length. */
inline CueMarker readyMarker (const juce::String& name, double position, int cueSamples, float level = 1.0f)
{
    CueMarker m;
    m.name = name;
    m.position = position;
    m.bars = position / 2.0;
    auto& cue = m.cue.edit();
    cue.setSize (2, cueSamples);
    for (int ch = 0; ch < 2; ++ch)
        juce::FloatVectorOperations::fill (cue.getWritePointer (ch), level, cueSamples);
    m.cueReady = true;
    return m;
}

/** Replaces the processor's working markers as the message thread does. */
inline void setMarkers (TempolisAudioProcessor& p, std::vector<CueMarker> markers)
{
    p.getSession().setMarkers (std::move (markers));
}

// The session's own vectors, for tests that play the audio thread's part.
inline std::vector<CueMarker>& markersOf (const TempolisAudioProcessor& p)
{
    return ShowSessionProbe::markers (const_cast<TempolisAudioProcessor&> (p).getSession());
}
inline std::vector<Song>& songsOf (const TempolisAudioProcessor& p)
{
    return ShowSessionProbe::songs (const_cast<TempolisAudioProcessor&> (p).getSession());
}
inline std::vector<ActiveCue>& voicesOf (const TempolisAudioProcessor& p)
{
    return ShowSessionProbe::voices (const_cast<TempolisAudioProcessor&> (p).getSession());
}
inline juce::SpinLock& cueLockOf (const TempolisAudioProcessor& p)
{
    return ShowSessionProbe::cueLock (const_cast<TempolisAudioProcessor&> (p).getSession());
}
inline std::atomic<bool>& markersReadyOf (const TempolisAudioProcessor& p)
{
    return ShowSessionProbe::markersReady (const_cast<TempolisAudioProcessor&> (p).getSession());
}

} // namespace vexora::test
