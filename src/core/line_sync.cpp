#include "core/line_sync.h"

#include "slip/slip.h"
#include "utils/log.h"

namespace kelp6 {

void DeviceFrameModel::feed(std::uint8_t c) {
    if (!inFrame_) {
        if (c == ESC_DIV) {
            inFrame_ = true;
            escape_ = false;
            length_ = 0;
            sum_ = 0;
        }
        return;
    }
    std::uint8_t data;
    if (escape_) {
        escape_ = false;
        data = c == ESC_END ? ESC_DIV : ESC_SYMB;
    } else if (c == ESC_DIV) {
        inFrame_ = false;
        return;
    } else if (c == ESC_SYMB) {
        escape_ = true;
        return;
    } else {
        data = c;
    }
    ++length_;
    sum_ = static_cast<std::uint8_t>(sum_ + data);
}

std::uint8_t DeviceFrameModel::filler() const {
    // The packet becomes the bytes so far plus one; it passes only when that byte equals the
    // sum of the bytes before it.
    if (escape_) {
        // The filler is taken as the escape code: 0x00 stands for DB, ESC_END for C0.
        return sum_ == ESC_SYMB ? ESC_END : 0x00;
    }
    return sum_ == 0x00 ? 0x01 : 0x00;
}

IoResult LineSync::send(Port& port, ByteView frame, Kind kind) {
    // The write may wait for a device that does not read; only other senders wait with it.
    std::lock_guard order(sendM_);
    return sendLocked(port, frame, kind);
}

IoResult LineSync::sendLocked(Port& port, ByteView frame, Kind kind) {
    bool resyncDue = false;
    if (kind == Kind::keepAlive) {
        std::lock_guard lock(m_);
        resyncDue = unanswered_ >= unansweredBeforeResync && resyncs_ < maxResyncsWithoutAnswer;
    }
    Bytes out;
    out.reserve(frame.size() + 2);
    std::size_t resyncAt = out.max_size();
    if (model_.inFrame()) {
        out.push_back(model_.filler());
        out.push_back(ESC_DIV);
    } else if (resyncDue) {
        resyncAt = out.size();
        out.push_back(ESC_DIV);
    }
    const std::size_t prefix = out.size();
    out.insert(out.end(), frame.begin(), frame.end());
    IoResult r = port.write(out);
    bool resynced = false;
    for (std::size_t k = 0; k < r.n && k < out.size(); ++k) {
        if (k != resyncAt) {
            model_.feed(out[k]);
            continue;
        }
        // Sent because the device is thought to be in a frame: it is between frames now.
        model_.reset();
        resynced = true;
    }
    std::lock_guard lock(m_);
    if (resynced) {
        unanswered_ = 0;
        ++resyncs_;
        ++resyncsSent_;
    }
    if (r.n == out.size()) {
        if (kind == Kind::keepAlive) {
            ++unanswered_;
            ++keepAlivesWhole_;
        }
    } else {
        unanswered_ = 0; // a device that does not read cannot answer
    }
    if (kind == Kind::keepAlive) lastKeepAlive_ = Clock::now();
    r.n = r.n > prefix ? r.n - prefix : 0;
    return r;
}

int LineSync::send(Port& port, ByteView msg, std::uint8_t addr, Kind kind,
                   const std::atomic<bool>* gate) {
    const Bytes frame = pack(msg, addr);
    if (frame.empty()) {
        printLine("Message too long for one frame");
        return 1;
    }
    std::unique_lock order(sendM_);
    if (gate && !gate->load()) return 0;
    const IoResult r = sendLocked(port, frame, kind);
    order.unlock();
    if (!r.ok()) {
        printLine(r.error);
        return 1;
    }
    return 0;
}

void LineSync::answered() {
    std::lock_guard lock(m_);
    unanswered_ = 0;
    resyncs_ = 0;
}

void LineSync::reset() {
    std::lock_guard order(sendM_);
    std::lock_guard lock(m_);
    model_.reset();
    unanswered_ = 0;
    resyncs_ = 0;
}

std::optional<LineSync::Clock::time_point> LineSync::lastKeepAlive() const {
    std::lock_guard lock(m_);
    return lastKeepAlive_;
}

int LineSync::resyncsSent() const {
    std::lock_guard lock(m_);
    return resyncsSent_;
}

long LineSync::keepAlivesWhole() const {
    std::lock_guard lock(m_);
    return keepAlivesWhole_;
}

bool LineSync::torn() const {
    std::lock_guard order(sendM_);
    return model_.inFrame();
}

int LineSync::unansweredKeepAlives() const {
    std::lock_guard lock(m_);
    return unanswered_;
}

} // namespace kelp6
