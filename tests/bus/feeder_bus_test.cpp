// The feeder on a bus of the test's own, as its clients see it: the state, the commands through
// it with a stand-in polkit whose answers the test sets, the verbs beside it, bad calls, and a
// bus that comes late or goes away while the device must stay fed.
#include "bus/bus_client.h"
#include "bus/feeder1.h"
#include "sim.h"
#include "support/eventually.h"
#include "support/made_up_ports.h"
#include "support/private_bus.h"
#include "support/process.h"
#include "support/stand_in_authority.h"
#include "support/temp_dir.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace kelp6;
using namespace kelp6::bus;
using namespace std::chrono_literals;
using test::TempDir;

namespace {

constexpr const char* readAction = "org.kelp6.feeder.read";
constexpr const char* controlAction = "org.kelp6.feeder.control";

// A client connection of the test's own.
struct Client {
    Client() { sd_bus_open_system(&bus); }
    ~Client() { sd_bus_flush_close_unref(bus); }
    // Calls `method` on the feeder with the arguments `sig`/... and returns the error name, empty
    // on success; the answer's payload in `payload`.
    std::string call(const char* method, Bytes* payload = nullptr, const char* arg = nullptr) {
        sd_bus_error e = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        const int r = arg ? sd_bus_call_method(bus, feederBaseName, feederObjectPath,
                                               feederInterface, method, &e, &reply, "s", arg)
                          : sd_bus_call_method(bus, feederBaseName, feederObjectPath,
                                               feederInterface, method, &e, &reply, "");
        std::string err = r < 0 ? (e.name ? e.name : "?") : "";
        lastMessage = e.message ? e.message : "";
        if (r >= 0 && payload) {
            const void* d = nullptr;
            std::size_t n = 0;
            if (sd_bus_message_read_array(reply, 'y', &d, &n) >= 0)
                payload->assign(static_cast<const std::uint8_t*>(d),
                                static_cast<const std::uint8_t*>(d) + n);
        }
        sd_bus_error_free(&e);
        sd_bus_message_unref(reply);
        return err;
    }
    bool property(const char* name, int& out, const std::string& feeder = feederBaseName) {
        sd_bus_error e = SD_BUS_ERROR_NULL;
        const int r = sd_bus_get_property_trivial(bus, feeder.c_str(), feederObjectPath,
                                                  feederInterface, name, &e, 'b', &out);
        sd_bus_error_free(&e);
        return r >= 0;
    }
    sd_bus* bus = nullptr;
    std::string lastMessage;
};

// The bus daemon stopped (SIGSTOP) while this lives: it takes connections and reads nothing.
struct Stopped {
    explicit Stopped(pid_t daemon) : pid(daemon), ok(::kill(pid, SIGSTOP) == 0) {}
    ~Stopped() { ::kill(pid, SIGCONT); }
    pid_t pid;
    bool ok;
};

// A connection of the test's own that holds a bus name while it lives.
struct Owner {
    explicit Owner(const std::string& name) {
        sd_bus_open_system(&bus);
        ok = sd_bus_request_name(bus, name.c_str(), 0) >= 0;
    }
    ~Owner() { sd_bus_flush_close_unref(bus); }
    sd_bus* bus = nullptr;
    bool ok = false;
};

struct FeederBusFixture : testing::Test {
    void SetUp() override {
        if (!bus.ok()) {
            // scripts/setup installs it: under CI a bus that cannot start is a fault.
            if (std::getenv("CI")) FAIL() << "dbus-daemon could not start";
            GTEST_SKIP() << "dbus-daemon could not start";
        }
    }
    void startFeeder(std::vector<std::string> more = {}) {
        std::vector<std::string> args = {"run",         "--port",          dev.name(),
                                         "--state-dir", dir.file("state"), "--keep-alive-ms",
                                         "100",         "--bus-retry-ms",  "100"};
        args.insert(args.end(), more.begin(), more.end());
        feeder = std::make_unique<test::Process>(KELP6CTL_PROGRAM, args, dir.path);
    }
    bool connectedOnTheBus() {
        return eventually([&] {
            int on = 0;
            return client.property("Connected", on) && on;
        });
    }
    std::size_t keepAlives() {
        std::size_t n = 0;
        for (const auto& r : dev.received())
            n += r.payload == Bytes{'U'};
        return n;
    }
    // kelp6ctl VERB… as a user would run it beside the feeder.
    test::Process verb(const std::vector<std::string>& args) {
        return test::Process(KELP6CTL_PROGRAM, args, dir.path);
    }

