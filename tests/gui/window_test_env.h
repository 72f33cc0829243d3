#pragma once
// The surroundings every window test runs in: its preferences in a folder of its own, made here
// and removed with everything in it at the end, and offscreen unless told otherwise.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace kelp6::test {

class WindowTestFolder {
  public:
    explicit WindowTestFolder(const std::string& name) : dir_("/tmp/" + name + "-XXXXXX") {
        ok_ = ::mkdtemp(dir_.data()) != nullptr;
        if (!ok_) return;
        ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 0);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    }
    ~WindowTestFolder() {
        std::error_code ignored;
        if (ok_) std::filesystem::remove_all(dir_, ignored);
    }
    WindowTestFolder(const WindowTestFolder&) = delete;
    WindowTestFolder& operator=(const WindowTestFolder&) = delete;
    bool ok() const { return ok_; }

  private:
    std::string dir_;
    bool ok_ = false;
};

} // namespace kelp6::test
