#include "tests/e2e/Harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/AppTitle.h"

extern char** environ;

namespace e2e {

namespace {

std::string Unescape(const std::string& v)
{
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) {
            const char c = v[++i];
            out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
        } else {
            out += v[i];
        }
    }
    return out;
}

} // namespace

Process::Process(std::vector<std::string> argv, std::map<std::string, std::string> env,
                 const std::vector<std::string>& unset)
{
    int inPipe[2], outPipe[2];
    if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    char errTemplate[] = "/tmp/e2e-stderr-XXXXXX";
    const int errFd = mkstemp(errTemplate);
    if (errFd < 0)
        throw std::runtime_error("mkstemp failed");
    errPath_ = errTemplate;

    for (const std::string& name : unset)
        env.erase(name);
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
        const std::string kv = *e;
        const auto name = kv.substr(0, kv.find('='));
        if (!env.count(name) && std::find(unset.begin(), unset.end(), name) == unset.end())
            envStrings.push_back(kv);
    }
    for (const auto& [k, v] : env)
        envStrings.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& s : envStrings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, errFd, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    const int rc = posix_spawn(&pid_, args[0], &fa, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(inPipe[0]);
    close(outPipe[1]);
    close(errFd);
    if (rc != 0)
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    in_ = inPipe[1];
    out_ = outPipe[0];
    fcntl(out_, F_SETFL, O_NONBLOCK);
}

Process::~Process()
{
    if (!exited_) {
        kill(-pid_, SIGTERM);
        if (!Wait(Ms(3000))) {
            kill(-pid_, SIGKILL);
            Wait(Ms(3000));
        }
    }
    if (in_ >= 0)
        close(in_);
    if (out_ >= 0)
        close(out_);
    unlink(errPath_.c_str());
}

std::optional<std::string> Process::ReadLine(Ms timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            lines_.push_back(line);
            return line;
        }
        const auto left = std::chrono::duration_cast<Ms>(deadline - Clock::now()).count();
        if (left <= 0)
            return std::nullopt;
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        char buf[4096];
        const ssize_t n = read(out_, buf, sizeof buf);
        if (n > 0)
            buffer_.append(buf, static_cast<std::size_t>(n));
        else if (n == 0)
            return std::nullopt; // closed
    }
}

std::optional<std::string> Process::WaitForLine(const std::string& substring, Ms timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<Ms>(deadline - Clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        const auto line = ReadLine(left);
        if (!line)
            return std::nullopt;
        if (line->find(substring) != std::string::npos)
            return line;
    }
}

std::string Process::Stderr() const { return ReadFile(errPath_); }

bool Process::WaitForStderr(const std::string& substring, Ms timeout) const
{
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (Stderr().find(substring) != std::string::npos)
            return true;
        std::this_thread::sleep_for(Ms(20));
    }
    return false;
}

void Process::Write(const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(in_, text.data() + done, text.size() - done);
        if (n <= 0)
            throw std::runtime_error("write to child failed");
        done += static_cast<std::size_t>(n);
    }
}

void Process::CloseStdin()
{
    if (in_ >= 0)
        close(in_);
    in_ = -1;
}

void Process::Signal(int sig) { kill(pid_, sig); }

std::optional<int> Process::Wait(Ms timeout)
{
    if (exited_)
        return status_;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int st = 0;
        const pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            exited_ = true;
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        if (Clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(Ms(10));
    }
}

std::optional<State> ReadState(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        return std::nullopt;
    State s;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name, field;
        if (!std::getline(fields, name, '\t'))
            continue;
        auto& control = s[name];
        while (std::getline(fields, field, '\t')) {
            const auto eq = field.find('=');
            if (eq != std::string::npos)
                control[field.substr(0, eq)] = Unescape(field.substr(eq + 1));
        }
    }
    return s;
}

State WaitForState(const std::string& path, const std::function<bool(const State&)>& pred, Ms timeout)
{
    const auto deadline = Clock::now() + timeout;
    State last;
    for (;;) {
        if (auto s = ReadState(path)) {
            last = *s;
            if (pred(last))
                return last;
        }
        if (Clock::now() >= deadline)
            return last;
        std::this_thread::sleep_for(Ms(20));
    }
}

std::string Get(const State& s, const std::string& control, const std::string& key)
{
    const auto c = s.find(control);
    if (c == s.end())
        return "<no " + control + ">";
    const auto k = c->second.find(key);
    return k == c->second.end() ? "<no " + key + ">" : k->second;
}

int Number(const std::string& text)
{
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    return end != text.c_str() && *end == '\0' ? static_cast<int>(v) : -1;
}

long CountedPresses(const State& s)
{
    long total = 0;
    for (int n = 1; n <= 50; ++n) {
        const std::string text = Get(s, "Label" + std::to_string(n + 11), "text");
        const auto slash = text.find('/');
        const int count = slash == std::string::npos ? -1 : Number(text.substr(slash + 1));
        if (count < 0)
            return -1;
        total += count;
    }
    return total;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool SendControl(const std::string& fifo, const std::string& command)
{
    int fd = -1;
    for (int i = 0; i < 500 && fd < 0; ++i) {
        fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0)
            std::this_thread::sleep_for(Ms(10));
    }
    if (fd < 0)
        return false;
    const std::string line = command + "\n";
    const bool whole = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    close(fd);
    return whole;
}

long VmRssKb(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

bool HasOpen(int pid, const std::string& device)
{
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code linkError;
        if (std::filesystem::read_symlink(fd.path(), linkError).string() == device)
            return true;
    }
    return false;
}

std::string DeviceOf(const Process& sim)
{
    std::istringstream in(sim.Stderr());
    for (std::string line; std::getline(in, line);)
        if (line.rfind("ready COM", 0) == 0)
            return line.substr(line.find(' ', 6) + 1);
    return {};
}

std::string BinDir() { return SETTOOL_BIN_DIR; }

std::string ProbeProgram()
{
    // A benchmark may measure another build's program against this build's
    // simulators, whose commands an older one may not know.
    std::string dir = SETTOOL_BIN_DIR;
    if (const char* other = std::getenv("SETTOOL_BENCH_BIN_DIR"); other && *other)
        dir = other;
    const std::string probe = dir + "/settool-probe";
    return ::access(probe.c_str(), X_OK) == 0 ? probe : dir + "/settool";
}

std::string ProbeName()
{
    const std::string program = ProbeProgram();
    return program.substr(program.find_last_of('/') + 1);
}

std::string ProbeTitle() { return platform::ApplicationTitleFromExe(ProbeProgram()); }

} // namespace e2e
