#pragma once
// The monitor's window: the Theme menu, the row of controls, the text grid, and the link
// session behind them. Worker threads reach the widgets only through queued calls.
//
// While a feeder service for its device is on the system bus and the window holds no session of
// its own, the window is that feeder's client: it shows the feeder's device and sends the
// feeder its commands, its connect control follows the feeder or stops following it, and it
// opens no port itself. Without a feeder it owns its device, and guards the machine's sleep for it
// (gui/sleep_inhibitor.h, gui/window_guard.cpp): the device's timer is stopped before the machine
// sleeps and started again at the wake.
#include "activity_indicator.h"
#include "context_menu_button.h"
#include "core/link.h"
#include "core/reconnector.h"
#include "feeder_client.h"
#include "icons.h"
#include "notifier.h"
#include "sleep_inhibitor.h"
#include "status_notice.h"
#include "theme.h"

#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <list>
#include <memory>
#include <thread>

namespace kelp6 {

struct MonitorDeps {
    Enumerator enumerate = enumerateSerialPorts;
    Connector connector = connectPort;
    SessionOptions session;
    std::function<std::unique_ptr<HotplugSource>()> hotplug = [] {
        return std::make_unique<UdevHotplug>();
    };
    std::function<std::unique_ptr<Notifier>()> notifier = [] {
        return std::make_unique<DbusNotifier>();
    };
    // How often the awaited device is looked for while no hot-plug event comes.
    std::chrono::milliseconds reconnectPoll{500};
    // How long its calls to a followed feeder wait for an answer.
    FeederCallBounds feederCalls;
};

inline constexpr const char* selectOnePlaceholder = "(Select one)";
inline constexpr const char* titleIdle = "Monitor KELP-6";
inline constexpr const char* titleConnected = "Monitor KELP-6 (connected)";
inline constexpr const char* titleNotConnected = "Monitor KELP-6 (not connected)";

// How long a disarm waits for the device's answer to Stop timer.
inline constexpr std::chrono::milliseconds disarmBound{2000};
inline constexpr const char* stopTimerPreference = "Stop the device's timer on disconnect and exit";
// What the status line says of the followed feeder's State; nothing while it is armed.
inline constexpr const char* feederWithholdingText =
    "The feeder withholds keep-alives: this machine will be reset";
inline constexpr const char* feederDisarmedText = "The feeder has stopped the device's timer";
inline constexpr const char* feederWaitingText = "The feeder waits for its device";

class WindowEvents;
class TimerScheduler;

class MainWindow : public QMainWindow {
    Q_OBJECT
  public:
    // Applies the saved theme, builds the window and, with a saved port, connects to it.
    MainWindow(QSettings& prefs, MonitorDeps deps = {});
    ~MainWindow() override;

    // Stops a running session (at program exit), first stopping the device's timer when the
    // preference says so.
    void exitStop();
    void setTheme(Theme theme);
    Theme theme() const { return theme_; }

    Link& link() { return *link_; }
    FeederClient& feeder() { return *feeder_; }
    QMessageBox* cannotConnectDialog() const { return dialog_; }

    QPushButton* btnAct = nullptr;
    contextMenuButton* menuBtn = nullptr;
    QComboBox* combo = nullptr;
    QPushButton* btnScan = nullptr;
    QPushButton* btnConnect = nullptr;
    QLabel* gridText = nullptr;
    QMenu* commandMenu = nullptr;
    QAction* lightItem = nullptr;
    QAction* darkItem = nullptr;
    QAction* reconnectItem = nullptr;    // Options > Reconnect automatically
    QAction* startAtLoginItem = nullptr; // Options > Start at login
    QAction* stopTimerItem = nullptr;    // Options > Stop the device's timer on disconnect and exit
    QTimer* reconnectTimer = nullptr;    // runs only while a lost device is awaited
    StatusNotice* notice = nullptr;      // passing messages, such as a refused command
    QLabel* feederStateLine = nullptr;   // what the followed feeder's guard is, unless armed

  protected:
    // The window is the master: closing it ends the event loop even while the dialog is open.
    void closeEvent(QCloseEvent* e) override;

  private:
    friend class WindowEvents;

    void showCannotConnect();
    void setConnectIcon(bool session);
    void refreshConnectControl();
    void setActivity(bool checked);
    void refreshIcons();
    const QIcon& icon(IconKind kind) const { return icons_[static_cast<int>(kind)]; }
    void buildMenus();
    void buildControls();
    void buildCommandMenu();
    void layOut();
    void connectAtStart();
    void showPorts(const std::vector<std::string>& names);
    void choosePort(int index);
    void toggleConnection();
    // What the window shows of the link's events (gui/window_events.h).
    void showConnected(const std::string& port, const std::string& serial, bool back);
    void showDisconnected(EndCause cause, int err);
    void showNoSession();
    // Follows the feeder on the bus when the window holds no session of its own (and the user
    // did not stop following it); shows "(not connected)" when the followed one goes.
    void considerFeeder();
    void endOwnWait();
    void linkLost();
    void reconnected();
    void lookForDevice();
    void onHotplug();
    // The guard of the machine (gui/window_guard.cpp): the sleep lock while the window feeds its
    // device itself, the disarms before a sleep, a disconnect and the exit, and the followed
    // feeder's state.
    void buildGuard();
    void refreshSleepGuard();
    // Runs link.disarm(disarmBound) on a thread of its own; `then` gets its result on the UI
    // thread.
    void disarmThen(std::function<void(Link::Disarm)> then);
    void disconnectDisarmed();
    void showFeederState(const QString& state);

    QSettings& prefs_;
    MonitorDeps deps_;
    Theme theme_ = Theme::dark;
    bool sessionIcon_ = false;
    bool activityChecked_ = false;
    QIcon icons_[std::size(allIcons)]; // drawn once per theme
    QPointer<QMessageBox> dialog_;
    std::unique_ptr<WindowEvents> events_;       // the link's
    std::unique_ptr<WindowEvents> feederEvents_; // the followed feeder's
    std::unique_ptr<TimerScheduler> blinker_;
    std::unique_ptr<Notifier> notifier_;
    bool lossNotified_ = false; // a "disconnected" notification waits to be replaced
    std::unique_ptr<FeederClient> feeder_;
    bool clientMode_ = false;     // a feeder is there to follow, and the window has no session
    bool followDeclined_ = false; // the connect control stopped following the feeder
    bool disconnecting_ = false;  // a user disconnect waits for its disarm
    QString feederState_;         // the followed feeder's State; empty when unknown
    std::unique_ptr<SleepInhibitor> sleep_;
    std::list<std::thread> disarmers_; // each joined once its result is back on the UI thread
    // Last members: the link's threads are joined first.
    std::unique_ptr<Link> link_;
    std::unique_ptr<Reconnector> reconnector_;
};

} // namespace kelp6
