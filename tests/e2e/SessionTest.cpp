// settool in a desktop session: one copy a session, whose window a second
// start brings back, and its notification icon in a tray of the tests' own
// (tray-host), which may start after it.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/ProgramFixture.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;

const std::string kProbe = "3A 02 C0 F8";
const std::string kRelease = "3A 04 F0";
const std::string kDash = " \xE2\x80\x94 ";

class Session : public ProgramFixture {
protected:
    std::unique_ptr<Process> sim;
    std::unique_ptr<Process> trayHost;
    // The session's runtime folder, private as the system makes it.
    std::string runtime = dir.Path() + "/run";

    void SetUp() override
    {
        ProgramFixture::SetUp();
        ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    }
    void TearDown() override
    {
        tool.reset();
        sim.reset();
        trayHost.reset();
    }

    void StartSim()
    {
        sim = std::make_unique<Process>(
            std::vector<std::string>{BinDir() + "/receiver-sim", "--port", "3", "--dir", ports, "--no-handshake"});
        ASSERT_TRUE(sim->WaitForStderr("ready", 5s)) << sim->Stderr();
    }
    void StartTrayHost()
    {
        trayHost = std::make_unique<Process>(std::vector<std::string>{BinDir() + "/tray-host"});
        ASSERT_TRUE(trayHost->WaitForStderr("ready", 5s)) << trayHost->Stderr();
    }
    // The test build keeps to one copy only when asked to.
    std::map<std::string, std::string> OneCopy() const
    {
        return {{"SETTOOL_ONE_COPY", "1"}, {"XDG_RUNTIME_DIR", runtime}};
    }
    // A second start, with files of its own: it must end at once.
    std::unique_ptr<Process> StartAgain(const std::string& exe = ProbeProgram())
    {
        auto env = OneCopy();
        env.insert({{"SETTOOL_PORTS", ports},
                    {"SETTOOL_REGISTRY", registry},
                    {"SETTOOL_STATE_FILE", state + "2"},
                    {"SETTOOL_DIALOG_RECORD", dialogs + "2"},
                    {"QT_QPA_PLATFORM", "xcb"}});
        return std::make_unique<Process>(std::vector<std::string>{exe}, env);
    }
};

// A panel that starts after the program (late at login) still gets its icon,
// and the icon says whether a receiver is connected, and on which port.
TEST_F(Session, NotificationIconComesWithATrayThatStartsLaterAndTellsTheState)
{
    StartSim();
    StartTool();
    auto s = WaitConnected();
    EXPECT_EQ(Get(s, "MainForm", "tray"), "0");
    StartTrayHost();
    EXPECT_TRUE(trayHost->WaitForLine("dock ", 10s)) << tool->Stderr();
    s = WaitFor(Is("MainForm", "tray", "1"));
    EXPECT_EQ(Get(s, "MainForm", "tray"), "1");
    EXPECT_EQ(Get(s, "MainForm", "trayTip"), "RF Host/Handset Setting" + kDash + "connected on COM3");
    EXPECT_EQ(Get(s, "MainForm", "trayDot"), "#008000");

    sim->Write("hangup\n");
    s = WaitFor(Is("Label1", "text", "Disconnect"));
    EXPECT_EQ(Get(s, "MainForm", "trayTip"), "RF Host/Handset Setting" + kDash + "not connected");
    EXPECT_EQ(Get(s, "MainForm", "trayDot"), "#ff0000");
}

TEST_F(Session, NotificationMenuHidesShowsReConnectsAndQuitsReleasingTheReceiver)
{
    StartTrayHost();
    StartSim();
    StartTool();
    WaitConnected();
    ASSERT_EQ(Get(WaitFor(Is("MainForm", "tray", "1")), "MainForm", "tray"), "1");
    ASSERT_TRUE(sim->WaitForLine(kProbe, 5s));

    Do("traymenu Hide");
    EXPECT_EQ(Get(WaitFor(Is("MainForm", "visible", "0")), "MainForm", "shown"), "0");
    Do("traymenu Show");
    EXPECT_EQ(Get(WaitFor(Is("MainForm", "shown", "1")), "MainForm", "visible"), "1");

    Do("traymenu ReConnect");
    EXPECT_TRUE(sim->WaitForLine(kRelease, 5s));
    EXPECT_TRUE(sim->WaitForLine(kProbe, 10s));
    EXPECT_EQ(Get(WaitConnected(), "Label1", "text"), "Connected");

    // As the window's close: both Release frames, then the end.
    Do("traymenu Quit");
    EXPECT_EQ(tool->Wait(10s), 0) << tool->Stderr();
    const auto r1 = sim->WaitForLine(kRelease, 2s);
    const auto r2 = sim->WaitForLine(kRelease, 2s);
    EXPECT_TRUE(r1 && r2);
    EXPECT_EQ(ReadFile(dialogs), "");
}

} // namespace
