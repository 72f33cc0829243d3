#include "slip/decoder.h"

#include "slip/slip.h"
#include "utils/log.h"

#include <thread>

namespace kelp6 {

bool SlipDecoder::feed(std::uint8_t c) {
    if (mode_ == 0) {
        if (c == ESC_DIV) {
            i_ = 0;
            mode_ = 1;
            escape_ = false;
            overflow_ = false;
        }
        return false;
    }
    std::uint8_t data;
    if (escape_) {
        escape_ = false;
        data = c == ESC_END ? ESC_DIV : ESC_SYMB;
    } else if (c == ESC_DIV) {
        mode_ = 0;
        return !overflow_;
    } else if (c == ESC_SYMB) {
        escape_ = true;
        return false;
    } else {
        data = c;
    }
    if (i_ == buf_.size()) {
        overflow_ = true;
    } else if (!overflow_) {
        buf_[i_++] = data;
    }
    return false;
}

void slipDec(std::shared_ptr<Port> port, Chan<Bytes>& ch, Chan<Unit>& decErr, std::stop_token st,
             std::chrono::milliseconds firstReadDelay) {
    std::this_thread::sleep_for(firstReadDelay);
    SlipDecoder dec;
    std::array<std::uint8_t, 64> rx{};
    for (;;) {
        IoResult r = port->read(rx);
        if (!r.ok()) {
            logPrintln("slipdec err", r.error);
            break;
        }
        for (std::size_t k = 0; k < r.n && k < rx.size(); ++k) {
            if (dec.feed(rx[k])) {
                ByteView f = dec.frame();
                ch.send(Bytes(f.begin(), f.end()), st);
            }
        }
    }
    logPrintln("send decErr !!!");
    decErr.send(Unit{}, st);
}

} // namespace kelp6
