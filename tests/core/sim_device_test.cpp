// The simulated KELP-6 as the test bed's device side: serving an existing tty, its reset relay,
// and its event log kept in a file across the machine's resets. The "host" here is the master
// side of a pseudo-terminal whose slave the simulator serves.
#include "sim.h"
#include "slip/slip.h"
#include "support/eventually.h"
#include "support/fakes.h"
#include "support/temp_dir.h"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using namespace kelp6;
using namespace std::chrono_literals;

namespace {

struct Host {
    test::PtyPair pty;
    sim::DeviceFramer framer;

    bool send(const Bytes& msg, std::uint8_t addr = addrCommand) {
        const Bytes frame = pack(msg, addr);
        return ::write(pty.master, frame.data(), frame.size()) ==
               static_cast<ssize_t>(frame.size());
    }
    // The payload of the next report, or nothing within 3 s.
    std::optional<Bytes> next() {
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < deadline) {
            for (std::uint8_t c : pty.readMaster(100ms))
                if (framer.feed(c)) return unpack(framer.frame());
        }
        return std::nullopt;
    }
};

// A relay that counts its firings.
struct Fired {
    std::atomic<int> count{0};
    std::function<void()> action() {
        return [this] { ++count; };
    }
};

// A tty under a stable name, like a USB gadget's /dev/ttyGS0: a symbolic link to the slave
// of the current pseudo-terminal pair, whose master is the USB host.
struct GadgetTty {
    test::TempDir dir;
    const std::string path = dir.file("ttyGS0");
    std::vector<std::unique_ptr<Host>> hosts;

    GadgetTty() { plugIn(); }
    Host& host() { return *hosts.back(); }
    // The tty comes (back) on a new pseudo-terminal. With `hostGone`, it opens but takes no
    // bytes, like a gadget's tty while its USB host is away: the line towards the host is full.
    void plugIn(bool hostGone = false) {
        hosts.push_back(std::make_unique<Host>());
        if (hostGone) fill(host().pty.slave);
        const std::string tmp = path + ".new";
        ::unlink(tmp.c_str());
        if (::symlink(host().pty.path.c_str(), tmp.c_str()) != 0 ||
            ::rename(tmp.c_str(), path.c_str()) != 0)
            ADD_FAILURE() << "cannot point " << path << " at " << host().pty.path;
    }
    // The host is back on a tty plugged in with `hostGone`: it reads what piled up.
    void hostBack() {
        while (!host().pty.readMaster(100ms, 1 << 20).empty()) {
        }
    }
    // The bus goes: the tty is gone, and the line the device holds hangs up.
    void unplug() {
        ::unlink(path.c_str());
        host().pty.closeMaster();
    }

  private:
    // Writes filler (00, dropped between frames) until the line refuses it for a while: the
    // kernel moves queued bytes on a little later, which makes room again after a refusal.
    static void fill(int fd) {
        const int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        const Bytes filler(4096, 0x00);
        for (;;) {
            while (::write(fd, filler.data(), filler.size()) > 0) {
            }
            pollfd room{fd, POLLOUT, 0};
            if (errno != EAGAIN || ::poll(&room, 1, 200) <= 0) break;
        }
        ::fcntl(fd, F_SETFL, flags);
    }
};

// The device's notices, for a test to wait on.
struct Notices {
    std::mutex m;
    std::vector<std::string> lines;
    std::function<void(const std::string&)> sink() {
        return [this](const std::string& line) {
            std::lock_guard lock(m);
            lines.push_back(line);
        };
    }
    // The first notice that starts with `prefix`, waiting up to `timeout` for it.
    std::optional<std::string> find(const std::string& prefix, std::chrono::milliseconds timeout) {
        std::optional<std::string> found;
        eventually(
            [&] {
                std::lock_guard lock(m);
                for (const std::string& l : lines)
                    if (l.rfind(prefix, 0) == 0) found = l;
                return found.has_value();
            },
            timeout);
        return found;
    }
};

std::vector<logType> recordsOf(const Bytes& logReport) {
    return logRecords(ByteView(logReport).subspan(1));
}

} // namespace

