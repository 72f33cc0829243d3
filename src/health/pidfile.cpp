// pidfile: the process a pid file names must exist. Seen in /proc; on the real /proc, a process
// that /proc hides from us (another user's, under hidepid or ProtectProc) is found with
// kill(pid, 0), which answers EPERM for a process that exists.
#include "health/check.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sys/stat.h>

namespace kelp6::health {
namespace {

class PidfileCheck final : public Check {
  public:
    PidfileCheck(const CheckConfig& c, const Environment& env)
        : path_(c.path), procRoot_(env.procRoot) {}

    Reading measure(std::stop_token) override {
        std::string why;
        const auto text = readSmallFile(path_, why);
        if (!text) return {Verdict::failed, std::nullopt, why};
        char* end = nullptr;
        const long pid = std::strtol(text->c_str(), &end, 10);
        const bool onlySpace =
            std::string_view(end).find_first_not_of(" \t\r\n") == std::string::npos;
        if (end == text->c_str() || !onlySpace || pid <= 0 || pid > 0x3fffffff)
            return {Verdict::failed, std::nullopt, path_ + " holds no process id"};
        struct stat st {};
        const std::string entry = procRoot_ + "/" + std::to_string(pid);
        bool alive = ::stat(entry.c_str(), &st) == 0;
        if (!alive && procRoot_ == "/proc")
            alive = ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
        const std::string shown = "process " + std::to_string(pid);
        return {alive ? Verdict::healthy : Verdict::failed, static_cast<double>(pid),
                alive ? shown + " runs" : shown + " does not exist"};
    }
    Threshold threshold() const override { return {std::nullopt, "process exists"}; }

  private:
    std::string path_, procRoot_;
};

} // namespace

std::unique_ptr<Check> makePidfileCheck(const CheckConfig& c, const Environment& env) {
    return std::make_unique<PidfileCheck>(c, env);
}

} // namespace kelp6::health
