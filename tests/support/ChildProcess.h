#pragma once
// Another program run by a test: the one way the tests, the end-to-end
// harness and the benchmarks start, feed, read, wait for and stop the
// programs they drive (Linux).
//
// A child that has ended stays unreaped until the object is destroyed: its
// process id, and its group's, cannot be handed to another process while
// this object may still signal them.
#include <sys/types.h>

#include <chrono>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// Where one of the child's standard streams goes.
struct Stream {
    enum class Kind { Inherit, Pipe, Null, File };
    Kind kind = Kind::Inherit;
    std::string path{}; // File: read for stdin; for stdout and stderr, written afresh

    static Stream Inherit() { return {}; }
    static Stream Pipe() { return {Kind::Pipe, {}}; }
    static Stream Null() { return {Kind::Null, {}}; }
    static Stream File(std::string path) { return {Kind::File, std::move(path)}; }
};

struct ChildOptions {
    // Set over the test's own environment; `unset` wins over both.
    std::map<std::string, std::string> env{};
    std::vector<std::string> unset{};
    Stream in{}, out{}, err{};
    // Its own process group, which SignalAll, Stop and the destructor reach
    // as a whole: what the child starts goes with it.
    bool ownGroup = false;
    // How long Stop waits after SIGTERM before SIGKILL; zero: SIGKILL at once.
    std::chrono::milliseconds stopGrace{0};
};

// How a child ended: its exit status, or the signal that ended it.
struct Ended {
    int code = 0;
    int signal = 0;
    // As a shell gives it: the status, or 128 + the signal.
    int Status() const { return signal != 0 ? 128 + signal : code; }
    bool operator==(const Ended&) const = default;
};
inline Ended Exited(int code) { return {code, 0}; }
inline Ended Killed(int signal) { return {0, signal}; }
std::ostream& operator<<(std::ostream& os, const Ended& ended);

enum class Output { Stdout, Stderr };

class ChildProcess {
public:
    using Ms = std::chrono::milliseconds;

    // Starts argv[0], looked up on PATH when it has no slash. Throws
    // std::system_error when it cannot: the program is missing or not
    // executable, or a stream's file cannot be opened.
    explicit ChildProcess(std::vector<std::string> argv, ChildOptions options = {});
    // Stops the child if it still runs, sweeps its group, and reaps it.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return pid_; }

    // All of `text` to its stdin. Throws std::system_error when that cannot
    // be done; a child that closed its end gives EPIPE, never a SIGPIPE that
    // would end the test.
    void Write(std::string_view text);
    void CloseStdin();

    // The next line of a piped output, without its newline, or nullopt when
    // none came within `timeout` or the stream has ended (AtEnd). A last
    // line that lacks its newline comes when the stream ends.
    std::optional<std::string> ReadLine(Output which, Ms timeout);
    // What is left of the stream up to its end, or nullopt when it has not
    // ended within `timeout` (what came meanwhile is kept for the next read).
    std::optional<std::string> ReadAll(Output which, Ms timeout);
    bool AtEnd(Output which) const;

    // How it ended, or nullopt while it still runs after `timeout` (zero:
    // only a look).
    std::optional<Ended> Wait(Ms timeout);

    // `sig` to the child alone; to its group when it has one.
    void Signal(int sig);
    void SignalAll(int sig);
    // SIGTERM to all, then SIGKILL when it has not ended after the grace
    // (SIGKILL at once without one); how it ended.
    Ended Stop();

private:
    struct Reader {
        int fd = -1;
        std::string buffer;
        bool ended = false;
    };
    using Clock = std::chrono::steady_clock;

    Reader& ReaderOf(Output which);
    const Reader& ReaderOf(Output which) const;
    // Reads what has come, waiting until `deadline` at most; false when
    // nothing came in time.
    static bool Fill(Reader& reader, Clock::time_point deadline);
    int SendTo(pid_t target, int sig) noexcept;
    std::optional<Ended> Look();
    void EndAndReap() noexcept;

    pid_t pid_ = -1;
    bool ownGroup_ = false;
    Ms stopGrace_{0};
    int in_ = -1;
    Reader out_, err_;
    std::optional<Ended> ended_;
};

} // namespace testsupport
