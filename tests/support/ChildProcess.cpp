#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace testsupport {

namespace {

[[noreturn]] void Fail(int error, const std::string& what)
{
    throw std::system_error(error, std::generic_category(), what);
}

void Check(int rc, const char* what)
{
    if (rc != 0)
        Fail(rc, what);
}

// Where nothing may throw (destructors, the last resort of a stop), a
// failure is still told.
void Report(int error, const char* what) noexcept
{
    std::fprintf(stderr, "ChildProcess: %s: %s\n", what, std::strerror(error));
}

void CloseFd(int fd) noexcept
{
    // Linux frees the descriptor even when close is interrupted: no retry.
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR)
        Report(errno, "close");
}

// A descriptor closed when it goes out of scope unless released, so that a
// start that fails halfway leaves none open.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.Release()) {}
    Fd& operator=(Fd&& other) noexcept
    {
        CloseFd(std::exchange(fd_, other.Release()));
        return *this;
    }
    ~Fd() { CloseFd(fd_); }
    int Get() const { return fd_; }
    int Release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

// O_CLOEXEC: no other child started meanwhile may hold an end, or the
// reader here would never see the stream end.
std::pair<Fd, Fd> MakePipe()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        Fail(errno, "pipe2");
    return {Fd(fds[0]), Fd(fds[1])};
}

void SetNonBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        Fail(errno, "fcntl O_NONBLOCK");
}

// A posix_spawn object, destroyed however the start ends.
template <typename T, int (*Init)(T*), int (*Destroy)(T*)> class SpawnObject {
public:
    SpawnObject() { Check(Init(&object_), "posix_spawn: init"); }
    ~SpawnObject()
    {
        if (const int rc = Destroy(&object_))
            Report(rc, "posix_spawn: destroy");
    }
    SpawnObject(const SpawnObject&) = delete;
    SpawnObject& operator=(const SpawnObject&) = delete;
    T* Get() { return &object_; }

private:
    T object_;
};
using FileActions =
    SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;
using SpawnAttributes = SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// Connects the child's descriptor `target` as `stream` asks. For a pipe,
// `parentEnd` gets this side's end, and `childEnd` holds the other until the
// child has its copy.
void Arrange(FileActions& actions, const Stream& stream, int target, Fd& childEnd, Fd& parentEnd)
{
    const bool input = target == STDIN_FILENO;
    switch (stream.kind) {
    case Stream::Kind::Inherit: return;
    case Stream::Kind::Pipe: {
        auto [readEnd, writeEnd] = MakePipe();
        childEnd = input ? std::move(readEnd) : std::move(writeEnd);
        parentEnd = input ? std::move(writeEnd) : std::move(readEnd);
        if (!input)
            SetNonBlocking(parentEnd.Get());
        Check(posix_spawn_file_actions_adddup2(actions.Get(), childEnd.Get(), target),
              "posix_spawn_file_actions_adddup2");
        return;
    }
    case Stream::Kind::Null:
        Check(posix_spawn_file_actions_addopen(actions.Get(), target, "/dev/null", input ? O_RDONLY : O_WRONLY, 0),
              "posix_spawn_file_actions_addopen /dev/null");
        return;
    case Stream::Kind::File:
        Check(posix_spawn_file_actions_addopen(actions.Get(), target, stream.path.c_str(),
                                               input ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC, 0600),
              "posix_spawn_file_actions_addopen");
        return;
    }
}

std::vector<std::string> Environment(const ChildOptions& options)
{
    const auto unset = [&](const std::string& name) {
        return std::find(options.unset.begin(), options.unset.end(), name) != options.unset.end();
    };
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (!options.env.count(name) && !unset(name))
            out.push_back(entry);
    }
    for (const auto& [name, value] : options.env)
        if (!unset(name))
            out.push_back(name + "=" + value);
    return out;
}

