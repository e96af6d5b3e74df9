#include "platform/linux/serial/PosixSerialPort.h"
#include "platform/Warn.h"

#include "platform/Errors.h"
#include "platform/common/ComName.h"
#include "platform/linux/serial/LineSettings.h"
#include "platform/linux/serial/LockFile.h"
#include "platform/linux/serial/PortMap.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace platform::posix {

namespace {

std::string Reason(int error) { return std::strerror(error); }

bool MeansMissing(int error) { return error == ENOENT || error == ENODEV || error == ENXIO || error == ENOTDIR; }

// Why a port that exists was not used, for the operator: one line on
// standard error, the error's detail (the same words) and its hint (which
// the window's status line shows), as the permission advice gives them.
// Once per port on stderr is enough: the scan retries every port on each
// ReConnect.
using Refusal = Advice;

CommError Refuse(const std::string& portName, const std::string& device, const Refusal& r)
{
    static std::mutex mutex;
    static std::set<std::string> told;
    const std::string detail = portName + " (" + device + "): " + r.reason + "; " + r.remedy;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (told.insert(portName).second) {
            Warn("cannot open " + detail);
        }
    }
    return CommError("Cannot open " + portName + " (" + device + "): " + r.reason,
                     FitHint(portName, r.brief, r.briefRemedy), detail);
}

// A name that leads nowhere is a port that does not exist: nothing to tell.
CommError Missing(const std::string& portName, const std::string& device, int error)
{
    return CommError("Cannot open " + portName + " (" + device + "): " + Reason(error));
}

const char* kBusyRemedy = "close the other program that is using the port";
const char* kMapRemedy = "check that the port map points at a serial device";
const char* kMapBrief = "check the port map";

// What the system says of the user and the device's group, for the advice
// on a refused open.
AccessFacts FactsOf(const struct stat& device)
{
    AccessFacts facts;
    facts.deviceMode = device.st_mode & 07777;
    facts.groupMayOpen = (device.st_mode & S_IRGRP) && (device.st_mode & S_IWGRP);
    std::vector<char> buffer(16384);
    group grp {};
    group* found = nullptr;
    if (::getgrgid_r(device.st_gid, &grp, buffer.data(), buffer.size(), &found) == 0 && found)
        facts.group = found->gr_name;
    else
        facts.group = std::to_string(device.st_gid);
    std::vector<char> userBuffer(16384);
    passwd pw {};
    passwd* me = nullptr;
    if (::getpwuid_r(::geteuid(), &pw, userBuffer.data(), userBuffer.size(), &me) == 0 && me) {
        facts.userInGroup = me->pw_gid == device.st_gid;
        for (char** member = found ? found->gr_mem : nullptr; member && *member && !facts.userInGroup; ++member)
            facts.userInGroup = std::strcmp(*member, me->pw_name) == 0;
    }
    facts.loginHasGroup = ::getegid() == device.st_gid;
    const int count = ::getgroups(0, nullptr);
    if (count > 0 && !facts.loginHasGroup) {
        std::vector<gid_t> groups(static_cast<std::size_t>(count));
        const int got = ::getgroups(count, groups.data());
        for (int i = 0; i < got && !facts.loginHasGroup; ++i)
            facts.loginHasGroup = groups[static_cast<std::size_t>(i)] == device.st_gid;
    }
    facts.userInGroup = facts.userInGroup || facts.loginHasGroup;
    return facts;
}

// The refusal that goes with a failed system call; `device` is what the
// name led to, where it was looked at.
Refusal ByErrno(int error, const struct stat* device = nullptr)
{
    const std::string text = Reason(error);
    if ((error == EACCES || error == EPERM) && device)
        return PermissionAdvice(FactsOf(*device));
    if (error == EACCES || error == EPERM)
        return {text, "permission denied", "check the permissions of the folders on the way to the device",
                "check the folders' permissions"};
    if (error == EBUSY || error == EWOULDBLOCK)
        return {"the port is in use by another program (" + text + ")", "in use by another program", kBusyRemedy,
                "close it"};
    if (error == EIO)
        return {text, "the device does not answer", "unplug the adapter and plug it in again", "replug it"};
    std::string brief = text;
    if (!brief.empty())
        brief[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(brief[0])));
    return {text, brief, kMapRemedy, kMapBrief};
}

Refusal NotATerminal(bool characterDevice)
{
    if (!characterDevice)
        return {"not a character device", "not a serial port", kMapRemedy, kMapBrief};
    return {"not a terminal (a character device, but no serial port)", "not a serial port", kMapRemedy, kMapBrief};
}

