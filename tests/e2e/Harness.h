#pragma once
// Runs the real programs side by side: settool, receiver-sim and
// companion-sim, each a child process with its output read line by line.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace e2e {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

// A scratch folder removed at the end.
using testsupport::TempDir;

class Process {
public:
    // Starts `argv[0]` in a process group of its own with the extra
    // environment, less the variables named in `unset`; stdin and stdout are
    // pipes, stderr goes to a file (read with Stderr()). Destroyed while it
    // runs, its group gets SIGTERM, and SIGKILL three seconds later.
    Process(std::vector<std::string> argv, std::map<std::string, std::string> env = {},
            const std::vector<std::string>& unset = {});

    // Next complete stdout line, waiting at most `timeout`.
    std::optional<std::string> ReadLine(Ms timeout);
    // Waits until a stdout line satisfies `match`; lines read meanwhile are kept in Lines().
    std::optional<std::string> WaitForLine(const std::string& substring, Ms timeout);
    const std::vector<std::string>& Lines() const { return lines_; }
    bool WaitForStderr(const std::string& substring, Ms timeout) const;
    std::string Stderr() const;

    void Write(const std::string& text) { child_.Write(text); }
    void CloseStdin() { child_.CloseStdin(); }
    void Signal(int sig) { child_.Signal(sig); }
    // Exit status (128 + the signal that ended it), or nullopt when it is
    // still running after `timeout`.
    std::optional<int> Wait(Ms timeout);
    int Pid() const { return child_.Pid(); }

private:
    // Before the child: the file outlives it, and is removed after it.
    TempDir errDir_;
    std::string errPath_;
    testsupport::ChildProcess child_;
    std::vector<std::string> lines_;
};

// The settool state file: control name -> key -> value.
using State = std::map<std::string, std::map<std::string, std::string>>;
std::optional<State> ReadState(const std::string& path);
// Polls the state file until `pred` holds or `timeout` passes; the last state read.
State WaitForState(const std::string& path, const std::function<bool(const State&)>& pred, Ms timeout);
std::string Get(const State& s, const std::string& control, const std::string& key);
// A whole decimal number as the state text writes it, or -1.
int Number(const std::string& text);
// Presses counted on the 50 Lab Test cells ("7/2" is handset 7, two
// presses); -1 when a cell does not read so.
long CountedPresses(const State& s);

using testsupport::ReadFile;
// Writes one operator action to settool's test control FIFO, waiting up to
// five seconds for the program to open it. False when it never did or the
// line could not be written whole.
bool SendControl(const std::string& fifo, const std::string& command);
// What /proc tells of a running program: its resident memory in KiB (-1
// once it is gone), and whether it has `device` open.
long VmRssKb(int pid);
bool HasOpen(int pid, const std::string& device);
// The pseudo-terminal a receiver-sim plays on, from its "ready COMn <path>" line.
std::string DeviceOf(const Process& sim);

std::string BinDir(); // where this build put settool and the simulators
// The program the tests read and drive: settool-probe, or the settool of an
// older build (SETTOOL_BENCH_BIN_DIR, for a benchmark) that still carried
// the probe itself.
std::string ProbeProgram();
// Its file name, and the title its window takes from it.
std::string ProbeName();
std::string ProbeTitle();

} // namespace e2e
