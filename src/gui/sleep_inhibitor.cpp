/*
 * Keeps one file descriptor that stands for logind's delay lock and passes sleep and wake signals
 * on to the hooks. take() asks for the lock without waiting and stores the descriptor when the
 * answer arrives; release() closes it. Each release() raises generation_, so a late answer or a
 * late `done` can tell that the lock it belonged to is gone.
 */
#include "sleep_inhibitor.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusUnixFileDescriptor>
#include <fcntl.h>
#include <unistd.h>

namespace kelp6 {

namespace {

const QString logind = QStringLiteral("org.freedesktop.login1");
const QString managerPath = QStringLiteral("/org/freedesktop/login1");
const QString manager = QStringLiteral("org.freedesktop.login1.Manager");

} // namespace

SleepInhibitor::SleepInhibitor(Hooks hooks, QObject* parent)
    : QObject(parent), hooks_(std::move(hooks)), bus_(QDBusConnection::systemBus()) {
    if (!bus_.isConnected()) return;
    bus_.connect(logind, managerPath, manager, QStringLiteral("PrepareForSleep"), this,
                 SLOT(onPrepareForSleep(bool)));
    // logind restarted, or came after the window: the lock is asked for again.
    auto* watcher =
        new QDBusServiceWatcher(logind, bus_, QDBusServiceWatcher::WatchForRegistration, this);
    QObject::connect(watcher, &QDBusServiceWatcher::serviceRegistered, this, [this] {
        // take() does nothing while fd_ is set, so the void lock has to go first.
        if (fd_ >= 0) release(); // the old logind's lock is void
        take();
    });
}

SleepInhibitor::~SleepInhibitor() {
    release();
}

void SleepInhibitor::setActive(bool on) {
    if (on == active_) return;
    active_ = on;
    if (on)
        take();
    else
        release();
}

void SleepInhibitor::take() {
    // One lock or one request at a time. None is asked for between the two sleep signals; the wake
    // clears asleep_ and calls here again.
    if (!active_ || fd_ >= 0 || asking_ || asleep_) return;
    if (!bus_.isConnected()) {
        sayUnguarded(QStringLiteral("no system bus"));
        return;
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(logind, managerPath, manager, QStringLiteral("Inhibit"));
    call << QStringLiteral("sleep") << QString::fromLatin1(sleepLockWho)
         << QString::fromLatin1(sleepLockWhy) << QStringLiteral("delay");
    asking_ = true;
    // Example: asked at generation 4, then setActive(false) makes it 5; the answer still carries 4
    // and is not stored. If the guard is active again by then, a new request follows.
    const unsigned generation = generation_;
    auto* w = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    QObject::connect(w, &QDBusPendingCallWatcher::finished, this,
                     [this, generation](QDBusPendingCallWatcher* w) {
                         // The watcher is still emitting its own signal here, so it cannot be
                         // deleted outright.
                         w->deleteLater();
                         // Cleared before anything else, since the take() below would otherwise
                         // return at once.
                         asking_ = false;
                         const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
                         if (reply.isError()) {
                             const QDBusError e = reply.error();
                             sayUnguarded(e.type() == QDBusError::ServiceUnknown
                                              ? QStringLiteral("logind is not on the system bus")
                                          : e.message().isEmpty() ? e.name()
                                                                  : e.message());
                             return;
                         }
                         if (generation != generation_ || !active_) {
                             take(); // released or asked again meanwhile: this copy closes
                             return;
                         }
                         // The reply closes its descriptor when it goes, so the lock lives on only
                         // through a duplicate. Close-on-exec keeps it out of started programs,
                         // whose copy would hold the lock after release().
                         fd_ = ::fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 0);
                     });
}

void SleepInhibitor::release() {
    // Raised even when no lock is held, which disowns a request still in flight.
    ++generation_;
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
}

void SleepInhibitor::onPrepareForSleep(bool start) {
    if (start) {
        if (!active_ || asleep_) return; // nothing of the window's to stop: sleep is not held
        // Set before the hook runs, because `done` may be called at once and tests it.
        asleep_ = true;
        const unsigned generation = generation_;
        if (!hooks_.beforeSleep) {
            release();
            return;
        }
        hooks_.beforeSleep([this, generation] {
            // After the wake asleep_ is false, so a late `done` leaves the lock in place for the
            // next sleep.
            if (generation == generation_ && asleep_) release();
        });
        return;
    }
    // The flag is cleared before take(), which refuses while it is set.
    if (std::exchange(asleep_, false) && hooks_.afterSleep) hooks_.afterSleep();
    take();
}

void SleepInhibitor::sayUnguarded(const QString& why) {
    // The flag is never reset, so a later reason stays untold even if it differs.
    if (std::exchange(said_, true) || !hooks_.unguarded) return;
    hooks_.unguarded(QStringLiteral("Sleep is not guarded: ") + why);
}

} // namespace kelp6
