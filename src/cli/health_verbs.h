#pragma once
// kelp6ctl's verbs for health-gated feeding: `health` tries a configuration, `inhibit` holds
// trips back for a while, `last-reset` says why the machine was last reset. Each is added to
// the application before parsing and run after it.
#include <CLI/CLI.hpp>
#include <functional>
#include <optional>
#include <vector>

namespace kelp6::cli {

struct Verb {
    CLI::App* cmd = nullptr;
    std::function<int()> run;
};

Verb addHealthVerb(CLI::App& app);
Verb addInhibitVerb(CLI::App& app);
Verb addLastResetVerb(CLI::App& app);

class HealthVerbs {
  public:
    explicit HealthVerbs(CLI::App& app)
        : verbs_{addHealthVerb(app), addInhibitVerb(app), addLastResetVerb(app)} {}
    // The exit status of the verb that was parsed; nullopt when none of these was.
    std::optional<int> runParsed() const {
        for (const Verb& v : verbs_)
            if (v.cmd->parsed()) return v.run();
        return std::nullopt;
    }

  private:
    std::vector<Verb> verbs_;
};

} // namespace kelp6::cli
