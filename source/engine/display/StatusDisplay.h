#pragma once

#include "model/LiveState.h"
#include "model/ShowModel.h"
#include "model/StatusLine.h"

#include <juce_core/juce_core.h>

#include <functional>

namespace vexora::display
{

//==============================================================================
// The texts the window's status area shows, built from plain values so that
// they can be checked without a window.

/** "LIB: " and the library's status. */
juce::String libraryText (const juce::String& libraryStatus);

/** The text cut in the middle with an ellipsis until it fits, keeping its
    start and its last path part (a folder's name, and a closing bracket):
    "LIB: /home/ann/.co…/sections". A text that fits stays as it is. */
juce::String elideMiddle (const juce::String& text, const std::function<bool (const juce::String&)>& fits);

/** What the empty library list says: where recordings go and how to get the default voices. */
juce::String emptyLibraryText (const juce::File& recordingsFolder);

/** The status line when a cue is to be added but there are no recordings. */
StatusLine noRecordingsLine (const juce::File& recordingsFolder);

/** "120.0 BPM  4/4": the host tempo and metre (the denominator is always 4). */
juce::String tempoText (double bpm, int beatsPerBar);

/** Bar, beat, tempo and metre while playing; dashes in a dark colour otherwise. */
StatusLine positionLine (const LiveState& state, int beatsPerBar);

/** The active song's place in the setlist: "2 / 5". */
juce::String songCounterText (int activeIndex, int songCount);

/** The status line when a cue has just started, and when a MIDI program change switched songs. */
StatusLine cueStartedLine (const juce::String& markerName);
StatusLine programChangeLine (const juce::String& songName);

//==============================================================================
/** One entry of the last-fired list: the section padded to 12 characters, the
    targets that fired with their cue numbers, the MIDI program change and the
    local time, e.g. "CHORUS      Scr:3 Lit:-  20:05:09". */
juce::String lastFiredLine (const ShowLinkLogEntry& entry);

//==============================================================================
/** The address slaves reach this master at: the first private IPv4 address
    (192.*, 10.*, 172.16 and above) in the order given, else "127.0.0.1". */
juce::String pickLocalAddress (const juce::StringArray& ipv4Addresses);

/** The machine's IPv4 addresses in the order the system lists them. */
juce::StringArray machineIpv4Addresses();

/** A master's sync line: where slaves connect and how many are connected. */
StatusLine masterSyncLine (const juce::String& address, int port, int slaveCount);

/** A slave's sync line: its master and the cues received, or that it is still connecting. */
StatusLine slaveSyncLine (bool connected, const juce::String& masterText, int cuesReceived);

/** The slave's connect button reads "RECONNECT" while connected. */
juce::String slaveConnectText (bool connected);

//==============================================================================
/** What the next-cue area shows: the big cue name and the countdown. */
struct NextCueView
{
    juce::String name;
    juce::uint32 nameColour = 0;
    juce::String countdown;
    juce::uint32 countdownColour = 0;

    bool operator== (const NextCueView& o) const
    {
        return name == o.name && nameColour == o.nameColour && countdown == o.countdown && countdownColour == o.countdownColour;
    }
};

/**
    Turns the live state into the next-cue area, tick by tick. A cue that starts
    is shown as playing while it sounds and as "now playing" for four seconds
    after its start; otherwise the next cue counts down in bars, then beats.
*/
class NextCueTracker
{
public:
    static constexpr juce::int64 holdMs = 4000;

    NextCueView update (const LiveState& state, juce::int64 nowMs);

private:
    juce::int64 holdUntilMs = 0;
    juce::String heldCueName;
    bool lastCueSounding = false;
};

/** The countdown to a next cue b bars (k beats) away, and its colours. */
NextCueView countdownView (const juce::String& nextCue, double barsUntil, double beatsUntil);

} // namespace vexora::display
