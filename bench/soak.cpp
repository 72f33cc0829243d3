// Soak and fault run: a full link session against the simulated device with reports every few
// milliseconds, garbage on the line, unplugs at awkward moments, reconnects and user
// disconnects. Prints what it saw; it does not pass or fail.
//
//   kelp6-soak [cycles] [unplugs]     (defaults: 10000 cycles, 1000 unplugs)
#include "core/link.h"
#include "sim.h"
#include "slip/slip.h"
#include "stats.h"
#include "support/fakes.h"
#include "support/link_probe.h"
#include "support/thread_scheduler.h"

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

using namespace kelp6;
using namespace kelp6::bench;
using namespace std::chrono_literals;

namespace {

// Stresses one link through many connect and teardown cycles while a second thread keeps writing
// to the simulated device. Each cycle makes sure a session is up, lets it run for a random moment,
// ends it by a hang-up or a user disconnect, and waits until no session is alive before the next
// begins. The view's atomics carry the frame count and the disconnect time back to the main
// thread. Memory, descriptors and threads are sampled before and after, so what the cycles leave
// behind shows as a difference.
double cpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Counts the reports and blinks and notes when the link is gone.
struct SoakView : IgnoringEvents {
    std::atomic<std::size_t> frames{0};
    // Clock ticks since the epoch, as an integer so that it fits an atomic; 0 means no disconnect
    // has been told since the last reset.
    std::atomic<std::int64_t> notConnectedAt{0};
    // A payload starting with 'U' adds nothing here; activity() adds one for each switch to on and
    // zero for each switch to off.
    void report(ByteView payload, std::time_t) override { frames += payload[0] != 'U'; }
    void activity(bool on) override { frames += on; }
    void disconnected(EndCause, int) override {
        notConnectedAt = Clock::now().time_since_epoch().count();
    }
};

} // namespace

