/*
 * Runs a dbus-daemon as a child and makes it this process's system bus until the object goes. The
 * constructor writes the configuration, forks, and waits on a pipe for the address the daemon
 * prints; the environment is changed only after a whole line has come. That variable belongs to
 * the whole process, so buses that overlap must be destroyed in the reverse order of their
 * creation, or an ended bus's address is put back.
 */
#include "support/private_bus.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kelp6::test {

// In dbus-daemon a later matching rule overrides an earlier one, so the broad denials come first
// and the exceptions after them. The included rules come last for the same reason.
std::string systemLikePolicy(const std::string& include) {
    return R"(  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus"
           send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.freedesktop.DBus"
           send_interface="org.freedesktop.DBus.Properties"/>
    <allow send_destination="org.freedesktop.PolicyKit1"/>
  </policy>
  <policy user="root">
    <allow own="org.freedesktop.PolicyKit1"/>
    <allow send_type="method_call"/>
  </policy>
  <include>)" +
           include + R"(</include>
)";
}

PrivateBus::PrivateBus(const std::string& socketPath, const std::string& policy) {
    const std::string socket = socketPath.empty() ? dir_.file("bus") : socketPath;
    const std::string open = R"(  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
)";
    const std::string config = dir_.write("bus.conf", R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path=)" + socket + R"(</listen>
  <auth>EXTERNAL</auth>
)" + (policy.empty() ? open : policy) + R"(</busconfig>
)");
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out[1], 3); // dup2 clears close-on-exec on the copy
        // Its own complaints (it cannot raise its file limit, say) go to a file of its own.
        const int log = ::open((dir_.path + "/bus.log").c_str(), O_WRONLY | O_CREAT, 0600);
        if (log >= 0) ::dup2(log, 2);
        // If the program is not found the child exits with 127, which closes its end of the pipe.
        const std::string cfg = "--config-file=" + config;
        ::execlp("dbus-daemon", "dbus-daemon", cfg.c_str(), "--nofork", "--nopidfile",
                 "--print-address=3", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    // The parent has closed its own write end above; otherwise a daemon that died would never show
    // as end of file and the loop would wait out its timeout.
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    char buf[256];
    // The address may arrive in pieces, and the 10 seconds apply to each piece, not to the whole.
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // address_ stays empty, so ok() is false, but pid_ is set and the destructor still ends the
    // child.
    if (line.find('\n') == std::string::npos) return;
    address_ = line.substr(0, line.find('\n'));
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
        hadAddress_ = true;
        oldAddress_ = old;
    }
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
}

PrivateBus::~PrivateBus() {
    // After a failed pipe or fork pid_ is -1, and kill with -1 would signal every process the user
    // may signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    // A failed start leaves both conditions false, so an environment that was never changed is
    // left alone.
    if (hadAddress_)
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", oldAddress_.c_str(), 1);
    else if (!address_.empty())
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

} // namespace kelp6::test
