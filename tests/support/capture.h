#pragma once
// Captures what the process writes to standard output or standard error; the captured text
// is passed on to the stream when the capture ends.
#include <string>
#include <vector>

namespace kelp6::test {

class FdCapture {
  public:
    explicit FdCapture(int fd); // 1 or 2
    ~FdCapture();
    // Everything written since the capture began.
    std::string text() const;
    std::vector<std::string> lines() const;

  private:
    int fd_;
    int saved_;
    std::string path_;
};

// Lines of `text` without their log stamp ("YYYY/MM/DD HH:MM:SS ").
std::vector<std::string> withoutStamps(const std::vector<std::string>& lines);

} // namespace kelp6::test
