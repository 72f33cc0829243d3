#pragma once
// How the link and the followed feeder reach the window: each event is turned on the UI thread
// into what the window shows (titles, enabled controls, the report block, the blink).
#include "core/link_events.h"
#include "main_window.h"
#include "utils/render.h"

#include <QMetaObject>
#include <QTimer>

namespace kelp6 {

// What the window shows of each event. The link's events are queued to the UI thread, whichever
// thread tells them, so they reach the widgets in the order they were told; events still queued
// when the window is destroyed are dropped, and so are those that arrive once the window follows
// a feeder (the end of its own session, shown before it began following). The followed feeder's
// come on the UI thread already and are shown at once, so none is shown after the window stopped
// following.
class WindowEvents final : public LinkEvents {
  public:
    enum class Delivery { queued, direct };
    WindowEvents(MainWindow* w, Delivery delivery) : w_(w), delivery_(delivery) {}

    void connected(const std::string& port, const std::string& serial, bool back) override {
        post([port, serial, back](MainWindow* w) { w->showConnected(port, serial, back); });
    }
    void disconnected(EndCause cause, int err) override {
        post([cause, err](MainWindow* w) { w->showDisconnected(cause, err); });
    }
    void report(ByteView payload, std::time_t at) override {
        auto text = reportText(payload, at);
        if (!text) return;
        post([text = std::move(*text)](MainWindow* w) {
            w->gridText->setText(QString::fromStdString(text));
        });
    }
    void activity(bool on) override {
        post([on](MainWindow* w) { w->setActivity(on); });
    }
    void commandRefused(const std::string& text) override {
        post([text](MainWindow* w) { w->notice->post(QString::fromStdString(text)); });
    }

  private:
    template <class F> void post(F f) {
        MainWindow* w = w_;
        if (delivery_ == Delivery::direct) {
            f(w);
            return;
        }
        QMetaObject::invokeMethod(
            w,
            [w, f] {
                if (!w->feeder_->followed().isEmpty()) return;
                f(w);
            },
            Qt::QueuedConnection);
    }
    MainWindow* w_;
    const Delivery delivery_;
};

// One-shot timers on the UI thread, for the activity blink.
class TimerScheduler final : public Scheduler {
  public:
    explicit TimerScheduler(MainWindow* w) : w_(w) {}
    void after(std::chrono::milliseconds delay, std::function<void()> fn) override {
        MainWindow* w = w_;
        QMetaObject::invokeMethod(
            w, [w, delay, fn] { QTimer::singleShot(delay, w, fn); }, Qt::QueuedConnection);
    }

  private:
    MainWindow* w_;
};

} // namespace kelp6
