// What the window does for the machine's guard, on a message bus of the test's own with a
// stand-in logind: feeding its device itself, it holds a sleep lock, stops the device's timer
// before the sleep (its UI still running) and feeds again at once at the wake; the preference to
// stop the timer on disconnect and exit, off and on; following a feeder, it shows the feeder's
// guard and leaves sleep to the feeder.
#include "gui/main_window.h"
#include "private_bus_main.h"
#include "recording_notifier.h"
#include "sim.h"
#include "stand_in_feeder.h"
#include "support/capture.h"
#include "support/eventfd_hotplug.h"
#include "support/frames_seen.h"
#include "support/private_bus.h"
#include "support/stand_in_logind.h"
#include "wait.h"

#include <QApplication>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <gtest/gtest.h>
#include <optional>
#include <sys/eventfd.h>
#include <unistd.h>

using namespace kelp6;
using namespace std::chrono_literals;
using test::count;
using test::isKeepAlive;
using test::isStop;
using test::isTimeSync;
using test::StandInFeeder;
using test::waitUntil;

namespace {

const QString connected = QString::fromLatin1(titleConnected);
const QString notConnected = QString::fromLatin1(titleNotConnected);

struct GuardWindow : testing::Test {
    GuardWindow() {
        prefs.clear();
        prefs.sync();
    }
    ~GuardWindow() override { ::close(hotplugFd); }
    void SetUp() override { ASSERT_TRUE(logind->ok()); }

    // The keep-alive every 300 ms; the time sync only once a minute, so one that comes sooner was
    // sent at once.
    std::unique_ptr<MainWindow> open() {
        MonitorDeps deps;
        deps.enumerate = [] { return Enumeration{true, "", {}}; };
        deps.session.keepAlivePeriod = 300ms;
        deps.session.timeSyncPeriod = 60s;
        deps.notifier = [this] { return std::make_unique<test::RecordingNotifier>(notices); };
        deps.hotplug = [this] { return std::make_unique<test::EventfdHotplug>(hotplugFd); };
        auto w = std::make_unique<MainWindow>(prefs, deps);
        w->show();
        QCoreApplication::processEvents();
        return w;
    }
    std::unique_ptr<MainWindow> openOn(const sim::SimDevice& dev) {
        prefs.setValue("Port", QString::fromStdString(dev.path()));
        prefs.sync();
        auto w = open();
        EXPECT_TRUE(waitUntil([&] { return w->windowTitle() == connected; }));
        return w;
    }

    std::unique_ptr<test::StandInLogind> logind = std::make_unique<test::StandInLogind>();
    QSettings prefs{QStringLiteral("org.kelp6.monitor"), QStringLiteral("preferences")};
    std::vector<QString> notices;
    int hotplugFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
};

} // namespace

// The sleep lock is held while the window feeds its device. Before the sleep the window sends
// Stop timer and lets the lock go once the device answered, or once the bound has passed, its
// UI running all the while; nothing goes out while the machine sleeps; the wake sends a
// keep-alive and a time sync at once and takes the lock again.
TEST_F(GuardWindow, SleepStopsTheTimerAndTheWakeFeedsAgain) {
    const struct {
        bool answering;
        const char* line;
        std::chrono::milliseconds releasedWithin;
    } table[] = {
        {true, "Going to sleep: stopped the KELP-6's timer", 1500ms},
        {false,
         "Going to sleep: the KELP-6 did not confirm Stop timer within 2 s; it may reset this "
         "machine",
         disarmBound + 1500ms},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.answering ? "answered" : "not answered");
        test::FdCapture err(2);
        const std::size_t locksBefore = logind->inhibitors().size();
        sim::SimDevice dev;
        std::atomic<int> heldAtStop{-1};
        dev.setObserver([&](const sim::Received& r) {
            if (isStop(r)) heldAtStop = logind->held("sleep");
        });
        auto w = openOn(dev);
        ASSERT_TRUE(waitUntil([&] { return logind->held("sleep") == 1; }));
        const auto lock = logind->inhibitors().at(locksBefore);
        EXPECT_EQ(lock.who, "kelp6-monitor");
        EXPECT_EQ(lock.mode, "delay");
        dev.setAnswering(c.answering);

        int ticks = 0;
        QTimer tick;
        QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
        tick.start(20ms);
        const auto asked = std::chrono::steady_clock::now();
        logind->prepareForSleep(true);
        ASSERT_TRUE(waitUntil([&] { return logind->held("sleep") == 0; }, c.releasedWithin));
        const auto took = std::chrono::steady_clock::now() - asked;
        EXPECT_EQ(count(dev, isStop), 1u);
        EXPECT_EQ(heldAtStop, 1) << "Stop timer reached the device before the lock went";
        if (!c.answering) {
            EXPECT_GE(took, disarmBound - 100ms) << "the answer was waited for";
            EXPECT_GE(ticks, 40) << "the UI thread ran while the answer was waited for";
        }

        const std::size_t asleepAt = dev.received().size();
        QTest::qWait(1000); // three keep-alive periods
        EXPECT_EQ(dev.received().size(), asleepAt) << "nothing is sent while asleep";

        dev.setAnswering(true);
        const auto woke = std::chrono::steady_clock::now();
        logind->prepareForSleep(false);
        ASSERT_TRUE(waitUntil([&] {
            return count(dev, isKeepAlive, asleepAt) >= 1 && count(dev, isTimeSync, asleepAt) == 1;
        }));
        EXPECT_LT(std::chrono::steady_clock::now() - woke, 1s) << "at once";
        ASSERT_TRUE(waitUntil([&] { return logind->held("sleep") == 1; }));
        EXPECT_EQ(logind->inhibitors().size(), locksBefore + 2);
        EXPECT_EQ(w->windowTitle(), connected);

        const auto lines = test::withoutStamps(err.lines());
        EXPECT_EQ(std::count(lines.begin(), lines.end(), c.line), 1);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Awake: feeding the KELP-6 again"), 1);
    }
}

