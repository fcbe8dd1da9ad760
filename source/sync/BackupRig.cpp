#include "BackupRig.h"

#include <utility>

namespace vexora
{

namespace
{
bool within (juce::uint32 then, juce::uint32 now, int windowMs) noexcept
{
    return (int) (now - then) >= 0 && (int) (now - then) <= windowMs;
}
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
    lastMasterFiring.reset();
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

bool BackupRig::sameSection (const Firing& firing, const juce::String& section, const juce::String& song)
{
    return firing.section.equalsIgnoreCase (section)
           && (firing.song.isEmpty() || song.isEmpty() || firing.song.equalsIgnoreCase (song));
}

std::optional<juce::String> BackupRig::masterLost (juce::uint32 now)
{
    const juce::ScopedLock sl (lock);

    if (! enabled || inCharge)
        return std::nullopt;

    inCharge = true;

    auto crossing = std::exchange (unfiredCrossing, std::nullopt);
    if (! crossing.has_value() || ! within (crossing->at, now, options.catchUpWindowMs))
        return std::nullopt;

    return crossing->section;
}

bool BackupRig::masterStateArrived()
{
    const juce::ScopedLock sl (lock);
    return std::exchange (inCharge, false) && enabled;
}

void BackupRig::masterFired (const juce::String& section, const juce::String& song, juce::uint32 now)
{
    const juce::ScopedLock sl (lock);
    lastMasterFiring = Firing { section, song, now };

    if (unfiredCrossing.has_value() && sameSection (*unfiredCrossing, section, song))
        unfiredCrossing.reset();
}

bool BackupRig::shouldFire (const juce::String& section, const juce::String& song, juce::uint32 now)
{
    const juce::ScopedLock sl (lock);

    if (! enabled)
        return true;

    // The master fired it just now, before or after it died: one firing is
    // enough. The record is used up, so the section's next pass fires.
    if (lastMasterFiring.has_value() && sameSection (*lastMasterFiring, section, song)
        && within (lastMasterFiring->at, now, options.masterFiredWindowMs))
    {
        lastMasterFiring.reset();
        return false;
    }

    if (! inCharge)
    {
        unfiredCrossing = Firing { section, song, now };
        return false;
    }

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
