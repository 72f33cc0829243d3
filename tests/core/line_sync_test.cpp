// The device's framing kept in step, against the simulator's model of the device's decoder
// (sim::DeviceFramer), which does not resynchronise by itself.
#include "core/line_sync.h"
#include "sim.h"
#include "slip/slip.h"

#include <gtest/gtest.h>
#include <random>

using namespace kelp6;

namespace {

// A port whose writes go straight into a device's decoder. The next write can be cut after a
// number of bytes, as a write that times out partway is.
class DevicePort : public Port {
  public:
    IoResult read(std::span<std::uint8_t>) override { return {0, "no reads here"}; }
    IoResult write(std::span<const std::uint8_t> data) override {
        std::size_t n = data.size();
        if (cut_) n = std::min(n, *std::exchange(cut_, std::nullopt));
        for (std::size_t k = 0; k < n; ++k)
            if (device.feed(data[k])) frames.push_back(unpack(device.frame()));
        return {n, n == data.size() ? "" : "Write timed out: the device is not reading"};
    }
    void close() override {}
    void cutNextAfter(std::size_t n) { cut_ = n; }
    // Keep-alives the device decoded since the last call.
    int takeKeepAlives() {
        int n = 0;
        for (const Bytes& p : frames)
            n += p == Bytes{'U'};
        frames.clear();
        return n;
    }

    sim::DeviceFramer device;
    std::vector<Bytes> frames; // what the device's unpack made of each frame

  private:
    std::optional<std::size_t> cut_;
};

// A device that answers each keep-alive it decodes: one period of the feeder.
int keepAliveRound(LineSync& line, DevicePort& port) {
    line.send(port, pack(keepAliveMsg(), addrCommand), LineSync::Kind::keepAlive);
    const int decoded = port.takeKeepAlives();
    if (decoded > 0) line.answered();
    return decoded;
}

} // namespace

// Every byte the frame can be cut after, for time syncs whose bytes include the delimiter and the
// escape (so a cut can fall right after an escape) and whose partial sums take every value: the
// damaged packet never passes the device's checksum, and the frame after it arrives whole.
TEST(LineSync, TornFrameIsEndedAsABadPacketAndTheNextArrivesWhole) {
    std::mt19937 rng(7);
    std::vector<std::uint32_t> times = {0xC30B1C00, 0x1C0BC3DB, 0xC0C0C0C0, 0xDBDBDBDB, 0};
    for (int k = 0; k < 20000; ++k)
        times.push_back(static_cast<std::uint32_t>(rng()));
    for (std::uint32_t b = 0; b < 256; ++b) // first time byte: every partial sum
        times.push_back(b | 0xDBC00000u);
    const Bytes keepAlive = pack(keepAliveMsg(), addrCommand);
    std::size_t cases = 0;
    for (std::uint32_t t : times) {
        const Bytes sync = pack(timeSyncMsg(t), addrTimeSync);
        for (std::size_t cut = 1; cut < sync.size(); ++cut, ++cases) {
            LineSync line;
            DevicePort port;
            port.cutNextAfter(cut);
            EXPECT_FALSE(line.send(port, sync, LineSync::Kind::other).ok());
            ASSERT_TRUE(line.torn());
            ASSERT_TRUE(line.send(port, keepAlive, LineSync::Kind::keepAlive).ok());
            ASSERT_FALSE(line.torn());
            ASSERT_EQ(port.frames.size(), 2u) << std::hex << t << " cut after " << cut;
            ASSERT_EQ(port.frames[0], Bytes{0x00}) << std::hex << t << " cut after " << cut;
            ASSERT_EQ(port.frames[1], Bytes{'U'});
        }
    }
    EXPECT_GT(cases, 250000u);
}

