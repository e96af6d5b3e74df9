#include "platform/linux/serial/PortWatch.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <libudev.h>
#include <linux/netlink.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform::posix {

namespace {

// A burst (a hub with several adapters, a flood of bogus events) is taken in
// rounds this big; the event loop comes back while the descriptor is still
// readable, and the window's own events get their turn in between.
constexpr int kReadsPerRound = 16;
// The numbers the program's interface speaks of.
constexpr int kLastReportable = kLastListedPort;

std::system_error SystemError(int error, const std::string& what)
{
    return std::system_error(error, std::generic_category(), what);
}

bool StartsWith(std::string_view s, std::string_view prefix)
{
    return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// The serial nodes the automatic map numbers (see AutomaticPortMap).
bool IsSerialNodeName(std::string_view name)
{
    return StartsWith(name, "ttyS") || StartsWith(name, "ttyUSB") || StartsWith(name, "ttyACM");
}

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_); // nothing to do about a failed close of a watch descriptor
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

// One inotify event, name included, as read from the descriptor.
struct FolderEvent {
    std::uint32_t mask;
    std::string name;
};

// Reads up to a round of inotify events. The kernel hands out whole events
// only, but the parse still checks every length against what was read.
std::vector<FolderEvent> ReadFolderEvents(int fd, const std::string& what)
{
    std::vector<FolderEvent> events;
    alignas(inotify_event) char buffer[4096];
    for (int round = 0; round < kReadsPerRound; ++round) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            throw SystemError(errno, "reading the events of " + what);
        }
        if (n == 0)
            break;
        std::size_t offset = 0;
        const auto size = static_cast<std::size_t>(n);
        while (offset + sizeof(inotify_event) <= size) {
            inotify_event header;
            std::memcpy(&header, buffer + offset, sizeof header);
            const std::size_t nameStart = offset + sizeof header;
            if (header.len > size - nameStart)
                break;
            const char* name = buffer + nameStart;
            events.push_back({header.mask, std::string(name, ::strnlen(name, header.len))});
            offset = nameStart + header.len;
        }
    }
    return events;
}

// An inotify descriptor watching the folder; the caller owns it.
int WatchFolder(const std::string& folder, std::uint32_t mask, const std::string& what)
{
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
        throw SystemError(errno, "cannot watch " + what);
    if (::inotify_add_watch(fd, folder.c_str(), mask | IN_ONLYDIR) < 0) {
        const int error = errno;
        ::close(fd);
        throw SystemError(error, "cannot watch " + what);
    }
    return fd;
}

// The watched folder itself removed or unmounted: the watch is over and the
// descriptor will never be readable again, which the caller should hear.
void ThrowIfWatchEnded(const FolderEvent& event, const std::string& what)
{
    if (event.mask & IN_IGNORED)
        throw SystemError(ENOENT, what + " is gone");
}

class PortsFolderSource final : public PortEventSource {
public:
    explicit PortsFolderSource(std::string folder)
        : folder_(std::move(folder)), what_("the ports folder " + folder_),
          fd_(WatchFolder(folder_, IN_CREATE | IN_MOVED_TO, what_))
    {
    }
    int Fd() const override { return fd_.Get(); }
    std::string What() const override { return what_; }

    std::vector<int> TakeArrivals() override
    {
        std::set<int> numbers;
        for (const auto& event : ReadFolderEvents(fd_.Get(), what_)) {
            ThrowIfWatchEnded(event, what_);
            if (event.mask & IN_Q_OVERFLOW) {
                // Names were lost: every port present may be one of them,
                // and probing one that was there already only costs a probe.
                for (const auto& entry : PortMapFromFolder(folder_))
                    numbers.insert(entry.comNumber);
                continue;
            }
            if (auto number = ComNumberOfEntryName(event.name))
                numbers.insert(*number);
        }
        std::vector<int> out;
        for (int n : numbers) {
            if (n <= kLastReportable)
                out.push_back(n);
        }
        return out;
    }

private:
    std::string folder_;
    std::string what_;
    Descriptor fd_;
};

class DeviceFolderSource final : public PortEventSource {
public:
    DeviceFolderSource(const std::string& devRoot, std::shared_ptr<PortArrivals> arrivals)
        : what_(devRoot), arrivals_(std::move(arrivals)),
          fd_(WatchFolder(devRoot, IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM, what_))
    {
    }
    int Fd() const override { return fd_.Get(); }
    std::string What() const override { return what_; }

    std::vector<int> TakeArrivals() override
    {
        bool changed = false;
        for (const auto& event : ReadFolderEvents(fd_.Get(), what_)) {
            ThrowIfWatchEnded(event, what_);
            changed = changed || (event.mask & IN_Q_OVERFLOW) || IsSerialNodeName(event.name);
        }
        return changed ? arrivals_->Update() : std::vector<int>{};
    }

private:
    std::string what_;
    std::shared_ptr<PortArrivals> arrivals_;
    Descriptor fd_;
};

