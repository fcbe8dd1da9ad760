#include "PluginProcessor.h"

#include "MasterTick.h"
#include "editor/PluginEditor.h"
#include "persistence/SetlistFile.h"
#include "persistence/StateDocument.h"
#include "showcontrol/AutoAdvance.h"
#include "sync/SyncMessages.h"
#include "text/JsonText.h"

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
    , syncClient (options.syncClient)
    , signals { currentBar, nextCueIndex, hostPlaying, cueSounding, lastCueIndex, currentSection, hostBpm, hostTimeSig, bpmChanged, pendingShowLink, scheduledCueIndex, scheduledCueBar }
{
    activeCues.reserve (voiceCapacity);

    parameters.addParameterListener ("leadBeats", this);
    parameters.addParameterListener ("cueVolume", this);

    scanLibrary();

    songs.push_back (Song {});

    // The service threads at low priority: the HTTP server, the relay's sender
    // and accept threads, then the sync client's thread.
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
    if (! syncClient.isThreadRunning())
        syncClient.startThread (juce::Thread::Priority::low);

    // The client stays idle until it is given a master, so its callbacks may
    // follow its start.
    installSyncCallbacks();

    // The virtual MIDI source for show links' program changes. Systems without
    // MIDI give no device; show links then skip the program change.
    midiOutput = juce::MidiOutput::createNewDevice ("Vexora ShowLink");
    if (midiOutput != nullptr)
        showLinkMidi.setSink ([out = midiOutput.get()] (const juce::MidiMessage& message)
                              { out->sendMessageNow (message); });

    // The multicast feed says hello now and repeats the live state from here on.
    broadcaster = std::make_unique<vexora::CuePatchesBroadcaster> (options.multicastGroup,
                                                                   options.multicastPort,
                                                                   options.multicastRepeatTicks);

    // Last: the show-link thread.
    showLinkThread = std::thread ([this]
                                  { showLinkThreadLoop(); });

    // Requests left in atomics are carried out on the message thread whether
    // or not a window is open.
    requestTimer.start (requestTimerPeriodMs);
}

