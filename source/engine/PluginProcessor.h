#pragma once

#include "CueAssembly.h"
#include "CueLibrary.h"
#include "RequestTimer.h"
#include "ShowModel.h"
#include "StatusLine.h"
#include "StemRender.h"
#include "TimelineFollower.h"
#include "comms/BonjourPublisher.h"
#include "comms/CommsModel.h"
#include "comms/CueHttpServer.h"
#include "showcontrol/ProPresenterLink.h"
#include "showcontrol/ShowLinkFiring.h"
#include "sync/CuePatchesBroadcaster.h"
#include "sync/CueSyncClient.h"
#include "sync/LocalRelay.h"
#include "sync/MasterSetlist.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace vexora
{

//==============================================================================
/** Ports, addresses and folders the processor uses. The defaults are what a
    host gets; tests pass their own so that several instances can run side by
    side. */
struct ProcessorOptions
{
    int httpPort = 8765;
    int relayPort = 8766;
    juce::String multicastGroup { "239.42.7.1" };
    int multicastPort = 46810;
    /** Period, in broadcaster ticks, of the hello and snapshot repeats. */
    int multicastRepeatTicks = 20;
    /** Where each attempt to publish the vexora.local name is logged. */
    juce::File bonjourLogFile { "/tmp/vexora_bonjour.log" };

    // Recording library ------------------------------------------------------
    /** Where the "sections" and "counts" folders are looked for, first match wins. */
    std::vector<juce::File> libraryRoots = CueLibrary::defaultRoots();
    /** Reads one recording at a target rate; tests and benchmarks watch it. */
    RecordingCache::Decoder recordingDecoder = CueLibrary::loadAndResample;

    /** Ports, cloud relay host and waits of the client that follows a master. */
    CueSyncClientOptions syncClient;
};

//==============================================================================
/** The live show state as the crew, the slaves and the multicast feed see it. */
struct LiveState
{
    juce::String liveNextCue;
    juce::String liveSection;
    juce::String liveSong;
    int liveBar = 1;
    int liveBeat = 1;
    double liveBpm = 120.0;
    double liveBarsUntil = -1.0;
    double liveBeatsUntil = -1.0;
    bool livePlaying = false;
    bool liveCueSounding = false;
    int liveSongIndex = 0;
};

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

} // namespace vexora

