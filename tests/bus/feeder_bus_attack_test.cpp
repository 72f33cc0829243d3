// The feeder on the bus against a hostile local user: calls that carry descriptors, a forged
// sender, forged answers in polkit's name, names it must not take, properties it must not let be
// set, very large calls, and a bus that dies while calls wait. The bus's policy is the system
// bus's with the package's own rules where the attack depends on it, and the attacker is
// `nobody` (the tests run as root under CI).
#include "bus/feeder1.h"
#include "support/feeder_support.h"
#include "support/notify_socket.h"
#include "support/private_bus.h"
#include "support/stand_in_authority.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

using namespace kelp6;
using namespace kelp6::bus;
using namespace kelp6::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* readAction = "org.kelp6.feeder.read";
constexpr const char* controlAction = "org.kelp6.feeder.control";
constexpr uid_t nobody = 65534;
// The sanitizers' allocators keep freed memory and make every allocation slow: figures of
// resident memory, and the time 33 MB calls take, mean nothing under them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

bool needRoot() {
    if (::geteuid() == 0) return true;
    if (std::getenv("CI")) ADD_FAILURE() << "callers of other users need root";
    return false;
}

// As `uid`, in a process of its own: `count` answers in polkit's form, sent to the bus name
// `target` as replies to its calls numbered 1 to `count`. Exits 0 once all were sent.
int forgeAnswersAs(uid_t uid, const std::string& target, std::uint64_t count) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
            ::setresuid(uid, uid, uid) != 0)
            ::_exit(2);
        sd_bus* b = nullptr;
        if (sd_bus_open_system(&b) < 0) ::_exit(3);
        for (std::uint64_t cookie = 1; cookie <= count; ++cookie) {
            sd_bus_message* call = nullptr;
            sd_bus_message* answer = nullptr;
            if (sd_bus_message_new_method_call(
                    b, &call, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                    "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization") < 0 ||
                sd_bus_message_set_sender(call, target.c_str()) < 0 ||
                sd_bus_message_seal(call, cookie, 0) < 0 ||
                sd_bus_message_new_method_return(call, &answer) < 0 ||
                sd_bus_message_append(answer, "(bba{ss})", 1, 0, 0) < 0 ||
                sd_bus_send(b, answer, nullptr) < 0)
                ::_exit(4);
            sd_bus_message_unref(answer);
            sd_bus_message_unref(call);
            if (cookie % 500 == 0 && sd_bus_flush(b) < 0) ::_exit(5);
        }
        ::_exit(sd_bus_flush(b) < 0 ? 5 : 0);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether `p` is still running; it stays there to be waited for.
bool running(const Process& p) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(p.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

std::size_t openFiles(pid_t pid) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        ++n;
    return n;
}

std::size_t residentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
    return 0;
}

std::string ownerOf(sd_bus* b, const char* name) {
    sd_bus_creds* c = nullptr;
    const char* unique = nullptr;
    std::string out;
    if (sd_bus_get_name_creds(b, name, SD_BUS_CREDS_UNIQUE_NAME, &c) >= 0 &&
        sd_bus_creds_get_unique_name(c, &unique) >= 0)
        out = unique;
    sd_bus_creds_unref(c);
    return out;
}

std::string commandsSeen(const sim::SimDevice& dev) {
    std::string letters;
    for (const auto& r : dev.received())
        if (r.payload.size() == 1 && r.payload[0] != 'U') letters += char(r.payload[0]);
    return letters;
}

