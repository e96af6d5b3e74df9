#pragma once
// The identification handshake's answer to a challenge. The receiver computes
// the same bytes; both sides must use the same mix.
#include <array>
#include <cstdint>

namespace settool::link {

struct AnswerMix {
    std::int32_t multiplier; // M: small and positive
    std::int32_t addend; // A: fits in 16 bits
    std::int32_t modulus; // N: 1 to 255
};

// The mix the receivers' firmware ships with.
inline constexpr AnswerMix kDefaultAnswerMix{7, 0x01D3, 251};

// a(i) = (((c(i) XOR k) * i * M) + A) mod N, i = 1..10, k = c7 XOR c8, kept
// as one byte. The receiver works in 32-bit signed arithmetic; this works in
// 64 bits, so that no mix can overflow, and gives the same bytes wherever
// the receiver's own sums fit in 32 bits (every mix within the bounds above).
std::array<std::uint8_t, 10> AnswerChallenge(const std::array<std::uint8_t, 10>& challenge,
                                             const AnswerMix& mix = kDefaultAnswerMix);

} // namespace settool::link
