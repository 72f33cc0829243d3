#pragma once
// A passing message in the window's status bar, such as a command the device could not take.
// It goes away by itself. Screen readers announce it: the line's accessible name is its text,
// and changes with it.
#include <QLabel>
#include <QTimer>
#include <chrono>

class QStatusBar;

namespace kelp6 {

class StatusNotice final : public QLabel {
  public:
    // Adds itself to `bar`, empty.
    explicit StatusNotice(QStatusBar* bar);

    // Shows `text` until the notice's time (8 s) has passed since the last post.
    void post(const QString& text);
    void setShownFor(std::chrono::milliseconds time) { expiry_.setInterval(time); }

  private:
    QTimer expiry_;
};

} // namespace kelp6
