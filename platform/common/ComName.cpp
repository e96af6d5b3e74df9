/*
 * Reads port names strictly and gives either a number or nullopt. ComNumberOfCommName strips the
 * device prefix and hands the rest to ComNumber, which checks the three letters and leaves the
 * digits to ParseIndexDigits. ShownPortName takes the same path and falls back to the text itself
 * when no number comes out. Nothing here keeps state.
 */
#include "platform/common/ComName.h"

#include <string>

namespace platform {

std::optional<int> ParseIndexDigits(std::string_view digits)
{
    // Four digits at most keep the value within 9999, so the int below cannot overflow; "0"
    // passes, "07" does not.
    if (digits.empty() || digits.size() > 4 || (digits.size() > 1 && digits.front() == '0'))
        return std::nullopt;
    int value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::optional<int> ComNumber(std::string_view name, ComCase letters)
{
    if (name.size() < 3)
        return std::nullopt;
    auto upper = [&](char c) { return (letters == ComCase::Any && c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; };
    if (upper(name[0]) != 'C' || upper(name[1]) != 'O' || upper(name[2]) != 'M')
        return std::nullopt;
    // "COM0" is no name Windows hands out.
    const auto value = ParseIndexDigits(name.substr(3));
    if (!value || *value < 1 || *value > kMaxComNumber)
        return std::nullopt;
    return value;
}

namespace {
std::string_view WithoutDevicePrefix(std::string_view commName)
{
    constexpr std::string_view kDevicePrefix = "\\\\.\\";
    if (commName.substr(0, kDevicePrefix.size()) == kDevicePrefix)
        commName.remove_prefix(kDevicePrefix.size());
    return commName;
}
} // namespace

std::optional<int> ComNumberOfCommName(std::string_view commName)
{
    return ComNumber(WithoutDevicePrefix(commName), ComCase::Any);
}

std::string ShownPortName(std::string_view commName)
{
    if (commName.empty())
        return "(no port name)";
    if (const auto number = ComNumberOfCommName(commName))
        return "COM" + std::to_string(*number);
    return std::string(WithoutDevicePrefix(commName));
}

} // namespace platform
