/*
 * Schedules cue playback for each audio block from the host play head, over plain data passed in
 * by the caller. followPlayHead publishes tempo, metre and position into LiveSignals. It then
 * picks the time range [from, t1) that the block covers and starts each cue or section crossing
 * falling inside it; a cue start goes through startCue to appendVoice, which adds an ActiveCue.
 * mixVoices then sounds those voices into the output, and advanceVoices moves them on without
 * sound. Both retire voices that have ended. The member fields carry transport continuity from one
 * call to the next. TimelineIndex::build presorts start and section times for binary search, and
 * followPlayHead uses an index only when its matches check passes.
 */
#include "TimelineFollower.h"

#include <algorithm>

namespace vexora
{

// Fields the host leaves out stay empty, and followPlayHead later supplies defaults for them;
// isPlaying is always copied.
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
bool TimelineFollower::captureProgramChanges (const juce::MidiBuffer& midi, std::atomic<int>& pendingProgramChange) noexcept
{
    bool any = false;

    // Raw bytes only: reading a MidiMessage object could allocate for long messages.
    for (const auto meta : midi)
    {
        // Status bytes 0xC0 to 0xCF are program changes on any channel. A later one overwrites an
        // earlier one, so the last in the buffer wins.
        if (meta.numBytes >= 2 && (meta.data[0] & 0xf0) == 0xc0)
        {
            pendingProgramChange.store (meta.data[1]);
            any = true;
        }
    }

    return any;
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
        const juce::AudioBuffer<float>* cue = markerIndex < markers.size() ? markers[markerIndex].cue.pointer() : nullptr;
        const int len = cue != nullptr ? cue->getNumSamples() : 0;

        // A negative position means the voice begins -p samples into this block. With n = 512, p =
        // -100 and len = 1000, this gives d = 100, s = 0 and c = 412, and the position becomes
        // 412. The next block mixes 512 samples from 412 on, and the block after that mixes 76 and
        // retires the voice.
        const int p = voice.position;
        const int d = juce::jmax (0, -p);
        const int s = juce::jmax (0, p);
        const int c = juce::jmin (n - d, len - s);

        // c > 0 needs len > 0, which needs a non-null cue, so the dereferences here are reached
        // only with a cue.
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

        // After an erase, v is not advanced, because the next voice has moved into slot v.
        if (voice.position >= len)
            activeCues.erase (activeCues.begin() + (std::ptrdiff_t) v);
        else
            ++v;
    }
}

void TimelineFollower::advanceVoices (const std::vector<CueMarker>& markers, std::vector<ActiveCue>& activeCues, int numSamples) noexcept
{
    if (numSamples <= 0)
        return;

    activeCues.erase (std::remove_if (activeCues.begin(),
                                      activeCues.end(),
                                      [&markers, numSamples] (ActiveCue& v)
                                      {
                                          const auto i = (size_t) v.markerIndex;
                                          const int len = i < markers.size() ? markers[i].cue.getNumSamples() : 0;
                                          // The sum is done in 64 bits and clamped to len, so a
                                          // large block cannot overflow the position.
                                          v.position = (int) juce::jmin ((juce::int64) v.position + numSamples, (juce::int64) len);
                                          return v.position >= len;
                                      }),
                      activeCues.end());
}

// For a count-in cue, the start lies leadBeats beats at the marker's own bpm before the position;
// for any other cue, the cue ends at the position. At position 10 s, 120 bpm and 4 lead beats the
// start is 8 s; a 96000-sample cue at 48000 Hz without count-in also starts at 8 s.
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
        // Resetting these flags lets every cue and crossing fire again on the next pass.
        m.cueFired = false;
        m.sectionPassed = false;
    }

    activeCues.clear();
    signals.passNumber.fetch_add (1); // the audio thread is its only writer
    signals.currentSection.store (-1);
}

void TimelineFollower::appendVoice (std::vector<ActiveCue>& activeCues, int markerIndex, double startTime, double t0, double sampleRate, int numSamples)
{
    // A start inside the block plays from the offset where it falls; a start
    // in skipped time that this block covers plays on from where it would be.
    if (startTime < t0)
    {
        // With t0 = 10.0, a start of 9.99 and 48000 Hz, the voice begins 480 samples into the cue.
        activeCues.push_back ({ markerIndex, (int) ((t0 - startTime) * sampleRate) });
        return;
    }

    const auto offset = (int) ((startTime - t0) * sampleRate); // truncated toward zero
    // A start of 10.01 gives the position -480, meaning a 480-sample delay into the block. The
    // clamp keeps that delay within the block.
    activeCues.push_back ({ markerIndex, -juce::jlimit (0, juce::jmax (0, numSamples - 1), offset) });
}

