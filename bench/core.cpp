// Figures of the link without the window: inbound throughput through decoder, hand-over,
// reader and rendering; the bare decoder; the pty wake-up; the keep-alive cadence.
//
//   kelp6-bench-core [frames] [ticks]
#include "core/link.h"
#include "core/reader.h"
#include "sim.h"
#include "slip/slip.h"
#include "stats.h"
#include "support/thread_scheduler.h"
#include "utils/render.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <thread>
#include <unistd.h>

using namespace kelp6;
using namespace kelp6::bench;
using namespace std::chrono_literals;

namespace {

// The line carries 11520 bytes/s at 115200 baud 8N1; a 'S' report is a 10-byte frame.
constexpr double lineFramesPerSecond = 115200.0 / 10 / 10;

// Serves a prepared stream in reads of up to 64 bytes, then fails.
class MemoryPort : public Port {
  public:
    explicit MemoryPort(Bytes data) : data_(std::move(data)) {}
    // Each call hands out what the caller's buffer holds, at most the rest of the data. The error
    // once the data is used up ends the run: throughput waits on decErr for it.
    IoResult read(std::span<std::uint8_t> buf) override {
        if (pos_ >= data_.size()) return {0, "end of stream"};
        const std::size_t n = std::min(buf.size(), data_.size() - pos_);
        std::memcpy(buf.data(), data_.data() + pos_, n);
        pos_ += n;
        return {n, {}};
    }
    IoResult write(std::span<const std::uint8_t> d) override { return {d.size(), {}}; }
    void close() override {}

