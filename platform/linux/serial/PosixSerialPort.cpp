#include "platform/linux/serial/PosixSerialPort.h"

#include "platform/Errors.h"
#include "platform/linux/serial/LineSettings.h"
#include "platform/linux/serial/LockFile.h"
#include "platform/linux/serial/PortMap.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <climits>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace platform::posix {

struct PosixSerialPort::OpenPort {
    PosixSerialPort* owner = nullptr;
    std::string portName;
    dev_t device = 0; // the device number, to tell a reopening of the same device
    int fd = -1;
    // What the port held before StartComm set it up; given back at StopComm.
    SavedLineSettings saved;
    // Our lock file for the device, where the lock folder let us write one;
    // removed once the device is closed.
    DeviceLock lock;
    // Readable once StopComm wants the threads gone; never read back, so
    // both threads' polls see it.
    int wakeFd = -1;
    std::thread reader;
    std::thread writer;

    // Main thread only: cleared by StopComm, checked by every posted closure.
    std::atomic<bool> live{true};

    // Writer queue; everything below is guarded by `mutex`.
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::vector<std::uint8_t>> queue;
    bool writing = false; // a block has left the queue but is not fully written
    bool stopping = false;
    bool writeFailed = false; // the line is gone: later blocks are dropped
    // Written by the writer thread, read by StopComm after joining it.
    std::chrono::steady_clock::time_point lastWrite{};

    // Chunks posted to the main thread that it has not handled yet. The
    // reader reads nothing while kMaxChunksInFlight of them wait, so a device
    // that sends faster than the program handles is held back by the
    // kernel's buffers instead of by the program's memory.
    int chunksInFlight = 0;
};

namespace {

std::string Reason(int error) { return std::strerror(error); }

// "\\.\COM3" is what the program holds; people know the port as COM3.
std::string PortName(const std::string& commName)
{
    if (auto number = ComNumberOfCommName(commName))
        return "COM" + std::to_string(*number);
    return commName.empty() ? std::string("(no port name)") : commName;
}

bool MeansMissing(int error) { return error == ENOENT || error == ENODEV || error == ENXIO || error == ENOTDIR; }

// Why a port that exists was not used, for the operator: one line on
// standard error and the error's hint (which the window may show). Once per
// port on stderr is enough: the scan retries every port on each ReConnect.
struct Refusal {
    std::string reason; // the whole reason, for the error and the stderr line
    std::string brief; // the same in a few words, for the hint
    std::string remedy; // for stderr
    std::string briefRemedy; // for the hint
};

CommError Refuse(const std::string& portName, const std::string& device, const Refusal& r)
{
    static std::mutex mutex;
    static std::set<std::string> told;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (told.insert(portName).second) {
            std::fprintf(stderr, "settool: cannot open %s (%s): %s; %s\n", portName.c_str(), device.c_str(),
                         r.reason.c_str(), r.remedy.c_str());
            std::fflush(stderr);
        }
    }
    return CommError("Cannot open " + portName + " (" + device + "): " + r.reason,
                     portName + ": " + r.brief + "; " + r.briefRemedy);
}

// A name that leads nowhere is a port that does not exist: nothing to tell.
CommError Missing(const std::string& portName, const std::string& device, int error)
{
    return CommError("Cannot open " + portName + " (" + device + "): " + Reason(error));
}

const char* kGroupRemedy = "add your user to the dialout group (sudo usermod -aG dialout $USER) and log in again";
const char* kGroupBrief = "add your user to the dialout group";
const char* kBusyRemedy = "close the other program that is using the port";
const char* kBusyBrief = "close the program that uses it";
const char* kMapRemedy = "check that the port map points at a serial device";
const char* kMapBrief = "check what the port name leads to";

