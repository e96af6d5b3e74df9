/*
 * Classifies a chunk by trying two ordered tables; the first row that matches settles the outcome,
 * even when the chunk then proves too short for it. DecodeChunk picks the row and checks the size,
 * and Decode extracts the fields without bounds checks of its own. No state is kept between calls.
 * Replies hold copied values, except key records, which view the caller's bytes.
 */
#include "link/Replies.h"

namespace settool::link {

namespace {

enum class Kind { Info, Challenge, HostBank, HostChannel, HandsetChannel, HandsetBankId, Accepted, Keys };

// minLength must exceed the highest offset Decode reads for that row: Info reads c[20], so its row
// says 21.
struct Row {
    // Byte that must match at offsets 2, 1 and 0; -1: not examined.
    int kind, length, lead;
    // Bytes the decoder reads from the chunk.
    std::size_t minLength;
    Kind decodes;
};

constexpr int kAny = -1;

// The lead-byte drop stands between the two halves.
constexpr Row kRowsBeforeLeadCheck[] = {
    {kind::InfoReply, kAny, kAny, 21, Kind::Info},
    {kind::Challenge, kAny, kAny, 13, Kind::Challenge},
    {kind::HostBankAck, 4, kReceiverLead, 5, Kind::HostBank},
    {kind::HostChannelAck, 3, kReceiverLead, 4, Kind::HostChannel},
    {kind::HandsetChannelAck, 2, kReceiverLead, 3, Kind::HandsetChannel},
    {kind::HandsetBankIdAck, 2, kReceiverLead, 3, Kind::HandsetBankId},
};
constexpr Row kRowsAfterLeadCheck[] = {
    {kind::AuthAccepted, 2, kAny, 3, Kind::Accepted},
    {kind::KeyRecord, kAny, kAny, 3, Kind::Keys},
};

bool Matches(const Row& row, std::uint8_t lead, std::uint8_t length, std::uint8_t kind)
{
    return kind == row.kind && (row.length == kAny || length == row.length) && (row.lead == kAny || lead == row.lead);
}

std::uint16_t Word(std::span<const std::uint8_t> c, std::size_t at)
{
    // High byte first: 0x12 then 0x34 gives 0x1234.
    return static_cast<std::uint16_t>(c[at] << 8 | c[at + 1]);
}

// Only called once the row's minimum length is known to be there.
Reply Decode(Kind k, std::span<const std::uint8_t> c)
{
    switch (k) {
    case Kind::Info: return InfoReply{c[18], Word(c, 16), c[20] != 0};
    case Kind::Challenge: {
        ChallengeReply r{};
        std::copy(c.begin() + 3, c.begin() + 13, r.bytes.begin());
        return r;
    }
    case Kind::HostBank: return HostBankAck{Word(c, 3)};
    case Kind::HostChannel: return HostChannelAck{c[3]};
    case Kind::HandsetChannel: return HandsetChannelAck{};
    case Kind::HandsetBankId: return HandsetBankIdAck{};
    case Kind::Accepted: return AuthAccepted{};
    // The span starts at offset 0, so the three header bytes belong to the first record. 30 bytes
    // give 24, two records; fewer than 12 give none.
    case Kind::Keys: return KeyRecords{c.first(c.size() - c.size() % kKeyRecordSize)};
    }
    return Dropped{DropReason::NoRow};
}

} // namespace

Reply DecodeChunk(std::span<const std::uint8_t> chunk)
{
    // Lead, length and kind are read from every chunk.
    if (chunk.size() < 3)
        return Dropped{DropReason::TooShort};
    const std::uint8_t lead = chunk[0], length = chunk[1], kind = chunk[2];
    auto decide = [&](const Row& row) -> Reply {
        // Compares the bytes actually received; the frame's own length byte plays no part.
        if (chunk.size() < row.minLength)
            return Dropped{DropReason::TooShort};
        return Decode(row.decodes, chunk);
    };
    for (const Row& row : kRowsBeforeLeadCheck)
        if (Matches(row, lead, length, kind))
            return decide(row);
    // An acknowledgement kind with the wrong length but the right lead passes here and ends as
    // NoRow.
    if (lead != kReceiverLead)
        return Dropped{DropReason::ForeignLead};
    for (const Row& row : kRowsAfterLeadCheck)
        if (Matches(row, lead, length, kind))
            return decide(row);
    return Dropped{DropReason::NoRow};
}

} // namespace settool::link
