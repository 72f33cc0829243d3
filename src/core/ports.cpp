/*
 * Copies libserialport's port list into plain PortInfo values, then answers from those copies
 * which ports are KELP-6 devices and which entry a path names. Only the enumeration touches the
 * library; the other functions work on an Enumeration handed to them. A failure travels as ok ==
 * false with its cause, and each caller decides how to treat it.
 */
#include "core/ports.h"

#include "utils/log.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <libserialport.h>

namespace kelp6 {
namespace {

// IDs are compared as strings, so padding and case matter: 0x483 becomes "0483", the form of
// deviceVid. The mask keeps the result to four digits.
std::string hex4(int v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", v & 0xFFFF);
    return buf;
}

std::string lastError() {
    char* msg = sp_last_error_message();
    std::string text = msg ? msg : "";
    sp_free_error_message(msg);
    return text;
}

// A path that cannot be resolved comes back unchanged, so findPort() can still compare it.
std::string realPath(const std::string& name) {
    char buf[PATH_MAX];
    return ::realpath(name.c_str(), buf) ? std::string(buf) : name;
}

} // namespace

Enumeration enumerateSerialPorts() {
    Enumeration result;
    sp_port** list = nullptr;
    if (sp_list_ports(&list) != SP_OK) {
        result.ok = false;
        result.cause = lastError();
        return result;
    }
    for (sp_port** p = list; *p; ++p) {
        const char* name = sp_get_port_name(*p);
        if (!name) {
            result.ok = false;
            result.cause = "a port has no device path";
            result.ports.clear();
            // Leaves the loop instead of returning, so that the library's list is still freed
            // below.
            break;
        }
        PortInfo info{name, sp_get_port_transport(*p) == SP_TRANSPORT_USB, "0000", "0000"};
        int vid = 0, pid = 0;
        // When the IDs cannot be read, the port stays listed with "0000" for both, which isKelp6()
        // rejects.
        if (info.usb && sp_get_port_usb_vid_pid(*p, &vid, &pid) == SP_OK) {
            info.vid = hex4(vid);
            info.pid = hex4(pid);
            if (const char* serial = sp_get_port_usb_serial(*p)) info.serial = serial;
        }
        result.ports.push_back(std::move(info));
    }
    sp_free_port_list(list);
    return result;
}

bool isKelp6(const PortInfo& p) {
    return p.usb && p.vid == deviceVid && p.pid == devicePid;
}

std::vector<std::string> kelp6Ports(const Enumeration& e) {
    std::vector<std::string> names;
    for (const PortInfo& p : e.ports)
        if (isKelp6(p)) names.push_back(p.name);
    return names;
}

std::string enumerationError(const Enumeration& e) {
    std::string text = "Error while enumerating serial ports";
    if (!e.cause.empty()) text += ": " + e.cause;
    return text;
}

std::vector<std::string> scan(const Enumerator& enumerate) {
    const Enumeration e = enumerate();
    // Checked here because listPorts() looks only at the ports, not at ok.
    if (!e.ok) logFatalLine(enumerationError(e));
    return listPorts(e);
}

std::vector<std::string> listPorts(const Enumeration& e) {
    std::vector<std::string> names;
    names.reserve(10);
    if (e.ports.empty()) {
        printLine("No serial ports found!");
        return names;
    }
    for (const PortInfo& p : e.ports) {
        printLine("Found port: " + p.name);
        if (isKelp6(p)) names.push_back(p.name);
    }
    return names;
}

const PortInfo* findPort(const std::vector<PortInfo>& ports, const std::string& name) {
    for (const PortInfo& p : ports)
        if (p.name == name) return &p;
    // Links are resolved only after no path matched as written: a link to /dev/ttyACM0 then finds
    // the entry of that name. The result points into `ports` and lasts only as long as that vector
    // is unchanged.
    const std::string target = realPath(name);
    for (const PortInfo& p : ports)
        if (realPath(p.name) == target) return &p;
    return nullptr;
}

} // namespace kelp6
