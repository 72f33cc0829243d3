#pragma once
// Test doubles: a scripted port, a view that records its calls, and pty helpers.
#include "slip/port.h"
#include "utils/bytes.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace kelp6::test {

// Returns the chosen chunks one read at a time, then fails with `finalError`.
class ScriptedPort : public Port {
  public:
    ScriptedPort(std::vector<Bytes> chunks, std::string finalError = "scripted end");
    IoResult read(std::span<std::uint8_t> buf) override;
    IoResult write(std::span<const std::uint8_t> data) override;
    void close() override;
    std::vector<Bytes> written() const;

  private:
    mutable std::mutex m_;
    std::deque<Bytes> chunks_;
    std::string finalError_;
    std::vector<Bytes> written_;
};

// A pseudo-terminal pair; the slave path is what the monitor opens.
struct PtyPair {
    int master = -1;
    int slave = -1;
    std::string path;
    PtyPair();
    ~PtyPair();
    void closeMaster();
    // Reads what is available on the master within `timeout`.
    Bytes readMaster(std::chrono::milliseconds timeout, std::size_t atLeast = 1);
};

int countOpenFds();
int countThreads();

Bytes hex(const std::string& text); // "C0 01 02" -> bytes

} // namespace kelp6::test
