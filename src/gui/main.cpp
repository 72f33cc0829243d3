// kelp6-monitor: the desktop monitor and control panel for the KELP-6 USB watchdog.
#include "gui/icons.h"
#include "gui/main_window.h"
#include "gui/pixel_grid.h"
#include "utils/log.h"

#include <QApplication>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int signalSocket[2] = {-1, -1};

// Asks the event loop to close the window. The handler then steps aside: a second signal
// during a slow shutdown takes its default action and ends the program.
void onTerminationSignal(int sig) {
    const int saved = errno;
    const char c = 1;
    [[maybe_unused]] ssize_t n = ::write(signalSocket[1], &c, 1); // never blocks
    ::signal(sig, SIG_DFL);
    errno = saved;
}

// SIGINT, SIGTERM and SIGHUP close the window like the user would, so the session is stopped
// and the program ends normally.
void closeOnTerminationSignals(QWidget* window) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalSocket) != 0)
        return;
    auto* notifier = new QSocketNotifier(signalSocket[0], QSocketNotifier::Read, window);
    QObject::connect(notifier, &QSocketNotifier::activated, window, [window] {
        char buf[16];
        while (::read(signalSocket[0], buf, sizeof buf) > 0) {
        }
        window->close();
    });
    struct sigaction sa {};
    sa.sa_handler = onTerminationSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(sig, &sa, nullptr);
}

// The window is drawn 1.2 times larger than the screen's scale, on top of any factor the
// user set for a high-density screen.
void scaleInterface() {
    bool ok = false;
    double factor = qEnvironmentVariable("QT_SCALE_FACTOR").toDouble(&ok);
    if (!ok || factor <= 0) factor = 1.0;
    qputenv("QT_SCALE_FACTOR", QByteArray::number(factor * 1.2));
}

// On X11 the window's few small repaints (mostly the activity flash) go out as plain image
// requests: shared-memory images cost this small window three to four times as much CPU per
// flash, for nothing. An explicit setting of the user's wins.
void preferPlainImagesOnX11() {
    if (!qEnvironmentVariableIsSet("QT_XCB_NO_MITSHM")) qputenv("QT_XCB_NO_MITSHM", "1");
}

} // namespace

int main(int argc, char** argv) {
    scaleInterface();
    preferPlainImagesOnX11();
    QApplication app(argc, argv);
    kelp6::PixelGridGuard::installIfNeeded(app);
    QApplication::setApplicationName(QStringLiteral("org.kelp6.monitor"));
    QApplication::setDesktopFileName(QStringLiteral("org.kelp6.monitor"));
    QApplication::setWindowIcon(kelp6::appIcon());
    QSettings prefs(QStringLiteral("org.kelp6.monitor"), QStringLiteral("preferences"));
    kelp6::MainWindow window(prefs);
    closeOnTerminationSignals(&window);
    window.show();
    QApplication::exec();
    kelp6::logDebug("Preparing for close");
    window.exitStop();
    kelp6::logPrintln("Closing");
    return 0;
}
