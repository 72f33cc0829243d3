/*
 * Keeps a bounded list of timestamped events in memory and, when it has a path, mirrors that list
 * to a text file. fromFile() parses the file into records and leaves a failure in error_, so
 * callers check ok() before they use the log. append() changes the list first, then has save()
 * write the complete file again rather than add a line. An empty path_ marks a log that lives in
 * memory only.
 */
#include "event_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace kelp6::sim {

EventLog::EventLog(std::vector<logType> records) : records_(std::move(records)) {}

namespace {

// One line: Unix seconds and the kind, by name or number.
bool parseRecord(const std::string& line, logType& rec) {
    std::istringstream in(line);
    unsigned long long ts = 0;
    std::string kind, rest;
    // A third word, as in "1797416319 Reset now", refuses the line, and so does a time of 0. The
    // upper bound keeps the cast to 32 bits from cutting the value.
    if (!(in >> ts >> kind) || (in >> rest) || ts == 0 || ts > 0xFFFFFFFFull) return false;
    rec.ts = static_cast<std::uint32_t>(ts);
    if (kind == "Reset") {
        rec.value = 0;
    } else if (kind == "Power") {
        rec.value = 1;
    } else {
        char* end = nullptr;
        const unsigned long v = std::strtoul(kind.c_str(), &end, 10);
        // The number must fit the record's one byte: "7" passes, "7x" stops at the x, and 256 is
        // out of range.
        if (*end != '\0' || v > 255) return false;
        rec.value = static_cast<std::uint8_t>(v);
    }
    return true;
}

bool syncPath(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0 || errno == EINVAL; // some file systems cannot sync a folder
    ::close(fd);
    return ok;
}

} // namespace

EventLog EventLog::fromFile(const std::string& path) {
    EventLog log;
    log.path_ = path;
    std::ifstream in(path);
    if (!in) {
        if (errno != ENOENT) log.error_ = path + ": " + std::strerror(errno);
        return log;
    }
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
        if (line.empty() || line[0] == '#') continue;
        logType rec;
        if (!parseRecord(line, rec)) {
            log.error_ = path + ":" + std::to_string(n) +
                         ": not a record (\"UNIX-SECONDS Reset\" or \"UNIX-SECONDS Power\")";
            return log;
        }
        log.records_.push_back(rec);
    }
    // Keeps the end of the file, where append() puts the newest records: of 12 lines the first two
    // go.
    if (log.records_.size() > eventLogSlots)
        log.records_.erase(log.records_.begin(),
                           log.records_.end() - static_cast<long>(eventLogSlots));
    return log;
}

void EventLog::replace(std::vector<logType> records) {
    records_ = std::move(records);
}

bool EventLog::append(logType record) {
    records_.push_back(record);
    if (records_.size() > eventLogSlots) records_.erase(records_.begin());
    return path_.empty() || save();
}

// A new file beside the old one, synced, renamed over it, and the folder synced: the log is
// either the old one or the new one whatever happens next.
bool EventLog::save() {
    const std::string tmp = path_ + ".new";
    std::string text;
    for (const logType& r : records_)
        text += std::to_string(r.ts) + " " +
                (r.value <= 1 ? eventName(r.value) : std::to_string(r.value)) + "\n";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    if (ok) {
        ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
             ::fsync(fd) == 0;
        // close() stands left of the && so that the descriptor is released even after a failed
        // write or sync, while its own error still counts.
        ok = ::close(fd) == 0 && ok;
    }
    ok = ok && ::rename(tmp.c_str(), path_.c_str()) == 0;
    if (!ok) {
        error_ = path_ + ": " + std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    // The slash stays in the folder's name, so "/log" gives "/" and not an empty path.
    const auto slash = path_.rfind('/');
    syncPath(slash == std::string::npos ? "." : path_.substr(0, slash + 1), O_RDONLY | O_DIRECTORY);
    error_.clear();
    return true;
}

} // namespace kelp6::sim