    TempDir dir;
    test::PrivateBus bus;
    sim::SimDevice dev{dir.file("ttyKELP")}; // replugged under the same name
    std::unique_ptr<test::Process> feeder;
    Client client;
};

} // namespace

TEST_F(FeederBusFixture, VerbsGoThroughTheFeederAndPolkitDecidesEachCommand) {
    test::StandInAuthority polkit;
    ASSERT_TRUE(polkit.ok());
    polkit.allow(readAction);
    startFeeder();
    ASSERT_TRUE(connectedOnTheBus()) << feeder->stderrText();

    // The verb beside the running feeder: the port is the feeder's, the answer comes through it.
    auto temperature = verb({"temperature", "--json"});
    ASSERT_EQ(temperature.wait(), 0) << temperature.stderrText();
    const auto answer = nlohmann::json::parse(temperature.stdoutText(), nullptr, false);
    EXPECT_TRUE(answer.is_object() && answer["report"] == "T" &&
                answer["temperature_celsius"].is_number())
        << temperature.stdoutText();
    ASSERT_FALSE(polkit.asked().empty());
    EXPECT_EQ(polkit.asked().back().action, readAction);
    EXPECT_EQ(polkit.asked().back().flags, 0u)
        << "with no agent of its own, the verb does not let polkit ask for a password";

    struct Case {
        const char* verb;
        std::uint8_t letter;
        const char* action;
        bool allowed;
        int exit;
    } cases[] = {
        {"reset-test", 'R', controlAction, false, 6}, // refused: the device never sees it
        {"log", 'L', readAction, true, 0},
        {"reinit", 'E', controlAction, true, 0},
    };
    for (const Case& c : cases) {
        polkit.allow(c.action, c.allowed);
        dev.clearReceived();
        auto p = verb({c.verb});
        EXPECT_EQ(p.wait(), c.exit) << c.verb << ": " << p.stderrText();
        EXPECT_EQ(polkit.asked().back().action, c.action) << c.verb;
        bool sent = false;
        for (const auto& r : dev.received())
            sent = sent || r.payload == Bytes{c.letter};
        EXPECT_EQ(sent, c.allowed) << c.verb;
        if (!c.allowed) {
            EXPECT_NE(p.stderrText().find("refused: Not authorised"), std::string::npos)
                << p.stderrText();
        }
    }

    auto status = verb({"status", "--json"});
    ASSERT_EQ(status.wait(), 0) << status.stderrText();
    const auto state = nlohmann::json::parse(status.stdoutText(), nullptr, false);
    ASSERT_TRUE(state.is_object()) << status.stdoutText();
    EXPECT_EQ(state["name"], feederBaseName);
    EXPECT_EQ(state["port"], dev.name());
    EXPECT_EQ(state["connected"], true);
    EXPECT_EQ(state["feeding"], true);
    EXPECT_TRUE(state["temperature_celsius"].is_number()) << "kept from the answer above";
}

TEST_F(FeederBusFixture, WithoutPolkitOnlyRootMayAndWithoutADeviceCommandsFail) {
    startFeeder();
    ASSERT_TRUE(connectedOnTheBus()) << feeder->stderrText();
    // No polkit on the bus: only root may, as polkit would always let it.
    if (::geteuid() == 0) {
        Bytes payload;
        EXPECT_EQ(client.call("Temperature", &payload), "") << client.lastMessage;
        EXPECT_EQ(payload.empty() ? 0 : payload[0], 'T');
    } else {
        EXPECT_EQ(client.call("Temperature"), busErrorAccessDenied);
        EXPECT_NE(client.lastMessage.find("Cannot ask polkit"), std::string::npos)
            << client.lastMessage;
    }

    test::StandInAuthority polkit;
    ASSERT_TRUE(polkit.ok());
    polkit.allow(readAction);
    dev.hangUp();
    ASSERT_TRUE(eventually([&] {
        int on = 1;
        return client.property("Connected", on) && !on;
    }));
    EXPECT_EQ(client.call("Temperature"), feederErrorNotConnected);
    ASSERT_TRUE(dev.replug());
    ASSERT_TRUE(connectedOnTheBus());
    Bytes payload;
    EXPECT_EQ(client.call("Temperature", &payload), "");
    EXPECT_EQ(payload.empty() ? 0 : payload[0], 'T');
}