// The refusal that goes with a failed system call.
Refusal ByErrno(int error)
{
    const std::string text = Reason(error);
    if (error == EACCES || error == EPERM)
        return {text, "permission denied", kGroupRemedy, kGroupBrief};
    if (error == EBUSY || error == EWOULDBLOCK)
        return {"the port is in use by another program (" + text + ")", "in use by another program", kBusyRemedy,
                kBusyBrief};
    if (error == EIO)
        return {text, "the device does not answer (input/output error)", "unplug the adapter and plug it in again",
                "unplug the adapter and plug it in again"};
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
        const std::string who = (holder.program.empty() ? std::string("another program") : holder.program) +
            " (process " + std::to_string(holder.pid) + ")";
        return {"the port is in use by " + who + ", which holds its lock file " + lockPath, "in use by " + who,
                "close " + who, "close that program"};
    }
    return {"its lock file " + lockPath + " cannot be read (" + holder.why + "), so the port counts as in use",
            "its lock file " + lockPath + " cannot be read, so it counts as in use",
            "remove the lock file if no program uses the port", "remove the lock file if no program uses the port"};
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

// Lets what the driver still holds leave at the speed it was written for
// before the old settings come back, within a bound: a vanished device or a
// stuck line never drains, and closing must not hang on it. The driver's
// count leaves out the transmitter's own buffer, so a little more time goes
// by after it reaches zero (a 128-byte buffer takes 10 ms at 128000 baud).
void LetOutputLeave(int fd, std::chrono::steady_clock::time_point lastWrite)
{
    using Clock = std::chrono::steady_clock;
    constexpr std::chrono::milliseconds kLimit{100};
    constexpr std::chrono::milliseconds kTransmitterBuffer{10};
    const auto deadline = Clock::now() + kLimit;
    auto emptySince = lastWrite;
    for (;;) {
        int pending = 0;
        if (::ioctl(fd, TIOCOUTQ, &pending) != 0 || pending <= 0)
            break;
        if (Clock::now() >= deadline)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        emptySince = Clock::now();
    }
    const auto settled = std::min(emptySince + kTransmitterBuffer, deadline);
    if (settled > Clock::now())
        std::this_thread::sleep_until(settled);
}

// Writes a block in full. false when the line failed or a stop was asked
// for while waiting for room.
bool WriteAll(int fd, int wakeFd, const std::vector<std::uint8_t>& block, bool& stopped)
{
    std::size_t done = 0;
    while (done < block.size()) {
        const ssize_t n = ::write(fd, block.data() + done, block.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd fds[2] = {{fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
            const int r = ::poll(fds, 2, -1);
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            if (fds[1].revents != 0) {
                stopped = true;
                return false;
            }
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))
                return false;
            continue;
        }
        // A zero-byte write for a non-empty block, or a real error: retrying
        // would spin, so the line counts as gone.
        return false;
    }
    return true;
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

} // namespace

PosixSerialPort::PosixSerialPort(Poster post, Resolver resolve, SerialPlaces places)
    : post_(std::move(post)), resolve_(std::move(resolve)), places_(std::move(places))
{
    if (!resolve_)
        resolve_ = [](const std::string& name) { return DevicePathForCommName(name); };
}

PosixSerialPort::~PosixSerialPort()
{
    try {
        StopComm();
        FinishClosing();
    } catch (...) {
        // A destructor must not throw; only a failed join could.
    }
}

void PosixSerialPort::SetCommName(const std::string& name) { commName_ = name; }

std::string PosixSerialPort::CommName() const { return commName_; }

bool PosixSerialPort::IsOpen() const { return open_ != nullptr; }

