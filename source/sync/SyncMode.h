#pragma once

#include "model/SyncMode.h"

#include <juce_core/juce_core.h>

namespace vexora
{

/** What the sync client reports, as the status line shows it. */
struct SyncLinkStatus
{
    bool connected = false;  ///< the handshake succeeded and the connection is open
    bool masterLost = false; ///< a master that was followed went silent or away
    int cuesReceived = 0;
    juce::String masterText; ///< the master as typed ("address:port" or "cloud:CODE")
    bool inCharge = false;   ///< a backup that fires because its master is lost
    bool masterBusy = false; ///< the master's relay still pings, but its state has stopped
};

/** The status line of a slave or backup (a master has its own). */
juce::String syncStatusText (SyncMode mode, const SyncLinkStatus& status);

} // namespace vexora