TEST(SimDevice, ServesAnExistingTtyRawAndAnswersOnIt) {
    Host host;
    ASSERT_FALSE(host.pty.path.empty());
    termios cooked{};
    ::tcgetattr(host.pty.slave, &cooked);
    cooked.c_lflag |= ICANON | ECHO;
    cooked.c_oflag |= OPOST | ONLCR;
    ::tcsetattr(host.pty.slave, TCSANOW, &cooked);

    sim::SimDevice dev(sim::OnTty{host.pty.path});
    ASSERT_TRUE(dev.ok()) << dev.error();
    EXPECT_EQ(dev.path(), host.pty.path);
    termios now{};
    ::tcgetattr(host.pty.slave, &now);
    EXPECT_EQ(now.c_lflag & (ICANON | ECHO), 0u) << "no line editing, no echo";
    EXPECT_EQ(now.c_oflag & OPOST, 0u) << "no output translation";

    // A temperature report holds 0x0A (a line feed) and the log bytes that would be mangled by
    // a cooked line.
    dev.setTemperatureRaw(0x0B0A);
    ASSERT_TRUE(host.send({'T'}));
    EXPECT_EQ(host.next(), (Bytes{'T', 0x0A, 0x0B}));
    ASSERT_TRUE(host.send({'U'}));
    EXPECT_EQ(host.next(), Bytes{'U'});

    sim::SimDevice missing(sim::OnTty{"/dev/kelp6-no-such-tty"});
    EXPECT_FALSE(missing.ok());
    EXPECT_NE(missing.error().find("/dev/kelp6-no-such-tty"), std::string::npos) << missing.error();
}

