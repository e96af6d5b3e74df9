#pragma once
// What a received chunk says, decided by its first three bytes and decoded in
// one place: every field a handler reads is checked here, so a reply that
// reaches a handler carries its values and no handler touches the bytes.
//
// Receiver frames (offsets from the start of the chunk; the chunk is never
// re-framed, so a frame is recognised only when it starts the chunk):
//   InfoReply          any lead/length, kind C1; bank 16-17, channel 18,
//                      handshake-done flag 20                  >= 21 bytes
//   Challenge          any lead/length, kind B1; bytes 3-12    >= 13 bytes
//   HostBankAck        B4 04 E1; bank 3-4                      >=  5 bytes
//   HostChannelAck     B4 03 D1; channel 3                     >=  4 bytes
//   HandsetChannelAck  B4 02 51                                >=  3 bytes
//   HandsetBankIdAck   B4 02 61                                >=  3 bytes
//   AuthAccepted       B4 02 B3 (checked after the lead-byte drop)
//   KeyRecords         B4 xx 30; a run of 12-byte records, trailing bytes
//                      that do not fill a record ignored
// Rows are tried in that order; after the four acknowledgements, a chunk
// whose lead is not B4 is dropped. Check bytes are never verified.
#include <array>
#include <cstdint>
#include <span>
#include <variant>

#include "link/Frames.h"

namespace settool::link {

struct InfoReply {
    std::uint8_t channel;
    std::uint16_t bank;
    bool handshakeDone; // the receiver needs no identification
};
struct ChallengeReply {
    std::array<std::uint8_t, 10> bytes;
};
struct AuthAccepted {};
struct HostBankAck {
    std::uint16_t bank;
};
struct HostChannelAck {
    std::uint8_t channel;
};
struct HandsetChannelAck {};
struct HandsetBankIdAck {};

inline constexpr std::size_t kKeyRecordSize = 12;
// Whole key records only: records.size() is a multiple of kKeyRecordSize
// (possibly zero). The bytes belong to the chunk being handled.
struct KeyRecords {
    std::span<const std::uint8_t> records;
    std::size_t Count() const { return records.size() / kKeyRecordSize; }
    std::span<const std::uint8_t, kKeyRecordSize> Record(std::size_t i) const
    {
        return records.subspan(i * kKeyRecordSize).first<kKeyRecordSize>();
    }
};

enum class DropReason {
    NoRow, // no row of the table matched
    ForeignLead, // not an acknowledgement, and the lead byte is not B4
    TooShort, // a row matched, but the chunk ends before the fields it reads
};
struct Dropped {
    DropReason reason;
};

using Reply = std::variant<InfoReply, ChallengeReply, HostBankAck, HostChannelAck, HandsetChannelAck, HandsetBankIdAck,
                           AuthAccepted, KeyRecords, Dropped>;

Reply DecodeChunk(std::span<const std::uint8_t> chunk);

} // namespace settool::link
