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

// Opens the chosen port (choose.h), sends the command `letter`, waits up to 2 s for its answer
// and prints it as the window shows it, or as one JSON object.
int oneShotVerb(std::uint8_t letter, const std::string& port, const std::string& serial, bool json);

} // namespace kelp6::cli
