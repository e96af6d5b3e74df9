#pragma once
// The text form of one registry key's values (values.reg): the registry-export
// syntax, one value a line.
#include <string>
#include <utility>
#include <vector>

#include "platform/Registry.h"

namespace platform::posix {

// Parses the text of a values.reg file. Throws platform::RegistryError naming
// the file and the 1-based line. A name given twice keeps its first position
// and takes the later value, as an import would. Names compare without regard
// to letter case.
std::vector<std::pair<std::string, platform::RegValue>> ParseValuesReg(const std::string& text,
                                                                       const std::string& fileName);

// Writes values in the form ParseValuesReg reads back unchanged.
std::string FormatValuesReg(const std::vector<std::pair<std::string, platform::RegValue>>& values);

} // namespace platform::posix