Refusal HeldBy(const LockHolder& holder, const std::string& lockPath)
{
    if (holder.kind == LockHolder::Kind::Process) {
        const std::string program = holder.program.empty() ? std::string("another program") : holder.program;
        const std::string who = program + " (process " + std::to_string(holder.pid) + ")";
        return {"the port is in use by " + who + ", which holds its lock file " + lockPath,
                "in use by " + program + " (pid " + std::to_string(holder.pid) + ")", "close " + who, "close it"};
    }
    return {"its lock file " + lockPath + " cannot be read (" + holder.why + "), so the port counts as in use",
            "lock file unreadable, counts as in use", "remove the lock file if no program uses the port",
            "remove it if unused"};
}

void CloseQuietly(int fd)
{
    if (fd >= 0)
        ::close(fd); // nothing useful to do if closing fails: the descriptor is gone either way
}

// The exclusive flag outlives the descriptor on a pseudo-terminal whose other
// side stays open, which would refuse the next open by anyone but root.
void ClosePort(int fd)
{
    if (fd >= 0)
        (void)::ioctl(fd, TIOCNXCL);
    CloseQuietly(fd);
}

// Gives the line back as it was found, then closes it: a port the scan tried
// that was not the receiver (a modem, a GPS) is left for its own program as
// it was.
void ReleasePort(int fd, const SavedLineSettings& saved)
{
    if (fd >= 0)
        RestoreLineSettings(fd, saved);
    ClosePort(fd);
}

// The kernel's own word on a character device: its sysfs entry says which
// subsystem it belongs to. Pseudo-terminal slaves have no sysfs entry; they
// live on a devpts file system. The aliases of major 5 (/dev/tty, /dev/console,
// /dev/ptmx) are terminals but no serial line: /dev/ptmx would even make a
// new pseudo-terminal.
bool IsSerialTerminal(int pathFd, const struct stat& info, const std::string& sysRoot)
{
    constexpr unsigned kAliasMajor = 5;
    constexpr long kDevptsMagic = 0x1cd1;
    const unsigned majorNumber = major(info.st_rdev);
    if (majorNumber == kAliasMajor)
        return false;
    const std::string link =
        sysRoot + "/dev/char/" + std::to_string(majorNumber) + ":" + std::to_string(minor(info.st_rdev)) + "/subsystem";
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0) {
        const std::string subsystem(target, static_cast<std::size_t>(n));
        const auto slash = subsystem.find_last_of('/');
        return subsystem.substr(slash == std::string::npos ? 0 : slash + 1) == "tty";
    }
    struct statfs fs {};
    return ::fstatfs(pathFd, &fs) == 0 && static_cast<long>(fs.f_type) == kDevptsMagic;
}

// The device's own path (the link's target), which names its lock file.
std::string CanonicalPath(int pathFd, const std::string& device)
{
    char target[PATH_MAX];
    const std::string self = "/proc/self/fd/" + std::to_string(pathFd);
    const ssize_t n = ::readlink(self.c_str(), target, sizeof target - 1);
    if (n > 0)
        return std::string(target, static_cast<std::size_t>(n));
    char* resolved = ::realpath(device.c_str(), nullptr);
    if (!resolved)
        return device;
    std::string path = resolved;
    std::free(resolved);
    return path;
}

// Opens for reading and writing the very file that was checked (through its
// O_PATH descriptor), so a link re-pointed in between changes nothing. Without
// /proc the path is opened again and must still lead to the same device.
// -1 with errno set when it cannot be opened.
int ReopenChecked(int pathFd, const std::string& device, const struct stat& checked)
{
    constexpr int kFlags = O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    const std::string self = "/proc/self/fd/" + std::to_string(pathFd);
    int fd = ::open(self.c_str(), kFlags);
    if (fd < 0 && errno == ENOENT && ::access("/proc/self/fd", F_OK) != 0)
        fd = ::open(device.c_str(), kFlags);
    if (fd < 0)
        return -1;
    struct stat now {};
    if (::fstat(fd, &now) != 0 || now.st_rdev != checked.st_rdev || now.st_ino != checked.st_ino ||
        now.st_dev != checked.st_dev) {
        ::close(fd);
        errno = ENODEV;
        return -1;
    }
    return fd;
}

// One open tty. The eventfd is readable once Wake was called; it is never
// read back, so every later poll of both threads sees it.
class PosixLine final : public serial::SerialLine {
public:
    PosixLine(int fd, int wakeFd, SavedLineSettings saved, DeviceLock lock)
        : fd_(fd), wakeFd_(wakeFd), saved_(saved), lock_(std::move(lock))
    {
    }
    ~PosixLine() override { Close({}); }

