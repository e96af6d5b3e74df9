// The program on Windows: plain Win32 windows and services.
#include "platform/Application.h"

#include <cstdio>
#include <stdexcept>

#include "platform/AppTitle.h"
#include "platform/common/ErrorGuard.h"
#include "platform/common/Startup.h"
#include "platform/win32/Win32LinkMessaging.h"
#include "platform/win32/Win32PortWatcher.h"
#include "platform/win32/Win32SerialPort.h"
#include "platform/win32/Win32System.h"
#include "platform/win32/Win32Toolkit.h"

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
} // namespace

int RunApplication(int, char**, const MainWindowFactory& createMainWindow)
{
    const std::string exePath = ExecutablePath();
    win32::Win32Dialogs dialogs(ApplicationTitleFromExe(exePath.empty() ? "settool" : exePath));
    ErrorGuard guard(dialogs);

    std::unique_ptr<win32::Win32Toolkit> toolkit;
    std::unique_ptr<win32::Win32SerialPort> comm;
    std::unique_ptr<win32::Win32LinkMessaging> link;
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
        link = std::make_unique<win32::Win32LinkMessaging>(dialogs.Title(),
                                                           [&guard](const std::function<void()>& f) { guard.Run(f); });
        ports = std::make_unique<win32::Win32PortWatcher>(guard);
        services.reset(new Services{*toolkit, *comm, clock, *pump, dialogs, *link, registry, shell, *ports,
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
