#include "verbs.h"

#include "choose.h"
#include "core/ports.h"
#include "core/reader.h"
#include "core/request.h"
#include "core/serial_port.h"
#include "utils/render.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

namespace kelp6::cli {
namespace {

using Json = nlohmann::ordered_json;

// One line of JSON; bytes that are not UTF-8 (a device's or the system's) become U+FFFD.
std::string jsonLine(const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string answerJson(std::uint8_t letter, ByteView rest, std::time_t now) {
    Json out = {{"report", std::string(1, static_cast<char>(letter))}, {"time", displayTime(now)}};
    if (letter == 'T') {
        const auto celsius = temperatureCelsius(rest);
        out["temperature_celsius"] = celsius ? Json(std::round(*celsius * 10) / 10) : Json();
    } else if (letter == 'L') {
        Json records = Json::array();
        for (const logType& rec : logRecords(rest))
            records.push_back({{"unix_time", rec.ts}, {"kind", eventName(rec.value)}});
        out["records"] = std::move(records);
    }
    return jsonLine(out);
}

std::string answerText(ByteView payload, std::time_t now) {
    std::string text = reportText(payload, now).value_or("");
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

} // namespace

int listVerb(bool all, bool json, const Enumerator& enumerate) {
    const Enumeration e = enumerate();
    if (!e.ok) {
        std::fprintf(stderr, "kelp6ctl: %s\n", enumerationError(e).c_str());
        return failure;
    }
    for (const PortInfo& p : e.ports) {
        const bool kelp6 = isKelp6(p);
        if (!all && !kelp6) continue;
        if (json)
            std::printf("%s\n", jsonLine({{"name", p.name},
                                          {"serial", p.serial},
                                          {"vid", p.vid},
                                          {"pid", p.pid},
                                          {"kelp6", kelp6}})
                                    .c_str());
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