void PosixSerialPort::StartComm()
{
    if (open_)
        throw CommError("Cannot open " + PortName(commName_) + ": port " + open_->portName + " is already open");

    const std::string portName = PortName(commName_);
    const std::optional<std::string> device = resolve_ ? resolve_(commName_) : std::nullopt;
    if (!device)
        throw CommError("Cannot open " + portName + ": the port does not exist");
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
    ReapClosers(false, info.st_rdev);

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
        throw Refuse(portName, *device, ByErrno(error));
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
    (void)ApplyLineSettings(fd, kBaudRate);

    const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        const int error = errno;
        ReleasePort(fd, saved);
        throw CommError(prefix + "cannot set up background work: " + Reason(error));
    }

    auto s = std::make_shared<OpenPort>();
    s->owner = this;
    s->portName = portName;
    s->fd = fd;
    s->device = info.st_rdev;
    s->saved = saved;
    s->wakeFd = wakeFd;
    s->lock = std::move(lock);
    try {
        s->writer = std::thread(&PosixSerialPort::WriteLoop, s);
        s->reader = std::thread(&PosixSerialPort::ReadLoop, s, post_);
    } catch (const std::system_error& e) {
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            s->stopping = true;
        }
        s->changed.notify_all();
        if (s->writer.joinable())
            s->writer.join();
        CloseQuietly(wakeFd);
        ReleasePort(fd, saved);
        throw CommError(prefix + "cannot set up background work: " + e.what());
    }
    open_ = std::move(s);
}

void PosixSerialPort::StopComm()
{
    if (!open_)
        return;
    std::shared_ptr<OpenPort> s = std::move(open_);
    open_.reset();
    // From here on nothing of this opening reaches the handlers, whatever
    // is still waiting in the main thread's queue.
    s->live = false;
    ReapClosers(false);
    // Draining, restoring the line and closing can each take long on a
    // stuck line or a broken adapter; the main thread does not wait for them.
    auto closing = std::make_unique<Closing>();
    closing->device = s->device;
    Closing& c = *closing;
    try {
        c.thread = std::thread([s, &done = c.done] {
            Close(*s);
            done = true;
        });
    } catch (const std::system_error&) {
        Close(*s); // no thread to spare: close here
        return;
    }
    closers_.push_back(std::move(closing));
}

void PosixSerialPort::Close(OpenPort& s)
{
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        s.changed.wait_for(lock, kDrainLimit, [&] { return s.writeFailed || (s.queue.empty() && !s.writing); });
        s.stopping = true;
    }
    s.changed.notify_all();
    // An eventfd counter at 0 takes a write of 1; only a signal can get in
    // the way. The threads end on it, and joining waits for that.
    const std::uint64_t one = 1;
    while (::write(s.wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    if (s.writer.joinable())
        s.writer.join();
    if (s.reader.joinable())
        s.reader.join();
    LetOutputLeave(s.fd, s.lastWrite);
    // What did not leave in time is dropped: the kernel would otherwise hold
    // the close for up to 30 s waiting for it (a line held by flow control).
    (void)::tcflush(s.fd, TCOFLUSH);
    ReleasePort(s.fd, s.saved);
    s.lock.Release();
    CloseQuietly(s.wakeFd);
    s.fd = s.wakeFd = -1;
}

void PosixSerialPort::ReapClosers(bool all, std::optional<dev_t> device)
{
    for (auto it = closers_.begin(); it != closers_.end();) {
        Closing& c = **it;
        if (all || c.done || (device && c.device == *device)) {
            if (c.thread.joinable())
                c.thread.join();
            it = closers_.erase(it);
        } else {
            ++it;
        }
    }
}

void PosixSerialPort::FinishClosing() { ReapClosers(true); }

bool PosixSerialPort::WriteCommData(const std::uint8_t* data, std::uint16_t count)
{
    if (!open_ || count == 0 || data == nullptr)
        return false;
    OpenPort& s = *open_;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.writeFailed)
            return false;
        s.queue.emplace_back(data, data + count);
    }
    s.changed.notify_all();
    return true;
}

void PosixSerialPort::Deliver(OpenPort& s, const std::uint8_t* data, std::size_t length)
{
    // The reader gets its room back once the handler is done with the chunk
    // (or the chunk is dropped), whatever the handler does, a throw included.
    struct Handled {
        OpenPort& s;
        ~Handled()
        {
            {
                std::lock_guard<std::mutex> lock(s.mutex);
                --s.chunksInFlight;
            }
            s.changed.notify_all();
        }
    } handled{s};
    if (!s.live)
        return;
    PosixSerialPort* port = s.owner;
    if (port->onReceive_)
        port->onReceive_(data, static_cast<std::uint16_t>(length));
}

