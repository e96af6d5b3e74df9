/*
 * Looks up keys in one fixed table, first from mask to code, then from code to caption, and writes
 * masks as hex digits.
 */
#include "keys/Keypad.h"

namespace keys {

namespace {

struct Key {
    std::uint16_t mask;
    char code;
    const char* caption;
};

// Each mask is a single bit and no mask or code appears twice, so a search by either finds at most
// one entry.
constexpr Key kKeypad[] = {
    {0x0001, 'C', "  F1"},  {0x0002, 'E', "  F2"},  {0x0004, '6', "  F3"},  {0x0008, '4', "  1-A"},
    {0x0010, '0', "  2-B"}, {0x0020, '2', "  3-C"}, {0x0040, '8', "  4-D"}, {0x0080, 'B', "  5-E"},
    {0x0100, 'A', "  6-F"}, {0x0200, '7', "  7-G"}, {0x0400, '3', "  8-H"}, {0x0800, '1', "  9-I"},
    {0x1000, '5', "   ."},  {0x2000, 'D', "   0"},  {0x4000, '9', "   ="},
};

} // namespace

char KeyCodeForMask(std::uint16_t mask)
{
    // The whole mask is compared: 0x0003, F1 and F2 together, equals no entry.
    for (const Key& k : kKeypad)
        if (k.mask == mask)
            return k.code;
    return kNoKey;
}

std::string CaptionForKeyCode(char keyCode)
{
    if (keyCode == kNoKey)
        return {};
    for (const Key& k : kKeypad)
        if (k.code == keyCode)
            return k.caption;
    return {};
}

std::string MaskText(std::uint8_t high, std::uint8_t low)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    return {kHex[high >> 4], kHex[high & 0xF], kHex[low >> 4], kHex[low & 0xF]};
}

} // namespace keys
