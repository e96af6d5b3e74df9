#pragma once
// Errors raised by platform services. Every error the program shows to the
// operator is a std::exception whose what() is the text to show.
#include <cstddef>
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
// it, in words short enough for the window's status line ("COM3: permission
// denied; join group dialout"); the detail says the same in full. Both are
// empty when there is nothing to tell, e.g. when the port does not exist.
class CommError : public Error {
public:
    // The longest hint: what the status line shows whole at the window's
    // size and font.
    static constexpr std::size_t kHintLimit = 48;

    using Error::Error;
    CommError(const std::string& message, std::string hint, std::string detail = {})
        : Error(message)
        , hint_(std::move(hint))
        , detail_(std::move(detail))
    {
    }
    const std::string& Hint() const { return hint_; }
    // The whole reason and remedy; the hint where nothing more is known.
    const std::string& Detail() const { return detail_.empty() ? hint_ : detail_; }

private:
    std::string hint_;
    std::string detail_;
};

// "COM3: <brief>; <remedy>" when that fits in CommError::kHintLimit, else
// without the remedy, else cut with "...": the detail has it all.
inline std::string FitHint(const std::string& port, const std::string& brief, const std::string& remedy)
{
    const std::string bare = port + ": " + brief;
    const std::string full = remedy.empty() ? bare : bare + "; " + remedy;
    if (full.size() <= CommError::kHintLimit)
        return full;
    if (bare.size() <= CommError::kHintLimit)
        return bare;
    return bare.substr(0, CommError::kHintLimit - 3) + "...";
}

// A registry key or value could not be read, or a stored value is malformed.
class RegistryError : public Error {
public:
    using Error::Error;
};

} // namespace platform
