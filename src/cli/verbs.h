#pragma once
// kelp6ctl's verbs other than the feeder service: listing the ports, and one command with its
// answer. Each returns the process's exit status (choose.h).
#include "core/ports.h"

#include <cstdint>
#include <string>

namespace kelp6::cli {

// The KELP-6 ports (every serial port with `all`): name and serial number a line, or one JSON
// object a line with name, serial, vid, pid and kelp6.
int listVerb(bool all, bool json, const Enumerator& enumerate = enumerateSerialPorts);

// Sends the command `letter` and prints its answer as the window shows it, or as one JSON
// object: through the feeder service that owns the device when one runs (polkit decides), else
// on the chosen port (choose.h), waiting up to 2 s for the answer.
int oneShotVerb(std::uint8_t letter, const std::string& port, const std::string& serial, bool json);

// kelp6ctl status: the state of each feeder service running, from the system bus: a block of
// lines each, or one JSON object a line.
int statusVerb(bool json);

} // namespace kelp6::cli
