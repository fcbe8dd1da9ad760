#pragma once

#include "CueAssembly.h"
#include "CueLibrary.h"
#include "PositionFiring.h"
#include "StemRender.h"
#include "TimelineFollower.h"
#include "model/LiveState.h"
#include "model/ShowModel.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace vexora
{

//==============================================================================
/** What one servicing of the message-thread requests carried out, so that a
    window can refresh what it shows. */
struct ServicedRequests
{
    /** Song index a MIDI program change selected (valid numbers only), else -1. */
    int programChangeSong = -1;
    /** A tempo or lead-beat request was taken: markers were re-timed or reassembled. */
    bool markersChanged = false;

    bool any() const noexcept { return programChangeSong >= 0 || markersChanged; }
};

//==============================================================================
/**
    The show being played: the setlist, the working copy of the active song's
    markers with their assembled cues, the sounding voices, the recording
    library and the spoken counts. Runs the timeline follower on the audio
    thread and carries out song switches, re-timing and reassembly on the
    message thread.

    Locks, taken in this order and each at one level only:
    - libraryLock serialises every scan, reassembly, song switch and setlist
      change (the message thread, and hosts that prepare from another thread).
    - cueLock guards the markers, the setlist, the active song and the voices.
      The audio thread only try-locks it and skips the block's cue work when it
      is busy; every other holder keeps it only to copy or swap vectors.
*/
class ShowSession
{
public:
    /** Voices reserved up front so that the audio thread rarely grows the vector. */
    static constexpr size_t voiceCapacity = 256;

    ShowSession (std::vector<juce::File> libraryRoots, RecordingCache::Decoder recordingDecoder);

    //==============================================================================
    // Audio thread.

    /** One block: takes program changes, mixes the voices, follows the play
        head (cue starts, section crossings, the published signals). Skips the
        cue work when the show is being reshaped. Never waits, never allocates
        in steady state. */
    void processBlock (juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& midi, juce::AudioPlayHead* playHead) noexcept;

    /** The values the audio thread publishes and the requests it leaves. */
    LiveSignals& signals() noexcept { return live; }
    const LiveSignals& signals() const noexcept { return live; }

    //==============================================================================
    // Parameters. Any thread: they only store and raise a flag.

    void setLeadBeats (float beats) noexcept;
    float getLeadBeats() const noexcept { return leadBeats.load(); }
    /** True while a lead-beat change waits for serviceRequests. */
    bool isLeadBeatsChangePending() const noexcept { return leadBeatsChanged.load(); }
    void setCueGain (float gain) noexcept { cueGain = gain; }
    float getCueGain() const noexcept { return cueGain.load(); }

    //==============================================================================
    // Library, cue assembly and song switching. Message thread (or a host's
    // prepare thread).

    /** Forgets the transport and the voices, rescans the library, reads the
        counts at the new rate and reassembles every cue. */
    void prepare (double sampleRate, int blockSize);

    /** Finds the sections folder, sets the library status and lists the
        recordings. Forgets every decoded recording. */
    void scanLibrary();

    juce::String getLibraryStatus() const;
    juce::Array<juce::File> getLibraryFiles() const;
    /** Whether the counts have been read (prepare), and the count recordings. */
    bool areCountsLoaded() const;
    juce::AudioBuffer<float> getCount (int number) const;
    double getSampleRate() const;

    /** Rebuilds one marker's cue from the library, counts, lead beats and
        sample rate. The marker must not be one the audio thread can see. */
    void assembleCue (CueMarker& marker);

    /** Reassembles every working marker on copies and swaps them in; voices
        keep playing in the new buffers. */
    void rebuildAllCues();

    /** Makes another song active; out-of-range or current indexes do nothing. */
    void switchToSong (int songIndex);

    /** Appends a song with that name and no markers and makes it active (the
        outgoing song keeps its markers). Returns the new song's index. */
    int addSong (const juce::String& name);

    /** Removes the active song; the song that moves into its place, or the new
        last song, becomes active with its cues assembled and no voice
        sounding. Refused (false) when it is the only song. */
    bool removeActiveSong();

    /** Renames a song; false (and nothing changed) for an index that names no song. */
    bool renameSong (int songIndex, const juce::String& name);

    /** Carries out the requests the audio thread and the parameters leave in
        atomics, in order: a MIDI program change, then a host tempo change
        (re-timing every marker) or else a lead-beat change (reassembling). */
    ServicedRequests serviceRequests();

    //==============================================================================
    // The show's contents. Copies, taken under the locks. Message thread
    // unless noted.

    std::vector<CueMarker> getMarkers() const;
    std::vector<Song> getSongs() const;
    int getActiveSongIndex() const;
    /** The active song's name, "" when there is none. Any thread. */
    juce::String getActiveSongName() const;
    /** Copies of the sounding voices. */
    std::vector<ActiveCue> getVoices() const;
    /** True unless the markers are being reshaped. Any thread. */
    bool isReady() const noexcept { return markersReady.load(); }

    /** Replaces the working markers as they are (cue audio included) and
        silences every voice. Markers change only through this session's
        methods: each installs them with their time index. */
    void setMarkers (std::vector<CueMarker> newMarkers);
    /** Replaces the sounding voices. */
    void setVoices (std::vector<ActiveCue> voices);

    /** Removes working marker i: its voices stop; later markers' voices,
        published indexes, and sections fired or crossed and pending follow
        them down (the removed marker's are dropped); firings looked up with
        the old generation find nothing. False (nothing changed) for an index
        that names no marker. */
    bool removeMarker (int index);

    /** Appends a marker after the working markers, its cue assembled on the
        side. The markers already there keep their indexes, flags and
        sounding voices. Returns the new marker's index. */
    int addMarker (CueMarker marker);

    /** Replaces marker i's show-link settings and nothing else of it. Given
        the generation the caller saw the markers in, refused (false) once
        they have changed meaning since; false too for an index that names
        no marker. */
    bool setShowLink (int index, const CueShowLink& link, std::optional<std::uint32_t> generation = std::nullopt);

    /** Starts marker i's cue at once as an extra voice (a preview), leaving
        the timeline's flags alone. False, and nothing heard, when the index
        names no marker (or, given a generation, a marker that changed
        meaning) or its cue is not assembled. */
    bool previewMarker (int index, std::optional<std::uint32_t> generation = std::nullopt);

    /** What becomes of the sounding voices when the setlist is replaced. */
    enum class Voices
    {
        stop,        ///< every voice stops and every cue may start again
        keepPlaying, ///< voices play on in the new buffers (a master's setlist)
    };

    /** Replaces the setlist (when given) and the working markers with the
        active song's, then reassembles every cue. With no such song the working markers are empty. */
    void replaceSetlist (std::optional<std::vector<Song>> newSongs, int newActiveSong, Voices voices = Voices::stop);

    /** The setlist with the active song's working markers stored in it
        (settings only), and the active song: what state and setlist files save. */
    std::pair<std::vector<Song>, int> takeSetlistSnapshot();

    /** A copy of marker i's settings without its cue audio, and the active
        song index, for a firing. Any thread; nothing for an index that names
        no marker, or (given a generation) for one recorded before the
        markers changed meaning. */
    std::optional<CueMarker> markerForFiring (int markerIndex, std::optional<std::uint32_t> generation, int& songIndex) const;

    /** Each working marker's bar, pickup and whether its section was crossed
        in this pass, for firing by position. Message thread. */
    std::vector<PositionFiring::MarkerTiming> markerTimings() const;

    /** Index of the first working marker named like the section, ignoring case, or -1. */
    int findMarkerForSection (const juce::String& section) const;

    /** Adds every working marker's show link to the remembered ones, by name. */
    void rememberShowLinks (RememberedShowLinks& remembered) const;

    //==============================================================================
    /** Calls reader (songs, activeSongIndex, workingMarkers) with the show held
        still (libraryLock), and returns what it returns. The audio thread may
        still write the markers' runtime flags meanwhile. Message thread. */
    template <typename Reader>
    auto readShow (Reader&& reader) const
    {
        const juce::ScopedLock library (libraryLock);
        return reader (std::as_const (songs), activeSongIndex, std::as_const (markers));
    }

    /** Renders the active song's ready cues to a stem in the folder. */
    StemRender::Result renderCueStem (const juce::File& folder, juce::int64 timeMs);

    /** Called on the message thread after serviceRequests carried something out. */
    std::function<void (const ServicedRequests&)> onRequestsServiced;

private:
    friend struct ShowSessionProbe; // tests that hold the locks to see the audio thread back off

    CueSources makeCueSources();
    void scanLibraryLocked();
    void rebuildAllCuesLocked();
    void switchToSongLocked (int songIndex, double askedAt);
    void retimeToHostTempoLocked (double tempo);
    /** How assembled markers are swapped in. */
    struct Install
    {
        bool sameMarkers = true; ///< same markers in the same order: keep what the audio thread recorded
        bool clearVoices = false;
        std::optional<int> activeSong; ///< the song they belong to, when it changes
        double timedAtBpm = 0.0;       ///< the host tempo they were timed at, when re-timed
        double coverFrom = -1.0;       ///< new markers: the play position they were asked for at
    };

    std::vector<CueMarker> copyMarkersForReassembly();
    void reassemble (std::vector<CueMarker>& working);
    void installMarkers (std::vector<CueMarker> fresh, Install how);
    void recycleCues (std::vector<CueMarker> old);
    void storeWorkingMarkersLocked();
    void followRemovalLocked (int removed, std::uint32_t oldGeneration, std::uint32_t newGeneration);

    const std::vector<juce::File> libraryRoots;
    const RecordingCache::Decoder decoder;

    std::atomic<float> leadBeats { 4.0f }; ///< from "leadBeats", read by the audio thread
    std::atomic<bool> leadBeatsChanged { false };
    std::atomic<float> cueGain { 0.8f }; ///< from "cueVolume", read by the audio thread

    LiveSignals live;

    // Guarded by cueLock (the audio thread only try-locks it).
    std::vector<CueMarker> markers;
    std::vector<Song> songs { Song {} };
    int activeSongIndex = 0;
    std::vector<ActiveCue> activeCues;
    juce::SpinLock cueLock;
    TimelineIndex timeline;                   ///< the markers in time order, swapped in with them
    std::atomic<bool> markersReady { false }; ///< gate for the audio thread: closed until markers are first installed

    TimelineFollower follower;                    ///< [audio thread], reset under cueLock
    std::atomic<double> playedUntil { -1.0 };     ///< end of the last block played, -1 when stopped
    std::atomic<double> programChangeAt { -1.0 }; ///< play position when the last program change came

    // Guarded by libraryLock.
    juce::String libraryStatus;
    juce::Array<juce::File> libraryFiles;
    std::array<juce::AudioBuffer<float>, 8> countBuffers;
    bool countsLoaded = false;
    double sampleRate = 44100.0; ///< written while the audio callback is stopped
    int blockSize = 512;
    float assembledLeadBeats = -1.0f; ///< lead beats of the last full assembly
    /** Cue buffers no marker holds any more, reused by the next assembly so
        that it writes into memory already mapped. */
    std::vector<CueAudio> spareCues;
    static constexpr size_t maxSpareCues = 64;
    RecordingCache recordingCache { decoder }; ///< dropped at every rescan
    mutable juce::CriticalSection libraryLock;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ShowSession)
};

} // namespace vexora
