/*
 * Checks the helpers behind the marker editor: typed bar and beat text plus the host's tempo and
 * metre become a cue marker, a marker turns into the row and status texts, and show-link fields
 * (cues, MIDI channel and program, auto-slide, pickup) are read into a CueShowLink and shown
 * again. Most tests are tables of typed text, the value stored and the text shown afterwards. A
 * stored link shown through fieldsFor and read back by readShowLink must come back equal.
 */
#include "engine/display/MarkerFields.h"

#include <gtest/gtest.h>

using namespace vexora;
using namespace vexora::display;

//==============================================================================
TEST (MarkerFields, ANewMarkersPlaceFromTheBarAndBeatFields)
{
    // One typed bar and beat at a host tempo and metre, with the expected marker: position in
    // seconds, bars counted from bar 1 as a fraction, the tempo and metre kept, and the place
    // shown.
    struct Case
    {
        const char* bar;
        const char* beat;
        double hostBpm;
        int hostBeatsPerBar;
        double position, bars, bpm;
        int timeSig;
        const char* shown;
    };

    // Bars is (bar - 1) + (beat - 1) / beatsPerBar and position is timeSig * bars * 60 / bpm; bar
    // 5 beat 3 in 3 at 90 gives 4 + 2/3 = 14/3 bars and 3 * 14/3 * 60 / 90 = 9.333 s.
    const Case cases[] = {
        { "1", "1", 120.0, 4, 0.0, 0.0, 120.0, 4, "Bar 1  Beat 1" },
        { "0", "1", 120.0, 4, 0.0, 0.0, 120.0, 4, "Bar 1  Beat 1" }, // bar 0 is bar 1
        { "", "", 120.0, 4, 0.0, 0.0, 120.0, 4, "Bar 1  Beat 1" },   // blank fields too
        { "x", "0", 120.0, 4, 0.0, 0.0, 120.0, 4, "Bar 1  Beat 1" }, // no number reads 0
        { "3", "1", 0.0, 4, 4.0, 2.0, 120.0, 4, "Bar 3  Beat 1" },   // no host tempo: 120
        { "3", "1", -5.0, 0, 4.0, 2.0, 120.0, 4, "Bar 3  Beat 1" },  // nor metre: 4/4
        { "2", "5", 120.0, 6, 5.0, 10.0 / 6.0, 120.0, 6, "Bar 2  Beat 5" },
        { "5", "3", 90.0, 3, 9.333333333333334, 14.0 / 3.0, 90.0, 3, "Bar 5  Beat 3" },
        { "1", "7", 120.0, 4, 3.0, 1.5, 120.0, 4, "Bar 2  Beat 3" }, // beats run on into the next bar
        { "9999", "1", 60.0, 4, 39992.0, 9998.0, 60.0, 4, "Bar 9999  Beat 1" },
    };

    for (const auto& c : cases)
    {
        // The final true makes a count-in marker, which the text tags [COUNT]; a freshly made
        // marker is expected not to be cue-ready.
        const auto m = newMarkerAt ("Verse", readBarOrBeat (c.bar), readBarOrBeat (c.beat), c.hostBpm, c.hostBeatsPerBar, true);
        const auto what = juce::String ("bar '") + c.bar + "' beat '" + c.beat + "' at " + juce::String (c.hostBpm) + " in " + juce::String (c.hostBeatsPerBar);
        EXPECT_EQ (m.name, "Verse");
        EXPECT_NEAR (m.position, c.position, 1.0e-9) << what;
        EXPECT_NEAR (m.bars, c.bars, 1.0e-12) << what;
        EXPECT_EQ (m.bpm, c.bpm) << what;
        EXPECT_EQ (m.timeSig, c.timeSig) << what;
        EXPECT_TRUE (m.countIn);
        EXPECT_FALSE (m.cueReady);
        // The row text is the tag, the bar and beat, and the tempo with one decimal, parts
        // separated by two spaces.
        EXPECT_EQ (positionText (m), "[COUNT]  " + juce::String (c.shown) + "  @" + juce::String (c.bpm, 1)) << what;

        // What the host's re-timing does with the marker keeps it in place.
        EXPECT_NEAR (m.timeSig * m.bars * 60.0 / m.bpm, m.position, 1.0e-9) << what;
    }

    EXPECT_EQ (newMarkerAt ("Hit", 1, 1, 120.0, 4, false).countIn, false);
}

