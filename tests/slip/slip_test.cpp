/*
 * Compares the sending side of the SLIP link, and the check of received packets, with exact bytes
 * written as hex text. A message gets a header and a checksum in pack, is escaped and delimited by
 * slipEnc, and goes to the port through send. In the other direction, unpack takes a packet whose
 * delimiters and escapes are already removed and returns the message.
 */
#include "slip/slip.h"
#include "support/fakes.h"

#include <gtest/gtest.h>

using namespace kelp6;
using test::hex;

TEST(SlipEnc, EscapesTheTwoSpecialBytes) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", "C0 C0"},
        {"C0", "C0 DB DC C0"},
        {"DB", "C0 DB DD C0"},
        {"01 C0 DB 02", "C0 01 DB DC DB DD 02 C0"},
        {"00 02 FF FF FF FF 54 52", "C0 00 02 FF FF FF FF 54 52 C0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(slipEnc(hex(c.in)), hex(c.out)) << c.in;
}

// The limit applies to the encoded frame with both delimiters: 62 plain bytes make 62 + 2 = 64,
// and 31 escaped ones 31 * 2 + 2 = 64. One byte more is refused with an empty result, not cut
// short.
TEST(SlipEnc, RefusesWhatWouldNotFitSixtyFourBytes) {
    EXPECT_EQ(slipEnc(Bytes(62, 0x41)).size(), 64u);
    EXPECT_TRUE(slipEnc(Bytes(63, 0x41)).empty());
    EXPECT_EQ(slipEnc(Bytes(31, 0xC0)).size(), 64u);
    EXPECT_TRUE(slipEnc(Bytes(32, 0xDB)).empty());
    EXPECT_TRUE(slipEnc(Bytes(1000, 0xC0)).empty());
}

TEST(Sum, IsTheByteSumModulo256) {
    EXPECT_EQ(sum(Bytes{}), 0);
    EXPECT_EQ(sum(hex("FF FF")), 0xFE);
    // 54 + 94 + 0B = F3, with no carry to drop.
    EXPECT_EQ(sum(hex("00 00 00 00 00 00 54 94 0B")), 0xF3);
}

TEST(Pack, BuildsTheWorkedExamplesByteForByte) {
    EXPECT_EQ(pack(Bytes{'T'}, addrCommand), hex("C0 00 02 FF FF FF FF 54 52 C0"));
    EXPECT_EQ(pack(keepAliveMsg(), addrCommand), hex("C0 00 02 FF FF FF FF 55 53 C0"));
    // Time bytes 00 10 5E 5F, least significant first: 0x5F5E1000.
    const Bytes frame = pack(timeSyncMsg(0x5F5E1000), addrTimeSync);
    // The checksum covers header and message: 12 and four FF leave 0E, 07 01 00 make it 16, and 00
    // 10 5E 5F make it E3.
    EXPECT_EQ(frame, hex("C0 00 12 FF FF FF FF 07 01 00 00 10 5E 5F E3 C0"));
    EXPECT_EQ(frame.size(), 16u);
}

// Sent as it is, a checksum of C0 would close the frame one byte early.
TEST(Pack, EscapesAChecksumThatIsASpecialByte) {
    // The header 00 02 FF FF FF FF sums to FE: message C2 makes the checksum C0, DD makes it DB.
    EXPECT_EQ(pack(Bytes{0xC2}, addrCommand), hex("C0 00 02 FF FF FF FF C2 DB DC C0"));
    EXPECT_EQ(pack(Bytes{0xDD}, addrCommand), hex("C0 00 02 FF FF FF FF DD DB DD C0"));
}

TEST(Messages, CatalogueOfCommands) {
    const std::pair<const char*, char> want[] = {{"Temperature", 'T'}, {"Show log", 'L'},
                                                 {"Reset test", 'R'},  {"Power test", 'P'},
                                                 {"Stop timer", 'S'},  {"Reinit", 'E'}};
    // Stops the test on a size mismatch, so the loop cannot index past `want`. The order of the
    // commands is checked too.
    ASSERT_EQ(commands.size(), std::size(want));
    for (std::size_t k = 0; k < commands.size(); ++k) {
        EXPECT_EQ(commands[k].label, want[k].first);
        EXPECT_EQ(commands[k].letter, want[k].second);
    }
    EXPECT_EQ(timeSyncMsg(0x1'2345'6789ull), hex("07 01 00 89 67 45 23")) << "truncated to 32 bits";
}

// A refused packet gives the single byte 00, while a valid one without a message gives an empty
// result. Six header bytes and the checksum make seven the minimum, so 01 01 01 01 01 05 is
// refused although its last byte matches the sum.
TEST(Unpack, ValidatesLengthAndChecksum) {
    struct Case {
        const char* name;
        const char* pkt;
        const char* payload;
    } cases[] = {
        {"device temperature", "00 00 00 00 00 00 54 94 0B F3", "54 94 0B"},
        {"checksum C0", "00 00 00 00 00 00 54 61 0B C0", "54 61 0B"},
        {"seven bytes, good sum", "00 02 FF FF FF FF FE", ""},
        {"seven bytes, bad sum", "00 02 FF FF FF FF FD", "00"},
        {"six bytes", "00 00 00 00 00 00", "00"},
        {"six bytes with a matching last byte", "01 01 01 01 01 05", "00"},
        {"empty frame", "", "00"},
        {"one byte", "54", "00"},
        {"bad checksum", "00 00 00 00 00 00 54 94 0B F4", "00"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(unpack(hex(c.pkt)), hex(c.payload)) << c.name;
}

TEST(Send, WritesOneFrameAndReportsFailures) {
    auto port = std::make_shared<test::ScriptedPort>(std::vector<Bytes>{});
    EXPECT_EQ(send(Bytes{'T'}, addrCommand, port), 0);
    ASSERT_EQ(port->written().size(), 1u);
    EXPECT_EQ(port->written()[0], hex("C0 00 02 FF FF FF FF 54 52 C0"));
    PortRef none;
    // A null port is reported as a failure and not dereferenced.
    EXPECT_EQ(send(Bytes{'T'}, addrCommand, none), 1);
}