// A bus in a folder every user reaches, a stand-in polkit, the simulated device and a feeder
// with a health check that opens a file (the application's heartbeat) and systemd's watchdog.
struct Attack : testing::Test {
    explicit Attack(const std::string& policy = {}) : bus(sharedSocket(dir), policy) {}
    static std::string sharedSocket(const TempDir& dir) {
        ::chmod(dir.path.c_str(), 0755); // other users reach the bus's socket in it
        return dir.file("bus");
    }
    void SetUp() override {
        if (!bus.ok()) {
            if (std::getenv("CI")) FAIL() << "dbus-daemon could not start";
            GTEST_SKIP() << "dbus-daemon could not start";
        }
        ASSERT_TRUE(polkit.ok());
    }
    void startFeeder() {
        std::filesystem::create_directories(dir.file("state"));
        dir.write("health.toml", heartbeatConfig(beat));
        app = std::make_unique<Heartbeat>(beat);
        feeder = std::make_unique<Feeder>(
            dir, dev.path(), std::vector<std::string>{},
            std::vector<std::string>{notify.env(), "WATCHDOG_USEC=600000"});
        // On the bus, and connected to its device.
        ASSERT_TRUE(eventually(
            [&] {
                int on = 0;
                return sd_bus_get_property_trivial(root, feederBaseName, feederObjectPath,
                                                   feederInterface, "Connected", nullptr, 'b',
                                                   &on) >= 0 &&
                       on;
            },
            10s))
            << feeder->stderrText();
        up = std::chrono::steady_clock::now();
    }
    // The feeding and its watchdog went on since now, and no check failed.
    // The feeding and its watchdog went on through the attack, and no check failed; the longest
    // gaps between keep-alives and between WATCHDOG=1 since the feeder was up are printed.
    void expectGuarded(const char* what) {
        const std::size_t fed = keepAlives(dev);
        const std::size_t pings = watchdogPings();
        EXPECT_TRUE(eventually([&] { return keepAlives(dev) >= fed + 5; })) << what;
        EXPECT_TRUE(eventually([&] { return watchdogPings() >= pings + 2; })) << what;
        EXPECT_EQ(reason(dir), "unknown") << what << ": " << feeder->stderrText();
        EXPECT_EQ(feeder->stderrText().find("Stopping the feeding"), std::string::npos) << what;
        using Ms = std::chrono::milliseconds;
        const auto longest = [&](auto&& times) {
            Ms gap{0};
            for (std::size_t k = 1; k < times.size(); ++k)
                gap = std::max(gap, std::chrono::duration_cast<Ms>(times[k] - times[k - 1]));
            return static_cast<long long>(gap.count());
        };
        std::vector<std::chrono::steady_clock::time_point> fedAt, pingedAt;
        for (const auto& r : dev.received())
            if (r.payload == Bytes{'U'} && r.at >= up) fedAt.push_back(r.at);
        for (const auto& note : notify.notes())
            if (note.text.find("WATCHDOG=1") != std::string::npos && note.at >= up)
                pingedAt.push_back(note.at);
        std::printf("%s: longest keep-alive gap %lld ms (period 50 ms), longest WATCHDOG=1 gap "
                    "%lld ms (WATCHDOG_USEC 600 ms)\n",
                    what, longest(fedAt), longest(pingedAt));
    }
    std::size_t watchdogPings() {
        std::size_t n = 0;
        for (const auto& note : notify.notes())
            n += note.text.find("WATCHDOG=1") != std::string::npos;
        return n;
    }
    ~Attack() override {
        if (root) sd_bus_flush_close_unref(root);
    }

    TempDir dir;
    PrivateBus bus;
    StandInAuthority polkit;
    sim::SimDevice dev;
    NotifySocket notify{dir.file("notify")};
    std::string beat = dir.write("heartbeat", "");
    std::unique_ptr<Heartbeat> app;
    std::unique_ptr<Feeder> feeder;
    std::chrono::steady_clock::time_point up; // the feeder on the bus and its device
    sd_bus* root = [] {
        sd_bus* b = nullptr;
        sd_bus_open_system(&b);
        return b;
    }();
};

struct AttackOnTheSystemPolicy : Attack {
    AttackOnTheSystemPolicy()
        : Attack(systemLikePolicy(KELP6_SOURCE_DIR "/packaging/dbus/org.kelp6.Feeder.conf")) {}
};

} // namespace