TEST_F(FeederBusFixture, BadCallsGetErrorsAndAFloodNeverStallsTheFeeding) {
    test::StandInAuthority polkit;
    ASSERT_TRUE(polkit.ok());
    polkit.allow(readAction);
    startFeeder();
    ASSERT_TRUE(connectedOnTheBus()) << feeder->stderrText();

    EXPECT_EQ(client.call("Explode"), "org.freedesktop.DBus.Error.UnknownMethod");
    EXPECT_EQ(client.call("Temperature", nullptr, std::string(100000, '\xff').c_str()),
              "org.freedesktop.DBus.Error.InvalidArgs")
        << "a huge argument that is not UTF-8, where none is taken";

    // A flood from one client while polkit keeps every answer waiting: its user's share of calls
    // wait (root's own 16, another user's 8), the rest are turned away at once; then the client
    // goes, its calls unanswered. (A hundred: the bus itself holds no more than 128 calls of one
    // client waiting.)
    const int share = ::geteuid() == 0 ? 16 : 8;
    polkit.hold();
    const std::size_t before = keepAlives();
    const auto floodStart = std::chrono::steady_clock::now();
    {
        Client flooder;
        std::vector<sd_bus_slot*> slots;
        std::atomic<int> limited{0};
        auto count = [](sd_bus_message* m, void* n, sd_bus_error*) {
            const sd_bus_error* e = sd_bus_message_get_error(m);
            if (e && std::string(e->name) == busErrorLimitsExceeded)
                ++*static_cast<std::atomic<int>*>(n);
            return 0;
        };
        for (int k = 0; k < 100; ++k) {
            sd_bus_slot* slot = nullptr;
            sd_bus_call_method_async(flooder.bus, &slot, feederBaseName, feederObjectPath,
                                     feederInterface, "Temperature", count, &limited, "");
            slots.push_back(slot);
        }
        ASSERT_TRUE(eventually([&] {
            while (sd_bus_process(flooder.bus, nullptr) > 0) {
            }
            return limited.load() == 100 - share;
        })) << limited.load()
            << " calls turned away";
        EXPECT_TRUE(eventually([&] { return polkit.asked().size() == std::size_t(share); }))
            << polkit.asked().size() << " calls reached polkit";
        for (sd_bus_slot* s : slots)
            sd_bus_slot_unref(s);
    } // the client disconnects with its calls waiting
    polkit.release();

    // The feeding went on at its period all along, and the feeder still serves others.
    ASSERT_TRUE(eventually([&] { return keepAlives() >= before + 5; }));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - floodStart).count();
    // A stalled feeding would show none; a loaded machine may delay some.
    EXPECT_GE(static_cast<double>(keepAlives() - before), seconds / 0.1 / 2)
        << "keep-alives missed during the flood";
    Bytes payload;
    EXPECT_EQ(client.call("Temperature", &payload), "");
    EXPECT_EQ(payload.empty() ? 0 : payload[0], 'T');
    EXPECT_EQ(feeder->wait(0ms), -1) << "still running";
}

TEST_F(FeederBusFixture, TheDeviceIsFedBeforeTheBusComesAndAfterItGoes) {
    const std::string socket = dir.file("late-bus");
    startFeeder();
    // The fixture's bus is not the one the feeder looks for: a bus comes later at `socket`.
    feeder.reset();
    feeder = std::make_unique<test::Process>(
        KELP6CTL_PROGRAM,
        std::vector<std::string>{"run", "--port", dev.name(), "--state-dir", dir.file("state"),
                                 "--keep-alive-ms", "100", "--bus-retry-ms", "100"},
        dir.path, std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + socket});
    dev.clearReceived(); // the first feeder's frames are not this one's
    ASSERT_TRUE(eventually([&] { return keepAlives() >= 3; })) << "fed with no bus at all";
    {
        test::PrivateBus late(socket);
        ASSERT_TRUE(late.ok());
        Client c;
        ASSERT_TRUE(eventually([&] {
            int on = 0;
            return c.property("Connected", on) && on;
        })) << feeder->stderrText();
    } // the bus goes
    const std::size_t after = keepAlives();
    ASSERT_TRUE(eventually([&] { return keepAlives() >= after + 5; })) << "fed after the bus went";
    test::PrivateBus again(socket);
    Client c;
    ASSERT_TRUE(eventually([&] {
        int on = 0;
        return c.property("Connected", on) && on;
    })) << "back on a bus that came again";
    const std::string log = feeder->stderrText();
    for (const char* said : {"Cannot reach the system bus", "Lost the system bus"}) {
        const auto first = log.find(said);
        EXPECT_NE(first, std::string::npos) << log;
        EXPECT_EQ(log.find(said, first + 1), std::string::npos) << "said once: " << log;
    }
}

