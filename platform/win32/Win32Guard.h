#pragma once
// Where errors raised by handlers stop. No exception may unwind through a
// window procedure: user32 sits between it and the message loop.
#include <exception>
#include <functional>

#include "platform/Dialogs.h"

namespace platform::win32 {

class ErrorGuard {
public:
    explicit ErrorGuard(Dialogs& dialogs) : dialogs_(dialogs) {}
    ErrorGuard(const ErrorGuard&) = delete;
    ErrorGuard& operator=(const ErrorGuard&) = delete;

    // An operator-facing handler: an escaping error goes to the standard
    // error box and the loop goes on. False when the handler failed.
    bool Run(const std::function<void()>& handler) noexcept;

    // A serial port event. Inside a pump pass the first error is kept for the
    // pump to rethrow once the pass is over, so a scan sees it as the failure
    // of the port it probes; outside one it behaves like Run.
    void RunPosted(const std::function<void()>& closure) noexcept;

    void EnterPump() noexcept { ++pumpDepth_; }
    void LeavePump() noexcept { --pumpDepth_; }
    std::exception_ptr TakeStashed() noexcept;

    void ShowError(const char* message) noexcept;

private:
    Dialogs& dialogs_;
    int pumpDepth_ = 0;
    std::exception_ptr stashed_;
};

} // namespace platform::win32
