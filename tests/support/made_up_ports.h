#pragma once
// The serial ports of a made-up machine. A program runs in a mount namespace of its own in which
// /sys/class/tty shows the given ports, laid out as the kernel lays out sysfs, so libserialport
// enumerates them as it would real ones; nothing outside the namespace changes. A port given a
// pseudo-terminal (a simulated device's) is that terminal at /dev/NAME, in a /dev of the
// namespace's own that keeps the machine's few common nodes. A private mount namespace needs
// root, or else a user namespace of its own (unshare -r).
#include "support/process.h"

#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace kelp6::test {

struct MadeUpPort {
    std::string name;   // as under /dev: ttyACM7
    std::string vid;    // four hex digits; empty for a built-in port, which has no USB device
    std::string pid;    // four hex digits
    std::string serial; // the USB serial number
    std::string terminal = {}; // a pseudo-terminal's path that /dev/NAME is to be; none if empty
};

class MadeUpPorts {
  public:
    explicit MadeUpPorts(std::vector<MadeUpPort> ports) : ports_(std::move(ports)) {}

    // unshare's arguments that run `program` with `args` on the made-up ports.
    std::vector<std::string> command(const std::string& program,
                                     const std::vector<std::string>& args) const {
        std::vector<std::string> all = {"--mount"};
        if (::geteuid() != 0) all.push_back("--map-root-user");
        all.insert(all.end(), {"sh", "-c", script(), "sh", program});
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
    // `program` with `args` on the made-up ports, in the background.
    std::unique_ptr<Process> start(const std::string& program, const std::vector<std::string>& args,
                                   const std::string& dir) const {
        return std::make_unique<Process>(unshare, command(program, args), dir);
    }
    // `program` with `args` on the made-up ports, to its end.
    Result run(const std::string& program, const std::vector<std::string>& args) const {
        return runToEnd(unshare, command(program, args));
    }
    // Why the made-up ports cannot be had here; empty when they can.
    std::string unavailable() const {
        const Result probe = run("/bin/true", {});
        return probe.status == 0 ? std::string()
                                 : "no mount namespace for the made-up ports: " + probe.err;
    }

    static constexpr const char* unshare = "/usr/bin/unshare";

  private:
    std::string script() const {
        std::string s = R"(set -e
mount -t tmpfs kelp6-test /sys/class/tty
cd /sys/class/tty
usb() { # NAME USB-DEVICE VID PID SERIAL
    d=.devices/usb1/$2/$2:1.0/tty/$1
    mkdir -p $d
    ln -s ../.. $d/device
    for f in busnum:1 devnum:7 idVendor:$3 idProduct:$4 serial:$5; do
        echo ${f#*:} > .devices/usb1/$2/${f%%:*}
    done
    ln -s $d $1
}
builtin() { # NAME
    mkdir -p .devices/pnp0/00:01/tty/$1
    ln -s ../../.. .devices/pnp0/00:01/tty/$1/device
    ln -s .devices/pnp0/00:01/tty/$1 $1
}
)";
        bool terminals = false;
        int usbDevice = 1;
        for (const MadeUpPort& p : ports_) {
            if (p.vid.empty())
                s += "builtin " + p.name + "\n";
            else
                s += "usb " + p.name + " 1-" + std::to_string(usbDevice++) + " " + p.vid + " " +
                     p.pid + " '" + p.serial + "'\n";
            terminals = terminals || !p.terminal.empty();
        }
        if (terminals) {
            // A /dev of the namespace's own, built aside (a hidden folder libserialport skips)
            // and put in place at the end: the machine's common nodes, and the terminals.
            s += R"sh(d=/sys/class/tty/.dev
mkdir $d
for f in null zero full random urandom tty ptmx; do
    if [ -L /dev/$f ]; then ln -s "$(readlink /dev/$f)" $d/$f
    elif [ -e /dev/$f ]; then touch $d/$f; mount --bind /dev/$f $d/$f; fi
done
for f in pts shm; do
    if [ -d /dev/$f ]; then mkdir $d/$f; mount --rbind /dev/$f $d/$f; fi
done
ln -s /proc/self/fd $d/fd
)sh";
            for (const MadeUpPort& p : ports_)
                if (!p.terminal.empty())
                    s += "touch $d/" + p.name + "; mount --bind '" + p.terminal + "' $d/" + p.name +
                         "\n";
            s += "mount --rbind $d /dev\n";
        }
        return s + "exec \"$@\"\n";
    }

    std::vector<MadeUpPort> ports_;
};

} // namespace kelp6::test
