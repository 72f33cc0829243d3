#pragma once
// For the window's tests: records the desktop notifications instead of showing them.
#include "gui/notifier.h"

#include <QString>
#include <vector>

namespace kelp6::test {

struct RecordingNotifier : Notifier {
    explicit RecordingNotifier(std::vector<QString>& shown) : shown_(shown) {}
    void show(const QString& text, bool) override { shown_.push_back(text); }
    std::vector<QString>& shown_;
};

} // namespace kelp6::test
