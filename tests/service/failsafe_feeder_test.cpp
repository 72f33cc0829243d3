// The feeder against the faults real servers have, as an admin would meet them: a disk whose
// fsync and rename hang, files planted where the feeder reads, a mistake in the configuration,
// a kill after a trip, two feeders on one state folder, and the maintenance switch.
#include "support/feeder_support.h"
#include "support/notify_socket.h"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

using namespace kelp6;
using namespace kelp6::test;
using namespace std::chrono_literals;

namespace {

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The feeder strace started: the child of `parent` that runs kelp6ctl.
pid_t childOf(pid_t parent) {
    pid_t found = 0;
    eventually([&] {
        std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                         "/children");
        for (pid_t child = 0; in >> child;) {
            std::error_code ec;
            const auto exe =
                std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", ec);
            if (!ec && exe.filename() == "kelp6ctl") found = child;
        }
        return found > 0;
    });
    return found;
}

// Plants `kind` at `path`: what a user who can write to the folder could put there.
void plant(const std::string& kind, const std::string& path) {
    std::filesystem::remove_all(path);
    if (kind == "fifo") {
        ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    } else if (kind == "socket") {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
        ::close(fd); // the name stays, with nobody listening
    } else if (kind == "folder") {
        std::filesystem::create_directories(path);
    } else if (kind == "device") {
        std::filesystem::create_symlink("/dev/null", path);
    } else {
        std::filesystem::create_symlink(path + ".nowhere", path);
    }
}

} // namespace

// Every fsync and rename takes 40 s. The trip still stops the keep-alives at once, and the
// loop that pings systemd keeps its period through a reconnect, a reload and the trip.
TEST(FailSafeFeeder, AHungDiskHoldsUpNeitherTheTripNorTheWatchdog) {
    const char* strace = "/usr/bin/strace";
    ASSERT_TRUE(std::filesystem::exists(strace)) << "scripts/setup installs strace";
    TempDir dir;
    std::filesystem::create_directories(dir.file("state"));
    const std::string beat = dir.write("heartbeat", "");
    dir.write("health.toml", heartbeatConfig(beat));
    sim::SimDevice dev(dir.file("kelp6"));
    NotifySocket systemd(dir.file("notify"));
    ASSERT_TRUE(systemd.ok());
    auto app = std::make_unique<Heartbeat>(beat);

    std::vector<std::string> args = {"-f",
                                     "--seccomp-bpf",
                                     "-o",
                                     "/dev/null",
                                     "-e",
                                     "trace=fsync,fdatasync,rename,renameat,renameat2",
                                     "-e",
                                     "inject=fsync,fdatasync,rename,renameat,renameat2:delay_enter="
                                     "40000000",
                                     KELP6CTL_PROGRAM};
    for (const std::string& a : Feeder::args(dir, dir.file("kelp6"), {"--reconnect-poll-ms", "50"}))
        args.push_back(a);
    Process traced(strace, args, dir.path, {systemd.env(), "WATCHDOG_USEC=400000"});
    const pid_t feeder = childOf(traced.pid);
    ASSERT_GT(feeder, 0);
    // Killing strace would leave the feeder running: it is killed itself, whatever happens.
    const std::unique_ptr<void, std::function<void(void*)>> killFeeder(
        &traced, [feeder](void*) { ::kill(feeder, SIGKILL); });
    // Every wait below also collects the pings, each stamped as it arrives.
    const auto watching = [&](auto pred, std::chrono::milliseconds timeout = 10s) {
        return eventually(
            [&] {
                systemd.notes();
                return pred();
            },
            timeout);
    };
    ASSERT_TRUE(watching([&] { return keepAlives(dev) >= 5; })) << traced.stderrText();

    dev.replug(); // a reconnect: the device's log is read, its latest event stored
    const std::size_t beforeReplug = keepAlives(dev);
    ASSERT_TRUE(watching([&] { return keepAlives(dev) >= beforeReplug + 5; }));
    ::kill(feeder, SIGHUP); // a reload: the last good configuration is stored
    ASSERT_TRUE(watching([&] {
        return traced.stderrText().find("Health configuration reloaded") != std::string::npos;
    })) << traced.stderrText();

    app->stop(); // wedged: the trip's reason is stored while the disk hangs
    ASSERT_TRUE(watching(
        [&] { return traced.stderrText().find("Stopping the feeding") != std::string::npos; }));
    const std::size_t atTrip = keepAlives(dev);
    // The disk does hang: not even the reason written at the start is in place yet (its fsync
    // and its rename wait 40 s each).
    EXPECT_FALSE(std::filesystem::exists(dir.file("state/reset-reason.json")))
        << reason(dir) << "\n"
        << traced.stderrText();
    // Twenty keep-alive periods, each of which would have sent one.
    ASSERT_FALSE(watching([&] { return keepAlives(dev) > atTrip + 1; }, 1s));
    ASSERT_TRUE(
        watching([&] { return systemd.last("STATUS=").find("Withholding") != std::string::npos; }));

    std::vector<NotifySocket::Clock::time_point> pings;
    for (const auto& n : systemd.notes())
        if (n.text.find("WATCHDOG=1") != std::string::npos) pings.push_back(n.at);
    ASSERT_GE(pings.size(), 10u);
    std::chrono::milliseconds longest{0};
    for (std::size_t k = 1; k < pings.size(); ++k)
        longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        pings[k] - pings[k - 1]));
    // The period is 200 ms; a disk wait would show as a gap of 40 s.
    EXPECT_LT(longest, 5s) << "the longest gap between WATCHDOG=1 pings";
    std::printf("longest WATCHDOG gap with a hung disk: %lld ms; keep-alives after the trip: %zu\n",
                static_cast<long long>(longest.count()), keepAlives(dev) - atTrip);
}

