#pragma once
// A simulated KELP-6 on a pseudo-terminal pair (the monitor opens path() like a real port), or
// on an existing tty such as a USB gadget's serial function (/dev/ttyGS0), whose host side is a
// real KELP-6 port to the machine it guards.
// It decodes the frames it receives the way the device's firmware does (a closing delimiter
// does not open the next frame, so a torn frame throws it out of step until the monitor
// resynchronises) and answers like the device; tests can inspect what arrived, inject any
// bytes or a noise burst, stop answering or reading, hang up (the unplug) and plug in again,
// under a new pseudo-terminal or behind a stable symbolic link. Its USB serial number stays the
// same across replugs.
#include "event_log.h"
#include "firmware.h"
#include "relay.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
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

// Serve this tty instead of a pseudo-terminal of its own.
struct OnTty {
    std::string path;
};

// How long a tty's line may be gone before the device counts it as a power loss: longer than
// the bus reset of a machine waking from suspend, shorter than an unplug and a plug-in.
inline constexpr std::chrono::milliseconds defaultPowerLossAfter{3000};

class SimDevice {
  public:
    // With a non-empty `linkPath`, a symbolic link there always points at the current
    // pseudo-terminal (replaced on each replug, removed on destruction).
    explicit SimDevice(std::string linkPath = {});
    // Serves `tty.path`, set raw. When the line hangs up it opens the tty again until it can, so
    // it answers again once the host is back (the tty takes bytes again: a gadget's tty opens
    // while its host is away, but takes none). How long the line was gone tells what happened:
    // back within the power-loss time (setPowerLossAfter) it was a bus reset (the machine waking
    // from suspend resets its USB controller), and the device, on its own power, keeps its relay
    // as it was; gone for longer, the USB host went away (an unplug, an unbound gadget) and the
    // device lost its power: its relay is disarmed as that time passes, back or not.
    explicit SimDevice(OnTty tty);
    ~SimDevice();
    SimDevice(const SimDevice&) = delete;
    SimDevice& operator=(const SimDevice&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string& error() const { return error_; }
    std::string path() const;
    // The link path when there is one, else path(): the name a monitor should open.
    std::string name() const;
    std::string serial() const { return simSerialNumber; }

    void setTemperatureRaw(std::uint16_t tenthsKelvin);
    void setLog(std::vector<logType> records);
    // Keeps the event log in `path` from now on, as read from it; false (and error()) when it
    // cannot be read.
    bool useLogFile(const std::string& path);
    std::vector<logType> log() const;
    // The reset relay: once armed by a keep-alive, `after` without one logs a Reset event (with
    // the device's time) and then runs `action` (which resets the machine).
    void setRelay(std::chrono::milliseconds after, std::function<void()> action);
    bool relayArmed() const;
    // On a tty: how long the line may be gone before the device counts it as a power loss.
    void setPowerLossAfter(std::chrono::milliseconds after);
    // Where the device's notices go (one line each, without a newline): what a hang-up of the
    // tty came to. Without one, standard error.
    void setNotices(std::function<void(const std::string&)> notices);
    // Called on the device's thread with each frame that arrives.
    void setObserver(std::function<void(const Received&)> observer);
    // The device's clock: the last time sync plus the time since (CLOCK_BOOTTIME, which goes on
    // while the machine is suspended), or the host's clock before any.
    std::uint32_t deviceNow() const;
    void setAnswering(bool on);
    // Stops or resumes reading the line; while stopped, the monitor's writes pile up.
    void setReading(bool on);

    // Writes bytes as they are; false on failure.
    bool sendRaw(ByteView bytes);
    // Sends a report: a packet with a zero header around `payload`, framed.
    bool sendReport(ByteView payload);
    // The bytes 00 01 .. FF: a burst of noise that ends inside a frame.
    bool sendNoiseBurst();
    // Stops reading and fills the line towards the device with filler bytes (00, dropped
    // between frames), so that the monitor's next write waits. setReading(true) drains it.
    bool stallAndFill();
    // Reports sent so far (answers and sendReport).
    std::size_t reportsSent() const { return reportsSent_.load(); }

    // The unplug: closes the line; the monitor's reads fail.
    void hangUp();
    // Plugs in again on a new pseudo-terminal; path() changes (name() does not). False on failure.
    bool replug();

    // Frames that arrived whole and passed the checksum since the last clearReceived().
    std::size_t validReceived() const;
    std::vector<Received> received() const;
    void clearReceived();
    // Waits until at least `n` frames arrived; false on time-out.
    bool waitForReceived(std::size_t n, std::chrono::milliseconds timeout) const;
    // Unix time of the last time sync received.
    std::optional<std::uint32_t> deviceClock() const;

  private:
    struct Line {
        int master = -1;
        int slave = -1;
        std::string name;
    };
    bool open();
    bool openLine(Line& line);
    bool openTty(Line& line, std::string& err);
    bool reopenTty(std::stop_token st, int& master);
    static bool takesBytes(Line& line);
    void relayFired(const std::function<void()>& action);
    void notice(const std::string& line) const;
    void received(Received rec);
    std::string relink(const std::string& target) const;
    bool start(const Line& line);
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
    const std::string linkPath_;
    const std::string ttyPath_;
    std::string error_;
    std::uint16_t temperature_ = 2964; // 23.4 C
    EventLog log_;
    std::atomic<bool> answering_{true};
    std::atomic<bool> reading_{true};
    std::atomic<std::size_t> reportsSent_{0};
    std::vector<Received> received_;
    std::optional<std::uint32_t> clock_;
    std::chrono::nanoseconds clockAt_{}; // sinceBoot() at the last time sync
    std::chrono::milliseconds powerLossAfter_ = defaultPowerLossAfter;
    std::function<void(const Received&)> observer_;
    std::function<void(const std::string&)> notices_;
    std::unique_ptr<Relay> relay_;
    std::jthread thread_;
};

} // namespace kelp6::sim
