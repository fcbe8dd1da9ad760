#pragma once

#include "OscTargetSender.h"
#include "ProPresenterLink.h"
#include "model/ShowModel.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <functional>
#include <optional>

namespace vexora
{

//==============================================================================
/** The parts of a marker a firing reads. Copied under the cue lock so that the
    sending happens outside it (the copies share the strings' storage). */
struct FiringMarker
{
    juce::String name;
    double bpm = 120.0;
    double bars = 0.0;
    CueShowLink showLink;

    static FiringMarker from (const CueMarker& marker);
};

/** The four targets' settings as one consistent copy. */
using TargetSettings = std::array<OscTarget, 4>;

/** The log entry a firing starts with: section, song, time and the marker's
    MIDI settings; no target fired yet and no MIDI sent. */
ShowLinkLogEntry startLogEntry (const FiringMarker& marker, const juce::String& songName, juce::int64 timeMs);

/** The multicast datagram of a firing: {"type": "FIRE", "songIdx", "sectionIdx"}. */
juce::var fireDatagram (int songIndex, int sectionIndex);

//==============================================================================
/**
    The program-change side of a show link. The processor installs a sink when
    its virtual MIDI output exists; without a sink nothing is sent. Tests
    install their own sink to see the exact bytes.
*/
class ShowLinkMidi
{
public:
    using Sink = std::function<void (const juce::MidiMessage&)>;

    ShowLinkMidi() = default;

    /** Replaces the sink; an empty one means "no MIDI output". Any thread. */
    void setSink (Sink newSink);

    bool hasSink() const;

    /** Sends a program change with the channel limited to 1 ... 16 and the
        program's low 7 bits. Returns whether it went to a sink. */
    bool sendProgramChange (int channel, int program);

    /** The program change a show link sends for these settings. */
    static juce::MidiMessage programChange (int channel, int program);

private:
    juce::CriticalSection lock;
    Sink sink; ///< guarded by lock

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ShowLinkMidi)
};

//==============================================================================
/**
    Sends a show link to the four targets: OSC messages through each target's
    own sender, slide triggers through each target's ProPresenter link.

    Firings come from the show-link thread and the message thread, and
    auto-advance from the message thread; each target's sender and link are
    used by one of them at a time.
*/
class ShowLinkTargets
{
public:
    /** The links stay owned by the caller and must outlive this object. */
    explicit ShowLinkTargets (const std::array<ProPresenterLink*, 4>& links);

    /** What one firing did per target. */
    struct Outcome
    {
        /** The target was enabled and had an address. */
        std::array<bool, 4> fired { false, false, false, false };
        /** The marker's raw cue number for fired targets, else -1. */
        std::array<int, 4> cue { -1, -1, -1, -1 };
        /** The target's new connection flag; nothing for targets left alone. */
        std::array<std::optional<bool>, 4> linkConnected;
    };

    /** Fires marker markerIndex at every enabled target that has an address.
        An OSC target whose template gives no valid address is skipped for
        this firing (it counts as fired, with its connection flag false); the
        other targets still fire. */
    Outcome fire (const TargetSettings& targets, const FiringMarker& marker, int markerIndex, const juce::String& songName);

    /** Sends step `step` of section `section`'s auto-advance: per target, the
        slide (cue number, or section + 1 when it is negative, plus the step)
        unless it equals lastSlide, which is then updated. OSC targets get it
        only when their template has "%d". Nothing else is sent. */
    void advance (const TargetSettings& targets,
                  const std::array<int, 4>& cueNumbers,
                  int section,
                  int step,
                  std::array<int, 4>& lastSlide);

private:
    struct Channel
    {
        OscTargetSender osc;
        ProPresenterLink* link = nullptr;
        juce::CriticalSection linkLock; ///< keeps a configure and its trigger together
    };

    void triggerSlide (Channel& channel, const OscTarget& target, int slide);

    std::array<Channel, 4> channels;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ShowLinkTargets)
};

} // namespace vexora