//==============================================================================
/**
    The one object the host creates. It owns the show, the cue library, the
    show-control outputs and the network services, and runs the timeline
    follower on the audio thread.
*/
class TempolisAudioProcessor : public juce::AudioProcessor
    , private juce::AudioProcessorValueTreeState::Listener
{
public:
    using Song = vexora::Song;
    using CueMarker = vexora::CueMarker;
    using CueShowLink = vexora::CueShowLink;
    using OscTarget = vexora::OscTarget;
    using ActiveCue = vexora::ActiveCue;
    using ShowLinkLogEntry = vexora::ShowLinkLogEntry;

    explicit TempolisAudioProcessor (vexora::ProcessorOptions options = {});
    ~TempolisAudioProcessor() override;

    //==============================================================================
    void prepareToPlay (double sampleRate, int samplesPerBlock) override;
    void releaseResources() override {}
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using juce::AudioProcessor::processBlock;

    //==============================================================================
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }

    const juce::String getName() const override { return "Vexora Tempolis"; }
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return false; }
    bool isMidiEffect() const override { return false; }
    double getTailLengthSeconds() const override { return 2.0; }

    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}

    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    //==============================================================================
    /** Fires marker i's show link with the given song name: every enabled
        target, the MIDI program change, the "cue" message to slaves (not on a
        slave), the "FIRE" datagram and a log entry. Does nothing while output
        is muted or for an index that names no marker. Called from the
        show-link thread and the message thread. */
    void fireShowLink (int markerIndex, const juce::String& songName);

    /** Steps the slide each target shows through the current section's
        auto-advance durations. The editor tick calls it on every master tick
        with the playing flag, currentSection and currentBar. Sends only slide
        triggers and ignores outputMuted. Message thread only. */
    void advanceAutoSlides (bool playing, int section, double bar);

    /** A consistent copy of one target's settings (0 to 3). Any thread. */
    OscTarget getOscTarget (int index) const;
    /** Consistent copies of all four targets' settings. Any thread. */
    vexora::TargetSettings getOscTargets() const;
    /** Replaces one target's settings (0 to 3; other indexes do nothing),
        leaving its runtime flags linkConnected and scanFound alone. This is
        how state loading and the editor's rows change a target. */
    void setOscTarget (int index, const OscTarget& settings);

    /** Copies of the last fired show links, newest first. */
    std::vector<ShowLinkLogEntry> getShowLinkLog() const { return showLinkLog.newestFirst(); }

    /** Called after every firing, on the firing thread. */
    std::function<void (int markerIndex, const juce::String& songName)> onShowLinkFired;

    vexora::LiveState getLiveState() const;
    void setLiveState (const vexora::LiveState& state);

    /** Adds a crew user or refreshes its role and name (see vexora::CommsModel). */
    void joinUser (const juce::String& id, const juce::String& role, const juce::String& name);

    /** The address crew phones use: http://vexora.local:8765 while the name is
        published, otherwise the LAN address (or 127.0.0.1); "" without a server. */
    juce::String getMobileURL() const;
    /** Copies of the chat messages above since, in one channel or (empty) all. */
    std::vector<vexora::ChatMessage> getChatMessages (const juce::String& channel, juce::int64 since) const;

    const vexora::ProcessorOptions& getOptions() const noexcept { return options; }

    /** What could not start, one text each, for the status the editor shows:
        a taken crew or relay port, no Avahi daemon, an unwritable name log.
        Empty when everything runs. Any thread. */
    juce::StringArray getStartFailures() const;

    /** The client that follows a master while this instance is a slave. */
    vexora::CueSyncClient& getSyncClient() noexcept { return syncClient; }

    /** The relay that carries sync messages to slaves. Callable from any thread. */
    vexora::LocalRelay& getRelay() noexcept { return relay; }

    //==============================================================================
    // The setlist file and the cue stem. Message thread only.

    /** Writes the setlist to the chosen file (extension made "xml"). */
    vexora::StatusLine exportSetlist (const juce::File& chosen);

    /** Replaces the whole setlist with the one in the file, or refuses an
        invalid file and changes nothing. */
    vexora::StatusLine importSetlist (const juce::File& chosen);

    /** Renders the active song's ready cues to "Vexora_CueStem_<ms>.wav". */
    vexora::StemRender::Result renderCueStem (const juce::File& folder = juce::File::getSpecialLocation (juce::File::tempDirectory));

    /** The status text after a render: the song's marker count and tempo. */
    static juce::String stemReadyText (int markerCount, double bpm);

    //==============================================================================
    // Sync to slaves and the multicast feed. Message thread only.

    /** Paces the "state" message (every fifth call) and the "setlist" (every
        thirtieth, before its state). Sends nothing on a slave. */
    void broadcastStateToSlaves();

    /** The setlist document: active song index and every song's markers. */
    juce::String buildSetlistJson() const;

    /** Builds, keeps and multicasts a snapshot of the active song's sections. */
    void broadcastPatchesSnapshot();

    //==============================================================================
    // Cue library, cue assembly and song switching. Message thread only.

    /** Finds the sections folder, sets libraryStatus and lists libraryFiles.
        Forgets every decoded recording. */
    void scanLibrary();

    /** Reads a recording at the target rate; an empty buffer means unreadable. */
    static juce::AudioBuffer<float> loadAndResample (const juce::File& file, double targetRate);

    /** Rebuilds one marker's cue from the library, counts, lead beats and
        sample rate. The marker must not be one the audio thread can see. */
    void assembleCue (CueMarker& marker);

    /** Reassembles every working marker on copies and swaps them in. */
    void rebuildAllCues();

    /** Makes another song active; out-of-range or current indexes do nothing. */
    void switchToSong (int songIndex);

    /** Carries out the requests the audio thread and the parameters leave in
        atomics, in order: a MIDI program change, then a host tempo change
        (re-timing every marker) or else a lead-beat change (reassembling).
        The processor's own timer calls this every requestTimerPeriodMs. */
    vexora::ServicedRequests serviceRequests();

    /** Called on the message thread after serviceRequests carried something out. */
    std::function<void (const vexora::ServicedRequests&)> onRequestsServiced;

    static constexpr int requestTimerPeriodMs = 16;

    //==============================================================================
    // Shared members, in declaration order. Who touches what is noted per member.
    const vexora::ProcessorOptions options;

    juce::String libraryStatus;              ///< [message thread]
    std::atomic<double> currentBar { 0.0 };  ///< written by the audio thread
    std::atomic<int> nextCueIndex { -1 };    ///< written by the audio thread
    std::atomic<bool> hostPlaying { false }; ///< written by the audio thread
    std::atomic<bool> cueSounding { false }; ///< written by the audio thread

    juce::AudioProcessorValueTreeState parameters;

    std::atomic<bool> outputMuted { false };
    std::atomic<bool> markersReady { false }; ///< gate for the audio thread
    std::atomic<int> lastCueIndex { -1 };     ///< written by the audio thread
    std::atomic<int> currentSection { -1 };   ///< written by the audio thread
    std::atomic<int> pendingMarkerRemoval { -1 };
    std::atomic<double> hostBpm { 120.0 };  ///< written by the audio thread
    std::atomic<int> hostTimeSig { 4 };     ///< written by the audio thread
    std::atomic<bool> bpmChanged { false }; ///< audio thread raises, message thread clears
    std::atomic<bool> leadBeatsChanged { false };
    std::atomic<int> pendingProgramChange { -1 }; ///< audio thread writes, message thread takes
    std::atomic<float> cueGain { 0.8f };          ///< from "cueVolume", read by the audio thread
    std::atomic<float> leadBeats { 4.0f };        ///< from "leadBeats", read by the audio thread

    /** Edited on the message thread, read by firings on the show-link thread:
        the settings fields are guarded by targetsLock (use getOscTarget and
        setOscTarget); linkConnected and scanFound are atomics. */
    std::array<OscTarget, 4> oscTargets;
    mutable juce::CriticalSection targetsLock;

    // Guarded by cueLock (the audio thread only try-locks it).
    std::vector<CueMarker> markers;
    std::vector<Song> songs;
    int activeSongIndex = 0;
    std::vector<ActiveCue> activeCues;

    juce::Array<juce::File> libraryFiles;                 ///< [message thread]
    std::array<juce::AudioBuffer<float>, 8> countBuffers; ///< [message thread]
    bool countsLoaded = false;                            ///< [message thread]
    double sampleRate = 44100.0;                          ///< written while the audio callback is stopped
    int blockSize = 512;

    vexora::TimelineFollower follower; ///< [audio thread] lastPosition, wasPlaying
    juce::SpinLock cueLock;

    juce::CriticalSection liveStateLock;

    vexora::CommsModel commsModel;                     ///< chat and presence, behind its own lock
    std::unique_ptr<vexora::BonjourPublisher> bonjour; ///< the vexora.local name, driven by the HTTP server's thread
    std::unique_ptr<vexora::CueHttpServer> httpServer; ///< the crew's HTTP server thread

    // Show-link timing state of the editor tick, and the auto-advance state
    // that advanceAutoSlides keeps. [message thread]
    int firedSection = -1;
    int pickupSection = -1;
    double lastTickBar = 0.0;
    int autoAdvanceSection = -1;
    std::array<int, 4> lastAutoSlide { -1, -1, -1, -1 };

    std::atomic<int> pendingShowLink { -1 }; ///< audio thread writes, show-link thread takes
    std::atomic<bool> showLinkThreadRunning { true };

    std::atomic<int> scheduledCueIndex { -1 };
    std::atomic<double> scheduledCueBar { -1.0 };
    std::atomic<double> scheduledShowLinkBar { -1.0 };
    std::atomic<int> scheduledShowLinkIndex { -1 };

    /** One per OSC target, used when the target is of ProPresenter type. Each
        runs its own thread; they are created here, before the members that
        follow, and destroyed after them, last one first. */
    std::array<std::unique_ptr<vexora::ProPresenterLink>, 4> proPresenterLinks { createProPresenterLinks() };

    /** Each target's OSC sender, with its link, used by one firing at a time. */
    vexora::ShowLinkTargets showLinkTargets { { proPresenterLinks[0].get(),
                                                proPresenterLinks[1].get(),
                                                proPresenterLinks[2].get(),
                                                proPresenterLinks[3].get() } };

    /** The virtual MIDI output "Vexora ShowLink"; absent where the system
        offers no MIDI (then show links send no program change). */
    std::unique_ptr<juce::MidiOutput> midiOutput;
    /** Where program changes go: the MIDI output when it exists. */
    vexora::ShowLinkMidi showLinkMidi;

    vexora::ShowLinkLog showLinkLog;

    /** Pushes sync messages to slaves; started by the constructor. Destroyed
        after the members below, so nothing that queues on it outlives it. */
    vexora::LocalRelay relay;

    /** Follows a master; what it receives is applied on the message thread,
        and only in slave mode. Destroyed before the relay. */
    vexora::CueSyncClient syncClient;

    /** A slave's own show links by marker name, kept across every setlist
        from its master. [message thread] */
    vexora::RememberedShowLinks rememberedShowLinks;

    juce::String setlistSignature; ///< [message thread]
    std::atomic<bool> slaveMode { false };
    int stateBroadcastCount = 0; ///< [message thread]

    /** Multicasts hello, live state, snapshots and goodbye. Created near the end
        of construction and destroyed first, so goodbye is the last datagram. */
    std::unique_ptr<vexora::CuePatchesBroadcaster> broadcaster;

