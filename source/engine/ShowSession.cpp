#include "ShowSession.h"

#include <algorithm>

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
    // Where the play head was when the program change came: the new song
    // covers back to there.
    if (TimelineFollower::captureProgramChanges (midi, live.pendingProgramChange))
        programChangeAt.store (follower.lastEnd);

    const juce::SpinLock::ScopedTryLockType lock (cueLock);
    if (! lock.isLocked())
    {
        // The show is being swapped: the next block covers this one.
        follower.noteSkippedBlock (buffer.getNumSamples(), sampleRate);
        return;
    }

    if (! markersReady)
    {
        follower.noteSkippedBlock (buffer.getNumSamples(), sampleRate);
        return;
    }

    // Voices went on sounding through skipped blocks: pick them up where they are.
    if (const auto skipped = follower.getSkippedSeconds(); skipped > 0.0)
        TimelineFollower::advanceVoices (markers, activeCues, (int) (skipped * sampleRate));

    TimelineFollower::mixVoices (buffer, markers, activeCues, cueGain.load());

    if (playHead == nullptr)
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
                             live,
                             &timeline);

    playedUntil.store (follower.wasPlaying ? follower.lastEnd : -1.0);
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

    spareCues.clear(); // shaped for the old rate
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

std::vector<CueMarker> ShowSession::copyMarkersForReassembly()
{
    // The live markers stay in play while their copies are reassembled on
    // the side. Copies share the cue audio, so the lock is held only for
    // reference counts (the storage is reserved first: only libraryLock
    // holders reshape markers).
    std::vector<CueMarker> copies;
    copies.reserve (markers.size());

    const juce::SpinLock::ScopedLockType sl (cueLock);
    copies.assign (markers.begin(), markers.end());
    return copies;
}

void ShowSession::reassemble (std::vector<CueMarker>& working)
{
    SharedCues shared;
    shared.spares = &spareCues;
    auto sources = makeCueSources();
    sources.shared = &shared;
    assembledLeadBeats = sources.leadBeats;

    for (auto& m : working)
        CueAssembly::assembleCue (m, sources);
}

void ShowSession::installMarkers (std::vector<CueMarker> fresh, Install how)
{
    auto index = TimelineIndex::build (fresh, leadBeats.load(), sampleRate);

    {
        const juce::SpinLock::ScopedLockType sl (cueLock);

        // What the audio thread recorded while the copies were being built.
        if (how.sameMarkers && fresh.size() == markers.size())
        {
            for (size_t i = 0; i < fresh.size(); ++i)
            {
                fresh[i].cueFired = markers[i].cueFired;
                fresh[i].sectionPassed = markers[i].sectionPassed;
            }
        }

        std::swap (markers, fresh);
        std::swap (timeline, index);

        if (! how.sameMarkers)
            live.markerGeneration.fetch_add (1); // pending crossings of the old markers are dropped

        if (how.clearVoices)
            activeCues.clear();

        if (how.activeSong.has_value())
            activeSongIndex = *how.activeSong;

        if (how.timedAtBpm > 0.0)
            live.markersTimedAtBpm.store (how.timedAtBpm);

        if (how.coverFrom >= 0.0)
            follower.coverFrom (how.coverFrom);
    }

    markersReady = true;
    recycleCues (std::move (fresh));
    // The previous vectors are released here, outside the lock.
}

void ShowSession::recycleCues (std::vector<CueMarker> old)
{
    // The audio thread no longer sees these markers. A buffer that no other
    // marker (new, or copied elsewhere) holds is kept to build later cues in.
    std::vector<CueAudio> cues;
    cues.reserve (old.size());
    for (auto& m : old)
        cues.push_back (std::move (m.cue));
    old.clear();

    std::sort (cues.begin(), cues.end(), [] (const CueAudio& a, const CueAudio& b)
               { return a.pointer() < b.pointer(); });
    cues.erase (std::unique (cues.begin(), cues.end(), [] (const CueAudio& a, const CueAudio& b)
                             { return a.pointer() == b.pointer(); }),
                cues.end());

    for (auto& c : cues)
        if (c.holders() == 1 && spareCues.size() < maxSpareCues)
            spareCues.push_back (std::move (c));
}

void ShowSession::rebuildAllCues()
{
    const juce::ScopedLock library (libraryLock);
    rebuildAllCuesLocked();
}

void ShowSession::rebuildAllCuesLocked()
{
    auto working = copyMarkersForReassembly();
    reassemble (working);

    // Voices keep playing across a rebuild, in the new buffers.
    installMarkers (std::move (working), { true, false, std::nullopt, 0.0 });
}

void ShowSession::retimeToHostTempoLocked (double tempo)
{
    auto working = copyMarkersForReassembly();

    // Markers keep their bar positions and follow the host tempo; whether a
    // cue has fired or a section has passed stays as it was.
    for (auto& m : working)
    {
        m.position = m.timeSig * m.bars * (60.0 / tempo);
        m.bpm = tempo;
    }

    reassemble (working);
    installMarkers (std::move (working), { true, false, std::nullopt, tempo });
}

