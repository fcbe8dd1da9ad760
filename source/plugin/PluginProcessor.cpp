#include "PluginProcessor.h"

#include "editor/PluginEditor.h"
#include "persistence/MidiSectionImport.h"
#include "persistence/SetlistFile.h"
#include "persistence/StateDocument.h"

//==============================================================================
TempolisAudioProcessor::TempolisAudioProcessor (vexora::ProcessorOptions opts)
    : AudioProcessor (BusesProperties().withOutput ("Output", juce::AudioChannelSet::stereo(), true))
    , options (std::move (opts))
    , parameters (*this, nullptr, "Parameters", createParameterLayout())
    , session (options.libraryRoots, options.recordingDecoder)
    , showLinks ([this] (int index, std::optional<std::uint32_t> generation, int& songIndex)
                 { return session.markerForFiring (index, generation, songIndex); },
                 session.signals(),
                 [this]
                 { return sync.getLiveState().liveSong; })
    , sync (session, showLinks, { options.relayPort, options.multicastGroup, options.multicastPort, options.multicastRepeatTicks, options.syncClient })
    , comms ([this]
             { return sync.getLiveState(); },
             options.httpPort,
             options.bonjourLogFile)
    , stageActions (session, sync, showLinks, parameters, [this]
                    { ++programChangeCount; })
    , oscControl (stageActions, {}, options.oscControlTiming)
    , stageRoutes (stageActions)
{
    parameters.addParameterListener ("leadBeats", this);
    parameters.addParameterListener ("cueVolume", this);

    showLinks.crossingMayFire = [this] (int index, const juce::String& songName)
    { return sync.crossingMayFire (index, songName); };
    showLinks.onFiring = [this] (const vexora::CueMarker& marker, int markerIndex, int songIndex, const juce::String& songName)
    {
        sync.announceFiring (marker.name, songName, markerIndex, songIndex);
        oscControl.notifyFired (marker.name, songName, markerIndex);
    };

    // The bandleader's control view answers on the crew's server.
    comms.getServer().extraRoutes = [this] (const juce::String& method, const juce::String& target, const juce::String& request, const juce::String& peer)
    { return stageRoutes.answer (method, target, request, peer); };
    comms.getServer().redactRequest = vexora::StageControlRoutes::withoutSecrets;

    // One chat per show: a follower sends its crew to its master's.
    comms.followedMaster = [this]
    {
        const auto host = sync.followedLanMaster();
        const int crewPort = options.httpPort > 0 ? options.httpPort : vexora::defaults::httpPort;
        return vexora::FollowedMaster { sync.isSlave(), host.isEmpty() ? juce::String() : vexora::CrewComms::chatUrlAt (host, crewPort) };
    };

    // The service threads at low priority: the crew's HTTP server, then the
    // relay's threads and the sync client's thread.
    comms.start();
    sync.start();
    showLinks.openMidiOutput();

    // The multicast feed says hello now and repeats the live state from here on.
    sync.startFeed();

    // Last: the show-link thread.
    showLinks.startFiringThread();

    // Requests left in atomics, and the master's duties, are carried out on
    // the message thread whether or not a window is open.
    requestTimer.start (requestTimerPeriodMs);
}

TempolisAudioProcessor::~TempolisAudioProcessor()
{
    // First: no request servicing or master tick may start while units go
    // away, and calls the sync client posted find this instance gone.
    requestTimer.stop();
    sync.stopFollowing();

    // No command from a control surface starts from here on.
    oscControl.stop();

    // Waits for a firing in progress before the units it uses go away.
    showLinks.stopFiringThread();
    comms.stop();

    parameters.removeParameterListener ("leadBeats", this);
    parameters.removeParameterListener ("cueVolume", this);

    // The multicast feed's goodbye is the last datagram.
    sync.stopFeed();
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

void TempolisAudioProcessor::parameterChanged (const juce::String& parameterID, float newValue)
{
    // May arrive on any thread: only store and raise flags.
    if (parameterID == "leadBeats")
        session.setLeadBeats (newValue);
    else if (parameterID == "cueVolume")
        session.setCueGain (newValue);
}

void TempolisAudioProcessor::requestTimerTick()
{
    const auto done = session.serviceRequests();
    if (done.programChangeSong >= 0)
        ++programChangeCount;
    if (done.markersChanged)
        ++markerChangeCount;
    sync.serviceMarkerRemoval();

    // Every second tick (about every 32 ms while playing), with or without a window.
    masterTickDue = ! masterTickDue;
    if (masterTickDue)
        sync.masterTick();

    // Stopped, an idle instance need not wake sixty times a second; the
    // first tick after playing starts brings the full pace back.
    const int period = session.signals().playing.load() ? requestTimerPeriodMs : stoppedRequestTimerPeriodMs;
    if (requestTimer.getPeriod() != period)
        requestTimer.start (period);

    // What could not start reaches standard error too (every 30 ticks: about
    // twice a second while playing, every 1.5 s while stopped).
    if (++startFailureCheckTicks >= startFailureCheckEveryTicks)
    {
        startFailureCheckTicks = 0;
        startFailureLog.update (getStartFailures());
    }
}

//==============================================================================
bool TempolisAudioProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    return layouts.getMainOutputChannelSet() == juce::AudioChannelSet::stereo()
           && layouts.getMainInputChannelSet() == juce::AudioChannelSet::disabled();
}

void TempolisAudioProcessor::prepareToPlay (double sampleRate, int samplesPerBlock)
{
    session.prepare (sampleRate, samplesPerBlock);
}

void TempolisAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    juce::ScopedNoDenormals noDenormals;
    buffer.clear(); // does nothing when the buffer is already marked clear
    session.processBlock (buffer, midi, getPlayHead());
}