// 64 calls over 8 connections, each with 16 descriptors, while polkit keeps every question
// waiting: the bus refuses them (the feeder takes no descriptors), the feeder's descriptors stay
// where they were, and its checks, keep-alives and watchdog go on.
TEST_F(Attack, CallsCarryingDescriptorsLeaveTheFeedersFilesAlone) {
    polkit.hold();
    startFeeder();
    ASSERT_TRUE(eventually([&] { return keepAlives(dev) >= 3; }));
    const std::size_t before = openFiles(feeder->pid);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::atomic<int> refused{0};
    std::vector<sd_bus*> conns;
    for (int c = 0; c < 8; ++c) {
        sd_bus* b = nullptr;
        ASSERT_GE(sd_bus_open_system(&b), 0);
        conns.push_back(b);
        for (int k = 0; k < 8; ++k) {
            sd_bus_message* call = nullptr;
            ASSERT_GE(sd_bus_message_new_method_call(b, &call, feederBaseName, feederObjectPath,
                                                     feederInterface, "Temperature"),
                      0);
            for (int d = 0; d < 16; ++d)
                sd_bus_message_append_basic(call, 'h', &fds[d % 2]);
            sd_bus_call_async(
                b, nullptr, call,
                [](sd_bus_message* m, void* n, sd_bus_error*) {
                    if (sd_bus_message_is_method_error(m,
                                                       "org.freedesktop.DBus.Error.NotSupported"))
                        ++*static_cast<std::atomic<int>*>(n);
                    return 0;
                },
                &refused, 30'000'000);
            sd_bus_message_unref(call);
        }
    }
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_TRUE(eventually([&] {
        for (sd_bus* b : conns)
            while (sd_bus_process(b, nullptr) > 0) {
            }
        return refused.load() == 64;
    })) << refused.load()
        << " of 64 refused";
    EXPECT_LE(openFiles(feeder->pid), before + 1); // a check's file may be open at that moment
    std::printf("the feeder's open files: %zu before, %zu after\n", before, openFiles(feeder->pid));
    EXPECT_TRUE(polkit.asked().empty()) << "no such call reached polkit";
    expectGuarded("after the calls with descriptors");
    for (sd_bus* b : conns)
        sd_bus_flush_close_unref(b);
    polkit.release();
}

// The bus, not the caller, says who sent a call: a sender written into the message is replaced,
// and polkit is asked about the caller's own connection.
TEST_F(Attack, AForgedSenderIsReplacedByTheBus) {
    polkit.allow(readAction);
    startFeeder();
    sd_bus* b = nullptr;
    ASSERT_GE(sd_bus_open_system(&b), 0);
    const char* me = nullptr;
    ASSERT_GE(sd_bus_get_unique_name(b, &me), 0);
    sd_bus_message* call = nullptr;
    ASSERT_GE(sd_bus_message_new_method_call(b, &call, feederBaseName, feederObjectPath,
                                             feederInterface, "Temperature"),
              0);
    ASSERT_GE(sd_bus_message_set_sender(call, ownerOf(root, "org.freedesktop.PolicyKit1").c_str()),
              0);
    sd_bus_error e = SD_BUS_ERROR_NULL;
    EXPECT_GE(sd_bus_call(b, call, 10'000'000, &e, nullptr), 0) << (e.message ? e.message : "");
    ASSERT_EQ(polkit.asked().size(), 1u);
    EXPECT_EQ(polkit.asked()[0].subject, me);
    sd_bus_error_free(&e);
    sd_bus_message_unref(call);
    sd_bus_flush_close_unref(b);
}

// No property of the feeder can be set, by anyone.
TEST_F(Attack, ItsPropertiesRefuseSet) {
    startFeeder();
    const struct {
        const char* name;
        char type;
    } properties[] = {{"Port", 's'},
                      {"Serial", 's'},
                      {"LastReset", 's'},
                      {"Status", 's'},
                      {"State", 's'},
                      {"Connected", 'b'},
                      {"Feeding", 'b'},
                      {"DryRun", 'b'},
                      {"LastKeepAliveAnswer", 't'},
                      {"LastTemperatureTime", 't'},
                      {"LastTemperature", 'd'}};
    for (const auto& p : properties) {
        sd_bus_error e = SD_BUS_ERROR_NULL;
        const char sig[2] = {p.type, 0};
        int r = 0;
        if (p.type == 's')
            r = sd_bus_set_property(root, feederBaseName, feederObjectPath, feederInterface, p.name,
                                    &e, sig, "x");
        else if (p.type == 'd')
            r = sd_bus_set_property(root, feederBaseName, feederObjectPath, feederInterface, p.name,
                                    &e, sig, 1.0);
        else if (p.type == 't')
            r = sd_bus_set_property(root, feederBaseName, feederObjectPath, feederInterface, p.name,
                                    &e, sig, std::uint64_t{1});
        else
            r = sd_bus_set_property(root, feederBaseName, feederObjectPath, feederInterface, p.name,
                                    &e, sig, 1);
        EXPECT_LT(r, 0) << p.name;
        EXPECT_STREQ(e.name, "org.freedesktop.DBus.Error.PropertyReadOnly") << p.name;
        sd_bus_error_free(&e);
    }
}

