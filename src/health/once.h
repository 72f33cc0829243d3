#pragma once
// Runs every check of a configuration once, all at the same time, each with its time-out
// enforced from outside (for `kelp6ctl health`). A check still running at its time-out is
// reported failed and left behind.
#include "health/check.h"

#include <vector>

namespace kelp6::health {

struct OnceResult {
    const CheckConfig* config = nullptr; // into the configuration given
    Reading reading;
    Threshold threshold;
    double seconds = 0;
    bool returned = false; // false: still running at its time-out, reported failed
};

std::vector<OnceResult> runChecksOnce(const Config& config, const Environment& env);

} // namespace kelp6::health
