#include "TimelineFollower.h"

namespace vexora
{

PlayHeadSnapshot PlayHeadSnapshot::fromPositionInfo (const juce::AudioPlayHead::PositionInfo& info)
{
    PlayHeadSnapshot s;

    if (auto t = info.getTimeInSeconds())
        s.timeInSeconds = *t;

    if (auto b = info.getBpm())
        s.bpm = *b;

    if (auto sig = info.getTimeSignature())
        s.timeSigNumerator = sig->numerator;

    s.isPlaying = info.getIsPlaying();
    return s;
}

//==============================================================================
void TimelineFollower::captureProgramChanges (const juce::MidiBuffer& midi, std::atomic<int>& pendingProgramChange) noexcept
{
    // Raw bytes only: reading a MidiMessage object could allocate for long messages.
    for (const auto meta : midi)
        if (meta.numBytes >= 2 && (meta.data[0] & 0xf0) == 0xc0)
            pendingProgramChange.store (meta.data[1]);
}

void TimelineFollower::mixVoices (juce::AudioBuffer<float>& output,
                                  const std::vector<CueMarker>& markers,
                                  std::vector<ActiveCue>& activeCues,
                                  float gain) noexcept
{
    const int n = output.getNumSamples();
    const int outChannels = output.getNumChannels();

    for (size_t v = 0; v < activeCues.size();)
    {
        auto& voice = activeCues[v];
        const auto markerIndex = (size_t) voice.markerIndex;
        const juce::AudioBuffer<float>* cue = markerIndex < markers.size() ? &markers[markerIndex].cue : nullptr;
        const int len = cue != nullptr ? cue->getNumSamples() : 0;

        const int p = voice.position;
        const int d = juce::jmax (0, -p);
        const int s = juce::jmax (0, p);
        const int c = juce::jmin (n - d, len - s);

        if (c > 0 && outChannels > 0 && ! cue->hasBeenCleared() && cue->getNumChannels() > 0)
        {
            for (int ch = 0; ch < outChannels; ++ch)
            {
                const int source = ch < cue->getNumChannels() ? ch : 0;
                // addFrom writes instead of adding while the output is still marked clear.
                output.addFrom (ch, d, *cue, source, s, c, gain);
            }
        }

        voice.position += n;

        if (voice.position >= len)
            activeCues.erase (activeCues.begin() + (std::ptrdiff_t) v);
        else
            ++v;
    }
}

double TimelineFollower::cueStartTime (const CueMarker& marker, float leadBeats, double sampleRate) noexcept
{
    if (marker.countIn)
        return marker.position - (60.0 / marker.bpm) * (double) leadBeats;

    return marker.position - (double) marker.cue.getNumSamples() / sampleRate;
}

void TimelineFollower::clearPass (std::vector<CueMarker>& markers, std::vector<ActiveCue>& activeCues, LiveSignals& signals) noexcept
{
    for (auto& m : markers)
    {
        m.cueFired = false;
        m.sectionPassed = false;
    }

    activeCues.clear();
    signals.currentSection.store (-1);
}

void TimelineFollower::appendVoice (std::vector<ActiveCue>& activeCues, int markerIndex, double startTime, double t0, double sampleRate, int numSamples)
{
    const auto offset = (int) ((startTime - t0) * sampleRate); // truncated toward zero
    activeCues.push_back ({ markerIndex, -juce::jlimit (0, juce::jmax (0, numSamples - 1), offset) });
}

void TimelineFollower::followPlayHead (const PlayHeadSnapshot& playHead,
                                       int numSamples,
                                       double sampleRate,
                                       float leadBeats,
                                       std::vector<CueMarker>& markers,
                                       std::vector<ActiveCue>& activeCues,
                                       LiveSignals& signals)
{
    // Tempo and metre.
    const double tempo = playHead.bpm.value_or (defaultTempo);

    if (tempo > 0.0)
    {
        if (std::abs (tempo - signals.hostBpm.load()) > tempoChangeThreshold)
            signals.bpmChanged.store (true);

        signals.hostBpm.store (tempo);
    }

    int timeSig = playHead.timeSigNumerator.value_or (defaultTimeSig);
    if (timeSig < 1)
        timeSig = defaultTimeSig;

    signals.hostTimeSig.store (timeSig);

    // Stopped transport.
    if (! playHead.isPlaying)
    {
        if (wasPlaying)
            clearPass (markers, activeCues, signals);

        signals.playing.store (false);
        signals.cueSounding.store (false);
        wasPlaying = false;
        return;
    }

    const double t0 = playHead.timeInSeconds.value_or (0.0);

    if (t0 < lastPosition - jumpBackSeconds)
        clearPass (markers, activeCues, signals);

    // Hosts report a block's start as its first sample divided by the rate; the
    // previous block's start plus its length can land a rounding step away from
    // it. Playing on, the block covers from where the previous one ended.
    const bool playingOn = wasPlaying && std::abs (t0 - lastBlockEnd) < 0.5 / sampleRate;
    const double from = playingOn ? lastBlockEnd : t0;

    wasPlaying = true;
    lastPosition = t0;

    const double t1 = t0 + (double) numSamples / sampleRate;
    lastBlockEnd = t1;
    const auto inBlock = [from, t1] (double t)
    { return from <= t && t < t1; };

    // Cue starts.
    for (size_t j = 0; j < markers.size(); ++j)
    {
        auto& m = markers[j];

        if (m.cueFired || ! m.cueReady)
            continue;

        const double start = cueStartTime (m, leadBeats, sampleRate);

        if (inBlock (start))
        {
            m.cueFired = true;
            signals.lastCueIndex.store ((int) j);
            appendVoice (activeCues, (int) j, start, t0, sampleRate, numSamples);
        }
    }

    // Section crossings.
    for (size_t k = 0; k < markers.size(); ++k)
    {
        auto& m = markers[k];

        if (! m.sectionPassed && inBlock (m.position))
        {
            m.sectionPassed = true;
            signals.currentSection.store ((int) k);
            signals.pendingShowLink.store ((int) k);
        }
    }

    // A cue asked for at a given bar.
    const int scheduledIndex = signals.scheduledCueIndex.load();
    const double scheduledBar = signals.scheduledCueBar.load();

    if (scheduledIndex >= 0 && scheduledBar >= 0.0 && (size_t) scheduledIndex < markers.size()
        && markers[(size_t) scheduledIndex].cueReady)
    {
        const double start = (60.0 / tempo) * ((double) timeSig * scheduledBar);

        if (inBlock (start))
        {
            signals.scheduledCueIndex.store (-1);
            signals.scheduledCueBar.store (-1.0);
            signals.lastCueIndex.store (scheduledIndex);
            appendVoice (activeCues, scheduledIndex, start, t0, sampleRate, numSamples);
        }
    }

    // Publish.
    signals.playing.store (true);
    signals.cueSounding.store (! activeCues.empty());

    if (tempo > 0.0)
        signals.currentBar.store (tempo * t0 / 60.0 / (double) timeSig);

    // Next cue: the earliest unfired ready cue after t0, first in list order on ties.
    int next = -1;

    for (size_t j = 0; j < markers.size(); ++j)
    {
        const auto& m = markers[j];

        if (m.cueFired || ! m.cueReady || ! (m.position > t0))
            continue;

        if (next < 0 || m.position < markers[(size_t) next].position)
            next = (int) j;
    }

    signals.nextCueIndex.store (next);
}

} // namespace vexora