void ShowSession::switchToSong (int songIndex)
{
    const juce::ScopedLock library (libraryLock);
    switchToSongLocked (songIndex, playedUntil.load());
}

void ShowSession::switchToSongLocked (int songIndex, double askedAt)
{
    if (songIndex < 0 || (size_t) songIndex >= songs.size() || songIndex == activeSongIndex)
        return;

    // The setlist keeps the outgoing song's markers without their cue audio:
    // a song is reassembled whenever it becomes active again. The outgoing
    // song plays on until the incoming one is ready.
    auto outgoing = copyMarkersForReassembly();
    for (auto& m : outgoing)
    {
        m.cue = CueAudio();
        m.cueReady = false;
    }

    std::vector<CueMarker> incoming;
    {
        const juce::SpinLock::ScopedLockType sl (cueLock);
        if (activeSongIndex >= 0 && (size_t) activeSongIndex < songs.size())
            std::swap (songs[(size_t) activeSongIndex].markers, outgoing);
    }
    incoming = songs[(size_t) songIndex].markers; // only libraryLock holders write the setlist

    for (auto& m : incoming)
        m.cueFired = false;

    reassemble (incoming);
    installMarkers (std::move (incoming), { false, true, songIndex, 0.0, askedAt });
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
    switchToSongLocked (newIndex, playedUntil.load());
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

        // The working markers belong to the song going away; they play on
        // until the next song's markers are assembled and swapped in.
        songs.erase (songs.begin() + activeSongIndex);
        newActive = juce::jmin (activeSongIndex, (int) songs.size() - 1);
        activeSongIndex = newActive;
        incoming = songs[(size_t) newActive].markers;
    }

    for (auto& m : incoming)
        m.cueFired = false;

    reassemble (incoming);
    installMarkers (std::move (incoming), { false, true, newActive, 0.0, -1.0 });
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
        const double programAt = programChangeAt.exchange (-1.0);
        if (program >= 0 && (size_t) program < songs.size())
        {
            switchToSongLocked (program, programAt >= 0.0 ? programAt : playedUntil.load());
            done.programChangeSong = program;
        }

        // 2. A host tempo change re-times every marker (and so reassembles
        //    every cue with the current lead beats); otherwise a lead-beat
        //    change reassembles.
        const bool tempoMoved = live.bpmChanged.exchange (false);
        // A change the cues were already assembled with (a state load) needs no rebuild.
        const bool leadBeatsMoved = leadBeatsChanged.exchange (false) && leadBeats.load() != assembledLeadBeats;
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
    installMarkers (std::move (newMarkers), { false, true, std::nullopt, 0.0 });
}

bool ShowSession::removeMarker (int index)
{
    const juce::ScopedLock library (libraryLock);
    if (index < 0 || (size_t) index >= markers.size())
        return false;

    auto working = copyMarkersForReassembly();
    working.erase (working.begin() + index);
    auto timelineIndex = TimelineIndex::build (working, leadBeats.load(), sampleRate);

    {
        const juce::SpinLock::ScopedLockType sl (cueLock);

        // Flags the audio thread wrote meanwhile, for the markers that stay.
        for (size_t i = 0; i < working.size(); ++i)
        {
            const auto& was = markers[i < (size_t) index ? i : i + 1];
            working[i].cueFired = was.cueFired;
            working[i].sectionPassed = was.sectionPassed;
        }

        std::swap (markers, working);
        std::swap (timeline, timelineIndex);
        const auto oldGeneration = live.markerGeneration.fetch_add (1);
        followRemovalLocked (index, oldGeneration, oldGeneration + 1);

        // The removed marker's voices stop; later markers' voices follow them down.
        activeCues.erase (std::remove_if (activeCues.begin(), activeCues.end(), [index] (const ActiveCue& v)
                                          { return v.markerIndex == index; }),
                          activeCues.end());
        for (auto& v : activeCues)
            if (v.markerIndex > index)
                --v.markerIndex;
    }

    return true;
}

int ShowSession::addMarker (CueMarker marker)
{
    const juce::ScopedLock library (libraryLock);

    marker.cueFired = false;
    marker.sectionPassed = false;

    // A marker that would build the same cue as one already assembled with
    // these lead beats shares its buffer; a new one is built in spare memory.
    SharedCues shared;
    shared.spares = &spareCues;
    auto sources = makeCueSources();
    sources.shared = &shared;
    if (sources.leadBeats == assembledLeadBeats)
        for (const auto& m : markers) // only libraryLock holders reshape markers or write their cues
            if (m.cueReady)
                shared.add (m.name, m.countIn, m.bpm, m.cue);

    CueAssembly::assembleCue (marker, sources);

    // The markers in play stay in play while the longer list is built beside them.
    std::vector<CueMarker> working;
    working.reserve (markers.size() + 1); // only libraryLock holders reshape markers
    {
        const juce::SpinLock::ScopedLockType sl (cueLock);
        working.assign (markers.begin(), markers.end());
    }
    working.push_back (std::move (marker));
    auto timelineIndex = TimelineIndex::build (working, leadBeats.load(), sampleRate);
    const auto added = (int) working.size() - 1;

    {
        const juce::SpinLock::ScopedLockType sl (cueLock);

        // Flags the audio thread wrote meanwhile. Indexes keep their meaning,
        // so crossings still pending stay valid.
        for (size_t i = 0; i < markers.size() && i < working.size(); ++i)
        {
            working[i].cueFired = markers[i].cueFired;
            working[i].sectionPassed = markers[i].sectionPassed;
        }

        std::swap (markers, working);
        std::swap (timeline, timelineIndex);
    }

    markersReady = true;
    return added; // the previous vector is released here, outside the lock
}

