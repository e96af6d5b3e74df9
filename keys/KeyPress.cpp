/*
 * Converts key presses to and from their 12-byte record, writes their log line and picks their
 * destination. Decoding derives the key code from the mask through the keypad table, and routing
 * compares that code, not the mask. Nothing here keeps state between calls.
 */
#include "keys/KeyPress.h"

#include "keys/Keypad.h"

namespace keys {

namespace {
// The code the keypad table gives for mask 0x0002.
constexpr char kF2 = 'E';
std::uint16_t Word(std::span<const std::uint8_t, 12> r, std::size_t at)
{
    // The bytes widen to int before the shift, so no bits are lost: 01 2C gives 300.
    return static_cast<std::uint16_t>(r[at] << 8 | r[at + 1]);
}
} // namespace

std::array<std::uint8_t, 12> EncodeKeyRecord(std::uint16_t bank, std::uint16_t handset, std::uint16_t mask)
{
    auto high = [](std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); };
    auto low = [](std::uint16_t v) { return static_cast<std::uint8_t>(v & 0xFF); };
    return {0xB4, 0x0A, 0x30, high(bank), low(bank), high(handset), low(handset), 0, 0, high(mask), low(mask), 0};
}

KeyPress DecodeKeyRecord(std::span<const std::uint8_t, 12> record)
{
    KeyPress p;
    p.bank = Word(record, 3);
    p.handset = Word(record, 5);
    p.mask = Word(record, 9);
    p.keyCode = KeyCodeForMask(p.mask);
    return p;
}

std::string LogLine(const KeyPress& press, const std::string& dateTime)
{
    return std::to_string(press.handset) + ", " +
        MaskText(static_cast<std::uint8_t>(press.mask >> 8), static_cast<std::uint8_t>(press.mask & 0xFF)) + " --- " +
        dateTime;
}

Route RouteKeyPress(bool windowVisible, std::uint16_t handset, char keyCode, std::size_t companionCount)
{
    // Visibility is tested first, so the companion count matters only while the window is hidden.
    if (windowVisible)
        return Route::Show;
    // Handset 0's F2 asks for the companion to be started when none is there.
    if (handset == 0 && keyCode == kF2 && companionCount == 0)
        return Route::Launch;
    return Route::Forward;
}

} // namespace keys