// A FIFO, a socket, a folder, a device node or a dangling link at any name the feeder reads
// never stops it: it is said once, taken as missing, and the device is fed.
TEST(FailSafeFeeder, APlantedFileAtAnyNameIsSaidOnceAndTheFeederFeeds) {
    const char* names[] = {"inhibit",
                           "state/reset-reason.json",
                           "state/last-reset.json",
                           "state/device-event.json",
                           "state/feeder.lock",
                           "state/health-last-good.toml",
                           "health.toml"};
    const char* kinds[] = {"fifo", "socket", "folder", "device", "dangling link"};
    for (const char* name : names) {
        for (const char* kind : kinds) {
            TempDir dir;
            std::filesystem::create_directories(dir.file("state"));
            const std::string beat = dir.write("heartbeat", "");
            Heartbeat app(beat);
            dir.write("health.toml", heartbeatConfig(beat, dir.file("inhibit")));
            plant(kind, dir.file(name));
            sim::SimDevice dev;
            Feeder feeder(dir, dev.path());
            const std::string what = std::string(name) + " as a " + kind;
            EXPECT_TRUE(eventually([&] { return keepAlives(dev) >= 3; })) << what << "\n"
                                                                          << feeder.stderrText();
            feeder.signal(SIGTERM);
            EXPECT_EQ(feeder.wait(), 0) << what;
            const std::string log = feeder.stderrText();
            EXPECT_LE(occurrences(log, dir.file(name) + ":"), 1u) << what << "\n" << log;
            // What is read at the start, or at each check, is said; a name that is only written
            // is replaced, and one that is missing is no news.
            const bool read = std::string(kind) != "dangling link" &&
                              std::string(name) != "state/device-event.json" &&
                              std::string(name) != "state/health-last-good.toml";
            if (read) {
                EXPECT_EQ(occurrences(log, dir.file(name)), 1u) << what << "\n" << log;
            }
            EXPECT_EQ(reason(dir), "stopped") << what << ": the reason is still kept\n" << log;
            // Each name in the state folder is written: what was planted there is replaced by a
            // file of the feeder's own, never written through. A rename cannot replace a folder,
            // so one at a name that is only written stays as it was, empty.
            if (std::string(name).rfind("state/", 0) == 0) {
                struct stat st {};
                EXPECT_EQ(::lstat(dir.file(name).c_str(), &st), 0) << what;
                if (std::string(kind) == "folder" && !read) {
                    EXPECT_TRUE(S_ISDIR(st.st_mode)) << what << ": mode " << std::oct << st.st_mode;
                    EXPECT_TRUE(std::filesystem::is_empty(dir.file(name))) << what;
                } else {
                    EXPECT_TRUE(S_ISREG(st.st_mode)) << what << ": mode " << std::oct << st.st_mode;
                }
            }
        }
    }
}

