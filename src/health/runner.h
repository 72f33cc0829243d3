#pragma once
// Runs a program for a check: no shell, standard input from /dev/null, standard output and
// error captured together, in a process group of its own, with the default signal mask and
// dispositions (the service blocks its stop signals in every thread, and a child must not
// inherit that). At the time-out, or when `stop` is requested, the whole group is killed; when
// the program ends, whatever it left running in its group is killed too.
#include "health/units.h"

#include <stop_token>
#include <string>
#include <vector>

namespace kelp6::health {

struct RunResult {
    enum class Status { notStarted, exited, signalled, timedOut, stopped };
    Status status = Status::notStarted;
    int code = -1;      // the exit status (exited) or the signal (signalled)
    std::string output; // the first non-empty line it printed, cut to 200 bytes
    std::string error;  // why it did not start
};

RunResult runProgram(const std::vector<std::string>& argv, Millis timeout,
                     std::stop_token stop = {});

// `text`'s first non-empty line, control characters replaced, cut to `max` bytes at a
// character boundary.
std::string firstLine(const std::string& text, std::size_t max = 200);

} // namespace kelp6::health
