/*
 * Exchanges registered window messages with other programs through a hidden window of its own.
 * Incoming ones reach WindowProc, which finds the object through the window's user data and calls
 * hook_, inside runner_ if there is one. Outgoing ones are posted, to every top-level window or to
 * one found by class and title, so the sender does not wait for an answer.
 */
#include "platform/win32/Win32CompanionMessaging.h"
#include "platform/Warn.h"

#include <cstdio>
#include <exception>

#include "platform/Errors.h"

namespace platform::win32 {

namespace {
// Registered messages are numbered from here; nothing below is a link message.
constexpr UINT kFirstRegisteredMessage = 0xC000;

HWND ToHwnd(WindowHandle h) { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(h)); }
} // namespace

Win32CompanionMessaging::Win32CompanionMessaging(const std::string& title, Runner runner) : runner_(std::move(runner))
{
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = kLinkWindowClass;
    RegisterClassExA(&wc);
    // Top-level (not message-only) and never shown: HWND_BROADCAST and
    // FindWindow reach hidden top-level windows.
    window_ = CreateWindowExA(WS_EX_TOOLWINDOW, kLinkWindowClass, title.c_str(), WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                              wc.hInstance, nullptr);
    // The result of registering the class is not checked above; without a usable class, creation
    // fails and ends here.
    if (!window_)
        throw Error("Cannot create the link window (error " + std::to_string(GetLastError()) + ")");
    SetWindowLongPtrA(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

Win32CompanionMessaging::~Win32CompanionMessaging()
{
    // Cleared first, so that a message arriving during destruction finds no object. DestroyWindow
    // works only on the thread that created the window.
    SetWindowLongPtrA(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
}

LRESULT CALLBACK Win32CompanionMessaging::WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    // Registered numbers end at 0xFFFF. WM_CLOSE (0x0010), for example, goes straight to the
    // default handling.
    if (msg >= kFirstRegisteredMessage && msg <= 0xFFFF) {
        auto* self = reinterpret_cast<Win32CompanionMessaging*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
        if (self && self->hook_) {
            auto call = [&] {
                // Undoes the widening done when posting: an lParam of -1 is sign-extended to
                // pointer width and comes back as -1.
                self->hook_(msg, static_cast<std::uint32_t>(wParam), static_cast<std::int32_t>(lParam));
            };
            if (self->runner_) {
                self->runner_(call);
            } else {
                // Windows calls this procedure, so an exception must not leave it.
                try {
                    call();
                } catch (const std::exception& e) {
                    Warn(std::string("companion message: ") + e.what());
                }
            }
            return 0;
        }
    }
    return DefWindowProcA(hwnd, msg, wParam, lParam);
}

MessageId Win32CompanionMessaging::RegisterWindowMessage(const std::string& name)
{
    return RegisterWindowMessageA(name.c_str());
}

void Win32CompanionMessaging::PostToAll(MessageId message, std::uint32_t wParam, std::int32_t lParam)
{
    // The broadcast includes this object's own window, so its hook can receive what it posts.
    PostMessageA(HWND_BROADCAST, message, static_cast<WPARAM>(wParam), static_cast<LPARAM>(lParam));
}

WindowHandle Win32CompanionMessaging::FindWindow(const std::string& windowClass, const std::string& title)
{
    return static_cast<WindowHandle>(reinterpret_cast<std::uintptr_t>(FindWindowA(windowClass.c_str(), title.c_str())));
}

bool Win32CompanionMessaging::PostMessage(WindowHandle window, MessageId message, std::uint32_t wParam, std::int32_t lParam)
{
    const HWND hwnd = ToHwnd(window);
    // A null window would make PostMessageA post to the calling thread's own queue and report
    // success.
    if (!hwnd || !IsWindow(hwnd))
        return false;
    // True means the message was queued, not that the other program handled it.
    return PostMessageA(hwnd, message, static_cast<WPARAM>(wParam), static_cast<LPARAM>(lParam)) != 0;
}

void Win32CompanionMessaging::SetForegroundWindow(WindowHandle window)
{
    const HWND hwnd = ToHwnd(window);
    // The leading colons pick the Windows function; without them the method would call itself.
    if (hwnd && IsWindow(hwnd))
        ::SetForegroundWindow(hwnd);
}

} // namespace platform::win32
