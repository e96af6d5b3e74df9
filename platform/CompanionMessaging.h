#pragma once
// The registered window message shared by the programs of the suite.
#include <cstdint>
#include <functional>
#include <string>

namespace platform {

using WindowHandle = std::uint64_t; // 0: no window
using MessageId = std::uint32_t; // 0: not registered

class CompanionMessaging {
public:
    // Sees every link-sized message that reaches the program's own link
    // window, once per message.
    using Hook = std::function<void(MessageId message, std::uint32_t wParam, std::int32_t lParam)>;

    virtual ~CompanionMessaging() = default;

    // Same name, same id, in every program of the suite.
    virtual MessageId RegisterWindowMessage(const std::string& name) = 0;
    // Posts once to every top-level window (HWND_BROADCAST).
    virtual void PostToAll(MessageId message, std::uint32_t wParam, std::int32_t lParam) = 0;
    // First top-level window of that class and title; 0 when none.
    virtual WindowHandle FindWindow(const std::string& windowClass, const std::string& title) = 0;
    // False when the window vanished; never throws for that.
    virtual bool PostMessage(WindowHandle window, MessageId message, std::uint32_t wParam, std::int32_t lParam) = 0;
    virtual void SetForegroundWindow(WindowHandle window) = 0;
    virtual void SetAppMessageHook(Hook hook) = 0;
};

} // namespace platform
