#pragma once
// The one reader of serial port names ("COM3", "\\.\COM3") for every
// platform: digits only, no leading zero, 1..9999 (Windows hands out up to
// COM256; four digits bound the conversion).
#include <optional>
#include <string>
#include <string_view>

namespace platform {

inline constexpr int kMaxComNumber = 9999;
// The highest number the Windows port listing and the program's interface
// know (COM1..COM255).
inline constexpr int kLastListedPort = 255;

// A decimal index of up to four digits: "0" allowed, no other leading zero.
std::optional<int> ParseIndexDigits(std::string_view digits);

enum class ComCase { Any, Capitals };

// The n of exactly "COMn"; with ComCase::Any "com5" and "Com5" count too.
std::optional<int> ComNumber(std::string_view name, ComCase letters);

// The n of "COMn" or "\\.\COMn", COM in any case, as Windows takes a port's
// name; nullopt when malformed.
std::optional<int> ComNumberOfCommName(std::string_view commName);

// The port as people know it, for what the program says: "COMn" for any
// name ComNumberOfCommName reads ("\\.\com3" is COM3), else the name
// without its "\\.\", and "(no port name)" for none.
std::string ShownPortName(std::string_view commName);

} // namespace platform