// A mistake in the configuration at the start: the device is fed with the last good one, or
// without checks, the mistake is said with its place, and the figures say so.
TEST(FailSafeFeeder, AConfigurationMistakeAtTheStartFeedsWithTheLastGoodOne) {
    TempDir dir;
    const std::string beat = dir.write("heartbeat", "");
    auto app = std::make_unique<Heartbeat>(beat);
    NotifySocket systemd(dir.file("notify"));
    sim::SimDevice dev;

    dir.write("health.toml", "[defaults]\ninterval = 10\n");
    auto feeder = std::make_unique<Feeder>(dir, dev.path(), std::vector<std::string>{},
                                           std::vector<std::string>{systemd.env()});
    EXPECT_TRUE(eventually([&] { return keepAlives(dev) >= 3; })) << feeder->stderrText();
    EXPECT_NE(feeder->stderrText().find("health.toml:2:12: "), std::string::npos);
    EXPECT_NE(feeder->stderrText().find("feeding with no health checks"), std::string::npos);
    EXPECT_TRUE(eventually([&] {
        return systemd.last("STATUS=").find("no health checks, " + dir.file("health.toml") +
                                            " has a mistake") != std::string::npos;
    })) << systemd.last("STATUS=");
    EXPECT_TRUE(eventually([&] {
        return hasSample(slurp(dir.file("kelp6.prom")), "kelp6_health_config_ok", {}, "0");
    })) << slurp(dir.file("kelp6.prom"));
    feeder->signal(SIGTERM);
    EXPECT_EQ(feeder->wait(), 0);

    // A good file is kept as the last good one ...
    dir.write("health.toml", heartbeatConfig(beat));
    feeder = std::make_unique<Feeder>(dir, dev.path());
    EXPECT_TRUE(eventually([&] {
        return hasSample(slurp(dir.file("kelp6.prom")), "kelp6_health_check_ok", {}, "1");
    }));
    feeder->signal(SIGTERM);
    EXPECT_EQ(feeder->wait(), 0);
    // ... and is in force when the file can no longer be read: its check still trips.
    std::filesystem::remove(dir.file("health.toml"));
    std::filesystem::create_directory(dir.file("health.toml"));
    feeder = std::make_unique<Feeder>(dir, dev.path());
    ASSERT_TRUE(eventually([&] {
        return feeder->stderrText().find("Health checks: 1 from " +
                                         dir.file("state/health-last-good.toml")) !=
               std::string::npos;
    })) << feeder->stderrText();
    app->stop();
    EXPECT_TRUE(eventually([&] { return reason(dir) == "check failed"; })) << feeder->stderrText();
    feeder->signal(SIGTERM);
    EXPECT_EQ(feeder->wait(), 0);
}

