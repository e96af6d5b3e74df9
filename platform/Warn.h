#pragma once
// The program's one way to say something on standard error: a line that
// starts with "settool: ". Safe from any thread; each line is written whole.
#include <string_view>

namespace platform {

void Warn(std::string_view text) noexcept;

} // namespace platform
