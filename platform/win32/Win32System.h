#pragma once
// The smaller Windows services: registry, shell, message boxes, clock, the
// event pump and the regional settings.
#include "platform/common/ErrorGuard.h"
#include "platform/win32/Win32Api.h"

#include <functional>
#include <memory>
#include <string>

#include "platform/Clock.h"
#include "platform/Dialogs.h"
#include "platform/Locale.h"
#include "platform/Registry.h"
#include "platform/Shell.h"

namespace platform::win32 {

class Win32Registry final : public Registry {
public:
    std::unique_ptr<RegistryKey> CreateKey(RegRoot root, const std::string& path) override;
    std::unique_ptr<RegistryKey> OpenKey(RegRoot root, const std::string& path) override;
};

class Win32Shell final : public Shell {
public:
    bool Execute(const std::string& file, const std::string& parameter) override;
};

// Message boxes captioned with the application title.
class Win32Dialogs final : public Dialogs {
public:
    explicit Win32Dialogs(std::string title) : title_(std::move(title)) {}
    void SetOwner(std::function<HWND()> owner) { owner_ = std::move(owner); }
    const std::string& Title() const { return title_; }

    void MessageBox(const std::string& text, BoxIcon icon) override;
    void ShowMessage(const std::string& text) override;
    void ErrorBox(const std::string& text) override;

private:
    std::string title_;
    std::function<HWND()> owner_;
};

class Win32Clock final : public Clock {
public:
    // Timer actions report their errors through the guard.
    explicit Win32Clock(ErrorGuard& guard) : guard_(guard) {}
    void Sleep(unsigned milliseconds) override;
    std::uint64_t NowMs() const override;
    LocalDateTime LocalNow() const override;
    std::unique_ptr<OneShotTimer> CreateTimer(std::function<void()> action) override;

private:
    ErrorGuard& guard_;
};

// Called for every message taken from the queue before it is dispatched;
// true when it was consumed (a shortcut key).
using MessageFilter = std::function<bool(const MSG&)>;

class Win32EventPump final : public EventPump {
public:
    explicit Win32EventPump(MessageFilter filter) : filter_(std::move(filter)) {}
    void ProcessMessages() override;

private:
    MessageFilter filter_;
};

LocaleFormats SystemLocaleFormats();

// The system's text for an error code, without its closing full stop.
std::string SystemMessage(DWORD code);

} // namespace platform::win32