private:
    //==============================================================================
    static juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();
    static std::array<std::unique_ptr<vexora::ProPresenterLink>, 4> createProPresenterLinks();
    void parameterChanged (const juce::String& parameterID, float newValue) override;
    void showLinkThreadLoop();

    //==============================================================================
    // Following a master: the sync client's callbacks post these to the message thread.
    void installSyncCallbacks();
    void applyMasterCue (const juce::String& section, const juce::String& song);
    void applyMasterState (const vexora::LiveState& received);
    void applyMasterSetlist (const juce::String& document);

    /** Tells calls posted to the message thread whether the processor still
        exists; a posted call holds the lock while it runs. */
    struct AliveToken
    {
        juce::CriticalSection lock;
        bool alive = true;
    };
    std::shared_ptr<AliveToken> aliveToken = std::make_shared<AliveToken>();

    vexora::LiveState live; ///< guarded by liveStateLock
    vexora::TimelineSignals signals;
    std::thread showLinkThread;

    //==============================================================================
    // Cue library, cue assembly and song switching.
    vexora::CueSources makeCueSources();
    std::vector<CueMarker> takeMarkersForReassembly();
    void installMarkers (std::vector<CueMarker> fresh, bool clearVoices, int newActiveSong);
    void retimeToHostTempo (double tempo);
    void requestTimerTick();
    void masterTick();

    /** Brings the setlist's copy of the active song up to date from the working
        markers (settings only: stored songs keep no cue audio). */
    void storeWorkingMarkers();

    /** Stops every voice and replaces the setlist (when given) and the working
        markers, then reassembles every cue. */
    void replaceSetlist (std::optional<std::vector<Song>> newSongs, int newActiveSong);

    vexora::RecordingCache recordingCache { options.recordingDecoder }; ///< [message thread] dropped at every rescan
    /** Serialises scans and reassemblies: the request timer runs on the message
        thread, but some hosts call prepareToPlay from another thread. Never
        taken by the audio thread; taken before cueLock, never inside it. */
    juce::CriticalSection libraryLock;
    vexora::RequestTimer requestTimer { [this]
                                        { requestTimerTick(); } };
    bool masterTickDue = false; ///< [message thread] every second request tick is a master tick

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TempolisAudioProcessor)
};
