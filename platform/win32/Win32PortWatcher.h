#pragma once
// Serial ports plugged in on Windows: the system announces them with
// WM_DEVICECHANGE to top-level windows (message-only windows do not get it),
// so a hidden top-level window of its own listens.
#include <optional>

#include "platform/PortWatcher.h"
#include "platform/common/ErrorGuard.h"
#include "platform/win32/Win32Api.h"

namespace platform::win32 {

class Win32PortWatcher final : public PortWatcher {
public:
    static constexpr const char* kWindowClass = "SettoolPortWatcher";

    // Without its window (creation failed) it stays silent: no plug and play,
    // the scan and ReConnect work as before.
    explicit Win32PortWatcher(ErrorGuard& guard);
    ~Win32PortWatcher() override;
    Win32PortWatcher(const Win32PortWatcher&) = delete;
    Win32PortWatcher& operator=(const Win32PortWatcher&) = delete;

    HWND Window() const { return window_; }

    // The COM number a WM_DEVICECHANGE announces as arrived; nullopt for any
    // other event, device type or name, or a malformed broadcast.
    static std::optional<int> ArrivedPort(WPARAM event, LPARAM data);

private:
    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

    ErrorGuard& guard_;
    HWND window_ = nullptr;
};

} // namespace platform::win32
