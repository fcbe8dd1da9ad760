// A slave following its master: any text frame the master sends is dispatched
// ("cue", "state", "setlist"), applied on the message thread as the slave does,
// then the slave follows a tempo change, plays a few blocks and saves its state.

#include "FuzzHarness.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace
{
struct PlayHead : public juce::AudioPlayHead
{
    juce::Optional<PositionInfo> getPosition() const override { return info; }
    PositionInfo info;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    auto& p = vexora::fuzz::processor();

    static PlayHead playHead;
    static juce::AudioBuffer<float> buffer (2, 256);
    static const bool prepared = [&]
    {
        p.prepareToPlay (48000.0, 256);
        p.setPlayHead (&playHead);
        return true;
    }();
    juce::ignoreUnused (prepared);

    p.getSync().setSlave (true);
    p.getSync().getClient().dispatchMessage (vexora::fuzz::textOf (data, size));
    vexora::fuzz::drainMessageThread();

    auto& signals = p.getSession().signals();
    signals.hostBpm = 97.0;
    signals.bpmChanged = true;
    p.getSession().serviceRequests();
    p.getSync().masterTick();

    juce::MidiBuffer midi;
    for (const double seconds : { 0.0, 1.0, 7.5, 30.0 })
    {
        playHead.info = {};
        playHead.info.setTimeInSeconds (seconds);
        playHead.info.setIsPlaying (true);
        playHead.info.setBpm (97.0);
        playHead.info.setTimeSignature (juce::AudioPlayHead::TimeSignature { 4, 4 });
        buffer.clear();
        p.processBlock (buffer, midi);
    }

    // A master may send a setlist without songs (the slave then has none).
    juce::MemoryBlock saved;
    p.getStateInformation (saved);
    return 0;
}
