#pragma once
// The standard logger: one line per call on standard error, prefixed with the local date and
// time as "YYYY/MM/DD HH:MM:SS", then the operands separated by single spaces. Each line goes
// out in one write under a lock, so lines from several threads never mix.
#include <ctime>
#include <sstream>
#include <string>
#include <string_view>

namespace kelp6 {

// "YYYY/MM/DD HH:MM:SS" of `t` in local time.
std::string logStamp(std::time_t t);

// Writes the stamp of the current moment, a space and `text` as one line on standard error.
void logLine(std::string_view text);

// Syslog priorities, as sd-daemon(3) prefixes them.
enum class Priority { emergency = 0, alert, critical, error, warning, notice, info, debug };

// True when standard error is the journal stream systemd gave us: $JOURNAL_STREAM holds the
// "device:inode" of that stream and standard error is still it.
bool stderrIsJournal();

// logLine() with a priority: under journald the line starts with "<N>", which the journal takes
// as its priority; on a terminal or in a file it is the plain line.
void logPriorityLine(Priority p, std::string_view text);

// Logs `text` and ends the process with status 1.
[[noreturn]] void logFatalLine(std::string_view text);

template <class... Args> std::string joinOperands(const Args&... args) {
    std::ostringstream out;
    bool first = true;
    ((out << (first ? "" : " ") << args, first = false), ...);
    return out.str();
}

template <class... Args> void logPrintln(const Args&... args) {
    logLine(joinOperands(args...));
}

template <class... Args> [[noreturn]] void logFatal(const Args&... args) {
    logFatalLine(joinOperands(args...));
}

// Prints `text` and a line feed on standard output as one piece, then flushes.
void printLine(std::string_view text);

} // namespace kelp6
