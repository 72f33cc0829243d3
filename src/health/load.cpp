// load: the 5-minute load average from /proc/loadavg divided by the online cores, counted from
// /sys/devices/system/cpu/online ("0-3,6").
#include "health/check.h"

#include <algorithm>
#include <cstdlib>
#include <unistd.h>

namespace kelp6::health {
namespace {

// Cores in a list like "0-3,6\n"; 0 when it cannot be read.
long countCores(const std::string& list) {
    long cores = 0;
    const char* p = list.c_str();
    // For "0-3,6" the range adds 3 - 0 + 1 = 4 and the single 6 adds 1, giving 5. Anything but a
    // digit ends the list, such as the closing newline; an empty text gives 0.
    while (*p >= '0' && *p <= '9') {
        char* end = nullptr;
        const long first = std::strtol(p, &end, 10);
        long last = first;
        if (*end == '-') last = std::strtol(end + 1, &end, 10);
        if (last < first) return 0;
        cores += last - first + 1;
        p = *end == ',' ? end + 1 : end;
    }
    return cores;
}

class LoadCheck final : public Check {
  public:
    LoadCheck(const CheckConfig& c, const Environment& env)
        : loadavg_(env.procRoot + "/loadavg"), online_(env.sysRoot + "/devices/system/cpu/online"),
          max_(c.limit) {}

    Reading measure(std::stop_token) override {
        std::string why;
        const auto text = readSmallFile(loadavg_, why);
        if (!text) return {Verdict::failed, std::nullopt, why};
        char* end = nullptr;
        std::strtod(text->c_str(), &end); // the 1-minute average
        // strtod skips the blank before the second figure. If nothing could be converted, end
        // stays at five, which covers an empty file as well as one with a single number.
        const char* five = end;
        const double load = std::strtod(five, &end);
        if (end == five) return {Verdict::failed, std::nullopt, loadavg_ + ": not a load average"};
        std::string ignored;
        long cores = countCores(readSmallFile(online_, ignored).value_or(""));
        // A count of 0 falls back to sysconf, and max turns its -1 on error into 1, so the
        // division below has a divisor of at least 1.
        if (cores <= 0) cores = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
        const double perCore = load / static_cast<double>(cores);
        // A load of 6.00 on 4 cores is 1.50 per core; with a limit of 1.5 that is healthy, as only
        // a larger value fails.
        return {perCore > max_ ? Verdict::failed : Verdict::healthy, perCore,
                fixed(perCore, 2) + " per core (" + fixed(load, 2) + " on " +
                    std::to_string(cores) + (cores == 1 ? " core)" : " cores)")};
    }
    Threshold threshold() const override {
        return {max_, "at most " + fixed(max_, 2) + " per core"};
    }

  private:
    std::string loadavg_, online_;
    double max_;
};

} // namespace

std::unique_ptr<Check> makeLoadCheck(const CheckConfig& c, const Environment& env) {
    return std::make_unique<LoadCheck>(c, env);
}

} // namespace kelp6::health
