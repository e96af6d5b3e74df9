/*
 * Reads typed values from a registry key the caller supplies. An absent value falls back to a
 * default, while one of the wrong type throws. The answer mix starts as the default and each part
 * is overwritten only after its own checks pass; a throw abandons the whole mix, so no caller
 * receives a partly read one.
 */
#include "companions/SuiteKey.h"

#include <cstring>

#include "platform/Errors.h"

namespace companions {

std::string ReadRegistryString(const platform::RegistryKey& key, const std::string& name)
{
    const auto value = key.Value(name);
    // Tested before the type, so an empty value of any type reads as "".
    if (!value || value->data.empty())
        return {};
    if (value->type != platform::RegType::String && value->type != platform::RegType::ExpandString)
        throw platform::RegistryError("Invalid data type for '" + name + "'");
    return value->data.substr(0, value->data.find('\0'));
}

namespace {

void ReadMixPart(const platform::RegistryKey& key, const char* name, std::int32_t low, std::int32_t high,
                 std::int32_t& out)
{
    const auto value = key.Value(name);
    if (!value)
        return;
    if (value->type != platform::RegType::DWord || value->data.size() != 4)
        throw platform::RegistryError(std::string("Invalid data type for '") + name + "'");
    std::uint32_t raw = 0;
    // The data holds the low byte first, so assembly starts at the last byte: 07 00 00 00 gives 7.
    for (int i = 3; i >= 0; --i)
        raw = raw << 8 | static_cast<std::uint8_t>(value->data[static_cast<std::size_t>(i)]);
    const auto v = static_cast<std::int32_t>(raw);
    // A dword of 0x80000000 or more has become negative by now and fails the lower bound.
    if (v < low || v > high)
        throw platform::RegistryError(std::string("Value out of range for '") + name + "'");
    out = v;
}

} // namespace

settool::link::AnswerMix ReadAnswerMix(const platform::RegistryKey& key)
{
    settool::link::AnswerMix mix = settool::link::kDefaultAnswerMix;
    // Ranges keep the 32-bit arithmetic exact: 255 * 10 * M + A stays far
    // below 2^31, and a zero modulus is impossible.
    ReadMixPart(key, "AnswerMultiplier", 1, 65535, mix.multiplier);
    ReadMixPart(key, "AnswerAddend", 0, 65535, mix.addend);
    ReadMixPart(key, "AnswerModulus", 1, 255, mix.modulus);
    return mix;
}

} // namespace companions
