#pragma once
// systemd's service notification protocol (libsystemd's sd_notify, to the socket in
// $NOTIFY_SOCKET) and the watchdog period systemd asks for in $WATCHDOG_USEC.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace kelp6::service {

// Reads $WATCHDOG_USEC and $WATCHDOG_PID once and removes them from the environment. Call
// before any thread starts. $NOTIFY_SOCKET stays, for sd_notify; the programs the health checks
// start get an environment without it (health/runner.cpp).
void takeSystemdEnvironment();

// Sends `state` ("READY=1", "WATCHDOG=1", "STATUS=...", lines joined by '\n'); true when sent.
// Does nothing without a notify socket.
bool notifySystemd(const std::string& state);

// How long systemd waits for a "WATCHDOG=1" before it deems the service hung; nothing when it
// does not watch this process.
std::optional<std::chrono::microseconds> watchdogTimeout();

} // namespace kelp6::service
