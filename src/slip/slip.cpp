/*
 * Builds outgoing packets, checks received ones and writes frames to the port. send() calls
 * pack(), which adds header and checksum and has slipEnc escape and delimit the result; an empty
 * frame signals refusal along that path. unpack() expects bytes whose framing and escapes have
 * already been removed.
 */
#include "slip/slip.h"

#include "utils/log.h"

#include <array>

namespace kelp6 {

void slipEncodeInto(ByteView buf, Bytes& out) {
    out.push_back(ESC_DIV);
    for (std::uint8_t c : buf) {
        if (c == ESC_DIV) {
            out.push_back(ESC_SYMB);
            out.push_back(ESC_END);
        } else if (c == ESC_SYMB) {
            out.push_back(ESC_SYMB);
            out.push_back(ESC_ESC);
        } else {
            out.push_back(c);
        }
    }
    out.push_back(ESC_DIV);
}

Bytes slipEnc(ByteView buf) {
    std::array<std::uint8_t, frameCapacity> res{};
    std::size_t n = 0;
    auto put = [&](std::uint8_t c) {
        if (n == res.size()) return false;
        res[n++] = c;
        return true;
    };
    // Once a put fails, `fits` stays false and the partial frame is discarded. Delimiters, header
    // and checksum take 9 of the 64 bytes, leaving 55 for a message without escapes; each 0xC0 or
    // 0xDB costs two.
    bool fits = put(ESC_DIV);
    for (std::size_t k = 0; fits && k < buf.size(); ++k) {
        const std::uint8_t c = buf[k];
        if (c == ESC_DIV) {
            fits = put(ESC_SYMB) && put(ESC_END);
        } else if (c == ESC_SYMB) {
            fits = put(ESC_SYMB) && put(ESC_ESC);
        } else {
            fits = put(c);
        }
    }
    fits = fits && put(ESC_DIV);
    if (!fits) return {};
    return Bytes(res.begin(), res.begin() + static_cast<std::ptrdiff_t>(n));
}

std::uint8_t sum(ByteView buf) {
    std::uint8_t s = 0;
    for (std::uint8_t c : buf)
        s = static_cast<std::uint8_t>(s + c);
    return s;
}

Bytes pack(ByteView msg, std::uint8_t addr) {
    Bytes pkt{0x00, addr, 0xFF, 0xFF, 0xFF, 0xFF};
    pkt.insert(pkt.end(), msg.begin(), msg.end());
    // Covers header and message: for 'U' to address 2, 02 + 4 * FF + 55 is 0x453, so the checksum
    // is 53.
    pkt.push_back(sum(pkt));
    return slipEnc(pkt);
}

Bytes unpack(ByteView pkt) {
    // The size test comes first, so back() has a byte to read. A valid 7-byte packet yields an
    // empty payload.
    if (pkt.size() > headerSize && pkt.back() == sum(pkt.first(pkt.size() - 1))) {
        return Bytes(pkt.begin() + headerSize, pkt.end() - 1);
    }
    return Bytes{0x00};
}

int send(ByteView msg, std::uint8_t addr, const std::shared_ptr<Port>& port) {
    const Bytes frame = pack(msg, addr);
    if (frame.empty()) {
        printLine("Message too long for one frame");
        return 1;
    }
    if (!port) {
        printLine("Port is not open");
        return 1;
    }
    IoResult r = port->write(frame);
    if (!r.ok()) {
        printLine(r.error);
        return 1;
    }
    return 0;
}

int send(ByteView msg, std::uint8_t addr, PortRef& s) {
    // get() returns a shared reference, so the port object stays alive through the write even if
    // another replaces it.
    return send(msg, addr, s.get());
}

} // namespace kelp6
