// companion-sim: a stand-in companion for the settings tool. It owns an unmapped
// "TApplication" link window, announces itself when it starts, leaves when it
// ends, and prints every link message its window receives as "wParam lParam".
// Its window is one of "everyone", so its own posts are printed too.
//
//   companion-sim [--title T] [--id N] [anything else, e.g. /0, is ignored]
//
// Commands on stdin, one a line:
//   quit              leave and exit (EOF does the same, unless stdin was
//                     closed or /dev/null from the start: then only a signal ends it)
//   announce ID       post ID 3001 to everyone
//   leave ID          post ID 3002 to everyone
//   flood N           N posts to everyone alternating announce/leave; post i
//                     carries id 0x70000000 + i/2, so an even N leaves every
//                     listener's companion list as it was
//   send W L          post W L to everyone (W unsigned, L signed, decimal)
#ifdef _WIN32
#include "platform/win32/Win32CompanionMessaging.h"
#include <io.h>
#include <process.h>
#include <unistd.h>
#include <thread>
#else
#include "platform/linux/x11/XcbCompanionMessaging.h"
#include "tools/common/Terminal.h"

#include <xcb/xcb.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace {

constexpr const char* kLinkMessageName = "ZUV - Zuvorant 2006/01 (KVR)";
constexpr std::int32_t kAnnounce = 3001;
constexpr std::int32_t kLeave = 3002;
constexpr long kMaxFlood = 100000;

#ifndef _WIN32
int signalPipe[2] = {-1, -1};

void OnSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] auto n = write(signalPipe[1], &byte, 1);
    errno = saved;
}
#endif

template <typename T> std::optional<T> ParseNumber(std::string_view text)
{
    T value{};
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end)
        return std::nullopt;
    return value;
}

// A copy installed as "Vaskolin.exe" calls itself "Vaskolin".
std::string TitleFromProgramName(const char* argv0)
{
    std::string name = argv0 ? argv0 : "";
    const auto slash = name.find_last_of("/\\");
    if (slash != std::string::npos)
        name.erase(0, slash + 1);
    const auto dot = name.find('.');
    if (dot != std::string::npos)
        name.erase(dot);
    return name.empty() ? "companion-sim" : name;
}

// Started by the settings tool as a detached process, stdin may be closed or
// /dev/null: its instant end of file does not mean "quit".
#ifdef _WIN32
bool StdinIsControl()
{
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    if (in == nullptr || in == INVALID_HANDLE_VALUE)
        return false;
    const DWORD type = GetFileType(in);
    return type == FILE_TYPE_PIPE || type == FILE_TYPE_DISK;
}
#else
bool StdinIsControl()
{
    struct stat in {
    }, null{};
    if (fstat(STDIN_FILENO, &in) != 0)
        return false;
    if (S_ISCHR(in.st_mode) && stat("/dev/null", &null) == 0 && in.st_rdev == null.st_rdev)
        return false;
    return true;
}
#endif

// The link messaging of this desktop: X11 on Linux, Win32 on Windows.
#ifdef _WIN32
using PlatformLink = platform::win32::Win32CompanionMessaging;
#else
using PlatformLink = platform::x11::XcbCompanionMessaging;
#endif

class Companion {
public:
    Companion(std::unique_ptr<PlatformLink> link, std::uint32_t id, bool timestamps)
        : linkOwner_(std::move(link)), link_(*linkOwner_), id_(id)
    {
        message_ = link_.RegisterWindowMessage(kLinkMessageName);
        if (message_ == 0)
            throw std::runtime_error("cannot register the link message");
        link_.SetAppMessageHook([this, timestamps](platform::MessageId message, std::uint32_t w, std::int32_t l) {
            if (message == message_ && timestamps) {
                // Monotonic microseconds of arrival, for latency benchmarks.
                timespec t{};
                clock_gettime(CLOCK_MONOTONIC, &t);
                std::printf("%" PRIu32 " %" PRId32 " %lld\n", w, l,
                            static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000);
                std::fflush(stdout);
            } else if (message == message_) {
                std::printf("%" PRIu32 " %" PRId32 "\n", w, l);
                std::fflush(stdout);
            }
        });
    }

    void Post(std::uint32_t w, std::int32_t l) { link_.PostToAll(message_, w, l); }
    void Announce() { Post(id_, kAnnounce); }
    void Leave() { Post(id_, kLeave); }
#ifndef _WIN32
    void Dispatch() { link_.DispatchPending(); }
    int Fd() const { return link_.FileDescriptor(); }
#endif

    // False when the command asks to end.
    bool Command(const std::string& line)
    {
        std::istringstream in(line);
        std::string verb, a, b, rest;
        in >> verb >> a >> b >> rest;
        if (verb.empty())
            return true;
        if (verb == "quit" && a.empty())
            return false;
        if ((verb == "announce" || verb == "leave") && !a.empty() && b.empty()) {
            if (auto id = ParseNumber<std::uint32_t>(a)) {
                Post(*id, verb == "announce" ? kAnnounce : kLeave);
                return true;
            }
        } else if (verb == "flood" && !a.empty() && b.empty()) {
            if (auto n = ParseNumber<long>(a); n && *n >= 0 && *n <= kMaxFlood) {
                for (long i = 0; i < *n; ++i)
                    Post(0x70000000u + static_cast<std::uint32_t>(i / 2), i % 2 == 0 ? kAnnounce : kLeave);
                return true;
            }
        } else if (verb == "send" && !b.empty() && rest.empty()) {
            auto w = ParseNumber<std::uint32_t>(a);
            auto l = ParseNumber<std::int32_t>(b);
            if (w && l) {
                Post(*w, *l);
                return true;
            }
        }
        std::fprintf(stderr, "companion-sim: bad command: %s\n", line.c_str());
        return true;
    }

private:
    std::unique_ptr<PlatformLink> linkOwner_;
    PlatformLink& link_;
    platform::MessageId message_ = 0;
    std::uint32_t id_;
};

