#include "service.h"

#include "exit_status.h"
#include "feeder.h"
#include "residency.h"
#include "systemd.h"
#include "utils/log.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/signalfd.h>
#include <unistd.h>

namespace kelp6::service {

int serve(const ServiceOptions& opt, int stopFd, int reloadFd,
          const std::function<void()>& starting) {
    takeSystemdEnvironment(); // before any thread starts
    Feeder feeder(opt);
    feeder.run(stopFd, reloadFd, starting);
    feeder.stop();
    return 0;
}

int runService(const ServiceOptions& opt) {
    holdOwnResources();
    const bool locked = lockMemory(); // before any thread starts: their mappings are not counted
    // The signals are taken by the loop, so every thread started from here on blocks them.
    sigset_t stop, reload, both;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigemptyset(&reload);
    sigaddset(&reload, SIGHUP);
    sigemptyset(&both);
    sigorset(&both, &stop, &reload);
    pthread_sigmask(SIG_BLOCK, &both, nullptr);
    const int stopFd = ::signalfd(-1, &stop, SFD_NONBLOCK | SFD_CLOEXEC);
    const int reloadFd = ::signalfd(-1, &reload, SFD_NONBLOCK | SFD_CLOEXEC);
    if (stopFd < 0 || reloadFd < 0) { // SIGTERM would never be seen
        logPrintln("Cannot take the signals:", std::strerror(errno));
        if (stopFd >= 0) ::close(stopFd);
        if (reloadFd >= 0) ::close(reloadFd);
        pthread_sigmask(SIG_UNBLOCK, &both, nullptr);
        return failure;
    }
    const int status = serve(opt, stopFd, reloadFd, [locked] { dropStartupCode(locked); });
    ::close(stopFd);
    ::close(reloadFd);
    return status;
}

} // namespace kelp6::service
