#pragma once
// A time as the feeder and the verbs say it: "10 s", "1.5 s".
#include <chrono>
#include <cstdio>
#include <string>

namespace kelp6 {

inline std::string secondsText(std::chrono::milliseconds t) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", std::chrono::duration<double>(t).count());
    return text;
}

} // namespace kelp6
