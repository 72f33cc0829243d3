// file: how long ago a file was last modified (a heartbeat the application touches). A missing
// file fails. A modification time in the future (the wall clock stepped back, or a touch -d)
// ages from the moment it was first seen, on the steady clock: a heartbeat stamped an hour
// ahead that is never touched again still grows old and fails.
#include "health/check.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <sys/stat.h>
#include <utility>

namespace kelp6::health {
namespace {

class FileCheck final : public Check {
  public:
    FileCheck(const CheckConfig& c, const Environment& env)
        : path_(c.path), maxAge_(c.maxAge), clock_(env.wallClock), steady_(env.steadyClock) {}

    Reading measure(std::stop_token) override {
        struct stat st {};
        if (::stat(path_.c_str(), &st) != 0)
            return {Verdict::failed, std::nullopt,
                    errno == ENOENT ? path_ + " is missing" : path_ + ": " + std::strerror(errno)};
        using namespace std::chrono;
        const auto mtime = system_clock::time_point(duration_cast<system_clock::duration>(
            seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
        const double age = ageOf(mtime);
        const double max = duration<double>(maxAge_).count();
        return {age > max ? Verdict::failed : Verdict::healthy, age,
                "modified " + fixed(age, age < 10 ? 1 : 0) + " s ago"};
    }
    Threshold threshold() const override {
        return {std::chrono::duration<double>(maxAge_).count(),
                "at most " + formatDuration(maxAge_) + " old"};
    }

  private:
    double ageOf(std::chrono::system_clock::time_point mtime) {
        using namespace std::chrono;
        const auto now = clock_();
        if (mtime <= now) {
            future_.reset();
            return duration<double>(now - mtime).count();
        }
        if (!future_ || future_->first != mtime) future_.emplace(mtime, steady_());
        return duration<double>(steady_() - future_->second).count();
    }

    std::string path_;
    Millis maxAge_;
    std::function<std::chrono::system_clock::time_point()> clock_;
    std::function<std::chrono::steady_clock::time_point()> steady_;
    // A modification time ahead of the wall clock, and when it was first seen.
    std::optional<
        std::pair<std::chrono::system_clock::time_point, std::chrono::steady_clock::time_point>>
        future_;
};

} // namespace

std::unique_ptr<Check> makeFileCheck(const CheckConfig& c, const Environment& env) {
    return std::make_unique<FileCheck>(c, env);
}

} // namespace kelp6::health
