// The program on the real platform: Qt Widgets on X11.
#include "platform/Application.h"
#include "platform/Warn.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QWidget>
#include <QGuiApplication>
#include <QSocketNotifier>

#include <fontconfig/fontconfig.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <limits.h>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>

#include "platform/AppTitle.h"
#include "platform/ErrorText.h"
#include "platform/common/Startup.h"
#include "platform/linux/serial/PortMap.h"
#include "platform/linux/serial/PosixSerialPort.h"
#include "platform/linux/system/FileRegistry.h"
#include "platform/linux/system/OneCopy.h"
#include "platform/linux/system/PosixShell.h"
#include "platform/linux/x11/XcbCompanionMessaging.h"
#include "platform/common/ErrorGuard.h"
#include "platform/qt/QtClock.h"
#include "platform/qt/QtDialogs.h"
#include "platform/qt/QtOneCopy.h"
#include "platform/qt/QtPortWatcher.h"
#include "platform/qt/QtToolkit.h"

namespace platform {

namespace {

std::string ExecutablePath(const char* argv0)
{
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0)
        return std::string(buf, static_cast<std::size_t>(n));
    const QString path = QCoreApplication::applicationFilePath();
    return path.isEmpty() && argv0 ? std::string(argv0) : path.toStdString();
}

// Where there is no X11 connection (the offscreen platform of widget tests)
// nothing of the suite can be reached.
class NoCompanionMessaging final : public CompanionMessaging {
public:
    MessageId RegisterWindowMessage(const std::string&) override { return 0; }
    void PostToAll(MessageId, std::uint32_t, std::int32_t) override {}
    WindowHandle FindWindow(const std::string&, const std::string&) override { return 0; }
    bool PostMessage(WindowHandle, MessageId, std::uint32_t, std::int32_t) override { return false; }
    void SetForegroundWindow(WindowHandle) override {}
    void SetAppMessageHook(Hook) override {}
};

// Hands every event of Qt's xcb connection to the companions' messaging;
// the link window's own messages stop there.
class MessagingEventFilter final : public QAbstractNativeEventFilter {
public:
    MessagingEventFilter(x11::XcbCompanionMessaging& messaging, ErrorGuard& guard)
        : messaging_(messaging), guard_(guard)
    {
    }
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override
    {
        if (eventType != "xcb_generic_event_t" || !message)
            return false;
        bool handled = false;
        guard_.Run([&] {
            const auto* event = static_cast<const xcb_generic_event_t*>(message);
            handled = messaging_.HandleEvent(event) || messaging_.IsLinkMessageCopy(event);
        });
        return handled;
    }

private:
    x11::XcbCompanionMessaging& messaging_;
    ErrorGuard& guard_;
};

// Companions are reached through X11 only. On a Wayland desktop other than
// GNOME, Qt takes its Wayland plugin where it is installed, and the link to
// the suite would be gone without a word; the desktop's X server (XWayland)
// is what the companions are on. So the program asks for xcb itself whenever
// an X server answers, unless the user chose a platform (QT_QPA_PLATFORM, or
// -platform, which Qt ranks above the variable). Companions that the program
// starts inherit the choice, which is the one they need too. With no X server
// at all Qt chooses as it would (Wayland, or no window at all), and one line
// says what is lost.
void ChooseX11Platform()
{
    if (const char* chosen = std::getenv("QT_QPA_PLATFORM"); chosen && *chosen)
        return;
    const char* display = std::getenv("DISPLAY");
    std::string why;
    if (!display || !*display) {
        why = "DISPLAY is not set";
    } else {
        xcb_connection_t* server = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(server))
            why = std::string("the X server ") + display + " cannot be reached";
        xcb_disconnect(server);
    }
    if (why.empty()) {
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        return;
    }
    Warn("no X server (" + why + "): companion programs will not be reached");
}

bool IsSet(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value;
}

