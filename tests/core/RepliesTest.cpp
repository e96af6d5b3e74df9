// A received chunk becomes one typed reply, decided by its first three bytes;
// a chunk too short for the fields its row reads is dropped, never read past.
#include <sstream>

#include "link/Replies.h"
#include "tests/core/Fixture.h"

namespace {

// Cuts the chunk when size is smaller and pads it with zeros when it is larger, so one full chunk
// can serve for both the short and the long cases.
Bytes Sized(Bytes head, std::size_t size)
{
    head.resize(size, 0);
    return head;
}

// Changes one byte of a copy, which leaves the shared chunks as they were for the other rows. An
// offset past the end throws instead of quietly making the chunk longer.
Bytes With(Bytes chunk, std::size_t at, int value)
{
    chunk.at(at) = static_cast<std::uint8_t>(value);
    return chunk;
}

// One line per reply, so a table can say what it expects and a failure shows
// what came out.
std::string Describe(const settool::link::Reply& reply)
{
    std::ostringstream out;
    std::visit(
        [&](const auto& r) {
            using T = std::decay_t<decltype(r)>;
            // The casts to int make a byte-sized channel print as a number and not as a character.
            if constexpr (std::is_same_v<T, settool::link::InfoReply>)
                out << "info channel " << int(r.channel) << " bank " << r.bank
                    << (r.handshakeDone ? " done" : " handshake");
            else if constexpr (std::is_same_v<T, settool::link::ChallengeReply>) {
                out << "challenge";
                // Taking each byte as an int has the same purpose: the challenge is printed as
                // numbers.
                for (int b : r.bytes)
                    out << ' ' << b;
            } else if constexpr (std::is_same_v<T, settool::link::HostBankAck>)
                out << "host bank " << r.bank;
            else if constexpr (std::is_same_v<T, settool::link::HostChannelAck>)
                out << "host channel " << int(r.channel);
            else if constexpr (std::is_same_v<T, settool::link::HandsetChannelAck>)
                out << "handset channel";
            else if constexpr (std::is_same_v<T, settool::link::HandsetBankIdAck>)
                out << "handset bank/id";
            else if constexpr (std::is_same_v<T, settool::link::AuthAccepted>)
                out << "accepted";
            else if constexpr (std::is_same_v<T, settool::link::KeyRecords>)
                out << "records " << r.Count();
            else {
                // The last alternative is a dropped chunk. Its reason is printed too, so a row
                // that is dropped for the wrong cause fails as well.
                switch (r.reason) {
                case settool::link::DropReason::NoRow: out << "dropped: no row"; break;
                case settool::link::DropReason::ForeignLead: out << "dropped: foreign lead"; break;
                case settool::link::DropReason::TooShort: out << "dropped: too short"; break;
                }
            }
        },
        reply);
    return out.str();
}

// The reasons have an order. Under three bytes is too short; then the kind, and for most rows the
// length byte, must match a row; then the lead is checked where the row asks for one; last comes
// the size its fields need. The info and challenge rows accept any lead, so three bytes of an info
// reply with a foreign lead end as too short.
TEST(DecodeChunk, DecodesByTheFixedTableAndDropsWhatItCannotRead)
{
    // Bank 0x0123 is 291 in decimal. The flag read last sits at offset 20, so 21 bytes are the
    // least that will do.
    const Bytes info = InfoReplyChunk(9, 0x0123, false, 21);
    // Three head bytes and ten challenge bytes make 13, so a cut to 13 still decodes and a cut to
    // 12 does not.
    const Bytes challenge = ChallengeChunk({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    // A record is 12 bytes, its own head included, so this chunk holds 24.
    const Bytes twoRecords = KeyRecordChunk({{1, 1, 1}, {2, 1, 1}});
    struct Case {
        const char* what;
        Bytes chunk;
        const char* reply;
    };
    // Banks come high byte first: 0x00 0x46 is 70. Record counts are whole twelfths of the chunk
    // size: 23 bytes give 1, 11 give 0, and 2048 give 170 with 8 bytes left over. Zero records is
    // still a records reply and not a drop, so a receiver of it must cope with an empty list.
    const Case cases[] = {
        {"info reply", info, "info channel 9 bank 291 handshake"},
        {"info reply, any lead and length", With(With(info, 0, 0x00), 1, 0x99), "info channel 9 bank 291 handshake"},
        {"info reply, any non-zero flag", With(info, 20, 0x80), "info channel 9 bank 291 done"},
        {"info reply one byte short", Sized(info, 20), "dropped: too short"},
        {"info reply, three bytes of a foreign lead", B({0x00, 0x02, 0xC1}), "dropped: too short"},
        {"challenge", challenge, "challenge 1 2 3 4 5 6 7 8 9 10"},
        {"challenge, any lead", With(Sized(challenge, 13), 0, 0x12), "challenge 1 2 3 4 5 6 7 8 9 10"},
        {"challenge short", Sized(challenge, 12), "dropped: too short"},
        {"host bank ack", B({0xB4, 0x04, 0xE1, 0x00, 0x46, 0x00}), "host bank 70"},
        {"host bank ack, both bytes", B({0xB4, 0x04, 0xE1, 0xFF, 0xFF}), "host bank 65535"},
        {"host bank ack short", B({0xB4, 0x04, 0xE1, 0x00}), "dropped: too short"},
        {"host bank ack, wrong length", B({0xB4, 0x05, 0xE1, 0x00, 0x46}), "dropped: no row"},
        {"host bank ack, wrong lead", B({0xB5, 0x04, 0xE1, 0x00, 0x46}), "dropped: foreign lead"},
        {"host channel ack", B({0xB4, 0x03, 0xD1, 0x05}), "host channel 5"},
        {"host channel ack short", B({0xB4, 0x03, 0xD1}), "dropped: too short"},
        {"handset channel ack", B({0xB4, 0x02, 0x51}), "handset channel"},
        {"handset bank/id ack", B({0xB4, 0x02, 0x61, 0x00}), "handset bank/id"},
        {"handset ack, wrong length", B({0xB4, 0x03, 0x61, 0x00}), "dropped: no row"},
        {"acceptance", kAcceptanceChunk, "accepted"},
        {"acceptance in three bytes", B({0xB4, 0x02, 0xB3}), "accepted"},
        {"acceptance with a foreign lead", B({0x00, 0x02, 0xB3, 0x05}), "dropped: foreign lead"},
        {"acceptance with a wrong length", B({0xB4, 0x03, 0xB3, 0x05}), "dropped: no row"},
        {"key record", Sized(twoRecords, 12), "records 1"},
        {"key records, a partial one ignored", Sized(twoRecords, 23), "records 1"},
        {"key record shorter than a record", Sized(twoRecords, 11), "records 0"},
        // Only the chunk's first record is looked at.
        {"second record of any lead and kind", With(With(twoRecords, 12, 0x00), 14, 0x99), "records 2"},
        {"a full read of 2048 bytes", Sized(twoRecords, 2048), "records 170"},
        {"key record, foreign lead", With(Sized(twoRecords, 12), 0, 0x3A), "dropped: foreign lead"},
        {"unknown kind", B({0xB4, 0x02, 0x77}), "dropped: no row"},
        {"two bytes", B({0xB4, 0x02}), "dropped: too short"},
        {"empty", B({}), "dropped: too short"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Describe(settool::link::DecodeChunk(c.chunk)), c.reply) << c.what;
}

TEST(DecodeChunk, KeyRecordsAreTheChunksOwnBytesInWholeRecords)
{
    // Two records fill 24 bytes, and the 6 zeros after them are a partial record that must not be
    // counted.
    const Bytes chunk = Sized(KeyRecordChunk({{7, 0x0080, 70}, {300, 0x0003, 0x1234}}), 30);
    // The decoded records point into this chunk, so it has to stay alive and unchanged for as long
    // as the reply is used.
    const auto reply = settool::link::DecodeChunk(chunk);
    const auto* records = std::get_if<settool::link::KeyRecords>(&reply);
    ASSERT_NE(records, nullptr);
    ASSERT_EQ(records->Count(), 2u);
    // Equal addresses show that nothing was copied; equal contents alone would not.
    EXPECT_EQ(records->records.data(), chunk.data());
    // Record 1 is the second one, bytes 12 up to but not including 24.
    EXPECT_EQ(AsBytes(records->Record(1)), Bytes(chunk.begin() + 12, chunk.begin() + 24));
}

} // namespace
