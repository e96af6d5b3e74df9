#pragma once
// What every test of the real programs starts from: a scratch folder for the
// ports, the state file, the dialog record, the registry and the control
// channel, and settool and companion-sim started against them.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/Harness.h"

namespace e2e {

// Host frames as receiver-sim logs them.
inline const std::string kProbe = "3A 02 C0 F8";
inline const std::string kRelease = "3A 04 F0";

class ProgramFixture : public ::testing::Test {
protected:
    TempDir dir;
    std::string ports = dir.Path() + "/ports";
    std::string state = dir.Path() + "/state";
    std::string dialogs = dir.Path() + "/dialogs";
    std::string control = dir.Path() + "/control";
    std::string registry = dir.Path() + "/registry";
    std::unique_ptr<Process> tool;
    std::vector<std::unique_ptr<Process>> companions;

    void SetUp() override
    {
        std::filesystem::create_directories(ports);
        ASSERT_EQ(mkfifo(control.c_str(), 0600), 0);
    }

    Process& StartCompanion(const std::string& title, const std::string& id,
                            std::map<std::string, std::string> env = {})
    {
        companions.push_back(std::make_unique<Process>(
            std::vector<std::string>{BinDir() + "/companion-sim", "--title", title, "--id", id}, std::move(env)));
        EXPECT_TRUE(companions.back()->WaitForStderr("ready", std::chrono::seconds(5))) << companions.back()->Stderr();
        return *companions.back();
    }

    // The probed program with the files above, on Qt's xcb platform unless
    // `env` (which adds to and overrides these) or `unset` say otherwise.
    void StartTool(const std::string& exe = ProbeProgram(), const std::map<std::string, std::string>& env = {},
                   const std::vector<std::string>& unset = {})
    {
        std::map<std::string, std::string> all{
            {"SETTOOL_PORTS", ports},       {"SETTOOL_STATE_FILE", state},     {"SETTOOL_DIALOG_RECORD", dialogs},
            {"SETTOOL_REGISTRY", registry}, {"SETTOOL_TEST_CONTROL", control}, {"QT_QPA_PLATFORM", "xcb"},
        };
        for (const auto& [k, v] : env)
            all[k] = v;
        tool = std::make_unique<Process>(std::vector<std::string>{exe}, std::move(all), unset);
    }

    // An operator action, through the probe's control channel.
    void Do(const std::string& command)
    {
        ASSERT_TRUE(SendControl(control, command)) << "settool never took the command: " << command;
    }

    State WaitFor(const std::function<bool(const State&)>& pred, Ms timeout = std::chrono::seconds(10))
    {
        return WaitForState(state, pred, timeout);
    }

    static std::function<bool(const State&)> Is(std::string control, std::string key, std::string value)
    {
        return [=](const State& s) { return Get(s, control, key) == value; };
    }

    State WaitConnected() { return WaitFor(Is("Label1", "text", "Connected"), std::chrono::seconds(15)); }
};

} // namespace e2e
