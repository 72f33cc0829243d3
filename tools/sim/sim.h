#pragma once
// A simulated KELP-6 on a pseudo-terminal pair: the monitor opens path() like a real port.
// It decodes the frames it receives with the project's own framing code and answers like the
// device; tests can inspect what arrived, inject any bytes, stop answering or reading, and
// hang up (the unplug).
#include "utils/render.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelp6::sim {

struct Received {
    std::chrono::steady_clock::time_point at;
    Bytes frame;   // the decoded frame (packet)
    Bytes payload; // what unpack() makes of it
};

class SimDevice {
  public:
    SimDevice();
    ~SimDevice();
    SimDevice(const SimDevice&) = delete;
    SimDevice& operator=(const SimDevice&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string& error() const { return error_; }
    std::string path() const;

    void setTemperatureRaw(std::uint16_t tenthsKelvin);
    void setLog(std::vector<logType> records);
    void setAnswering(bool on);
    // Stops or resumes reading the line; while stopped, the monitor's writes pile up.
    void setReading(bool on);

    // Writes bytes as they are; false on failure.
    bool sendRaw(ByteView bytes);
    // Sends a report: a packet with a zero header around `payload`, framed.
    bool sendReport(ByteView payload);

    // The unplug: closes the line; the monitor's reads fail.
    void hangUp();
    // Plugs in again on a new pseudo-terminal; path() changes. False on failure.
    bool replug();

    std::vector<Received> received() const;
    void clearReceived();
    // Waits until at least `n` frames arrived; false on time-out.
    bool waitForReceived(std::size_t n, std::chrono::milliseconds timeout) const;
    // Unix time of the last time sync received.
    std::optional<std::uint32_t> deviceClock() const;

  private:
    bool open();
    void run(std::stop_token st);
    void answer(const Bytes& payload);
    bool writeMaster(ByteView bytes);

    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::mutex writeMutex_;
    int master_ = -1;
    int slave_ = -1;
    int wake_ = -1;
    std::string path_;
    std::string error_;
    std::uint16_t temperature_ = 2964; // 23.4 C
    std::vector<logType> log_;
    std::atomic<bool> answering_{true};
    std::atomic<bool> reading_{true};
    std::vector<Received> received_;
    std::optional<std::uint32_t> clock_;
    std::jthread thread_;
};

} // namespace kelp6::sim
