#pragma once

#include "JackTransport.h"
#include "TimelineStatus.h"
#include "TransportPlayHead.h"
#include "plugin/ProcessorStageActions.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>

namespace vexora
{

//==============================================================================
/**
    The standalone app's timeline. The app has no host, so nothing reports a
    running transport; when a JACK server runs, this follows its transport
    instead. It looks for a server at once and then every pollIntervalMs:
    when one appears it opens JACK as the audio device (cycles then match the
    transport's frames exactly) and presents the transport as the processor's
    play head. It also keeps that play head on whichever processor the app
    holds, since the app re-creates its processor on "Reset to default state".
    Message thread only, apart from the play head itself.
*/
class StandaloneTimeline : public timeline::StatusSource
    , public TransportMover
    , private juce::Timer
{
public:
    static constexpr int pollIntervalMs = 1000;

    /** Keeps libjack quiet and registers as the app's timeline status. Create
        it before the app's audio devices are set up. */
    StandaloneTimeline();
    ~StandaloneTimeline() override;

    /** Starts following for this device manager and the processor the
        function returns (which may change or be null for a while). */
    void attach (juce::AudioDeviceManager& deviceManager, std::function<juce::AudioProcessor*()> currentProcessor);

    /** Stops following and takes the play head off the processor. Call before
        the processor or the device manager goes. */
    void detach();

    /** "No timeline: ..." without a JACK server, else the transport's state,
        tempo and metre. */
    juce::String describeTimeline() const override;

    const TransportPlayHead& getPlayHead() const noexcept { return playHead; }

    /** The JACK transport, for the control surfaces' play, stop and locate. */
    bool isAvailable() const override { return jack.isConnected(); }
    bool play() override { return jack.startTransport(); }
    bool stop() override { return jack.stopTransport(); }
    bool locate (double seconds) override { return jack.locateTransport (seconds); }

private:
    void timerCallback() override;
    void openJackDevice();
    void installPlayHead();
    void offerTransport (juce::AudioProcessor* processor, bool offered);

    JackTransportClient jack;
    TransportPlayHead playHead { jack };

    juce::AudioDeviceManager* devices = nullptr;
    std::function<juce::AudioProcessor*()> processorNow;
    juce::AudioProcessor* transportOfferedTo = nullptr; ///< the processor last given this transport to move

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (StandaloneTimeline)
};

} // namespace vexora
