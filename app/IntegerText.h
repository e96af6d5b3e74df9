#pragma once
// Reading an entry field as a signed 32-bit integer.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

class ConvertError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Leading blanks are skipped; then an optional sign and decimal digits
// (-2147483648 to 2147483647), or a hexadecimal number introduced by '$', 'x',
// 'X', '0x' or '0X' (no sign, at most 32 bits, read as signed: "$FFFFFFFF" is
// -1). Nothing may follow. nullopt for anything else.
std::optional<std::int32_t> ParseInteger(const std::string& text);

// As ParseInteger, raising "'<text>' is not a valid integer value" on failure.
std::int32_t StrToInt(const std::string& text);
