// The window as a client of the feeder service, against a stand-in feeder on a message bus of the
// test's own: which feeder it follows, what it shows of the feeder's signals, the commands it
// calls, and that following or not never asks the feeder to stop feeding. Then once with the
// real feeder and a simulated device, polkit played by a stand-in.
#include "bus/feeder1.h"
#include "gui/main_window.h"
#include "private_bus_main.h"
#include "recording_notifier.h"
#include "sim.h"
#include "slip/messages.h"
#include "stand_in_feeder.h"
#include "support/eventfd_hotplug.h"
#include "support/private_bus.h"
#include "support/process.h"
#include "support/stand_in_authority.h"
#include "support/temp_dir.h"
#include "utils/render.h"
#include "wait.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QMessageBox>
#include <QTest>
#include <gtest/gtest.h>
#include <optional>
#include <sys/eventfd.h>
#include <unistd.h>

using namespace kelp6;
using namespace kelp6::bus;
using namespace std::chrono_literals;
using test::StandInFeeder;
using test::waitUntil;

namespace {

const QString connected = QString::fromLatin1(titleConnected);
const QString notConnected = QString::fromLatin1(titleNotConnected);
const QString serialX = QStringLiteral("KELP6-VM-0001");

// The report block the window shows for `payload` arrived at `at`.
QString reportBlock(const QByteArray& payload, std::time_t at) {
    const auto text =
        reportText(ByteView(reinterpret_cast<const std::uint8_t*>(payload.constData()),
                            static_cast<std::size_t>(payload.size())),
                   at);
    return text ? QString::fromStdString(*text) : QString();
}

struct FeederWindow : testing::Test {
    FeederWindow() {
        prefs.clear();
        prefs.sync();
    }
    ~FeederWindow() override { ::close(hotplugFd); }

    std::unique_ptr<MainWindow> open() {
        MonitorDeps deps;
        deps.enumerate = [this] { return Enumeration{true, "", ports}; };
        deps.connector = [this](const std::string& name) {
            ++connectAttempts;
            return connectPort(name);
        };
        deps.session.keepAlivePeriod = 200ms;
        deps.session.timeSyncPeriod = 400ms;
        deps.notifier = [this] { return std::make_unique<test::RecordingNotifier>(notices); };
        deps.hotplug = [this] { return std::make_unique<test::EventfdHotplug>(hotplugFd); };
        deps.reconnectPoll = 50ms;
        deps.feederCalls = feederCalls;
        auto w = std::make_unique<MainWindow>(prefs, deps);
        w->show();
        QCoreApplication::processEvents();
        return w;
    }
    // Chooses item `item` of the command menu and waits for the status line to say `shown`; the
    // feeder got one call, of `method`.
    static void choose(StandInFeeder& f, MainWindow& w, int item, const char* method,
                       const QString& shown) {
        f.calls.clear();
        w.notice->clear();
        w.commandMenu->actions().at(item)->trigger();
        ASSERT_TRUE(waitUntil([&] { return !w.notice->text().isEmpty(); }));
        EXPECT_EQ(w.notice->text(), shown);
        ASSERT_EQ(f.calls.size(), 1u);
        EXPECT_EQ(f.calls[0].method, method);
    }
    // A feeder with a session on /dev/ttyACM3 to the device with serial number `serial`.
    static void giveSession(StandInFeeder& f, const QString& serial) {
        f.props[QStringLiteral("Connected")] = true;
        f.props[QStringLiteral("Port")] = QStringLiteral("/dev/ttyACM3");
        f.props[QStringLiteral("Serial")] = serial;
    }

    std::vector<PortInfo> ports{{"/dev/ttyACM0", true, "0483", "A26A", "OTHER"}};
    QSettings prefs{QStringLiteral("org.kelp6.monitor"), QStringLiteral("preferences")};
    std::vector<QString> notices;
    int hotplugFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    int connectAttempts = 0;
    FeederCallBounds feederCalls;
};

// What the test's own connection to the bus receives, on the connection the window uses: once
// a signal got here, the window has had its chance to show it.
struct SignalBarrier : QObject {
    Q_OBJECT
  public:
    int seen = 0;
    explicit SignalBarrier(const std::string& service) {
        QDBusConnection::systemBus().connect(
            QString::fromStdString(service), QString::fromLatin1(feederObjectPath),
            QString::fromLatin1(feederInterface), QStringLiteral("Report"), this,
            SLOT(count(QByteArray, qlonglong)));
    }
  public slots:
    void count(const QByteArray&, qlonglong) { ++seen; }
};

} // namespace

