#pragma once

#include "ProPresenterLink.h"
#include "ShowLinkFiring.h"
#include "ShowLinkLog.h"
#include "model/LiveState.h"
#include "model/ShowModel.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace vexora
{

//==============================================================================
/**
    Fires show links: the four targets (OSC senders and ProPresenter links),
    the MIDI program change, the log, and the hooks that tell the peers. Owns
    the show-link thread, which fires the section the audio thread crossed
    within about a millisecond.

    Firings come from the show-link thread and the message thread; the target
    settings are guarded by their own lock (targetsLock), copied whole before
    anything is sent.
*/
class ShowLinkDispatch : private juce::Thread
{
public:
    /** How often the show-link thread looks for a crossed section while the
        transport plays, and while it is stopped (when a section is crossed
        only as playing starts): an idle instance then wakes rarely. */
    static constexpr int pollMs = 1;
    static constexpr int stoppedPollMs = 10;
    static constexpr int stopTimeoutMs = 2000;

    /** A marker's settings (no cue audio) and the active song index, for a
        firing; nothing when the index names no marker, or (given a marker
        generation) when the markers have changed meaning since. Any thread. */
    using MarkerLookup = std::function<std::optional<CueMarker> (int markerIndex, std::optional<std::uint32_t> generation, int& songIndex)>;

    /** signals: where the audio thread leaves a crossed section and where
        every path records what it fired. songName: the song name a crossing
        fires with. */
    ShowLinkDispatch (MarkerLookup markerLookup, LiveSignals& signals, std::function<juce::String()> songName);

    /** Stops the show-link thread (a firing in progress finishes first). */
    ~ShowLinkDispatch() override;

    /** Creates the virtual MIDI output "Vexora ShowLink"; systems without MIDI
        give none, and show links then send no program change. */
    void openMidiOutput();
    bool hasMidiOutput() const noexcept { return midiOutput != nullptr; }

    void startFiringThread();
    void stopFiringThread();

    /** Whether the show-link thread fires the sections the audio thread
        crosses. A slave fires from its master's cues only: its own
        crossings are taken and dropped. */
    void setFiresCrossings (bool shouldFire) noexcept { firesCrossings = shouldFire; }
    bool getFiresCrossings() const noexcept { return firesCrossings.load(); }

    //==============================================================================
    /** Fires marker i's show link with the given song name: every enabled
        target, the MIDI program change, the peers' hook, a log entry, then
        onShowLinkFired. Does nothing while muted or for an index that names no
        marker. Any thread. */
    void fire (int markerIndex, const juce::String& songName);

    /** Steps the slide each target shows through the section's auto-advance
        durations, at this bar and metre. Sends only slide triggers and ignores
        the mute. Message thread. */
    void advanceAutoSlides (bool playing, int section, double bar, int beatsPerBar);

    /** Starts auto-advance afresh: the next step sent is a section's first. Message thread. */
    void resetAutoAdvance() noexcept
    {
        autoAdvanceSection = -1;
        lastAutoSlide.fill (-2);
    }

    /** The section auto-advance last stepped, and each target's last slide in it
        (-2 before the first step, -1 when nothing was sent). Message thread. */
    int getAutoAdvanceSection() const noexcept { return autoAdvanceSection; }
    std::array<int, 4> getLastAutoSlides() const noexcept { return lastAutoSlide; }

    void setMuted (bool shouldBeMuted) noexcept { muted = shouldBeMuted; }
    bool isMuted() const noexcept { return muted.load(); }

    //==============================================================================
    /** A consistent copy of one target's settings (0 to 3). Any thread. */
    OscTarget getTarget (int index) const;
    /** Consistent copies of all four targets' settings. Any thread. */
    TargetSettings getTargets() const;
    /** Replaces one target's settings (0 to 3; other indexes do nothing),
        leaving its runtime flags linkConnected and scanFound alone. */
    void setTarget (int index, const OscTarget& settings);
    /** Sets the connection flag target i shows until the next firing updates it. */
    void setLinkConnected (int index, bool connected) noexcept;
    /** Records whether the last probe of target i found its application. */
    void setScanFound (int index, bool found) noexcept;

    /** Points target i's ProPresenter link at its address and asks whether it
        answers, when the target is an enabled ProPresenter target with an address. */
    void connectProPresenter (int index);

    ProPresenterLink& getProPresenterLink (int index) { return *proPresenterLinks[(size_t) index]; }
    ShowLinkMidi& getMidi() noexcept { return midi; }

    /** Copies of the last fired show links, newest first. */
    std::vector<ShowLinkLogEntry> getLog() const { return log.newestFirst(); }

    //==============================================================================
    /** Called by every firing after the targets and MIDI, before the log
        entry: where the sync side queues its messages. Set before the thread starts. */
    std::function<void (const CueMarker& marker, int markerIndex, int songIndex, const juce::String& songName)> onFiring;

    /** Asked by the show-link thread before it fires a crossed section; fires
        when unset. Set before the thread starts. */
    std::function<bool (int markerIndex, const juce::String& songName)> crossingMayFire;

    /** Called after every firing, on the firing thread. */
    std::function<void (int markerIndex, const juce::String& songName)> onShowLinkFired;

private:
    void run() override;
    void fireMarker (int markerIndex, std::optional<std::uint32_t> generation, const juce::String& songName);
    static std::array<std::unique_ptr<ProPresenterLink>, 4> createProPresenterLinks();

    const MarkerLookup lookup;
    LiveSignals& signals;
    const std::function<juce::String()> songName;
    std::atomic<bool> muted { false };
    std::atomic<bool> firesCrossings { true };

    std::array<OscTarget, 4> targets; ///< settings guarded by targetsLock; runtime flags are atomics
    mutable juce::CriticalSection targetsLock;

    /** One per target, used when the target is of ProPresenter type. Each runs
        its own thread; created before the members that use them, destroyed after. */
    std::array<std::unique_ptr<ProPresenterLink>, 4> proPresenterLinks { createProPresenterLinks() };
    ShowLinkTargets showLinkTargets { { proPresenterLinks[0].get(),
                                        proPresenterLinks[1].get(),
                                        proPresenterLinks[2].get(),
                                        proPresenterLinks[3].get() } };

    std::unique_ptr<juce::MidiOutput> midiOutput;
    ShowLinkMidi midi;
    ShowLinkLog log;

    // Auto-advance: the section being stepped and each target's last slide. [message thread]
    int autoAdvanceSection = -1;
    std::array<int, 4> lastAutoSlide { -1, -1, -1, -1 };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ShowLinkDispatch)
};

} // namespace vexora