bool ShowSession::setShowLink (int index, const CueShowLink& link, std::optional<std::uint32_t> generation)
{
    // Readers of the show under libraryLock alone (setlists, snapshots) see
    // the settings whole; the show-link thread copies them under cueLock.
    const juce::ScopedLock library (libraryLock);
    const juce::SpinLock::ScopedLockType sl (cueLock);

    if (index < 0 || (size_t) index >= markers.size())
        return false;
    if (generation.has_value() && ! LiveSignals::sameGeneration (*generation, live.markerGeneration.load()))
        return false;

    markers[(size_t) index].showLink = link;
    return true;
}

bool ShowSession::previewMarker (int index, std::optional<std::uint32_t> generation)
{
    const juce::SpinLock::ScopedLockType sl (cueLock);

    if (index < 0 || (size_t) index >= markers.size() || ! markers[(size_t) index].cueReady)
        return false;
    if (generation.has_value() && ! LiveSignals::sameGeneration (*generation, live.markerGeneration.load()))
        return false;

    activeCues.push_back ({ index, 0 });
    return true;
}

void ShowSession::followRemovalLocked (int removed, std::uint32_t oldGeneration, std::uint32_t newGeneration)
{
    // A section fired, fired early or crossed and still pending keeps that
    // state under its new index, so it neither fires again nor is lost; the
    // removed marker's is dropped. The show-link thread takes and claims
    // these without the lock: a value it changed meanwhile is left alone.
    const auto retag = [&] (std::atomic<std::int64_t>& slot)
    {
        auto tag = slot.load();
        if (tag < 0 || ! LiveSignals::sameGeneration (LiveSignals::sectionGeneration (tag), oldGeneration))
            return;

        const int moved = LiveSignals::indexAfterRemoval (LiveSignals::sectionIndex (tag), removed);
        slot.compare_exchange_strong (tag, LiveSignals::makeSectionTag (moved, LiveSignals::sectionPass (tag), newGeneration));
    };
    retag (live.firedSection);
    retag (live.firedEarly);
    retag (live.pendingShowLink);

    // The indexes the audio thread published (it writes them only under this lock).
    for (auto* slot : { &live.currentSection, &live.lastCueIndex, &live.nextCueIndex, &live.scheduledCueIndex })
        if (const int value = slot->load(); value >= 0)
            slot->store (LiveSignals::indexAfterRemoval (value, removed));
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

    // The current markers play on while the new ones are assembled on the side.
    const bool stop = voices == Voices::stop;
    std::vector<CueMarker> working;

    if (newSongs.has_value())
    {
        if (newActiveSong >= 0 && (size_t) newActiveSong < newSongs->size())
            working = (*newSongs)[(size_t) newActiveSong].markers;

        const juce::SpinLock::ScopedLockType sl (cueLock);
        std::swap (songs, *newSongs);
    }
    else
    {
        working = copyMarkersForReassembly();
    }

    if (stop)
        for (auto& m : working)
            m.cueFired = false;

    reassemble (working);
    installMarkers (std::move (working), { false, stop, newSongs.has_value() ? std::optional<int> (newActiveSong) : std::nullopt, 0.0 });
    // The previous songs and markers are released on return, outside the lock.

    if (stop)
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

std::optional<CueMarker> ShowSession::markerForFiring (int markerIndex, std::optional<std::uint32_t> generation, int& songIndex) const
{
    // Names and settings only: the copy never touches the cue audio.
    const juce::SpinLock::ScopedLockType sl (cueLock);
    if (markerIndex < 0 || (size_t) markerIndex >= markers.size())
        return std::nullopt;

    // A crossing recorded before the markers changed meaning names another marker now.
    if (generation.has_value() && ! LiveSignals::sameGeneration (*generation, live.markerGeneration.load()))
        return std::nullopt;

    songIndex = activeSongIndex;
    return withoutCue (markers[(size_t) markerIndex]);
}

std::vector<PositionFiring::MarkerTiming> ShowSession::markerTimings() const
{
    const juce::ScopedLock library (libraryLock);
    std::vector<PositionFiring::MarkerTiming> timings;
    timings.reserve (markers.size()); // only libraryLock holders reshape markers

    // The audio thread writes the flags under cueLock.
    const juce::SpinLock::ScopedLockType sl (cueLock);
    for (const auto& m : markers)
        timings.push_back ({ m.bars, m.showLink.pickup, m.sectionPassed });
    return timings;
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
