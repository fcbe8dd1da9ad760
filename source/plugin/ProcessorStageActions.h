#pragma once

#include "engine/ShowSession.h"
#include "showcontrol/ShowLinkDispatch.h"
#include "showcontrol/StageCommands.h"
#include "sync/ShowSync.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>

namespace vexora
{

//==============================================================================
/** A transport the control surfaces may move: the JACK transport the
    standalone follows. Message thread. */
class TransportMover
{
public:
    virtual ~TransportMover() = default;
    /** Whether there is a transport to move now (a JACK server runs). */
    virtual bool isAvailable() const = 0;
    virtual bool play() = 0;
    virtual bool stop() = 0;
    /** Moves to seconds on the timeline. */
    virtual bool locate (double seconds) = 0;
};

//==============================================================================
/**
    The processor's side of the control surfaces: each command acts on the
    show as the window's own controls do (the song strip, a row's GO, the
    mute, the parameters), and a song switch is announced at once rather than
    at the next master tick.
*/
class ProcessorStageActions : public StageActions
{
public:
    ProcessorStageActions (ShowSession& session,
                           ShowSync& sync,
                           ShowLinkDispatch& showLinks,
                           juce::AudioProcessorValueTreeState& parameters,
                           std::function<void()> onSongSwitched);

    /** The transport the standalone follows, or nullptr. Message thread;
        the mover must outlive its use here (set nullptr first). */
    void setTransportMover (TransportMover* mover) noexcept { transport = mover; }

    bool isSlave() const override;
    LiveState liveState() const override;
    StageView view() const override;
    bool selectSong (int index) override;
    bool goMarker (int index) override;
    void setMuted (bool muted) override;
    bool setLeadBeats (int beats) override;
    bool setVolume (float gain) override;
    bool hasTransportControl() const override
    {
        auto* mover = transport.load();
        return mover != nullptr && mover->isAvailable();
    }
    bool transportPlay() override;
    bool transportStop() override;
    bool transportLocate (int markerIndex) override;

private:
    bool setParameter (const char* id, float value);

    ShowSession& session;
    ShowSync& sync;
    ShowLinkDispatch& showLinks;
    juce::AudioProcessorValueTreeState& parameters;
    const std::function<void()> onSongSwitched;
    std::atomic<TransportMover*> transport { nullptr };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ProcessorStageActions)
};

} // namespace vexora
