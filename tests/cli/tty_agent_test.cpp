// kelp6ctl's own authentication agent: on a terminal, a user other than root running a command
// that changes the guard gets pkttyagent started for its session, and polkit is let ask
// for a password; anywhere else no agent is started and polkit is not let ask. pkttyagent is
// played by a script found first in PATH, which records how it was started and registers at
// once, or never.
#include "bus/bus_client.h"
#include "bus/feeder1.h"
#include "sim.h"
#include "support/eventually.h"
#include "support/private_bus.h"
#include "support/process.h"
#include "support/stand_in_authority.h"
#include "support/temp_dir.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kelp6;
using namespace std::chrono_literals;
using test::TempDir;

namespace {

// A pseudo-terminal, whose far end a verb takes as its standard input.
struct Terminal {
    Terminal() : master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0)
            path = ::ptsname(master);
    }
    ~Terminal() {
        if (master >= 0) ::close(master);
    }
    int master;
    std::string path;
};

// pkttyagent as kelp6ctl sees it: records its arguments and its pid, then closes the notify
// descriptor (it has registered) and runs until it is ended; in a folder named "never" it never
// registers, in one named "refused" it ends at once, as when polkit will not have it.
const char* const fakeAgent = R"sh(#!/bin/sh
PATH=/usr/bin:/bin
here=$(dirname "$0")
echo "$*" > "$here/../seen/args"
echo $$ > "$here/../seen/pid"
while [ $# -gt 0 ]; do
    [ "$1" = --notify-fd ] && fd=$2
    shift
done
case $(basename "$here") in
refused) exit 127 ;;
never) ;;
*) eval "exec $fd>&-" ;;
esac
exec sleep 600
)sh";

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

} // namespace

TEST(TtyAgent, OnATerminalAControlVerbStartsOneAndElsewhereNone) {
    TempDir dir;
    ::chmod(dir.path.c_str(), 0755); // the other user reaches the bus's socket and the scripts
    test::PrivateBus bus(dir.file("bus"));
    if (!bus.ok()) {
        if (std::getenv("CI")) FAIL() << "dbus-daemon could not start";
        GTEST_SKIP() << "dbus-daemon could not start";
    }
    for (const char* kind : {"registers", "never", "refused"}) {
        const std::string script = dir.write(std::string(kind) + "/pkttyagent", fakeAgent);
        ::chmod(script.c_str(), 0755);
        ::chmod(dir.file(kind).c_str(), 0755);
    }
    std::filesystem::create_directories(dir.file("none"));
    std::filesystem::create_directories(dir.file("seen"));
    ::chmod(dir.file("none").c_str(), 0755);
    ::chmod(dir.file("seen").c_str(), 0777); // the agent writes there as the verb's user
    test::StandInAuthority polkit;
    ASSERT_TRUE(polkit.ok());
    polkit.allow("org.kelp6.feeder.control");
    sim::SimDevice dev;
    test::Process feeder(
        KELP6CTL_PROGRAM,
        {"run", "--port", dev.path(), "--state-dir", dir.file("state"), "--keep-alive-ms", "100"},
        dir.path);
    ASSERT_TRUE(eventually([&] {
        bus::BusError error;
        const auto s = bus::feederState(bus::feederBaseName, error);
        return s && s->connected;
    })) << feeder.stderrText();
    Terminal terminal;
    ASSERT_FALSE(terminal.path.empty());
    const bool root = ::geteuid() == 0;

    const std::string noAgent = "no authentication agent could be started";
    const struct {
        const char* what;
        const char* agents; // PATH: pkttyagent there registers, never does, ends, or is missing
        bool onTerminal;
        bool asRoot;
        bool started;         // an agent was started for the verb
        std::uint32_t mayAsk; // polkit's flag: it may ask for a password
        bool saysNoAgent;
    } cases[] = {
        {"on a terminal", "registers", true, false, true, 1, false},
        {"an agent that never registers", "never", true, false, true, 0, true},
        {"an agent polkit will not have", "refused", true, false, true, 0, true},
        {"no pkttyagent", "none", true, false, false, 0, true},
        {"not on a terminal", "registers", false, false, false, 0, false},
        {"root on a terminal", "registers", true, true, false, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.asRoot && !root) continue; // only root runs as root
        std::filesystem::remove(dir.file("seen/args"));
        std::filesystem::remove(dir.file("seen/pid"));
        dev.clearReceived();
        const std::size_t asked = polkit.asked().size();
        // A user other than root: the test's own, or nobody when the test runs as root.
        const bool asNobody = root && !c.asRoot;
        test::Process verb(
            asNobody ? "/usr/bin/setpriv" : KELP6CTL_PROGRAM,
            asNobody ? std::vector<std::string>{"--reuid=65534", "--regid=65534", "--clear-groups",
                                                KELP6CTL_PROGRAM, "reinit"}
                     : std::vector<std::string>{"reinit"},
            dir.path, {"PATH=" + dir.file(c.agents), "KELP6CTL_BUS_DEADLINE_MS=2000"},
            c.onTerminal ? terminal.path : "/dev/null");
        EXPECT_EQ(verb.wait(10s), 0) << verb.stderrText();
        const std::string err = verb.stderrText();
        EXPECT_EQ(occurrences(err, noAgent), c.saysNoAgent ? 1u : 0u) << err;

        const std::string seen = test::slurp(dir.file("seen/args"));
        EXPECT_EQ(!seen.empty(), c.started) << seen;
        if (!seen.empty()) {
            // For the verb's session, as systemctl starts it.
            EXPECT_TRUE(std::regex_match(seen, std::regex("--notify-fd [0-9]+ --fallback\n")))
                << seen;
            // Ended with the verb, registered or not.
            const pid_t agent = std::atoi(test::slurp(dir.file("seen/pid")).c_str());
            ASSERT_GT(agent, 0);
            const bool gone = eventually([&] { return ::kill(agent, 0) != 0 && errno == ESRCH; });
            EXPECT_TRUE(gone) << "the agent outlived the verb";
            if (!gone) ::kill(agent, SIGKILL);
        }
        ASSERT_EQ(polkit.asked().size(), asked + 1);
        EXPECT_EQ(polkit.asked().back().action, "org.kelp6.feeder.control");
        EXPECT_EQ(polkit.asked().back().flags, c.mayAsk);
        bool sent = false;
        for (const auto& r : dev.received())
            sent = sent || r.payload == Bytes{'E'};
        EXPECT_TRUE(sent) << "polkit said yes: the command reached the device";
    }
    feeder.signal(SIGTERM);
    EXPECT_EQ(feeder.wait(), 0) << feeder.stderrText();
}
