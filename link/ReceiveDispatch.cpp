/*
 * Sorts each received chunk by its first three bytes and passes it whole to at most one form
 * handler. Comm1ReceiveData wraps the buffer in a reader, RouteChunk tries two row tables with a
 * lead-byte test between them, and the resulting route picks the handler. Routing keeps no state
 * between chunks, so a message split over two is not joined here.
 */
#include "link/ReceiveDispatch.h"

#include "app/MainUnit.h"

namespace wire {

namespace {

struct Row {
    // Byte that must match at offsets 2, 1 and 0; -1: not examined.
    int kind, length, lead;
    // Bytes the handler reads from the chunk.
    std::size_t minLength;
    ChunkRoute route;
};

// Lies outside 0 to 255, so no received byte can equal it.
constexpr int kAny = -1;

// Row 7 is the lead-byte drop; it is checked between rows 6 and 8.
constexpr Row kRowsBeforeLeadCheck[] = {
    {kind::InfoReply, kAny, kAny, 21, ChunkRoute::InfoReply},
    {kind::Challenge, kAny, kAny, 13, ChunkRoute::Challenge},
    {kind::HostBankAck, 4, kReceiverLead, 5, ChunkRoute::HostBankAck},
    {kind::HostChannelAck, 3, kReceiverLead, 4, ChunkRoute::HostChannelAck},
    {kind::HandsetChannelAck, 2, kReceiverLead, 3, ChunkRoute::HandsetChannelAck},
    {kind::HandsetBankIdAck, 2, kReceiverLead, 3, ChunkRoute::HandsetBankIdAck},
};
// Lead can stay kAny here: only chunks that start with kReceiverLead get this far.
constexpr Row kRowsAfterLeadCheck[] = {
    {kind::AuthAccepted, 2, kAny, 3, ChunkRoute::AuthAccepted},
    {kind::KeyRecord, kAny, kAny, 3, ChunkRoute::KeyRecords},
};

bool Matches(const Row& row, std::uint8_t lead, std::uint8_t length, std::uint8_t kind)
{
    return kind == row.kind && (row.length == kAny || length == row.length) && (row.lead == kAny || lead == row.lead);
}

} // namespace

// The first matching row is final, even for a short chunk: a HostBankAck with length byte 4 needs
// 5 bytes, so with 4 present it gives TooShort and no later row is tried.
ChunkRoute RouteChunk(const ChunkReader& chunk)
{
    // Lead, length and kind are read from every chunk.
    if (!chunk.Has(3))
        return ChunkRoute::TooShort;
    // Dereferenced without a test, which relies on the Has(3) check above.
    const std::uint8_t lead = *chunk.Byte(0), length = *chunk.Byte(1), kind = *chunk.Byte(2);
    auto decide = [&](const Row& row) { return chunk.Has(row.minLength) ? row.route : ChunkRoute::TooShort; };

    for (const Row& row : kRowsBeforeLeadCheck)
        if (Matches(row, lead, length, kind))
            return decide(row);
    // Must stay behind the first table, whose InfoReply and Challenge rows accept any lead byte.
    if (lead != kReceiverLead)
        return ChunkRoute::Dropped;
    for (const Row& row : kRowsAfterLeadCheck)
        if (Matches(row, lead, length, kind))
            return decide(row);
    return ChunkRoute::Dropped;
}

} // namespace wire

void TMainForm::Comm1ReceiveData(const std::uint8_t* buffer, std::uint16_t length)
{
    const wire::ChunkReader chunk(buffer, length);
    switch (wire::RouteChunk(chunk)) {
    case wire::ChunkRoute::InfoReply: InfoReply(chunk); break;
    case wire::ChunkRoute::Challenge: Challenge(chunk); break;
    case wire::ChunkRoute::HostBankAck: HostBankAck(chunk); break;
    case wire::ChunkRoute::HostChannelAck: HostChannelAck(chunk); break;
    case wire::ChunkRoute::HandsetChannelAck: HandsetChannelAck(chunk); break;
    case wire::ChunkRoute::HandsetBankIdAck: HandsetBankIdAck(chunk); break;
    case wire::ChunkRoute::AuthAccepted: AuthAccepted(chunk); break;
    case wire::ChunkRoute::KeyRecords: KeyRecordBatch(chunk); break;
    case wire::ChunkRoute::Dropped:
    case wire::ChunkRoute::TooShort: break;
    }
}
