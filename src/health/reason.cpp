#include "health/reason.h"

#include "health/check.h"
#include "utils/state_file.h"

#include <cerrno>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace kelp6::health {
namespace {

using json = nlohmann::ordered_json;

json numberOrText(const std::optional<double>& n, const std::string& text) {
    if (n) return *n;
    return text;
}

std::string textOf(const json& j, const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// What `path` holds as JSON; nullopt when it is absent (error empty) or broken (error set).
std::optional<json> readJson(const std::string& path, std::string& error) {
    std::string why;
    const auto text = readSmallFile(path, why);
    if (!text) {
        if (errno != ENOENT) error = why;
        return std::nullopt;
    }
    json j = json::parse(*text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        error = path + ": not a JSON object";
        return std::nullopt;
    }
    return j;
}

StoredReason storedReason(const json& j) {
    StoredReason r;
    r.reason = textOf(j, "reason");
    r.check = textOf(j, "check");
    r.type = textOf(j, "type");
    r.bootId = textOf(j, "boot_id");
    for (auto [key, number, text] : {std::tuple{"value", &r.value, &r.valueText},
                                     std::tuple{"threshold", &r.threshold, &r.thresholdText}}) {
        const auto it = j.find(key);
        if (it == j.end()) continue;
        if (it->is_number()) *number = it->get<double>();
        if (it->is_string()) *text = it->get<std::string>();
    }
    if (const auto it = j.find("time"); it != j.end() && it->is_number_integer())
        r.time = it->get<long long>();
    if (r.valueText.empty()) r.valueText = textOf(j, "found");
    if (r.thresholdText.empty()) r.thresholdText = textOf(j, "wanted");
    return r;
}

} // namespace

ReasonStore::ReasonStore(std::string stateDir, std::string procRoot)
    : dir_(std::move(stateDir)), procRoot_(std::move(procRoot)) {}

std::string ReasonStore::bootId() const {
    std::string why;
    std::string id = readSmallFile(procRoot_ + "/sys/kernel/random/boot_id", why).value_or("");
    while (!id.empty() && (id.back() == '\n' || id.back() == ' '))
        id.pop_back();
    return id;
}

std::string ReasonStore::startRun() {
    const std::string current = dir_ + "/reset-reason.json";
    const std::string last = dir_ + "/last-reset.json";
    // With the boot it was written in: a reason from an earlier boot tells of a reset.
    const std::string unknown = json{{"reason", "unknown"}, {"boot_id", bootId()}}.dump() + "\n";
    struct stat st {};
    if (::stat(current.c_str(), &st) == 0) {
        if (std::string err = renameDurably(current, last); !err.empty()) return err;
    } else if (::stat(last.c_str(), &st) == 0) {
        // The start before this one ended between these two steps: why, nobody wrote down.
        if (std::string err = writeFileDurably(last, unknown); !err.empty()) return err;
    }
    return writeFileDurably(current, unknown);
}

std::string ReasonStore::recordTrip(const TripReason& t) {
    return writeFileDurably(dir_ + "/reset-reason.json", tripJson(t, bootId()) + "\n");
}

std::string ReasonStore::recordStop() {
    return writeFileDurably(dir_ + "/reset-reason.json",
                            json{{"reason", "stopped"}, {"boot_id", bootId()}}.dump() + "\n");
}

std::string ReasonStore::recordDeviceEvent(const DeviceEvent& e) {
    return writeFileDurably(dir_ + "/device-event.json",
                            json{{"kind", e.kind}, {"time", e.time}}.dump() + "\n");
}

std::string tripJson(const TripReason& t, const std::string& bootId) {
    const long long unix =
        std::chrono::duration_cast<std::chrono::seconds>(t.time.time_since_epoch()).count();
    json j = {{"reason", "check failed"},
              {"check", t.check},
              {"type", t.type},
              {"value", numberOrText(t.value, t.valueText)},
              {"threshold", numberOrText(t.threshold, t.thresholdText)},
              {"found", t.valueText},
              {"wanted", t.thresholdText},
              {"failures", t.failures},
              {"time", unix},
              {"boot_id", bootId}};
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

LastReset readLastReset(const std::string& stateDir) {
    LastReset out;
    if (const auto j = readJson(stateDir + "/last-reset.json", out.error))
        out.reason = storedReason(*j);
    std::string eventError;
    if (const auto j = readJson(stateDir + "/device-event.json", eventError)) {
        const std::string kind = textOf(*j, "kind");
        const auto t = j->find("time");
        if (!kind.empty() && t != j->end() && t->is_number_integer())
            out.deviceEvent = DeviceEvent{kind, t->get<long long>()};
    }
    if (out.error.empty()) out.error = eventError;
    return out;
}

} // namespace kelp6::health
