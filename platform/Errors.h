#pragma once
// Errors raised by platform services. Every error the program shows to the
// operator is a std::exception whose what() is the text to show.
#include <stdexcept>
#include <string>

namespace platform {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A serial port could not be opened or set up (StartComm).
class CommError : public Error {
public:
    using Error::Error;
};

// A registry key or value could not be read, or a stored value is malformed.
class RegistryError : public Error {
public:
    using Error::Error;
};

} // namespace platform
