#pragma once
// Errors raised by platform services. Every error the program shows to the
// operator is a std::exception whose what() is the text to show.
#include <stdexcept>
#include <string>
#include <utility>

namespace platform {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A serial port could not be opened or set up (StartComm). The hint is for
// the operator: why a port that exists could not be used and what to do about
// it ("COM3: permission denied; add your user to the dialout group"). It is
// empty when there is nothing to tell, e.g. when the port does not exist.
class CommError : public Error {
public:
    using Error::Error;
    CommError(const std::string& message, std::string hint)
        : Error(message)
        , hint_(std::move(hint))
    {
    }
    const std::string& Hint() const { return hint_; }

private:
    std::string hint_;
};

// A registry key or value could not be read, or a stored value is malformed.
class RegistryError : public Error {
public:
    using Error::Error;
};

} // namespace platform
