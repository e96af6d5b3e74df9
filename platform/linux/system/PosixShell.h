#pragma once
#include <string>

#include "platform/Shell.h"

namespace platform::posix {

// Starts programs directly: no shell, no PATH search, detached in a session of
// their own so they outlive this program and leave no zombie behind.
class PosixShell final : public platform::Shell {
public:
    bool Execute(const std::string& file, const std::string& parameter) override;
};

} // namespace platform::posix