TEST(FeederBusName, EscapesTheSerialNumber) {
    const std::pair<std::string, std::string> table[] = {
        {"", "org.kelp6.Feeder"},
        {"KELP6-VM-0001", "org.kelp6.Feeder.SKELP6_2dVM_2d0001"},
        {"ab_9 .", "org.kelp6.Feeder.Sab_5f9_20_2e"},
        {"\xc3\xa9\x01", "org.kelp6.Feeder.S_c3_a9_01"},
        {std::string(237, 'a'), "org.kelp6.Feeder.S" + std::string(237, 'a')},
        {std::string(238, 'a'), ""}, // longer than a bus name may be
        {std::string(80, '-'), ""},
    };
    for (const auto& [serial, name] : table)
        EXPECT_EQ(feederBusName(serial), name) << serial;
    EXPECT_STREQ(commandFor('T')->method, "Temperature");
    EXPECT_EQ(commandFor('U'), nullptr);
}

// The window follows the feeder of its saved device, else the feeder of the only KELP-6, and
// shows what it tells as it shows its own session; the preferences stay the window's.
TEST_F(FeederWindow, ShowsTheFollowedFeedersDevice) {
    const struct {
        const char* what;
        QString savedSerial;
        std::vector<std::string> onBus; // the first is the one to follow
    } table[] = {
        {"no saved device: the only one's", "", {"org.kelp6.Feeder"}},
        {"the saved device's own",
         serialX,
         {feederBusName(serialX.toStdString()), "org.kelp6.Feeder"}},
        {"the saved device has none: the only one's", serialX, {"org.kelp6.Feeder"}},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.what);
        prefs.clear();
        if (!c.savedSerial.isEmpty()) prefs.setValue("PortSerial", c.savedSerial);
        prefs.setValue("Port", "/dev/ttyACM9");
        prefs.sync();
        std::vector<std::unique_ptr<StandInFeeder>> feeders;
        for (const std::string& name : c.onBus) {
            feeders.push_back(std::make_unique<StandInFeeder>(name));
            giveSession(*feeders.back(), serialX);
            ASSERT_TRUE(feeders.back()->start());
        }
        StandInFeeder& f = *feeders.front();
        notices.clear();
        auto w = open();
        ASSERT_TRUE(waitUntil([&] { return w->windowTitle() == connected; }));
        EXPECT_EQ(w->feeder().followed(), QString::fromStdString(c.onBus.front()));
        EXPECT_EQ(connectAttempts, 0) << "the port is the feeder's";
        EXPECT_TRUE(w->menuBtn->isEnabled());
        EXPECT_FALSE(w->combo->isEnabled());
        EXPECT_EQ(w->btnConnect->accessibleName(), "Stop following the feeder service");
        EXPECT_EQ(prefs.value("Port").toString(), "/dev/ttyACM9") << "kept";

        // Shown with the time the feeder stamped it with.
        f.emitSignal("Report", {f.answer, QVariant::fromValue<qint64>(1700000000)});
        const QString block = reportBlock(f.answer, 1700000000);
        ASSERT_FALSE(block.isEmpty());
        ASSERT_TRUE(waitUntil([&] { return w->gridText->text() == block; }));

        // The blink comes from KeepAliveAnswered: the window does not read the raw report's
        // letter. The report after it shows once the first has been handled.
        f.emitSignal("Report", {QByteArray("U"), QVariant::fromValue<qint64>(1700000001)});
        f.emitSignal("Report", {f.answer, QVariant::fromValue<qint64>(1700003600)});
        ASSERT_TRUE(
            waitUntil([&] { return w->gridText->text() == reportBlock(f.answer, 1700003600); }));
        EXPECT_FALSE(w->btnAct->isChecked()) << "a raw report does not blink";
        f.emitSignal("KeepAliveAnswered", {QVariant::fromValue<qulonglong>(1700000003000000ull)});
        ASSERT_TRUE(waitUntil([&] { return w->btnAct->isChecked(); })) << "the blink";
        ASSERT_TRUE(waitUntil([&] { return !w->btnAct->isChecked(); }, 2s));

        f.emitSignal("Disconnected", {QStringLiteral("lost"), 0});
        ASSERT_TRUE(waitUntil([&] { return w->windowTitle() == notConnected; }));
        EXPECT_FALSE(w->menuBtn->isEnabled());
        ASSERT_TRUE(waitUntil([&] { return notices.size() == 1; }));
        EXPECT_EQ(notices[0], QString::fromLatin1(lostNotice));
        f.emitSignal("Connected", {QStringLiteral("/dev/ttyACM4"), serialX, true});
        ASSERT_TRUE(waitUntil([&] { return w->windowTitle() == connected; }));
        ASSERT_TRUE(waitUntil([&] { return notices.size() == 2; }));
        EXPECT_EQ(notices[1], QString::fromLatin1(backNotice));
        EXPECT_EQ(prefs.value("Port").toString(), "/dev/ttyACM9") << "kept";

        // The feeder goes: the window has no device, and owns the next one again.
        for (auto& other : feeders)
            ASSERT_TRUE(other->stop());
        ASSERT_TRUE(waitUntil([&] { return w->windowTitle() == notConnected; }));
        EXPECT_TRUE(w->feeder().followed().isEmpty());
        EXPECT_TRUE(w->combo->isEnabled());
        EXPECT_EQ(w->btnConnect->accessibleName(), "Connect");
        EXPECT_EQ(connectAttempts, 0) << "not taken over behind a restarting feeder's back";
        EXPECT_TRUE(f.calls.empty());
    }
}