TEST(SimDevice, RelayArmsAtTheFirstKeepAliveFiresOnceAndLogsTheResetInItsFile) {
    test::TempDir dir;
    const std::string logFile = dir.file("device.log");
    Host host;
    Fired fired;
    {
        sim::SimDevice dev(sim::OnTty{host.pty.path});
        ASSERT_TRUE(dev.useLogFile(logFile)) << dev.error();
        EXPECT_TRUE(dev.log().empty()) << "a log file not made yet is an empty log";
        dev.setRelay(600ms, fired.action());

        // Traffic other than a keep-alive does not arm it: a machine booting without a feeder
        // is not reset.
        ASSERT_TRUE(host.send(timeSyncMsg(0x5F5E1000), addrTimeSync));
        ASSERT_TRUE(host.send({'T'}));
        ASSERT_TRUE(host.next().has_value());
        EXPECT_FALSE(dev.relayArmed());
        EXPECT_LE(dev.deviceNow() - 0x5F5E1000u, 2u) << "the device's clock follows the sync";

        // Keep-alives at a sixth of the relay's time hold it off.
        for (int k = 0; k < 8; ++k) {
            ASSERT_TRUE(host.send({'U'}));
            ASSERT_EQ(host.next(), Bytes{'U'});
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_TRUE(dev.relayArmed());
        EXPECT_EQ(fired.count, 0);

        ASSERT_TRUE(eventually([&] { return fired.count > 0; }, 3s)) << "no keep-alive: it fires";
        EXPECT_FALSE(dev.relayArmed()) << "disarmed until the next keep-alive";
        ASSERT_EQ(dev.log().size(), 1u);
        const logType reset = dev.log().front();
        EXPECT_EQ(reset.value, 0) << "a Reset event";
        EXPECT_GE(reset.ts, 0x5F5E1000u);
        EXPECT_LE(reset.ts, 0x5F5E1000u + 10) << "stamped with the device's own clock";

        ASSERT_TRUE(host.send({'L'}));
        const auto answer = host.next();
        ASSERT_TRUE(answer.has_value());
        const auto served = recordsOf(*answer);
        ASSERT_EQ(served.size(), 1u);
        EXPECT_EQ(served[0].ts, reset.ts);
        EXPECT_EQ(test::slurp(logFile), std::to_string(reset.ts) + " Reset\n");
    }
    EXPECT_EQ(fired.count, 1) << "fired once, not again while disarmed";

    // The device after the machine's reset: the same log, read from its file.
    sim::SimDevice again(sim::OnTty{host.pty.path});
    ASSERT_TRUE(again.useLogFile(logFile)) << again.error();
    ASSERT_EQ(again.log().size(), 1u);
    EXPECT_EQ(again.log()[0].value, 0);
}

TEST(SimDevice, StoppingTheTimerOrReinitDisarmTheRelay) {
    struct Case {
        const char* what;
        std::function<void(Host&)> disarm;
    };
    const Case cases[] = {
        {"stop timer 'S'", [](Host& h) { ASSERT_TRUE(h.send({'S'})); }},
        {"reinit 'E'", [](Host& h) { ASSERT_TRUE(h.send({'E'})); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Host host;
        Fired fired;
        sim::SimDevice dev(sim::OnTty{host.pty.path});
        dev.setRelay(400ms, fired.action());
        ASSERT_TRUE(host.send({'U'}));
        ASSERT_TRUE(eventually([&] { return dev.relayArmed(); }, 3s));
        c.disarm(host);
        EXPECT_TRUE(eventually([&] { return !dev.relayArmed(); }, 3s));
        std::this_thread::sleep_for(800ms); // twice the relay's time
        EXPECT_EQ(fired.count, 0);
    }
}

// At a wake from suspend the USB host controller resets the gadget, which hangs up its tty for
// a moment: the device, on its own power, keeps its relay and the relay's deadline. A line gone
// for longer is the device losing its power, which disarms the relay while the line is gone.
// A gadget's tty opens again at once while its host is away, so the line is back only once the
// tty takes bytes again.
TEST(SimDevice, OnATtyALineBackSoonKeepsTheRelayAndALineGoneLongIsAPowerLoss) {
    using Clock = std::chrono::steady_clock;
    constexpr auto period = 2000ms;
    struct Case {
        const char* what;
        std::chrono::milliseconds powerLossAfter;
        bool powerLost;
        bool opensAtOnce; // the tty is there again at once, its host not yet
    };
    const Case cases[] = {
        {"a bus reset: the tty takes bytes again within the threshold", 1500ms, false, true},
        {"a bus reset: the tty is back within the threshold", 1500ms, false, false},
        {"a power loss: the tty opens but takes no bytes past the threshold", 600ms, true, true},
        {"a power loss: the tty is gone past the threshold", 600ms, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GadgetTty tty;
        Fired fired;
        Notices notices;
        Clock::time_point firedAt{};
        sim::SimDevice dev(sim::OnTty{tty.path});
        ASSERT_TRUE(dev.ok()) << dev.error();
        dev.setNotices(notices.sink());
        dev.setPowerLossAfter(c.powerLossAfter);
        dev.setRelay(period, [&] {
            firedAt = Clock::now();
            ++fired.count;
        });

        const auto keptAlive = Clock::now();
        ASSERT_TRUE(tty.host().send({'U'}));
        ASSERT_EQ(tty.host().next(), Bytes{'U'});
        ASSERT_TRUE(dev.relayArmed());

        const auto gone = Clock::now();
        tty.unplug();
        if (c.opensAtOnce) tty.plugIn(/*hostGone=*/true);
        if (c.powerLost) {
            ASSERT_TRUE(eventually([&] { return !dev.relayArmed(); }, 5s))
                << "disarmed while the line is still gone";
            EXPECT_GE(Clock::now() - gone, c.powerLossAfter) << "not before the threshold";
            EXPECT_EQ(notices.find("line gone", 2s),
                      "line gone for 0.6 s: power lost, relay disarmed");
        } else {
            std::this_thread::sleep_for(600ms); // the line is gone for a while
            EXPECT_TRUE(dev.relayArmed()) << "kept while the line is gone";
        }
        EXPECT_FALSE(notices.find("line back", 0ms).has_value()) << "not back while it is gone";

        const auto back = Clock::now();
        if (c.opensAtOnce)
            tty.hostBack();
        else
            tty.plugIn();
        const auto backNotice = notices.find("line back after ", 5s);
        ASSERT_TRUE(backNotice.has_value());
        ASSERT_TRUE(tty.host().send({'T'}));
        EXPECT_TRUE(tty.host().next().has_value()) << "answers on the line that came back";
        const std::string kept = " s: kept the relay armed";
        const bool saysKept =
            backNotice->size() > kept.size() &&
            backNotice->compare(backNotice->size() - kept.size(), kept.size(), kept) == 0;
        EXPECT_EQ(saysKept, !c.powerLost) << *backNotice;

        if (c.powerLost) {
            EXPECT_FALSE(dev.relayArmed());
            EXPECT_FALSE(eventually([&] { return fired.count > 0; },
                                    std::chrono::duration_cast<std::chrono::milliseconds>(
                                        keptAlive + period + 500ms - Clock::now())))
                << "a relay disarmed by a power loss does not fire";
            continue;
        }
        EXPECT_TRUE(dev.relayArmed()) << "kept across the hang-up";
        ASSERT_TRUE(eventually([&] { return fired.count > 0; }, period + 5s)) << "and it fires";
        EXPECT_GE(firedAt - keptAlive, period) << "not before its period";
        EXPECT_LT(firedAt - back, period) << "at the deadline it had, not one restarted at the "
                                             "line's return";
        EXPECT_FALSE(dev.relayArmed());
    }
}

TEST(SimDevice, EventLogFileKeepsTenRecordsAndRefusesWhatIsNoRecord) {
    test::TempDir dir;
    std::string twelve;
    for (int k = 1; k <= 12; ++k)
        twelve += std::to_string(1000 * k) + (k % 2 ? " Reset\n" : " Power\n");
    const std::string full = dir.write("full.log", "# the device's log\n" + twelve);
    sim::EventLog log = sim::EventLog::fromFile(full);
    ASSERT_TRUE(log.ok()) << log.error();
    ASSERT_EQ(log.records().size(), sim::eventLogSlots);
    EXPECT_EQ(log.records().front().ts, 3000u) << "the oldest two dropped";
    EXPECT_EQ(log.records().front().value, 0);
    EXPECT_EQ(log.records().back().value, 1);

    ASSERT_TRUE(log.append({13000, 7}));
    const sim::EventLog reread = sim::EventLog::fromFile(full);
    ASSERT_EQ(reread.records().size(), sim::eventLogSlots);
    EXPECT_EQ(reread.records().front().ts, 4000u);
    EXPECT_EQ(reread.records().back().ts, 13000u);
    EXPECT_EQ(reread.records().back().value, 7) << "a kind without a name kept as its number";

    for (const char* bad : {"1000 Reboot\n", "Reset 1000\n", "0 Reset\n", "1000 Reset extra\n",
                            "99999999999 Reset\n"}) {
        const std::string path = dir.write("bad.log", std::string("1 Reset\n") + bad);
        const sim::EventLog refused = sim::EventLog::fromFile(path);
        EXPECT_FALSE(refused.ok()) << bad;
        EXPECT_NE(refused.error().find("bad.log:2:"), std::string::npos) << refused.error();
    }
}

TEST(SimDevice, ProgramServesATtyAndRunsItsRelayCommand) {
    test::TempDir dir;
    Host host;
    const std::string marker = dir.file("relay-ran");
    const std::string logFile = dir.file("device.log");
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const std::string command = "echo reset >> " + marker;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::execl(KELP6_SIM_PROGRAM, KELP6_SIM_PROGRAM, "--tty", host.pty.path.c_str(), "--log-file",
                logFile.c_str(), "--relay-after", "0.3", "--relay-command", command.c_str(),
                "--trace", nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    FILE* in = ::fdopen(out[0], "r");
    char line[256] = {};
    std::vector<std::string> lines;
    for (int k = 0; k < 2 && std::fgets(line, sizeof line, in); ++k) {
        if (k == 0) {
            ASSERT_TRUE(host.send({'U'}));
        }
        lines.emplace_back(line);
    }
    const bool ran = eventually([&] { return test::slurp(marker) == "reset\n"; }, 5s);
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::fclose(in);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], host.pty.path + "\n") << "prints the port it serves";
    EXPECT_NE(lines[1].find(" keep-alive\n"), std::string::npos) << "--trace: " << lines[1];
    EXPECT_TRUE(ran) << "the relay ran its command";
    EXPECT_NE(test::slurp(logFile).find(" Reset\n"), std::string::npos);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
