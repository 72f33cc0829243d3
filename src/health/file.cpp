// file: how long ago a file was last modified (a heartbeat the application touches). A missing
// file fails. A modification time in the future counts as age 0.
#include "health/check.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace kelp6::health {
namespace {

class FileCheck final : public Check {
  public:
    FileCheck(const CheckConfig& c, const Environment& env)
        : path_(c.path), maxAge_(c.maxAge), clock_(env.wallClock) {}

    Reading measure(std::stop_token) override {
        struct stat st {};
        if (::stat(path_.c_str(), &st) != 0)
            return {Verdict::failed, std::nullopt,
                    errno == ENOENT ? path_ + " is missing" : path_ + ": " + std::strerror(errno)};
        using namespace std::chrono;
        const auto mtime = system_clock::time_point(duration_cast<system_clock::duration>(
            seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
        const double age = std::max(0.0, duration<double>(clock_() - mtime).count());
        const double max = duration<double>(maxAge_).count();
        return {age > max ? Verdict::failed : Verdict::healthy, age,
                "modified " + fixed(age, age < 10 ? 1 : 0) + " s ago"};
    }
    Threshold threshold() const override {
        return {std::chrono::duration<double>(maxAge_).count(),
                "at most " + formatDuration(maxAge_) + " old"};
    }

  private:
    std::string path_;
    Millis maxAge_;
    std::function<std::chrono::system_clock::time_point()> clock_;
};

} // namespace

std::unique_ptr<Check> makeFileCheck(const CheckConfig& c, const Environment& env) {
    return std::make_unique<FileCheck>(c, env);
}

} // namespace kelp6::health