//==============================================================================
void TempolisAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    const auto [songs, activeSong] = session.takeSetlistSnapshot();
    const auto parameterState = parameters.copyState().createXml();
    const auto targets = showLinks.getTargets();
    const auto cloudSettings = cloud.save();
    const auto document = vexora::buildStateDocument ({ songs,
                                                        activeSong,
                                                        parameterState.get(),
                                                        targets,
                                                        sync.isSlave(),
                                                        sync.getClient().getMasterText(),
                                                        sync.getClient().getCloudHost(),
                                                        sync.getSyncMode() == vexora::SyncMode::backup,
                                                        stageControl,
                                                        cloudSettings.showCode,
                                                        cloudSettings.publisherKey,
                                                        cloudSettings.mode });
    if (const int height = editorHeight.load(); height > 0)
        document->setAttribute (editorHeightAttribute, height);
    copyXmlToBinary (*document, destData);
}

void TempolisAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    const auto xml = vexora::readStateBlock (data, sizeInBytes);
    if (xml == nullptr)
        return;

    // Read the whole document first, so a bad one never half-applies.
    auto loaded = vexora::readStateDocument (*xml);
    if (const int height = xml->getIntAttribute (editorHeightAttribute, 0); height > 0)
        editorHeight.store (height);

    // The parameters first, so that the cues are assembled with the loaded lead beats.
    if (loaded.parameters != nullptr)
        parameters.replaceState (juce::ValueTree::fromXml (*loaded.parameters));

    session.replaceSetlist (std::move (loaded.songs), loaded.activeSong);

    for (size_t i = 0; i < loaded.targets.size(); ++i)
    {
        if (! loaded.targets[i].has_value())
            continue;

        showLinks.setTarget ((int) i, *loaded.targets[i]);
        showLinks.connectProPresenter ((int) i);
    }

    if (loaded.syncMode.has_value())
        sync.setSyncMode (*loaded.syncMode);
    else if (loaded.slaveMode.has_value())
        sync.setSlave (*loaded.slaveMode);

    if (loaded.cloudHost.has_value())
        sync.getClient().setCloudHost (*loaded.cloudHost);

    if (loaded.stageControl.has_value())
        setStageControl (*loaded.stageControl);

    cloud.restore ({ loaded.cloudShowCode, loaded.cloudKey, loaded.cloudMode });
}

void TempolisAudioProcessor::setStageControl (const vexora::StageControlSettings& settings)
{
    const bool reopen = settings.oscEnabled != stageControl.oscEnabled || settings.oscPort != stageControl.oscPort
                        || settings.oscEnabled != oscControl.isRunning();
    stageControl = settings;
    oscControl.setPasscode (settings.oscPasscode);
    stageRoutes.setPin (settings.mdPin);

    if (! reopen)
        return;

    if (settings.oscEnabled)
        oscControl.start (settings.oscPort);
    else
        oscControl.stop();
}

//==============================================================================
vexora::StatusLine TempolisAudioProcessor::exportSetlist (const juce::File& chosen)
{
    const auto file = vexora::setlistfile::withXmlExtension (chosen);
    const auto [songs, activeSong] = session.takeSetlistSnapshot();

    if (! vexora::setlistfile::write (*vexora::setlistfile::buildDocument (songs, activeSong), file))
        return { "FAIL Export failed", vexora::statuscolours::red };

    return { "OK Setlist exported: " + file.getFileName(), vexora::statuscolours::accent };
}

vexora::StatusLine TempolisAudioProcessor::importSetlist (const juce::File& chosen)
{
    auto setlist = vexora::setlistfile::read (chosen);
    if (! setlist.has_value())
        return { juce::String::fromUTF8 ("FAIL Import failed \xe2\x80\x94 invalid setlist file"), vexora::statuscolours::red };

    session.replaceSetlist (std::move (setlist->songs), setlist->activeSong);
    return { "OK Setlist imported: " + chosen.getFileName(), vexora::statuscolours::accent };
}

vexora::StatusLine TempolisAudioProcessor::importSectionsFromMidiFile (const juce::File& file, bool replace)
{
    auto [songs, activeSong] = session.takeSetlistSnapshot();
    if (songs.empty())
        songs.push_back (vexora::Song {});

    const auto active = (size_t) juce::jlimit (0, (int) songs.size() - 1, activeSong);
    auto imported = vexora::midisections::importInto (songs[active].markers, file, replace);
    if (! imported.markers.has_value())
        return imported.status;

    songs[active].markers = std::move (*imported.markers);
    session.replaceSetlist (std::move (songs), (int) active);
    return imported.status;
}

vexora::StemRender::Result TempolisAudioProcessor::renderCueStem (const juce::File& folder)
{
    return session.renderCueStem (folder, juce::Time::currentTimeMillis());
}

juce::String TempolisAudioProcessor::stemReadyText (int markerCount, double bpm)
{
    return juce::String (markerCount) + " cue(s) @ " + juce::String (bpm, 1) + juce::String::fromUTF8 (" BPM \xe2\x80\x94 drop at Bar 1");
}

juce::StringArray TempolisAudioProcessor::getStartFailures() const
{
    auto failures = comms.getStartFailures();
    failures.add (sync.getRelay().getStartFailure());
    failures.add (oscControl.getStartFailure());
    {
        const juce::ScopedLock sl (hostFailuresLock);
        failures.addArray (hostFailures);
    }
    failures.removeEmptyStrings();
    return failures;
}

void TempolisAudioProcessor::addStartFailure (const juce::String& text)
{
    {
        const juce::ScopedLock sl (hostFailuresLock);
        hostFailures.addIfNotAlreadyThere (text);
    }

    startFailureLog.update (getStartFailures()); // at once: the program may be about to end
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
