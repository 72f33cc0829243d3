/*
 * Writes log lines to standard error and plain output lines to standard output, with one mutex
 * keeping lines from different threads whole. Log calls go through logPriorityLine, which chooses
 * a journal priority or a time stamp as prefix. It assembles the whole text before taking the
 * mutex.
 */
#include "utils/log.h"

#include "utils/local_time.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace kelp6 {
namespace {

std::mutex& logMutex() {
    static std::mutex m;
    return m;
}

void writeAll(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::write(fd, s.data(), s.size());
        if (n < 0 && errno == EINTR) continue;
        // Gives up silently, as a failure to log has nowhere to be reported.
        if (n <= 0) return;
        s.remove_prefix(static_cast<size_t>(n));
    }
}

} // namespace

std::string logStamp(std::time_t t) {
    const std::tm tm = toLocalTime(t);
    char buf[32];
    {
        const std::lock_guard lock(localTimeLock()); // strftime reads the time zone state too
        std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
    }
    return buf;
}

bool stderrIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream) return false;
    unsigned long long dev = 0, ino = 0;
    if (std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2) return false;
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0) return false;
    // JOURNAL_STREAM is inherited even by a process whose stderr was redirected, so its device and
    // inode must match the real descriptor.
    return static_cast<unsigned long long>(st.st_dev) == dev &&
           static_cast<unsigned long long>(st.st_ino) == ino;
}

void logPriorityLine(Priority p, std::string_view text) {
    const std::string prefix = stderrIsJournal() ? "<" + std::to_string(static_cast<int>(p)) + ">"
                                                 : logStamp(std::time(nullptr)) + " ";
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    std::string out;
    // Every line gets the prefix, since the journal reads a priority per line. Without a further
    // newline, `end` is npos and substr takes the rest; empty text still writes one prefixed line.
    for (;;) {
        const std::size_t end = text.find('\n');
        out += prefix;
        out += text.substr(0, end);
        out += '\n';
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    std::lock_guard lock(logMutex());
    writeAll(STDERR_FILENO, out);
}

void logLine(std::string_view text) {
    logPriorityLine(Priority::info, text);
}

void logFatalLine(std::string_view text) {
    logPriorityLine(Priority::error, text);
    // _Exit does not promise to flush stdio buffers, so pending output is flushed first.
    std::fflush(stdout);
    std::_Exit(1);
}

void printLine(std::string_view text) {
    std::string line(text);
    line += '\n';
    std::lock_guard lock(logMutex());
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

} // namespace kelp6
