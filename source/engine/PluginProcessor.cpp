#include "PluginProcessor.h"

#include "editor/PluginEditor.h"

namespace
{
constexpr size_t voiceCapacity = 256; ///< voices reserved up front so the audio thread rarely grows the vector
} // namespace

//==============================================================================
TempolisAudioProcessor::TempolisAudioProcessor (vexora::ProcessorOptions opts)
    : AudioProcessor (BusesProperties().withOutput ("Output", juce::AudioChannelSet::stereo(), true))
    , options (std::move (opts))
    , parameters (*this, nullptr, "Parameters", createParameterLayout())
    , relay (options.relayPort)
    , signals { currentBar, nextCueIndex, hostPlaying, cueSounding, lastCueIndex, currentSection, hostBpm, hostTimeSig, bpmChanged, pendingShowLink, scheduledCueIndex, scheduledCueBar }
{
    activeCues.reserve (voiceCapacity);

    parameters.addParameterListener ("leadBeats", this);
    parameters.addParameterListener ("cueVolume", this);

    songs.push_back (Song {});

    // The service threads at low priority: the HTTP server, then the relay's
    // sender and accept threads.
    httpServer = std::make_unique<vexora::CueHttpServer> (
        commsModel,
        [this]
        { return getLiveState(); },
        options.httpPort);

    // The server's thread publishes the vexora.local name once it listens,
    // follows LAN address changes, and withdraws the name when it stops.
    bonjour = std::make_unique<vexora::BonjourPublisher> (options.httpPort, options.bonjourLogFile);
    httpServer->onListening = [publisher = bonjour.get()] (int boundPort)
    { publisher->onListening (boundPort); };
    httpServer->onAddressCheck = [publisher = bonjour.get()]
    { publisher->onAddressCheck(); };
    httpServer->onStopped = [publisher = bonjour.get()]
    { publisher->onStopped(); };

    httpServer->startThread (juce::Thread::Priority::low);
    relay.start();

    // Last: the show-link thread.
    showLinkThread = std::thread ([this]
                                  { showLinkThreadLoop(); });
}

TempolisAudioProcessor::~TempolisAudioProcessor()
{
    // Waits for a firing in progress before the members it uses go away.
    showLinkThreadRunning = false;
    if (showLinkThread.joinable())
        showLinkThread.join();

    httpServer->stopThread (vexora::CueHttpServer::stopTimeoutMs);

    parameters.removeParameterListener ("leadBeats", this);
    parameters.removeParameterListener ("cueVolume", this);
}

juce::AudioProcessorValueTreeState::ParameterLayout TempolisAudioProcessor::createParameterLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    layout.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { "leadBeats", 1 },
                                                             "Lead Beats",
                                                             juce::NormalisableRange<float> (1.0f, 8.0f, 1.0f),
                                                             4.0f));
    layout.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { "cueVolume", 1 },
                                                             "Cue Volume",
                                                             juce::NormalisableRange<float> (0.0f, 1.0f, 0.01f),
                                                             0.8f));
    return layout;
}

std::array<std::unique_ptr<vexora::ProPresenterLink>, 4> TempolisAudioProcessor::createProPresenterLinks()
{
    std::array<std::unique_ptr<vexora::ProPresenterLink>, 4> links;
    for (auto& link : links)
        link = std::make_unique<vexora::ProPresenterLink>();
    return links;
}

void TempolisAudioProcessor::parameterChanged (const juce::String& parameterID, float newValue)
{
    // May arrive on any thread: only store and raise flags.
    if (parameterID == "leadBeats")
    {
        leadBeats = newValue;
        leadBeatsChanged = true;
    }
    else if (parameterID == "cueVolume")
    {
        cueGain = newValue;
    }
}

//==============================================================================
bool TempolisAudioProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    return layouts.getMainOutputChannelSet() == juce::AudioChannelSet::stereo()
           && layouts.getMainInputChannelSet() == juce::AudioChannelSet::disabled();
}

void TempolisAudioProcessor::prepareToPlay (double newSampleRate, int samplesPerBlock)
{
    sampleRate = newSampleRate;
    blockSize = samplesPerBlock;

    {
        const juce::SpinLock::ScopedLockType sl (cueLock);
        activeCues.clear();
        activeCues.reserve (voiceCapacity);
        follower.reset();
    }

    markersReady = true;
}

void TempolisAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    juce::ScopedNoDenormals noDenormals;

    buffer.clear(); // does nothing when the buffer is already marked clear

    vexora::TimelineFollower::captureProgramChanges (midi, pendingProgramChange);

    const juce::SpinLock::ScopedTryLockType lock (cueLock);
    if (! lock.isLocked())
        return;

    if (markersReady)
        vexora::TimelineFollower::mixVoices (buffer, markers, activeCues, cueGain.load());

    auto* hostPlayHead = getPlayHead();
    if (hostPlayHead == nullptr || ! markersReady)
        return;

    const auto position = hostPlayHead->getPosition();
    if (! position.hasValue())
        return;

    follower.followPlayHead (vexora::PlayHeadSnapshot::fromPositionInfo (*position),
                             buffer.getNumSamples(),
                             sampleRate,
                             leadBeats.load(),
                             markers,
                             activeCues,
                             signals);
}

//==============================================================================
void TempolisAudioProcessor::showLinkThreadLoop()
{
    while (showLinkThreadRunning)
    {
        const int index = pendingShowLink.exchange (-1);

        if (index >= 0)
        {
            juce::String song;
            {
                const juce::ScopedLock sl (liveStateLock);
                song = live.liveSong;
            }
            fireShowLink (index, song);
        }

        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
}

void TempolisAudioProcessor::fireShowLink (int markerIndex, const juce::String& songName)
{
    if (markerIndex < 0 || outputMuted)
        return;

    vexora::ShowLinkLogEntry entry;
    {
        const juce::SpinLock::ScopedLockType sl (cueLock);
        if ((size_t) markerIndex >= markers.size())
            return;

        const auto& m = markers[(size_t) markerIndex];
        entry.section = m.name;
        entry.midiChannel = m.showLink.midiChannel;
        entry.midiProgram = m.showLink.midiProgram;
    }

    entry.timeMs = juce::Time::currentTimeMillis();
    entry.song = songName;
    showLinkLog.add (entry);

    if (onShowLinkFired)
        onShowLinkFired (markerIndex, songName);
}

//==============================================================================
vexora::LiveState TempolisAudioProcessor::getLiveState() const
{
    const juce::ScopedLock sl (liveStateLock);
    return live;
}

void TempolisAudioProcessor::setLiveState (const vexora::LiveState& state)
{
    const juce::ScopedLock sl (liveStateLock);
    live = state;
}

juce::String TempolisAudioProcessor::getMobileURL() const
{
    if (httpServer == nullptr || bonjour == nullptr)
        return {};

    return bonjour->getMobileURL();
}

void TempolisAudioProcessor::joinUser (const juce::String& id, const juce::String& role, const juce::String& name)
{
    commsModel.joinUser (id, role, name);
}

std::vector<vexora::ChatMessage> TempolisAudioProcessor::getChatMessages (const juce::String& channel, juce::int64 since) const
{
    return commsModel.getChatMessages (channel, since);
}

//==============================================================================
void TempolisAudioProcessor::getStateInformation (juce::MemoryBlock&)
{
}

void TempolisAudioProcessor::setStateInformation (const void*, int)
{
}

juce::AudioProcessorEditor* TempolisAudioProcessor::createEditor()
{
    return new TempolisAudioProcessorEditor (*this);
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new TempolisAudioProcessor();
}
