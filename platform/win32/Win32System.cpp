/*
 * Puts Windows' own calls behind the program's interfaces for the registry, the shell, message
 * boxes, time, the message pump and the user's regional formats. Registry keys are handed out as
 * objects that own their handle, and a failure to read one is thrown with the system's text from
 * SystemMessage. Timers depend on the message loop: Start enters the timer in a map shared by its
 * class, a loop such as ProcessMessages dispatches WM_TIMER, and TimerProc finds the timer by id
 * and runs its action inside the ErrorGuard. A timer therefore fires only while its thread
 * dispatches messages.
 */
#include "platform/win32/Win32System.h"
#include "platform/Warn.h"

#include <shellapi.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

#include "platform/Errors.h"
#include "platform/common/DatePattern.h"
#include "platform/common/ErrorGuard.h"

namespace platform::win32 {

std::string SystemMessage(DWORD code)
{
    char* buffer = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
    // through the cast argument, hence the LocalFree below. IGNORE_INSERTS leaves marks such as %1
    // alone, as no arguments are passed for them.
    const DWORD n =
        FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
    std::string text = n && buffer ? std::string(buffer, n) : "system error " + std::to_string(code);
    if (buffer)
        LocalFree(buffer);
    // Callers put the text in the middle of their own sentences: "Access is denied.\r\n" loses its
    // line end and then its full stop.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    return text;
}

// ---------------------------------------------------------------- registry

namespace {

HKEY RootKey(RegRoot root) { return root == RegRoot::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

const char* RootName(RegRoot root)
{
    return root == RegRoot::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

// The program writes key paths with a leading backslash; the API wants none.
std::string SubKey(const std::string& path)
{
    // "\Software\X" becomes "Software\X"; a path of nothing but backslashes gives an empty subkey.
    const auto first = path.find_first_not_of('\\');
    return first == std::string::npos ? std::string() : path.substr(first);
}

// Owns the open key and closes it once; a copy would close the same handle again, so copying is
// deleted. The name serves only the error texts.
class Win32Key final : public RegistryKey {
public:
    Win32Key(HKEY key, std::string name) : key_(key), name_(std::move(name)) {}
    ~Win32Key() override { RegCloseKey(key_); }
    Win32Key(const Win32Key&) = delete;
    Win32Key& operator=(const Win32Key&) = delete;

    std::vector<std::string> ValueNames() const override
    {
        std::vector<std::string> names;
        for (DWORD i = 0;; ++i) {
            char name[16384];
            // Goes in as the room in the buffer and comes back as the name's length without its
            // terminator, so it is set anew for each value.
            DWORD length = sizeof name;
            const LONG r = RegEnumValueA(key_, i, name, &length, nullptr, nullptr, nullptr, nullptr);
            if (r == ERROR_NO_MORE_ITEMS)
                break;
            if (r == ERROR_MORE_DATA)
                continue; // a name longer than the registry allows cannot be read by name anyway
            if (r != ERROR_SUCCESS)
                throw RegistryError("Cannot list the values of " + name_ + ": " + SystemMessage(static_cast<DWORD>(r)));
            names.emplace_back(name, length);
        }
        return names;
    }

    // Returns nothing only when the value is absent; other failures throw. If 10 bytes were
    // announced and the value has since grown to 20, the read answers ERROR_MORE_DATA and the next
    // round asks the size again.
    std::optional<RegValue> Value(const std::string& name) const override
    {
        // The value may grow between asking its size and reading it.
        for (int attempt = 0; attempt < 4; ++attempt) {
            DWORD type = 0, size = 0;
            LONG r = RegQueryValueExA(key_, name.c_str(), nullptr, &type, nullptr, &size);
            if (r == ERROR_FILE_NOT_FOUND)
                return std::nullopt;
            if (r != ERROR_SUCCESS)
                break;
            std::string data(size, '\0');
            r = RegQueryValueExA(key_, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
            if (r == ERROR_MORE_DATA)
                continue;
            if (r == ERROR_FILE_NOT_FOUND)
                return std::nullopt;
            if (r != ERROR_SUCCESS)
                throw RegistryError("Cannot read " + name_ + "\\" + name + ": " + SystemMessage(static_cast<DWORD>(r)));
            // The second call reports what it really read: a value that shrank from 10 bytes to 6
            // must not keep four zeros of padding.
            data.resize(std::min<std::size_t>(size, data.size()));
            RegValue value;
            switch (type) {
            case REG_SZ:
            case REG_EXPAND_SZ:
                // A REG_EXPAND_SZ keeps its %NAME% parts as stored; only the type tells the caller
                // that they may be expanded.
                value.type = type == REG_SZ ? RegType::String : RegType::ExpandString;
                // The stored terminator is not part of the text.
                if (!data.empty() && data.back() == '\0')
                    data.pop_back();
                break;
            case REG_MULTI_SZ:
                value.type = RegType::MultiString;
                // "a\0b\0\0": each string keeps its zero, the list's end goes.
                if (data.size() >= 2 && data[data.size() - 1] == '\0' && data[data.size() - 2] == '\0')
                    data.pop_back();
                else if (data.size() == 1 && data[0] == '\0')
                    data.clear();
                break;
            case REG_DWORD:
                // The four bytes are passed on raw, in the order the registry stores them, not
                // turned into a number here.
                if (data.size() != 4)
                    throw RegistryError("Cannot read " + name_ + "\\" + name + ": a number of " +
                                        std::to_string(data.size()) + " bytes");
                value.type = RegType::DWord;
                break;
            default: value.type = RegType::Binary;
            }
            value.data = std::move(data);
            return value;
        }
        // Reached when the size could not be asked, or when the value outgrew its buffer in all
        // four rounds.
        throw RegistryError("Cannot read " + name_ + "\\" + name);
    }

private:
    HKEY key_;
    std::string name_;
};

} // namespace

// Opens the key if it exists and otherwise creates it, with any missing parents. The result may be
// null, so callers must check it.
std::unique_ptr<RegistryKey> Win32Registry::CreateKey(RegRoot root, const std::string& path)
{
    HKEY key = nullptr;
    const std::string sub = SubKey(path);
    const LONG r = RegCreateKeyExA(RootKey(root), sub.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                   nullptr, &key, nullptr);
    const std::string name = std::string(RootName(root)) + "\\" + sub;
    if (r != ERROR_SUCCESS) {
        // Not fatal: the key counts as not opened and its caller goes on.
        Warn("registry key " + name + " not opened: " + SystemMessage(static_cast<DWORD>(r)));
        return nullptr;
    }
    return std::make_unique<Win32Key>(key, name);
}

// Never creates a key, and gives no warning: an absent key and one that refuses full access both
// come back as null.
std::unique_ptr<RegistryKey> Win32Registry::OpenKey(RegRoot root, const std::string& path)
{
    HKEY key = nullptr;
    const std::string sub = SubKey(path);
    if (RegOpenKeyExA(RootKey(root), sub.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
        return nullptr;
    return std::make_unique<Win32Key>(key, std::string(RootName(root)) + "\\" + sub);
}

// ---------------------------------------------------------------- shell

bool Win32Shell::Execute(const std::string& file, const std::string& parameter)
{
    // ShellExecuteA returns a number dressed as a handle: values up to 32 are errors, greater ones
    // mean success.
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteA(nullptr, nullptr, file.c_str(), parameter.c_str(), nullptr, SW_SHOWMAXIMIZED));
    return result > 32;
}

// ---------------------------------------------------------------- dialogs

void Win32Dialogs::MessageBox(const std::string& text, BoxIcon icon)
{
    ::MessageBoxA(owner_ ? owner_() : nullptr, text.c_str(), title_.c_str(),
                  MB_OK | (icon == BoxIcon::Error ? MB_ICONERROR : 0));
}

// MB_TASKMODAL disables the thread's other top-level windows, which a box without an owner would
// otherwise leave usable.
void Win32Dialogs::ShowMessage(const std::string& text)
{
    // Without an owner the box is centred on the screen.
    ::MessageBoxA(nullptr, text.c_str(), title_.c_str(), MB_OK | MB_TASKMODAL);
}

void Win32Dialogs::ErrorBox(const std::string& text)
{
    ::MessageBoxA(owner_ ? owner_() : nullptr, text.c_str(), title_.c_str(), MB_OK | MB_ICONERROR);
}

// ---------------------------------------------------------------- clock, pump

void Win32Clock::Sleep(unsigned milliseconds) { ::Sleep(milliseconds); }

// Counts from system start, so it suits measuring intervals: setting the clock does not move it,
// and 64 bits do not wrap after 49.7 days as the 32-bit count does.
std::uint64_t Win32Clock::NowMs() const { return GetTickCount64(); }

LocalDateTime Win32Clock::LocalNow() const
{
    // One call fills all the fields, so they belong to the same instant even around midnight.
    SYSTEMTIME t{};
    GetLocalTime(&t);
    LocalDateTime d;
    d.year = t.wYear;
    d.month = t.wMonth;
    d.day = t.wDay;
    d.hour = t.wHour;
    d.minute = t.wMinute;
    d.second = t.wSecond;
    d.millisecond = t.wMilliseconds;
    return d;
}

namespace {

// A thread timer (SetTimer without a window): WM_TIMER reaches TimerProc
// through whichever loop runs, the main one or a modal box's. The callback
// carries only the timer's id, hence the map; all of it is main-thread only.
class Win32Timer final : public OneShotTimer {
public:
    Win32Timer(ErrorGuard& guard, std::function<void()> action) : guard_(guard), action_(std::move(action)) {}
    ~Win32Timer() override { Stop(); }
    void Start(unsigned ms) override
    {
        // A restart drops the running timer first; otherwise its old id would stay in the map and
        // fire as well.
        Stop();
        // Without a window Windows picks the id itself. If it refuses, id_ stays 0 and Active
        // reports false.
        id_ = SetTimer(nullptr, 0, ms == 0 ? USER_TIMER_MINIMUM : ms, &TimerProc);
        if (id_ != 0)
            Live()[id_] = this;
    }
    void Stop() override
    {
        if (id_ == 0)
            return;
        // KillTimer does not take back a WM_TIMER already queued. Erasing the id from the map is
        // what makes TimerProc ignore such a late message.
        KillTimer(nullptr, id_);
        Live().erase(id_);
        id_ = 0;
    }
    bool Active() const override { return id_ != 0; }

private:
    static std::map<UINT_PTR, Win32Timer*>& Live()
    {
        static std::map<UINT_PTR, Win32Timer*> live;
        return live;
    }
    static void CALLBACK TimerProc(HWND, UINT, UINT_PTR id, DWORD)
    {
        const auto it = Live().find(id);
        if (it == Live().end()) {
            KillTimer(nullptr, id);
            return;
        }
        // Windows repeats a timer until it is killed. Stopping it before the action also keeps it
        // from firing again inside a modal box that the action opens.
        Win32Timer* timer = it->second;
        timer->Stop(); // one-shot; the action may start it again
        timer->guard_.Run(timer->action_);
    }

    ErrorGuard& guard_;
    std::function<void()> action_;
    UINT_PTR id_ = 0;
};

} // namespace

// The timer is idle until Start. It keeps a reference to the guard, which must outlive it.
std::unique_ptr<OneShotTimer> Win32Clock::CreateTimer(std::function<void()> action)
{
    return std::make_unique<Win32Timer>(guard_, std::move(action));
}

void Win32EventPump::ProcessMessages()
{
    // What is pending now, bounded: a flood of posts must not keep one pass
    // going for ever.
    MSG msg;
    // PeekMessageA returns at once when the queue is empty, so a pass never waits; what lies
    // beyond the bound stays queued for the next one.
    for (int i = 0; i < 10000 && PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE); ++i) {
        // PM_REMOVE has taken the message out, so it is posted again with its exit code, and the
        // pass ends before it could fetch it once more.
        if (msg.message == WM_QUIT) {
            // The main loop must still see it.
            PostQuitMessage(static_cast<int>(msg.wParam));
            break;
        }
        // A filter that returns true has dealt with the message, which then reaches no window.
        if (filter_ && filter_(msg))
            continue;
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

// ---------------------------------------------------------------- locale

namespace {
std::optional<std::string> LocaleText(LCTYPE type)
{
    char buf[128];
    const int n = GetLocaleInfoA(LOCALE_USER_DEFAULT, type, buf, sizeof buf);
    if (n <= 0)
        return std::nullopt;
    // The count includes the terminator: for "/" n is 2 and the string gets one character.
    return std::string(buf, static_cast<std::size_t>(n - 1));
}
} // namespace

// Each setting is looked up on its own, and one that cannot be read leaves the default of its
// field in place.
LocaleFormats SystemLocaleFormats()
{
    LocaleFormats f;
    if (auto date = LocaleText(LOCALE_SSHORTDATE)) {
        const std::string converted = NarrowDatePattern(*date);
        if (!converted.empty())
            f.shortDatePattern = converted;
    }
    if (auto sep = LocaleText(LOCALE_STIME); sep && !sep->empty())
        f.timeSeparator = *sep;
    if (auto itime = LocaleText(LOCALE_ITIME))
        f.twelveHour = *itime == "0";
    if (auto lz = LocaleText(LOCALE_ITLZERO))
        f.hourLeadingZero = *lz == "1";
    if (auto am = LocaleText(LOCALE_S1159); am && !am->empty())
        f.amText = *am;
    if (auto pm = LocaleText(LOCALE_S2359); pm && !pm->empty())
        f.pmText = *pm;
    // Needs twelveHour from above: a "1" here puts the mark before the time, but counts only on a
    // 12-hour clock.
    if (auto pos = LocaleText(LOCALE_ITIMEMARKPOSN))
        f.amPmFirst = f.twelveHour && *pos == "1";
    return f;
}

} // namespace platform::win32