// Whether the command line names a Qt platform or an X display (-platform,
// -display; Qt takes either with one dash or two).
bool ChosenOnCommandLine(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i] ? argv[i] : "";
        if (arg.starts_with("--"))
            arg.remove_prefix(1);
        if (arg == "-platform" || arg == "-display")
            return true;
    }
    return false;
}

// With no display at all, Qt's platform plugin fails and Qt aborts the
// program, with advice to reinstall it. What the user chose (QT_QPA_PLATFORM,
// -platform, -display) is left to Qt, offscreen included.
bool NoDisplay(int argc, char** argv)
{
    return !IsSet("QT_QPA_PLATFORM") && !ChosenOnCommandLine(argc, argv) && !IsSet("DISPLAY") &&
        !IsSet("WAYLAND_DISPLAY") && !IsSet("WAYLAND_SOCKET");
}

int ScreenNumberFromDisplay()
{
    int screen = 0;
    char* host = nullptr;
    int display = 0;
    if (!xcb_parse_display(nullptr, &host, &display, &screen))
        screen = 0;
    std::free(host);
    return screen;
}

// The window as a second start wants it: shown again when hidden or
// minimised, in front, with the keyboard. The window manager is asked as a
// pager asks, as for a companion brought forward: a request of the
// program's own would lose to focus-stealing prevention, since the user's
// last input went to the launcher and not to this copy.
void BringForward(MainWindow& window, qt::QtToolkit& toolkit, CompanionMessaging& messaging)
{
    window.Window().Show();
    if (QWidget* widget = toolkit.MainWidget()) {
        widget->raise();
        messaging.SetForegroundWindow(static_cast<WindowHandle>(widget->winId()));
    }
}

// SIGTERM and SIGINT close the window the polite way: the handler only
// writes to a pipe that the event loop watches.
int g_signalPipe[2] = {-1, -1};

extern "C" void OnTerminationSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &byte, 1);
    errno = saved;
}

class TerminationSignals {
public:
    explicit TerminationSignals(std::function<void()> onSignal)
    {
        if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
            return;
        notifier_.emplace(g_signalPipe[0], QSocketNotifier::Read);
        QObject::connect(&*notifier_, &QSocketNotifier::activated, [onSignal = std::move(onSignal)] {
            char buf[64];
            while (::read(g_signalPipe[0], buf, sizeof buf) > 0) {
            }
            onSignal();
        });
        struct sigaction sa {};
        sa.sa_handler = OnTerminationSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGTERM, &sa, nullptr);
        sigaction(SIGINT, &sa, nullptr);
        installed_ = true;
    }
    ~TerminationSignals()
    {
        if (installed_) {
            std::signal(SIGTERM, SIG_DFL);
            std::signal(SIGINT, SIG_DFL);
        }
        notifier_.reset();
        for (int& fd : g_signalPipe) {
            if (fd >= 0)
                ::close(fd);
            fd = -1;
        }
    }

private:
    std::optional<QSocketNotifier> notifier_;
    bool installed_ = false;
};

} // namespace