// The command menu calls the feeder's method, which may ask for a password; an error reply is
// shown in the status line, a refusal as refused.
TEST_F(FeederWindow, CommandsAreCallsToTheFeeder) {
    StandInFeeder f("org.kelp6.Feeder");
    giveSession(f, serialX);
    ASSERT_TRUE(f.start());
    auto w = open();
    ASSERT_TRUE(waitUntil([&] { return w->menuBtn->isEnabled(); }));

    const struct {
        int item;
        const char* method;
        const char* error;
        QString errorText;
        QString shown;
    } table[] = {
        {0, "Temperature", busErrorAccessDenied, "Not authorized",
         "Temperature refused by the feeder service: Not authorized"},
        {4, "StopTimer", busErrorAccessDenied, "",
         "Stop timer refused by the feeder service: org.freedesktop.DBus.Error.AccessDenied"},
        {1, "Log", feederErrorNoAnswer, "The device did not answer",
         "Show log failed by the feeder service: The device did not answer"},
        {0, "Temperature", feederErrorRefused, "Too many commands waiting",
         "Temperature refused by the feeder service: Too many commands waiting"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.method);
        f.errorName = QString::fromLatin1(c.error);
        f.errorText = c.errorText;
        ASSERT_NO_FATAL_FAILURE(choose(f, *w, c.item, c.method, c.shown));
        EXPECT_TRUE(f.calls[0].interactive) << "polkit may ask for a password";
    }

    // Answered: the answer shows from the feeder's Report signal, as every report does.
    f.calls.clear();
    f.errorName.clear();
    w->notice->clear();
    w->commandMenu->actions().at(0)->trigger();
    ASSERT_TRUE(waitUntil([&] { return f.calls.size() == 1; }));
    EXPECT_EQ(f.calls[0].method, "Temperature");
    f.emitSignal("Report", {f.answer, QVariant::fromValue<qint64>(1700000001)});
    const QString block = reportBlock(f.answer, 1700000001);
    ASSERT_TRUE(waitUntil([&] { return w->gridText->text() == block; }))
        << w->gridText->text().toStdString();

    // The feeder's own refusal, told as a signal, goes to the same line.
    f.emitSignal("CommandRefused", {QStringLiteral("Too many commands waiting: the device is "
                                                   "not reading")});
    ASSERT_TRUE(waitUntil([&] {
        return w->notice->text() == "Too many commands waiting: the device is not reading";
    }));
}

