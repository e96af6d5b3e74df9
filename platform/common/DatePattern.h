#pragma once
// The regional short date pattern, narrowed to what the log line writes: day
// and month as numbers, a two- or four-digit year, quoted text kept. Day
// names and eras are dropped with the separators they leave behind; month
// names become numbers.
#include <string>

namespace platform {

std::string NarrowDatePattern(const std::string& pattern);

} // namespace platform