int main(int argc, char** argv) {
    const int cycles = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int unplugsWanted = argc > 2 ? std::atoi(argv[2]) : 1000;
    // Must be in place before the link runs and stay until the figures are printed, as both
    // streams go to /dev/null meanwhile.
    QuietOutput quiet;

    SoakView view;
    ThreadScheduler blink;
    sim::SimDevice dev;
    SessionOptions opt;
    // A cycle waits less than 8 ms before it ends the session, so the periods are short enough to
    // come due within it.
    opt.keepAlivePeriod = 3ms;
    opt.timeSyncPeriod = 7ms;
    opt.firstReadDelay = 1ms;
    opt.reader.blink = 5ms;
    Link link(view, blink, opt);
    link.setPortName(dev.path());

    // Reports every few milliseconds, garbage now and then.
    std::atomic<bool> chatter{true};
    std::mutex devMutex; // the chatter thread and the unplugs take turns on the device
    // Counted before the chatter thread starts; the later counts follow its join, so that thread
    // never shows up as a difference.
    const int fdsBefore = test::countOpenFds();
    const int threadsBefore = test::countThreads();
    std::jthread reports([&](std::stop_token st) {
        std::mt19937 rng(7);
        // Stray bytes, an escape (0xDB) cut off by a frame end (0xC0), and a valid escape pair
        // followed by 0xFF.
        const Bytes garbage = {0x12, 0xC0, 0xDB, 0xC0, 0x00, 0xDB, 0xDD, 0xFF, 0xC0};
        while (!st.stop_requested()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1 + rng() % 4));
            if (!chatter) continue;
            std::lock_guard lock(devMutex);
            // Of the five values, 3 and 4 both reach the default, so about two in five writes are
            // a 'U' report.
            switch (rng() % 5) {
            case 0:
                dev.sendRaw(garbage);
                break;
            case 1:
                dev.sendReport(Bytes{'T', static_cast<std::uint8_t>(rng()), 0x0B});
                break;
            case 2:
                dev.sendReport(Bytes{'L', 1, 2, 3, 4, 0, 5, 6, 7, 8, 1});
                break;
            default:
                dev.sendReport(Bytes{'U'});
                break;
            }
        }
    });

    // Warm up once so allocator pools and lazy initialisation are not counted as growth.
    link.connectAttempt();
    std::this_thread::sleep_for(50ms);
    // Ends the warm-up session; memory is sampled only once it is fully gone, so the baseline
    // holds no live session.
    link.toggle();
    while (LinkProbe::sessionsAlive(link) != 0)
        std::this_thread::sleep_for(1ms);
    const long rssBefore = rssKiB();
    long rssAtTenth = 0;

    // Separate from the chatter thread's generator, as one generator must not be used by two
    // threads at once. The fixed seed repeats the same choices, though thread timing still varies.
    std::mt19937 rng(2024);
    std::vector<double> teardownMs, hangupMs;
    int unplugs = 0, disconnects = 0, hangs = 0;
    const auto started = Clock::now();
    int connectFailures = 0;
    for (int c = 0; c < cycles; ++c) {
        // Splits early growth from steady growth: with 10000 cycles the sample is taken at cycle
        // 1000, and the last figure covers what came after.
        if (c == cycles / 10) rssAtTenth = rssKiB();
        dev.clearReceived(); // the simulator's own record is not the monitor's memory
        // One failed connect ends the loop, so the printed count is 0 or 1 and the other figures
        // cover the cycles before it.
        if (!link.connected() && !link.connectAttempt()) {
            ++connectFailures;
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 8000));
        // Spreads the unplugs at random yet reaches the wanted number: the chance is unplugs still
        // owed over cycles left. By default it starts at 1000 in 10000; with 5 owed and 5 left,
        // rng() % 5 < 5 always holds. If more are wanted than there are cycles, each cycle is an
        // unplug.
        const bool unplug =
            unplugs < unplugsWanted &&
            (rng() % std::max(1, cycles - c) < static_cast<unsigned>(unplugsWanted - unplugs));
        auto t0 = Clock::now();
        if (unplug) {
            // Held until the device is replugged and the port name set, so the chatter thread
            // never writes to it in between.
            std::lock_guard lock(devMutex);
            switch (rng() % 3) {
            case 0:
                dev.sendRaw(Bytes{0xC0, 0x00, 0x00, 0x54});
                break; // mid-frame
            case 1:
                dev.sendRaw(Bytes{0xC0, 0x00, 0xDB});
                break; // right after an escape
            default:
                break; // whenever a keep-alive is due
            }
            // Cleared before hangUp(), or the time left by an earlier unplug would end the wait at
            // once.
            view.notConnectedAt = 0;
            // Restarted here so that waiting for the mutex and writing the partial frame are not
            // counted.
            t0 = Clock::now();
            dev.hangUp();
            ++unplugs;
            while (view.notConnectedAt == 0) {
                if (Clock::now() - t0 > 10s) {
                    ++hangs;
                    break;
                }
                std::this_thread::sleep_for(20us);
            }
            // Uses the time stored inside the callback, so the 20 us polling step does not add to
            // the figure.
            hangupMs.push_back(
                std::chrono::duration<double, std::milli>(
                    Clock::duration(view.notConnectedAt.load()) - t0.time_since_epoch())
                    .count());
            dev.replug();
            link.setPortName(dev.path());
        } else {
            link.toggle();
            ++disconnects;
        }
        // Both kinds of ending are timed here; for an unplug the figure includes the hang-up
        // delay, as t0 is the same.
        while (LinkProbe::sessionsAlive(link) != 0) {
            if (Clock::now() - t0 > 10s) {
                ++hangs;
                break;
            }
            std::this_thread::sleep_for(50us);
        }
        teardownMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    chatter = false;
    reports.request_stop();
    reports.join();
    link.exitStop();
    while (LinkProbe::sessionsAlive(link) != 0)
        std::this_thread::sleep_for(1ms);

    // No session now: the process must be idle (nothing reads a closed port in a loop).
    std::this_thread::sleep_for(100ms);
    // User and system time of all threads in the process, taken after a 100 ms pause so that
    // teardown work is not counted as idle cost.
    const double cpu0 = cpuSeconds();
    std::this_thread::sleep_for(1s);
    const double idleCpu = cpuSeconds() - cpu0;

    const long rssAfter = rssKiB();
    const int fdsAfter = test::countOpenFds();
    const int threadsAfter = test::countThreads();
    quiet.restore();

    std::printf("soak: %d cycles in %.1f s (%d user disconnects, %d unplugs), %zu frames shown\n",
                disconnects + unplugs, elapsed, disconnects, unplugs, view.frames.load());
    std::printf("  descriptors before/after  %d / %d\n", fdsBefore, fdsAfter);
    std::printf("  threads before/after      %d / %d\n", threadsBefore, threadsAfter);
    std::printf(
        "  resident memory growth    %ld KiB over the run (%ld -> %ld KiB), %ld KiB over the "
        "last nine tenths\n",
        rssAfter - rssBefore, rssBefore, rssAfter, rssAfter - rssAtTenth);
    std::printf("  connect failures          %d\n", connectFailures);
    std::printf("  hangs (> 10 s)            %d\n", hangs);
    // percentile() clamps its index to the last element, so 100 gives the longest time.
    std::printf("  teardown                  median %.2f ms, p99 %.2f ms, longest %.2f ms\n",
                percentile(teardownMs, 50), percentile(teardownMs, 99),
                teardownMs.empty() ? 0 : percentile(teardownMs, 100));
    std::printf("  hang-up to not connected  median %.3f ms, p99 %.3f ms, longest %.3f ms\n",
                percentile(hangupMs, 50), percentile(hangupMs, 99),
                hangupMs.empty() ? 0 : percentile(hangupMs, 100));
    std::printf("  CPU with no session       %.2f ms in 1 s\n", idleCpu * 1000);
    return 0;
}
