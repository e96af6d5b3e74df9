#pragma once
#include <string>

namespace platform {

class Shell {
public:
    virtual ~Shell() = default;
    // Starts the file directly as a detached process with `parameter` as its
    // single argument: no shell, no PATH search. True when it started.
    virtual bool Execute(const std::string& file, const std::string& parameter) = 0;
};

} // namespace platform
