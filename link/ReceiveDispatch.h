#pragma once
// Which handler a received chunk goes to, decided by its first three bytes.
#include <cstddef>
#include <cstdint>

#include "link/Frames.h"

namespace wire {

enum class ChunkRoute {
    InfoReply,
    Challenge,
    HostBankAck,
    HostChannelAck,
    HandsetChannelAck,
    HandsetBankIdAck,
    AuthAccepted,
    KeyRecords,
    Dropped, // no row matched, or the lead byte is foreign
    TooShort, // a row matched, but the chunk ends before the fields it reads
};

// The fixed table, tried in order; the first matching row decides.
ChunkRoute RouteChunk(const ChunkReader& chunk);

} // namespace wire