// Every keep-alive answer is a Report signal, not only the first of a session, and the property
// that holds its time follows them, though it signals no change of its own.
TEST_F(FeederBusFixture, EveryKeepAliveAnswerIsAReportSignal) {
    struct Seen {
        std::mutex m;
        std::size_t answers = 0;
        std::size_t changeSignals = 0;     // PropertiesChanged of any kind
        std::size_t answerTimeChanges = 0; // those naming LastKeepAliveAnswer
    } seen;
    sd_bus_slot* changes = nullptr;
    ASSERT_GE(sd_bus_match_signal(
                  client.bus, &changes, nullptr, feederObjectPath,
                  "org.freedesktop.DBus.Properties", "PropertiesChanged",
                  [](sd_bus_message* m, void* userdata, sd_bus_error*) {
                      const char* iface = nullptr;
                      if (sd_bus_message_read(m, "s", &iface) < 0) return 0;
                      {
                          auto* s = static_cast<Seen*>(userdata);
                          std::lock_guard lock(s->m);
                          ++s->changeSignals;
                      }
                      if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return 0;
                      while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
                          const char* name = nullptr;
                          if (sd_bus_message_read(m, "s", &name) >= 0 && name &&
                              std::string(name) == "LastKeepAliveAnswer") {
                              auto* s = static_cast<Seen*>(userdata);
                              std::lock_guard lock(s->m);
                              ++s->answerTimeChanges;
                          }
                          sd_bus_message_skip(m, "v");
                          sd_bus_message_exit_container(m);
                      }
                      return 0;
                  },
                  &seen),
              0);
    sd_bus_slot* slot = nullptr;
    ASSERT_GE(sd_bus_match_signal(
                  client.bus, &slot, nullptr, feederObjectPath, feederInterface, "Report",
                  [](sd_bus_message* m, void* userdata, sd_bus_error*) {
                      const void* d = nullptr;
                      std::size_t n = 0;
                      if (sd_bus_message_read_array(m, 'y', &d, &n) >= 0 && n == 1 &&
                          *static_cast<const std::uint8_t*>(d) == 'U') {
                          auto* s = static_cast<Seen*>(userdata);
                          std::lock_guard lock(s->m);
                          ++s->answers;
                      }
                      return 0;
                  },
                  &seen),
              0);
    startFeeder();
    ASSERT_TRUE(connectedOnTheBus()) << feeder->stderrText();
    auto lastAnswer = [&] {
        std::uint64_t us = 0;
        sd_bus_error e = SD_BUS_ERROR_NULL;
        sd_bus_get_property_trivial(client.bus, feederBaseName, feederObjectPath, feederInterface,
                                    "LastKeepAliveAnswer", &e, 't', &us);
        sd_bus_error_free(&e);
        return us;
    };
    auto answersSeen = [&] {
        while (sd_bus_process(client.bus, nullptr) > 0) {
        }
        std::lock_guard lock(seen.m);
        return seen.answers;
    };
    ASSERT_TRUE(eventually([&] { return lastAnswer() != 0; })) << feeder->stderrText();
    const std::uint64_t first = lastAnswer();
    ASSERT_TRUE(eventually([&] { return answersSeen() >= 5; }))
        << answersSeen() << " answers signalled; " << keepAlives() << " keep-alives sent";
    EXPECT_TRUE(eventually([&] { return lastAnswer() > first; }));
    answersSeen(); // every signal sent so far is taken
    EXPECT_GT(seen.changeSignals, 0u) << "the other properties' changes come";
    EXPECT_EQ(seen.answerTimeChanges, 0u) << "its Report tells each answer";
    sd_bus_slot_unref(slot);
    sd_bus_slot_unref(changes);
}