void TimelineFollower::startCue (std::vector<CueMarker>& markers,
                                 std::vector<ActiveCue>& activeCues,
                                 LiveSignals& signals,
                                 size_t j,
                                 double start,
                                 double t0,
                                 double sampleRate,
                                 int numSamples)
{
    // Marking the cue fired first keeps it from starting twice in one pass.
    markers[j].cueFired = true;
    signals.lastCueIndex.store ((int) j);
    appendVoice (activeCues, (int) j, start, t0, sampleRate, numSamples);
}

void TimelineFollower::crossSection (std::vector<CueMarker>& markers, LiveSignals& signals, size_t k)
{
    markers[k].sectionPassed = true;
    signals.currentSection.store ((int) k);
    signals.pendingShowLink.store (signals.tagFor ((int) k));
}

//==============================================================================
TimelineIndex TimelineIndex::build (const std::vector<CueMarker>& markers, float leadBeats, double sampleRate)
{
    TimelineIndex index;
    index.markerCount = markers.size();
    index.leadBeats = leadBeats;
    index.sampleRate = sampleRate;

    index.bySection.resize (markers.size());
    for (size_t i = 0; i < markers.size(); ++i)
        index.bySection[i] = (int) i;

    // The stable sort keeps list order among equal positions, which the next-cue search relies on
    // to break ties.
    std::stable_sort (index.bySection.begin(), index.bySection.end(), [&markers] (int a, int b)
                      { return markers[(size_t) a].position < markers[(size_t) b].position; });

    index.sectionTimes.reserve (markers.size());
    for (const auto i : index.bySection)
        index.sectionTimes.push_back (markers[(size_t) i].position);

    std::vector<std::pair<double, int>> starts;
    for (size_t i = 0; i < markers.size(); ++i)
        if (markers[i].cueReady)
            starts.emplace_back (TimelineFollower::cueStartTime (markers[i], leadBeats, sampleRate), (int) i);

    std::stable_sort (starts.begin(), starts.end(), [] (const auto& a, const auto& b)
                      { return a.first < b.first; });

    for (const auto& [time, i] : starts)
    {
        index.cueStarts.push_back (time);
        index.byCueStart.push_back (i);
    }

    return index;
}

