/*
 * Follows a JACK transport for the standalone app. On attach, and then every pollIntervalMs, the
 * timer reconnects the JackTransportClient when it is down and, on a new connection, moves the
 * device manager to the JACK device type. On every tick it puts the TransportPlayHead on whichever
 * processor the supplied function returns. It offers itself to that processor as the transport
 * mover and takes both the mover and the play head back in detach. The constructor registers it as
 * the app's timeline status source, and the destructor withdraws it.
 */
#include "StandaloneTimeline.h"

#include "plugin/PluginProcessor.h"

namespace vexora
{

namespace
{
constexpr const char* jackTypeName = "JACK";

juce::AudioIODeviceType* findType (juce::AudioDeviceManager& devices, const juce::String& name)
{
    // The name must match exactly; null when the device manager offers no type of that name.
    for (auto* type : devices.getAvailableDeviceTypes())
        if (type->getTypeName() == name)
            return type;

    return nullptr;
}
} // namespace

//==============================================================================
StandaloneTimeline::StandaloneTimeline()
{
    // Done first, so libjack is silenced before anything else can open a client.
    JackTransportClient::silenceLibraryMessages();
    timeline::setStandaloneSource (this);
}

StandaloneTimeline::~StandaloneTimeline()
{
    detach();
    timeline::setStandaloneSource (nullptr);
}

void StandaloneTimeline::attach (juce::AudioDeviceManager& deviceManager, std::function<juce::AudioProcessor*()> currentProcessor)
{
    devices = &deviceManager;
    processorNow = std::move (currentProcessor);
    // One poll at once, so a server that is already running is found without waiting a full
    // interval.
    timerCallback();
    startTimer (pollIntervalMs);
}

void StandaloneTimeline::detach()
{
    stopTimer();

    if (processorNow)
    {
        if (auto* processor = processorNow())
        {
            offerTransport (processor, false);
            // The play head is changed under the processor's callback lock so no audio callback is
            // using it at that moment, and it is only removed when it is still this one.
            const juce::ScopedLock callback (processor->getCallbackLock());
            if (processor->getPlayHead() == &playHead)
                processor->setPlayHead (nullptr);
        }
    }

    processorNow = nullptr;
    devices = nullptr;
    // Closed last, once no processor points at the play head that queries this client.
    jack.disconnect();
}

juce::String StandaloneTimeline::describeTimeline() const
{
    auto status = playHead.getStatus();
    // The play head updates its status only when asked for a position, so its connected flag can
    // be stale; the client's own state is folded in.
    status.connected = status.connected && jack.isConnected();
    return TransportPlayHead::describe (status);
}

//==============================================================================
void StandaloneTimeline::timerCallback()
{
    if (! jack.isConnected())
    {
        // Also closes a client whose server went away, before looking again.
        jack.disconnect();

        // The audio device is switched only on the tick that makes a new connection, not on every
        // poll.
        if (jack.connect())
            openJackDevice();
    }

    installPlayHead();
}

void StandaloneTimeline::openJackDevice()
{
    if (devices == nullptr)
        return;

    auto* jackType = findType (*devices, jackTypeName);
    if (jackType == nullptr)
        return;

    auto* current = devices->getCurrentAudioDevice();
    const bool onJack = devices->getCurrentAudioDeviceType() == jackTypeName;

    if (onJack && current != nullptr && current->isOpen() && current->isPlaying())
        return;

    // The type lists the clients it saw when last scanned: maybe none, or
    // those of a server that has since been restarted.
    jackType->scanForDevices();

    if (! onJack)
    {
        // Coming from another device type, the device manager is left to open a JACK device, and
        // nothing more happens this tick.
        devices->setCurrentAudioDeviceType (jackTypeName, true);
        return;
    }

    // Already on JACK, but the device went down with its server.
    devices->closeAudioDevice();
    devices->restartLastAudioDevice();

    // When the last device cannot be restarted, this falls back to the type's default output
    // device with no input.
    if (devices->getCurrentAudioDevice() == nullptr)
    {
        auto setup = devices->getAudioDeviceSetup();
        setup.outputDeviceName = jackType->getDeviceNames (false)[jackType->getDefaultDeviceIndex (false)];
        setup.inputDeviceName = {};
        setup.useDefaultOutputChannels = true;
        devices->setAudioDeviceSetup (setup, true);
    }
}

void StandaloneTimeline::installPlayHead()
{
    auto* processor = processorNow ? processorNow() : nullptr;
    // The mover is re-offered only when the processor changes, as when the app re-creates it; a
    // null processor clears the record.
    if (processor != transportOfferedTo)
        offerTransport (processor, true);

    // Nothing to do without a processor or when ours is already installed, so the lock is taken
    // only for an actual change.
    if (processor == nullptr || processor->getPlayHead() == &playHead)
        return;

    // The app's audio player sets a stand-in play head for each callback, under
    // this lock, unless the processor already has one.
    const juce::ScopedLock callback (processor->getCallbackLock());
    processor->setPlayHead (&playHead);
}

void StandaloneTimeline::offerTransport (juce::AudioProcessor* processor, bool offered)
{
    // Recorded even for a processor of another type, so it is not offered again on every tick.
    transportOfferedTo = offered ? processor : nullptr;
    if (auto* ours = dynamic_cast<TempolisAudioProcessor*> (processor))
        ours->getStageActions().setTransportMover (offered ? this : nullptr);
}

} // namespace vexora
