#pragma once
// A health check: measures one thing once and says what it found and whether that is healthy.
// Each type lives in a file of its own; makeCheck() is the one table of types. A check may
// block while it measures (a hung file system, a slow program): whoever runs it enforces the
// time-out from outside and may abandon it.
#include "health/config.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace kelp6::health {

// `unknown`: nothing to measure right now (the KELP-6 to ask is not connected); it neither
// counts as a failure nor ends a streak.
enum class Verdict { healthy, warning, failed, unknown };
const char* verdictName(Verdict v);

struct Reading {
    Verdict verdict = Verdict::failed;
    std::optional<double> value; // the figure compared with the threshold, when there is one
    std::string text;            // what was found, for people: "97 % of blocks used", "missing"
};

struct Threshold {
    std::optional<double> value;
    std::string text; // "at most 95 % used", "active"
};

// What asking the KELP-6 for its temperature gave.
struct DeviceAnswer {
    std::optional<double> celsius; // nothing: it did not answer
    bool reachable = true;         // false: no KELP-6 to ask now (not connected, port held)
};

// What checks read besides their own configuration; tests point it at fakes.
struct Environment {
    std::string procRoot = "/proc";
    std::string sysRoot = "/sys";
    std::function<std::chrono::system_clock::time_point()> wallClock = [] {
        return std::chrono::system_clock::now();
    };
    // The steady clock, for ages that must not follow a step of the wall clock.
    std::function<std::chrono::steady_clock::time_point()> steadyClock = [] {
        return std::chrono::steady_clock::now();
    };
    // The KELP-6's own temperature, waiting for it at most the given time (the check's
    // time-out). Empty: no device.
    std::function<DeviceAnswer(Millis wait)> deviceTemperature;
    std::string systemctl = "systemctl"; // the unit check's program
};

class Check {
  public:
    virtual ~Check() = default;
    // `stop` is requested when the result is no longer wanted (the service stops).
    virtual Reading measure(std::stop_token stop) = 0;
    virtual Threshold threshold() const = 0;
};

std::unique_ptr<Check> makeCheck(const CheckConfig& c, const Environment& env);

// The check types, one per file.
std::unique_ptr<Check> makeDiskCheck(const CheckConfig& c);
std::unique_ptr<Check> makeMemoryCheck(const CheckConfig& c, const Environment& env);
std::unique_ptr<Check> makeLoadCheck(const CheckConfig& c, const Environment& env);
std::unique_ptr<Check> makeFileCheck(const CheckConfig& c, const Environment& env);
std::unique_ptr<Check> makePidfileCheck(const CheckConfig& c, const Environment& env);
std::unique_ptr<Check> makeUnitCheck(const CheckConfig& c, const Environment& env);
std::unique_ptr<Check> makeExecCheck(const CheckConfig& c);
std::unique_ptr<Check> makeTemperatureCheck(const CheckConfig& c, const Environment& env);

// Helpers for the check types.
struct RunResult;
// What a finished program run says, for the exec and unit checks.
Reading execReading(const RunResult& r, Millis timeout);
// A small regular file's content (up to 64 KiB), read without waiting on a FIFO or device put
// at `path` (readFileSafely); nullopt with `why` and errno set when it cannot be had.
std::optional<std::string> readSmallFile(const std::string& path, std::string& why);
// `path` as seen under `root` for a path of the real system under `realRoot` ("/proc", "/sys").
std::string underRoot(const std::string& root, const char* realRoot, const std::string& path);
// A number with `digits` decimals.
std::string fixed(double v, int digits);

} // namespace kelp6::health
