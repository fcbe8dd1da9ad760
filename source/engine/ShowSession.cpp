#include "ShowSession.h"

namespace vexora
{

ShowSession::ShowSession (std::vector<juce::File> roots, RecordingCache::Decoder recordingDecoder)
    : libraryRoots (std::move (roots))
    , decoder (std::move (recordingDecoder))
{
    activeCues.reserve (voiceCapacity);
    scanLibrary();
}

//==============================================================================
void ShowSession::processBlock (juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& midi, juce::AudioPlayHead* playHead) noexcept
{
    TimelineFollower::captureProgramChanges (midi, live.pendingProgramChange);

    const juce::SpinLock::ScopedTryLockType lock (cueLock);
    if (! lock.isLocked())
        return;

    if (markersReady)
        TimelineFollower::mixVoices (buffer, markers, activeCues, cueGain.load());

    if (playHead == nullptr || ! markersReady)
        return;

    const auto position = playHead->getPosition();
    if (! position.hasValue())
        return;

    follower.followPlayHead (PlayHeadSnapshot::fromPositionInfo (*position),
                             buffer.getNumSamples(),
                             sampleRate,
                             leadBeats.load(),
                             markers,
                             activeCues,
                             live);
}

//==============================================================================
void ShowSession::setLeadBeats (float beats) noexcept
{
    leadBeats = beats;
    leadBeatsChanged = true;
}

//==============================================================================
void ShowSession::prepare (double newSampleRate, int samplesPerBlock)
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

    scanLibraryLocked();

    const auto countsFolder = CueLibrary::findFolder (libraryRoots, CueLibrary::countsKind);
    for (int n = 1; n <= CueLibrary::numCounts; ++n)
    {
        const auto file = CueLibrary::countFile (countsFolder, n);
        auto& count = countBuffers[(size_t) (n - 1)];

        if (countsFolder != juce::File() && file.existsAsFile())
            count = decoder (file, sampleRate);
        else
            count = juce::AudioBuffer<float>();
    }
    countsLoaded = true;

    rebuildAllCuesLocked();
}

void ShowSession::scanLibrary()
{
    const juce::ScopedLock library (libraryLock);
    scanLibraryLocked();
}

void ShowSession::scanLibraryLocked()
{
    recordingCache.clear();

    const auto folder = CueLibrary::findFolder (libraryRoots, CueLibrary::sectionsKind);
    libraryStatus = CueLibrary::statusText (libraryRoots, folder);
    libraryFiles = CueLibrary::listSectionFiles (folder);
}

juce::String ShowSession::getLibraryStatus() const
{
    const juce::ScopedLock library (libraryLock);
    return libraryStatus;
}

juce::Array<juce::File> ShowSession::getLibraryFiles() const
{
    const juce::ScopedLock library (libraryLock);
    return libraryFiles;
}

bool ShowSession::areCountsLoaded() const
{
    const juce::ScopedLock library (libraryLock);
    return countsLoaded;
}

juce::AudioBuffer<float> ShowSession::getCount (int number) const
{
    const juce::ScopedLock library (libraryLock);
    if (number < 1 || number > CueLibrary::numCounts)
        return {};

    return countBuffers[(size_t) (number - 1)];
}

double ShowSession::getSampleRate() const
{
    const juce::ScopedLock library (libraryLock);
    return sampleRate;
}

CueSources ShowSession::makeCueSources()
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

void ShowSession::assembleCue (CueMarker& marker)
{
    const juce::ScopedLock library (libraryLock);
    CueAssembly::assembleCue (marker, makeCueSources());
}

std::vector<CueMarker> ShowSession::takeMarkersForReassembly()
{
    // Once markersReady is false and the lock has been held once, the audio
    // thread leaves the markers alone (a block in progress finishes first), so
    // the flags copied below are final and nothing reads the cue audio until
    // installMarkers. The copies take the audio buffers over instead of
    // duplicating them: reassembly reuses them when the shape is unchanged,
    // and a marker that gets no new cue keeps its old audio.
    markersReady = false;

    std::vector<CueMarker> copies;
    copies.reserve (markers.size()); // only libraryLock holders reshape markers

    const juce::SpinLock::ScopedLockType sl (cueLock);
    for (auto& m : markers)
    {
        auto audio = std::move (m.cue);
        copies.push_back (m); // no audio to copy: names and settings only
        copies.back().cue = std::move (audio);
    }

    return copies;
}

void ShowSession::installMarkers (std::vector<CueMarker> fresh, bool clearVoices, int newActiveSong)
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

void ShowSession::rebuildAllCues()
{
    const juce::ScopedLock library (libraryLock);
    rebuildAllCuesLocked();
}

