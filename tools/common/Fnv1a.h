#pragma once
// FNV-1a, 64 bits: how receiver-sim sums a flood it sent, and how the tests
// that read the flood on the other side check they received every byte of it.
#include <cstddef>
#include <cstdint>

namespace sim {

inline constexpr std::uint64_t kFnv1a64Start = 0xcbf29ce484222325ull;

// `hash` taken on over `size` more bytes; start from kFnv1a64Start.
inline std::uint64_t Fnv1a64(std::uint64_t hash, const std::uint8_t* data, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i) {
        hash ^= data[i];
        hash *= 0x100000001b3ull;
    }
    return hash;
}

} // namespace sim
