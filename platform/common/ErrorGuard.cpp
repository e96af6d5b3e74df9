#include "platform/common/ErrorGuard.h"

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
        std::fprintf(stderr, "error: %s (while reporting: %s)\n", e.what(), message ? message : "");
    } catch (...) {
        std::fprintf(stderr, "error: %s\n", message ? message : "");
    }
}

} // namespace platform
