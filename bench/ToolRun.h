#pragma once
// One run of the probed program against receiver-sim, for the benchmarks
// that watch it from outside: a scratch folder for the ports, the state
// file, the box record, the registry and the control channel.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/Harness.h"

namespace bench {

using namespace e2e;
using namespace std::chrono_literals;

struct ToolRun {
    TempDir dir;
    std::string ports = dir.Path() + "/ports";
    std::string state = dir.Path() + "/state";
    std::string dialogs = dir.Path() + "/dialogs";
    std::string control = dir.Path() + "/control";

    ToolRun()
    {
        std::filesystem::create_directories(ports);
        ::mkfifo(control.c_str(), 0600);
    }
    std::unique_ptr<Process> Tool()
    {
        return std::make_unique<Process>(std::vector<std::string>{ProbeProgram()},
                                         std::map<std::string, std::string>{{"SETTOOL_PORTS", ports},
                                                                            {"SETTOOL_STATE_FILE", state},
                                                                            {"SETTOOL_DIALOG_RECORD", dialogs},
                                                                            {"SETTOOL_REGISTRY", dir.Path() + "/registry"},
                                                                            {"SETTOOL_TEST_CONTROL", control},
                                                                            {"QT_QPA_PLATFORM", "xcb"}});
    }
    std::unique_ptr<Process> Sim(int port, std::vector<std::string> extra)
    {
        std::vector<std::string> argv{BinDir() + "/receiver-sim", "--port", std::to_string(port), "--dir", ports};
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto p = std::make_unique<Process>(argv);
        p->WaitForStderr("ready", 5s);
        return p;
    }
    void Do(const std::string& command) { SendControl(control, command); }
    // Polls the state file every millisecond until `control` shows `text`;
    // `when` gets the moment it was seen.
    bool WaitFor(const std::string& control, const std::string& text, Ms timeout, Clock::time_point* when = nullptr)
    {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            if (const auto s = ReadState(state); s && Get(*s, control, "text") == text) {
                if (when)
                    *when = Clock::now();
                return true;
            }
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    bool WaitConnected(Ms timeout, Clock::time_point* when = nullptr) { return WaitFor("Label1", "Connected", timeout, when); }
};

} // namespace bench
