#pragma once
// The one place where errors raised by handlers stop. No toolkit's event
// loop may see an exception: Qt's would abort, and none may unwind through a
// window procedure.
#include <exception>
#include <functional>

#include "platform/Dialogs.h"

namespace platform {

class ErrorGuard {
public:
    explicit ErrorGuard(Dialogs& dialogs) : dialogs_(dialogs) {}
    ErrorGuard(const ErrorGuard&) = delete;
    ErrorGuard& operator=(const ErrorGuard&) = delete;

    // An operator-facing handler (click, tick, shortcut, window message): an
    // escaping error is shown in the standard error box and the loop goes on.
    // Returns false when the handler failed.
    bool Run(const std::function<void()>& handler) noexcept;

    // A closure posted by the serial port. Inside a pump pass the first error
    // is kept for the pump to rethrow, so a scan sees it as the failure of
    // the port it probes; outside one it behaves like Run.
    void RunPosted(const std::function<void()>& closure) noexcept;

    // Pump passes nest (a handler run by a pass may pump again).
    void EnterPump() noexcept { ++pumpDepth_; }
    void LeavePump() noexcept { --pumpDepth_; }
    int PumpDepth() const noexcept { return pumpDepth_; }
    // The kept error, if any; cleared by taking it.
    std::exception_ptr TakeStashed() noexcept;

    void ShowError(const char* message) noexcept;

private:
    Dialogs& dialogs_;
    int pumpDepth_ = 0;
    std::exception_ptr stashed_;
};

} // namespace platform
