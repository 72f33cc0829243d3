// Fuzz target: arbitrary bytes from the line, cut into arbitrary reads, through the frame
// decoder, unpack, the reader's dispatch and the renderers. Differential checks: decoding the
// whole input at once and in chunks hands over the same frames, and every packet that is
// encoded and decoded again comes back unchanged.
#include "core/reader.h"
#include "slip/slip.h"
#include "utils/render.h"

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

using namespace kelp6;

namespace {

// Renders each report the reader tells, as the front-ends do.
struct RenderingEvents : IgnoringEvents {
    std::size_t chars = 0;
    void report(ByteView payload, std::time_t at) override {
        const auto text = reportText(payload, at);
        if (!text) return;
        // Every block has exactly 11 lines.
        std::size_t lines = 1;
        for (char c : *text)
            lines += c == '\n';
        if (lines != 11) std::abort();
        chars += text->size();
    }
};

std::vector<Bytes> decodeAll(ByteView data, const std::vector<std::size_t>& cuts) {
    SlipDecoder dec;
    std::vector<Bytes> frames;
    std::size_t pos = 0;
    for (std::size_t k = 0; k <= cuts.size() && pos < data.size(); ++k) {
        const std::size_t n =
            k < cuts.size() ? std::min(cuts[k], data.size() - pos) : data.size() - pos;
        for (std::size_t j = 0; j < n; ++j)
            if (dec.feed(data[pos + j])) {
                ByteView f = dec.frame();
                if (f.size() > frameBufferSize) std::abort();
                frames.emplace_back(f.begin(), f.end());
            }
        pos += n;
    }
    return frames;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* raw, std::size_t size) {
    if (size == 0) return 0;
    // The first byte seeds the chunking; the rest is the line.
    const unsigned seed = raw[0];
    ByteView data(raw + 1, size - 1);

    std::vector<std::size_t> cuts;
    unsigned s = seed * 2654435761u + 1;
    for (std::size_t total = 0; total < data.size();) {
        s = s * 1103515245u + 12345u;
        const std::size_t n = 1 + (s >> 16) % 64; // a port read returns 1..64 bytes
        cuts.push_back(n);
        total += n;
    }
    const std::vector<Bytes> whole = decodeAll(data, {});
    const std::vector<Bytes> chunked = decodeAll(data, cuts);
    if (whole != chunked) std::abort();

    RenderingEvents view;
    NoBlink blinker;
    ReaderOptions opt;
    opt.clock = [] { return std::time_t{1615125900}; };
    for (const Bytes& f : whole)
        handleFrame(f, view, blinker, opt);

    // The renderers on the raw bytes, whatever they hold.
    showLog(data);
    showTemp(data, opt.clock());

    // Round trips: any packet survives encoding and decoding.
    Bytes framed;
    slipEncodeInto(data, framed);
    const std::vector<Bytes> back = decodeAll(framed, cuts);
    if (data.empty()) {
        if (!back.empty()) std::abort(); // empty frames are not handed over
    } else if (data.size() <= frameBufferSize) {
        if (back.size() != 1 || back[0] != Bytes(data.begin(), data.end())) std::abort();
    } else if (!back.empty()) {
        std::abort(); // too long: dropped whole
    }
    const Bytes packed = pack(data, addrCommand);
    if (!packed.empty()) {
        const std::vector<Bytes> p = decodeAll(packed, {});
        if (p.size() != 1 || unpack(p[0]) != Bytes(data.begin(), data.end())) {
            if (!(data.empty() && unpack(p[0]) == Bytes{})) std::abort();
        }
    }
    // Whatever came before, the decoder is back in step within two good frames: the first may
    // be taken into a damaged frame when the garbage ends in an escape.
    const Bytes good = pack(Bytes{'U'}, addrCommand);
    Bytes line(data.begin(), data.end());
    line.insert(line.end(), good.begin(), good.end());
    line.insert(line.end(), good.begin(), good.end());
    const std::vector<Bytes> after = decodeAll(line, cuts);
    if (after.empty() || unpack(after.back()) != Bytes{'U'}) std::abort();
    return 0;
}
