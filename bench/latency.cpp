// Report-to-view latency: from the simulated device writing a report on the pty to the window
// repainting its text grid with the new block, in the real window under Qt's event loop.
// Also prints the costs it is made of: a queued call into the UI thread and a set-and-repaint.
//
//   QT_QPA_PLATFORM=offscreen kelp6-bench-latency [rounds]
#include "gui/main_window.h"
#include "sim.h"
#include "stats.h"
#include "utils/render.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <cstdlib>
#include <thread>

using namespace kelp6;
using namespace kelp6::bench;

namespace {

// Ends a wait when the grid paints a text other than `before`.
struct PaintWatch : QObject {
    QLabel* grid;
    QString before;
    QEventLoop* loop = nullptr;
    Clock::time_point at;
    explicit PaintWatch(QLabel* g) : grid(g) { grid->installEventFilter(this); }
    bool eventFilter(QObject* o, QEvent* e) override {
        if (o == grid && e->type() == QEvent::Paint && loop && grid->text() != before) {
            at = Clock::now();
            loop->quit();
        }
        return false;
    }
};

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    char dir[] = "/tmp/kelp6-latency-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    setenv("XDG_CONFIG_HOME", dir, 1);
    setenv("XDG_RUNTIME_DIR", dir, 1);
    QApplication app(argc, argv);
    sim::SimDevice dev;
    QSettings prefs(QStringLiteral("org.kelp6.monitor"), QStringLiteral("preferences"));
    prefs.setValue("Port", QString::fromStdString(dev.path()));
    MonitorDeps deps;
    deps.enumerate = [] { return Enumeration{true, {}, {}}; };
    MainWindow w(prefs, deps);
    w.show();
    while (!w.menuBtn->isEnabled())
        QCoreApplication::processEvents();

    PaintWatch watch(w.gridText);
    std::vector<double> report;
    for (int k = 0; k < rounds + 50; ++k) {
        QEventLoop loop;
        QTimer::singleShot(1000, &loop, &QEventLoop::quit);
        watch.before = w.gridText->text();
        watch.loop = &loop;
        const auto t0 = Clock::now();
        watch.at = t0;
        dev.sendReport(Bytes{static_cast<std::uint8_t>(k % 2 ? 'S' : 'R')});
        loop.exec();
        watch.loop = nullptr;
        if (k >= 50) report.push_back(us(watch.at - t0)); // the first rounds warm caches
    }

    // A queued call from a worker thread into the UI thread.
    std::vector<double> queued;
    for (int k = 0; k < 2000; ++k) {
        QEventLoop loop;
        std::atomic<Clock::time_point> sent{};
        Clock::time_point ran{};
        std::jthread t([&] {
            sent = Clock::now();
            QMetaObject::invokeMethod(
                &w,
                [&] {
                    ran = Clock::now();
                    loop.quit();
                },
                Qt::QueuedConnection);
        });
        loop.exec();
        queued.push_back(us(ran - sent.load()));
    }

    // Setting an 11-line block and repainting it.
    std::vector<double> paint;
    for (int k = 0; k < 2000; ++k) {
        const std::string block = showStr(k % 2 ? "Reset test" : "Power test", std::time(nullptr));
        const auto t0 = Clock::now();
        w.gridText->setText(QString::fromStdString(block));
        w.gridText->repaint();
        paint.push_back(us(Clock::now() - t0));
    }

    std::printf("report-to-view latency: %zu reports, median %.0f us, p99 %.0f us "
                "(goal: median < 1000 us, p99 < 5000 us)\n",
                report.size(), percentile(report, 50), percentile(report, 99));
    std::printf("  queued call into the UI thread  median %.0f us, p99 %.0f us\n",
                percentile(queued, 50), percentile(queued, 99));
    std::printf("  11-line set and repaint         median %.0f us, p99 %.0f us\n",
                percentile(paint, 50), percentile(paint, 99));
    w.exitStop();
    return 0;
}
