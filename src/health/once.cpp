#include "health/once.h"

#include "health/worker.h"

namespace kelp6::health {

std::vector<OnceResult> runChecksOnce(const Config& config, const Environment& env) {
    using Clock = std::chrono::steady_clock;
    auto box = std::make_shared<Mailbox>();
    std::vector<OnceResult> out(config.checks.size());
    std::vector<std::unique_ptr<CheckWorker>> workers;
    std::vector<Clock::time_point> deadlines;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < config.checks.size(); ++i) {
        const CheckConfig& c = config.checks[i];
        std::unique_ptr<Check> check = makeCheck(c, env);
        out[i].config = &c;
        out[i].threshold = check->threshold();
        out[i].reading = {Verdict::failed, std::nullopt,
                          "no result within " + formatDuration(c.timeout)};
        out[i].seconds = std::chrono::duration<double>(c.timeout).count();
        workers.push_back(std::make_unique<CheckWorker>(std::move(check), box));
        workers.back()->start(i + 1);
        deadlines.push_back(start + c.timeout + Millis(200));
    }
    std::vector<bool> done(out.size(), false);
    for (;;) {
        for (RunOutcome& o : box->takeAll()) {
            const std::size_t i = o.run - 1;
            out[i].reading = std::move(o.reading);
            out[i].seconds = o.seconds;
            out[i].returned = done[i] = true;
        }
        auto next = Clock::time_point::max();
        for (std::size_t i = 0; i < out.size(); ++i)
            if (!done[i] && deadlines[i] > Clock::now()) next = std::min(next, deadlines[i]);
        if (next == Clock::time_point::max()) break;
        box->wait({}, next);
    }
    for (auto& w : workers)
        w->stop();
    return out; // a stuck worker is left to end by itself as it is destroyed
}

} // namespace kelp6::health
