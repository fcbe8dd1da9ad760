/*
 * Tests the display text functions and the next-cue tracker, with no window and no audio. The
 * helpers build wall-clock times in local time and LiveState values that are playing towards a
 * named cue. The function tests are table driven, one input and expected output per row. The
 * NextCueTracker tests feed one tracker a timed series of states in order, because it keeps a hold
 * on a started cue between updates.
 */
#include "engine/display/Palette.h"
#include "engine/display/StatusDisplay.h"

#include <gtest/gtest.h>

using namespace vexora;
using namespace vexora::display;

namespace
{
/** Milliseconds since 1970 of a local wall-clock time today. */
juce::int64 localTimeMs (int hours, int minutes, int seconds)
{
    const auto now = juce::Time::getCurrentTime();
    // The last argument makes the time local, so an expected "20:05:09" holds in any time zone.
    return juce::Time (now.getYear(), now.getMonth(), now.getDayOfMonth(), hours, minutes, seconds, 0, true).toMilliseconds();
}

LiveState playingTowards (const juce::String& next, double barsUntil, int beatsPerBar = 4)
{
    LiveState s;
    s.livePlaying = true;
    s.liveNextCue = next;
    s.liveBarsUntil = barsUntil;
    // Beats are derived from bars, e.g. 0.3 bars at 4 beats per bar gives 1.2 beats, which the
    // countdown shows as "IN 2 BEATS".
    s.liveBeatsUntil = barsUntil * beatsPerBar;
    return s;
}
} // namespace

//==============================================================================
TEST (LastFiredLine, SectionTargetsMidiAndLocalTime)
{
    struct Case
    {
        const char* section;
        std::array<bool, 4> fired;
        std::array<int, 4> cue;
        bool midi;
        const char* expected;
    };
    // Names are upper-cased and padded to a fixed width, and a longer name runs straight into the
    // targets. Only fired targets are listed, in the order Scr, Lyr, Lit, Mix, and a fired target
    // whose cue is -1 shows "-". The MIDI part shows channel and program.
    const Case cases[] = {
        { "chorus", { true, false, true, false }, { 3, -1, -1, -1 }, false, "CHORUS      Scr:3 Lit:-  20:05:09" },
        { "Verse", { false, false, false, false }, { -1, -1, -1, -1 }, false, "VERSE        20:05:09" },
        { "Bridge", { false, true, false, true }, { -1, 0, -1, 12 }, true, "BRIDGE      Lyr:0 Mix:12 MIDI Ch10:42  20:05:09" },
        { "Extended Outro", { true, false, false, false }, { 7, -1, -1, -1 }, false, "EXTENDED OUTROScr:7  20:05:09" },
    };

    for (const auto& c : cases)
    {
        ShowLinkLogEntry e;
        e.section = c.section;
        // Only whole seconds appear in the text, so the added 480 ms does not change it.
        e.timeMs = localTimeMs (20, 5, 9) + 480;
        e.targetFired = c.fired;
        e.targetCue = c.cue;
        e.midiSent = c.midi;
        e.midiChannel = 10;
        e.midiProgram = 42;
        EXPECT_EQ (lastFiredLine (e), c.expected);
    }
}

