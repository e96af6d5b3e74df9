#pragma once
// The bytes on the serial line between the program and the receiver.
// Host frames (program to receiver): 3A, length, kind, parameters, check byte
// (XOR of every byte before it). Receiver frames start with B4, length, kind.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// Inside settool:: because a namespace `link` at global scope clashes with
// POSIX link() from <unistd.h>, which the tests and the simulator include.
namespace settool::link {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kHostLead = 0x3A;
inline constexpr std::uint8_t kReceiverLead = 0xB4;

namespace kind {
// Host requests.
inline constexpr std::uint8_t Probe = 0xC0;
inline constexpr std::uint8_t AuthStart = 0xB0;
inline constexpr std::uint8_t Answer = 0xB2;
inline constexpr std::uint8_t SetHostChannel = 0xD0;
inline constexpr std::uint8_t SetHostBank = 0xE0;
inline constexpr std::uint8_t SetHandsetChannel = 0x50;
inline constexpr std::uint8_t SetHandsetBankId = 0x60;
inline constexpr std::uint8_t Release = 0xF0;
// Receiver replies carry the request's kind plus one.
inline constexpr std::uint8_t InfoReply = 0xC1;
inline constexpr std::uint8_t Challenge = 0xB1;
inline constexpr std::uint8_t AuthAccepted = 0xB3;
inline constexpr std::uint8_t HostChannelAck = 0xD1;
inline constexpr std::uint8_t HostBankAck = 0xE1;
inline constexpr std::uint8_t HandsetChannelAck = 0x51;
inline constexpr std::uint8_t HandsetBankIdAck = 0x61;
inline constexpr std::uint8_t KeyRecord = 0x30;
} // namespace kind

// The value the receiver expects with Release, high byte first on the line.
inline constexpr std::uint16_t kReleaseValue = 0x5AA5;

// XOR of every byte.
std::uint8_t CheckByte(std::span<const std::uint8_t> bytes);

// Lead, length (parameters + 2), kind, parameters, check byte.
Bytes BuildHostFrame(std::uint8_t kind, std::span<const std::uint8_t> params = {});

// Typed values are cut to bytes without range checks: a one-byte parameter
// keeps the low 8 bits, a two-byte one the low 16 bits, high byte first.
Bytes SetHostChannelFrame(std::int32_t channel);
Bytes SetHostBankFrame(std::int32_t bank);
Bytes SetHandsetChannelFrame(std::int32_t channel);
Bytes SetHandsetBankIdFrame(std::int32_t bank, std::int32_t handsetId);
Bytes AnswerFrame(const std::array<std::uint8_t, 10>& answer);

inline constexpr std::array<std::uint8_t, 4> kProbeFrame{0x3A, 0x02, 0xC0, 0xF8};
inline constexpr std::array<std::uint8_t, 4> kAuthStartFrame{0x3A, 0x02, 0xB0, 0x88};
const std::array<std::uint8_t, 6>& ReleaseFrame();

// Reads fields of one received chunk. A field that does not lie wholly inside
// the chunk reads as nullopt: nothing is ever read past the chunk's end.
class ChunkReader {
public:
    ChunkReader(const std::uint8_t* data, std::size_t length) : data_(data), length_(data ? length : 0) {}
    explicit ChunkReader(std::span<const std::uint8_t> bytes) : ChunkReader(bytes.data(), bytes.size()) {}

    std::size_t Size() const { return length_; }
    bool Has(std::size_t count) const { return length_ >= count; }
    std::optional<std::uint8_t> Byte(std::size_t offset) const;
    // Two bytes, high byte first.
    std::optional<std::uint16_t> Word(std::size_t offset) const;
    std::span<const std::uint8_t> Bytes(std::size_t offset, std::size_t count) const; // empty when out of range

private:
    const std::uint8_t* data_;
    std::size_t length_;
};

} // namespace settool::link
