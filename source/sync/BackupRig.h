#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <vector>

namespace vexora
{

//==============================================================================
/** Windows of a BackupRig's decisions. */
struct BackupRigOptions
{
    /** A section the master fired (or announced with a "cue") this recently
        is not fired by the backup when it crosses it (the two timelines run a
        little apart); nor is one the backup itself fired this recently. */
    int masterFiredWindowMs = 10000;
    /** At a takeover, a section the backup crossed this recently, and that the
        master never fired, is fired at once: it fell into the time it took to
        notice that the master was gone. */
    int catchUpWindowMs = 4000;
};

/**
    Decides what a backup rig fires. A backup follows a master like a slave
    but fires nothing while the master is alive; when the master is lost it
    takes charge and fires its own crossings, until the master's next "state"
    hands control back. It never fires a section the master fired during the
    last Options::masterFiredWindowMs, and in charge fires each section once
    within that window.

    Sections are matched by name without regard to case, and by song when
    both sides name one. Times are millisecond counters supplied by the
    caller. Callable from any thread.
*/
class BackupRig
{
public:
    using Options = BackupRigOptions;

    explicit BackupRig (Options options = {});

    /** Whether this instance is a backup at all (a plain slave or a master is not). */
    void setEnabled (bool shouldBeBackup);
    bool isEnabled() const;

    /** True while the master is lost and this backup fires in its place. */
    bool isInCharge() const;

    /** Times this backup took charge since it was enabled. */
    int getTakeovers() const;

    /** The master was lost: the backup takes charge. Returns the section to
        fire at once to catch up, if the backup crossed one the master never
        fired during the last catchUpWindowMs. Nothing when not enabled or
        already in charge. */
    std::optional<juce::String> masterLost (juce::uint32 now);

    /** A "state" from the master: it is alive, and in charge again. Returns
        true when this ended a takeover. */
    bool masterStateArrived();

    /** The master fired a section. */
    void masterFired (const juce::String& section, const juce::String& song, juce::uint32 now);

    /** This rig crossed a section: whether it fires it. Always true when not
        a backup. */
    bool shouldFire (const juce::String& section, const juce::String& song, juce::uint32 now);

private:
    struct Firing
    {
        juce::String section, song;
        juce::uint32 at = 0;
    };

    static bool sameSection (const Firing& firing, const juce::String& section, const juce::String& song);
    /** Whether the list holds the section within the window (dropping older entries). */
    bool firedRecently (std::vector<Firing>& firings, const juce::String& section, const juce::String& song, juce::uint32 now) const;
    void record (std::vector<Firing>& firings, const juce::String& section, const juce::String& song, juce::uint32 now);

    const Options options;
    mutable juce::CriticalSection lock;
    bool enabled = false;
    bool inCharge = false;
    int takeovers = 0;
    std::vector<Firing> masterFirings;     ///< within the window, oldest first
    std::vector<Firing> ownFirings;        ///< fired in charge, within the window
    std::optional<Firing> unfiredCrossing; ///< crossed while following, not (yet) fired by the master

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BackupRig)
};

/** The multicast datagram a backup sends when it takes charge
    {"type": "BACKUP_TAKEOVER", "host"} or hands back {"type": "BACKUP_HANDBACK", "host"}. */
juce::var backupAnnouncement (bool takingOver, const juce::String& host);

} // namespace vexora