int Run(int argc, char** argv)
{
    std::string title = TitleFromProgramName(argc > 0 ? argv[0] : nullptr);
    std::uint32_t id = static_cast<std::uint32_t>(getpid());
    bool timestamps = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--timestamps") {
            timestamps = true;
        } else if (arg == "--title" && i + 1 < argc) {
            title = argv[++i];
        } else if (arg == "--id" && i + 1 < argc) {
            auto parsed = ParseNumber<std::uint32_t>(argv[++i]);
            if (!parsed) {
                std::fprintf(stderr, "companion-sim: --id needs an unsigned 32-bit number, not \"%s\"\n", argv[i]);
                return 2;
            }
            id = *parsed;
        }
    }

#ifdef _WIN32
    int status = 0;
    {
        Companion companion(std::make_unique<PlatformLink>(title), id, timestamps);
        companion.Announce();
        std::fprintf(stderr, "ready\n");
        std::fflush(stderr);

        // stdin is read on a thread of its own; its lines reach this thread
        // as thread messages, between the link messages.
        constexpr UINT kLine = WM_APP + 2, kEnd = WM_APP + 3;
        const DWORD mainThread = GetCurrentThreadId();
        MSG msg;
        PeekMessageA(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE); // the queue exists before the reader posts
        if (StdinIsControl()) {
            std::thread([mainThread] {
                const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
                std::string pending;
                char buffer[4096];
                DWORD n = 0;
                while (ReadFile(in, buffer, sizeof buffer, &n, nullptr) && n > 0) {
                    pending.append(buffer, n);
                    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
                        auto* line = new std::string(pending.substr(0, nl));
                        pending.erase(0, nl + 1);
                        if (!line->empty() && line->back() == '\r')
                            line->pop_back();
                        if (!PostThreadMessageA(mainThread, kLine, 0, reinterpret_cast<LPARAM>(line)))
                            delete line;
                    }
                }
                PostThreadMessageA(mainThread, kEnd, 0, 0);
            }).detach();
        }
        for (bool running = true; running;) {
            const BOOL got = GetMessageA(&msg, nullptr, 0, 0);
            if (got <= 0)
                break;
            if (msg.hwnd == nullptr && msg.message == kLine) {
                std::unique_ptr<std::string> line(reinterpret_cast<std::string*>(msg.lParam));
                running = companion.Command(*line);
            } else if (msg.hwnd == nullptr && msg.message == kEnd) {
                running = false;
            } else {
                DispatchMessageA(&msg);
            }
        }
        companion.Leave();
        // Whatever arrived before we left is still reported.
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
            if (msg.hwnd != nullptr)
                DispatchMessageA(&msg);
    }
    return status;
#else
    if (pipe(signalPipe) != 0) {
        std::perror("companion-sim: pipe");
        return 1;
    }
    struct sigaction action {};
    action.sa_handler = OnSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // A listener that closed our stdout must not kill us before we say goodbye.
    signal(SIGPIPE, SIG_IGN);
    sim::KeepRunningInTheBackground();

    int screen = 0;
    xcb_connection_t* conn = xcb_connect(nullptr, &screen);
    if (xcb_connection_has_error(conn)) {
        std::fprintf(stderr, "companion-sim: cannot connect to the X display\n");
        xcb_disconnect(conn);
        return 1;
    }
    int status = 0;
    {
        Companion companion(std::make_unique<PlatformLink>(conn, screen, title), id, timestamps);
        companion.Announce();
        std::fprintf(stderr, "ready\n");

        std::string pending;
        bool stdinOpen = StdinIsControl();
        for (bool running = true; running;) {
            companion.Dispatch();
            if (xcb_connection_has_error(conn)) {
                std::fprintf(stderr, "companion-sim: lost the X connection\n");
                status = 1;
                break;
            }
            // In the background its terminal is the foreground job's: it is
            // looked at again every little while, for an fg.
            const bool stdinNow = stdinOpen && !sim::StdinIsAnotherJobsTerminal();
            pollfd fds[3] = {
                {companion.Fd(), POLLIN, 0}, {signalPipe[0], POLLIN, 0}, {stdinNow ? STDIN_FILENO : -1, POLLIN, 0}};
            if (poll(fds, 3, stdinOpen && !stdinNow ? sim::kForegroundCheckMs : -1) < 0) {
                if (errno == EINTR)
                    continue;
                std::perror("companion-sim: poll");
                status = 1;
                break;
            }
            if (fds[1].revents & POLLIN)
                break;
            if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) {
                char buffer[4096];
                const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
                // EIO: moved to the background between the look and the read.
                if (n < 0 && (errno == EINTR || errno == EIO))
                    continue;
                if (n <= 0) {
                    stdinOpen = false;
                    break;
                }
                pending.append(buffer, static_cast<std::size_t>(n));
                for (std::size_t nl; running && (nl = pending.find('\n')) != std::string::npos;) {
                    std::string line = pending.substr(0, nl);
                    pending.erase(0, nl + 1);
                    if (!line.empty() && line.back() == '\r')
                        line.pop_back();
                    running = companion.Command(line);
                }
            }
        }
        companion.Leave();
        // Whatever arrived before we left is still reported.
        companion.Dispatch();
    }
    xcb_disconnect(conn);
    return status;
#endif
}

} // namespace

int main(int argc, char** argv)
{
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "companion-sim: %s\n", e.what());
        return 1;
    }
}
