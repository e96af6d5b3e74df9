/*
 * Keeps lock files that tell other serial programs which process is using a device. Taking a lock
 * derives the file name from the device path, reads any existing file to see whether a live
 * process holds it, then creates the file exclusively and writes this process's id. Releasing
 * reads the file again before removing it. The held path is the only state, and an empty one means
 * there is nothing to release.
 */
#include "platform/linux/serial/LockFile.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <utility>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace platform::posix {

namespace {

// Enough for "%10d\n" with some leading blanks; anything much longer is
// not a lock file of this convention.
constexpr std::size_t kMaxLockBytes = 64;

// Ten ASCII digits, perhaps with blanks around them and a newline.
std::optional<long> AsciiPid(const std::string& text)
{
    // "      1234\n" gives 1234, while "12 34" is refused because text remains after the digits
    // and blanks.
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    const std::size_t start = i;
    long value = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        value = value * 10 + (text[i] - '0');
        // Checked at each digit, so an accepted value fits the int that ReadLockHolder later
        // narrows it to.
        if (value > 0x7fffffffL)
            return std::nullopt;
        ++i;
    }
    if (i == start)
        return std::nullopt;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    if (i != text.size())
        return std::nullopt;
    return value;
}

std::string ProgramName(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

LockHolder Unreadable(std::string why)
{
    LockHolder h;
    h.kind = LockHolder::Kind::Unreadable;
    h.why = std::move(why);
    return h;
}

} // namespace

// "/dev/pts/3" becomes "LCK..pts_3"; a path outside /dev keeps only its last part, so
// "/home/u/ports/COM3" becomes "LCK..COM3".
std::string LockFileName(const std::string& devicePath)
{
    std::string name = devicePath;
    if (name.rfind("/dev/", 0) == 0) {
        name.erase(0, 5);
    } else {
        const auto slash = name.find_last_of('/');
        if (slash != std::string::npos)
            name.erase(0, slash + 1);
    }
    for (char& c : name) {
        if (c == '/')
            c = '_';
    }
    return "LCK.." + name;
}

LockHolder ReadLockHolder(const std::string& lockPath)
{
    // O_NONBLOCK keeps a FIFO at this path from stalling the open. O_NOFOLLOW makes a symbolic
    // link fail, which then counts as held.
    const int fd = ::open(lockPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return {};
        return Unreadable(std::strerror(errno));
    }
    // The extra byte tells a file of exactly 64 bytes from a longer one.
    char buffer[kMaxLockBytes + 1];
    std::size_t size = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer + size, sizeof buffer - size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // close() may overwrite errno, so it is kept first.
            const int error = errno;
            ::close(fd);
            return Unreadable(std::strerror(error));
        }
        if (n == 0 || (size += static_cast<std::size_t>(n)) == sizeof buffer)
            break;
    }
    ::close(fd);
    if (size > kMaxLockBytes)
        return Unreadable("it is too long for a lock file");

    long pid = 0;
    // Text is tried first: the four bytes "123\n" mean process 123, not a binary integer.
    if (auto ascii = AsciiPid(std::string(buffer, size))) {
        pid = *ascii;
    } else if (size == sizeof(int)) {
        int binary = 0;
        std::memcpy(&binary, buffer, sizeof binary);
        pid = binary;
    } else {
        return Unreadable("it holds no process id");
    }
    // kill() takes zero and negative ids as process groups, so they must not reach it.
    if (pid <= 0)
        return Unreadable("it holds no process id");
    // Signal 0 only tests for existence. EPERM means the process lives under another user, so only
    // ESRCH makes the lock stale.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
        return {}; // stale: its program is gone
    LockHolder h;
    h.kind = LockHolder::Kind::Process;
    h.pid = static_cast<int>(pid);
    h.program = ProgramName(h.pid);
    return h;
}

// Emptying the source keeps its destructor from removing the lock that moved here.
DeviceLock::DeviceLock(DeviceLock&& other) noexcept : path_(std::exchange(other.path_, {})) {}

DeviceLock& DeviceLock::operator=(DeviceLock&& other) noexcept
{
    if (this != &other) {
        Release();
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

DeviceLock::~DeviceLock() { Release(); }

std::optional<LockHolder> DeviceLock::Take(const std::string& lockDir, const std::string& devicePath)
{
    // Without this, taking the same device again would report this very process as the holder.
    Release();
    const std::string path = lockDir + "/" + LockFileName(devicePath);
    // Twice at most: once more after a stale lock was removed, or after
    // another program's lock vanished between looking and creating.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const LockHolder holder = ReadLockHolder(path);
        if (holder.kind != LockHolder::Kind::None)
            return holder;
        // O_EXCL lets just one of several competing programs create the file.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EEXIST) {
                // Stale (its reader said None) or just made by someone else:
                // a stale one goes, a live one is found on the next round.
                if (ReadLockHolder(path).kind == LockHolder::Kind::None)
                    ::unlink(path.c_str());
                continue;
            }
            return std::nullopt; // the folder does not let us: no lock of ours
        }
        char text[16];
        const int length = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(::getpid()));
        const bool written = ::write(fd, text, static_cast<std::size_t>(length)) == length;
        ::close(fd);
        // A partly written file could read as held to others, so it is removed.
        if (!written) {
            ::unlink(path.c_str());
            return std::nullopt;
        }
        path_ = path;
        return std::nullopt;
    }
    return Unreadable("it keeps changing");
}

void DeviceLock::Release()
{
    if (path_.empty())
        return;
    // Another program may have replaced the file since, and its lock must stay.
    const LockHolder holder = ReadLockHolder(path_);
    if (holder.kind == LockHolder::Kind::Process && holder.pid == ::getpid())
        ::unlink(path_.c_str());
    path_.clear();
}

} // namespace platform::posix
