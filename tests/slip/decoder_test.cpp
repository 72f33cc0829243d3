#include "slip/slip.h"
#include "support/capture.h"
#include "support/fakes.h"

#include <gtest/gtest.h>
#include <random>
#include <thread>

using namespace kelp6;
using namespace std::chrono_literals;
using test::hex;

namespace {

struct DecodeResult {
    std::vector<Bytes> frames;
    int failures = 0;
    std::vector<std::string> log;
};

// Runs slipDec over a scripted port that returns `chunks` and then fails.
DecodeResult decode(std::vector<Bytes> chunks) {
    DecodeResult out;
    Chan<Bytes> frames;
    Chan<Unit> decErr;
    test::FdCapture err(2);
    auto port = std::make_shared<test::ScriptedPort>(std::move(chunks), "boom");
    std::jthread dec([&] { slipDec(port, frames, decErr, {}, 0ms); });
    for (;;) {
        std::optional<Bytes> f;
        std::optional<Unit> e;
        if (select(frames, f, decErr, e) == 0) {
            out.frames.push_back(*f);
        } else {
            ++out.failures;
            break;
        }
    }
    dec.join();
    // A second failure signal would have blocked the decoder; nothing else may arrive.
    EXPECT_FALSE(decErr.ready());
    out.log = test::withoutStamps(err.lines());
    return out;
}

std::vector<Bytes> splitEvery(const Bytes& b, std::size_t n) {
    std::vector<Bytes> out;
    for (std::size_t k = 0; k < b.size(); k += n)
        out.emplace_back(b.begin() + k, b.begin() + std::min(b.size(), k + n));
    return out;
}

// Cuts after every ESC_SYMB, so a read ends right after it.
std::vector<Bytes> splitAfterEscapes(const Bytes& b) {
    std::vector<Bytes> out(1);
    for (std::uint8_t c : b) {
        out.back().push_back(c);
        if (c == ESC_SYMB) out.emplace_back();
    }
    return out;
}

std::vector<Bytes> splitRandomly(const Bytes& b, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<Bytes> out;
    std::size_t k = 0;
    while (k < b.size()) {
        std::size_t n = 1 + rng() % 70; // some chunks exceed one 64-byte read
        out.emplace_back(b.begin() + k, b.begin() + std::min(b.size(), k + n));
        k += n;
    }
    return out;
}

struct Case {
    const char* name;
    const char* stream;
    std::vector<const char*> frames;
};

// Every delimiter closes the frame in progress and opens the next, and empty frames are not
// handed over. Against the earlier rule (a closing delimiter does not open the next frame), two
// cases change: "C0 41 C0 C0 C0" no longer hands over an empty frame, and a frame whose opening
// delimiter is missing ("... C0 42 43 C0") is no longer lost. The cases from "noise ending
// inside a frame" on could not recover at all under the earlier rule: every later frame was
// taken for the gap between frames.
const Case cases[] = {
    {"one frame, noise before it", "11 22 C0 01 02 C0", {"01 02"}},
    {"escaped C0", "C0 DB DC C0", {"C0"}},
    {"escaped DB", "C0 DB DD C0", {"DB"}},
    {"any byte after DB is the escape code", "C0 DB 41 C0", {"DB"}},
    {"C0 after DB does not close", "C0 DB C0 41 C0", {"DB 41"}},
    {"back to back frames", "C0 41 C0 C0 42 C0", {"41", "42"}},
    {"no empty frames", "C0 41 C0 C0 C0", {"41"}},
    {"closing delimiter opens the next frame", "C0 41 C0 42 43 C0 44 C0", {"41", "42 43", "44"}},
    {"device packet with checksum C0",
     "C0 00 00 00 00 00 00 54 61 0B DB DC C0",
     {"00 00 00 00 00 00 54 61 0B C0"}},
    {"unfinished frame at the end", "C0 41 C0 C0 42 43", {"41"}},
    {"nothing but noise", "01 02 DB DC", {}},
    {"noise ending inside a frame",
     "C0 11 22 C0 33 44 C0 41 C0 C0 42 C0",
     {"11 22", "33 44", "41", "42"}},
    {"lost opening delimiter, then back to back frames", "41 C0 42 C0 C0 43 C0", {"42", "43"}},
    {"opened mid-frame", "55 53 C0 C0 54 C0 C0 55 C0", {"54", "55"}},
    {"noise ending in an escape takes the next delimiter",
     "C0 11 DB C0 41 C0 C0 42 C0",
     {"11 DB 41", "42"}},
};

} // namespace

