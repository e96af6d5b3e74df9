#pragma once
// The one place where errors raised by handlers stop. No toolkit's event
// loop may see an exception: Qt's would abort, and none may unwind through a
// window procedure.
#include <functional>

#include "platform/Dialogs.h"

namespace platform {

class ErrorGuard {
public:
    explicit ErrorGuard(Dialogs& dialogs) : dialogs_(dialogs) {}
    ErrorGuard(const ErrorGuard&) = delete;
    ErrorGuard& operator=(const ErrorGuard&) = delete;

    // A handler (click, tick, timer, received chunk, shortcut, window
    // message): an escaping error is shown in the standard error box and the
    // loop goes on. Returns false when the handler failed.
    bool Run(const std::function<void()>& handler) noexcept;

    void ShowError(const char* message) noexcept;

private:
    Dialogs& dialogs_;
};

} // namespace platform
