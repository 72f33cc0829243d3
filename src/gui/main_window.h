#pragma once
// The monitor's window: the Theme menu, the row of controls, the text grid, and the link
// session behind them. Worker threads reach the widgets only through queued calls.
#include "core/hotplug.h"
#include "core/ports.h"
#include "core/session.h"
#include "context_menu_button.h"
#include "icons.h"
#include "notifier.h"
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
#include <memory>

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
};

inline constexpr const char* selectOnePlaceholder = "(Select one)";

// The activity indicator: a button that only shows. Its checked state is the flash: it picks
// the icon's On image, and is drawn without the sunken look of a checked button. A tap does not
// change it.
class ActivityIndicator final : public QPushButton {
  public:
    ActivityIndicator();

  protected:
    void nextCheckState() override {}
    void paintEvent(QPaintEvent*) override;

  private:
    // The indicator as last drawn in each state, and what it was drawn for: a blink only copies
    // one of them.
    struct LookKey {
        QSize size, iconSize;
        qreal dpr = 0;
        int state = 0, features = 0;
        Qt::LayoutDirection direction = Qt::LeftToRight;
        qint64 palette = 0, icon = 0;
        const QStyle* style = nullptr;
        bool operator==(const LookKey&) const = default;
    };
    struct Look {
        QPixmap pixmap;
        LookKey key;
    };
    Look looks_[2];
};

class MainWindow : public QMainWindow {
    Q_OBJECT
  public:
    // Applies the saved theme, builds the window and, with a saved port, connects to it.
    MainWindow(QSettings& prefs, MonitorDeps deps = {});
    ~MainWindow() override;

    // Stops a running session (at program exit).
    void exitStop();
    void setTheme(Theme theme);
    Theme theme() const { return theme_; }

    Link& link() { return *link_; }
    QMessageBox* cannotConnectDialog() const { return dialog_; }
    // The XDG autostart entry that "Start at login" writes.
    static QString autostartPath();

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
    QTimer* reconnectTimer = nullptr;    // runs only while a lost device is awaited

  protected:
    // The window is the master: closing it ends the event loop even while the dialog is open.
    void closeEvent(QCloseEvent* e) override;

  private:
    class QueuedView;
    class TimerScheduler;
    friend class QueuedView;

    void showCannotConnect();
    bool setStartAtLogin(bool on);
    void setConnectIcon(bool session);
    void setActivity(bool checked);
    void refreshIcons();
    const QIcon& icon(IconKind kind) const { return icons_[static_cast<int>(kind)]; }
    void rescan();
    void choosePort(int index);
    void toggleConnection();
    void linkLost();
    void reconnected();
    void lookForDevice();
    void onHotplug();

    QSettings& prefs_;
    MonitorDeps deps_;
    Theme theme_ = Theme::dark;
    bool sessionIcon_ = false;
    bool activityChecked_ = false;
    QIcon icons_[std::size(allIcons)]; // drawn once per theme
    QPointer<QMessageBox> dialog_;
    std::unique_ptr<QueuedView> view_;
    std::unique_ptr<TimerScheduler> blinker_;
    std::unique_ptr<HotplugSource> hotplug_;
    std::unique_ptr<Notifier> notifier_;
    bool lossNotified_ = false;  // a "disconnected" notification waits to be replaced
    std::unique_ptr<Link> link_; // last member: its threads are joined first
};

} // namespace kelp6
