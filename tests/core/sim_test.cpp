/*
 * Runs the simulated device against the monitor's own connect, send and SLIP decoder, twice in
 * process and once as a separate program. An Exchange opens the device's path and decodes on a
 * background thread, which passes frames and its own end through two channels. ask() sends and
 * then reads the next report in arrival order, so a test must consume every report it causes
 * before asking again.
 */
#include "core/serial_port.h"
#include "sim.h"
#include "slip/slip.h"
#include "support/capture.h"
#include "support/fakes.h"

#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace kelp6;
using namespace std::chrono_literals;

namespace {

// Talks to the simulator with the monitor's own send and slipDec.
struct Exchange {
    explicit Exchange(const std::string& path) {
        ConnectResult r = connect(path);
        port = r.port;
        if (port)
            decoder =
                std::jthread([this](std::stop_token st) { slipDec(port, frames, decErr, st); });
    }
    // The decoder reports its end on decErr once. If next() already took that, `ended` is set, and
    // another recv() here would wait for a message that never comes.
    ~Exchange() {
        if (port) port->close();
        if (port && !ended) decErr.recv(); // the decoder ends on the closed port
    }
    // Sends `msg` and returns the payload of the next report.
    std::optional<Bytes> ask(const Bytes& msg, std::uint8_t addr = addrCommand) {
        if (send(msg, addr, port) != 0) return std::nullopt;
        return next();
    }
    std::optional<Bytes> next() {
        std::optional<Bytes> f;
        std::optional<Unit> e;
        std::stop_source timeout;
        // Nothing notifies cv, so the wait lasts 3 s or until the guard is destroyed on return.
        // The stop request that follows a return is harmless, since select() is already done.
        std::jthread guard([&](std::stop_token st) {
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock lock(m);
            if (!cv.wait_for(lock, st, 3s, [] { return false; })) timeout.request_stop();
        });
        const int which = select(frames, f, decErr, e, timeout.get_token());
        ended = ended || which == 1;
        if (which != 0) return std::nullopt;
        return unpack(*f);
    }
    std::shared_ptr<Port> port;
    Chan<Bytes> frames;
    Chan<Unit> decErr;
    bool ended = false;
    // Declared last, so it is destroyed and joined first, while the channels it writes to still
    // exist.
    std::jthread decoder;
};

} // namespace

TEST(Sim, AnswersLikeTheDevice) {
    test::FdCapture err(2);
    sim::SimDevice dev;
    ASSERT_TRUE(dev.ok()) << dev.error();
    dev.setTemperatureRaw(0x0B94);
    dev.setLog({{100, 0}, {0, 0}, {300, 1}});
    Exchange x(dev.path());
    ASSERT_TRUE(x.port);
    EXPECT_EQ(x.ask({'T'}), (Bytes{'T', 0x94, 0x0B}));
    // Each record is a four-byte number, low byte first, and one more byte: {300, 1} gives 44, 1,
    // 0, 0, 1, as 300 = 1 * 256 + 44.
    EXPECT_EQ(x.ask({'L'}), (Bytes{'L', 100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 44, 1, 0, 0, 1}));
    for (std::uint8_t letter : {'R', 'P', 'S', 'E', 'U'})
        EXPECT_EQ(x.ask({letter}), Bytes{letter});

    ASSERT_EQ(send(timeSyncMsg(0x5F5E1000), addrTimeSync, x.port), 0);
    // One 'T', one 'L', five single letters and the time sync make eight.
    ASSERT_TRUE(dev.waitForReceived(8, 2s));
    EXPECT_EQ(dev.deviceClock(), 0x5F5E1000u);
    const auto got = dev.received();
    // The last byte is the low byte of the sum of those before it: 2 + 4 * 0xFF + 0x54 = 0x452.
    EXPECT_EQ(got.front().frame, (Bytes{0, 2, 0xFF, 0xFF, 0xFF, 0xFF, 'T', 0x52}));
    EXPECT_EQ(got.back().payload, timeSyncMsg(0x5F5E1000));
}

TEST(Sim, InjectsRawBytesStopsAnsweringAndHangsUp) {
    test::FdCapture err(2);
    sim::SimDevice dev;
    Exchange x(dev.path());
    ASSERT_TRUE(x.port);
    // Garbage and a bad checksum arrive as frames the monitor rejects; a report nobody asked
    // for arrives as it is.
    ASSERT_TRUE(dev.sendRaw(test::hex("01 02 C0 00 00 00 00 00 00 54 94 0B F4 C0")));
    // The bytes sum to 0x54 + 0x94 + 0x0B = 0xF3, so the F4 sent does not match.
    EXPECT_EQ(x.next(), Bytes{0x00});
    ASSERT_TRUE(dev.sendReport(Bytes{'S'}));
    EXPECT_EQ(x.next(), Bytes{'S'});

    dev.setAnswering(false);
    ASSERT_EQ(send(Bytes{'T'}, addrCommand, x.port), 0);
    // Answering may resume only after the device has taken the 'T', or it could still answer it.
    ASSERT_TRUE(dev.waitForReceived(1, 2s));
    dev.setAnswering(true);
    EXPECT_EQ(x.ask({'R'}), Bytes{'R'}) << "no 'T' report came before the 'R' one";

    dev.hangUp();
    EXPECT_FALSE(x.next().has_value()) << "the decoder's read fails after the unplug";
    EXPECT_TRUE(dev.replug());
    Exchange again(dev.path());
    EXPECT_EQ(again.ask({'E'}), Bytes{'E'});
}

TEST(Sim, ProgramPrintsItsPortAndAnswers) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::execl(KELP6_SIM_PROGRAM, KELP6_SIM_PROGRAM, nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    FILE* in = ::fdopen(out[0], "r");
    char line[256] = {};
    const bool gotLine = std::fgets(line, sizeof line, in) != nullptr;
    std::string path(line);
    if (!path.empty() && path.back() == '\n') path.pop_back();
    // Checks that can return early wait until the child is killed and reaped, so a failure leaves
    // no process behind.
    std::optional<Bytes> answer;
    if (gotLine) {
        test::FdCapture err(2);
        Exchange x(path);
        answer = x.ask({'T'});
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::fclose(in);
    ASSERT_TRUE(gotLine);
    EXPECT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
    EXPECT_EQ(answer, (Bytes{'T', 0x94, 0x0B})) << "the default reading is 23.4 C";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "ends cleanly on SIGTERM";
}