// Only an admin cancels a trip: after a kill the next run of the same boot starts withheld;
// kelp6ctl inhibit ends it.
TEST(FailSafeFeeder, AKillAfterATripDoesNotCancelItAndAnInhibitDoes) {
    TempDir dir;
    const std::string beat = dir.write("heartbeat", ""); // never touched: failing from the start
    std::filesystem::last_write_time(beat, std::filesystem::file_time_type::clock::now() - 1h);
    dir.write("health.toml", heartbeatConfig(beat, dir.file("inhibit")));
    sim::SimDevice dev;
    NotifySocket systemd(dir.file("notify"));
    auto feeder = std::make_unique<Feeder>(dir, dev.path());
    ASSERT_TRUE(eventually([&] { return reason(dir) == "check failed"; })) << feeder->stderrText();
    feeder->signal(SIGKILL); // an OOM kill, an abort, systemd's watchdog
    feeder->wait();

    Heartbeat app(beat); // healthy again, but nobody cancelled the trip
    const std::size_t fed = keepAlives(dev);
    const std::size_t logsAsked = dev.received().size();
    feeder = std::make_unique<Feeder>(dir, dev.path(), std::vector<std::string>{},
                                      std::vector<std::string>{systemd.env()});
    // Connected (it reads the device's log at connect), and not one keep-alive.
    ASSERT_TRUE(eventually([&] { return dev.received().size() > logsAsked; }));
    EXPECT_TRUE(eventually(
        [&] { return systemd.last("STATUS=").find("Withholding") != std::string::npos; }));
    EXPECT_TRUE(eventually(
        [&] { return hasSample(slurp(dir.file("kelp6.prom")), "kelp6_feeding", {}, "0"); }));
    EXPECT_NE(feeder->stderrText().find("tripped earlier in this boot"), std::string::npos)
        << feeder->stderrText();
    EXPECT_FALSE(eventually([&] { return keepAlives(dev) > fed; }, 500ms));

    const Result inhibit =
        runToEnd(KELP6CTL_PROGRAM, {"inhibit", "--config", dir.file("health.toml"), "--for", "1h"});
    ASSERT_EQ(inhibit.status, 0) << inhibit.err;
    EXPECT_TRUE(eventually([&] { return keepAlives(dev) >= fed + 3; })) << feeder->stderrText();
    EXPECT_TRUE(eventually([&] {
        return slurp(dir.file("state/reset-reason.json")).find("\"cancelled\":\"inhibit\"") !=
               std::string::npos;
    }));
    feeder->signal(SIGTERM);
    EXPECT_EQ(feeder->wait(), 0);
}

// A second feeder on a folder another one holds keeps nothing there, and feeds its own device.
TEST(FailSafeFeeder, ASecondFeederOnTheSameStateFolderLeavesTheFirstOnesReason) {
    TempDir dir;
    const std::string beat = dir.write("heartbeat", "");
    std::filesystem::last_write_time(beat, std::filesystem::file_time_type::clock::now() - 1h);
    dir.write("health.toml", heartbeatConfig(beat));
    sim::SimDevice a, b;
    Feeder first(dir, a.path());
    ASSERT_TRUE(eventually([&] { return reason(dir) == "check failed"; })) << first.stderrText();

    Feeder second(dir, b.path(), {"--dry-run"}); // it would trip too: only logged
    EXPECT_TRUE(eventually([&] { return keepAlives(b) >= 3; })) << second.stderrText();
    EXPECT_NE(second.stderrText().find("another feeder keeps its reset reason there"),
              std::string::npos)
        << second.stderrText();
    second.signal(SIGTERM);
    EXPECT_EQ(second.wait(), 0);
    EXPECT_EQ(reason(dir), "check failed") << "the first one's reason stays";
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(), 0);
}

// kelp6ctl inhibit without --config writes the file the installed configuration names.
TEST(FailSafeFeeder, InhibitWithoutConfigUsesTheInstalledConfiguration) {
    TempDir dir;
    dir.write("installed.toml", "[defaults]\ninhibit_file = \"" + dir.file("run/inhibit") + "\"\n");
    const Result r = runToEnd(KELP6CTL_PROGRAM, {"inhibit", "--installed-config",
                                                 dir.file("installed.toml"), "--for", "10m"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::filesystem::exists(dir.file("run/inhibit"))) << r.out;
}