std::vector<char*> Pointers(std::vector<std::string>& strings)
{
    std::vector<char*> out;
    for (auto& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

} // namespace

std::ostream& operator<<(std::ostream& os, const Ended& ended)
{
    if (ended.signal == 0)
        return os << "exit status " << ended.code;
    os << "killed by signal " << ended.signal;
    if (const char* name = sigabbrev_np(ended.signal))
        os << " (SIG" << name << ")";
    return os;
}

ChildProcess::ChildProcess(std::vector<std::string> argv, ChildOptions options)
    : ownGroup_(options.ownGroup), stopGrace_(options.stopGrace)
{
    if (argv.empty())
        throw std::invalid_argument("ChildProcess: no program named");
    FileActions actions;
    Fd inChild, outChild, errChild, inParent, outParent, errParent;
    Arrange(actions, options.in, STDIN_FILENO, inChild, inParent);
    Arrange(actions, options.out, STDOUT_FILENO, outChild, outParent);
    Arrange(actions, options.err, STDERR_FILENO, errChild, errParent);

    // The child starts from default dispositions and an empty mask, whatever
    // the test (or whatever started the test) ignores or blocks.
    SpawnAttributes attr;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    Check(posix_spawnattr_setsigmask(attr.Get(), &none), "posix_spawnattr_setsigmask");
    Check(posix_spawnattr_setsigdefault(attr.Get(), &all), "posix_spawnattr_setsigdefault");
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (ownGroup_) {
        // posix_spawn returns once the child has exec'd, so the group exists
        // before anyone can signal it.
        flags |= POSIX_SPAWN_SETPGROUP;
        Check(posix_spawnattr_setpgroup(attr.Get(), 0), "posix_spawnattr_setpgroup");
    }
    Check(posix_spawnattr_setflags(attr.Get(), flags), "posix_spawnattr_setflags");

    std::vector<std::string> envStrings = Environment(options);
    std::vector<char*> envp = Pointers(envStrings);
    std::vector<char*> args = Pointers(argv);
    pid_t pid = -1;
    // glibc reports a failed exec here, having reaped the child itself.
    if (const int rc = posix_spawnp(&pid, args[0], actions.Get(), attr.Get(), args.data(), envp.data()))
        Fail(rc, "cannot start " + argv[0]);
    // Nothing below may throw: the child runs, and only the destructor of a
    // whole object would end it.
    pid_ = pid;
    in_ = inParent.Release();
    out_.fd = outParent.Release();
    err_.fd = errParent.Release();
}

ChildProcess::~ChildProcess()
{
    EndAndReap();
    CloseFd(in_);
    CloseFd(out_.fd);
    CloseFd(err_.fd);
}

void ChildProcess::EndAndReap() noexcept
{
    try {
        Stop();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "ChildProcess: stopping %d: %s\n", static_cast<int>(pid_), e.what());
        // Reaped by someone else: the number may be another process's now.
        if (e.code() == std::errc::no_child_process)
            return;
        SendTo(ownGroup_ ? -pid_ : pid_, SIGKILL);
    }
    // Whatever the child left behind in its group goes too. The leader is
    // not reaped yet, so the group's id still names this group only.
    if (ownGroup_)
        if (const int e = SendTo(-pid_, SIGKILL); e != 0 && e != ESRCH)
            Report(e, "kill of the child's group");
    for (;;) {
        if (::waitpid(pid_, nullptr, 0) == pid_)
            return;
        if (errno == EINTR)
            continue;
        Report(errno, "waitpid");
        return;
    }
}

int ChildProcess::SendTo(pid_t target, int sig) noexcept { return ::kill(target, sig) == 0 ? 0 : errno; }

void ChildProcess::Signal(int sig)
{
    if (const int e = SendTo(pid_, sig))
        Fail(e, "kill");
}

void ChildProcess::SignalAll(int sig)
{
    if (const int e = SendTo(ownGroup_ ? -pid_ : pid_, sig))
        Fail(e, "kill");
}

Ended ChildProcess::Stop()
{
    const pid_t target = ownGroup_ ? -pid_ : pid_;
    // ESRCH: it has just ended, which the next look tells.
    if (!Look() && stopGrace_.count() > 0) {
        if (const int e = SendTo(target, SIGTERM); e != 0 && e != ESRCH)
            Fail(e, "kill SIGTERM");
        Wait(stopGrace_);
    }
    if (!Look()) {
        if (const int e = SendTo(target, SIGKILL); e != 0 && e != ESRCH)
            Fail(e, "kill SIGKILL");
        while (!Wait(Ms(1000))) {
        }
    }
    return *ended_;
}