    ReadResult Read(std::span<std::uint8_t> into, std::optional<std::chrono::steady_clock::duration> within) override
    {
        using Kind = ReadResult::Kind;
        timespec timeout{};
        timespec* timeoutPtr = nullptr; // the first byte may take forever
        if (within) {
            const auto ns =
                std::max<long long>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(*within).count());
            timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
            timeout.tv_nsec = static_cast<long>(ns % 1000000000);
            timeoutPtr = &timeout;
        }
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        const int r = ::ppoll(fds, 2, timeoutPtr, nullptr);
        if (r < 0)
            return {errno == EINTR ? Kind::Silence : Kind::Lost};
        if (fds[1].revents != 0)
            return {Kind::Woken};
        if (r == 0)
            return {Kind::Silence};
        const short events = fds[0].revents;
        if (events & POLLNVAL)
            return {Kind::Lost};
        const ssize_t n = ::read(fd_, into.data(), into.size());
        if (n > 0)
            return {Kind::Bytes, static_cast<std::size_t>(n)};
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) && !(events & (POLLHUP | POLLERR)))
            return {Kind::Silence};
        // End of file, EIO from a pty whose master closed, an unplugged
        // adapter, or a hang-up that leaves nothing to read.
        return {Kind::Lost};
    }

    WriteResult Write(std::span<const std::uint8_t> block) override
    {
        std::size_t done = 0;
        while (done < block.size()) {
            const ssize_t n = ::write(fd_, block.data() + done, block.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd fds[2] = {{fd_, POLLOUT, 0}, {wakeFd_, POLLIN, 0}};
                const int r = ::poll(fds, 2, -1);
                if (r < 0) {
                    if (errno == EINTR)
                        continue;
                    return WriteResult::Failed;
                }
                if (fds[1].revents != 0)
                    return WriteResult::Woken;
                if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))
                    return WriteResult::Failed;
                continue;
            }
            // A zero-byte write for a non-empty block, or a real error:
            // retrying would spin, so the line counts as gone.
            return WriteResult::Failed;
        }
        return WriteResult::Done;
    }

    void Wake() override
    {
        // An eventfd counter far from its limit takes a write of 1; only a
        // signal can get in the way.
        const std::uint64_t one = 1;
        while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }

    void Close(std::chrono::steady_clock::time_point lastWrite) override
    {
        if (fd_ < 0)
            return;
        const int fd = fd_;
        serial::LetOutputLeave({[fd] {
                            int pending = 0;
                            return ::ioctl(fd, TIOCOUTQ, &pending) == 0 ? pending : -1;
                        },
                        [] { return std::chrono::steady_clock::now(); },
                        [](std::chrono::steady_clock::duration d) { std::this_thread::sleep_for(d); }},
                       lastWrite);
        // What did not leave in time is dropped: the kernel would otherwise
        // hold the close for up to 30 s waiting for it (a line held by flow
        // control).
        (void)::tcflush(fd_, TCOFLUSH);
        ReleasePort(fd_, saved_);
        lock_.Release();
        CloseQuietly(wakeFd_);
        fd_ = wakeFd_ = -1;
    }

private:
    int fd_;
    int wakeFd_;
    SavedLineSettings saved_;
    DeviceLock lock_;
};

class PosixSystem final : public serial::SerialSystem {
public:
    PosixSystem(PosixSerialPort::Poster post, PosixSerialPort::Resolver resolve, SerialPlaces places)
        : post_(std::move(post)), resolve_(std::move(resolve)), places_(std::move(places))
    {
        if (!resolve_) {
            ownMap_ = true;
            resolve_ = [](const std::string& name) { return DevicePathForCommName(name); };
        }
    }

    void Post(std::function<void()> closure) override
    {
        if (post_)
            post_(std::move(closure));
    }

    std::unique_ptr<serial::SerialLine> Open(const std::string& commName,
                                             const std::function<void(const std::string&)>& awaitClosed) override;

private:
    PosixSerialPort::Poster post_;
    PosixSerialPort::Resolver resolve_;
    SerialPlaces places_;
    bool ownMap_ = false; // the program's port map, not a resolver of the caller's
};