TEST(LineSync, FillerEndsTheFrameAsABadPacketWhateverTheBytesSoFar) {
    // 07 01 00 C3 0B 1C: three of the four time bytes, which a plain 00 would have completed.
    const Bytes head = {0x00, 0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0x01, 0x00, 0xC3, 0x0B, 0x1C};
    DeviceFrameModel model;
    sim::DeviceFramer device;
    for (std::uint8_t c : Bytes{ESC_DIV})
        model.feed(c), device.feed(c);
    for (std::uint8_t c : head)
        model.feed(c), device.feed(c);
    const std::uint8_t f = model.filler();
    EXPECT_NE(f, ESC_DIV);
    EXPECT_NE(f, ESC_SYMB);
    ASSERT_FALSE(device.feed(f));
    ASSERT_TRUE(device.feed(ESC_DIV));
    EXPECT_EQ(unpack(device.frame()), Bytes{0x00});
}

// A device thrown out of step before this link began (a feeder before it tore a frame): two
// unanswered keep-alives, one resync, answered from then on.
TEST(LineSync, OutOfStepDeviceIsAnsweredAgainWithinFourPeriods) {
    LineSync line;
    DevicePort port;
    for (std::uint8_t c : Bytes{ESC_DIV, 0x00, 0x02, 0xFF})
        port.device.feed(c); // half a frame from a writer before us
    std::vector<int> decoded;
    for (int k = 0; k < 8; ++k)
        decoded.push_back(keepAliveRound(line, port));
    EXPECT_EQ(decoded, (std::vector<int>{0, 0, 1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(line.resyncsSent(), 1);
}

TEST(LineSync, DeviceInStepLosesAtMostTwoKeepAlivesToASpuriousResync) {
    LineSync line;
    DevicePort port;
    int lost = 0;
    for (int k = 0; k < 12; ++k) {
        const Bytes ka = pack(keepAliveMsg(), addrCommand);
        line.send(port, ka, LineSync::Kind::keepAlive);
        const int got = port.takeKeepAlives();
        lost += got == 0;
        // The first two answers are lost on their way back: the device was in step all along.
        if (got > 0 && k >= 2) line.answered();
    }
    EXPECT_EQ(line.resyncsSent(), 2) << "one that threw it out of step, one that brought it back";
    EXPECT_EQ(lost, 2);
}

// A device that never answers gets exactly four resyncs, an even number: it ends in the state
// it began in, whichever that was.
TEST(LineSync, SilentDeviceGetsExactlyFourResyncsAndEndsAsItBegan) {
    for (bool startsInFrame : {false, true}) {
        LineSync line;
        DevicePort port;
        if (startsInFrame) port.device.feed(ESC_DIV);
        for (int k = 0; k < 30; ++k)
            line.send(port, pack(keepAliveMsg(), addrCommand), LineSync::Kind::keepAlive);
        EXPECT_EQ(line.resyncsSent(), 4);
        port.frames.clear();
        line.send(port, pack(Bytes{'T'}, addrCommand), LineSync::Kind::other);
        const bool decodes = port.frames.size() == 1 && port.frames[0] == Bytes{'T'};
        EXPECT_EQ(decodes, !startsInFrame) << "a frame decodes only if it began in step";
        // An answer starts the count again.
        line.answered();
        for (int k = 0; k < 3; ++k)
            line.send(port, pack(keepAliveMsg(), addrCommand), LineSync::Kind::keepAlive);
        EXPECT_EQ(line.resyncsSent(), 5);
    }
}

TEST(LineSync, WritesThatFailWholeCountNoKeepAliveAsUnanswered) {
    LineSync line;
    DevicePort port;
    for (int k = 0; k < 6; ++k) {
        port.cutNextAfter(0); // the line takes nothing: a device that does not read
        EXPECT_FALSE(
            line.send(port, pack(keepAliveMsg(), addrCommand), LineSync::Kind::keepAlive).ok());
    }
    EXPECT_EQ(line.resyncsSent(), 0);
    EXPECT_FALSE(line.torn());
    EXPECT_TRUE(line.lastKeepAlive().has_value()) << "the attempts count for the watchdog";
}
