/*
 * Turns the port's byte stream into frames and delivers them until a read fails. decode() feeds
 * each byte to a SlipDecoder, whose state carries over between reads, so a frame may span several
 * reads and one read may finish several frames. Both slipDec forms then report the error and
 * signal `decErr`. The stop token can release a blocked send, but it does not end the reading.
 */
#include "slip/decoder.h"

#include "slip/slip.h"
#include "utils/log.h"

#include <thread>

namespace kelp6 {

bool SlipDecoder::feed(std::uint8_t c) {
    if (!started_) {
        started_ = c == ESC_DIV;
        return false;
    }
    std::uint8_t data;
    if (escape_) {
        escape_ = false;
        // Any code other than ESC_END decodes to ESC_SYMB.
        data = c == ESC_END ? ESC_DIV : ESC_SYMB;
    } else if (c == ESC_DIV) {
        // Closes this frame and opens the next.
        const bool complete = i_ > 0 && !overflow_;
        // Kept apart from i_, which restarts at once for the next frame while frame() still needs
        // this length.
        frameLen_ = i_;
        i_ = 0;
        overflow_ = false;
        return complete;
    } else if (c == ESC_SYMB) {
        escape_ = true;
        return false;
    } else {
        data = c;
    }
    // Exactly 128 bytes fit; the 129th marks the frame as too long.
    if (i_ == buf_.size()) {
        overflow_ = true;
    } else if (!overflow_) {
        buf_[i_++] = data;
    }
    return false;
}

namespace {

// Reads until a read fails; the error text of the failure.
std::string decode(Port& port, const std::function<void(ByteView frame)>& onFrame,
                   std::chrono::milliseconds firstReadDelay) {
    std::this_thread::sleep_for(firstReadDelay);
    SlipDecoder dec;
    std::array<std::uint8_t, 64> rx{};
    for (;;) {
        IoResult r = port.read(rx);
        if (!r.ok()) return r.error;
        for (std::size_t k = 0; k < r.n && k < rx.size(); ++k)
            if (dec.feed(rx[k])) onFrame(dec.frame());
    }
}

} // namespace

void slipDec(std::shared_ptr<Port> port, Chan<Bytes>& ch, Chan<Unit>& decErr, std::stop_token st,
             std::chrono::milliseconds firstReadDelay, std::string* failure) {
    // The view is overwritten by later bytes, so each frame is copied before it is sent.
    const std::string error = decode(
        *port, [&](ByteView f) { ch.send(Bytes(f.begin(), f.end()), st); }, firstReadDelay);
    if (failure) {
        *failure = error;
    } else {
        logDebug("slipdec err", error);
        logDebug("send decErr !!!");
    }
    decErr.send(Unit{}, st);
}

void slipDec(std::shared_ptr<Port> port, const std::function<void(ByteView frame)>& onFrame,
             Chan<Unit>& decErr, std::stop_token st, std::chrono::milliseconds firstReadDelay) {
    logDebug("slipdec err", decode(*port, onFrame, firstReadDelay));
    logDebug("send decErr !!!");
    decErr.send(Unit{}, st);
}

} // namespace kelp6