// Very large calls (arguments where the method takes none) are refused, and the memory they took
// goes back: the feeder's resident size returns under 20 MB within seconds.
TEST_F(Attack, VeryLargeCallsLeaveNoLastingGrowth) {
    if (sanitized) GTEST_SKIP() << "resident memory means nothing under a sanitizer";
    startFeeder();
    ASSERT_TRUE(eventually([&] { return keepAlives(dev) >= 3; }));
    const std::size_t before = residentKiB(feeder->pid);
    const std::string big(33'000'000, 'x');
    // Each call is answered: refused (InvalidArgs), or anything else. Their time-out is long, as
    // the bus daemon takes its time over 600 MB on a busy machine.
    struct Answers {
        std::atomic<int> all{0}, refused{0};
    } answers;
    std::vector<sd_bus*> conns;
    for (int c = 0; c < 6; ++c) {
        sd_bus* b = nullptr;
        ASSERT_GE(sd_bus_open_system(&b), 0);
        conns.push_back(b);
        for (int k = 0; k < 3; ++k) {
            sd_bus_message* m = nullptr;
            ASSERT_GE(sd_bus_message_new_method_call(b, &m, feederBaseName, feederObjectPath,
                                                     feederInterface, "Temperature"),
                      0);
            ASSERT_GE(sd_bus_message_append(m, "s", big.c_str()), 0);
            sd_bus_call_async(
                b, nullptr, m,
                [](sd_bus_message* reply, void* a, sd_bus_error*) {
                    auto* n = static_cast<Answers*>(a);
                    if (sd_bus_message_is_method_error(reply,
                                                       "org.freedesktop.DBus.Error.InvalidArgs"))
                        ++n->refused;
                    ++n->all;
                    return 0;
                },
                &answers, 180'000'000);
            sd_bus_message_unref(m);
        }
    }
    EXPECT_TRUE(eventually(
        [&] {
            for (sd_bus* b : conns) {
                while (sd_bus_process(b, nullptr) > 0) {
                }
                sd_bus_wait(b, 10'000);
            }
            return answers.all.load() == 18;
        },
        200s))
        << answers.all.load() << " of 18 answered";
    EXPECT_EQ(answers.refused.load(), 18) << "refused as invalid";
    for (sd_bus* b : conns)
        sd_bus_flush_close_unref(b);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually([&] { return residentKiB(feeder->pid) < 20 * 1024; }, 10s))
        << residentKiB(feeder->pid) << " KiB resident";
    std::printf("resident: %zu KiB before, %zu KiB %lld ms after the last answer\n", before,
                residentKiB(feeder->pid),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - t0)
                                           .count()));
    expectGuarded("after the large calls");
}

// Subscribers to the feeder's signals that never read them: the bus daemon holds what waits for
// each of them, and the feeder neither grows nor slows.
TEST_F(Attack, SubscribersThatNeverReadCostTheFeederNothing) {
    polkit.allow(readAction);
    startFeeder();
    ASSERT_TRUE(eventually([&] { return keepAlives(dev) >= 3; }));
    const std::size_t before = residentKiB(feeder->pid);
    std::vector<sd_bus*> idle;
    for (int c = 0; c < 8; ++c) {
        sd_bus* b = nullptr;
        ASSERT_GE(sd_bus_open_system(&b), 0);
        ASSERT_GE(sd_bus_add_match(b, nullptr, "type='signal',sender='org.kelp6.Feeder'", nullptr,
                                   nullptr),
                  0);
        idle.push_back(b);
    }
    // Reports for them all: one per keep-alive answer and one per command's answer.
    int answered = 0;
    for (int k = 0; k < 100; ++k)
        answered += sd_bus_call_method(root, feederBaseName, feederObjectPath, feederInterface,
                                       "Temperature", nullptr, nullptr, "") >= 0;
    EXPECT_EQ(answered, 100);
    expectGuarded("with subscribers that never read");
    if (!sanitized) {
        EXPECT_LT(residentKiB(feeder->pid), before + 1024) << before << " KiB before";
    }
    for (sd_bus* b : idle)
        sd_bus_close_unref(b);
}

