// kelp6ctl inhibit [--config FILE] (--for DURATION | --clear): the maintenance switch. Writes
// the inhibit file (the configuration's inhibit_file: --config's, else the installed one's,
// else the default) with the Unix time until which failing checks may not stop the feeding, or
// removes it. A feeder whose health check has tripped feeds again once it sees the file.
#include "choose.h"
#include "health/conditions.h"
#include "health/config.h"
#include "health_verbs.h"
#include "utils/log.h"

#include <cstdio>
#include <memory>
#include <sys/stat.h>

namespace kelp6::cli {
namespace {

using namespace kelp6::health;

struct InhibitArgs {
    std::string config, duration;
    std::string installedConfig = installedConfigFile;
    bool clear = false;
};

int runInhibit(const InhibitArgs& a) {
    std::string file = defaultInhibitFile;
    if (!a.config.empty()) {
        const LoadResult loaded = loadConfig(a.config);
        if (!loaded.config) {
            std::fprintf(stderr, "kelp6ctl: %s\n", loaded.error.c_str());
            return usage;
        }
        file = loaded.config->inhibitFile;
    } else if (struct stat st{}; ::stat(a.installedConfig.c_str(), &st) == 0) {
        // The feeders' own configuration names the file they read.
        const LoadResult loaded = loadConfig(a.installedConfig);
        if (loaded.config)
            file = loaded.config->inhibitFile;
        else
            std::fprintf(stderr, "kelp6ctl: %s; using %s\n", loaded.error.c_str(), file.c_str());
    }
    if (a.clear) {
        if (const std::string err = clearInhibit(file); !err.empty()) {
            std::fprintf(stderr, "kelp6ctl: cannot remove the inhibit file %s\n", err.c_str());
            return failure;
        }
        std::printf("Inhibit cleared (%s): failing health checks stop the feeding again.\n",
                    file.c_str());
        return ok;
    }
    if (a.duration.empty()) {
        std::fprintf(stderr, "kelp6ctl: inhibit needs --for DURATION or --clear\n");
        return usage;
    }
    std::string why;
    const auto d = parseDuration(a.duration, why);
    if (!d || d->count() <= 0) {
        std::fprintf(stderr, "kelp6ctl: --for %s: %s\n", a.duration.c_str(),
                     d ? "must be longer than 0" : why.c_str());
        return usage;
    }
    const WallTime until = std::chrono::time_point_cast<std::chrono::seconds>(
        std::chrono::system_clock::now() + *d + std::chrono::milliseconds(999));
    if (const std::string err = writeInhibit(file, until); !err.empty()) {
        std::fprintf(stderr, "kelp6ctl: cannot write the inhibit file %s\n", err.c_str());
        return failure;
    }
    std::printf("Failing health checks will not stop the feeding until %s (%s).\n",
                logStamp(std::chrono::system_clock::to_time_t(until)).c_str(), file.c_str());
    return ok;
}

} // namespace

Verb addInhibitVerb(CLI::App& app) {
    auto a = std::make_shared<InhibitArgs>();
    CLI::App* cmd = app.add_subcommand(
        "inhibit", "Hold back health-check trips for a while (maintenance), or clear that");
    cmd->add_option("--config", a->config,
                    "The health configuration whose inhibit_file to use (default: " +
                        std::string(installedConfigFile) + " when it exists, else " +
                        defaultInhibitFile + ")");
    cmd->add_option("--installed-config", a->installedConfig)->group(""); // for tests
    CLI::Option* forOpt =
        cmd->add_option("--for", a->duration, "How long, with a unit: 30m, 2h, 90s");
    CLI::Option* clearOpt = cmd->add_flag("--clear", a->clear, "Remove the inhibit file");
    forOpt->excludes(clearOpt);
    return {cmd, [a] { return runInhibit(*a); }};
}

} // namespace kelp6::cli