TEST (MarkerFields, EveryBarAndBeatReadsBackAsTyped)
{
    // A beat stored as a fraction of a bar must never show as the beat before it.
    for (int perBar = 1; perBar <= 16; ++perBar)
        for (int bar = 1; bar <= 200; ++bar)
            for (int beat = 1; beat <= perBar; ++beat)
            {
                // Every bar up to 200 and every beat in metres of 1 to 16 goes through newMarkerAt
                // and barAndBeatOf and must come back as typed; ASSERT stops at the first miss so
                // one miss does not bring thousands more.
                const auto place = barAndBeatOf (newMarkerAt ("S", bar, beat, 137.0, perBar, true));
                ASSERT_EQ (place.bar, bar) << bar << "." << beat << " in " << perBar;
                ASSERT_EQ (place.beat, beat) << bar << "." << beat << " in " << perBar;
            }
}

TEST (MarkerFields, PositionTextAndCueCount)
{
    CueMarker m;
    // Bars 4.5 in 4/4 is four full bars and half the fifth: Bar 5, Beat 1 + 0.5 * 4 = 3.
    m.bars = 4.5;
    m.timeSig = 4;
    m.bpm = 120.0;
    m.countIn = true;
    EXPECT_EQ (positionText (m), "[COUNT]  Bar 5  Beat 3  @120.0");

    m.countIn = false;
    // 128.26 shows as 128.3, and with countIn off the tag is [STAB].
    m.bpm = 128.26;
    EXPECT_EQ (positionText (m), "[STAB]  Bar 5  Beat 3  @128.3");

    // Zero cues get a prompt instead of a count; the literal is built with fromUTF8 because it
    // holds bytes beyond ASCII.
    EXPECT_EQ (cueCountText (0), juce::String::fromUTF8 ("No cues \xe2\x80\x94 select from library and add"));
    EXPECT_EQ (cueCountText (1), "1 cue(s) loaded");
    EXPECT_EQ (cueCountText (12), "12 cue(s) loaded");
}

//==============================================================================
TEST (MarkerFields, ShowLinkFieldsAreReadWithTheirLimits)
{
    struct Case
    {
        const char* field;
        const char* text;
        int expected;      // what is stored
        const char* shown; // what the field shows once stored
    };

    // A blank cue stores -1 while 0 is a real cue; channel clamps to 1..16 and program to 0..127,
    // a blank of either taking its lowest value; spaces and leading zeros vanish once the number
    // is shown again.
    const Case cases[] = {
        { "cue", "", -1, "" },  // cleared: the target's default
        { "cue", "0", 0, "0" }, // 0 is a cue of its own
        { "cue", " 12 ", 12, "12" },
        { "cue", "0042", 42, "42" },
        { "channel", "", 1, "1" },
        { "channel", "0", 1, "1" },
        { "channel", "7", 7, "7" },
        { "channel", "16", 16, "16" },
        { "channel", "99", 16, "16" },
        { "program", "", 0, "0" },
        { "program", "0", 0, "0" },
        { "program", "127", 127, "127" },
        { "program", "200", 127, "127" },
        { "program", "007", 7, "7" },
    };

    for (const auto& c : cases)
    {
        // Starting from a default link's fields means only the field under test differs from the
        // defaults.
        auto fields = fieldsFor (CueShowLink {});
        const juce::String field (c.field);
        if (field == "cue")
            fields.cues[2] = c.text;
        else if (field == "channel")
            fields.channel = c.text;
        else
            fields.program = c.text;

        const auto link = readShowLink (fields);
        const int stored = field == "cue" ? link.osc[2] : (field == "channel" ? link.midiChannel : link.midiProgram);
        const auto shown = fieldsFor (link);
        const auto shownText = field == "cue" ? shown.cues[2] : (field == "channel" ? shown.channel : shown.program);

        EXPECT_EQ (stored, c.expected) << c.field << " '" << c.text << "'";
        EXPECT_EQ (shownText, c.shown) << c.field << " '" << c.text << "'";

        // The other targets keep their default.
        EXPECT_EQ (link.osc[0], -1);
        EXPECT_EQ (link.osc[3], -1);
    }
}

