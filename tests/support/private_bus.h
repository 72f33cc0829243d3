#pragma once
// A message bus of the test's own: a dbus-daemon on a socket in a temporary folder, whose policy
// lets anyone own any name and call anything, so a test plays the system bus's part without
// touching the machine's. Its address is put in DBUS_SYSTEM_BUS_ADDRESS while the object lives,
// which is where every client library (sd-bus, QtDBus, busctl) looks for the system bus.
#include "support/temp_dir.h"

#include <string>
#include <sys/types.h>

namespace kelp6::test {

// A policy like the system bus's own (Debian's system.conf): no one owns a name or calls a
// method unless a rule allows it, and only a requested reply is delivered; root may own polkit's
// name and call any method; with the bus configuration file `include` (a package's rules) added.
std::string systemLikePolicy(const std::string& include);

class PrivateBus {
  public:
    // On a socket of its own, or at `socketPath` (for a bus that comes after its clients, or
    // again after it went). `policy`: the <policy> elements and <include>s of its configuration,
    // in place of the open one (systemLikePolicy).
    explicit PrivateBus(const std::string& socketPath = {}, const std::string& policy = {});
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // False when dbus-daemon could not start (not installed): the test should skip.
    bool ok() const { return !address_.empty(); }
    const std::string& address() const { return address_; }
    pid_t pid() const { return pid_; } // the daemon's, to stop and continue it

  private:
    TempDir dir_;
    pid_t pid_ = -1;
    std::string address_;
    std::string oldAddress_;
    bool hadAddress_ = false;
};

} // namespace kelp6::test
