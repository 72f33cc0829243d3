#pragma once
// kelp6ctl's verbs, each added to the application before parsing and run after it; here those
// for health-gated feeding: `health` tries a configuration, `inhibit` holds trips back for a
// while, `last-reset` says why the machine was last reset.
#include <CLI/CLI.hpp>
#include <functional>
#include <vector>

namespace kelp6::cli {

struct Verb {
    CLI::App* cmd = nullptr;
    std::function<int()> run; // its exit status
};

Verb addHealthVerb(CLI::App& app);
Verb addInhibitVerb(CLI::App& app);
Verb addLastResetVerb(CLI::App& app);

} // namespace kelp6::cli
