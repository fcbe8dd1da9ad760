/*
 * Fires show links from two sources. The show-link thread polls LiveSignals for a section the
 * audio thread crossed and fires it with that crossing's generation, while fire() fires a marker
 * by index from any thread with no generation check. Both paths go through fireMarker, which
 * copies the marker through lookup, sends to a copy of the four targets' settings taken under
 * targetsLock, sends the MIDI program change, calls the hooks and adds a log entry. Auto-advance
 * keeps its own per-section slide state, touched only from the message thread. The constructor
 * does not start the thread, so startFiringThread must be called.
 */
#include "ShowLinkDispatch.h"

#include "AutoAdvance.h"

namespace vexora
{

ShowLinkDispatch::ShowLinkDispatch (MarkerLookup markerLookup, LiveSignals& liveSignals, std::function<juce::String()> songNameSource)
    : juce::Thread ("VexoraShowLink")
    , lookup (std::move (markerLookup))
    , signals (liveSignals)
    , songName (std::move (songNameSource))
{
}

ShowLinkDispatch::~ShowLinkDispatch()
{
    stopFiringThread();
}

std::array<std::unique_ptr<ProPresenterLink>, 4> ShowLinkDispatch::createProPresenterLinks()
{
    std::array<std::unique_ptr<ProPresenterLink>, 4> links;
    // Each link starts its own thread here, whether or not its target is ever of ProPresenter
    // type.
    for (auto& link : links)
        link = std::make_unique<ProPresenterLink>();
    return links;
}

void ShowLinkDispatch::openMidiOutput()
{
    // When no device can be created, no sink is installed on midi.
    midiOutput = juce::MidiOutput::createNewDevice ("Vexora ShowLink");
    if (midiOutput != nullptr)
        midi.setSink ([out = midiOutput.get()] (const juce::MidiMessage& message)
                      { out->sendMessageNow (message); });
}

void ShowLinkDispatch::startFiringThread()
{
    startThread();
}

void ShowLinkDispatch::stopFiringThread()
{
    stopThread (stopTimeoutMs);
}

void ShowLinkDispatch::run()
{
    while (! threadShouldExit())
    {
        if (! firesCrossings)
        {
            // Takes and drops any waiting crossing, so a stale one does not fire later if firing
            // is turned back on.
            signals.pendingShowLink.exchange (-1);
        }
        else
        {
            // Each crossing once: not when a pickup fired it early, nor when
            // the master tick already fired it as the current section. A
            // backup whose master lives lets its claimed crossings go.
            const auto tag = signals.takeCrossingToFire();
            if (tag >= 0)
            {
                // The tag carries both a section index and a generation. The generation goes to
                // lookup, so a crossing recorded before the markers changed finds nothing and
                // fires nothing.
                const auto index = LiveSignals::sectionIndex (tag);
                const auto song = songName ? songName() : juce::String();
                if (! crossingMayFire || crossingMayFire (index, song))
                    fireMarker (index, LiveSignals::sectionGeneration (tag), song);
            }
        }

        // Sleeps 1 ms between checks while playing and 10 ms while stopped.
        wait (signals.playing.load() ? pollMs : stoppedPollMs);
    }
}

//==============================================================================
void ShowLinkDispatch::fire (int markerIndex, const juce::String& song)
{
    // With no generation, the index is resolved against the markers as they are now.
    fireMarker (markerIndex, std::nullopt, song);
}

void ShowLinkDispatch::fireMarker (int markerIndex, std::optional<std::uint32_t> generation, const juce::String& song)
{
    // The mute is checked before the lookup, so a muted firing leaves no log entry and calls no
    // hook.
    if (markerIndex < 0 || muted)
        return;

    // Copies only: no sending while the audio thread may want the show's lock.
    int songIndex = 0;
    const auto found = lookup (markerIndex, generation, songIndex);
    if (! found.has_value())
        return;

    const auto marker = FiringMarker::from (*found);
    auto entry = startLogEntry (marker, song, juce::Time::currentTimeMillis());

    // getTargets returns a copy taken under the lock, so sending happens without targetsLock held.
    const auto outcome = showLinkTargets.fire (getTargets(), marker, markerIndex, song);
    for (size_t k = 0; k < targets.size(); ++k)
    {
        entry.targetFired[k] = outcome.fired[k];
        entry.targetCue[k] = outcome.cue[k];
        // A target's connection flag changes only when the outcome reports one for it; otherwise
        // the flag keeps its last value.
        if (outcome.linkConnected[k].has_value())
            targets[k].linkConnected = *outcome.linkConnected[k];
    }

    if (marker.showLink.midiEnabled)
        entry.midiSent = midi.sendProgramChange (marker.showLink.midiChannel, marker.showLink.midiProgram);

    // Runs after the targets and MIDI have been sent and before the log entry is added;
    // onShowLinkFired comes last of all.
    if (onFiring)
        onFiring (*found, markerIndex, songIndex, song);

    log.add (entry);

    if (onShowLinkFired)
        onShowLinkFired (markerIndex, song);
}

void ShowLinkDispatch::advanceAutoSlides (bool playing, int section, double bar, int beatsPerBar)
{
    if (! playing || section < 0)
        return;

    int songIndex = 0;
    const auto found = lookup (section, std::nullopt, songIndex);
    if (! found.has_value())
        return;

    const auto marker = FiringMarker::from (*found);

    // Entering a new section resets every target's last slide to -2, so the new section's first
    // step is always sent.
    if (autoAdvanceSection != section)
    {
        autoAdvanceSection = section;
        lastAutoSlide.fill (-2);
    }

    const auto schedule = autoadvance::schedule (marker.showLink.autoDur, marker.showLink.pickup, beatsPerBar);
    // The bar is taken relative to marker.bars: bar 18.5 with marker.bars 16 passes 2.5 to stepAt.
    const auto step = autoadvance::stepAt (schedule, bar - marker.bars);
    if (! step.has_value())
        return;

    showLinkTargets.advance (getTargets(), marker.showLink.osc, section, *step, lastAutoSlide);
}

//==============================================================================
OscTarget ShowLinkDispatch::getTarget (int index) const
{
    // An index outside 0 to 3 gives a default-constructed OscTarget rather than reading outside
    // the array.
    if (index < 0 || index > 3)
        return {};

    const juce::ScopedLock sl (targetsLock);
    return targets[(size_t) index];
}

TargetSettings ShowLinkDispatch::getTargets() const
{
    const juce::ScopedLock sl (targetsLock);
    return targets;
}

void ShowLinkDispatch::setTarget (int index, const OscTarget& settings)
{
    if (index < 0 || index > 3)
        return;

    const juce::ScopedLock sl (targetsLock);
    // copySettingsFrom keeps this target's linkConnected and scanFound flags.
    targets[(size_t) index].copySettingsFrom (settings);
}

void ShowLinkDispatch::setLinkConnected (int index, bool connected) noexcept
{
    if (index >= 0 && index < 4)
        targets[(size_t) index].linkConnected = connected;
}

void ShowLinkDispatch::setScanFound (int index, bool found) noexcept
{
    if (index >= 0 && index < 4)
        targets[(size_t) index].scanFound = found;
}

void ShowLinkDispatch::connectProPresenter (int index)
{
    const auto target = getTarget (index);
    if (target.type != TargetType::proPresenter || ! target.enabled || target.ip.isEmpty())
        return;

    auto& link = *proPresenterLinks[(size_t) index];
    // The link's thread reads the new address when it next takes a request. The ping is dropped if
    // a trigger is already waiting on that link.
    link.configure (target.ip, target.port, target.ppPath);
    link.ping();
}

} // namespace vexora
