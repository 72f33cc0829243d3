#pragma once
// One command and its answer outside a link session, for one-shot tools: sends the command on
// an open port and waits for the report with the same letter.
#include "slip/port.h"
#include "utils/bytes.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace kelp6 {

struct RequestResult {
    enum class Status { answered, sendFailed, noAnswer, portFailed };
    Status status = Status::noAnswer;
    Bytes payload;     // the report's payload, its letter first, when answered
    std::string error; // why the send or the port failed
};

// Sends `letter` (addr 2) and waits up to `timeout` for a report with the same letter; other
// reports and bad frames are skipped. Closes the port before it returns.
RequestResult request(const std::shared_ptr<Port>& port, std::uint8_t letter,
                      std::chrono::milliseconds timeout);

} // namespace kelp6
