#pragma once
// For tests and benchmarks: hot-plug events raised by writing to an eventfd, in place of udev's.
#include "core/hotplug.h"

#include <cstdint>
#include <unistd.h>

namespace kelp6::test {

class EventfdHotplug final : public HotplugSource {
  public:
    explicit EventfdHotplug(int fd) : fd_(fd) {}
    int fd() const override { return fd_; }
    bool drain() override {
        std::uint64_t n = 0;
        return ::read(fd_, &n, sizeof n) == sizeof n;
    }
    // Raises one event on `fd`.
    static void raise(int fd) {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t w = ::write(fd, &one, sizeof one);
    }

  private:
    int fd_;
};

} // namespace kelp6::test
