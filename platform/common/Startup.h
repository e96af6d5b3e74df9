#pragma once
// How each program entry builds its main window. What goes wrong on the way
// is shown in the standard error box, and the program ends without a window.
#include <exception>
#include <memory>
#include <stdexcept>

#include "platform/Application.h"
#include "platform/common/ErrorGuard.h"

namespace platform {

// Runs `build`, which sets up the services and returns the main window.
// Null when building failed (the error has been shown) or the window will
// not start; the caller then ends with exit code 1.
template <class Build> std::unique_ptr<MainWindow> StartMainWindow(ErrorGuard& guard, Build&& build)
{
    std::unique_ptr<MainWindow> window;
    try {
        window = build();
        if (!window)
            throw std::runtime_error("The main window could not be created");
    } catch (const std::exception& e) {
        guard.ShowError(e.what());
        return nullptr;
    } catch (...) {
        guard.ShowError("Unexpected error");
        return nullptr;
    }
    if (!window->ShowOnStart())
        return nullptr;
    return window;
}

} // namespace platform
