#pragma once
#include <string>

namespace platform {

// The standard error box ends the message with a full stop unless its last
// character already is one or sorts before it (the message "" stays "").
inline std::string StandardErrorText(const std::string& message)
{
    if (message.empty())
        return message;
    const auto last = static_cast<unsigned char>(message.back());
    return last > static_cast<unsigned char>('.') ? message + "." : message;
}

} // namespace platform
