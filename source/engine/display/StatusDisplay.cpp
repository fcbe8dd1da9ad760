/*
 * Builds the texts and coloured status lines the window shows from plain values: library and tempo
 * captions, the position line, the song counter, sync lines and one line per fired show link.
 * elideMiddle shortens a path using a fits test the caller supplies, keeping its last part whole.
 * pickLocalAddress chooses which of the addresses from machineIpv4Addresses to show.
 * NextCueTracker keeps state across successive LiveState snapshots and picks one of three views:
 * standing by, a held "now playing", or a countdown built by countdownView.
 */
#include "StatusDisplay.h"

#include "Palette.h"
#include "comms/MachineAddresses.h"

#include <cmath>

namespace vexora::display
{

juce::String libraryText (const juce::String& libraryStatus)
{
    return "LIB: " + libraryStatus;
}

juce::String elideMiddle (const juce::String& text, const std::function<bool (const juce::String&)>& fits)
{
    if (fits (text))
        return text;

    // The tail kept whole: from the last "/" on (or the last word).
    const auto ellipsis = juce::String::charToString ((juce::juce_wchar) 0x2026);
    // A slash at index 0 counts as none. Without a slash the last space is used, and with neither,
    // the whole text becomes the tail.
    int tailStart = text.lastIndexOfChar ('/');
    if (tailStart <= 0)
        tailStart = juce::jmax (0, text.lastIndexOfChar (' '));
    const auto tail = text.substring (tailStart);

    // Drops one head character per try: "/home/user/rec/take.wav" is tried first as
    // "/home/user/re…/take.wav".
    for (int keep = tailStart - 1; keep > 0; --keep)
    {
        const auto candidate = text.substring (0, keep) + ellipsis + tail;
        if (fits (candidate))
            return candidate;
    }
    // If no head fits, the ellipsis and tail are returned even when they do not fit.
    return ellipsis + tail;
}

juce::String emptyLibraryText (const juce::File& recordingsFolder)
{
    return "No recordings yet. Put one WAV file per section name in\n" + recordingsFolder.getFullPathName()
           + "\nor run scripts/voices.sh for the default voices.";
}

StatusLine noRecordingsLine (const juce::File& recordingsFolder)
{
    return { "No recordings: add WAVs to " + recordingsFolder.getFullPathName() + " or run scripts/voices.sh", palette::amber };
}

juce::String tempoText (double bpm, int beatsPerBar)
{
    // The beats per bar become the numerator, and the denominator is always 4.
    return juce::String (bpm, 1) + " BPM  " + juce::String (beatsPerBar) + "/4";
}

StatusLine positionLine (const LiveState& state, int beatsPerBar)
{
    // A playing host with no tempo yet still gets the idle line.
    if (state.livePlaying && state.liveBpm > 0.0)
        return { "Bar " + juce::String (state.liveBar) + "  |  Beat " + juce::String (state.liveBeat) + "  |  "
                     + juce::String (state.liveBpm, 1) + " BPM  |  " + juce::String (beatsPerBar) + "/4",
                 palette::dimText };

    return { "Bar --  |  Beat --  |  -- BPM", palette::positionIdle };
}

juce::String songCounterText (int activeIndex, int songCount)
{
    // activeIndex counts from 0, so index 1 of 5 shows "2 / 5".
    return juce::String (activeIndex + 1) + " / " + juce::String (songCount);
}

StatusLine cueStartedLine (const juce::String& markerName)
{
    return { ">  CUE: " + markerName, palette::accent };
}

StatusLine programChangeLine (const juce::String& songName)
{
    return { "MIDI -> " + songName, palette::amber };
}

//==============================================================================
juce::String lastFiredLine (const ShowLinkLogEntry& entry)
{
    static const char* const tags[] = { "Scr", "Lyr", "Lit", "Mix" };

    // Padding lines up the tags after names of up to 12 characters; longer names are not cut.
    auto line = entry.section.toUpperCase().paddedRight (' ', 12);

    for (size_t t = 0; t < 4; ++t)
    {
        if (! entry.targetFired[t])
            continue;

        line << tags[t];
        // A fired target with a negative cue shows as "Scr:- ".
        if (entry.targetCue[t] < 0)
            line << ":- ";
        else
            line << ":" << entry.targetCue[t] << " ";
    }

    if (entry.midiSent)
        line << "MIDI Ch" << entry.midiChannel << ":" << entry.midiProgram << " ";

    const juce::Time local (entry.timeMs);
    // Seconds come straight from the millisecond count, while hours and minutes come from local
    // time: 3 723 000 ms gives 3723 % 60 = 3 seconds.
    const auto seconds = (entry.timeMs / 1000) % 60;
    line << " " << juce::String (local.getHours()).paddedLeft ('0', 2) << ":"
         << juce::String (local.getMinutes()).paddedLeft ('0', 2) << ":"
         << juce::String (seconds).paddedLeft ('0', 2);
    return line;
}

//==============================================================================
juce::String pickLocalAddress (const juce::StringArray& ipv4Addresses)
{
    for (const auto& address : ipv4Addresses)
    {
        // The first match in list order wins, so a 10. address listed after a 192. address is not
        // taken.
        if (address.startsWith ("192.") || address.startsWith ("10."))
            return address;

        if (address.startsWith ("172."))
        {
            const auto second = address.fromFirstOccurrenceOf (".", false, false).upToFirstOccurrenceOf (".", false, false);
            // The second part must be numeric and 16 or more: 172.20.x.x is taken and 172.5.x.x is
            // skipped.
            if (second.containsOnly ("0123456789") && second.isNotEmpty() && second.getIntValue() >= 16)
                return address;
        }
    }
    // With no match, including an empty list, the loopback address is returned.
    return "127.0.0.1";
}

juce::StringArray machineIpv4Addresses()
{
    juce::StringArray result;
    for (const auto& address : machineaddresses::ipv4())
        result.add (address.toString());
    return result;
}

StatusLine masterSyncLine (const juce::String& address, int port, int slaveCount)
{
    // Exactly one slave reads "1 slave connected", and any other count takes the plural. The line
    // turns accent once at least one slave is connected.
    return { "LOCAL  ws://" + address + ":" + juce::String (port) + "  " + juce::String (slaveCount) + " slave"
                 + (slaveCount == 1 ? "" : "s") + " connected",
             slaveCount >= 1 ? palette::accent : palette::dimText };
}

StatusLine slaveSyncLine (bool connected, const juce::String& masterText, int cuesReceived)
{
    if (connected)
        return { "SLAVE  CONNECTED  master: " + masterText + "\nCUES RECEIVED: " + juce::String (cuesReceived), palette::accent };

    // An unknown master shows as "---".
    return { "SLAVE  connecting to " + (masterText.isEmpty() ? juce::String ("---") : masterText) + "...", palette::amber };
}

juce::String slaveConnectText (bool connected)
{
    return connected ? "RECONNECT" : "CONNECT";
}

//==============================================================================
NextCueView countdownView (const juce::String& nextCue, double barsUntil, double beatsUntil)
{
    NextCueView view;
    view.name = nextCue.toUpperCase();

    // There are three bands by bars left: 0 or less is now, under one bar counts beats, and
    // anything else counts bars.
    if (barsUntil <= 0.0)
    {
        view.nameColour = palette::accent;
        view.countdown = "> NOW";
        view.countdownColour = palette::accent;
    }
    else if (barsUntil < 1.0)
    {
        // Beats round up and never show below 1: 0.3 reads "IN 1 BEAT", and 2.5 reads "IN 3
        // BEATS".
        const auto beats = (int) std::ceil (beatsUntil);
        view.nameColour = palette::red;
        view.countdown = "IN " + juce::String (juce::jmax (1, beats)) + (beats < 2 ? " BEAT" : " BEATS");
        view.countdownColour = palette::red;
    }
    else
    {
        // Bars round up: 1.2 reads "IN 2 BARS" in amber because it is within 4, while 4.5 reads
        // "IN 5 BARS" with a blue countdown.
        const auto bars = (int) std::ceil (barsUntil);
        const bool near = barsUntil <= 4.0;
        view.nameColour = near ? palette::amber : palette::text;
        view.countdown = "IN " + juce::String (bars) + (bars == 1 ? " BAR" : " BARS");
        view.countdownColour = near ? palette::amber : palette::blue;
    }
    return view;
}

NextCueView NextCueTracker::update (const LiveState& state, juce::int64 nowMs)
{
    const NextCueView standingBy { "STANDING BY", palette::standingBy, {}, palette::dimText };

    if (! state.livePlaying)
    {
        // Stopping clears the hold and the held name, so the next start begins afresh.
        holdUntilMs = 0;
        lastCueSounding = false;
        heldCueName.clear();
        return standingBy;
    }

    // Only the moment a cue starts sounding begins a hold, named by the section or else the next
    // cue. While the cue keeps sounding, the hold time is not renewed.
    if (state.liveCueSounding && ! lastCueSounding)
    {
        heldCueName = state.liveSection.isNotEmpty() ? state.liveSection : state.liveNextCue;
        holdUntilMs = nowMs + holdMs;
    }
    lastCueSounding = state.liveCueSounding;

    // "> PLAYING" shows while the cue sounds, and "> NOW PLAYING" shows for the rest of the holdMs
    // after its start.
    if (state.liveCueSounding || nowMs < holdUntilMs)
    {
        // If the held name is empty, the current section and then the next cue are used instead.
        const auto shown = heldCueName.isNotEmpty()         ? heldCueName
                           : state.liveSection.isNotEmpty() ? state.liveSection
                                                            : state.liveNextCue;
        return { shown.toUpperCase(), palette::accent, state.liveCueSounding ? "> PLAYING" : "> NOW PLAYING", palette::accent };
    }

    // With nothing coming, playing looks the same as stopped.
    if (state.liveNextCue.isEmpty())
        return standingBy;

    return countdownView (state.liveNextCue, state.liveBarsUntil, state.liveBeatsUntil);
}

} // namespace vexora::display
