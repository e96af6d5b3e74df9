/*
 * Turns the text of an entry field into a signed 32-bit integer, written in decimal or
 * hexadecimal. ParseInteger does the work and returns nullopt on failure; StrToInt wraps it for
 * callers that want an exception quoting the rejected text.
 */
#include "app/IntegerText.h"

namespace {

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

std::optional<std::int32_t> ParseInteger(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ')
        ++i;

    std::size_t hexStart = std::string::npos;
    if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X'))
        hexStart = i + 1;
    else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X'))
        hexStart = i + 2;

    if (hexStart != std::string::npos) {
        if (hexStart >= text.size())
            return std::nullopt;
        std::uint64_t value = 0;
        for (std::size_t j = hexStart; j < text.size(); ++j) {
            const int d = HexDigit(text[j]);
            if (d < 0)
                return std::nullopt;
            value = value << 4 | static_cast<unsigned>(d);
            // Tested after each digit rather than by length, so leading zeros cost nothing and a
            // long text cannot overflow the 64-bit value.
            if (value > 0xFFFFFFFFull)
                return std::nullopt;
        }
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
    }

    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i >= text.size())
        return std::nullopt;
    std::int64_t value = 0;
    for (std::size_t j = i; j < text.size(); ++j) {
        if (text[j] < '0' || text[j] > '9')
            return std::nullopt;
        value = value * 10 + (text[j] - '0');
        // 2147483648 passes here because it is valid after a minus sign; without one, the check
        // after the loop rejects it. Stopping at the first excess also keeps the 64-bit value from
        // overflowing.
        if (value > 2147483648LL)
            return std::nullopt;
    }
    if (negative)
        value = -value;
    if (value > 2147483647LL)
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

std::int32_t StrToInt(const std::string& text)
{
    if (const auto v = ParseInteger(text))
        return *v;
    throw ConvertError("'" + text + "' is not a valid integer value");
}