// A feeder, or a bus daemon, that answers nothing: each call of the window waits its bound
// (shortened here), then the status line says the feeder did not answer. Reading its state and
// the commands that read the device are bound alike; a command for which polkit may ask a
// password waits longer.
TEST_F(FeederWindow, AFeederThatDoesNotAnswerIsToldInTheStatusLine) {
    feederCalls = {300ms, 600ms, 900ms};
    StandInFeeder f("org.kelp6.Feeder");
    f.silent = true;
    ASSERT_TRUE(f.start());
    auto w = open();
    ASSERT_TRUE(waitUntil([&] {
        return w->notice->text() == "The feeder service did not answer within 0.3 s";
    })) << w->notice->text().toStdString();
    ASSERT_EQ(f.calls.size(), 1u);
    EXPECT_EQ(f.calls[0].method, "GetAll");
    // Its session, told as a signal, opens the command menu.
    f.emitSignal("Connected", {QStringLiteral("/dev/ttyACM3"), serialX, false});
    ASSERT_TRUE(waitUntil([&] { return w->menuBtn->isEnabled(); }));

    const struct {
        int item;
        const char* method;
        QString shown;
    } table[] = {
        {0, "Temperature",
         "Temperature failed by the feeder service: it did not answer within 0.6 s"},
        {2, "ResetTest", "Reset test failed by the feeder service: it did not answer within 0.9 s"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.method);
        choose(f, *w, c.item, c.method, c.shown);
    }
}

// The connect control stops and starts following: the window's view changes, the feeder is
// never called.
TEST_F(FeederWindow, ConnectControlFollowsOrNotWithoutStoppingTheFeeding) {
    StandInFeeder f("org.kelp6.Feeder");
    giveSession(f, serialX);
    ASSERT_TRUE(f.start());
    SignalBarrier barrier("org.kelp6.Feeder");
    auto w = open();
    ASSERT_TRUE(waitUntil([&] { return w->windowTitle() == connected; }));

    w->btnConnect->click();
    EXPECT_EQ(w->windowTitle(), notConnected);
    EXPECT_TRUE(w->feeder().followed().isEmpty());
    EXPECT_FALSE(w->menuBtn->isEnabled());
    EXPECT_FALSE(w->combo->isEnabled()) << "the port is still the feeder's";
    EXPECT_EQ(w->btnConnect->accessibleName(), "Follow the feeder service");
    f.emitSignal("Connected", {QStringLiteral("/dev/ttyACM3"), serialX, false});
    f.emitSignal("Report", {QByteArray("T\x0c\x00", 3), QVariant::fromValue<qint64>(1)});
    ASSERT_TRUE(waitUntil([&] { return barrier.seen == 1; }));
    EXPECT_EQ(w->windowTitle(), notConnected) << "not followed";
    EXPECT_EQ(w->gridText->text(), QString(10, '\n'));

    w->btnConnect->click();
    ASSERT_TRUE(waitUntil([&] { return w->windowTitle() == connected; }));
    EXPECT_EQ(w->btnConnect->accessibleName(), "Stop following the feeder service");
    EXPECT_TRUE(f.calls.empty()) << "no call of the feeder's, so none that stops the feeding";
    EXPECT_EQ(connectAttempts, 0);
}

