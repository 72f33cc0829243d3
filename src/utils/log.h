#pragma once
// The standard logger: one line per call on standard error, then the operands separated by
// single spaces. Each line goes out in one write under a lock, so lines from several threads
// never mix.
//
// Where standard error is a terminal or a file (the window, a feeder run by hand) each line
// starts with the local date and time as "YYYY/MM/DD HH:MM:SS". Where it is the journal stream
// systemd gave us, the journal dates every entry itself: a line starts with its syslog priority
// as "<N>" instead, which journald takes as the entry's priority and strips.
#include <ctime>
#include <sstream>
#include <string>
#include <string_view>

namespace kelp6 {

// "YYYY/MM/DD HH:MM:SS" of `t` in local time.
std::string logStamp(std::time_t t);

// Syslog priorities, as sd-daemon(3) prefixes them.
enum class Priority { emergency = 0, alert, critical, error, warning, notice, info, debug };

// True when standard error is the journal stream systemd gave us: $JOURNAL_STREAM holds the
// "device:inode" of that stream and standard error is still it.
bool stderrIsJournal();

// `text` as one line on standard error: "<N>text" under the journal, else the stamp of the
// current moment, a space and `text`. A line feed inside `text` starts another line with the
// same prefix, so the journal never gets a line without its priority.
void logPriorityLine(Priority p, std::string_view text);

// logPriorityLine() at info priority.
void logLine(std::string_view text);

// Logs `text` at error priority and ends the process with status 1.
[[noreturn]] void logFatalLine(std::string_view text);

template <class... Args> std::string joinOperands(const Args&... args) {
    std::ostringstream out;
    bool first = true;
    ((out << (first ? "" : " ") << args, first = false), ...);
    return out.str();
}

// What an admin reads: the device came or went, a configuration was loaded, the service stops.
template <class... Args> void logPrintln(const Args&... args) {
    logLine(joinOperands(args...));
}

// Something is wrong that the program works around (a lost link, a file it cannot write).
template <class... Args> void logWarning(const Args&... args) {
    logPriorityLine(Priority::warning, joinOperands(args...));
}

// The workings of a session that only a developer reads: a worker's quit line, the read error
// that ends a session, the steps of a close. The same dated line as any other on a terminal;
// at debug priority in the journal, which `journalctl -p info` leaves out.
template <class... Args> void logDebug(const Args&... args) {
    logPriorityLine(Priority::debug, joinOperands(args...));
}

template <class... Args> [[noreturn]] void logFatal(const Args&... args) {
    logFatalLine(joinOperands(args...));
}

// Prints `text` and a line feed on standard output as one piece, then flushes.
void printLine(std::string_view text);

} // namespace kelp6
