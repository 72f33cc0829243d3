#include "relay.h"

namespace kelp6::sim {

Relay::Relay(std::chrono::milliseconds after, std::function<void()> fire)
    : after_(after), fire_(std::move(fire)), thread_([this](std::stop_token st) { run(st); }) {}

Relay::~Relay() {
    thread_.request_stop();
    thread_.join();
}

void Relay::keepAlive() {
    {
        std::lock_guard lock(m_);
        deadline_ = std::chrono::steady_clock::now() + after_;
    }
    cv_.notify_all();
}

void Relay::disarm() {
    {
        std::lock_guard lock(m_);
        deadline_.reset();
    }
    cv_.notify_all();
}

bool Relay::armed() const {
    std::lock_guard lock(m_);
    return deadline_.has_value();
}

void Relay::run(std::stop_token st) {
    std::unique_lock lock(m_);
    while (!st.stop_requested()) {
        if (!deadline_) {
            cv_.wait(lock, st, [this] { return deadline_.has_value(); });
            continue;
        }
        const auto due = *deadline_;
        // Woken early by a keep-alive or a disarm: look again at the new deadline.
        if (cv_.wait_until(lock, st, due, [this, due] { return deadline_ != due; })) continue;
        if (st.stop_requested()) return;
        deadline_.reset();
        lock.unlock();
        fire_();
        lock.lock();
    }
}

} // namespace kelp6::sim
