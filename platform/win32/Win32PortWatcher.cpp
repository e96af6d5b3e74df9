#include "platform/win32/Win32PortWatcher.h"

#include <dbt.h>

#include <cstddef>
#include <cstring>
#include <string_view>

#include "platform/common/ComName.h"

namespace platform::win32 {

namespace {

// Reported from the window's own queue, after the broadcast has returned:
// the system waits for every window to answer, and opening the port is not
// something to make it wait for.
constexpr UINT kReportMessage = WM_APP + 0x14;

} // namespace

std::optional<int> Win32PortWatcher::ArrivedPort(WPARAM event, LPARAM data)
{
    if (event != DBT_DEVICEARRIVAL || data == 0)
        return std::nullopt;
    const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(data);
    // The name runs to the NUL inside the size the sender gave, no further.
    constexpr std::size_t kNameOffset = offsetof(DEV_BROADCAST_PORT_A, dbcp_name);
    if (header->dbch_size <= kNameOffset || header->dbch_size > 4096)
        return std::nullopt;
    if (header->dbch_devicetype != DBT_DEVTYP_PORT)
        return std::nullopt;
    const char* name = reinterpret_cast<const DEV_BROADCAST_PORT_A*>(header)->dbcp_name;
    const std::size_t room = header->dbch_size - kNameOffset;
    const void* end = std::memchr(name, '\0', room);
    if (!end)
        return std::nullopt;
    const auto number = ComNumberOfCommName(std::string_view(name, static_cast<const char*>(end) - name));
    if (!number || *number > kLastListedPort)
        return std::nullopt;
    return number;
}

Win32PortWatcher::Win32PortWatcher(ErrorGuard& guard) : guard_(guard)
{
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = kWindowClass;
    RegisterClassExA(&wc); // fails harmlessly when a second watcher registers it again
    window_ = CreateWindowExA(WS_EX_TOOLWINDOW, kWindowClass, "", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance,
                              nullptr);
    if (window_)
        SetWindowLongPtrA(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

Win32PortWatcher::~Win32PortWatcher()
{
    if (window_) {
        SetWindowLongPtrA(window_, GWLP_USERDATA, 0);
        DestroyWindow(window_);
    }
}

LRESULT CALLBACK Win32PortWatcher::WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == WM_DEVICECHANGE) {
        if (auto number = ArrivedPort(wParam, lParam))
            PostMessageA(hwnd, kReportMessage, static_cast<WPARAM>(*number), 0);
        return TRUE;
    }
    if (msg == kReportMessage) {
        auto* self = reinterpret_cast<Win32PortWatcher*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
        const int number = static_cast<int>(wParam);
        if (self && number >= 1 && number <= kLastListedPort)
            self->guard_.Run([&] { self->ReportAppeared(number); });
        return 0;
    }
    return DefWindowProcA(hwnd, msg, wParam, lParam);
}

} // namespace platform::win32