//==============================================================================
void TimelineFollower::followPlayHead (const PlayHeadSnapshot& playHead,
                                       int numSamples,
                                       double sampleRate,
                                       float leadBeats,
                                       std::vector<CueMarker>& markers,
                                       std::vector<ActiveCue>& activeCues,
                                       LiveSignals& signals,
                                       const TimelineIndex* index)
{
    // Tempo and metre. Re-timing is asked for against the tempo the markers
    // were last timed at, so that a slow ramp moves them too.
    const double tempo = playHead.bpm.value_or (defaultTempo);
    // Tempo counts as given only when the host supplies a positive bpm; otherwise the default of
    // 120 is used.
    signals.hostGivesTempo.store (playHead.bpm.has_value() && tempo > 0.0);
    signals.hostGivesMetre.store (playHead.timeSigNumerator.value_or (0) >= 1);

    if (tempo > 0.0)
    {
        // With markers timed at 120 bpm, a host tempo of 120.05 raises no flag, while 120.1 does.
        if (std::abs (tempo - signals.markersTimedAtBpm.load()) > tempoChangeThreshold)
            signals.bpmChanged.store (true);

        signals.hostBpm.store (tempo);
    }

    int timeSig = playHead.timeSigNumerator.value_or (defaultTimeSig);
    if (timeSig < 1)
        timeSig = defaultTimeSig;

    signals.hostTimeSig.store (timeSig);

    // The skipped time and the cover time are consumed by this block and reset, so no later block
    // reuses them.
    const double skipped = skippedSeconds;
    const double cover = coverFromTime;
    skippedSeconds = 0.0;
    coverFromTime = -1.0;

    // Stopped transport.
    if (! playHead.isPlaying)
    {
        // Only the change from playing to stopped clears the pass, so the next start fires every
        // cue again.
        if (wasPlaying)
            clearPass (markers, activeCues, signals);

        signals.playing.store (false);
        signals.cueSounding.store (false);
        wasPlaying = false;
        // Setting lastEnd to -1 turns off the continuity checks below until playing resumes.
        lastEnd = -1.0;
        return;
    }

    const double t0 = playHead.timeInSeconds.value_or (0.0);

    // Hosts report a block's start as its first sample divided by the rate; the
    // previous block's start plus its length can land a rounding step away from
    // it. Playing on, the block covers from where the previous one ended.
    double from = t0;
    // The tolerance is half a sample, enough to absorb the host's rounding without swallowing a
    // real move.
    if (wasPlaying && lastEnd >= 0.0 && std::abs (t0 - lastEnd) < 0.5 / sampleRate)
        from = lastEnd;

    // After skipped blocks, cover them as well when the play head went on
    // without a jump: from the end of the last block followed.
    if (skipped > 0.0 && wasPlaying && lastEnd >= 0.0 && t0 > lastEnd
        && std::abs (t0 - (lastEnd + skipped)) <= catchUpTolerance)
        from = lastEnd;

    // New markers swapped in: cover back to when they were asked for.
    if (cover >= 0.0 && wasPlaying && cover < from && t0 - cover <= maxCoverSeconds && t0 >= lastPosition)
        from = cover;

    // A jump back of more than 0.5 s starts a new pass.
    if (t0 < lastPosition - jumpBackSeconds)
        clearPass (markers, activeCues, signals);

    wasPlaying = true;
    lastPosition = t0;

    // At 2.0 s with 480 samples at 48000 Hz, t1 is 2.01 s. Cue starts and crossings are tested
    // against the half-open range [from, t1).
    const double t1 = t0 + (double) numSamples / sampleRate;
    lastEnd = t1;

    const auto inBlock = [from, t1] (double t)
    { return from <= t && t < t1; };

    const bool indexed = index != nullptr && index->matches (markers.size(), leadBeats, sampleRate);

    // Cue starts, then section crossings.
    if (indexed)
    {
        const auto& starts = index->cueStarts;
        // lower_bound finds the first start at or after from; stopping at t1 keeps the same
        // half-open range that inBlock uses.
        for (auto it = std::lower_bound (starts.begin(), starts.end(), from); it != starts.end() && *it < t1; ++it)
        {
            const auto j = (size_t) index->byCueStart[(size_t) (it - starts.begin())];
            if (! markers[j].cueFired && markers[j].cueReady)
                startCue (markers, activeCues, signals, j, *it, t0, sampleRate, numSamples);
        }

        const auto& times = index->sectionTimes;
        for (auto it = std::lower_bound (times.begin(), times.end(), from); it != times.end() && *it < t1; ++it)
        {
            const auto k = (size_t) index->bySection[(size_t) (it - times.begin())];
            if (! markers[k].sectionPassed)
                crossSection (markers, signals, k);
        }
    }
    else
    {
        // Without a matching index, every marker is scanned against the same range.
        for (size_t j = 0; j < markers.size(); ++j)
        {
            const auto& m = markers[j];
            if (m.cueFired || ! m.cueReady)
                continue;

            const double start = cueStartTime (m, leadBeats, sampleRate);
            if (inBlock (start))
                startCue (markers, activeCues, signals, j, start, t0, sampleRate, numSamples);
        }

        for (size_t k = 0; k < markers.size(); ++k)
            if (! markers[k].sectionPassed && inBlock (markers[k].position))
                crossSection (markers, signals, k);
    }

    // A cue asked for at a given bar.
    const int scheduledIndex = signals.scheduledCueIndex.load();
    const double scheduledBar = signals.scheduledCueBar.load();

    if (scheduledIndex >= 0 && scheduledBar >= 0.0 && (size_t) scheduledIndex < markers.size()
        && markers[(size_t) scheduledIndex].cueReady)
    {
        // The bar is converted to seconds counting from bar 0: at 120 bpm in 4/4, bar 8 starts at
        // 0.5 * 32 = 16 s. This path does not set cueFired.
        const double start = (60.0 / tempo) * ((double) timeSig * scheduledBar);

        if (inBlock (start))
        {
            // Clearing the request makes a scheduled cue play once.
            signals.scheduledCueIndex.store (-1);
            signals.scheduledCueBar.store (-1.0);
            signals.lastCueIndex.store (scheduledIndex);
            appendVoice (activeCues, scheduledIndex, start, t0, sampleRate, numSamples);
        }
    }

    // Publish.
    signals.playing.store (true);
    // This reflects voices that include this block's new starts, before mixVoices retires any of
    // them.
    signals.cueSounding.store (! activeCues.empty());

    if (tempo > 0.0)
        signals.currentBar.store (tempo * t0 / 60.0 / (double) timeSig);

    // Next cue: the earliest unfired ready cue after t0, first in list order on ties.
    int next = -1;

    if (indexed)
    {
        const auto& times = index->sectionTimes;
        // upper_bound takes positions strictly after t0. The choice goes by marker position, not
        // cue start time, as in the scan below, whose strict comparison also keeps the first
        // marker in list order on ties.
        for (auto it = std::upper_bound (times.begin(), times.end(), t0); it != times.end(); ++it)
        {
            const auto j = index->bySection[(size_t) (it - times.begin())];
            const auto& m = markers[(size_t) j];
            if (! m.cueFired && m.cueReady)
            {
                next = j;
                break;
            }
        }
    }
    else
    {
        for (size_t j = 0; j < markers.size(); ++j)
        {
            const auto& m = markers[j];

            if (m.cueFired || ! m.cueReady || ! (m.position > t0))
                continue;

            if (next < 0 || m.position < markers[(size_t) next].position)
                next = (int) j;
        }
    }

    signals.nextCueIndex.store (next);
}

} // namespace vexora
