/*
 * Waits for a widget's first paint through an event filter, then queues the work on the event loop
 * with a zero timer, so it runs once that paint has returned.
 */
#include "after_first_paint.h"

#include <QEvent>
#include <QTimer>

namespace kelp6 {
namespace {

class FirstPaintWatcher final : public QObject {
  public:
    FirstPaintWatcher(QWidget* widget, std::function<void()> work)
        : QObject(widget), work_(std::move(work)) {
        widget->installEventFilter(this);
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            watched->removeEventFilter(this);
            // After this paint, not inside it.
            QTimer::singleShot(0, watched, std::move(work_));
            deleteLater();
        }
        // False lets the paint event go on to the widget, which still draws itself.
        return false;
    }

  private:
    std::function<void()> work_;
};

} // namespace

void afterFirstPaint(QWidget* widget, std::function<void()> work) {
    new FirstPaintWatcher(widget, std::move(work));
}

} // namespace kelp6
