#pragma once

namespace vexora::defaults
{

/** The crew's HTTP server. */
inline constexpr int httpPort = 8765;
/** The relay that carries sync messages to slaves (and the port a slave dials). */
inline constexpr int relayPort = 8766;
/** The multicast live feed. */
inline constexpr const char* multicastGroup = "239.42.7.1";
inline constexpr int multicastPort = 46810;
/** Where each attempt to publish the vexora.local name is logged. */
inline constexpr const char* bonjourLogPath = "/tmp/vexora_bonjour.log";

} // namespace vexora::defaults