std::unique_ptr<serial::SerialLine> PosixSystem::Open(const std::string& commName,
                                                      const std::function<void(const std::string&)>& awaitClosed)
{
    const std::string portName = ShownPortName(commName);
    const std::optional<std::string> device = resolve_(commName);
    if (!device) {
        // Every port is missing when the map's folder is: that is worth
        // telling, where the absence of one port is not.
        if (ownMap_)
            if (const auto problem = PortsFolderProblem())
                throw CommError("Cannot open " + portName + ": the port does not exist", problem->brief,
                                problem->detail);
        throw CommError("Cannot open " + portName + ": the port does not exist");
    }
    const std::string prefix = "Cannot open " + portName + " (" + *device + "): ";

    // What the name leads to is looked at before it is opened: opening a
    // device can itself be an action (a tape rewinds, a modem hangs up), so
    // only a terminal is ever opened, even for a moment.
    const int pathFd = ::open(device->c_str(), O_PATH | O_CLOEXEC);
    if (pathFd < 0) {
        const int error = errno;
        if (MeansMissing(error))
            throw Missing(portName, *device, error);
        throw Refuse(portName, *device, ByErrno(error));
    }
    struct stat info {};
    if (::fstat(pathFd, &info) != 0) {
        const int error = errno;
        CloseQuietly(pathFd);
        throw Refuse(portName, *device, ByErrno(error));
    }
    // /dev/null, a sound card, a disk: nothing there can be a receiver, and
    // none of it should get line settings or a probe.
    if (!S_ISCHR(info.st_mode) || !IsSerialTerminal(pathFd, info, places_.sysRoot)) {
        CloseQuietly(pathFd);
        throw Refuse(portName, *device, NotATerminal(S_ISCHR(info.st_mode)));
    }

    // The same device closing in the background still has it (its lock
    // file, its flock): that ends first.
    awaitClosed(std::to_string(info.st_rdev));

    // Programs that keep to the lock-file convention (terminal programs,
    // modem daemons) may use a device without locking the device itself; the
    // lock is how they say so, and how this program says so to them.
    const std::string devicePath = CanonicalPath(pathFd, *device);
    DeviceLock lock;
    if (auto holder = lock.Take(places_.lockDir, devicePath)) {
        CloseQuietly(pathFd);
        throw Refuse(portName, *device, HeldBy(*holder, places_.lockDir + "/" + LockFileName(devicePath)));
    }

    const int fd = ReopenChecked(pathFd, *device, info);
    CloseQuietly(pathFd);
    if (fd < 0) {
        const int error = errno;
        if (MeansMissing(error))
            throw Missing(portName, *device, error);
        throw Refuse(portName, *device, ByErrno(error, &info));
    }
    if (!::isatty(fd)) {
        CloseQuietly(fd);
        throw Refuse(portName, *device, NotATerminal(true));
    }

    // flock holds against every program that asks, root included; TIOCEXCL
    // also stops programs that do not ask, except root.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        CloseQuietly(fd);
        throw Refuse(portName, *device, ByErrno(error == EWOULDBLOCK ? EBUSY : error));
    }
    // Refusals from here on are not errors: a port that opened is probed
    // like any other, whatever its driver declines.
    (void)::ioctl(fd, TIOCEXCL);
    const SavedLineSettings saved = SaveLineSettings(fd);
    (void)::tcflush(fd, TCIOFLUSH);
    (void)ApplyLineSettings(fd, serial::kBaudRate);

    const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        const int error = errno;
        ReleasePort(fd, saved);
        throw CommError(prefix + "cannot set up background work: " + Reason(error));
    }
    return std::make_unique<PosixLine>(fd, wakeFd, saved, std::move(lock));
}

} // namespace

PosixSerialPort::PosixSerialPort(Poster post, Resolver resolve, SerialPlaces places)
    : SerialEngine(std::make_shared<PosixSystem>(std::move(post), std::move(resolve), std::move(places)))
{
}

Advice PermissionAdvice(const AccessFacts& f)
{
    const std::string mode = [&] {
        char text[8];
        std::snprintf(text, sizeof text, "%04o", f.deviceMode);
        return std::string(text);
    }();
    if (!f.groupMayOpen)
        return {"permission denied: only its owner may open it (mode " + mode + ", group " + f.group + ")",
                "permission denied; only root may open it",
                "install the udev rule that gives serial adapters to the dialout group (60-settool-receiver.rules) "
                "and plug the adapter in again",
                "see the udev rule"};
    if (!f.userInGroup)
        return {"permission denied: the device belongs to the " + f.group + " group, and you are not in it",
                "permission denied; join group " + f.group,
                "add your user to the " + f.group + " group (sudo usermod -aG " + f.group + " $USER) and log in again",
                ""};
    if (!f.loginHasGroup)
        return {"permission denied: you are in the " + f.group + " group, but this login began before you joined it",
                "permission denied; log in again", "log out and in again, so that the login has the " + f.group +
                    " group",
                ""};
    return {"permission denied, though this login has the " + f.group + " group (mode " + mode + ")",
            "permission denied; check its permissions", "check the device's permissions and access control lists",
            ""};
}

} // namespace platform::posix
