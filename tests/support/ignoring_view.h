#pragma once
// For tests, benchmarks and the fuzz target: a View that ignores every call, a base for
// observers that watch only some of them.
#include "app/view.h"

namespace kelp6 {

class IgnoringView : public View {
  public:
    void setGridText(const std::string&) override {}
    void setActivity(bool) override {}
    void setActivityEnabled(bool) override {}
    void setMenuEnabled(bool) override {}
    void setTitle(const std::string&) override {}
    void setConnectIcon(bool) override {}
    void showCannotConnect() override {}
    void savePort(const std::string&) override {}
};

} // namespace kelp6
