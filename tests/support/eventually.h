#pragma once
// Waits for a condition that another thread or process makes true, looking every `step`.
#include <chrono>
#include <thread>

namespace kelp6 {

// True as soon as `pred` holds; false once `timeout` has passed without it.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(5),
                std::chrono::microseconds step = std::chrono::milliseconds(2)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

} // namespace kelp6
