#pragma once
// For the window's tests: waits for a condition while the Qt event loop runs, so queued calls
// and timers reach the widgets meanwhile.
#include <QCoreApplication>
#include <chrono>
#include <thread>

namespace kelp6::test {

// True as soon as `pred` holds; false once `timeout` has passed without it.
template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace kelp6::test
