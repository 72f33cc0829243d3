// temperature: the KELP-6's own reading (asked through the service), or a hwmon or thermal file
// under /sys holding millidegrees Celsius.
#include "health/check.h"

#include <cstdlib>

namespace kelp6::health {
namespace {

// Takes one temperature, from the device through a callback or from a file in thousandths of a
// degree, and compares it with an upper limit. The configuration picks the source once, at
// construction, and both sources meet in one comparison at the end of measure. A reading that
// cannot be had is a failure, except that a device out of reach right now gives unknown.
class TemperatureCheck final : public Check {
  public:
    TemperatureCheck(const CheckConfig& c, const Environment& env)
        : device_(c.deviceTemperature), file_(underRoot(env.sysRoot, "/sys", c.path)),
          max_(c.limit), timeout_(c.timeout), ask_(env.deviceTemperature) {}

    Reading measure(std::stop_token) override {
        std::optional<double> celsius;
        if (device_) {
            if (!ask_) return {Verdict::failed, std::nullopt, "no KELP-6 to ask"};
            const DeviceAnswer a = ask_(timeout_);
            if (!a.reachable) return {Verdict::unknown, std::nullopt, "no KELP-6 to ask right now"};
            celsius = a.celsius;
            if (!celsius) return {Verdict::failed, std::nullopt, "the KELP-6 gave no temperature"};
        } else {
            std::string why;
            const auto text = readSmallFile(file_, why);
            if (!text) return {Verdict::failed, std::nullopt, why};
            char* end = nullptr;
            const long milli = std::strtol(text->c_str(), &end, 10);
            // strtol stops at the first character that is not a digit, so the newline after the
            // number does no harm; only text without a leading number is refused.
            if (end == text->c_str())
                return {Verdict::failed, std::nullopt, file_ + " holds no temperature"};
            celsius = static_cast<double>(milli) / 1000;
        }
        // The limit itself is still healthy: with a limit of 80, a file holding 80000 passes and
        // 80001 fails.
        return {*celsius > max_ ? Verdict::failed : Verdict::healthy, *celsius,
                fixed(*celsius, 1) + " °C"};
    }
    Threshold threshold() const override { return {max_, "at most " + fixed(max_, 1) + " °C"}; }

  private:
    bool device_;
    std::string file_;
    double max_;
    Millis timeout_;
    std::function<DeviceAnswer(Millis)> ask_;
};

} // namespace

std::unique_ptr<Check> makeTemperatureCheck(const CheckConfig& c, const Environment& env) {
    return std::make_unique<TemperatureCheck>(c, env);
}

} // namespace kelp6::health
