#pragma once
#include <cctype>
#include <string>

namespace platform {

// The executable's file name without its folder, cut at its first dot, with
// every letter after the first in lower case: "/usr/bin/SETTOOL.EXE" gives
// "Settool".
inline std::string ApplicationTitleFromExe(const std::string& exePath)
{
    const auto slash = exePath.find_last_of("/\\");
    std::string name = slash == std::string::npos ? exePath : exePath.substr(slash + 1);
    name = name.substr(0, name.find('.'));
    for (std::size_t i = 1; i < name.size(); ++i)
        name[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
    return name;
}

} // namespace platform
