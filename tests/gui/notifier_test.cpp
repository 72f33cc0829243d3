// The desktop notifier against a stand-in notification service on a private session bus
// (ctest runs this under dbus-run-session; run by hand, it starts a bus of its own), and with
// no service or no bus at all.
#include "gui/notifier.h"
#include "support/capture.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QVariantMap>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace kelp6;

class FakeNotifications : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
  public:
    struct Call {
        uint replacesId;
        QString summary;
        int urgency;
    };
    std::vector<Call> calls;
    int replyAfterMs = 0; // a slow service answers late

  public slots:
    uint Notify(const QString&, uint replacesId, const QString&, const QString& summary,
                const QString&, const QStringList&, const QVariantMap& hints, int) {
        calls.push_back({replacesId, summary, hints.value(QStringLiteral("urgency")).toInt()});
        const uint id = 41 + static_cast<uint>(calls.size()); // ids the service hands out
        if (replyAfterMs > 0) {
            setDelayedReply(true);
            QTimer::singleShot(replyAfterMs, this,
                               [msg = message(), bus = connection(), id]() mutable {
                                   bus.send(msg.createReply(id));
                               });
        }
        return id;
    }
};

namespace {

// The call whose reply the notifier awaits, if any: it goes once the reply is taken.
QPointer<QDBusPendingCallWatcher> awaited(DbusNotifier& notifier) {
    return notifier.findChild<QDBusPendingCallWatcher*>();
}

bool haveBus() {
    return !qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") &&
           QDBusConnection::sessionBus().isConnected();
}

// A session bus of the test's own, for a run without one: dbus-daemon prints its address on
// a pipe once it listens. Ends with the test program.
struct PrivateBus {
    pid_t pid = -1;
    PrivateBus() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        const std::string printTo = "--print-address=" + std::to_string(fds[1]);
        const char* argv[] = {"dbus-daemon", "--session", "--nofork", printTo.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        if (posix_spawnp(&pid, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv),
                         environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        std::string address;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n')
            address += c;
        ::close(fds[0]);
        if (!address.empty()) qputenv("DBUS_SESSION_BUS_ADDRESS", address.c_str());
    }
    ~PrivateBus() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
};

} // namespace

// The return replaces the loss whether it comes after the service answered the first
// notification or before (a slow service, a quick replug).
TEST(DbusNotifier, LossThenReturnReplaceOneNotification) {
    ASSERT_TRUE(haveBus()) << "no session bus at '"
                           << qgetenv("DBUS_SESSION_BUS_ADDRESS").toStdString()
                           << "' (none given: dbus-daemon did not start)";
    for (int replyAfterMs : {0, 300}) {
        // A second connection plays the service, as a separate program would.
        QDBusConnection service =
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("service"));
        FakeNotifications fake;
        fake.replyAfterMs = replyAfterMs;
        ASSERT_TRUE(service.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &fake,
                                           QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(service.registerService(QStringLiteral("org.freedesktop.Notifications")));

        DbusNotifier notifier;
        notifier.show(QString::fromLatin1(lostNotice), true);
        const QPointer<QDBusPendingCallWatcher> pending = awaited(notifier);
        ASSERT_TRUE(pending) << "the notification is sent, its reply awaited";
        ASSERT_TRUE(QTest::qWaitFor([&] { return fake.calls.size() == 1; }, 5000));
        if (replyAfterMs == 0) { // the reply with the id has come and been taken
            ASSERT_TRUE(QTest::qWaitFor([&] { return pending.isNull(); }, 5000));
        } else {
            EXPECT_FALSE(pending.isNull()) << "the reply is still to come";
        }
        notifier.show(QString::fromLatin1(backNotice), false);
        ASSERT_TRUE(QTest::qWaitFor([&] { return fake.calls.size() == 2; }, 5000));
        EXPECT_EQ(fake.calls[0].summary, QString::fromLatin1(lostNotice));
        EXPECT_EQ(fake.calls[0].replacesId, 0u);
        EXPECT_EQ(fake.calls[0].urgency, 2) << "critical: it stays until dismissed";
        EXPECT_EQ(fake.calls[1].summary, QString::fromLatin1(backNotice));
        EXPECT_EQ(fake.calls[1].replacesId, 42u)
            << "the return replaces the loss; reply after " << replyAfterMs << " ms";
        QTest::qWait(replyAfterMs + 50);
        EXPECT_EQ(fake.calls.size(), 2u);
        service.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
        QDBusConnection::disconnectFromBus(QStringLiteral("service"));
    }
}

// Nothing waits: the notifications are shown while the bus daemon is stopped and answers nothing
// (it is let go after 20 s, were they waiting on it).
TEST(DbusNotifier, WithoutAServiceOrABusNothingWaitsAndNothingIsPrinted) {
    ASSERT_TRUE(haveBus()); // connected before the daemon stops
    const QDBusReply<uint> daemon = QDBusConnection::sessionBus().interface()->servicePid(
        QStringLiteral("org.freedesktop.DBus"));
    ASSERT_TRUE(daemon.isValid()) << daemon.error().message().toStdString();
    const pid_t daemonPid = static_cast<pid_t>(daemon.value());
    test::FdCapture err(2);
    test::FdCapture out(1);
    DbusNotifier notifier;
    std::atomic<bool> shown{false}, letGo{false};
    ASSERT_EQ(::kill(daemonPid, SIGSTOP), 0);
    std::thread release([&] {
        for (int k = 0; k < 2000 && !shown; ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        letGo = !shown;
        ::kill(daemonPid, SIGCONT);
    });
    notifier.show(QString::fromLatin1(lostNotice), true); // a bus with no service
    const QPointer<QDBusPendingCallWatcher> pending = awaited(notifier);
    const QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    notifier.show(QString::fromLatin1(backNotice), false); // no bus
    shown = true;
    release.join();
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    EXPECT_FALSE(letGo) << "the notifier waited on the stopped bus daemon";
    // The error reply arrives and is dropped, nothing sent after it.
    ASSERT_TRUE(pending) << "the first notification is sent, its reply awaited";
    ASSERT_TRUE(QTest::qWaitFor([&] { return pending.isNull(); }, 10000));
    EXPECT_TRUE(awaited(notifier).isNull()) << "nothing more was sent";
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(out.text(), "");
}

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    std::optional<PrivateBus> bus;
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) bus.emplace();
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}

#include "notifier_test.moc"
