/*
 * Decodes the monitor's bytes one at a time into message frames and builds the packets that answer
 * them. The framer keeps its state between calls, so a frame may arrive split over several reads,
 * while the other functions depend on their arguments alone.
 */
#include "firmware.h"

#include "slip/slip.h"

namespace kelp6::sim {

bool DeviceFramer::feed(std::uint8_t c) {
    if (!inFrame_) {
        if (c == ESC_DIV) {
            inFrame_ = true;
            i_ = 0;
            escape_ = overflow_ = false;
        }
        return false;
    }
    std::uint8_t data;
    if (escape_) {
        escape_ = false;
        // An escape code other than ESC_END gives ESC_SYMB, and even a delimiter here is taken as
        // data.
        data = c == ESC_END ? ESC_DIV : ESC_SYMB;
    } else if (c == ESC_DIV) {
        inFrame_ = false;
        return !overflow_;
    } else if (c == ESC_SYMB) {
        escape_ = true;
        return false;
    } else {
        data = c;
    }
    // Byte 129 sets the flag; the frame is still followed to its closing delimiter, then dropped.
    if (i_ == buf_.size())
        overflow_ = true;
    else if (!overflow_)
        buf_[i_++] = data;
    return false;
}

Bytes reportPacket(ByteView payload) {
    Bytes pkt(headerSize, 0x00);
    pkt.reserve(headerSize + payload.size() + 1);
    for (std::uint8_t b : payload) // (an insert of the range trips a false -Warray-bounds)
        pkt.push_back(b);
    // The checksum covers header and payload, as it is taken before it is appended.
    pkt.push_back(sum(pkt));
    return pkt;
}

Bytes reportFrame(ByteView payload) {
    Bytes frame;
    slipEncodeInto(reportPacket(payload), frame);
    return frame;
}

std::optional<std::uint32_t> timeSyncSeconds(ByteView p) {
    if (p.size() < 7 || p[0] != 0x07) return std::nullopt;
    // Low byte first: 07 00 00 01 02 00 00 gives 1 + 2 * 256 = 513.
    return std::uint32_t(p[3]) | std::uint32_t(p[4]) << 8 | std::uint32_t(p[5]) << 16 |
           std::uint32_t(p[6]) << 24;
}

std::optional<Bytes> answerFor(ByteView payload, std::uint16_t temperature,
                               const std::vector<logType>& log) {
    if (payload.empty()) return std::nullopt;
    const std::uint8_t letter = payload[0];
    Bytes report{letter};
    switch (letter) {
    case 'T':
        report.push_back(static_cast<std::uint8_t>(temperature));
        report.push_back(static_cast<std::uint8_t>(temperature >> 8));
        return report;
    case 'L':
        // Five bytes a record, so a full log of ten makes a report of 51 bytes with the letter.
        for (const logType& r : log) {
            for (int k = 0; k < 4; ++k)
                report.push_back(static_cast<std::uint8_t>(r.ts >> 8 * k));
            report.push_back(r.value);
        }
        return report;
    case 'R':
    case 'P':
    case 'S':
    case 'E':
    case 'U':
        return report;
    default: // the time sync (07) has no answer, nor an unknown letter
        return std::nullopt;
    }
}

} // namespace kelp6::sim
