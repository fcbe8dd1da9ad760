/*
 * Renders a follower's two-line status from the client's report; a master gets no text here.
 */
#include "SyncMode.h"

namespace vexora
{

juce::String syncStatusText (SyncMode mode, const SyncLinkStatus& status)
{
    if (mode == SyncMode::master)
        return {};

    const juce::String role = mode == SyncMode::backup ? "BACKUP" : "SLAVE";
    const auto master = status.masterText.isNotEmpty() ? status.masterText : juce::String ("---");

    // Checked in this order: busy, then connected, then lost, else still connecting. A backup in
    // charge after losing its master shows "BACKUP  MASTER LOST  ..." with "IN CHARGE,
    // reconnecting..." below it.
    if (status.connected && status.masterBusy && ! status.masterLost)
        return role + "  MASTER BUSY  " + master + "\nconnected, no state for 2 s";

    if (status.connected && ! status.masterLost)
        return role + "  CONNECTED  master: " + master + "\nCUES RECEIVED: " + juce::String (status.cuesReceived);

    if (status.masterLost)
        return role + "  MASTER LOST  " + master + (status.inCharge ? "\nIN CHARGE, reconnecting..." : "\nreconnecting...");

    return role + "  connecting to " + master + "...";
}

} // namespace vexora