// A feeder that comes on the bus is followed: at once by a window waiting for its device (the
// dialog closes, the window stops waiting), after its session by a window that has one.
TEST_F(FeederWindow, AFeederThatAppearsIsFollowed) {
    {
        prefs.setValue("Port", "/dev/kelp6-not-here");
        prefs.setValue("PortSerial", serialX);
        prefs.sync();
        auto w = open();
        ASSERT_TRUE(waitUntil(
            [&] { return w->cannotConnectDialog() && w->cannotConnectDialog()->isVisible(); }));
        ASSERT_TRUE(w->link().awaitingDevice());
        EXPECT_TRUE(w->combo->isEnabled());
        StandInFeeder f(feederBusName(serialX.toStdString()));
        giveSession(f, serialX);
        ASSERT_TRUE(f.start());
        ASSERT_TRUE(waitUntil([&] { return w->windowTitle() == connected; }));
        EXPECT_FALSE(w->cannotConnectDialog()->isVisible());
        EXPECT_FALSE(w->link().awaitingDevice());
        EXPECT_FALSE(w->reconnectTimer->isActive());
        EXPECT_FALSE(w->combo->isEnabled());
        EXPECT_EQ(connectAttempts, 0);
    }
    {
        sim::SimDevice dev;
        prefs.clear();
        prefs.setValue("Port", QString::fromStdString(dev.path()));
        prefs.sync();
        auto w = open();
        ASSERT_TRUE(waitUntil([&] { return w->windowTitle() == connected; }));
        StandInFeeder f("org.kelp6.Feeder");
        ASSERT_TRUE(f.start());
        SignalBarrier barrier("org.kelp6.Feeder");
        f.emitSignal("Report", {QByteArray("U"), QVariant::fromValue<qint64>(1)});
        ASSERT_TRUE(waitUntil([&] { return barrier.seen == 1; }));
        EXPECT_TRUE(w->feeder().followed().isEmpty()) << "its own session goes on";
        EXPECT_TRUE(w->link().connected());
        EXPECT_EQ(w->btnConnect->accessibleName(), "Disconnect");

        w->btnConnect->click(); // ends its session: the feeder takes over
        ASSERT_TRUE(waitUntil([&] { return !w->feeder().followed().isEmpty(); }));
        EXPECT_EQ(w->windowTitle(), notConnected) << "the feeder has no session yet";
        EXPECT_EQ(w->btnConnect->accessibleName(), "Stop following the feeder service");
        f.emitSignal("Connected", {QString::fromStdString(dev.path()), QString(), false});
        ASSERT_TRUE(waitUntil([&] { return w->windowTitle() == connected; }));
    }
}

// A window with no device of its own follows the only feeder running, a template instance's
// included, and none while two run: which one is the user's to say, by connecting once.
TEST_F(FeederWindow, WithNoDeviceOfItsOwnTheOnlyFeederIsFollowed) {
    prefs.setValue("Port", "/dev/kelp6-not-here");
    prefs.sync();
    StandInFeeder x(feederBusName(serialX.toStdString()));
    giveSession(x, serialX);
    ASSERT_TRUE(x.start());
    auto w = open();
    ASSERT_TRUE(waitUntil([&] { return w->windowTitle() == connected; }));
    EXPECT_EQ(w->feeder().followed().toStdString(), feederBusName(serialX.toStdString()));
    EXPECT_EQ(connectAttempts, 0);
    {
        StandInFeeder y(feederBusName("KELP6-Y"));
        ASSERT_TRUE(y.start());
        ASSERT_TRUE(waitUntil([&] { return w->feeder().followed().isEmpty(); }))
            << "two feeders: neither is the window's";
        EXPECT_EQ(w->windowTitle(), notConnected);
        EXPECT_TRUE(w->combo->isEnabled()) << "the user picks one";
    }
    ASSERT_TRUE(waitUntil([&] { return w->windowTitle() == connected; }));
    EXPECT_EQ(w->feeder().followed().toStdString(), feederBusName(serialX.toStdString()));
    EXPECT_FALSE(w->combo->isEnabled());
    EXPECT_EQ(connectAttempts, 0);
}

