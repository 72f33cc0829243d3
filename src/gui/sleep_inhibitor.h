#pragma once
// The window's delay lock on the machine's sleep, held through logind on the system bus (the one
// DBUS_SYSTEM_BUS_ADDRESS names, else the machine's) while the window feeds its device itself, so
// that logind waits for the window, at most its InhibitDelayMaxSec, before the machine sleeps.
//
// - Active: holds a "sleep" lock in "delay" mode; inactive: holds none.
// - PrepareForSleep(true) while active: runs `beforeSleep`, whose `done` (called on the UI thread,
//   at once or later) lets the lock go.
// - PrepareForSleep(false), the wake or a sleep that failed or was cancelled: runs `afterSleep` if
//   `beforeSleep` ran, then takes the lock again while active.
//
// Everything runs on the UI thread and nothing waits for the bus. Without a system bus or logind,
// or when logind refuses the lock, `unguarded` is told why, once; the lock is asked for again when
// logind comes on the bus and each time the guard becomes active.
#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <functional>

namespace kelp6 {

inline constexpr const char* sleepLockWho = "kelp6-monitor";
inline constexpr const char* sleepLockWhy =
    "Stops the KELP-6's timer before sleep, so that it does not reset this machine";

class SleepInhibitor final : public QObject {
    Q_OBJECT
  public:
    struct Hooks {
        std::function<void(std::function<void()> done)> beforeSleep;
        std::function<void()> afterSleep;
        std::function<void(const QString& why)> unguarded;
    };
    explicit SleepInhibitor(Hooks hooks, QObject* parent = nullptr);
    // Lets the lock go.
    ~SleepInhibitor() override;

    void setActive(bool on);
    bool active() const { return active_; }
    bool holding() const { return fd_ >= 0; }
    // Between PrepareForSleep(true) and (false), once `beforeSleep` ran.
    bool asleep() const { return asleep_; }

  private slots:
    void onPrepareForSleep(bool start);

  private:
    void take();
    void release();
    void sayUnguarded(const QString& why);

    const Hooks hooks_;
    QDBusConnection bus_;
    bool active_ = false;
    bool asleep_ = false;
    bool asking_ = false;     // an Inhibit call is in flight
    bool said_ = false;       // `unguarded` was told
    int fd_ = -1;             // the lock: our copy of logind's descriptor
    unsigned generation_ = 0; // of the lock: an answer or a `done` for an earlier one is dropped
};

} // namespace kelp6
