#pragma once
// Desktop notifications about the link: one when it is lost, replaced by one when it is back.
#include <QObject>
#include <QString>
#include <optional>

namespace kelp6 {

inline constexpr const char* lostNotice = "KELP-6 disconnected: the watchdog is not being fed";
inline constexpr const char* backNotice = "KELP-6 reconnected";

class Notifier {
  public:
    virtual ~Notifier() = default;
    // Shows `text`, replacing the notification shown before, if any; an urgent one stays until
    // dismissed. Never waits.
    virtual void show(const QString& text, bool urgent) = 0;
};

// Through org.freedesktop.Notifications on the session bus. Without a bus or a notification
// service nothing is shown, nothing is printed and nothing waits. The bus connection is made at
// the first notification, so an idle monitor has none.
class DbusNotifier final : public QObject, public Notifier {
  public:
    void show(const QString& text, bool urgent) override;

  private:
    struct Notice {
        QString text;
        bool urgent;
    };
    void send(const Notice& n);

    quint32 id_ = 0;             // of the notification shown last, so the next replaces it
    bool waiting_ = false;       // for the service to tell the id of the last one sent
    std::optional<Notice> next_; // to send once it has: only then can it replace the last
};

} // namespace kelp6
