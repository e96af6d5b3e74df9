// The program on Windows: plain Win32 windows and services.
#include "platform/Application.h"
#include "platform/Warn.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/AppTitle.h"
#include "platform/common/ErrorGuard.h"
#include "platform/common/Startup.h"
#include "platform/win32/Win32CompanionMessaging.h"
#include "platform/win32/Win32PortWatcher.h"
#include "platform/win32/Win32SerialPort.h"
#include "platform/win32/Win32System.h"
#include "platform/win32/Win32Toolkit.h"

#include <sddl.h>

namespace platform {

namespace {
std::string ExecutablePath()
{
    std::string path(MAX_PATH, '\0');
    for (;;) {
        const DWORD n = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0)
            return {};
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        if (path.size() >= 32768)
            return path;
        path.resize(path.size() * 2);
    }
}
// The user a process runs as, from its token; empty when it cannot be read.
std::vector<BYTE> TokenUserOf(HANDLE process)
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token))
        return {};
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> user(size);
    if (size == 0 || !GetTokenInformation(token, TokenUser, user.data(), size, &size))
        user.clear();
    CloseHandle(token);
    return user;
}

PSID SidOf(std::vector<BYTE>& tokenUser)
{
    return tokenUser.empty() ? nullptr : reinterpret_cast<TOKEN_USER*>(tokenUser.data())->User.Sid;
}

std::string SidText(PSID sid)
{
    char* text = nullptr;
    if (!sid || !ConvertSidToStringSidA(sid, &text))
        return {};
    std::string out = text;
    LocalFree(text);
    return out;
}

// The running copy's main window: marked by the toolkit, of a process of
// this user's (another user's program in the same session is left alone).
struct Search {
    PSID user;
    HWND found = nullptr;
};

BOOL CALLBACK FindMainWindow(HWND hwnd, LPARAM param)
{
    auto& search = *reinterpret_cast<Search*>(param);
    if (!GetPropA(hwnd, win32::kMainWindowProperty))
        return TRUE;
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process)
        return TRUE;
    std::vector<BYTE> owner = TokenUserOf(process);
    CloseHandle(process);
    if (!SidOf(owner) || !EqualSid(SidOf(owner), search.user))
        return TRUE;
    search.found = hwnd;
    return FALSE;
}

// One copy per session: a named mutex in the session's own namespace
// (Local\), named after the user's SID, so that neither another session
// nor another user of this one (run as) shares it.
class OneCopy {
public:
    OneCopy()
    {
        const std::string sid = SidText(SidOf(user_ = TokenUserOf(GetCurrentProcess())));
        if (sid.empty()) {
            Say("cannot read the user's SID (error " + std::to_string(GetLastError()) + ")");
            return;
        }
        mutex_ = CreateMutexA(nullptr, FALSE, ("Local\\settool-one-copy-" + sid).c_str());
        if (!mutex_) {
            // Made by another user, whose object does not let this one in.
            Say("the session's name for settool is held by another user (error " + std::to_string(GetLastError()) +
                ")");
            return;
        }
        another_ = GetLastError() == ERROR_ALREADY_EXISTS;
    }
    ~OneCopy()
    {
        if (mutex_)
            CloseHandle(mutex_);
    }
    OneCopy(const OneCopy&) = delete;
    OneCopy& operator=(const OneCopy&) = delete;

    bool AnotherRuns() const { return another_; }

    // Shows the running copy's window again, in front; false when none of
    // this user's answers within `wait` (it may still be making its window).
    bool BringRunningCopyForward(std::chrono::milliseconds wait)
    {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        Search search{SidOf(user_)};
        for (;;) {
            EnumWindows(FindMainWindow, reinterpret_cast<LPARAM>(&search));
            if (search.found || std::chrono::steady_clock::now() >= deadline)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const HWND hwnd = search.found;
        // A copy that hangs would hold this one too.
        DWORD_PTR ignored = 0;
        if (!hwnd || !SendMessageTimeoutA(hwnd, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 5000, &ignored)) {
            Say("another copy runs but its window did not answer; this copy runs on its own");
            return false;
        }
        // Hidden to the notification area, minimised, or behind others: this
        // copy was just started by the user, so Windows lets it put that
        // window in front.
        ShowWindow(hwnd, IsIconic(hwnd) ? SW_RESTORE : SW_SHOW);
        SetForegroundWindow(hwnd);
        return true;
    }

private:
    static void Say(const std::string& line)
    {
        Warn(line);
    }

    std::vector<BYTE> user_;
    HANDLE mutex_ = nullptr;
    bool another_ = false;
};

} // namespace

int RunApplication(int, char**, const MainWindowFactory& createMainWindow, StartOptions options)
{
    // A second start in the session ends here, before it opens anything.
    std::unique_ptr<OneCopy> oneCopy;
    if (options.oneCopy) {
        oneCopy = std::make_unique<OneCopy>();
        if (oneCopy->AnotherRuns() && oneCopy->BringRunningCopyForward(std::chrono::seconds(5)))
            return 0;
    }
    const std::string exePath = ExecutablePath();
    win32::Win32Dialogs dialogs(ApplicationTitleFromExe(exePath.empty() ? "settool" : exePath));
    ErrorGuard guard(dialogs);

    std::unique_ptr<win32::Win32Toolkit> toolkit;
    std::unique_ptr<win32::Win32SerialPort> comm;
    std::unique_ptr<win32::Win32CompanionMessaging> messaging;
    win32::Win32Clock clock(guard);
    std::unique_ptr<win32::Win32EventPump> pump;
    win32::Win32Registry registry;
    win32::Win32Shell shell;
    std::unique_ptr<win32::Win32PortWatcher> ports;
    std::unique_ptr<Services> services;
    std::unique_ptr<MainWindow> window = StartMainWindow(guard, [&] {
        toolkit = std::make_unique<win32::Win32Toolkit>(guard);
        dialogs.SetOwner([t = toolkit.get()] { return t->MainWindow(); });
        pump = std::make_unique<win32::Win32EventPump>([t = toolkit.get()](const MSG& m) {
            MSG copy = m;
            return t->FilterMessage(copy) || t->DialogMessage(copy);
        });
        comm = std::make_unique<win32::Win32SerialPort>(guard);
        messaging = std::make_unique<win32::Win32CompanionMessaging>(dialogs.Title(),
                                                           [&guard](const std::function<void()>& f) { guard.Run(f); });
        ports = std::make_unique<win32::Win32PortWatcher>(guard);
        services.reset(new Services{*toolkit, *comm, clock, *pump, dialogs, *messaging, registry, shell, *ports,
                                    win32::SystemLocaleFormats(), exePath});
        return createMainWindow(*services);
    });
    if (!window)
        return 1;
    guard.Run([&window] { window->Window().Show(); });

    MSG msg;
    int code = 0;
    for (;;) {
        const BOOL got = GetMessageA(&msg, nullptr, 0, 0);
        if (got == 0) {
            code = static_cast<int>(msg.wParam);
            break;
        }
        if (got < 0) {
            code = 1;
            break;
        }
        if (toolkit->FilterMessage(msg) || toolkit->DialogMessage(msg))
            continue;
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    // The window goes before the services it uses.
    window.reset();
    return code;
}

} // namespace platform
