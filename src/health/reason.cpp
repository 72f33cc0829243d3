/*
 * Keeps one JSON record of why the machine would be reset now and turns it, at the next start,
 * into the record of why it was. startRun has to come first in a run: it reads what the last run
 * left, moves that record to last-reset.json and puts a fresh one in its place, which the record
 * methods then overwrite whole. Reads happen in place, while writes and renames go to the
 * StateWriter with a callback for failures. storedReason reads back what tripJson, recordStop and
 * recordShutdown write, so a key has to change on both sides.
 */
#include "health/reason.h"

#include "health/check.h"
#include "utils/log.h"
#include "utils/state_file.h"

#include <chrono>
#include <filesystem>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace kelp6::health {
namespace {

using json = nlohmann::ordered_json;

// The number wins when there is one, so the JSON field can be a number or a string; storedReason
// accepts both.
json numberOrText(const std::optional<double>& n, const std::string& text) {
    if (n) return *n;
    return text;
}

// A key that is absent or holds another type reads as empty instead of throwing a type error, so
// one bad field does not cost the rest of the record.
std::string textOf(const json& j, const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// What `path` holds as JSON; nullopt when it is absent (error empty) or broken (error set).
std::optional<json> readJson(const std::string& path, std::string& error) {
    std::string why;
    const auto text = readFileSafely(path, why, {64 * 1024, true});
    if (!text) {
        // errno has to be looked at straight after the failed read, before another call can change
        // it. A missing file is normal on a first start and leaves error as the caller passed it.
        if (errno != ENOENT) error = why;
        return std::nullopt;
    }
    // The false turns parse exceptions off, so broken text comes back as a discarded value. An
    // array or a bare number does parse, but is refused as well because the callers look up keys.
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
    // Undoes numberOrText: a value of 81.5 fills r.value, while a value of "inactive" fills
    // r.valueText.
    for (auto [key, number, text] : {std::tuple{"value", &r.value, &r.valueText},
                                     std::tuple{"threshold", &r.threshold, &r.thresholdText}}) {
        const auto it = j.find(key);
        if (it == j.end()) continue;
        if (it->is_number()) *number = it->get<double>();
        if (it->is_string()) *text = it->get<std::string>();
    }
    // Only whole numbers are taken. A time of another type leaves r.time empty, and describeReason
    // then says nothing of the moment.
    if (const auto it = j.find("time"); it != j.end() && it->is_number_integer())
        r.time = it->get<long long>();
    if (const auto it = j.find("failures"); it != j.end() && it->is_number_integer())
        r.failures = it->get<int>();
    r.cancelled = textOf(j, "cancelled");
    if (const auto it = j.find("cancelled_time"); it != j.end() && it->is_number_integer())
        r.cancelledTime = it->get<long long>();
    r.device = textOf(j, "device");
    if (const auto it = j.find("shutdown"); it != j.end() && it->is_boolean())
        r.shutdown = it->get<bool>();
    // A numeric value has left its text empty, so the wording for people comes from "found", and
    // that of the threshold from "wanted".
    if (r.valueText.empty()) r.valueText = textOf(j, "found");
    if (r.thresholdText.empty()) r.thresholdText = textOf(j, "wanted");
    return r;
}

// A name of ours that holds no regular file (planted, or left by something else) is cleared,
// so that the writes that follow can take it: an empty folder, a FIFO, a socket, a link.
std::string clearPlanted(const std::string& path, const std::string& error) {
    struct stat st {};
    // lstat judges the link itself, so a link to a regular file does not count as one. A regular
    // file with broken content stays where it is, and its error is passed on unchanged.
    if (error.empty() || ::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return error;
    std::error_code ec;
    // This deletes a link and not its target, and fails on a folder that still has entries; that
    // failure is added to the message.
    std::filesystem::remove(path, ec);
    return error + (ec ? "; cannot be removed: " + ec.message() : "; removed");
}

} // namespace

ReasonStore::ReasonStore(std::string stateDir, StateWriter& writer,
                         std::function<void(const std::string&)> failed, std::string procRoot)
    : dir_(std::move(stateDir)), procRoot_(std::move(procRoot)), writer_(writer),
      failed_(std::move(failed)) {}

std::string bootIdOf(const std::string& procRoot) {
    std::string why;
    std::string id = readSmallFile(procRoot + "/sys/kernel/random/boot_id", why).value_or("");
    // The kernel ends the id with a newline; without the trim it would end up in the stored JSON.
    while (!id.empty() && (id.back() == '\n' || id.back() == ' '))
        id.pop_back();
    return id;
}

std::string ReasonStore::bootId() const {
    return bootIdOf(procRoot_);
}

void ReasonStore::write(const std::string& name, const std::string& text) {
    // The callback holds its own copy of failed_ because it runs later, on the writer's thread. An
    // empty err means success and is not passed on.
    writer_.write(dir_ + "/" + name, text, true, [f = failed_](const std::string& err) {
        if (!err.empty() && f) f(err);
    });
}

RunStart ReasonStore::startRun() {
    RunStart out;
    const std::string current = dir_ + "/reset-reason.json";
    const std::string last = dir_ + "/last-reset.json";
    const std::string boot = bootId();
    // With the boot it was written in: a reason from an earlier boot tells of a reset.
    const std::string unknown = json{{"reason", "unknown"}, {"boot_id", boot}}.dump() + "\n";
    // Both files are read before a change is queued, so previous and older show what the last run
    // left.
    std::string error;
    const std::optional<json> previous = readJson(current, error);
    std::string lastError;
    const std::optional<json> older = readJson(last, lastError);
    // This acts at once and not through the writer, so the names are free before the rename and
    // the writes below are queued.
    error = clearPlanted(current, error);
    lastError = clearPlanted(last, lastError);
    out.problem = !error.empty() ? error : lastError;
    std::string now = unknown;
    if (previous) {
        out.lastReset = storedReason(*previous);
        // Queued ahead of the write that reuses the name: in the other order the new record would
        // be moved to last-reset.json and the old one lost.
        writer_.rename(current, last, [f = failed_](const std::string& err) {
            if (!err.empty() && f) f(err);
        });
        const StoredReason& r = *out.lastReset;
        // A trip stays in force only if nobody cancelled it and it happened in this boot. An
        // unreadable boot id is empty, and two empty ids would match, so that case is ruled out
        // first.
        if (r.reason == "check failed" && r.cancelled.empty() && !boot.empty() &&
            r.bootId == boot) {
            out.tripInForce = r;
            // The trip takes the place of "unknown", so it is found again if this run dies in the
            // same boot too.
            now = tripJson(tripOf(r), boot) + "\n";
        }
    } else if (older || !error.empty() || !lastError.empty()) {
        // The start before this one ended between these two steps, or a file there is not
        // ours (planted, broken): why the machine was last reset, nobody can say.
        StoredReason r;
        r.reason = "unknown";
        r.bootId = boot;
        out.lastReset = r;
        write("last-reset.json", unknown);
    }
    // On a first start, with neither file there and no error, this is the only write and
    // out.lastReset stays empty.
    write("reset-reason.json", now);
    return out;
}

void ReasonStore::recordTrip(const TripReason& t) {
    write("reset-reason.json", tripJson(t, bootId()) + "\n");
}

namespace {

long long unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void addStop(json& j, const StopRecord& stop) {
    // Both keys are left out when they have nothing to say; storedReason then gives an empty
    // device and false.
    if (!stop.device.empty()) j["device"] = stop.device;
    if (stop.shutdown) j["shutdown"] = true;
}

} // namespace

// Writes the whole trip again with the cancellation added. The next startRun sees that "cancelled"
// is not empty and does not put the trip back in force, even in the same boot.
void ReasonStore::recordCancel(const TripReason& t, const std::string& how,
                               const StopRecord& stop) {
    write("reset-reason.json", tripJson(t, bootId(), how, unixNow(), stop) + "\n");
}

// Replaces the whole record, a trip included; recordCancel is the one that keeps the trip.
void ReasonStore::recordStop(const StopRecord& stop) {
    json j = {{"reason", "stopped"}, {"time", unixNow()}, {"boot_id", bootId()}};
    addStop(j, stop);
    write("reset-reason.json", j.dump() + "\n");
}

// Uses the same file as recordStop, so a stop that follows replaces this record. If the reset
// comes first, the next start finds "shutting down".
void ReasonStore::recordShutdown() {
    write("reset-reason.json",
          json{{"reason", "shutting down"}, {"time", unixNow()}, {"boot_id", bootId()}}.dump() +
              "\n");
}

void ReasonStore::recordDeviceEvent(const DeviceEvent& e) {
    writer_.write(dir_ + "/device-event.json",
                  json{{"kind", e.kind}, {"time", e.time}}.dump() + "\n", true,
                  [f = failed_](const std::string& err) {
                      if (!err.empty() && f) f(err);
                  });
}

TripReason tripOf(const StoredReason& r) {
    TripReason t;
    t.check = r.check;
    t.type = r.type;
    t.value = r.value;
    t.threshold = r.threshold;
    t.valueText = r.valueText;
    t.thresholdText = r.thresholdText;
    t.failures = r.failures;
    // A record without a time becomes second 0 of the Unix epoch, because TripReason has no way to
    // leave its time out.
    t.time = WallTime(std::chrono::seconds(r.time.value_or(0)));
    return t;
}

std::string tripJson(const TripReason& t, const std::string& bootId, const std::string& cancelled,
                     std::optional<long long> cancelledTime, const StopRecord& stop) {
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
    if (!cancelled.empty()) {
        j["cancelled"] = cancelled;
        if (cancelledTime) j["cancelled_time"] = *cancelledTime;
    }
    addStop(j, stop);
    // The texts may hold bytes that are not valid UTF-8. The default handler would throw on them,
    // while replace puts U+FFFD in their place and the trip is still recorded.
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
        // An event counts only with both a kind and a whole-number time; otherwise deviceEvent
        // stays empty without an error.
        if (!kind.empty() && t != j->end() && t->is_number_integer())
            out.deviceEvent = DeviceEvent{kind, t->get<long long>()};
    }
    // A problem with last-reset.json takes precedence; that of the event file is told only when
    // there is no other.
    if (out.error.empty()) out.error = eventError;
    return out;
}

namespace {

std::string when(long long unix) {
    return logStamp(static_cast<std::time_t>(unix));
}

std::string stopNote(const std::string& device) {
    // An empty or unfamiliar device falls through to an empty note, so callers can append the
    // result without a test.
    if (device == stopDisarmed) return "; the KELP-6's timer was stopped";
    if (device == stopUnconfirmed) return "; the KELP-6 did not confirm that its timer stopped";
    if (device == stopKeptArmed) return "; the KELP-6 was left armed on purpose";
    if (device == stopNoDevice) return "; no KELP-6 was connected";
    return {};
}

} // namespace

std::string describeReason(const StoredReason& r, const std::string& currentBoot) {
    if (r.reason == "unknown")
        return "unknown: the feeder did not order it (a power loss, a crash of the machine, or "
               "the feeder itself hung or was killed)";
    if (r.reason == "shutting down")
        return "a planned reboot or poweroff that did not complete: the machine was reset while "
               "shutting down" +
               (r.time ? ", which began at " + when(*r.time) : std::string());
    if (r.reason == "stopped")
        return std::string(r.shutdown ? "none: a planned reboot or poweroff"
                                      : "none: the feeder was stopped cleanly") +
               (r.time ? " at " + when(*r.time) : std::string()) + stopNote(r.device);
    // Each part is added only when it was stored, which gives for example "check failed: health
    // check cpu (temperature), found 81.5 °C, wanted at most 80.0 °C".
    std::string out = r.reason;
    if (!r.check.empty()) out += ": health check " + r.check + " (" + r.type + ")";
    if (!r.valueText.empty()) out += ", found " + r.valueText;
    if (!r.thresholdText.empty()) out += ", wanted " + r.thresholdText;
    if (r.time) out += ", at " + when(*r.time);
    // "inhibit" is tested first, so the shutdown flag only tells the two kinds of stop apart.
    if (!r.cancelled.empty())
        out += std::string("; cancelled by ") +
               (r.cancelled == "inhibit" ? "kelp6ctl inhibit"
                : r.shutdown             ? "a planned reboot or poweroff"
                                         : "a clean stop of the feeder") +
               (r.cancelledTime ? " at " + when(*r.cancelledTime) : std::string()) +
               stopNote(r.device);
    // An empty id proves nothing, so it must not match a currentBoot that could not be read
    // either.
    if (!r.bootId.empty() && r.bootId == currentBoot)
        out += " (in this boot: the machine was not reset; the feeder was restarted)";
    return out;
}

} // namespace kelp6::health