void ShowSession::rebuildAllCuesLocked()
{
    auto working = takeMarkersForReassembly();
    const auto sources = makeCueSources();

    for (auto& m : working)
        CueAssembly::assembleCue (m, sources);

    // Voices keep playing across a rebuild, in the new buffers.
    installMarkers (std::move (working), false, -1);
}

void ShowSession::retimeToHostTempoLocked (double tempo)
{
    auto working = takeMarkersForReassembly();
    const auto sources = makeCueSources();

    // Markers keep their bar positions and follow the host tempo; whether a
    // cue has fired or a section has passed stays as it was.
    for (auto& m : working)
    {
        m.position = m.timeSig * m.bars * (60.0 / tempo);
        m.bpm = tempo;
        CueAssembly::assembleCue (m, sources);
    }

    installMarkers (std::move (working), false, -1);
}

void ShowSession::switchToSong (int songIndex)
{
    const juce::ScopedLock library (libraryLock);
    switchToSongLocked (songIndex);
}

void ShowSession::switchToSongLocked (int songIndex)
{
    if (songIndex < 0 || (size_t) songIndex >= songs.size() || songIndex == activeSongIndex)
        return;

    // The setlist keeps the outgoing song's markers without their cue audio:
    // a song is reassembled whenever it becomes active again.
    auto outgoing = takeMarkersForReassembly();
    for (auto& m : outgoing)
    {
        m.cue = juce::AudioBuffer<float>();
        m.cueReady = false;
    }

    std::vector<CueMarker> incoming;
    {
        const juce::SpinLock::ScopedLockType sl (cueLock);
        if (activeSongIndex >= 0 && (size_t) activeSongIndex < songs.size())
            songs[(size_t) activeSongIndex].markers = std::move (outgoing);

        incoming = songs[(size_t) songIndex].markers;
    }

    const auto sources = makeCueSources();
    for (auto& m : incoming)
    {
        m.cueFired = false;
        CueAssembly::assembleCue (m, sources);
    }

    installMarkers (std::move (incoming), true, songIndex);
    live.lastCueIndex = -1;
}

int ShowSession::addSong (const juce::String& name)
{
    const juce::ScopedLock library (libraryLock);

    int newIndex = 0;
    {
        const juce::SpinLock::ScopedLockType sl (cueLock);
        Song song;
        song.name = name;
        songs.push_back (std::move (song));
        newIndex = (int) songs.size() - 1;
    }

    // Stores the outgoing song's markers and installs the new, empty list.
    switchToSongLocked (newIndex);
    return newIndex;
}

bool ShowSession::removeActiveSong()
{
    const juce::ScopedLock library (libraryLock);

    std::vector<CueMarker> incoming;
    int newActive = 0;
    {
        const juce::SpinLock::ScopedLockType sl (cueLock);
        if (songs.size() < 2 || activeSongIndex < 0 || (size_t) activeSongIndex >= songs.size())
            return false;

        // The working markers belong to the song going away: keep the audio
        // thread off them until the next song's markers are installed.
        markersReady = false;
        songs.erase (songs.begin() + activeSongIndex);
        newActive = juce::jmin (activeSongIndex, (int) songs.size() - 1);
        activeSongIndex = newActive;
        incoming = songs[(size_t) newActive].markers;
    }

    const auto sources = makeCueSources();
    for (auto& m : incoming)
    {
        m.cueFired = false;
        CueAssembly::assembleCue (m, sources);
    }

    installMarkers (std::move (incoming), true, newActive);
    live.lastCueIndex = -1;
    return true;
}

bool ShowSession::renameSong (int songIndex, const juce::String& name)
{
    const juce::ScopedLock library (libraryLock);
    const juce::SpinLock::ScopedLockType sl (cueLock);
    if (songIndex < 0 || (size_t) songIndex >= songs.size())
        return false;

    songs[(size_t) songIndex].name = name;
    return true;
}

ServicedRequests ShowSession::serviceRequests()
{
    ServicedRequests done;

    {
        const juce::ScopedLock library (libraryLock);

        // 1. A MIDI program change selects the song at that list index.
        const int program = live.pendingProgramChange.exchange (-1);
        if (program >= 0 && (size_t) program < songs.size())
        {
            switchToSongLocked (program);
            done.programChangeSong = program;
        }

        // 2. A host tempo change re-times every marker (and so reassembles
        //    every cue with the current lead beats); otherwise a lead-beat
        //    change reassembles.
        const bool tempoMoved = live.bpmChanged.exchange (false);
        const bool leadBeatsMoved = leadBeatsChanged.exchange (false);
        const double tempo = live.hostBpm.load();

        if (tempoMoved && tempo > 0.0)
            retimeToHostTempoLocked (tempo);
        else if (leadBeatsMoved)
            rebuildAllCuesLocked();

        done.markersChanged = tempoMoved || leadBeatsMoved;
    }

    if (done.any() && onRequestsServiced)
        onRequestsServiced (done);

    return done;
}

