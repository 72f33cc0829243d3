// memory: MemAvailable from /proc/meminfo, the kernel's estimate of what can be allocated
// without swapping.
#include "health/check.h"

#include <cstdlib>

namespace kelp6::health {
namespace {

class MemoryCheck final : public Check {
  public:
    MemoryCheck(const CheckConfig& c, const Environment& env)
        : file_(env.procRoot + "/meminfo"), min_(c.minAvailable) {}

    Reading measure(std::stop_token) override {
        std::string why;
        const auto text = readSmallFile(file_, why);
        if (!text) return {Verdict::failed, std::nullopt, why};
        // The leading newline ties the match to the start of a line.
        const std::size_t at = text->find("\nMemAvailable:");
        if (at == std::string::npos)
            return {Verdict::failed, std::nullopt, file_ + " has no MemAvailable line"};
        char* end = nullptr;
        // 14 is the length of the searched text, newline and colon included. strtoull skips the
        // blanks before the figure and stops at the unit after it; an end that has not moved means
        // there were no digits.
        const unsigned long long kib = std::strtoull(text->c_str() + at + 14, &end, 10);
        if (end == text->c_str() + at + 14)
            return {Verdict::failed, std::nullopt, file_ + ": MemAvailable is not a number"};
        // The kernel's kB is 1024 bytes. With a minimum of 64 MiB (67108864 bytes), 65536 kB is
        // healthy and 65535 kB fails.
        const double bytes = static_cast<double>(kib) * 1024;
        return {bytes < static_cast<double>(min_) ? Verdict::failed : Verdict::healthy, bytes,
                formatSize(bytes) + " available"};
    }
    Threshold threshold() const override {
        return {static_cast<double>(min_), "at least " + formatSize(static_cast<double>(min_))};
    }

  private:
    std::string file_;
    std::uint64_t min_;
};

} // namespace

std::unique_ptr<Check> makeMemoryCheck(const CheckConfig& c, const Environment& env) {
    return std::make_unique<MemoryCheck>(c, env);
}

} // namespace kelp6::health
