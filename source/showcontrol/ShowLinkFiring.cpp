/*
 * Turns a fired marker into what goes out: a copy of the fields a firing reads, the first log
 * entry, a FIRE datagram, a MIDI program change and per-target sends. ShowLinkMidi holds one
 * replaceable sink under a lock. ShowLinkTargets pairs channel k with target setting k and skips
 * targets that are disabled or have an empty IP. Each remaining target is sent either through the
 * channel's link, configured and triggered under that channel's lock, or through the channel's OSC
 * sender.
 */
#include "ShowLinkFiring.h"

namespace vexora
{

FiringMarker FiringMarker::from (const CueMarker& marker)
{
    return { marker.name, marker.bpm, marker.bars, marker.showLink };
}

ShowLinkLogEntry startLogEntry (const FiringMarker& marker, const juce::String& songName, juce::int64 timeMs)
{
    ShowLinkLogEntry entry;
    entry.timeMs = timeMs;
    entry.section = marker.name;
    entry.song = songName;
    entry.midiChannel = marker.showLink.midiChannel;
    entry.midiProgram = marker.showLink.midiProgram;
    return entry;
}

juce::var fireDatagram (int songIndex, int sectionIndex)
{
    // The var takes over the reference-counted object, so no delete is needed.
    auto* fire = new juce::DynamicObject();
    fire->setProperty ("type", "FIRE");
    fire->setProperty ("songIdx", songIndex);
    fire->setProperty ("sectionIdx", sectionIndex);
    return juce::var (fire);
}

//==============================================================================
void ShowLinkMidi::setSink (Sink newSink)
{
    const juce::ScopedLock sl (lock);
    sink = std::move (newSink);
}

bool ShowLinkMidi::hasSink() const
{
    const juce::ScopedLock sl (lock);
    return sink != nullptr;
}

bool ShowLinkMidi::sendProgramChange (int channel, int program)
{
    // The message is built before the lock is taken. The sink is called with the lock held, so a
    // setSink on another thread waits until it returns.
    const auto message = programChange (channel, program);

    const juce::ScopedLock sl (lock);
    if (sink == nullptr)
        return false;

    sink (message);
    return true;
}

juce::MidiMessage ShowLinkMidi::programChange (int channel, int program)
{
    // Channel 0 becomes 1 and 20 becomes 16; program 130 becomes 2 (130 & 0x7f).
    return juce::MidiMessage::programChange (juce::jlimit (1, 16, channel), program & 0x7f);
}

//==============================================================================
ShowLinkTargets::ShowLinkTargets (const std::array<ProPresenterLink*, 4>& links)
{
    for (size_t k = 0; k < channels.size(); ++k)
        channels[k].link = links[k];
}

void ShowLinkTargets::triggerSlide (Channel& channel, const OscTarget& target, int slide)
{
    if (channel.link == nullptr)
        return;

    // Configure and trigger stay under one lock so another thread cannot retarget the link between
    // them.
    const juce::ScopedLock sl (channel.linkLock);
    channel.link->configure (target.ip, target.port, target.ppPath);
    channel.link->triggerSlide (slide);
}

ShowLinkTargets::Outcome ShowLinkTargets::fire (const TargetSettings& targets,
                                                const FiringMarker& marker,
                                                int markerIndex,
                                                const juce::String& songName)
{
    Outcome outcome;

    for (size_t k = 0; k < channels.size(); ++k)
    {
        const auto& target = targets[k];
        if (! target.enabled || target.ip.isEmpty())
            continue;

        auto& channel = channels[k];
        // The raw cue, even -1, is what the outcome reports.
        const int cue = marker.showLink.osc[k];
        outcome.fired[k] = true;
        outcome.cue[k] = cue;

        if (target.type == TargetType::proPresenter)
        {
            // A slide of -1 means this marker triggers nothing on that target.
            if (cue >= 0)
                triggerSlide (channel, target, cue);

            outcome.linkConnected[k] = channel.link != nullptr && channel.link->isConnected();
            continue;
        }

        // A negative cue falls back to the marker's one-based position: markerIndex 2 with cue -1
        // sends 3.
        const int number = cue >= 0 ? cue : markerIndex + 1;
        outcome.linkConnected[k] = channel.osc.fire (target.ip, target.port, target.address, number, marker.name, songName, marker.bpm);
    }

    return outcome;
}

void ShowLinkTargets::advance (const TargetSettings& targets,
                               const std::array<int, 4>& cueNumbers,
                               int section,
                               int step,
                               std::array<int, 4>& lastSlide)
{
    for (size_t k = 0; k < channels.size(); ++k)
    {
        const auto& target = targets[k];
        if (! target.enabled || target.ip.isEmpty())
            continue;

        // Example: cue -1, section 2 and step 3 give slide 6; if lastSlide already holds 6,
        // nothing is sent.
        const int slide = (cueNumbers[k] >= 0 ? cueNumbers[k] : section + 1) + step;
        if (slide == lastSlide[k])
            continue;

        lastSlide[k] = slide;

        if (target.type == TargetType::proPresenter)
            triggerSlide (channels[k], target, slide);
        else
            channels[k].osc.sendSlide (target.ip, target.port, target.address, slide);
    }
}

} // namespace vexora