// Which feeder a verb goes through when it names no device: the one of the only KELP-6, else the
// only feeder running (a template instance's), else none, and the verb asks for --serial.
TEST_F(FeederBusFixture, AVerbWithoutASerialNumberFindsTheOnlyFeeder) {
    const std::string a = feederBusName("A1"), b = feederBusName("B2");
    EXPECT_EQ(bus::feederFor(""), std::nullopt) << "none runs";
    Owner first(a);
    ASSERT_TRUE(first.ok);
    EXPECT_EQ(bus::feederFor(""), a);
    {
        Owner second(b);
        ASSERT_TRUE(second.ok);
        EXPECT_EQ(bus::feederFor(""), std::nullopt) << "two run: which one is for --serial";
        EXPECT_EQ(bus::feederFor("B2"), b);
        Owner only(feederBaseName);
        ASSERT_TRUE(only.ok);
        EXPECT_EQ(bus::feederFor(""), std::string(feederBaseName));
    }
    EXPECT_EQ(bus::feederFor("C3"), std::nullopt) << "not the one asked for";
}

// The same end to end, with two KELP-6 attached (simulated, on the made-up ports) and the feeder
// of one of them running as a template instance would: a verb that names neither device must not
// take that feeder for the only one. It asks which, and no command reaches either device; named,
// the device gets it through its feeder.
TEST_F(FeederBusFixture, AVerbWithoutASerialNumberAsksWhichOfTwoKelp6) {
    sim::SimDevice other(dir.file("ttyOTHER"));
    const test::MadeUpPorts ports({{"ttyACM7", "0483", "a26a", "KELP6-0001", dev.path()},
                                   {"ttyACM8", "0483", "a26a", "KELP6-0002", other.path()}});
    if (const std::string why = ports.unavailable(); !why.empty()) {
        // As for every test on the made-up ports: under CI this is a fault.
        ASSERT_EQ(std::getenv("CI"), nullptr) << why;
        GTEST_SKIP() << why;
    }
    test::StandInAuthority polkit;
    ASSERT_TRUE(polkit.ok());
    polkit.allow(readAction);
    polkit.allow(controlAction); // nothing but the verb's own guard stands in the way
    const std::string name = feederBusName("KELP6-0001");
    const auto templateFeeder = ports.start(KELP6CTL_PROGRAM,
                                            {"run", "--serial", "KELP6-0001", "--state-dir",
                                             dir.file("state"), "--keep-alive-ms", "100",
                                             "--bus-retry-ms", "100", "--reconnect-poll-ms", "100"},
                                            dir.path);
    ASSERT_TRUE(eventually([&] {
        int on = 0;
        return client.property("Connected", on, name) && on;
    })) << templateFeeder->stderrText();
    ASSERT_TRUE(eventually([&] { return keepAlives() >= 1; })) << "it feeds the first device";
    const auto resets = [](const sim::SimDevice& d) {
        std::size_t n = 0;
        for (const auto& r : d.received())
            n += r.payload == Bytes{'R'};
        return n;
    };

    const struct {
        std::vector<std::string> args;
        int exit;
        std::size_t resetsFirst;
        const char* err; // what its standard error has
    } cases[] = {
        {{"reset-test"},
         2,
         0,
         "kelp6ctl: more than one KELP-6 found; choose one with --serial or --port:\n"},
        {{"reset-test", "--serial", "KELP6-0001"}, 0, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.size() == 1 ? "no device named" : "the first one named");
        dev.clearReceived();
        other.clearReceived();
        const std::size_t asked = polkit.asked().size();
        const test::Result r = ports.run(KELP6CTL_PROGRAM, c.args);
        EXPECT_EQ(r.status, c.exit) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        if (c.exit != 0) {
            for (const char* listed : {"/dev/ttyACM7\tKELP6-0001", "/dev/ttyACM8\tKELP6-0002"})
                EXPECT_NE(r.err.find(listed), std::string::npos) << r.err;
            EXPECT_EQ(polkit.asked().size(), asked) << "no command was asked of the feeder";
        }
        EXPECT_EQ(resets(dev), c.resetsFirst);
        EXPECT_EQ(resets(other), 0u) << "the device no one named";
    }
    templateFeeder->signal(SIGTERM);
    EXPECT_EQ(templateFeeder->wait(), 0) << templateFeeder->stderrText();
}

// A bus daemon that hangs (stopped) holds neither the feeding nor a clean stop: the feeder asks
// for its name without waiting on the answer, and leaves without flushing to it.
TEST_F(FeederBusFixture, AHungBusDaemonHoldsNeitherTheFeedingNorAStop) {
    const Stopped stopped(bus.pid());
    ASSERT_TRUE(stopped.ok);
    startFeeder();
    ASSERT_TRUE(eventually([&] { return keepAlives() >= 3; })) << feeder->stderrText();
    ::kill(feeder->pid, SIGTERM);
    // sd-bus waits 25 s for an answer it is waiting on.
    EXPECT_EQ(feeder->wait(10s), 0) << feeder->stderrText();
}