// 256 bytes of noise (00 01 .. FF), then reports: at most the damaged frame is lost.
TEST(SlipDec, NoiseBurstCostsAtMostTheDamagedFrame) {
    Bytes stream;
    for (int b = 0; b < 256; ++b)
        stream.push_back(static_cast<std::uint8_t>(b));
    const Bytes report = pack(Bytes{'T', 0x94, 0x0B}, 0);
    for (int k = 0; k < 3; ++k)
        stream.insert(stream.end(), report.begin(), report.end());
    std::vector<Bytes> payloads;
    for (const Bytes& f : decode({stream}).frames)
        if (unpack(f) != Bytes{0x00}) payloads.push_back(unpack(f));
    EXPECT_EQ(payloads, std::vector<Bytes>(3, (Bytes{'T', 0x94, 0x0B})));
}

TEST(SlipDec, DecodesTheStreamWhateverTheChunking) {
    for (const Case& c : cases) {
        const Bytes stream = hex(c.stream);
        std::vector<Bytes> want;
        for (const char* f : c.frames)
            want.push_back(hex(f));
        const std::vector<std::pair<std::string, std::vector<Bytes>>> chunkings = {
            {"whole", {stream}},
            {"byte by byte", splitEvery(stream, 1)},
            {"pairs", splitEvery(stream, 2)},
            {"after escapes", splitAfterEscapes(stream)},
            {"random", splitRandomly(stream, 7)},
        };
        for (const auto& [how, chunks] : chunkings) {
            DecodeResult r = decode(chunks);
            EXPECT_EQ(r.frames, want) << c.name << " / " << how;
            EXPECT_EQ(r.failures, 1) << c.name << " / " << how;
        }
    }
}

TEST(SlipDec, FailedReadLogsTwoLinesThenSignalsOnce) {
    DecodeResult r = decode({hex("C0 41 C0")});
    EXPECT_EQ(r.log, (std::vector<std::string>{"slipdec err boom", "send decErr !!!"}));
    EXPECT_EQ(r.failures, 1);
}

TEST(SlipDec, DropsFramesLongerThan128BytesWhole) {
    auto frameOf = [](std::size_t n, std::uint8_t fill) {
        Bytes b{ESC_DIV};
        b.insert(b.end(), n, fill);
        b.push_back(ESC_DIV);
        return b;
    };
    Bytes stream = frameOf(129, 0x41);
    Bytes exact = frameOf(128, 0x42);
    Bytes escaped{ESC_DIV}; // 128 escaped bytes decode to exactly 128
    for (int k = 0; k < 128; ++k)
        escaped.insert(escaped.end(), {ESC_SYMB, ESC_END});
    escaped.push_back(ESC_DIV);
    Bytes huge = frameOf(5000, 0x43);
    for (const Bytes* b : {&exact, &huge, &escaped})
        stream.insert(stream.end(), b->begin(), b->end());
    Bytes after = hex("C0 44 C0");
    stream.insert(stream.end(), after.begin(), after.end());

    DecodeResult r = decode(splitRandomly(stream, 3));
    ASSERT_EQ(r.frames.size(), 3u);
    EXPECT_EQ(r.frames[0], Bytes(128, 0x42));
    EXPECT_EQ(r.frames[1], Bytes(128, 0xC0));
    EXPECT_EQ(r.frames[2], hex("44"));
}

TEST(SlipDec, HandOverToAStoppedReaderIsDroppedAndReadingGoesOn) {
    Chan<Bytes> frames;
    Chan<Unit> decErr;
    frames.close(); // the reader has stopped
    test::FdCapture err(2);
    auto port = std::make_shared<test::ScriptedPort>(std::vector<Bytes>{hex("C0 41 C0 C0 42 C0")},
                                                     "Port has been closed");
    std::jthread dec([&] { slipDec(port, frames, decErr, {}, 0ms); });
    EXPECT_TRUE(decErr.recv().has_value()) << "the decoder must reach the failed read";
    dec.join();
    EXPECT_EQ(test::withoutStamps(err.lines()).front(), "slipdec err Port has been closed");
}

TEST(SlipDec, WaitsBeforeItsFirstRead) {
    Chan<Bytes> frames;
    Chan<Unit> decErr;
    auto port = std::make_shared<test::ScriptedPort>(std::vector<Bytes>{});
    test::FdCapture err(2);
    const auto start = std::chrono::steady_clock::now();
    std::jthread dec([&] { slipDec(port, frames, decErr); });
    decErr.recv();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}
