/*
 * Table-driven tests of BackupRig's firing, catch-up and hand-back decisions, plus the status text
 * for each sync mode. Each Step names one event with its millisecond time, and run turns it into
 * exactly one rig call, rendering the answer as a string. Each case gets a fresh rig, and its
 * steps run in order against that rig's shared state, so a step's answer depends on every step
 * before it.
 */
#include "sync/BackupRig.h"
#include "sync/SyncMode.h"

#include <gtest/gtest.h>

using namespace vexora;

namespace
{
/** One thing that happens to a backup rig, and what it must answer. */
struct Step
{
    // Each kind maps to one rig call in run. The per-kind answer strings are the only values
    // expected may hold.
    enum class Kind
    {
        cross,       ///< this rig crosses a section: answers "fire" or "hold"
        masterFired, ///< a "cue" from the master
        lost,        ///< the master is lost: answers the catch-up section, or "-"
        state        ///< a "state" from the master: answers "handed back" or "-"
    };

    Kind kind;
    // Millisecond time handed to the rig. State steps leave it at 0 because masterStateArrived
    // takes no time.
    juce::uint32 at = 0;
    juce::String section, song;
    // What run must return for this step. It defaults to empty, which is exactly what run returns
    // for masterFired, so those steps only feed the rig and check nothing.
    juce::String expected = {};
};

Step cross (juce::uint32 at, const char* section, const char* expected, const char* song = "Opener")
{
    return { Step::Kind::cross, at, section, song, expected };
}

Step masterFired (juce::uint32 at, const char* section, const char* song = "Opener")
{
    return { Step::Kind::masterFired, at, section, song };
}

Step lost (juce::uint32 at, const char* expected = "-")
{
    return { Step::Kind::lost, at, {}, {}, expected };
}

Step state (const char* expected = "-")
{
    return { Step::Kind::state, 0, {}, {}, expected };
}

// Renders every kind's answer as a string, so one EXPECT_EQ covers all kinds. A lost step with no
// catch-up section becomes "-".
juce::String run (BackupRig& rig, const Step& step)
{
    switch (step.kind)
    {
        case Step::Kind::cross:
            return rig.shouldFire (step.section, step.song, step.at) ? "fire" : "hold";
        case Step::Kind::masterFired:
            rig.masterFired (step.section, step.song, step.at);
            return {};
        case Step::Kind::lost:
            return rig.masterLost (step.at).value_or ("-");
        case Step::Kind::state:
            return rig.masterStateArrived() ? "handed back" : "-";
    }
    // Reached only for a kind outside the four cases. It keeps every path returning a value.
    return {};
}
} // namespace

