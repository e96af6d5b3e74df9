/*
 * Runs programs as child processes and gives tests the means to steer and observe them. Commands
 * go in through a FIFO, and the resulting control values come back through a tab-separated state
 * file that is polled until a condition holds. A child's stdout is consumed line by line, so a
 * line once read is not found again, while its stderr goes to a file that can be searched from the
 * start at any time. The waits give up at a deadline and leave it to the caller to check what came
 * back.
 */
#include "tests/e2e/Harness.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/AppTitle.h"

namespace e2e {

namespace {

// Turns \n and \t into a line feed and a tab; any other escaped character stands for itself, so a
// doubled backslash becomes one. A lone backslash at the end is kept.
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

// child_ is built from errPath_, and errPath_ from errDir_, so the class must declare them in that
// order: members are initialised in order of declaration, not as listed here.
Process::Process(std::vector<std::string> argv, std::map<std::string, std::string> env,
                 const std::vector<std::string>& unset)
    : errPath_(errDir_.Path() + "/stderr"),
      child_(std::move(argv), {.env = std::move(env),
                               .unset = unset,
                               .in = testsupport::Stream::Pipe(),
                               .out = testsupport::Stream::Pipe(),
                               .err = testsupport::Stream::File(errPath_),
                               .ownGroup = true,
                               .stopGrace = Ms(3000)})
{
}

std::optional<std::string> Process::ReadLine(Ms timeout)
{
    auto line = child_.ReadLine(testsupport::Output::Stdout, timeout);
    if (line)
        lines_.push_back(*line);
    return line;
}

std::optional<std::string> Process::WaitForLine(const std::string& substring, Ms timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // The timeout covers the whole search, not each line: if unrelated lines used up 3 s of 5
        // s, the next read gets 2 s.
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

std::optional<int> Process::Wait(Ms timeout)
{
    const auto ended = child_.Wait(timeout);
    return ended ? std::optional(ended->Status()) : std::nullopt;
}

// A file that cannot be opened gives no state, while an empty one gives an empty state. Values are
// unescaped only after the split, so an escaped tab cannot break a field apart.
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

// On timeout this returns the last state read, or an empty one, even though pred refused it.
// Callers must therefore check the result themselves.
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

// A missing control or key yields a marker such as "<no Edit7>", so a failed comparison says what
// was absent.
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

// Adds up the part after the slash, so "7/2" counts 2. One cell that cannot be read makes the
// whole result -1 rather than a total that is too low.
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

bool SendControl(const std::string& fifo, const std::string& command)
{
    int fd = -1;
    for (int i = 0; i < 500 && fd < 0; ++i) {
        // Opening a FIFO for writing without blocking fails until a reader has it open, hence up
        // to 500 tries 10 ms apart, about 5 s.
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
    // With the error code, a process that is gone gives an empty listing and so false, not an
    // exception.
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
    // A variable that is set but empty counts as not set.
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