std::optional<Ended> ChildProcess::Look()
{
    if (ended_)
        return ended_;
    siginfo_t info{};
    // WNOWAIT: seen, not reaped (see the header).
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        if (errno != EINTR)
            Fail(errno, "waitid");
    if (info.si_pid != pid_)
        return std::nullopt;
    ended_ = info.si_code == CLD_EXITED ? Exited(info.si_status) : Killed(info.si_status);
    return ended_;
}

std::optional<Ended> ChildProcess::Wait(Ms timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (auto ended = Look())
            return ended;
        const auto now = Clock::now();
        if (now >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, Ms(5)));
    }
}

void ChildProcess::Write(std::string_view text)
{
    if (in_ < 0)
        throw std::logic_error("ChildProcess: its stdin is no pipe, or was closed");
    // SIGPIPE stays blocked while writing; one this write raised is taken
    // back before the mask is restored, so that EPIPE is all that is left.
    sigset_t pipeOnly, old, pending;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    Check(pthread_sigmask(SIG_BLOCK, &pipeOnly, &old), "pthread_sigmask");
    int error = 0;
    bool wasPending = false;
    if (::sigpending(&pending) != 0) {
        error = errno;
    } else {
        wasPending = sigismember(&pending, SIGPIPE) == 1;
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
            if (n >= 0)
                done += static_cast<std::size_t>(n);
            else if (errno != EINTR) {
                error = errno;
                break;
            }
        }
    }
    if (error == EPIPE && !wasPending) {
        const timespec now{};
        while (::sigtimedwait(&pipeOnly, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    Check(pthread_sigmask(SIG_SETMASK, &old, nullptr), "pthread_sigmask");
    if (error != 0)
        Fail(error, "write to the child's stdin");
}

void ChildProcess::CloseStdin() { CloseFd(std::exchange(in_, -1)); }

ChildProcess::Reader& ChildProcess::ReaderOf(Output which)
{
    return const_cast<Reader&>(std::as_const(*this).ReaderOf(which));
}

const ChildProcess::Reader& ChildProcess::ReaderOf(Output which) const
{
    const Reader& reader = which == Output::Stdout ? out_ : err_;
    if (reader.fd < 0)
        throw std::logic_error(which == Output::Stdout ? "ChildProcess: its stdout is no pipe"
                                                       : "ChildProcess: its stderr is no pipe");
    return reader;
}

bool ChildProcess::Fill(Reader& reader, Clock::time_point deadline)
{
    for (;;) {
        const auto left = std::chrono::ceil<Ms>(deadline - Clock::now()).count();
        pollfd p{reader.fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 0, INT_MAX)));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            Fail(errno, "poll");
        }
        if (ready == 0)
            return false;
        char chunk[4096];
        const ssize_t n = ::read(reader.fd, chunk, sizeof chunk);
        if (n > 0) {
            reader.buffer.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
        if (n == 0) {
            reader.ended = true;
            return true;
        }
        if (errno != EINTR && errno != EAGAIN)
            Fail(errno, "read");
    }
}

std::optional<std::string> ChildProcess::ReadLine(Output which, Ms timeout)
{
    Reader& reader = ReaderOf(which);
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (const auto nl = reader.buffer.find('\n'); nl != std::string::npos) {
            std::string line = reader.buffer.substr(0, nl);
            reader.buffer.erase(0, nl + 1);
            return line;
        }
        if (reader.ended)
            return reader.buffer.empty() ? std::nullopt : std::optional(std::exchange(reader.buffer, {}));
        if (!Fill(reader, deadline))
            return std::nullopt;
    }
}

std::optional<std::string> ChildProcess::ReadAll(Output which, Ms timeout)
{
    Reader& reader = ReaderOf(which);
    const auto deadline = Clock::now() + timeout;
    while (!reader.ended)
        if (!Fill(reader, deadline))
            return std::nullopt;
    return std::exchange(reader.buffer, {});
}

bool ChildProcess::AtEnd(Output which) const
{
    const Reader& reader = ReaderOf(which);
    return reader.ended && reader.buffer.empty();
}

} // namespace testsupport