TEST (BackupRig, FiresOnlyWhileTheMasterIsLostAndNeverASectionTheMasterFired)
{
    struct Case
    {
        const char* name;
        bool backup;
        std::vector<Step> steps;
    };

    // Times are milliseconds on one clock per case. In the last case, the master fires Bravo at 0;
    // a crossing at 9990 holds and one at 10010 fires, which pins the hold window at about 10 s
    // after the master's firing. The held "CHORUS" against the fired "Chorus" shows that section
    // names match regardless of case, while the same name in another song does not match.
    const Case cases[] = {
        { "a master or slave fires every crossing", false, { cross (0, "Verse", "fire"), lost (10), cross (20, "Chorus", "fire"), state() } },
        { "nothing while the master lives",
          true,
          { cross (0, "Verse", "hold"), masterFired (5, "Verse"), cross (8000, "Chorus", "hold"), masterFired (8010, "Chorus") } },
        { "its own crossings once the master is lost",
          true,
          { masterFired (0, "Verse"), cross (20, "Verse", "hold"), lost (2500), cross (6000, "Bridge", "fire"), cross (9000, "Outro", "fire") } },
        { "not a section the master fired just before it died",
          true,
          { masterFired (1000, "Chorus"), lost (1100), cross (1150, "CHORUS", "hold"), cross (30000, "Chorus", "fire") } },
        { "a master firing long ago does not hold the next pass",
          true,
          { masterFired (0, "Chorus"), lost (100), cross (20000, "Chorus", "fire") } },
        { "the same name in another song is another section",
          true,
          { masterFired (0, "Chorus", "Opener"), lost (100), cross (200, "Chorus", "fire", "Closer") } },
        { "catches up a section crossed while the loss went unnoticed", true, { cross (1000, "Bridge", "hold"), lost (3000, "Bridge"), cross (3100, "Outro", "fire") } },
        { "no catch-up when the master fired that section after all",
          true,
          { cross (1000, "Bridge", "hold"), masterFired (1020, "bridge"), lost (3000) } },
        { "no catch-up for a crossing from long before",
          true,
          { cross (0, "Bridge", "hold"), lost (10000) } },
        { "the master's state hands control back, once",
          true,
          { lost (1000), cross (2000, "Verse", "fire"), state ("handed back"), cross (3000, "Chorus", "hold"), state() } },
        { "hand-back without a double firing of the master's next section",
          true,
          { lost (1000), cross (2000, "Verse", "fire"), state ("handed back"), masterFired (5000, "Chorus"), cross (5010, "Chorus", "hold") } },
        { "a second loss is a second takeover",
          true,
          { lost (1000), state ("handed back"), lost (9000), cross (9500, "Outro", "fire") } },
        { "a loss reported twice takes over once", true, { cross (900, "Intro", "hold"), lost (1000, "Intro"), lost (1100) } },
        { "the killed master's last section is not fired again, the next ones once each",
          true,
          { masterFired (0, "Alpha"),
            cross (50, "Alpha", "hold"),
            masterFired (1000, "Bravo"),
            cross (1100, "Bravo", "hold"),
            lost (2100),
            cross (2390, "Bravo", "hold"),
            cross (5600, "Charlie", "fire"),
            cross (5700, "Charlie", "hold"),
            cross (8600, "Delta", "fire") } },
        { "a master's section is held for the whole window, whatever crossed it before",
          true,
          { masterFired (0, "Bravo"), cross (10, "Bravo", "hold"), cross (20, "Bravo", "hold"), lost (2000), cross (9990, "Bravo", "hold"), cross (10010, "Bravo", "fire") } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A fresh rig per case keeps crossings, takeovers and fired sections from leaking between
        // cases.
        BackupRig rig;
        rig.setEnabled (c.backup);

        // The step index in the failure message locates the step within the case's list.
        for (size_t i = 0; i < c.steps.size(); ++i)
            EXPECT_EQ (run (rig, c.steps[i]), c.steps[i].expected) << "step " << i;
    }
}

TEST (BackupRig, InChargeOnlyAsAnEnabledBackupAndSwitchingModeStartsAfresh)
{
    BackupRig rig;
    EXPECT_FALSE (rig.isEnabled());
    // A rig never enabled reports no catch-up section and is not in charge.
    EXPECT_FALSE (rig.masterLost (0).has_value());
    EXPECT_FALSE (rig.isInCharge());

    rig.setEnabled (true);
    rig.shouldFire ("Verse", {}, 0);
    // Enabled, a crossing at 0 that was held comes back as the catch-up section when the loss is
    // reported at 10, and the rig is then in charge.
    EXPECT_EQ (rig.masterLost (10), std::optional<juce::String> ("Verse"));
    EXPECT_TRUE (rig.isInCharge());

    rig.setEnabled (true); // set again, e.g. by loading a state
    EXPECT_FALSE (rig.isInCharge());
    EXPECT_FALSE (rig.masterLost (20).has_value()) << "the earlier crossing was forgotten";
}

TEST (SyncStatus, TextForEachModeAndLinkState)
{
    struct Case
    {
        SyncMode mode;
        SyncLinkStatus status;
        const char* text;
    };

    // The fifth row has both connected and lost true and still shows MASTER LOST, so loss outranks
    // connection in the text. Master mode gets an empty string whatever the link state.
    const Case cases[] = {
        { SyncMode::slave, { false, false, 0, "", false }, "SLAVE  connecting to ---..." },
        { SyncMode::slave, { false, false, 0, "10.0.0.2:8766", false }, "SLAVE  connecting to 10.0.0.2:8766..." },
        { SyncMode::slave, { true, false, 7, "10.0.0.2:8766", false }, "SLAVE  CONNECTED  master: 10.0.0.2:8766\nCUES RECEIVED: 7" },
        { SyncMode::slave, { false, true, 7, "10.0.0.2:8766", false }, "SLAVE  MASTER LOST  10.0.0.2:8766\nreconnecting..." },
        { SyncMode::slave, { true, true, 7, "10.0.0.2:8766", false }, "SLAVE  MASTER LOST  10.0.0.2:8766\nreconnecting..." },
        { SyncMode::slave, { true, false, 7, "10.0.0.2:8766", false, true }, "SLAVE  MASTER BUSY  10.0.0.2:8766\nconnected, no state for 2 s" },
        { SyncMode::backup, { true, true, 7, "10.0.0.2:8766", true, true }, "BACKUP  MASTER LOST  10.0.0.2:8766\nIN CHARGE, reconnecting..." },
        { SyncMode::backup, { true, false, 3, "cloud:AB12", false }, "BACKUP  CONNECTED  master: cloud:AB12\nCUES RECEIVED: 3" },
        { SyncMode::backup, { false, true, 3, "cloud:AB12", true }, "BACKUP  MASTER LOST  cloud:AB12\nIN CHARGE, reconnecting..." },
        { SyncMode::master, { true, false, 3, "x", false }, "" },
    };

    // There is no trace label here, so a failure shows only the two mismatched texts.
    for (const auto& c : cases)
        EXPECT_EQ (syncStatusText (c.mode, c.status), c.text);
}