// Without a session of its own the window holds no lock, and lets it go when its session ends.
TEST_F(GuardWindow, TheLockFollowsTheWindowsOwnSession) {
    sim::SimDevice dev;
    auto w = openOn(dev);
    ASSERT_TRUE(waitUntil([&] { return logind->held("sleep") == 1; }));
    w->btnConnect->click();
    ASSERT_TRUE(waitUntil([&] { return logind->held("sleep") == 0; }));
    EXPECT_EQ(w->windowTitle(), notConnected);
    w->btnConnect->click();
    ASSERT_TRUE(waitUntil([&] { return logind->held("sleep") == 1; }));
    EXPECT_EQ(logind->inhibitors().size(), 2u);
}

// Without logind the window says once that sleep is not guarded, and feeds on; logind coming on
// the bus gets the lock.
TEST_F(GuardWindow, WithoutLogindSleepIsNotGuardedUntilItComes) {
    logind.reset();
    test::FdCapture err(2);
    sim::SimDevice dev;
    auto w = openOn(dev);
    const std::string said = "Sleep is not guarded: logind is not on the system bus";
    ASSERT_TRUE(waitUntil([&] { return w->notice->text().toStdString() == said; }));
    w->btnConnect->click();
    ASSERT_TRUE(waitUntil([&] { return w->windowTitle() == notConnected; }));
    w->btnConnect->click(); // asked again, not said again
    ASSERT_TRUE(waitUntil([&] { return w->windowTitle() == connected; }));
    ASSERT_TRUE(waitUntil([&] { return count(dev, isKeepAlive) >= 2; })) << "fed all the same";
    logind = std::make_unique<test::StandInLogind>();
    ASSERT_TRUE(logind->ok());
    ASSERT_TRUE(waitUntil([&] { return logind->held("sleep") == 1; }));
    const auto lines = test::withoutStamps(err.lines());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), said), 1);
}