// With two feeders running and no device of its own, the window follows the one whose device
// the user picks in the port list.
TEST_F(FeederWindow, APortChosenPicksItsFeederAmongSeveral) {
    ports = {{"/dev/ttyACM3", true, "0483", "A26A", serialX.toStdString()},
             {"/dev/ttyACM4", true, "0483", "A26A", "KELP6-Y"}};
    prefs.setValue("Port", "/dev/kelp6-not-here");
    prefs.sync();
    StandInFeeder x(feederBusName(serialX.toStdString())), y(feederBusName("KELP6-Y"));
    giveSession(x, serialX);
    ASSERT_TRUE(x.start());
    ASSERT_TRUE(y.start());
    auto w = open();
    ASSERT_TRUE(w->feeder().followed().isEmpty());
    ASSERT_TRUE(w->combo->isEnabled());
    const int index = w->combo->findText(QStringLiteral("/dev/ttyACM3"));
    ASSERT_GE(index, 0);
    w->combo->setCurrentIndex(index);
    emit w->combo->activated(index);
    ASSERT_TRUE(waitUntil([&] { return w->windowTitle() == connected; }));
    EXPECT_EQ(w->feeder().followed().toStdString(), feederBusName(serialX.toStdString()));
}

// The window's own device has no feeder running; another KELP-6's feeder runs. Choosing a KELP-6
// that reports no serial number names no feeder: the window stays with its own device, and does
// not take the other device's feeder for the only one. Choosing that device's port follows it.
TEST_F(FeederWindow, APortWithoutASerialNumberChangesNoFeeder) {
    ports = {{"/dev/ttyACM4", true, "0483", "A26A", "KELP6-Y"},
             {"/dev/ttyACM5", true, "0483", "A26A", ""}};
    prefs.setValue("Port", "/dev/kelp6-not-here");
    prefs.setValue("PortSerial", serialX); // whose feeder does not run
    prefs.sync();
    StandInFeeder y(feederBusName("KELP6-Y"));
    giveSession(y, QStringLiteral("KELP6-Y"));
    ASSERT_TRUE(y.start());
    auto w = open();
    ASSERT_TRUE(w->feeder().followed().isEmpty()) << "not the window's device's feeder";
    ASSERT_TRUE(w->combo->isEnabled());
    const struct {
        const char* port;
        std::string followed;
        QString title;
    } cases[] = {
        {"/dev/ttyACM5", "", notConnected},
        {"/dev/ttyACM4", feederBusName("KELP6-Y"), connected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        const int index = w->combo->findText(QString::fromLatin1(c.port));
        ASSERT_GE(index, 0);
        w->combo->setCurrentIndex(index);
        emit w->combo->activated(index);
        // Following is decided at the choice; the followed feeder's session shows once it told.
        EXPECT_EQ(w->feeder().followed().toStdString(), c.followed);
        ASSERT_TRUE(waitUntil([&] { return w->windowTitle() == c.title; }))
            << w->windowTitle().toStdString();
    }
}

// The service as installed: the real feeder owns the device and offers it on the bus, polkit lets
// users read it but not control it. The window opens, follows the feeder without touching the
// port, shows its device and its reports, and sends its commands through it.
TEST_F(FeederWindow, WithTheRealFeederShowsItsDeviceAndRunsCommandsThroughIt) {
    test::StandInAuthority polkit;
    ASSERT_TRUE(polkit.ok());
    polkit.allow("org.kelp6.feeder.read"); // org.kelp6.feeder.control stays refused
    test::TempDir dir;
    sim::SimDevice dev{dir.file("ttyKELP")};
    ASSERT_TRUE(dev.ok()) << dev.error();
    dev.setTemperatureRaw(3045); // 31.5 C
    test::Process feeder(
        KELP6CTL_PROGRAM,
        {"run", "--port", dev.name(), "--state-dir", dir.file("state"), "--keep-alive-ms", "200"},
        dir.path);
    const QString name = QString::fromLatin1(feederBaseName);
    QDBusConnectionInterface* busInfo = QDBusConnection::systemBus().interface();
    ASSERT_TRUE(waitUntil([&] { return busInfo->isServiceRegistered(name).value(); }))
        << feeder.stderrText();
    const auto count = [&dev](std::uint8_t letter, std::size_t from = 0) {
        const auto got = dev.received();
        std::size_t n = 0;
        for (std::size_t i = from; i < got.size(); ++i)
            n += got[i].payload == Bytes{letter};
        return n;
    };

    // The window's last port is the device: without the feeder it would open it itself.
    prefs.setValue("Port", QString::fromStdString(dev.name()));
    prefs.sync();
    auto w = open();
    ASSERT_TRUE(waitUntil([&] { return w->windowTitle() == connected; }))
        << w->windowTitle().toStdString() << "\n"
        << feeder.stderrText();
    const auto openedAt = std::chrono::steady_clock::now();
    const std::size_t openedAtFrame = dev.received().size();
    EXPECT_EQ(w->feeder().followed(), name);
    EXPECT_EQ(connectAttempts, 0) << "the port is the feeder's";
    EXPECT_FALSE(w->link().connected());
    EXPECT_FALSE(w->combo->isEnabled());
    EXPECT_TRUE(w->menuBtn->isEnabled());

    // The feeder's keep-alives are answered; each answer flashes the indicator.
    ASSERT_TRUE(waitUntil([&] { return w->btnAct->isChecked(); })) << "the flash";
    ASSERT_TRUE(waitUntil([&] { return !w->btnAct->isChecked(); }, 2s)) << "and back";

    // Temperature goes to the device through the feeder; its answer comes as the feeder's report.
    std::size_t mark = dev.received().size();
    w->commandMenu->actions().at(0)->trigger();
    ASSERT_TRUE(waitUntil([&] { return count('T', mark) == 1; })) << feeder.stderrText();
    ASSERT_TRUE(waitUntil([&] {
        return w->gridText->text().section('\n', 0, 0).endsWith(":  31.5 C");
    })) << w->gridText->text().toStdString();
    EXPECT_EQ(w->notice->text().toStdString(), "") << "answered: nothing to tell";
    EXPECT_EQ(polkit.asked().back().action, "org.kelp6.feeder.read");
    EXPECT_EQ(polkit.asked().back().flags, 1u) << "polkit may ask for a password";

    // Reset test needs an administrator: refused, told in the status line, never sent.
    mark = dev.received().size();
    w->notice->clear();
    w->commandMenu->actions().at(2)->trigger();
    ASSERT_TRUE(waitUntil([&] { return !w->notice->text().isEmpty(); }));
    EXPECT_EQ(w->notice->text().toStdString(),
              "Reset test refused by the feeder service: Not authorised to "
              "change what guards this machine");
    EXPECT_EQ(polkit.asked().back().action, "org.kelp6.feeder.control");
    // A command behind it has reached the device: so would the refused one have by now.
    w->commandMenu->actions().at(0)->trigger();
    ASSERT_TRUE(waitUntil([&] { return count('T', mark) == 1; }));
    EXPECT_EQ(count('R'), 0u);
    EXPECT_FALSE(w->gridText->text().contains("Reset test"));

    // Fed by the feeder alone, on its own cadence, all along: a second feeder of the port (the
    // window) would have added keep-alives of its own, and its session would have been noticed.
    ASSERT_TRUE(waitUntil([&] { return count('U', openedAtFrame) >= 6; }));
    const auto span = std::chrono::steady_clock::now() - openedAt;
    EXPECT_LE(count('U', openedAtFrame), static_cast<std::size_t>(span / 200ms) + 2);
    EXPECT_EQ(w->windowTitle(), connected);
    EXPECT_EQ(connectAttempts, 0);
    QDBusMessage get = QDBusMessage::createMethodCall(
        name, QString::fromLatin1(feederObjectPath),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QString::fromLatin1(feederInterface) << QStringLiteral("Connected");
    const QDBusMessage state = QDBusConnection::systemBus().call(get);
    ASSERT_EQ(state.type(), QDBusMessage::ReplyMessage) << state.errorMessage().toStdString();
    EXPECT_TRUE(state.arguments().value(0).value<QDBusVariant>().variant().toBool());

    w.reset();
    feeder.signal(SIGTERM);
    EXPECT_EQ(feeder.wait(), 0) << feeder.stderrText();
}

int main(int argc, char** argv) {
    return test::runWindowTestsOnPrivateBus(argc, argv, "kelp6-feeder-window-test");
}

#include "feeder_window_test.moc"
