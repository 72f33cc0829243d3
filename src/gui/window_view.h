#pragma once
// How the link session reaches the window: every view call and every blink is queued to the
// UI thread.
#include "core/view.h"
#include "main_window.h"

#include <QMetaObject>
#include <QTimer>

namespace kelp6 {

// Every call is queued to the UI thread, whichever thread makes it, so calls reach the widgets
// in the order they were made. Calls still queued when the window is destroyed are dropped.
class QueuedView final : public View {
  public:
    explicit QueuedView(MainWindow* w) : w_(w) {}

    void setGridText(const std::string& text) override {
        post([text](MainWindow* w) { w->gridText->setText(QString::fromStdString(text)); });
    }
    void setActivity(bool checked) override {
        post([checked](MainWindow* w) { w->setActivity(checked); });
    }
    void setActivityEnabled(bool on) override {
        post([on](MainWindow* w) { w->btnAct->setEnabled(on); });
    }
    void setMenuEnabled(bool on) override {
        post([on](MainWindow* w) { w->menuBtn->setEnabled(on); });
    }
    void setTitle(const std::string& title) override {
        post([title](MainWindow* w) { w->setWindowTitle(QString::fromStdString(title)); });
    }
    void setConnectIcon(bool session) override {
        post([session](MainWindow* w) { w->setConnectIcon(session); });
    }
    void showCannotConnect() override {
        post([](MainWindow* w) { w->showCannotConnect(); });
    }
    void savePort(const std::string& name, const std::string& serial) override {
        post([name, serial](MainWindow* w) {
            w->prefs_.setValue("Port", QString::fromStdString(name));
            if (serial.empty())
                w->prefs_.remove("PortSerial");
            else
                w->prefs_.setValue("PortSerial", QString::fromStdString(serial));
        });
    }
    void linkLost() override {
        post([](MainWindow* w) { w->linkLost(); });
    }
    void reconnected(const std::string&) override {
        post([](MainWindow* w) { w->reconnected(); });
    }
    void commandRefused(const std::string& text) override {
        post([text](MainWindow* w) { w->notice->post(QString::fromStdString(text)); });
    }

  private:
    template <class F> void post(F f) {
        MainWindow* w = w_;
        QMetaObject::invokeMethod(
            w, [w, f] { f(w); }, Qt::QueuedConnection);
    }
    MainWindow* w_;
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
