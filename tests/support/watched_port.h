#pragma once
// A port handle around a real one that keeps account of the writes made through it: how many
// began, how many are in progress (waiting for the line or for their turn), and how each ended.
#include "slip/port.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kelp6::test {

class WatchedPort final : public Port {
  public:
    explicit WatchedPort(std::shared_ptr<Port> inner) : inner_(std::move(inner)) {}

    IoResult read(std::span<std::uint8_t> buf) override { return inner_->read(buf); }
    IoResult write(std::span<const std::uint8_t> data) override {
        begun_.fetch_add(1);
        inProgress_.fetch_add(1);
        IoResult r = inner_->write(data);
        {
            std::lock_guard lock(m_);
            endings_.push_back(r.error);
        }
        inProgress_.fetch_sub(1);
        return r;
    }
    void close() override { inner_->close(); }
    void cancelWrites() override { inner_->cancelWrites(); }

    // Writes begun so far, and those among them that have not returned yet.
    long begun() const { return begun_.load(); }
    int inProgress() const { return inProgress_.load(); }
    // How the finished writes ended, in the order they ended: the error text, empty for a
    // write that went out whole.
    std::vector<std::string> endings() const {
        std::lock_guard lock(m_);
        return endings_;
    }

  private:
    const std::shared_ptr<Port> inner_;
    std::atomic<long> begun_{0};
    std::atomic<int> inProgress_{0};
    mutable std::mutex m_;
    std::vector<std::string> endings_;
};

} // namespace kelp6::test
