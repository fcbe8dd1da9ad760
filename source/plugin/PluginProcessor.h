#pragma once

#include "ProcessorStageActions.h"
#include "comms/CrewComms.h"
#include "comms/StageControlRoutes.h"
#include "engine/RequestTimer.h"
#include "engine/ShowSession.h"
#include "engine/display/StartFailures.h"
#include "model/Defaults.h"
#include "model/StageControlSettings.h"
#include "model/StatusLine.h"
#include "showcontrol/OscControlServer.h"
#include "showcontrol/ShowLinkDispatch.h"
#include "sync/CloudLink.h"
#include "sync/ShowSync.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace vexora
{

//==============================================================================
/** Ports, addresses and folders the processor uses. The defaults are what a
    host gets; tests pass their own so that several instances can run side by
    side. */
struct ProcessorOptions
{
    int httpPort = defaults::httpPort;
    int relayPort = defaults::relayPort;
    juce::String multicastGroup { defaults::multicastGroup };
    int multicastPort = defaults::multicastPort;
    /** Period, in broadcaster ticks, of the hello and snapshot repeats. */
    int multicastRepeatTicks = CuePatchesBroadcaster::defaultRepeatTicks;
    /** Where each attempt to publish the vexora.local name is logged. */
    juce::File bonjourLogFile { defaults::bonjourLogPath };

    /** Where the "sections" and "counts" folders are looked for, first match wins. */
    std::vector<juce::File> libraryRoots = CueLibrary::defaultRoots();
    /** Reads one recording at a target rate; tests and benchmarks watch it. */
    RecordingCache::Decoder recordingDecoder = CueLibrary::loadAndResample;

    /** Ports, cloud relay host and waits of the client that follows a master. */
    CueSyncClientOptions syncClient;

    /** Times of the OSC control input (tests shorten them). */
    OscControlServer::Timing oscControlTiming;
};

} // namespace vexora

//==============================================================================
/**
    The one object the host creates. It owns the units and wires them: the
    show session (setlist, cues, the audio thread's timeline follower), the
    show-link dispatch, the sync side and the crew's comms. It keeps the audio
    callback, the parameters, state save and load, and the order in which the
    units start and stop.
*/
class TempolisAudioProcessor : public juce::AudioProcessor
    , private juce::AudioProcessorValueTreeState::Listener
{
public:
    explicit TempolisAudioProcessor (vexora::ProcessorOptions options = {});
    ~TempolisAudioProcessor() override;

    //==============================================================================
    void prepareToPlay (double sampleRate, int samplesPerBlock) override;
    void releaseResources() override {}
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using juce::AudioProcessor::processBlock;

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
    vexora::ShowSession& getSession() noexcept { return session; }
    vexora::ShowLinkDispatch& getShowLinks() noexcept { return showLinks; }
    vexora::ShowSync& getSync() noexcept { return sync; }
    vexora::CloudLink& getCloud() noexcept { return cloud; }
    vexora::CrewComms& getComms() noexcept { return comms; }
    juce::AudioProcessorValueTreeState& getParameters() noexcept { return parameters; }
    const vexora::ProcessorOptions& getOptions() const noexcept { return options; }

    /** What could not start, one text each, for the status the editor shows:
        a taken crew or relay port, the name not published, an unwritable name
        log. Empty when everything runs. Any thread. */
    juce::StringArray getStartFailures() const;

    /** Adds a text to getStartFailures for what the program around the
        processor could not do (the standalone's settings folder read-only).
        Any thread. */
    void addStartFailure (const juce::String& text);

    //==============================================================================
    // The setlist file and the cue stem. Message thread only.

    /** Writes the setlist to the chosen file (extension made "xml"). */
    vexora::StatusLine exportSetlist (const juce::File& chosen);

    /** Replaces the whole setlist with the one in the file, or refuses an
        invalid file and changes nothing. */
    vexora::StatusLine importSetlist (const juce::File& chosen);

    /** Replaces (or appends to) the active song's markers with the sections
        of a Standard MIDI File; sections keep the show-link settings of the
        markers they share a name with. A bad file is refused and changes nothing. */
    vexora::StatusLine importSectionsFromMidiFile (const juce::File& file, bool replace);

    /** Renders the active song's ready cues to "Vexora_CueStem_<ms>.wav". */
    vexora::StemRender::Result renderCueStem (const juce::File& folder = juce::File::getSpecialLocation (juce::File::tempDirectory));

    /** The status text after a render: the song's marker count and tempo. */
    static juce::String stemReadyText (int markerCount, double bpm);

    /** How many songs MIDI program changes switched to, and how many times the
        markers were re-timed or reassembled on request, since construction: a
        window compares them with what it last showed. Message thread. */
    int getProgramChangeCount() const noexcept { return programChangeCount; }
    int getMarkerChangeCount() const noexcept { return markerChangeCount; }

    /** The window's height as the user left it, 0 when never set; saved with
        the state as an attribute older versions ignore. Any thread. */
    int getEditorHeight() const noexcept { return editorHeight.load(); }
    void setEditorHeight (int height) noexcept { editorHeight.store (height); }
    static constexpr const char* editorHeightAttribute = "editorHeight";

    //==============================================================================
    // Control surfaces and the bandleader's phone. Message thread.

    /** Opens or closes the OSC control port and sets the passcode and the PIN. */
    void setStageControl (const vexora::StageControlSettings& settings);
    vexora::StageControlSettings getStageControl() const { return stageControl; }
    vexora::OscControlServer& getOscControl() noexcept { return oscControl; }
    vexora::ProcessorStageActions& getStageActions() noexcept { return stageActions; }

    /** The processor's own timer while the transport plays: requests every tick, master duties every second one. */
    static constexpr int requestTimerPeriodMs = 16;
    /** The same while the transport is stopped, when only a hand changes the show. */
    static constexpr int stoppedRequestTimerPeriodMs = 48;
    /** Request ticks between looks for new start failures to write to standard error. */
    static constexpr int startFailureCheckEveryTicks = 30;

private:
    std::atomic<int> editorHeight { 0 };
    static juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();
    void parameterChanged (const juce::String& parameterID, float newValue) override;
    void requestTimerTick();

    // Declared in the order they are built; destroyed in reverse.
    const vexora::ProcessorOptions options;
    juce::AudioProcessorValueTreeState parameters;
    vexora::ShowSession session;
    vexora::ShowLinkDispatch showLinks;
    vexora::ShowSync sync;
    vexora::CloudLink cloud { sync.getRelay() };
    vexora::CrewComms comms;
    vexora::ProcessorStageActions stageActions;
    vexora::OscControlServer oscControl;       ///< destroyed before the units its commands use
    vexora::StageControlRoutes stageRoutes;    ///< the crew server's /md/ routes; the server stops before it goes
    vexora::StageControlSettings stageControl; ///< [message thread]
    vexora::RequestTimer requestTimer { [this]
                                        { requestTimerTick(); } };
    bool masterTickDue = false; ///< [message thread] every second request tick is a master tick
    int programChangeCount = 0; ///< [message thread]
    int markerChangeCount = 0;  ///< [message thread]
    juce::CriticalSection hostFailuresLock;
    juce::StringArray hostFailures;                   ///< guarded by hostFailuresLock
    vexora::display::StartFailureLog startFailureLog; ///< each failure to standard error once
    int startFailureCheckTicks = 0;                   ///< [message thread]

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TempolisAudioProcessor)
};