//==============================================================================
std::vector<CueMarker> ShowSession::getMarkers() const
{
    const juce::SpinLock::ScopedLockType sl (cueLock);
    return markers;
}

std::vector<Song> ShowSession::getSongs() const
{
    const juce::SpinLock::ScopedLockType sl (cueLock);
    return songs;
}

int ShowSession::getActiveSongIndex() const
{
    const juce::SpinLock::ScopedLockType sl (cueLock);
    return activeSongIndex;
}

juce::String ShowSession::getActiveSongName() const
{
    const juce::SpinLock::ScopedLockType sl (cueLock);
    if (activeSongIndex >= 0 && (size_t) activeSongIndex < songs.size())
        return songs[(size_t) activeSongIndex].name;

    return {};
}

std::vector<ActiveCue> ShowSession::getVoices() const
{
    const juce::SpinLock::ScopedLockType sl (cueLock);
    return activeCues;
}

void ShowSession::setMarkers (std::vector<CueMarker> newMarkers)
{
    const juce::ScopedLock library (libraryLock);
    markersReady = false;
    {
        const juce::SpinLock::ScopedLockType sl (cueLock);
        std::swap (markers, newMarkers);
        activeCues.clear();
    }
    markersReady = true;
}

void ShowSession::setVoices (std::vector<ActiveCue> voices)
{
    voices.reserve (voiceCapacity);
    const juce::SpinLock::ScopedLockType sl (cueLock);
    std::swap (activeCues, voices);
}

void ShowSession::replaceSetlist (std::optional<std::vector<Song>> newSongs, int newActiveSong, Voices voices)
{
    const juce::ScopedLock library (libraryLock);

    markersReady = false;
    if (voices == Voices::stop)
    {
        const juce::SpinLock::ScopedLockType sl (cueLock);
        activeCues.clear();
    }

    if (newSongs.has_value())
    {
        std::vector<CueMarker> working;
        if (newActiveSong >= 0 && (size_t) newActiveSong < newSongs->size())
            working = (*newSongs)[(size_t) newActiveSong].markers;

        const juce::SpinLock::ScopedLockType sl (cueLock);
        std::swap (songs, *newSongs);
        activeSongIndex = newActiveSong;
        std::swap (markers, working);
    }
    // The previous songs and markers are released on return, outside the lock.

    if (voices == Voices::stop)
    {
        // No voice is left, and markersReady keeps the audio thread away until
        // the rebuild below swaps the assembled markers in.
        for (auto& m : markers)
            m.cueFired = false;
    }

    rebuildAllCuesLocked();

    if (voices == Voices::stop)
        live.lastCueIndex = -1;
}

void ShowSession::storeWorkingMarkersLocked()
{
    std::vector<CueMarker> stored;
    {
        // The audio thread writes the markers' flags; copy them under its lock.
        const juce::SpinLock::ScopedLockType sl (cueLock);
        if (activeSongIndex < 0 || (size_t) activeSongIndex >= songs.size())
            return;

        stored.reserve (markers.size());
        for (const auto& m : markers)
            stored.push_back (withoutCue (m));
    }

    const juce::SpinLock::ScopedLockType sl (cueLock);
    std::swap (songs[(size_t) activeSongIndex].markers, stored);
}

std::pair<std::vector<Song>, int> ShowSession::takeSetlistSnapshot()
{
    const juce::ScopedLock library (libraryLock);
    storeWorkingMarkersLocked();

    const juce::SpinLock::ScopedLockType sl (cueLock);
    return { songs, activeSongIndex };
}

std::optional<CueMarker> ShowSession::markerForFiring (int markerIndex, int& songIndex) const
{
    // Names and settings only: the copy never touches the cue audio.
    const juce::SpinLock::ScopedLockType sl (cueLock);
    if (markerIndex < 0 || (size_t) markerIndex >= markers.size())
        return std::nullopt;

    songIndex = activeSongIndex;
    return withoutCue (markers[(size_t) markerIndex]);
}

int ShowSession::findMarkerForSection (const juce::String& section) const
{
    const juce::SpinLock::ScopedLockType sl (cueLock);
    return vexora::findMarkerForSection (markers, section);
}

void ShowSession::rememberShowLinks (RememberedShowLinks& remembered) const
{
    const juce::SpinLock::ScopedLockType sl (cueLock);
    for (const auto& m : markers)
        remembered[m.name] = m.showLink;
}

StemRender::Result ShowSession::renderCueStem (const juce::File& folder, juce::int64 timeMs)
{
    const juce::ScopedLock library (libraryLock);
    storeWorkingMarkersLocked();

    // Reads the assembled cues without copying them: only libraryLock holders
    // reshape markers.
    return StemRender::render (markers, leadBeats.load(), cueGain.load(), sampleRate, folder, timeMs);
}

} // namespace vexora
