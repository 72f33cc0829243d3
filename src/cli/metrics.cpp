#include "metrics.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelp6::cli {
namespace {

std::string labelValue(const std::string& v) {
    std::string out;
    for (char c : v) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

std::string number(const char* format, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

} // namespace

std::string formatMetrics(const Metrics& m) {
    const std::string labels =
        "{port=\"" + labelValue(m.port) + "\",serial=\"" + labelValue(m.serial) + "\"}";
    std::string out;
    auto metric = [&](const char* name, const char* type, const char* help,
                      const std::string& value) {
        out += std::string("# HELP ") + name + " " + help + "\n";
        out += std::string("# TYPE ") + name + " " + type + "\n";
        out += name + labels + " " + value + "\n";
    };
    metric("kelp6_link_up", "gauge", "Whether the link to the KELP-6 is up (1) or down (0).",
           m.linkUp ? "1" : "0");
    metric("kelp6_keepalive_answers_total", "counter", "Keep-alive answers received.",
           std::to_string(m.keepAliveAnswers));
    metric("kelp6_link_losses_total", "counter", "Links lost (not ended by the service).",
           std::to_string(m.linkLosses));
    metric("kelp6_reconnects_total", "counter", "Automatic reconnects after a lost link.",
           std::to_string(m.reconnects));
    if (m.lastAnswerUnixSeconds)
        metric("kelp6_last_answer_timestamp_seconds", "gauge",
               "Unix time of the last keep-alive answer.",
               number("%.3f", *m.lastAnswerUnixSeconds));
    if (m.temperatureCelsius)
        metric("kelp6_temperature_celsius", "gauge", "Last temperature the device reported.",
               number("%.1f", *m.temperatureCelsius));
    return out;
}

std::string writeAtomically(const std::string& path, const std::string& text) {
    // A fresh name that nobody can have planted (O_EXCL): a link in the folder is never
    // followed, and rename() replaces the target's name, not what it points at.
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string tmp = dir + "." + path.substr(dir.size()) + ".XXXXXX";
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return (dir.empty() ? std::string(".") : dir) + ": " + std::strerror(errno);
    auto fail = [&](const std::string& what) {
        const std::string err = what + ": " + std::strerror(errno);
        ::close(fd);
        ::unlink(tmp.c_str());
        return err;
    };
    if (::fchmod(fd, 0644) != 0) return fail(tmp);
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(tmp);
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail(tmp);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(path);
    ::close(fd);
    return {};
}

} // namespace kelp6::cli
