#pragma once
// Work that the first frame does not need, done once a widget has been painted for the first
// time, so the window shows sooner.
#include <QWidget>
#include <functional>

namespace kelp6 {

// Runs `work` from the event loop after `widget`'s first paint (at once if it was painted
// already), unless the widget is gone by then.
void afterFirstPaint(QWidget* widget, std::function<void()> work);

} // namespace kelp6
