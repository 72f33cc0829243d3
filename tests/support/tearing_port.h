#pragma once
// A port handle around a real one whose next keep-alive write can be cut after a number of
// bytes, as a write that times out partway is: the bytes before the cut reach the device, and
// the write reports the time-out.
#include "core/serial_port.h"
#include "slip/slip.h"

#include <atomic>
#include <memory>

namespace kelp6::test {

class TearingPort final : public Port {
  public:
    explicit TearingPort(std::shared_ptr<Port> inner) : inner_(std::move(inner)) {}

    void tearNextKeepAliveAfter(std::size_t n) { cut_.store(static_cast<long>(n)); }
    bool tore() const { return tore_.load(); }

    IoResult read(std::span<std::uint8_t> buf) override { return inner_->read(buf); }
    IoResult write(std::span<const std::uint8_t> data) override {
        static const Bytes keepAlive = pack(keepAliveMsg(), addrCommand);
        const bool isKeepAlive = data.size() >= keepAlive.size() &&
                                 std::equal(keepAlive.begin(), keepAlive.end(),
                                            data.end() - static_cast<long>(keepAlive.size()));
        const long cut = isKeepAlive ? cut_.exchange(-1) : -1;
        if (cut < 0) return inner_->write(data);
        IoResult r = inner_->write(data.first(static_cast<std::size_t>(cut)));
        if (r.ok()) r.error = writeTimeoutText;
        tore_.store(true);
        return r;
    }
    void close() override { inner_->close(); }
    void cancelWrites() override { inner_->cancelWrites(); }

  private:
    std::shared_ptr<Port> inner_;
    std::atomic<long> cut_{-1};
    std::atomic<bool> tore_{false};
};

} // namespace kelp6::test