// Off (the default), a disconnect and the exit send no Stop timer and log what they always did;
// on, Stop timer goes out and is answered before the port closes, and the next session feeds.
TEST_F(GuardWindow, StopTimerOnDisconnectAndExitPreference) {
    const struct {
        bool on;
        bool exit; // else the user's disconnect
    } table[] = {{false, false}, {false, true}, {true, false}, {true, true}};
    const std::string stopped = "Stopped the KELP-6's timer";
    for (const auto& c : table) {
        SCOPED_TRACE(std::string(c.on ? "on, " : "off, ") + (c.exit ? "exit" : "disconnect"));
        prefs.clear();
        prefs.setValue("StopTimerOnDisconnect", c.on);
        sim::SimDevice dev;
        auto w = openOn(dev);
        EXPECT_EQ(w->stopTimerItem->text().toStdString(),
                  "Stop the device's timer on disconnect and exit");
        EXPECT_TRUE(w->stopTimerItem->isCheckable());
        EXPECT_EQ(w->stopTimerItem->isChecked(), c.on);
        ASSERT_TRUE(waitUntil([&] { return count(dev, isKeepAlive) >= 1; }));
        // What a stop logs whichever the preference; with it on, the answered Stop timer too.
        std::vector<std::string> want = {"reader quit", "tickerPerioder quit",
                                         "tickerTimesyncer quit",
                                         "slipdec err Port has been closed", "send decErr !!!"};
        if (c.on) want.push_back(stopped);
        std::vector<std::string> lines;
        {
            test::FdCapture err(2);
            if (c.exit) {
                w->exitStop();
            } else {
                w->btnConnect->click();
                ASSERT_TRUE(waitUntil([&] { return w->windowTitle() == notConnected; }));
            }
            EXPECT_FALSE(w->link().connected());
            waitUntil([&] { return err.lines().size() >= want.size(); }, 2s);
            if (!c.on) QTest::qWait(700); // two keep-alive periods: a late Stop timer shows
            lines = test::withoutStamps(err.lines());
        }
        EXPECT_EQ(count(dev, isStop), c.on ? 1u : 0u);
        std::sort(lines.begin(), lines.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(lines, want);
        if (c.exit) continue;
        const std::size_t mark = dev.received().size();
        w->btnConnect->click();
        ASSERT_TRUE(waitUntil([&] { return count(dev, isKeepAlive, mark) >= 1; }))
            << "the next session feeds";
    }
    // Turned on in the menu, and kept.
    prefs.clear();
    auto w = open();
    EXPECT_FALSE(w->stopTimerItem->isChecked()) << "off by default";
    w->stopTimerItem->trigger();
    EXPECT_TRUE(prefs.value("StopTimerOnDisconnect").toBool());
}

// Following a feeder, the status line says what its guard is, a trip is notified, the title
// stays what it was; sleep is the feeder's: the window holds no lock.
TEST_F(GuardWindow, FollowingAFeederShowsItsGuardAndHoldsNoLock) {
    StandInFeeder f("org.kelp6.Feeder");
    f.props[QStringLiteral("Connected")] = true;
    f.props[QStringLiteral("Port")] = QStringLiteral("/dev/ttyACM3");
    f.props[QStringLiteral("State")] = QStringLiteral("withholding");
    ASSERT_TRUE(f.start());
    auto w = open();
    ASSERT_TRUE(waitUntil([&] { return w->windowTitle() == connected; }));
    const QString withholding = QString::fromLatin1(feederWithholdingText);
    ASSERT_TRUE(waitUntil([&] { return w->feederStateLine->text() == withholding; }))
        << "the state the feeder was in";
    ASSERT_EQ(notices, std::vector<QString>{withholding});
    EXPECT_EQ(w->feederStateLine->parentWidget(), w->statusBar());

    const struct {
        const char* state;
        bool withValue; // else told invalidated, and read
        QString shown;
        std::size_t notices; // so far
    } table[] = {
        {"armed", true, "", 1},
        {"withholding", true, withholding, 2},
        {"disarmed", true, "The feeder has stopped the device's timer", 2},
        {"waiting", false, "The feeder waits for its device", 2},
        {"withholding", false, withholding, 3},
        {"armed", false, "", 3},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.state);
        f.setProperty(QStringLiteral("State"), QString::fromLatin1(c.state), c.withValue);
        ASSERT_TRUE(waitUntil([&] { return w->feeder().state() == c.state; }));
        EXPECT_EQ(w->feederStateLine->text(), c.shown);
        ASSERT_EQ(notices.size(), c.notices);
        EXPECT_EQ(notices.back(), withholding);
        EXPECT_EQ(w->windowTitle(), connected);
    }

    logind->prepareForSleep(true);
    logind->prepareForSleep(false);
    QTest::qWait(300); // what the window would have asked logind by now
    EXPECT_TRUE(logind->inhibitors().empty());
    EXPECT_TRUE(f.calls.empty()) << "nothing asked of the feeder";

    // Not followed any more: nothing is shown of it.
    f.setProperty(QStringLiteral("State"), QStringLiteral("disarmed"));
    ASSERT_TRUE(waitUntil([&] { return w->feederStateLine->text() == feederDisarmedText; }));
    w->btnConnect->click();
    EXPECT_EQ(w->feederStateLine->text(), QString());
}

// A window feeding its device lets its lock go when a feeder takes the device over.
TEST_F(GuardWindow, AFeederTakingOverTheDeviceTakesTheLocksPlace) {
    sim::SimDevice dev;
    auto w = openOn(dev);
    ASSERT_TRUE(waitUntil([&] { return logind->held("sleep") == 1; }));
    StandInFeeder f("org.kelp6.Feeder");
    ASSERT_TRUE(f.start());
    w->btnConnect->click(); // ends the window's own session: the feeder is followed
    ASSERT_TRUE(waitUntil([&] { return !w->feeder().followed().isEmpty(); }));
    ASSERT_TRUE(waitUntil([&] { return logind->held("sleep") == 0; }));
    logind->prepareForSleep(true);
    logind->prepareForSleep(false);
    QTest::qWait(300);
    EXPECT_EQ(logind->inhibitors().size(), 1u) << "none taken again while following";
    EXPECT_EQ(count(dev, isStop), 0u);
}

int main(int argc, char** argv) {
    return test::runWindowTestsOnPrivateBus(argc, argv, "kelp6-guard-window-test");
}
