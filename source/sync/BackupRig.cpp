/*
 * Decides, for a rig running as backup, which timeline crossings it fires. It keeps the master's
 * recent firings, its own firings while in charge, and the latest crossing the master has not
 * fired yet. masterLost and masterStateArrived switch the in-charge state, and masterFired and
 * shouldFire feed and consult the lists, each under the one lock. A firing list is pruned to the
 * master-fired window whenever it is searched.
 */
#include "BackupRig.h"

#include <algorithm>
#include <utility>

namespace vexora
{

namespace
{
bool within (juce::uint32 then, juce::uint32 now, int windowMs) noexcept
{
    // Unsigned subtraction survives counter wrap: then 4294967000 and now 200 give 496, inside a
    // 10000 ms window; a then later than now goes negative and counts as outside.
    return (int) (now - then) >= 0 && (int) (now - then) <= windowMs;
}

/** Firings kept at most (a show fires a few sections a minute). */
constexpr size_t maxFiringsKept = 64;
} // namespace

BackupRig::BackupRig (Options optionsToUse)
    : options (optionsToUse)
{
}

void BackupRig::setEnabled (bool shouldBeBackup)
{
    const juce::ScopedLock sl (lock);
    enabled = shouldBeBackup;
    inCharge = false;
    takeovers = 0;
    masterFirings.clear();
    ownFirings.clear();
    unfiredCrossing.reset();
}

bool BackupRig::isEnabled() const
{
    const juce::ScopedLock sl (lock);
    return enabled;
}

bool BackupRig::isInCharge() const
{
    const juce::ScopedLock sl (lock);
    return enabled && inCharge;
}

int BackupRig::getTakeovers() const
{
    const juce::ScopedLock sl (lock);
    return takeovers;
}

bool BackupRig::sameSection (const Firing& firing, const juce::String& section, const juce::String& song)
{
    // An empty song on either side matches any song.
    return firing.section.equalsIgnoreCase (section)
           && (firing.song.isEmpty() || song.isEmpty() || firing.song.equalsIgnoreCase (song));
}

bool BackupRig::firedRecently (std::vector<Firing>& firings, const juce::String& section, const juce::String& song, juce::uint32 now) const
{
    // Entries outside the window are erased here, including ones stamped after now.
    firings.erase (std::remove_if (firings.begin(), firings.end(), [&] (const Firing& f)
                                   { return ! within (f.at, now, options.masterFiredWindowMs); }),
                   firings.end());

    return std::any_of (firings.begin(), firings.end(), [&] (const Firing& f)
                        { return sameSection (f, section, song); });
}

void BackupRig::record (std::vector<Firing>& firings, const juce::String& section, const juce::String& song, juce::uint32 now)
{
    // Past 64 entries the oldest is dropped; entries are pushed in time order.
    if (firings.size() >= maxFiringsKept)
        firings.erase (firings.begin());

    firings.push_back ({ section, song, now });
}

std::optional<juce::String> BackupRig::masterLost (juce::uint32 now)
{
    const juce::ScopedLock sl (lock);

    if (! enabled || inCharge)
        return std::nullopt;

    inCharge = true;
    ++takeovers;

    // The pending crossing is consumed whatever happens, so it is caught up at most once; it fires
    // only if it is recent and the master has not already fired it.
    auto crossing = std::exchange (unfiredCrossing, std::nullopt);
    if (! crossing.has_value() || ! within (crossing->at, now, options.catchUpWindowMs)
        || firedRecently (masterFirings, crossing->section, crossing->song, now))
        return std::nullopt;

    // Recording it stops shouldFire from firing the same section again when the timeline crosses
    // it next.
    record (ownFirings, crossing->section, crossing->song, now);
    return crossing->section;
}

bool BackupRig::masterStateArrived()
{
    const juce::ScopedLock sl (lock);
    ownFirings.clear();
    // Clears inCharge every time and reports true only if it was set while enabled.
    return std::exchange (inCharge, false) && enabled;
}

void BackupRig::masterFired (const juce::String& section, const juce::String& song, juce::uint32 now)
{
    const juce::ScopedLock sl (lock);
    record (masterFirings, section, song, now);

    // The master covered the pending crossing, so a later takeover must not repeat it.
    if (unfiredCrossing.has_value() && sameSection (*unfiredCrossing, section, song))
        unfiredCrossing.reset();
}

bool BackupRig::shouldFire (const juce::String& section, const juce::String& song, juce::uint32 now)
{
    const juce::ScopedLock sl (lock);

    if (! enabled)
        return true;

    // The master fired it lately, before or after it died: one firing is
    // enough.
    if (firedRecently (masterFirings, section, song, now))
        return false;

    if (! inCharge)
    {
        // Only the latest unfired crossing is kept; an earlier one is overwritten.
        unfiredCrossing = Firing { section, song, now };
        return false;
    }

    // In charge: each section once, however often the timeline crosses it.
    if (firedRecently (ownFirings, section, song, now))
        return false;

    record (ownFirings, section, song, now);
    return true;
}

juce::var backupAnnouncement (bool takingOver, const juce::String& host)
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("type", takingOver ? "BACKUP_TAKEOVER" : "BACKUP_HANDBACK");
    o->setProperty ("host", host);
    return juce::var (o);
}

} // namespace vexora
