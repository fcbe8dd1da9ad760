#pragma once

#include <juce_core/juce_core.h>

namespace vexora
{

/** What an instance does in a show with several computers. The numbers are
    what the state document stores; readers that know only master (0) and
    slave (1) take every other non-zero value as slave. */
enum class SyncMode
{
    master = 0, ///< fires its own show links and feeds its slaves
    slave = 1,  ///< follows a master and fires what the master fired
    backup = 2  ///< follows a master without firing; takes over while the master is lost
};

/** The mode a stored number names; unknown non-zero numbers are slave. */
SyncMode syncModeFromNumber (int number) noexcept;

/** What the sync client reports, as the status line shows it. */
struct SyncLinkStatus
{
    bool connected = false;  ///< the handshake succeeded and the connection is open
    bool masterLost = false; ///< a master that was followed went silent or away
    int cuesReceived = 0;
    juce::String masterText; ///< the master as typed ("address:port" or "cloud:CODE")
    bool inCharge = false;   ///< a backup that fires because its master is lost
};

/** The status line of a slave or backup (a master has its own). */
juce::String syncStatusText (SyncMode mode, const SyncLinkStatus& status);

} // namespace vexora
