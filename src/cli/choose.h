#pragma once
// Which port a kelp6ctl verb uses when none was given: the only KELP-6 found.
#include <string>

namespace kelp6::cli {

// Exit statuses, as the manual page lists them.
enum Exit { ok = 0, failure = 1, usage = 2, noDevice = 3, busy = 4, noAnswer = 5 };

// Sets `port` to the only KELP-6 found and returns ok. Otherwise prints why on standard error
// and returns failure (the enumeration failed), usage (several found; they are listed) or
// noDevice (none found; `port` stays empty).
Exit chooseOnlyKelp6(std::string& port);

} // namespace kelp6::cli
