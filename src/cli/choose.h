#pragma once
// Which port a kelp6ctl verb opens; the exit statuses the verbs share with the feeder.
#include "service/exit_status.h"

#include <string>

namespace kelp6::cli {

using service::Exit;
using enum service::Exit;

// `port` when given; with `serial`, the KELP-6 with that USB serial number under whatever name
// it has; with neither, the only KELP-6 found. Sets `chosen` and returns ok; otherwise prints
// why on standard error and returns failure (the enumeration failed), usage (several found and
// none chosen; they are listed with their serial numbers) or noDevice.
Exit choosePort(const std::string& port, const std::string& serial, std::string& chosen);

} // namespace kelp6::cli