TEST (MarkerFields, PickupAndAutoAdvanceFields)
{
    struct Case
    {
        const char* text;
        float stored;
        const char* shown;
    };

    // Pickup keeps two decimals: 1.257 rounds to 1.26 and 0.001 to 0, anything reading 0 shows as
    // an empty field, and '1.2.3' stops at its second point.
    const Case cases[] = {
        { "", 0.0f, "" },
        { "0", 0.0f, "" },
        { ".", 0.0f, "" },
        { "1.5", 1.5f, "1.5" },
        { "2", 2.0f, "2" },
        { "2.00", 2.0f, "2" },
        { "0.25", 0.25f, "0.25" },
        { "1.257", 1.26f, "1.26" },
        { "10", 10.0f, "10" },
        { "1.2.3", 1.2f, "1.2" },
        { "0.001", 0.0f, "" },
    };

    for (const auto& c : cases)
    {
        auto fields = fieldsFor (CueShowLink {});
        fields.pickup = c.text;
        const auto link = readShowLink (fields);
        EXPECT_FLOAT_EQ (link.pickup, c.stored) << "'" << c.text << "'";
        EXPECT_EQ (fieldsFor (link).pickup, c.shown) << "'" << c.text << "'";
    }

    auto fields = fieldsFor (CueShowLink {});
    // Only the spaces at either end go; inner spacing stays.
    fields.autoDur = "  4,4, 2,4 ";
    EXPECT_EQ (readShowLink (fields).autoDur, "4,4, 2,4");
}

TEST (MarkerFields, AStoredShowLinkReadsBackWhole)
{
    CueShowLink link;
    link.osc = { 3, -1, 0, 12 };
    link.midiEnabled = true;
    link.midiChannel = 10;
    link.midiProgram = 99;
    link.autoDur = "4,4,2";
    link.pickup = 1.5f;

    // -1 shows as an empty field and 0 as '0', so an unset target stays apart from cue 0.
    const auto fields = fieldsFor (link);
    EXPECT_EQ (fields.cues[0], "3");
    EXPECT_EQ (fields.cues[1], "");
    EXPECT_EQ (fields.cues[2], "0");
    EXPECT_EQ (readShowLink (fields), link);

    // A link is its own once any target has a cue, even cue 0, or MIDI is on; the default link is
    // not.
    EXPECT_TRUE (hasOwnLink (link));
    EXPECT_FALSE (hasOwnLink (CueShowLink {}));
    CueShowLink cueZero;
    cueZero.osc[3] = 0;
    EXPECT_TRUE (hasOwnLink (cueZero));
    CueShowLink midiOnly;
    midiOnly.midiEnabled = true;
    EXPECT_TRUE (hasOwnLink (midiOnly));
}

TEST (MarkerFields, MidiToggleTexts)
{
    struct Case
    {
        bool enabled;
        const char* afterRebuild;
        const char* afterClick;
    };

    // A rebuild labels the state MIDION or MIDIOFF, a click MIDI ON or MIDI.
    for (const auto& c : { Case { true, "MIDION", "MIDI ON" }, Case { false, "MIDIOFF", "MIDI" } })
    {
        EXPECT_EQ (midiTextAfterRebuild (c.enabled), c.afterRebuild);
        EXPECT_EQ (midiTextAfterClick (c.enabled), c.afterClick);
    }
}
