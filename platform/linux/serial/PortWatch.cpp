#include "platform/linux/serial/PortWatch.h"
#include "platform/Warn.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <libudev.h>
#include <linux/netlink.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
    int wd;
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
            events.push_back({header.wd, header.mask, std::string(name, ::strnlen(name, header.len))});
            offset = nameStart + header.len;
        }
    }
    return events;
}

// An inotify descriptor with no watch yet; the caller owns it.
int NewInotify(const std::string& what)
{
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
        throw SystemError(errno, "cannot watch " + what);
    return fd;
}

// An inotify descriptor watching the folder; the caller owns it.
int WatchFolder(const std::string& folder, std::uint32_t mask, const std::string& what)
{
    const int fd = NewInotify(what);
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

void Say(const std::string& line)
{
    Warn(line);
}

bool IsFolder(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Why a watch could not be placed when the path is simply not (or not yet)
// a folder this process may watch; anything else is inotify itself failing
// (out of watches, of memory), and waiting will not mend it.
bool NotThere(int error) { return error == ENOENT || error == ENOTDIR || error == EACCES || error == ELOOP; }

// The ports folder and, while it is away, the folder above it that is
// waited on use the one mask: the same watch may serve as either.
constexpr std::uint32_t kPortsFolderMask =
    IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// The watched folder itself is no longer where the path leads. A folder
// moved keeps its watch, but entries made in it there are not ports.
constexpr std::uint32_t kWatchEnded = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

class PortsFolderSource final : public PortEventSource {
public:
    explicit PortsFolderSource(std::string folder)
        : folder_(std::move(folder)), what_("the ports folder " + folder_), above_(FoldersAbove(folder_)),
          fd_(NewInotify(what_))
    {
        wd_ = ::inotify_add_watch(fd_.Get(), folder_.c_str(), kPortsFolderMask);
        if (wd_ >= 0)
            return;
        if (!NotThere(errno))
            throw SystemError(errno, "cannot watch " + what_);
        // A folder not made yet is waited for like one that went: ReConnect
        // cannot help until it is there.
        WaitAbove();
        Say(what_ + " (SETTOOL_PORTS) does not exist; plug and play begins once it is made");
    }
    int Fd() const override { return fd_.Get(); }
    std::string What() const override { return what_; }

    std::vector<int> TakeArrivals() override
    {
        std::set<int> numbers;
        bool ended = false;
        bool changed = false; // where the folder stands may be different now
        bool overflow = false;
        for (const auto& event : ReadFolderEvents(fd_.Get(), what_)) {
            if (event.mask & IN_Q_OVERFLOW) {
                overflow = true;
                continue;
            }
            // Events of a watch given up already, or of this one once it
            // ended, say nothing about the path any more.
            if (event.wd != wd_ || ended)
                continue;
            if (event.mask & kWatchEnded) {
                ended = true;
                continue;
            }
            switch (state_) {
            case State::Watching:
                // An entry made or moved in; a change of one's own times,
                // owner or mode (the mask asks for those for the folder
                // itself) is no arrival.
                if (!(event.mask & (IN_CREATE | IN_MOVED_TO)))
                    break;
                if (auto number = ComNumberOfEntryName(event.name))
                    numbers.insert(*number);
                break;
            case State::Refused: changed = changed || ((event.mask & IN_ATTRIB) && event.name.empty()); break;
            case State::Waiting: changed = changed || event.name == awaited_; break;
            }
        }
        if (ended || changed || overflow)
            Settle(ended, overflow, numbers);
        std::vector<int> out;
        for (int n : numbers) {
            if (n <= kLastReportable)
                out.push_back(n);
        }
        return out;
    }

private:
    enum class State { Watching, Refused, Waiting };

    // A folder above the ports folder, and the name in it that leads down
    // to the ports folder.
    struct Above {
        std::string folder;
        std::string next;
        std::string nextPath;
    };

    // Up to the root, nearest first. A relative path is taken from where
    // the process started, as the map reads it.
    static std::vector<Above> FoldersAbove(const std::string& folder)
    {
        namespace fs = std::filesystem;
        fs::path path = fs::path(folder).is_absolute() ? fs::path(folder) : fs::absolute(folder);
        while (path.has_relative_path() && path.filename().empty())
            path = path.parent_path(); // "ports/" names "ports"
        std::vector<Above> above;
        for (fs::path below = path; below.has_relative_path(); below = below.parent_path())
            above.push_back({below.parent_path().string(), below.filename().string(), below.string()});
        return above;
    }

    // Puts the one watch on the folder when it is there, else on the
    // nearest folder above it that is; says so when that changed whether
    // the folder can be heard, and adds the entries of one that has just
    // become so to `numbers`.
    void Settle(bool ended, bool overflow, std::set<int>& numbers)
    {
        // A watch that ended is a folder that went, even when one is there
        // again by now: what was made in the new one went unheard.
        const State before = ended ? State::Waiting : state_;
        bool toldGone = state_ == State::Waiting;
        // Each round that does not end here saw the way down made while
        // the watch above was being placed; the bound keeps a flood of
        // folders made and removed from holding the event loop.
        for (std::size_t round = 0; round < above_.size() + 2; ++round) {
            const int wd = ::inotify_add_watch(fd_.Get(), folder_.c_str(), kPortsFolderMask);
            if (wd >= 0) {
                UseWatch(wd);
                if (auto refusal = PortsFolderRefusal(folder_, ::geteuid())) {
                    if (state_ != State::Refused || *refusal != refusal_)
                        Say(what_ + " came back but is not used: " + *refusal +
                            "; plug and play resumes once it is a folder of your own");
                    state_ = State::Refused;
                    refusal_ = *refusal;
                    return;
                }
                if (before != State::Watching)
                    Say(what_ + " is back; watching it for plugged-in ports again");
                // Nothing made in it while it was away or refused was
                // heard, nor anything an overflow lost: whatever is there
                // may be new, and probing one that is not only costs a probe.
                if (before != State::Watching || overflow) {
                    for (const auto& entry : PortMapFromFolder(folder_))
                        numbers.insert(entry.comNumber);
                }
                state_ = State::Watching;
                return;
            }
            if (!NotThere(errno))
                throw SystemError(errno, "cannot watch " + what_);
            if (!toldGone) {
                Say(what_ + " is gone; plug and play resumes once it is back");
                toldGone = true;
            }
            const Above& waitOn = WaitAbove();
            if (!IsFolder(waitOn.nextPath))
                return;
        }
    }

    const Above& WaitAbove()
    {
        for (const auto& step : above_) {
            const int wd = ::inotify_add_watch(fd_.Get(), step.folder.c_str(), kPortsFolderMask);
            if (wd >= 0) {
                UseWatch(wd);
                state_ = State::Waiting;
                awaited_ = step.next;
                refusal_.clear();
                return step;
            }
            if (!NotThere(errno))
                throw SystemError(errno, "cannot watch " + what_ + " nor a folder above it");
        }
        throw SystemError(ENOENT, "cannot watch " + what_ + " nor a folder above it");
    }

    // The descriptor holds one watch at any time, however often the folder
    // comes and goes.
    void UseWatch(int wd)
    {
        if (wd != wd_)
            (void)::inotify_rm_watch(fd_.Get(), wd_); // fails when the kernel has ended it already
        wd_ = wd;
    }

    std::string folder_;
    std::string what_;
    std::vector<Above> above_;
    Descriptor fd_;
    int wd_ = -1;
    State state_ = State::Watching;
    std::string awaited_; // while waiting: the name that leads down to the folder
    std::string refusal_; // while refused: what was said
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
            Warn("no plug and play (" + text + "): click ReConnect after plugging in a receiver");
        else
            Warn(text + "; watching " + sources.front()->What() + " instead");
    }
    return sources;
}

} // namespace platform::posix