// Nor does it hold a verb: every step on the bus waits no longer than the verb's deadline
// (shortened for the test), and the verb says so. A one-shot verb then tries the port itself:
// a free one answers, and the feeder's, which it holds for itself, is found held and left alone.
TEST_F(FeederBusFixture, AHungBusDaemonHoldsNoVerbPastItsDeadline) {
    startFeeder();
    ASSERT_TRUE(connectedOnTheBus()) << feeder->stderrText();
    // The feeder reads its device's log as it connects: that read has reached the device before
    // the cases look at what the device got.
    ASSERT_TRUE(eventually([&] {
        for (const auto& r : dev.received())
            if (r.payload == Bytes{'L'}) return true;
        return false;
    })) << feeder->stderrText();
    sim::SimDevice free(dir.file("ttyFREE"));
    const Stopped stopped(bus.pid());
    ASSERT_TRUE(stopped.ok);
    const std::size_t fed = keepAlives();
    const std::string said = "the system bus did not answer within 1 s";
    const struct {
        std::vector<std::string> args;
        int exit;
        std::string out; // the end of its first line
        std::string err; // besides `said`
    } cases[] = {
        {{"temperature", "--port", free.name()}, 0, ":  23.4 C", "trying the port itself"},
        {{"reset-test", "--port", dev.name()}, 4, "", "held by another program"},
        {{"status"}, 1, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        dev.clearReceived();
        test::Process p(KELP6CTL_PROGRAM, c.args, dir.path, {"KELP6CTL_BUS_DEADLINE_MS=1000"});
        // Waiting on the bus as before, it would take 25 s (a call's default time-out) or 90 s
        // (the handshake's).
        EXPECT_EQ(p.wait(10s), c.exit) << p.stderrText();
        const std::string out = p.stdoutText(), err = p.stderrText();
        EXPECT_NE(err.find(said), std::string::npos) << err;
        EXPECT_NE(err.find(c.err), std::string::npos) << err;
        const std::string first = out.substr(0, out.find('\n'));
        EXPECT_TRUE(first.size() >= c.out.size() &&
                    first.compare(first.size() - c.out.size(), c.out.size(), c.out) == 0)
            << out;
        for (const auto& r : dev.received())
            EXPECT_EQ(r.payload, Bytes{'U'}) << "the feeder's device got only its keep-alives";
    }
    EXPECT_TRUE(eventually([&] { return keepAlives() >= fed + 5; })) << "the feeder fed on";
}

// The shipped polkit actions: reading the device is open to every local user, in any session or
// none, as the feeder's Report signals already are; changing the guard takes an administrator,
// whatever the session. (The feeder asks polkit for both, as the tests above show.)
TEST(FeederPolicy, ReadingIsOpenToEveryLocalUserAndControlTakesAnAdministrator) {
    const std::string policy = test::slurp(KELP6_POLKIT_POLICY);
    const auto element = [](const std::string& text, const std::string& name) {
        const std::string open = "<" + name + ">", close = "</" + name + ">";
        const auto from = text.find(open), to = text.find(close);
        return from == std::string::npos || to == std::string::npos
                   ? std::string("(none)")
                   : text.substr(from + open.size(), to - from - open.size());
    };
    const struct {
        std::string action, allowed;
    } cases[] = {
        {readAction, "yes"},
        {controlAction, "auth_admin_keep"},
    };
    for (const auto& c : cases) {
        const auto from = policy.find("<action id=\"" + c.action + "\">");
        ASSERT_NE(from, std::string::npos) << c.action;
        const std::string action = policy.substr(from, policy.find("</action>", from) - from);
        for (const char* who : {"allow_any", "allow_inactive", "allow_active"})
            EXPECT_EQ(element(action, who), c.allowed) << c.action << " " << who;
        EXPECT_NE(action.find("<annotate key=\"org.freedesktop.policykit.owner\">"
                              "unix-user:kelp6ctl</annotate>"),
                  std::string::npos)
            << c.action << ": polkit answers the feeder's user only about actions it owns";
    }
}

// A name another connection holds: the feeder feeds, says so once, and takes the name as soon as
// it is free.
TEST_F(FeederBusFixture, ANameHeldByAnotherIsTakenOnceItIsFree) {
    auto squatter = std::make_unique<Owner>(feederBaseName);
    ASSERT_TRUE(squatter->ok);
    startFeeder();
    const std::string said = std::string("Cannot take the bus name ") + feederBaseName +
                             ": File exists (another feeder has it)";
    ASSERT_TRUE(eventually([&] { return feeder->stderrText().find(said) != std::string::npos; }))
        << feeder->stderrText();
    ASSERT_TRUE(eventually([&] { return keepAlives() >= 3; })) << "fed all the same";
    squatter.reset();
    EXPECT_TRUE(connectedOnTheBus()) << feeder->stderrText();
    const std::string log = feeder->stderrText();
    EXPECT_EQ(log.find(said, log.find(said) + 1), std::string::npos) << "said once: " << log;
    EXPECT_NE(log.find(std::string("On the system bus as ") + feederBaseName), std::string::npos)
        << log;
}

// Waiting calls are counted by user, not by connection, and root has slots of its own: one
// user whose authentications never end (an agent of its own that never answers) holds at most
// its share, another user still gets one, and root is answered at once.
TEST(FeederBusLimits, OneUserHoldsOnlyItsShareAndNeverLocksRootOut) {
    if (::geteuid() != 0) {
        if (std::getenv("CI")) FAIL() << "callers of other users need root";
        GTEST_SKIP() << "callers of other users need root";
    }
    TempDir dir;
    ::chmod(dir.path.c_str(), 0755); // the other users reach the bus's socket in it
    test::PrivateBus bus(dir.file("bus"));
    ASSERT_TRUE(bus.ok());
    test::StandInAuthority polkit;
    ASSERT_TRUE(polkit.ok());
    polkit.allow(readAction);
    polkit.holdAllButRoot();
    sim::SimDevice dev;
    test::Process feeder(
        KELP6CTL_PROGRAM,
        {"run", "--port", dev.path(), "--state-dir", dir.file("state"), "--keep-alive-ms", "100"},
        dir.path);
    Client client;
    ASSERT_TRUE(eventually([&] {
        int on = 0;
        return client.property("Connected", on) && on;
    })) << feeder.stderrText();
    // Each call from a connection of its own, as `busctl call` makes one.
    const auto call = [&](const std::string& uid) {
        return std::make_unique<test::Process>(
            "/usr/bin/setpriv",
            std::vector<std::string>{"--reuid=" + uid, "--regid=" + uid, "--clear-groups", "busctl",
                                     "--system", "call", "--timeout=60", feederBaseName,
                                     feederObjectPath, feederInterface, "Temperature"},
            dir.path);
    };
    std::vector<std::unique_ptr<test::Process>> waiting;
    for (int k = 0; k < 8; ++k)
        waiting.push_back(call("65534"));
    ASSERT_TRUE(eventually([&] { return polkit.asked().size() == 8; }, 10s));
    auto ninth = call("65534");
    EXPECT_EQ(ninth->wait(10s), 1);
    EXPECT_NE(ninth->stderrText().find("Too many calls wait already"), std::string::npos)
        << ninth->stderrText();
    // The verb says so in an exit status of its own.
    test::Process verb(
        "/usr/bin/setpriv",
        {"--reuid=65534", "--regid=65534", "--clear-groups", KELP6CTL_PROGRAM, "temperature"},
        dir.path);
    EXPECT_EQ(verb.wait(10s), 9) << verb.stderrText();
    EXPECT_NE(verb.stderrText().find("Too many calls wait already"), std::string::npos)
        << verb.stderrText();
    auto another = call("1"); // daemon: a second user that exists
    EXPECT_TRUE(eventually([&] { return polkit.asked().size() == 9; }, 10s))
        << "another user's call is let through to polkit";
    Bytes payload;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(client.call("Temperature", &payload), "") << client.lastMessage;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    std::printf("root answered in %lld ms with another user's 8 calls waiting\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - t0)
                                           .count()));
    ASSERT_FALSE(payload.empty());
    EXPECT_EQ(payload[0], 'T');
    EXPECT_EQ(another->wait(0ms), -1) << "still waiting, not refused: " << another->stderrText();
    polkit.release();
    feeder.signal(SIGTERM);
    EXPECT_EQ(feeder.wait(), 0);
}