  private:
    Bytes data_;
    std::size_t pos_ = 0;
};

// Renders each report as the window does and counts the blocks.
struct CountingView : IgnoringEvents {
    // Atomic because the reader's thread counts while throughput reads the total from its own.
    std::atomic<std::size_t> texts{0};
    std::atomic<std::size_t> chars{0};
    void report(ByteView payload, std::time_t at) override {
        if (auto t = reportText(payload, at)) {
            chars += t->size();
            ++texts;
        }
    }
};

using sim::reportFrame;

void throughput(std::size_t frames) {
    const Bytes one = reportFrame(Bytes{'S'});
    Bytes stream;
    stream.reserve(one.size() * frames);
    for (std::size_t k = 0; k < frames; ++k)
        stream.insert(stream.end(), one.begin(), one.end());

    // Bare decoder with checksum.
    auto t0 = Clock::now();
    SlipDecoder dec;
    std::size_t good = 0;
    // Only frames that end, unpack and start with 'S' count, so a decoder that drops frames shows
    // a lower rate.
    for (std::uint8_t c : stream)
        if (dec.feed(c) && unpack(dec.frame())[0] == 'S') ++good;
    const double bare = good / std::chrono::duration<double>(Clock::now() - t0).count();

    // The whole path: decoder thread -> rendezvous -> reader thread -> rendering -> view.
    CountingView view;
    NoBlink blink;
    // The channels, view and port are declared before the threads that refer to them, so they are
    // destroyed only after both jthreads have joined.
    Chan<Bytes> ch;
    Chan<Unit> decErr, quit;
    auto port = std::make_shared<MemoryPort>(stream);
    // Set before the threads start, since changing the environment while another thread reads it
    // is a data race. The setting lasts for the rest of the process.
    setenv("TZ", "UTC", 1);
    tzset();
    t0 = Clock::now();
    std::jthread reader_([&] { reader(quit, ch, view, blink); });
    std::jthread dec_([&] { slipDec(port, ch, decErr, {}, 0ms); });
    decErr.recv();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // The clock has already been read, so stopping the reader costs the figure nothing. The
    // reader's lambda takes no stop token, so without this message joining reader_ would hang.
    quit.send(Unit{});
    const double whole = view.texts / seconds;
    std::printf("throughput: %zu frames of %zu bytes\n", frames, one.size());
    std::printf("  line capacity            %10.0f frames/s (115200 baud, 10-byte frames)\n",
                lineFramesPerSecond);
    std::printf("  bare decoder + checksum  %10.0f frames/s = %8.0f x line\n", bare,
                bare / lineFramesPerSecond);
    // The goal of 100 x is 115200 frames/s, so the default million frames must pass in about 8.7
    // s.
    std::printf("  decoder->reader->render  %10.0f frames/s = %8.0f x line  (goal >= 100 x)\n",
                whole, whole / lineFramesPerSecond);
}

// Times single bytes from just before the write to the return of the blocked read, so the write
// itself is included. One byte is under way at a time.
void ptyWakeUp(int rounds) {
    sim::SimDevice dev;
    ConnectResult r = connect(dev.path());
    std::vector<double> waits;
    std::atomic<Clock::time_point> sentAt{};
    std::atomic<int> got{0};
    std::jthread t([&] {
        std::uint8_t buf[64];
        for (int k = 0; k < rounds; ++k) {
            IoResult rr = r.port->read(buf);
            if (!rr.ok()) return;
            // Recorded before got is raised, because that lets the main loop overwrite sentAt for
            // the next round.
            waits.push_back(us(Clock::now() - sentAt.load()));
            ++got;
        }
    });
    for (int k = 0; k < rounds; ++k) {
        // Gives the reading thread time to block again; otherwise the read could find its byte
        // waiting and no wake-up would be measured.
        std::this_thread::sleep_for(200us);
        sentAt = Clock::now();
        const std::uint8_t b = 0x41;
        dev.sendRaw(ByteView(&b, 1));
        while (got.load() <= k)
            std::this_thread::yield();
    }
    // Only the thread writes waits, so the join is what makes reading it below correct without a
    // lock.
    t.join();
    r.port->close();
    std::printf("pty wake-up: median %.1f us, p99 %.1f us (%d rounds)\n", percentile(waits, 50),
                percentile(waits, 99), rounds);
}

void cadence(int ticks) {
    IgnoringEvents view;
    ThreadScheduler blink;
    sim::SimDevice dev;
    dev.setAnswering(false);
    SessionOptions opt;
    const auto period = 20ms;
    opt.keepAlivePeriod = period;
    // Far longer than the run (1000 ticks take 20 s), so periodic time syncs do not mix with the
    // keep-alives, which are matched by index below.
    opt.timeSyncPeriod = 1h;
    Link link(view, blink, opt);
    link.setPortName(dev.path());
    const auto t0 = Clock::now();
    link.connectAttempt();
    // Allows twice the nominal time plus 2 s: 42 s for 1000 ticks. After a timeout the figures
    // cover what did arrive.
    dev.waitForReceived(static_cast<std::size_t>(ticks),
                        std::chrono::milliseconds(ticks * 40 + 2000));
    link.exitStop();
    const auto got = dev.received();
    std::vector<double> dev_ms;
    double worst = 0, sumDev = 0;
    for (std::size_t k = 0; k < got.size() && k < static_cast<std::size_t>(ticks); ++k) {
        // Each arrival is held against a fixed schedule, not against the one before: k = 0 is due
        // at 20 ms, k = 999 at 20 s. A sender 0.1 ms late in every period would thus end about 100
        // ms late. The time to connect shifts all arrivals alike and drops out of last - first.
        const auto ideal = t0 + (static_cast<long>(k) + 1) * period;
        const double d = std::chrono::duration<double, std::milli>(got[k].at - ideal).count();
        dev_ms.push_back(d);
        worst = std::max(worst, std::fabs(d));
        // Signed, so early and late arrivals cancel in the mean; worst takes the absolute value.
        sumDev += d;
    }
    const double first = dev_ms.empty() ? 0 : dev_ms.front();
    const double last = dev_ms.empty() ? 0 : dev_ms.back();
    std::printf(
        "cadence: %zu keep-alives every %lld ms (arrival at the device vs start + k x period)\n",
        dev_ms.size(), static_cast<long long>(period.count()));
    std::printf("  mean deviation %.3f ms, worst %.3f ms, first %.3f ms, last %.3f ms (drift: last "
                "- first)\n",
                dev_ms.empty() ? 0 : sumDev / dev_ms.size(), worst, first, last);
}

} // namespace

int main(int argc, char** argv) {
    const std::size_t frames = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
    const int ticks = argc > 2 ? std::atoi(argv[2]) : 1000;
    throughput(frames);
    ptyWakeUp(2000);
    cadence(ticks);
}