void PosixSerialPort::ReportLost(OpenPort& s)
{
    if (!s.live)
        return;
    PosixSerialPort* port = s.owner;
    if (port->onLost_)
        port->onLost_();
}

void PosixSerialPort::ReadLoop(std::shared_ptr<OpenPort> s, Poster post)
{
    using Clock = std::chrono::steady_clock;
    std::vector<std::uint8_t> chunk;
    chunk.reserve(kMaxChunk);
    Clock::time_point lastByte{};

    auto complete = [&] {
        if (chunk.empty())
            return;
        if (post) {
            {
                std::lock_guard<std::mutex> lock(s->mutex);
                ++s->chunksInFlight;
            }
            post([s, bytes = std::move(chunk)] { Deliver(*s, bytes.data(), bytes.size()); });
        }
        chunk = {};
        chunk.reserve(kMaxChunk);
    };
    // Waits until the main thread has room for another chunk; false when the
    // port is being stopped meanwhile.
    auto roomForAChunk = [&] {
        std::unique_lock<std::mutex> lock(s->mutex);
        s->changed.wait(lock, [&] { return s->stopping || s->chunksInFlight < kMaxChunksInFlight; });
        return !s->stopping;
    };
    auto lost = [&] {
        // Bytes that arrived before the loss still reach the program first.
        complete();
        if (post)
            post([s] { ReportLost(*s); });
    };

    for (;;) {
        // Only an empty chunk can be full of waiting: a chunk being gathered
        // is completed (and counted) before the reader could wait here.
        if (chunk.empty() && !roomForAChunk())
            return;
        timespec timeout{};
        timespec* timeoutPtr = nullptr; // the first byte may take forever
        if (!chunk.empty()) {
            const auto left = lastByte + kReadInterval - Clock::now();
            if (left <= Clock::duration::zero()) {
                complete();
                continue;
            }
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
            timeout.tv_nsec = static_cast<long>(ns % 1000000000);
            timeoutPtr = &timeout;
        }

        pollfd fds[2] = {{s->fd, POLLIN, 0}, {s->wakeFd, POLLIN, 0}};
        const int r = ::ppoll(fds, 2, timeoutPtr, nullptr);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            lost();
            return;
        }
        if (fds[1].revents != 0)
            return; // StopComm: whatever was gathered is dropped with the open port
        if (r == 0) {
            complete();
            continue;
        }
        const short events = fds[0].revents;
        if (events == 0)
            continue;
        if (events & POLLNVAL) {
            lost();
            return;
        }

        std::uint8_t buffer[kMaxChunk];
        const ssize_t n = ::read(s->fd, buffer, kMaxChunk - chunk.size());
        if (n > 0) {
            chunk.insert(chunk.end(), buffer, buffer + n);
            lastByte = Clock::now();
            if (chunk.size() >= kMaxChunk)
                complete();
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) && !(events & (POLLHUP | POLLERR)))
            continue;
        // End of file, EIO from a pty whose master closed, an unplugged
        // adapter, or a hang-up that leaves nothing to read: reading is over.
        lost();
        return;
    }
}

void PosixSerialPort::WriteLoop(std::shared_ptr<OpenPort> s)
{
    for (;;) {
        std::vector<std::uint8_t> block;
        {
            std::unique_lock<std::mutex> lock(s->mutex);
            s->changed.wait(lock, [&] { return s->stopping || !s->queue.empty(); });
            if (s->stopping)
                return;
            block = std::move(s->queue.front());
            s->queue.pop_front();
            s->writing = true;
        }
        bool stopped = false;
        const bool ok = WriteAll(s->fd, s->wakeFd, block, stopped);
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            s->lastWrite = std::chrono::steady_clock::now();
            s->writing = false;
            if (!ok && !stopped) {
                s->writeFailed = true;
                s->queue.clear();
            }
        }
        s->changed.notify_all();
        if (stopped)
            return;
    }
}

} // namespace platform::posix
