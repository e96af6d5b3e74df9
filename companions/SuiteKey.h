#pragma once
// Reading the suite's registry key.
#include <string>

#include "link/AnswerMix.h"
#include "platform/Registry.h"

namespace companions {

inline constexpr const char* kSuiteKeyPath = "\\SOFTWARE\\KORVAN\\Driver";

// A missing value, or one without data, reads as "". A string or expandable
// string is read up to its first zero character. Any other type holding data
// raises "Invalid data type for '<name>'".
std::string ReadRegistryString(const platform::RegistryKey& key, const std::string& name);

// The handshake's answer mix, from the dword values AnswerMultiplier,
// AnswerAddend and AnswerModulus when present; each absent one keeps the
// shipped value. A value of another type, or out of its range, raises an error
// naming it.
settool::link::AnswerMix ReadAnswerMix(const platform::RegistryKey& key);

} // namespace companions
