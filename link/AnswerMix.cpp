#include "link/AnswerMix.h"

namespace settool::link {

std::array<std::uint8_t, 10> AnswerChallenge(const std::array<std::uint8_t, 10>& c, const AnswerMix& mix)
{
    const std::int32_t k = c[6] ^ c[7];
    std::array<std::uint8_t, 10> answer{};
    for (std::int32_t i = 1; i <= 10; ++i) {
        // Widened so that an unusual mix cannot overflow; with the shipped mix
        // the 32-bit result is the same.
        const std::int64_t v =
            (static_cast<std::int64_t>(c[i - 1] ^ k) * i * mix.multiplier + mix.addend) % mix.modulus;
        answer[i - 1] = static_cast<std::uint8_t>(static_cast<std::int32_t>(v) & 0xFF);
    }
    return answer;
}

} // namespace settool::link
