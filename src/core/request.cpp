#include "core/request.h"

#include "slip/slip.h"
#include "utils/chan.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace kelp6 {

RequestResult request(const std::shared_ptr<Port>& port, std::uint8_t letter,
                      std::chrono::milliseconds timeout) {
    RequestResult result;
    Chan<Bytes> frames;
    Chan<Unit> failed;
    std::string readError;
    std::jthread decoder([&](std::stop_token st) {
        slipDec(port, frames, failed, st, std::chrono::milliseconds(0), &readError);
    });
    // Closing the port on the way out ends the decoder's read, so its thread can be joined.
    struct CloseOnExit {
        const std::shared_ptr<Port>& port;
        ~CloseOnExit() { port->close(); }
    } closeOnExit{port};
    const Bytes frame = pack(Bytes{letter}, addrCommand);
    if (IoResult w = port->write(frame); !w.ok()) {
        result.status = RequestResult::Status::sendFailed;
        result.error = w.error;
        return result; // the decoder thread is stopped and joined on the way out
    }
    // The wait ends at the deadline through a stop token.
    std::stop_source expired;
    std::jthread timer([&](std::stop_token st) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, st, timeout, [] { return false; })) expired.request_stop();
    });
    for (;;) {
        std::optional<Bytes> f;
        std::optional<Unit> e;
        const int which = select(frames, f, failed, e, expired.get_token());
        if (which < 0) return result; // no answer in time
        if (which == 1) {
            result.status = RequestResult::Status::portFailed;
            result.error = readError;
            return result;
        }
        Bytes payload = unpack(*f);
        if (!payload.empty() && payload[0] == letter) {
            result.status = RequestResult::Status::answered;
            result.payload = std::move(payload);
            return result;
        }
    }
}

} // namespace kelp6