TempolisAudioProcessor::~TempolisAudioProcessor()
{
    // Calls the sync client posted and that have not run yet find the
    // processor gone; one running now is waited for.
    {
        const juce::ScopedLock sl (aliveToken->lock);
        aliveToken->alive = false;
    }

    // First: no request servicing may start while members go away.
    requestTimer.stop();

    // Waits for a firing in progress before the members it uses go away.
    showLinkThreadRunning = false;
    if (showLinkThread.joinable())
        showLinkThread.join();

    httpServer->stopThread (vexora::CueHttpServer::stopTimeoutMs);

    parameters.removeParameterListener ("leadBeats", this);
    parameters.removeParameterListener ("cueVolume", this);

    // The first member to go: its goodbye is the last datagram.
    broadcaster.reset();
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
    const juce::ScopedLock library (libraryLock);

    sampleRate = newSampleRate;
    blockSize = samplesPerBlock;

    {
        const juce::SpinLock::ScopedLockType sl (cueLock);
        activeCues.clear();
        activeCues.reserve (voiceCapacity);
        follower.reset();
    }

    scanLibrary();

    const auto countsFolder = vexora::CueLibrary::findFolder (options.libraryRoots, vexora::CueLibrary::countsKind);
    for (int n = 1; n <= vexora::CueLibrary::numCounts; ++n)
    {
        const auto file = vexora::CueLibrary::countFile (countsFolder, n);
        auto& count = countBuffers[(size_t) (n - 1)];

        if (countsFolder != juce::File() && file.existsAsFile())
            count = options.recordingDecoder (file, sampleRate);
        else
            count = juce::AudioBuffer<float>();
    }
    countsLoaded = true;

    rebuildAllCues();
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
// Cue library, cue assembly and song switching.

void TempolisAudioProcessor::scanLibrary()
{
    const juce::ScopedLock library (libraryLock);
    recordingCache.clear();

    const auto folder = vexora::CueLibrary::findFolder (options.libraryRoots, vexora::CueLibrary::sectionsKind);
    libraryStatus = vexora::CueLibrary::statusText (options.libraryRoots, folder);
    libraryFiles = vexora::CueLibrary::listSectionFiles (folder);
}

juce::AudioBuffer<float> TempolisAudioProcessor::loadAndResample (const juce::File& file, double targetRate)
{
    return vexora::CueLibrary::loadAndResample (file, targetRate);
}

vexora::CueSources TempolisAudioProcessor::makeCueSources()
{
    const double rate = sampleRate;
    return { libraryFiles,
             countBuffers,
             countsLoaded,
             leadBeats.load(),
             rate,
             [this, rate] (const juce::File& file)
             { return recordingCache.load (file, rate); } };
}

void TempolisAudioProcessor::assembleCue (CueMarker& marker)
{
    const juce::ScopedLock library (libraryLock);
    vexora::CueAssembly::assembleCue (marker, makeCueSources());
}

std::vector<TempolisAudioProcessor::CueMarker> TempolisAudioProcessor::takeMarkersForReassembly()
{
    // Once markersReady is false and the lock has been held once, the audio
    // thread leaves the markers alone (a block in progress finishes first), so
    // the flags copied below are final and nothing reads the cue audio until
    // installMarkers. The copies take the audio buffers over instead of
    // duplicating them: reassembly reuses them when the shape is unchanged,
    // and a marker that gets no new cue keeps its old audio.
    markersReady = false;

    std::vector<CueMarker> copies;
    copies.reserve (markers.size()); // only the message thread reshapes markers

    const juce::SpinLock::ScopedLockType sl (cueLock);
    for (auto& m : markers)
    {
        auto audio = std::move (m.cue);
        copies.push_back (m); // no audio to copy: names and settings only
        copies.back().cue = std::move (audio);
    }

    return copies;
}

void TempolisAudioProcessor::installMarkers (std::vector<CueMarker> fresh, bool clearVoices, int newActiveSong)
{
    {
        const juce::SpinLock::ScopedLockType sl (cueLock);
        std::swap (markers, fresh);

        if (clearVoices)
            activeCues.clear();

        if (newActiveSong >= 0)
            activeSongIndex = newActiveSong;
    }

    markersReady = true;
    // The previous vector is released here, outside the lock.
}

void TempolisAudioProcessor::rebuildAllCues()
{
    const juce::ScopedLock library (libraryLock);
    auto working = takeMarkersForReassembly();
    const auto sources = makeCueSources();

    for (auto& m : working)
        vexora::CueAssembly::assembleCue (m, sources);

    // Voices keep playing across a rebuild, in the new buffers.
    installMarkers (std::move (working), false, -1);
}

void TempolisAudioProcessor::retimeToHostTempo (double tempo)
{
    const juce::ScopedLock library (libraryLock);
    auto working = takeMarkersForReassembly();
    const auto sources = makeCueSources();

    // Markers keep their bar positions and follow the host tempo; whether a
    // cue has fired or a section has passed stays as it was.
    for (auto& m : working)
    {
        m.position = m.timeSig * m.bars * (60.0 / tempo);
        m.bpm = tempo;
        vexora::CueAssembly::assembleCue (m, sources);
    }

    installMarkers (std::move (working), false, -1);
}

void TempolisAudioProcessor::switchToSong (int songIndex)
{
    const juce::ScopedLock library (libraryLock);

    if (songIndex < 0 || (size_t) songIndex >= songs.size() || songIndex == activeSongIndex)
        return;

    // The setlist keeps the outgoing song's markers without their cue audio:
    // a song is reassembled whenever it becomes active again.
    auto outgoing = takeMarkersForReassembly();
    if (activeSongIndex >= 0 && (size_t) activeSongIndex < songs.size())
    {
        for (auto& m : outgoing)
        {
            m.cue = juce::AudioBuffer<float>();
            m.cueReady = false;
        }
        songs[(size_t) activeSongIndex].markers = std::move (outgoing);
    }

    auto incoming = songs[(size_t) songIndex].markers;
    const auto sources = makeCueSources();
    for (auto& m : incoming)
    {
        m.cueFired = false;
        vexora::CueAssembly::assembleCue (m, sources);
    }

    installMarkers (std::move (incoming), true, songIndex);
    lastCueIndex = -1;
}

vexora::ServicedRequests TempolisAudioProcessor::serviceRequests()
{
    vexora::ServicedRequests done;
    const juce::ScopedLock library (libraryLock);

    // 1. A MIDI program change selects the song at that list index.
    const int program = pendingProgramChange.exchange (-1);
    if (program >= 0 && (size_t) program < songs.size())
    {
        switchToSong (program);
        done.programChangeSong = program;
    }

    // 2. A host tempo change re-times every marker (and so reassembles every
    //    cue with the current lead beats); otherwise a lead-beat change
    //    reassembles.
    const bool tempoMoved = bpmChanged.exchange (false);
    const bool leadBeatsMoved = leadBeatsChanged.exchange (false);
    const double tempo = hostBpm.load();

    if (tempoMoved && tempo > 0.0)
        retimeToHostTempo (tempo);
    else if (leadBeatsMoved)
        rebuildAllCues();

    done.markersChanged = tempoMoved || leadBeatsMoved;

    if (done.any() && onRequestsServiced)
    {
        const juce::ScopedUnlock unlocked (libraryLock);
        onRequestsServiced (done);
    }

    return done;
}

void TempolisAudioProcessor::requestTimerTick()
{
    serviceRequests();

    masterTickDue = ! masterTickDue;
    if (masterTickDue)
        masterTick();
}

void TempolisAudioProcessor::masterTick()
{
    // Every second request tick (about every 32 ms), with or without a window.
    // A slave's snapshot comes from its master instead.
    if (slaveMode)
        return;

    // Markers are reshaped only under libraryLock (some hosts prepare from
    // another thread); the audio thread writes only their runtime flags.
    const juce::ScopedLock library (libraryLock);

    vexora::mastertick::Position pos;
    pos.currentBar = currentBar.load();
    pos.playing = hostPlaying.load();
    pos.cueSounding = cueSounding.load();
    pos.nextCueIndex = nextCueIndex.load();
    pos.lastCueIndex = lastCueIndex.load();
    pos.currentSection = currentSection.load();
    pos.activeSongIndex = activeSongIndex;
    pos.hostTimeSig = hostTimeSig.load();
    pos.hostBpm = hostBpm.load();

    setLiveState (vexora::mastertick::liveState (pos, songs, markers));

    broadcastStateToSlaves();

    if (broadcaster == nullptr)
        return;

    broadcaster->songIdx = pos.activeSongIndex;
    broadcaster->sectionIdx = pos.currentSection;
    broadcaster->barsToNext = vexora::mastertick::barsToNext (pos, markers);
    broadcaster->playing = pos.playing;
    broadcaster->bpm = pos.tempo();
    broadcaster->setNextSection (pos.nextCueIndex >= 0 && (size_t) pos.nextCueIndex < markers.size()
                                     ? markers[(size_t) pos.nextCueIndex].name
                                     : juce::String());

    auto signature = vexora::mastertick::setlistSignature (markers);
    if (signature != setlistSignature)
    {
        setlistSignature = std::move (signature);
        broadcastPatchesSnapshot();
    }
}

//==============================================================================
void TempolisAudioProcessor::broadcastStateToSlaves()
{
    if (slaveMode)
        return;

    const auto pacing = vexora::syncmsg::StatePacing::next (stateBroadcastCount);
    if (! pacing.sendState)
        return;

    const auto state = getLiveState();

    if (pacing.sendSetlist)
        relay.broadcastSetlist (buildSetlistJson());

    relay.enqueueMessage (vexora::syncmsg::buildState (state));
}

juce::String TempolisAudioProcessor::buildSetlistJson() const
{
    return vexora::syncmsg::buildSetlistDocument (songs, activeSongIndex, markers);
}

void TempolisAudioProcessor::broadcastPatchesSnapshot()
{
    if (broadcaster == nullptr)
        return;

    juce::Array<juce::var> sections;
    for (const auto& m : markers)
        sections.add (m.name);

    juce::String name;
    if (activeSongIndex >= 0 && (size_t) activeSongIndex < songs.size())
        name = songs[(size_t) activeSongIndex].name;
    if (name.isEmpty())
        name = "Untitled";

    auto* song = new juce::DynamicObject();
    song->setProperty ("name", name);
    song->setProperty ("sections", sections);
    song->setProperty ("tempo", markers.empty() ? hostBpm.load() : markers.front().bpm);
    song->setProperty ("key", "");

    auto* snapshot = new juce::DynamicObject();
    snapshot->setProperty ("type", "SETLIST_SNAPSHOT");
    snapshot->setProperty ("songs", juce::Array<juce::var> { juce::var (song) });

    broadcaster->setSnapshot (juce::var (snapshot));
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

    // Copies only: no sending while the audio thread may want the lock.
    vexora::FiringMarker marker;
    int songIndex = 0;
    {
        const juce::SpinLock::ScopedLockType sl (cueLock);
        if ((size_t) markerIndex >= markers.size())
            return;

        marker = vexora::FiringMarker::from (markers[(size_t) markerIndex]);
        songIndex = activeSongIndex;
    }

    auto entry = vexora::startLogEntry (marker, songName, juce::Time::currentTimeMillis());

    const auto outcome = showLinkTargets.fire (getOscTargets(), marker, markerIndex, songName);
    for (size_t k = 0; k < oscTargets.size(); ++k)
    {
        entry.targetFired[k] = outcome.fired[k];
        entry.targetCue[k] = outcome.cue[k];
        if (outcome.linkConnected[k].has_value())
            oscTargets[k].linkConnected = *outcome.linkConnected[k];
    }

    if (marker.showLink.midiEnabled)
        entry.midiSent = showLinkMidi.sendProgramChange (marker.showLink.midiChannel, marker.showLink.midiProgram);

    if (! slaveMode)
        relay.enqueueMessage (vexora::syncmsg::buildCue (marker.name, songName, markerIndex, juce::Time::currentTimeMillis()));

    if (broadcaster != nullptr)
        broadcaster->sendObject (vexora::fireDatagram (songIndex, markerIndex));

    showLinkLog.add (entry);

    if (onShowLinkFired)
        onShowLinkFired (markerIndex, songName);
}

void TempolisAudioProcessor::advanceAutoSlides (bool playing, int section, double bar)
{
    if (! playing || section < 0)
        return;

    vexora::FiringMarker marker;
    {
        const juce::SpinLock::ScopedLockType sl (cueLock);
        if ((size_t) section >= markers.size())
            return;

        marker = vexora::FiringMarker::from (markers[(size_t) section]);
    }

    if (autoAdvanceSection != section)
    {
        autoAdvanceSection = section;
        lastAutoSlide.fill (-2);
    }

    const auto schedule = vexora::autoadvance::schedule (marker.showLink.autoDur, marker.showLink.pickup, hostTimeSig.load());
    const auto step = vexora::autoadvance::stepAt (schedule, bar - marker.bars);
    if (! step.has_value())
        return;

    showLinkTargets.advance (getOscTargets(), marker.showLink.osc, section, *step, lastAutoSlide);
}

//==============================================================================
TempolisAudioProcessor::OscTarget TempolisAudioProcessor::getOscTarget (int index) const
{
    if (index < 0 || index > 3)
        return {};

    const juce::ScopedLock sl (targetsLock);
    return oscTargets[(size_t) index];
}

vexora::TargetSettings TempolisAudioProcessor::getOscTargets() const
{
    const juce::ScopedLock sl (targetsLock);
    return oscTargets;
}

void TempolisAudioProcessor::setOscTarget (int index, const OscTarget& settings)
{
    if (index < 0 || index > 3)
        return;

    const juce::ScopedLock sl (targetsLock);
    oscTargets[(size_t) index].copySettingsFrom (settings);
}

//==============================================================================
// Following a master.

void TempolisAudioProcessor::installSyncCallbacks()
{
    // Each callback copies what it received and posts it to the message
    // thread, where it is applied only if this instance is then a slave.
    const auto post = [token = aliveToken, this] (std::function<void()> apply)
    {
        juce::MessageManager::callAsync ([token, this, apply = std::move (apply)]
                                         {
                                             const juce::ScopedLock sl (token->lock);
                                             if (token->alive && slaveMode)
                                                 apply(); });
    };

    syncClient.onCue = [this, post] (const juce::String& section, const juce::String& song, int)
    {
        post ([this, section, song]
              { applyMasterCue (section, song); });
    };

    syncClient.onState = [this, post] (const juce::String& nextCue,
                                       const juce::String& section,
                                       const juce::String& song,
                                       int bar,
                                       int beat,
                                       double bpm,
                                       double barsUntil,
                                       bool playing)
    {
        vexora::LiveState received;
        received.liveNextCue = nextCue;
        received.liveSection = section;
        received.liveSong = song;
        received.liveBar = bar;
        received.liveBeat = beat;
        received.liveBpm = bpm;
        received.liveBarsUntil = barsUntil;
        received.livePlaying = playing;

        post ([this, received]
              { applyMasterState (received); });
    };

    syncClient.onSetlist = [this, post] (const juce::String& document)
    {
        post ([this, document]
              { applyMasterSetlist (document); });
    };
}

void TempolisAudioProcessor::applyMasterCue (const juce::String& section, const juce::String& song)
{
    int index = -1;
    juce::String songName = song;
    {
        const juce::SpinLock::ScopedLockType sl (cueLock);
        index = vexora::findMarkerForSection (markers, section);

        if (songName.isEmpty() && activeSongIndex >= 0 && (size_t) activeSongIndex < songs.size())
            songName = songs[(size_t) activeSongIndex].name;
    }

    // The master's marker index is not used: the slave's own markers decide.
    if (index >= 0)
        fireShowLink (index, songName);
}

void TempolisAudioProcessor::applyMasterState (const vexora::LiveState& received)
{
    auto state = received;
    state.liveBeatsUntil = received.liveBarsUntil * juce::jmax (hostTimeSig.load(), 1);
    state.liveCueSounding = false;
    state.liveSongIndex = activeSongIndex;
    setLiveState (state);
}

void TempolisAudioProcessor::applyMasterSetlist (const juce::String& document)
{
    const auto parsed = vexora::parseJson (document);
    if (! parsed.isObject())
        return;

    // Serialised with scans and reassemblies, so nothing else reshapes the
    // markers while their show links are read.
    const juce::ScopedLock library (libraryLock);

    for (const auto& m : markers)
        rememberedShowLinks[m.name] = m.showLink;

    auto setlist = vexora::readMasterSetlist (parsed, rememberedShowLinks);
    std::vector<CueMarker> working;
    if (! setlist.songs.empty())
        working = setlist.songs[(size_t) setlist.activeSong].markers;

    markersReady = false;
    {
        const juce::SpinLock::ScopedLockType sl (cueLock);
        std::swap (songs, setlist.songs);
        activeSongIndex = setlist.activeSong;
        std::swap (markers, working);
    }
    // The previous songs and markers are released on return, outside the lock.

    rebuildAllCues();

    // The next tick rebuilds the marker list and the song display.
    pendingMarkerRemoval = -2;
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

juce::StringArray TempolisAudioProcessor::getStartFailures() const
{
    juce::StringArray failures;

    if (httpServer != nullptr)
        failures.add (httpServer->getStartFailure());

    failures.add (relay.getStartFailure());

    if (bonjour != nullptr)
        failures.addArray (bonjour->getStartFailures());

    failures.removeEmptyStrings();
    return failures;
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
void TempolisAudioProcessor::storeWorkingMarkers()
{
    if (activeSongIndex < 0 || (size_t) activeSongIndex >= songs.size())
        return;

    std::vector<CueMarker> stored;
    stored.reserve (markers.size());
    {
        // The audio thread writes the markers' flags; copy them under its lock.
        const juce::SpinLock::ScopedLockType sl (cueLock);
        for (const auto& m : markers)
            stored.push_back (vexora::withoutCue (m));
    }

    songs[(size_t) activeSongIndex].markers = std::move (stored);
}

void TempolisAudioProcessor::replaceSetlist (std::optional<std::vector<Song>> newSongs, int newActiveSong)
{
    markersReady = false;
    {
        const juce::SpinLock::ScopedLockType sl (cueLock);
        activeCues.clear();
    }

    if (newSongs.has_value())
    {
        auto working = (*newSongs)[(size_t) newActiveSong].markers;
        songs = std::move (*newSongs);

        const juce::SpinLock::ScopedLockType sl (cueLock);
        activeSongIndex = newActiveSong;
        std::swap (markers, working);
    }

    // No voice is left, and markersReady keeps the audio thread away until the
    // rebuild below swaps the assembled markers in.
    for (auto& m : markers)
        m.cueFired = false;

    rebuildAllCues();
    lastCueIndex = -1;
}

void TempolisAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    const juce::ScopedLock library (libraryLock);
    storeWorkingMarkers();

    const auto parameterState = parameters.copyState().createXml();
    const auto targets = getOscTargets();
    const auto document = vexora::buildStateDocument ({ songs,
                                                        activeSongIndex,
                                                        parameterState.get(),
                                                        targets,
                                                        slaveMode.load(),
                                                        syncClient.getMasterText(),
                                                        syncClient.getCloudHost() });
    copyXmlToBinary (*document, destData);
}

void TempolisAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    const auto xml = vexora::readStateBlock (data, sizeInBytes);
    if (xml == nullptr)
        return;

    // Read the whole document first, so a bad one never half-applies.
    auto loaded = vexora::readStateDocument (*xml);

    const juce::ScopedLock library (libraryLock);
    replaceSetlist (std::move (loaded.songs), loaded.activeSong);

    if (loaded.parameters != nullptr)
        parameters.replaceState (juce::ValueTree::fromXml (*loaded.parameters));

    for (size_t i = 0; i < loaded.targets.size(); ++i)
    {
        if (! loaded.targets[i].has_value())
            continue;

        const auto& target = *loaded.targets[i];
        setOscTarget ((int) i, target);

        if (target.type == 1 && target.enabled && target.ip.isNotEmpty())
        {
            proPresenterLinks[i]->configure (target.ip, target.port, target.ppPath);
            proPresenterLinks[i]->ping();
        }
    }

    if (loaded.slaveMode.has_value())
        slaveMode = *loaded.slaveMode;

    if (loaded.cloudHost.has_value())
        syncClient.setCloudHost (*loaded.cloudHost);
}

//==============================================================================
vexora::StatusLine TempolisAudioProcessor::exportSetlist (const juce::File& chosen)
{
    const auto file = vexora::setlistfile::withXmlExtension (chosen);

    const juce::ScopedLock library (libraryLock);
    storeWorkingMarkers();

    if (! vexora::setlistfile::write (*vexora::setlistfile::buildDocument (songs, activeSongIndex), file))
        return { "FAIL Export failed", juce::Colour (vexora::statuscolours::red) };

    return { "OK Setlist exported: " + file.getFileName(), juce::Colour (vexora::statuscolours::accent) };
}

vexora::StatusLine TempolisAudioProcessor::importSetlist (const juce::File& chosen)
{
    auto setlist = vexora::setlistfile::read (chosen);
    if (! setlist.has_value())
        return { juce::String::fromUTF8 ("FAIL Import failed \xe2\x80\x94 invalid setlist file"), juce::Colour (vexora::statuscolours::red) };

    const juce::ScopedLock library (libraryLock);
    replaceSetlist (std::move (setlist->songs), setlist->activeSong);
    return { "OK Setlist imported: " + chosen.getFileName(), juce::Colour (vexora::statuscolours::accent) };
}

vexora::StemRender::Result TempolisAudioProcessor::renderCueStem (const juce::File& folder)
{
    const juce::ScopedLock library (libraryLock);
    storeWorkingMarkers();

    // Reads the assembled cues without copying them: only the message thread
    // reshapes markers, and libraryLock keeps hosts' prepareToPlay out.
    return vexora::StemRender::render (markers, leadBeats.load(), cueGain.load(), sampleRate, folder, juce::Time::currentTimeMillis());
}

juce::String TempolisAudioProcessor::stemReadyText (int markerCount, double bpm)
{
    return juce::String (markerCount) + " cue(s) @ " + juce::String (bpm, 1) + juce::String::fromUTF8 (" BPM \xe2\x80\x94 drop at Bar 1");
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
