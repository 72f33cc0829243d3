// unit: a systemd unit must be active, as `systemctl is-active UNIT` says (exit 0). What it
// printed ("inactive", "failed", "activating") is what was found.
#include "health/check.h"
#include "health/runner.h"

namespace kelp6::health {

namespace {

class UnitCheck final : public Check {
  public:
    UnitCheck(const CheckConfig& c, const Environment& env)
        : argv_{env.systemctl, "is-active", "--", c.unit}, timeout_(c.timeout) {}

    Reading measure(std::stop_token stop) override {
        const RunResult r = runProgram(argv_, timeout_, stop);
        Reading out = execReading(r, timeout_);
        if (r.status == RunResult::Status::exited) {
            out.verdict = r.code == 0 ? Verdict::healthy : Verdict::failed;
            out.value.reset();
            out.text = r.output.empty() ? "systemctl exit " + std::to_string(r.code) : r.output;
        }
        return out;
    }
    Threshold threshold() const override { return {std::nullopt, "active"}; }

  private:
    std::vector<std::string> argv_;
    Millis timeout_;
};

} // namespace

std::unique_ptr<Check> makeUnitCheck(const CheckConfig& c, const Environment& env) {
    return std::make_unique<UnitCheck>(c, env);
}

} // namespace kelp6::health