int RunApplication(int argc, char** argv, const MainWindowFactory& createMainWindow, StartOptions options)
{
    if (NoDisplay(argc, argv)) {
        Warn("no display to show the window on (DISPLAY and WAYLAND_DISPLAY are not set)");
        return 1;
    }
    // A second start in the session ends here, before it opens anything.
    std::optional<posix::OneCopy> oneCopy;
    if (options.oneCopy) {
        oneCopy.emplace(posix::CurrentOneCopyPlace(), ::geteuid(), posix::kOneCopyAnswerWait);
        if (oneCopy->Result() == posix::OneCopy::Outcome::Forwarded)
            return 0;
    }
    // The start timer is armed when the window is built, and building it
    // waits for fontconfig to read its configuration and caches. Reading
    // them on the other core while the display connection is set up brings
    // the first scan closer to the program's start.
    std::jthread fontWarmup([] { FcInit(); });
    ChooseX11Platform();
    QApplication app(argc, argv);
    // Hiding the window to the tray and closing a message box must not end
    // the program; only the main window's close does.
    app.setQuitOnLastWindowClosed(false);

    const std::string exePath = ExecutablePath(argc > 0 ? argv[0] : nullptr);
    qt::QtDialogs dialogs(ApplicationTitleFromExe(exePath));
    ErrorGuard guard(dialogs);
    qt::QtToolkit toolkit(guard);
    dialogs.SetOwner([&toolkit] { return toolkit.MainWidget(); });
    qt::QtClock clock(guard);
    qt::QtEventPump pump;

    // Chunks from the reader thread run on the main thread, in order.
    posix::PosixSerialPort::Poster post = [&guard](std::function<void()> closure) {
        QMetaObject::invokeMethod(
            qApp, [&guard, closure = std::move(closure)] { guard.Run(closure); }, Qt::QueuedConnection);
    };

    std::unique_ptr<posix::PosixSerialPort> comm;
    std::unique_ptr<CompanionMessaging> messaging;
    std::unique_ptr<MessagingEventFilter> messagingFilter;
    std::unique_ptr<posix::FileRegistry> registry;
    std::unique_ptr<posix::PosixShell> shell;
    std::unique_ptr<PortWatcher> ports;
    std::unique_ptr<Services> services;
    std::unique_ptr<MainWindow> window = StartMainWindow(guard, [&] {
        comm = std::make_unique<posix::PosixSerialPort>(post);
        auto* x11 = QGuiApplication::platformName() == QLatin1String("xcb")
            ? app.nativeInterface<QNativeInterface::QX11Application>()
            : nullptr;
        if (x11 && x11->connection()) {
            auto xcbMessaging =
                std::make_unique<x11::XcbCompanionMessaging>(x11->connection(), ScreenNumberFromDisplay(), dialogs.Title());
            // Posts leave once the handler that made them is done: after the
            // events already queued, before the loop waits for more.
            xcbMessaging->SetFlushScheduler([](std::function<void()> flush) {
                QMetaObject::invokeMethod(qApp, std::move(flush), Qt::QueuedConnection);
            });
            messagingFilter = std::make_unique<MessagingEventFilter>(*xcbMessaging, guard);
            app.installNativeEventFilter(messagingFilter.get());
            messaging = std::move(xcbMessaging);
        } else {
            messaging = std::make_unique<NoCompanionMessaging>();
        }
        auto serialComm = [] { return posix::SerialCommListing(posix::CurrentPortMap()); };
        registry =
            std::make_unique<posix::FileRegistry>(posix::FileRegistry::DefaultRoot(), serialComm, ::geteuid() == 0);
        shell = std::make_unique<posix::PosixShell>();
        ports = std::make_unique<qt::QtPortWatcher>(guard, posix::OpenPortEventSources());
        services.reset(new Services{toolkit, *comm, clock, pump, dialogs, *messaging, *registry, *shell, *ports,
                                    qt::SystemLocaleFormats(), exePath});
        fontWarmup.join();
        return createMainWindow(*services);
    });
    if (!window)
        return 1;

    TerminationSignals termination([&guard, &window] {
        guard.Run([&window] {
            // A modal box (such as "Receiver not found") would hold the
            // program open: it goes first, then the window closes as usual.
            if (QWidget* modal = QApplication::activeModalWidget())
                modal->close();
            window->Window().Close();
        });
    });
    std::unique_ptr<qt::QtOneCopy> secondStarts;
    if (oneCopy && oneCopy->Result() == posix::OneCopy::Outcome::First)
        secondStarts = std::make_unique<qt::QtOneCopy>(
            *oneCopy, [&] { guard.Run([&] { BringForward(*window, toolkit, *messaging); }); });
    guard.Run([&window] { window->Window().Show(); });
    const int code = app.exec();
    // The window goes before the services it uses; unique_ptrs declared
    // after them are destroyed first on return.
    return code;
}

} // namespace platform
