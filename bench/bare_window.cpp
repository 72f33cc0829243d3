// A bare Qt Widgets window, the yardstick for the monitor's start-up and idle figures.
//
//   kelp6-bare-window [--wake]
//
// With --wake it also wakes as often as a connected monitor must and does nothing else: one
// thread every 5 s and one every 10 s (the two senders), and the UI thread twice every 5 s (a
// flash and its end, 300 ms later). Its idle cost is the floor under the monitor's.
#include <QApplication>
#include <QLabel>
#include <QTimer>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

void tick(std::chrono::seconds period, std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    while (!cv.wait_for(lock, st, period, [] { return false; }) && !st.stop_requested()) {
    }
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QLabel label(QStringLiteral("bare window"));
    label.show();
    if (argc > 1 && std::strcmp(argv[1], "--wake") == 0) {
        std::jthread keepAlive([](std::stop_token st) { tick(std::chrono::seconds(5), st); });
        std::jthread timeSync([](std::stop_token st) { tick(std::chrono::seconds(10), st); });
        QTimer flash;
        QObject::connect(&flash, &QTimer::timeout, [] { QTimer::singleShot(300, [] {}); });
        flash.start(5000);
        return QApplication::exec();
    }
    return QApplication::exec();
}
