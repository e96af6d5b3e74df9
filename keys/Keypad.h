#pragma once
// The handset keypad: one mask bit per key, the key code handed to routing and
// companions, and the caption shown for it.
#include <cstdint>
#include <string>

namespace keys {

inline constexpr char kNoKey = 0;

// The key code of a mask with exactly one known key bit; kNoKey otherwise
// (several bits, bit 15, no bits).
char KeyCodeForMask(std::uint16_t mask);

// The caption of a key code; "" for kNoKey or an unknown code.
std::string CaptionForKeyCode(char keyCode);

// Two bytes as four upper-case hexadecimal digits: 0x00 0x80 gives "0080".
std::string MaskText(std::uint8_t high, std::uint8_t low);

} // namespace keys
