#pragma once
// The suite's registered window message on Windows. The program owns a
// hidden top-level window of class "TApplication" titled with its
// application title; siblings find it by class and title, and a post to
// everyone reaches it once. Only that window feeds the hook, so the copies
// of a broadcast that reach the program's other top-level windows are not
// seen twice.
#include "platform/win32/Win32Api.h"

#include <functional>
#include <string>

#include "platform/CompanionMessaging.h"

namespace platform::win32 {

class Win32CompanionMessaging final : public CompanionMessaging {
public:
    static constexpr const char* kLinkWindowClass = "TApplication";

    // Runs the hook; it must not let an error escape (the hook is called
    // from a window procedure). Unset: errors are written to stderr.
    using Runner = std::function<void(const std::function<void()>&)>;

    // Throws platform::Error when the link window cannot be created.
    explicit Win32CompanionMessaging(const std::string& title, Runner runner = {});
    ~Win32CompanionMessaging() override;
    Win32CompanionMessaging(const Win32CompanionMessaging&) = delete;
    Win32CompanionMessaging& operator=(const Win32CompanionMessaging&) = delete;

    MessageId RegisterWindowMessage(const std::string& name) override;
    void PostToAll(MessageId message, std::uint32_t wParam, std::int32_t lParam) override;
    WindowHandle FindWindow(const std::string& windowClass, const std::string& title) override;
    bool PostMessage(WindowHandle window, MessageId message, std::uint32_t wParam, std::int32_t lParam) override;
    void SetForegroundWindow(WindowHandle window) override;
    void SetAppMessageHook(Hook hook) override { hook_ = std::move(hook); }

    HWND LinkWindow() const { return window_; }

private:
    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

    HWND window_ = nullptr;
    Hook hook_;
    Runner runner_;
};

} // namespace platform::win32
