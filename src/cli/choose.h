#pragma once
// Which port a kelp6ctl verb opens, and the exit statuses they share.
#include <string>

namespace kelp6::cli {

// Exit statuses, as the manual page lists them.
enum Exit {
    ok = 0,
    failure = 1,
    usage = 2,
    noDevice = 3,
    busy = 4,
    noAnswer = 5,
    denied = 6,
    // kelp6ctl status: a feeder guards nothing now (it waits for its device, or has disarmed it
    // for a stop or a sleep); a feeder withholds keep-alives, and the machine will be reset.
    notGuarding = 7,
    withholding = 8,
};

// `port` when given; with `serial`, the KELP-6 with that USB serial number under whatever name
// it has; with neither, the only KELP-6 found. Sets `chosen` and returns ok; otherwise prints
// why on standard error and returns failure (the enumeration failed), usage (several found and
// none chosen; they are listed with their serial numbers) or noDevice.
Exit choosePort(const std::string& port, const std::string& serial, std::string& chosen);

} // namespace kelp6::cli
