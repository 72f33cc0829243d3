#pragma once
// systemd's service notification protocol: one datagram with "KEY=value" lines to the socket in
// $NOTIFY_SOCKET (a path, or an abstract name when it starts with '@'), and the watchdog period
// systemd asks for in $WATCHDOG_USEC. Written here rather than linked from libsystemd, which
// would bring six libraries and about 1 MiB of resident memory into a service that must stay
// small.
#include <chrono>
#include <optional>
#include <string>

namespace kelp6::cli {

// Reads $NOTIFY_SOCKET, $WATCHDOG_USEC and $WATCHDOG_PID once and removes them from the
// environment, so that programs the service starts do not inherit them. Call before any thread
// starts.
void takeSystemdEnvironment();

// Sends `state` ("READY=1", "WATCHDOG=1", "STATUS=...", lines joined by '\n'); true when sent.
// Does nothing without a notify socket.
bool notifySystemd(const std::string& state);

// How long systemd waits for a "WATCHDOG=1" before it deems the service hung; nothing when it
// does not watch this process.
std::optional<std::chrono::microseconds> watchdogTimeout();

} // namespace kelp6::cli
