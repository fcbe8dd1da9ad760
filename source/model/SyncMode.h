#pragma once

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
inline SyncMode syncModeFromNumber (int number) noexcept
{
    if (number == 0)
        return SyncMode::master;

    return number == (int) SyncMode::backup ? SyncMode::backup : SyncMode::slave;
}

} // namespace vexora
