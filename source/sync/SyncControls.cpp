/*
 * Turns the window's sync controls into calls on ShowSync: mode box items map to SyncMode and
 * back, a typed master becomes a local or cloud connection on the sync client, and the relay's and
 * client's state become coloured status lines. These functions keep no state of their own; each
 * one reads or changes the ShowSync it is given.
 */
#include "SyncControls.h"

#include "engine/display/Palette.h"
#include "engine/display/StatusDisplay.h"

namespace vexora::synccontrols
{

int itemForMode (SyncMode mode) noexcept
{
    switch (mode)
    {
        case SyncMode::slave:
            return slaveItem;
        case SyncMode::backup:
            return backupItem;
        case SyncMode::master:
            break;
    }
    // Reached for master and for any value outside the listed modes.
    return masterItem;
}

SyncMode modeForItem (int itemId) noexcept
{
    if (itemId == slaveItem)
        return SyncMode::slave;

    return itemId == backupItem ? SyncMode::backup : SyncMode::master;
}

void chooseMode (ShowSync& sync, SyncMode mode)
{
    const bool wasFollowing = sync.getSyncMode() != SyncMode::master;
    sync.setSyncMode (mode);

    // A master that becomes a follower waits for the user to confirm which
    // master; switching between slave and backup keeps following.
    if (mode != SyncMode::master && ! wasFollowing)
        sync.getClient().disable();
}

bool followMaster (ShowSync& sync, const juce::String& typed, int sourceItem)
{
    const auto text = typed.trim();
    if (text.isEmpty())
        return false;

    // Only a master is turned into a slave; a slave or a backup keeps its mode.
    if (sync.getSyncMode() == SyncMode::master)
        sync.setSyncMode (SyncMode::slave);

    auto& client = sync.getClient();
    if (sourceItem == cloudItem)
        client.connectToCloud (text);
    else
        client.connectToMaster (text);

    return true;
}

TypedMaster typedMasterFor (const juce::String& masterText)
{
    if (masterText.startsWith ("cloud:"))
        return { masterText.fromFirstOccurrenceOf ("cloud:", false, false), cloudItem };

    // The port is the one the client was built with; the user typed only the address.
    return { masterText.containsChar (':') ? masterText.upToLastOccurrenceOf (":", false, false) : masterText, localItem };
}

StatusLine followerLine (ShowSync& sync)
{
    auto status = sync.getClient().getLinkStatus();
    // The client's report does not carry this, so it is taken from the backup rig, letting the
    // status text say IN CHARGE.
    status.inCharge = sync.getBackupRig().isInCharge();

    const auto colour = status.masterLost ? palette::red : (status.connected && ! status.masterBusy ? palette::accent : palette::amber);
    return { syncStatusText (sync.getSyncMode(), status), colour };
}

StatusLine masterLine (const juce::String& address, int port, int slaves, int refusals, juce::uint32 lastRefusalAt, juce::uint32 now)
{
    auto line = display::masterSyncLine (address, port, slaves);

    // Casting the unsigned difference to int keeps the elapsed time right across the millisecond
    // counter's wrap. A refusal at 5000 shows until now reaches 14999; at 15000 the plain line
    // returns.
    if (refusals > 0 && (int) (now - lastRefusalAt) >= 0 && (int) (now - lastRefusalAt) < relayFullShownMs)
        return { line.text + "\nRELAY FULL: a slave was refused", palette::amber };

    return line;
}

StatusLine masterLine (ShowSync& sync, const juce::String& address, juce::uint32 now)
{
    const auto& relay = sync.getRelay();
    const int port = relay.getListeningPort();
    // A relay that reports no listening port is shown with the default port.
    return masterLine (address, port > 0 ? port : defaults::relayPort, relay.getClientCount(), relay.getFullRefusals(), relay.getLastFullRefusalTime(), now);
}

juce::String muteText (bool muted)
{
    return muted ? "OUTPUT MUTED" : "MUTE OUTPUT";
}

} // namespace vexora::synccontrols