TEST (LocalAddress, FirstPrivateAddressInTheOrderListed)
{
    struct Case
    {
        juce::StringArray addresses;
        const char* expected;
    };
    // Only private ranges count, and the first private address in list order wins. 172.16.x is
    // private but 172.10.x and 172.15.x are not. Public, malformed or missing addresses fall back
    // to 127.0.0.1.
    const Case cases[] = {
        { { "127.0.0.1", "172.20.0.5" }, "172.20.0.5" },
        { { "127.0.0.1", "172.10.0.5" }, "127.0.0.1" },
        { { "172.15.9.9", "172.16.0.1" }, "172.16.0.1" },
        { { "10.200.1.1", "192.168.1.20" }, "10.200.1.1" },
        { { "203.0.113.7", "192.168.1.20" }, "192.168.1.20" },
        { { "172.x.0.1" }, "127.0.0.1" },
        { {}, "127.0.0.1" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (pickLocalAddress (c.addresses), c.expected) << c.addresses.joinIntoString (",");
}

TEST (SyncLine, MasterCountsSlavesAndSlaveShowsItsMaster)
{
    // The master line is accent with slaves connected and dim with none, and the word is singular
    // for exactly one slave.
    EXPECT_EQ (masterSyncLine ("192.168.1.20", 8766, 2), (StatusLine { "LOCAL  ws://192.168.1.20:8766  2 slaves connected", palette::accent }));
    EXPECT_EQ (masterSyncLine ("10.0.0.2", 8766, 1), (StatusLine { "LOCAL  ws://10.0.0.2:8766  1 slave connected", palette::accent }));
    EXPECT_EQ (masterSyncLine ("127.0.0.1", 8766, 0), (StatusLine { "LOCAL  ws://127.0.0.1:8766  0 slaves connected", palette::dimText }));

    // A connected slave adds its cue count on a second line. While connecting it is amber, and an
    // empty master address shows as "---".
    EXPECT_EQ (slaveSyncLine (true, "192.168.1.20:8766", 7), (StatusLine { "SLAVE  CONNECTED  master: 192.168.1.20:8766\nCUES RECEIVED: 7", palette::accent }));
    EXPECT_EQ (slaveSyncLine (false, "192.168.1.20:8766", 7), (StatusLine { "SLAVE  connecting to 192.168.1.20:8766...", palette::amber }));
    EXPECT_EQ (slaveSyncLine (false, "", 0), (StatusLine { "SLAVE  connecting to ---...", palette::amber }));
    EXPECT_EQ (slaveConnectText (true), "RECONNECT");
    EXPECT_EQ (slaveConnectText (false), "CONNECT");
}

TEST (PositionAndTempo, PlayingShowsNumbersStoppedShowsDashes)
{
    LiveState s;
    s.livePlaying = true;
    s.liveBar = 17;
    s.liveBeat = 3;
    s.liveBpm = 96.5;
    // While playing, the time signature is appended. Stopped, or a BPM of 0, shows dashes instead
    // of numbers.
    EXPECT_EQ (positionLine (s, 3), (StatusLine { "Bar 17  |  Beat 3  |  96.5 BPM  |  3/4", palette::dimText }));

    s.livePlaying = false;
    EXPECT_EQ (positionLine (s, 3), (StatusLine { "Bar --  |  Beat --  |  -- BPM", palette::positionIdle }));

    s.livePlaying = true;
    s.liveBpm = 0.0;
    EXPECT_EQ (positionLine (s, 4).text, "Bar --  |  Beat --  |  -- BPM");

    EXPECT_EQ (tempoText (120.0, 4), "120.0 BPM  4/4");
    EXPECT_EQ (tempoText (72.26, 6), "72.3 BPM  6/4");
    // The song index is zero-based but shown one-based.
    EXPECT_EQ (songCounterText (1, 5), "2 / 5");
    EXPECT_EQ (libraryText ("NOT FOUND (tried: /x)"), "LIB: NOT FOUND (tried: /x)");
}

//==============================================================================
TEST (NextCue, CountdownByDistance)
{
    struct Case
    {
        double bars;
        const char* countdown;
        juce::uint32 nameColour, countdownColour;
    };
    // Distance sets text and colour. Zero or less is "> NOW". Under a bar counts beats rounded up
    // in red, and up to 4 bars counts bars rounded up in amber, e.g. 2.5 bars gives "IN 3 BARS".
    // Beyond 4 bars the name turns plain text and the countdown blue.
    const Case cases[] = {
        { 0.0, "> NOW", palette::accent, palette::accent },
        { -0.1, "> NOW", palette::accent, palette::accent },
        { 0.3, "IN 2 BEATS", palette::red, palette::red },
        { 0.2, "IN 1 BEAT", palette::red, palette::red },
        { 0.01, "IN 1 BEAT", palette::red, palette::red },
        { 1.0, "IN 1 BAR", palette::amber, palette::amber },
        { 2.5, "IN 3 BARS", palette::amber, palette::amber },
        { 4.0, "IN 4 BARS", palette::amber, palette::amber },
        { 4.5, "IN 5 BARS", palette::text, palette::blue },
    };

    for (const auto& c : cases)
    {
        NextCueTracker tracker;
        EXPECT_EQ (tracker.update (playingTowards ("Chorus", c.bars), 1000),
                   (NextCueView { "CHORUS", c.nameColour, c.countdown, c.countdownColour }))
            << c.bars;
    }
}

// While a cue sounds, the section name at its start is held with "> PLAYING". After the sound
// ends, "> NOW PLAYING" stays until four seconds after the start: started at 1000 ms, it still
// shows at 4999 and is gone at 5000.
TEST (NextCue, AStartedCueIsHeldForFourSecondsThenTheCountdownReturns)
{
    NextCueTracker tracker;
    auto s = playingTowards ("Chorus", 6.0);
    s.liveSection = "Verse";

    EXPECT_EQ (tracker.update (s, 0).countdown, "IN 6 BARS");

    // A cue of 1.5 s starts at t = 1000.
    s.liveCueSounding = true;
    EXPECT_EQ (tracker.update (s, 1000), (NextCueView { "VERSE", palette::accent, "> PLAYING", palette::accent }));
    s.liveSection = "Chorus"; // the section moves on while the cue sounds: the held name stays
    EXPECT_EQ (tracker.update (s, 2400).name, "VERSE");

    s.liveCueSounding = false;
    EXPECT_EQ (tracker.update (s, 2500), (NextCueView { "VERSE", palette::accent, "> NOW PLAYING", palette::accent }));
    EXPECT_EQ (tracker.update (s, 4999).countdown, "> NOW PLAYING");
    EXPECT_EQ (tracker.update (s, 5000).countdown, "IN 6 BARS");

    // Stopping shows standing by and forgets the hold.
    s.liveCueSounding = true;
    // Starts a hold at 6000. Without the stop below, 6200 would still fall inside its four
    // seconds.
    tracker.update (s, 6000);
    s.livePlaying = false;
    // Stopping shows standing by, and the hold started at 6000 is dropped.
    EXPECT_EQ (tracker.update (s, 6100), (NextCueView { "STANDING BY", palette::standingBy, "", palette::dimText }));
    s.livePlaying = true;
    s.liveCueSounding = false;
    // The countdown shows at once, though 6200 is within four seconds of the cue started at 6000.
    EXPECT_EQ (tracker.update (s, 6200).countdown, "IN 6 BARS");
}

TEST (NextCue, NothingComingStandsBy)
{
    // With no next cue, the tracker stands by even while playing, with no countdown.
    NextCueTracker tracker;
    LiveState s;
    s.livePlaying = true;
    EXPECT_EQ (tracker.update (s, 0).name, "STANDING BY");
    EXPECT_EQ (tracker.update (s, 0).countdown, "");
}
