#pragma once
// kelp6ctl's exit statuses: the feeder's and the verbs'.

namespace kelp6::service {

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
    // Through a feeder service: too many of this user's calls wait there already.
    limited = 9,
};

} // namespace kelp6::service
