// exec: a program of the admin's, run without a shell and killed with its process group at the
// check's time-out. Exit 0 healthy, 1 warning, 2 or more failed; killed by a signal, timed out
// or not started: failed. Its first line of output is what was found.
#include "health/check.h"
#include "health/runner.h"

#include <cstring>

namespace kelp6::health {

Reading execReading(const RunResult& r, Millis timeout) {
    Reading out; // failed unless the program said otherwise
    const std::string said = r.output.empty() ? "" : ": " + r.output;
    switch (r.status) {
    case RunResult::Status::exited:
        out.verdict = r.code == 0   ? Verdict::healthy
                      : r.code == 1 ? Verdict::warning
                                    : Verdict::failed;
        out.value = r.code;
        out.text = "exit " + std::to_string(r.code) + said;
        break;
    case RunResult::Status::signalled:
        out.text = std::string("killed by SIG") +
                   (sigabbrev_np(r.code) ? sigabbrev_np(r.code) : "?") + said;
        break;
    case RunResult::Status::timedOut:
        out.text = "no answer within " + formatDuration(timeout) + "; killed" + said;
        break;
    case RunResult::Status::stopped:
        out.text = "stopped";
        break;
    case RunResult::Status::notStarted:
        out.text = r.error;
        break;
    }
    return out;
}

namespace {

class ExecCheck final : public Check {
  public:
    explicit ExecCheck(const CheckConfig& c) : command_(c.command), timeout_(c.timeout) {}

    Reading measure(std::stop_token stop) override {
        return execReading(runProgram(command_, timeout_, stop), timeout_);
    }
    Threshold threshold() const override { return {0, "exit 0"}; }

  private:
    std::vector<std::string> command_;
    Millis timeout_;
};

} // namespace

std::unique_ptr<Check> makeExecCheck(const CheckConfig& c) {
    return std::make_unique<ExecCheck>(c);
}

} // namespace kelp6::health
