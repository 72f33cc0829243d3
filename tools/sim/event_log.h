#pragma once
// The KELP-6's own event log: up to ten records (Reset or Power, with the device's time), kept
// across the machine's resets. With a file, the log lives there as text, one record a line
// ("1797416319 Reset"), and every change is written through to it before the change counts, so
// a reset the device orders right after logging it cannot lose the record.
#include "utils/render.h"

#include <string>
#include <vector>

namespace kelp6::sim {

inline constexpr std::size_t eventLogSlots = 10;

class EventLog {
  public:
    // In memory only, holding `records`.
    explicit EventLog(std::vector<logType> records = {});
    // Backed by `path`: read now (a missing file is an empty log). ok() says whether it could.
    static EventLog fromFile(const std::string& path);

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::vector<logType>& records() const { return records_; }
    void replace(std::vector<logType> records);
    // Adds a record, dropping the oldest when all slots are taken; false (and error()) when the
    // file could not be written.
    bool append(logType record);

  private:
    bool save();

    std::string path_;
    std::string error_;
    std::vector<logType> records_;
};

} // namespace kelp6::sim