// A bus that dies with commands waiting for polkit: nothing reaches the device but keep-alives,
// then or later.
TEST_F(Attack, ABusKilledWithCallsWaitingSendsNothingToTheDevice) {
    polkit.allow(controlAction);
    polkit.hold();
    startFeeder();
    for (const char* method : {"ResetTest", "PowerTest", "StopTimer", "Reinit"})
        sd_bus_call_method_async(root, nullptr, feederBaseName, feederObjectPath, feederInterface,
                                 method, nullptr, nullptr, "");
    sd_bus_flush(root);
    ASSERT_TRUE(eventually([&] { return polkit.asked().size() == 4; }));
    ASSERT_EQ(::kill(bus.pid(), SIGKILL), 0);
    polkit.release();
    const std::size_t fed = keepAlives(dev);
    EXPECT_TRUE(eventually([&] { return keepAlives(dev) >= fed + 20; }));
    EXPECT_EQ(commandsSeen(dev).find_first_of("RPSE"), std::string::npos)
        << "the device got " << commandsSeen(dev);
    EXPECT_EQ(reason(dir), "unknown") << feeder->stderrText();
}

// Under the system bus's policy with the package's rules: another user cannot take the feeders'
// names, and cannot answer the feeder in polkit's place, not even guessing every serial number
// of its calls: the answers are refused by the bus, the command waits for polkit's own.
TEST_F(AttackOnTheSystemPolicy, AnotherUserTakesNoNameAndForgesNoAnswer) {
    if (!needRoot()) GTEST_SKIP() << "callers of other users need root";
    polkit.holdAllButRoot();
    polkit.allow(readAction);
    startFeeder();
    for (const std::string& name : {std::string(feederBaseName), feederBusName("KELP6X")}) {
        const Result own =
            runToEnd("/usr/bin/setpriv",
                     {"--reuid=65534", "--regid=65534", "--clear-groups", "dbus-send", "--system",
                      "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                      "org.freedesktop.DBus.RequestName", "string:" + name, "uint32:0"});
        EXPECT_NE(own.status, 0) << name << ": " << own.out;
        EXPECT_NE(own.err.find("AccessDenied"), std::string::npos) << name << ": " << own.err;
    }
    // nobody may call the feeder (the package's rules let anyone): its reset test waits for
    // polkit, which leaves every user's question but root's unanswered.
    Process waiting("/usr/bin/setpriv",
                    {"--reuid=65534", "--regid=65534", "--clear-groups", "busctl", "--system",
                     "call", "--timeout=60", feederBaseName, feederObjectPath, feederInterface,
                     "ResetTest"},
                    dir.path);
    ASSERT_TRUE(eventually([&] { return polkit.asked().size() == 1; }, 10s))
        << waiting.stderrText();

    const std::string target = ownerOf(root, feederBaseName);
    ASSERT_FALSE(target.empty());
    EXPECT_EQ(forgeAnswersAs(nobody, target, 4999), 0) << "the answers were sent";
    const std::size_t fed = keepAlives(dev);
    EXPECT_TRUE(eventually([&] { return keepAlives(dev) >= fed + 10; }));
    EXPECT_TRUE(running(waiting)) << "still waiting for polkit: " << waiting.stderrText();
    EXPECT_EQ(commandsSeen(dev).find('R'), std::string::npos) << commandsSeen(dev);
    // polkit's own answer (no) is taken.
    polkit.release();
    EXPECT_EQ(waiting.wait(10s), 1) << waiting.stdoutText();
    EXPECT_NE(waiting.stderrText().find("Access denied"), std::string::npos)
        << waiting.stderrText();
    EXPECT_EQ(commandsSeen(dev).find('R'), std::string::npos) << commandsSeen(dev);
}
