#include "platform/common/ErrorGuard.h"
#include "platform/Warn.h"

#include <cstdio>
#include <stdexcept>

#include "platform/ErrorText.h"

namespace platform {

bool ErrorGuard::Run(const std::function<void()>& handler) noexcept
{
    if (!handler)
        return true;
    try {
        handler();
        return true;
    } catch (const std::exception& e) {
        ShowError(e.what());
    } catch (...) {
        ShowError("Unexpected error");
    }
    return false;
}

void ErrorGuard::ShowError(const char* message) noexcept
{
    try {
        dialogs_.ErrorBox(StandardErrorText(message ? message : ""));
    } catch (const std::exception& e) {
        // Showing the box itself failed (out of memory): the console is all
        // that is left, and the loop must still go on.
        char line[1024];
        std::snprintf(line, sizeof line, "error: %s (while reporting: %s)", e.what(), message ? message : "");
        Warn(line);
    } catch (...) {
        char line[1024];
        std::snprintf(line, sizeof line, "error: %s", message ? message : "");
        Warn(line);
    }
}

} // namespace platform
