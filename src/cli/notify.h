#pragma once
// systemd's service notification protocol: one datagram with "KEY=value" lines to the socket in
// $NOTIFY_SOCKET (a path, or an abstract name when it starts with '@'). Without the variable it
// does nothing. Written here rather than linked from libsystemd, which would bring six
// libraries and about 1 MiB of resident memory into a service that must stay small.
#include <string>

namespace kelp6::cli {

// Sends `state` ("READY=1", "WATCHDOG=1", "STATUS=...", lines joined by '\n'); true when sent.
bool notifySystemd(const std::string& state);

} // namespace kelp6::cli