class KernelEventSource final : public PortEventSource {
public:
    explicit KernelEventSource(std::shared_ptr<PortArrivals> arrivals)
        : arrivals_(std::move(arrivals)),
          fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT))
    {
        if (fd_.Get() < 0)
            throw SystemError(errno, "cannot watch " + What());
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups = 1; // the kernel's own broadcasts, not udev's
        if (::bind(fd_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw SystemError(errno, "cannot watch " + What());
    }
    int Fd() const override { return fd_.Get(); }
    std::string What() const override { return "the kernel's device events"; }

    std::vector<int> TakeArrivals() override
    {
        bool changed = false;
        char buffer[8192];
        for (int round = 0; round < kReadsPerRound; ++round) {
            sockaddr_nl from{};
            socklen_t fromSize = sizeof from;
            const ssize_t n =
                ::recvfrom(fd_.Get(), buffer, sizeof buffer, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromSize);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    break;
                if (errno == ENOBUFS) {
                    // The socket overflowed and events were dropped: the map
                    // may have changed in any way.
                    changed = true;
                    continue;
                }
                throw SystemError(errno, "reading " + What());
            }
            // Only the kernel speaks on this group; anyone else (a process
            // sending to it) is not believed, nor is a message cut short.
            if (from.nl_pid != 0 || static_cast<std::size_t>(n) > sizeof buffer)
                continue;
            if (auto event = ParseUevent(buffer, static_cast<std::size_t>(n)))
                changed = changed || ChangesSerialPorts(*event);
        }
        return changed ? arrivals_->Update() : std::vector<int>{};
    }

private:
    std::shared_ptr<PortArrivals> arrivals_;
    Descriptor fd_;
};

class UdevEventSource final : public PortEventSource {
public:
    explicit UdevEventSource(std::shared_ptr<PortArrivals> arrivals) : arrivals_(std::move(arrivals))
    {
        udev_ = ::udev_new();
        if (!udev_)
            throw SystemError(errno ? errno : ENOMEM, "cannot watch " + What());
        monitor_ = ::udev_monitor_new_from_netlink(udev_, "udev");
        if (!monitor_)
            Fail(errno ? errno : ENOMEM);
        if (int r = ::udev_monitor_filter_add_match_subsystem_devtype(monitor_, "tty", nullptr); r < 0)
            Fail(-r);
        if (int r = ::udev_monitor_enable_receiving(monitor_); r < 0)
            Fail(-r);
        fd_ = ::udev_monitor_get_fd(monitor_);
        if (fd_ < 0)
            Fail(-fd_);
        // libudev makes it non-blocking; a version that did not would stall
        // the event loop on the last read of a round.
        const int flags = ::fcntl(fd_, F_GETFL);
        if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0)
            Fail(errno);
    }
    ~UdevEventSource() override { Release(); }
    UdevEventSource(const UdevEventSource&) = delete;
    UdevEventSource& operator=(const UdevEventSource&) = delete;

    int Fd() const override { return fd_; }
    std::string What() const override { return "udev's device events"; }

    std::vector<int> TakeArrivals() override
    {
        bool changed = false;
        for (int round = 0; round < kReadsPerRound; ++round) {
            // NULL once nothing is left (or a message was not one of udev's).
            udev_device* device = ::udev_monitor_receive_device(monitor_);
            if (!device)
                break;
            auto text = [](const char* s) { return s ? std::string(s) : std::string(); };
            const DeviceEvent event{text(::udev_device_get_action(device)), text(::udev_device_get_subsystem(device)),
                                    text(::udev_device_get_sysname(device))};
            ::udev_device_unref(device);
            changed = changed || ChangesSerialPorts(event);
        }
        return changed ? arrivals_->Update() : std::vector<int>{};
    }

private:
    [[noreturn]] void Fail(int error)
    {
        Release();
        throw SystemError(error, "cannot watch " + What());
    }
    void Release()
    {
        if (monitor_)
            ::udev_monitor_unref(monitor_);
        if (udev_)
            ::udev_unref(udev_);
        monitor_ = nullptr;
        udev_ = nullptr;
    }

    std::shared_ptr<PortArrivals> arrivals_;
    udev* udev_ = nullptr;
    udev_monitor* monitor_ = nullptr;
    int fd_ = -1;
};

} // namespace

