#include "verbs.h"

#include "choose.h"
#include "core/ports.h"
#include "core/reader.h"
#include "core/request.h"
#include "core/serial_port.h"
#include "json.h"
#include "utils/render.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace kelp6::cli {
namespace {

// Keeps the rendered block the reader would show.
struct BlockView : IgnoringView {
    std::string block;
    void setGridText(const std::string& t) override { block = t; }
};

std::string answerJson(std::uint8_t letter, ByteView rest, std::time_t now) {
    std::string out = "{\"report\":" + jsonString(std::string(1, static_cast<char>(letter))) +
                      ",\"time\":" + jsonString(displayTime(now));
    if (letter == 'T') {
        const auto celsius = temperatureCelsius(rest);
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.1f", celsius.value_or(0));
        out += std::string(",\"temperature_celsius\":") + (celsius ? buf : "null");
    } else if (letter == 'L') {
        out += ",\"records\":[";
        bool first = true;
        for (const logType& rec : logRecords(rest)) {
            out += std::string(first ? "" : ",") + "{\"unix_time\":" + std::to_string(rec.ts) +
                   ",\"kind\":" + jsonString(eventName(rec.value)) + "}";
            first = false;
        }
        out += "]";
    }
    return out + "}";
}

std::string answerText(ByteView payload, std::time_t now) {
    BlockView view;
    NoBlink noBlink;
    ReaderOptions opt;
    opt.clock = [now] { return now; };
    handleReport(payload, view, noBlink, opt);
    std::string text = view.block;
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

} // namespace

int listVerb(bool all, bool json) {
    const Enumeration e = enumerateSerialPorts();
    if (!e.ok) {
        std::fprintf(stderr, "kelp6ctl: %s\n", enumerationError(e).c_str());
        return failure;
    }
    for (const PortInfo& p : e.ports) {
        const bool kelp6 = isKelp6(p);
        if (!all && !kelp6) continue;
        if (json)
            std::printf("{\"name\":%s,\"serial\":%s,\"vid\":%s,\"pid\":%s,\"kelp6\":%s}\n",
                        jsonString(p.name).c_str(), jsonString(p.serial).c_str(),
                        jsonString(p.vid).c_str(), jsonString(p.pid).c_str(),
                        kelp6 ? "true" : "false");
        else if (all)
            std::printf("%s\t%s\t%s:%s\t%s\n", p.name.c_str(), p.usb ? "usb" : "other",
                        p.vid.c_str(), p.pid.c_str(), p.serial.c_str());
        else
            std::printf("%s\t%s\n", p.name.c_str(), p.serial.c_str());
    }
    return ok;
}

int oneShotVerb(std::uint8_t letter, const std::string& portOption, const std::string& serial,
                bool json) {
    std::string port;
    if (const Exit chosen = choosePort(portOption, serial, port); chosen != ok) return chosen;
    ConnectResult c = connect(port);
    if (!c.port) {
        if (c.err == EBUSY) {
            std::fprintf(stderr, "kelp6ctl: %s is held by another program\n", port.c_str());
            return busy;
        }
        std::fprintf(stderr, "kelp6ctl: cannot open %s: %s\n", port.c_str(), c.error.c_str());
        return c.err == ENOENT ? noDevice : failure;
    }
    const RequestResult r = request(c.port, letter, std::chrono::seconds(2));
    if (r.status == RequestResult::Status::noAnswer) {
        std::fprintf(stderr, "kelp6ctl: no answer from %s within 2 s\n", port.c_str());
        return noAnswer;
    }
    if (r.status != RequestResult::Status::answered) {
        std::fprintf(stderr, "kelp6ctl: %s: %s\n", port.c_str(), r.error.c_str());
        return failure;
    }
    const std::time_t now = std::time(nullptr);
    if (json) {
        std::printf("%s\n", answerJson(letter, ByteView(r.payload).subspan(1), now).c_str());
        return ok;
    }
    const std::string text = answerText(r.payload, now);
    if (!text.empty()) std::printf("%s\n", text.c_str());
    return ok;
}

} // namespace kelp6::cli
