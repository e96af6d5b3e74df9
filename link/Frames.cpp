/*
 * Builds the frames sent to the receiver and reads fields out of received chunks. The typed
 * builders cut their values to bytes and pass them to BuildHostFrame, which adds lead, length and
 * check byte. ChunkReader tests each offset against the chunk's length before touching the data.
 */
#include "link/Frames.h"

namespace settool::link {

std::uint8_t CheckByte(std::span<const std::uint8_t> bytes)
{
    // Starting from 0 leaves the first byte unchanged: 3A, 02, C0 gives F8, the last byte of
    // kProbeFrame.
    std::uint8_t check = 0;
    for (auto b : bytes)
        check ^= b;
    return check;
}

Bytes BuildHostFrame(std::uint8_t kind, std::span<const std::uint8_t> params)
{
    Bytes frame;
    frame.reserve(params.size() + 4);
    frame.push_back(kHostLead);
    // Counts the kind and the check byte too, so two parameters give 4. At most 253 parameters fit
    // this one byte.
    frame.push_back(static_cast<std::uint8_t>(params.size() + 2));
    frame.push_back(kind);
    frame.insert(frame.end(), params.begin(), params.end());
    // Must come last, as the check covers every byte already in the frame.
    frame.push_back(CheckByte(frame));
    return frame;
}

namespace {
// Values beyond a byte wrap: channel 300 (0x012C) goes out as 2C, which is 44.
std::uint8_t Low(std::int32_t v) { return static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) & 0xFF); }
std::uint8_t High(std::int32_t v) { return static_cast<std::uint8_t>((static_cast<std::uint32_t>(v) >> 8) & 0xFF); }
} // namespace

Bytes SetHostChannelFrame(std::int32_t channel)
{
    const std::uint8_t p[] = {Low(channel)};
    return BuildHostFrame(kind::SetHostChannel, p);
}

Bytes SetHostBankFrame(std::int32_t bank)
{
    const std::uint8_t p[] = {High(bank), Low(bank)};
    return BuildHostFrame(kind::SetHostBank, p);
}

Bytes SetHandsetChannelFrame(std::int32_t channel)
{
    const std::uint8_t p[] = {0x00, 0x00, Low(channel)};
    return BuildHostFrame(kind::SetHandsetChannel, p);
}

Bytes SetHandsetBankIdFrame(std::int32_t bank, std::int32_t handsetId)
{
    const std::uint8_t p[] = {High(bank), Low(bank), High(handsetId), Low(handsetId)};
    return BuildHostFrame(kind::SetHandsetBankId, p);
}

Bytes AnswerFrame(const std::array<std::uint8_t, 10>& answer) { return BuildHostFrame(kind::Answer, answer); }

const std::array<std::uint8_t, 6>& ReleaseFrame()
{
    static const std::array<std::uint8_t, 6> frame = [] {
        const std::uint8_t p[] = {static_cast<std::uint8_t>(kReleaseValue >> 8),
                                  static_cast<std::uint8_t>(kReleaseValue & 0xFF)};
        const Bytes built = BuildHostFrame(kind::Release, p);
        std::array<std::uint8_t, 6> out{};
        // Two parameters plus four framing bytes fill the six places exactly; a longer release
        // value would overrun the array.
        std::copy(built.begin(), built.end(), out.begin());
        return out;
    }();
    return frame;
}

std::optional<std::uint8_t> ChunkReader::Byte(std::size_t offset) const
{
    if (offset >= length_)
        return std::nullopt;
    return data_[offset];
}

std::optional<std::uint16_t> ChunkReader::Word(std::size_t offset) const
{
    // Subtracting after the first test cannot wrap, as offset + 2 could for a huge offset. Offset
    // 4 in a chunk of 5 leaves one byte and gives nullopt.
    if (offset >= length_ || length_ - offset < 2)
        return std::nullopt;
    return static_cast<std::uint16_t>(data_[offset] << 8 | data_[offset + 1]);
}

std::span<const std::uint8_t> ChunkReader::Bytes(std::size_t offset, std::size_t count) const
{
    if (offset > length_ || length_ - offset < count)
        return {};
    // The span points into the caller's buffer and is valid only as long as that is.
    return {data_ + offset, count};
}

} // namespace settool::link