std::optional<DeviceEvent> ParseUevent(const char* data, std::size_t size)
{
    const std::string_view message(data, size);
    const auto headerEnd = message.find('\0');
    const std::string_view header = message.substr(0, headerEnd);
    const auto at = header.find('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == header.size())
        return std::nullopt;
    DeviceEvent event;
    std::string_view headerAction = header.substr(0, at);
    if (headerEnd != std::string_view::npos) {
        std::string_view rest = message.substr(headerEnd + 1);
        while (!rest.empty()) {
            const auto end = rest.find('\0');
            const std::string_view field = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            const auto eq = field.find('=');
            if (eq == std::string_view::npos)
                continue;
            const auto key = field.substr(0, eq);
            const auto value = field.substr(eq + 1);
            if (key == "ACTION")
                event.action = value;
            else if (key == "SUBSYSTEM")
                event.subsystem = value;
            else if (key == "DEVNAME")
                event.devName = value;
        }
    }
    // The fields are what counts; a message that has none still says its
    // action in the header.
    if (event.action.empty())
        event.action = headerAction;
    else if (event.action != headerAction)
        return std::nullopt;
    return event;
}

bool ChangesSerialPorts(const DeviceEvent& event)
{
    if (event.subsystem != "tty")
        return false;
    if (event.action != "add" && event.action != "remove" && event.action != "move")
        return false;
    // DEVNAME is relative to /dev; a node in a subfolder is not one the map reads.
    return event.devName.find('/') == std::string::npos && IsSerialNodeName(event.devName);
}

PortArrivals::PortArrivals(MapFn map) : map_(std::move(map)), last_(map_()) {}

std::vector<int> PortArrivals::Update()
{
    auto now = map_();
    std::vector<int> fresh;
    for (const auto& entry : now) {
        if (entry.comNumber < 1 || entry.comNumber > kLastReportable)
            continue;
        const bool known = std::any_of(last_.begin(), last_.end(), [&](const PortMapEntry& old) {
            return old.comNumber == entry.comNumber && old.devicePath == entry.devicePath;
        });
        if (!known)
            fresh.push_back(entry.comNumber);
    }
    std::sort(fresh.begin(), fresh.end());
    fresh.erase(std::unique(fresh.begin(), fresh.end()), fresh.end());
    last_ = std::move(now);
    return fresh;
}

std::unique_ptr<PortEventSource> WatchPortsFolder(const std::string& folder)
{
    return std::make_unique<PortsFolderSource>(folder);
}

std::unique_ptr<PortEventSource> WatchDeviceFolder(const std::string& devRoot, std::shared_ptr<PortArrivals> arrivals)
{
    return std::make_unique<DeviceFolderSource>(devRoot, std::move(arrivals));
}

std::unique_ptr<PortEventSource> WatchKernelEvents(std::shared_ptr<PortArrivals> arrivals)
{
    return std::make_unique<KernelEventSource>(std::move(arrivals));
}

std::unique_ptr<PortEventSource> WatchUdevEvents(std::shared_ptr<PortArrivals> arrivals)
{
    return std::make_unique<UdevEventSource>(std::move(arrivals));
}

std::vector<std::unique_ptr<PortEventSource>> OpenPortEventSources()
{
    std::vector<std::unique_ptr<PortEventSource>> sources;
    std::vector<std::string> failures;
    auto attempt = [&](auto&& open) {
        try {
            sources.push_back(open());
            return true;
        } catch (const std::exception& e) {
            failures.push_back(e.what());
            return false;
        }
    };

    const char* folder = std::getenv("SETTOOL_PORTS");
    if (folder && *folder) {
        // A folder that is not the user's own gives no ports (the map says
        // why, once): nothing of it is probed, so nothing needs watching.
        if (PortsFolderRefusal(folder, ::geteuid())) {
            (void)PortMapFromFolder(folder);
            return sources;
        }
        attempt([&] { return WatchPortsFolder(folder); });
    } else {
        auto arrivals = std::make_shared<PortArrivals>([] { return AutomaticPortMap(PortNumberMemory::Process()); });
        // udev's socket exists only while udev runs; its events are the ones
        // to wait for there, since the by-path link the map numbers by is
        // made by udev after the kernel's event.
        const bool udevRuns = ::access("/run/udev/control", F_OK) == 0;
        if (!udevRuns || !attempt([&] { return WatchUdevEvents(arrivals); })) {
            // Without udev (a container) the node is all there is: the
            // kernel's event says so, and /dev shows nodes made by whoever
            // manages it there.
            attempt([&] { return WatchKernelEvents(arrivals); });
            attempt([&] { return WatchDeviceFolder("/dev", arrivals); });
        }
    }

    if (!failures.empty()) {
        std::string text;
        for (const auto& f : failures)
            text += (text.empty() ? "" : "; ") + f;
        if (sources.empty())
            std::fprintf(stderr, "settool: no plug and play (%s): click ReConnect after plugging in a receiver\n",
                         text.c_str());
        else
            std::fprintf(stderr, "settool: %s; watching %s instead\n", text.c_str(), sources.front()->What().c_str());
        std::fflush(stderr);
    }
    return sources;
}

} // namespace platform::posix
