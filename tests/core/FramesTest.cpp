/*
 * Pins the byte layout of the frames sent over the link, the bounds checks of the chunk reader and
 * the arithmetic of the challenge answer. Expected frames are written out as literal bytes, while
 * the Release and answer frames are checked field by field, with their last byte recomputed
 * through CheckByte. The tests call the link functions directly and share no state, so they can
 * run in any order.
 */
#include <gtest/gtest.h>

#include "link/AnswerMix.h"
#include "link/Frames.h"
#include "tests/core/Fixture.h"

namespace {

struct FrameCase {
    const char* what;
    Bytes built;
    Bytes expected;
};

TEST(Frames, BuildersGiveTheExactBytes)
{
    // In these frames the second byte counts what follows it, check byte included, and the last
    // byte is the XOR of all before it. For host bank 70: 3A ^ 04 ^ E0 ^ 00 ^ 46 = 98. Banks go
    // out as two bytes, high byte first, so -1 becomes FF FF.
    const FrameCase cases[] = {
        {"Probe built from its kind", settool::link::BuildHostFrame(0xC0), B({0x3A, 0x02, 0xC0, 0xF8})},
        {"Probe constant", AsBytes(settool::link::kProbeFrame), B({0x3A, 0x02, 0xC0, 0xF8})},
        {"AuthStart constant", AsBytes(settool::link::kAuthStartFrame), B({0x3A, 0x02, 0xB0, 0x88})},
        {"host channel 5", settool::link::SetHostChannelFrame(5), B({0x3A, 0x03, 0xD0, 0x05, 0xEC})},
        {"host channel 0", settool::link::SetHostChannelFrame(0), B({0x3A, 0x03, 0xD0, 0x00, 0xE9})},
        {"host channel 300 keeps the low byte", settool::link::SetHostChannelFrame(300),
         B({0x3A, 0x03, 0xD0, 0x2C, 0xC5})},
        {"host bank 70", settool::link::SetHostBankFrame(70), B({0x3A, 0x04, 0xE0, 0x00, 0x46, 0x98})},
        {"host bank 0", settool::link::SetHostBankFrame(0), B({0x3A, 0x04, 0xE0, 0x00, 0x00, 0xDE})},
        {"host bank 300", settool::link::SetHostBankFrame(300), B({0x3A, 0x04, 0xE0, 0x01, 0x2C, 0xF3})},
        {"host bank -1", settool::link::SetHostBankFrame(-1), B({0x3A, 0x04, 0xE0, 0xFF, 0xFF, 0xDE})},
        {"handset channel 1", settool::link::SetHandsetChannelFrame(1), B({0x3A, 0x05, 0x50, 0x00, 0x00, 0x01, 0x6E})},
        {"handset bank 70 id 12", settool::link::SetHandsetBankIdFrame(70, 12),
         B({0x3A, 0x06, 0x60, 0x00, 0x46, 0x00, 0x0C, 0x16})},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.built, c.expected) << c.what;
}

TEST(Frames, ReleaseCarriesTheReleaseValueAndAValidCheckByte)
{
    const auto& r = settool::link::ReleaseFrame();
    EXPECT_EQ(r[0], 0x3A);
    EXPECT_EQ(r[1], 0x04);
    EXPECT_EQ(r[2], 0xF0);
    EXPECT_EQ(r[3] << 8 | r[4], settool::link::kReleaseValue);
    EXPECT_EQ(settool::link::CheckByte(std::span(r.data(), 5)), r[5]);
}

TEST(Frames, AnswerFrameWrapsTheTenAnswerBytes)
{
    // Ten different values, so a swapped or dropped byte shows. The length byte is 0x0C: kind, ten
    // answer bytes and check byte.
    const std::array<std::uint8_t, 10> a{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const Bytes f = settool::link::AnswerFrame(a);
    ASSERT_EQ(f.size(), 14u);
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 3), B({0x3A, 0x0C, 0xB2}));
    EXPECT_EQ(Bytes(f.begin() + 3, f.begin() + 13), Bytes(a.begin(), a.end()));
    EXPECT_EQ(settool::link::CheckByte(std::span(f.data(), 13)), f[13]);
}

TEST(ChunkReader, NeverReadsPastTheEnd)
{
    // Four bytes put the last valid Word at offset 2. A range that runs over by even one byte
    // comes back empty, not shortened, and SIZE_MAX catches an offset + 1 that wraps round to 0.
    const Bytes chunk = B({0xB4, 0x04, 0xE1, 0x01});
    const settool::link::ChunkReader r(chunk);
    EXPECT_EQ(r.Byte(3), 0x01);
    EXPECT_EQ(r.Byte(4), std::nullopt);
    EXPECT_EQ(r.Word(2), 0xE101);
    EXPECT_EQ(r.Word(3), std::nullopt);
    EXPECT_EQ(r.Word(SIZE_MAX), std::nullopt);
    EXPECT_TRUE(r.Bytes(2, 3).empty());
    EXPECT_EQ(r.Bytes(1, 3).size(), 3u);
    const settool::link::ChunkReader empty(nullptr, 100);
    EXPECT_EQ(empty.Size(), 0u);
    EXPECT_EQ(empty.Byte(0), std::nullopt);
}

// The receiver computes the same bytes; these pin the shipped mix so that a
// change to it cannot go unnoticed.
TEST(AnswerMix, KnownChallengesGiveKnownAnswers)
{
    struct Case {
        std::array<std::uint8_t, 10> challenge;
    };
    const std::array<std::uint8_t, 10> zeros{};
    // k = 0, every c = 0: a(i) = A mod N.
    for (auto a : settool::link::AnswerChallenge(zeros))
        EXPECT_EQ(a, 0x01D3 % 251);
    // c7 = c8 gives k = 0; a(1) = (0xFF * 1 * 7 + 467) mod 251.
    std::array<std::uint8_t, 10> c{0xFF, 0, 0, 0, 0, 0, 0x10, 0x10, 0, 0x01};
    // The multiplier is the position counted from 1, so a[6] uses 7 and a[9] uses 10. The first
    // byte gives 255 * 7 + 467 = 2252, which is 244 mod 251.
    const auto a = settool::link::AnswerChallenge(c);
    EXPECT_EQ(a[0], (0xFF * 7 + 467) % 251);
    EXPECT_EQ(a[6], (0x10 * 7 * 7 + 467) % 251);
    EXPECT_EQ(a[9], (0x01 * 10 * 7 + 467) % 251);
    // k = c7 ^ c8 is mixed into every byte.
    std::array<std::uint8_t, 10> d{0, 0, 0, 0, 0, 0, 0x0F, 0xF0, 0, 0};
    // Here k = 0x0F ^ 0xF0 = 0xFF, so even a zero challenge byte enters the product as 0xFF.
    const auto b = settool::link::AnswerChallenge(d);
    EXPECT_EQ(b[0], (0xFF * 1 * 7 + 467) % 251);
    EXPECT_EQ(b[6], ((0x0F ^ 0xFF) * 7 * 7 + 467) % 251);
    // A different mix gives different answers.
    EXPECT_NE(settool::link::AnswerChallenge(c, {3, 11, 200}), a);
}

} // namespace
