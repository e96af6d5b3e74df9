// settool in a desktop session: one copy a session, whose window a second
// start brings back, and its notification icon in a tray of the tests' own
// (tray-host), which may start after it.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/ProgramFixture.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;

const std::string kDash = " \xE2\x80\x94 ";

// The windows on the display with the program's caption.
int WindowsNamed(const std::string& caption)
{
    testsupport::ChildProcess search({"xdotool", "search", "--name", "^" + caption + "$"},
                                     {.out = testsupport::Stream::Pipe(), .err = testsupport::Stream::Null()});
    const auto found = search.ReadAll(testsupport::Output::Stdout, 10s);
    if (!found || !search.Wait(10s))
        return -1;
    return static_cast<int>(std::count(found->begin(), found->end(), '\n'));
}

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

TEST_F(Session, SecondStartBringsTheRunningWindowForwardAndEnds)
{
    StartSim();
    StartTool(ProbeProgram(), OneCopy());
    WaitConnected();
    ASSERT_TRUE(sim->WaitForLine(kProbe, 1s));
    struct Case {
        const char* what;
        const char* action; // what the operator did to the first window
    };
    const Case cases[] = {{"shown", nullptr}, {"hidden", "hide"}, {"minimised", "minimize"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.action) {
            Do(c.action);
            ASSERT_EQ(Get(WaitFor(Is("MainForm", "shown", "0")), "MainForm", "shown"), "0");
        }
        auto second = StartAgain();
        EXPECT_EQ(second->Wait(10s), 0) << second->Stderr();
        EXPECT_EQ(second->Stderr(), "");
        const auto s = WaitFor([](const State& st) {
            return Get(st, "MainForm", "shown") == "1" && Get(st, "Desk", "active") == "MainForm";
        });
        EXPECT_EQ(Get(s, "MainForm", "visible"), "1");
        EXPECT_EQ(Get(s, "MainForm", "shown"), "1");
        EXPECT_EQ(Get(s, "Desk", "active"), "MainForm");
        // The second made no window, so nothing of it reached the port.
        EXPECT_FALSE(std::filesystem::exists(state + "2"));
        EXPECT_EQ(WindowsNamed("RF Host/Handset Setting"), 1);
        EXPECT_EQ(Get(s, "Label1", "text"), "Connected");
    }
    EXPECT_EQ(sim->WaitForLine(kProbe, 0ms), std::nullopt) << "the receiver was probed again";

    // Once the first has ended, the next start is a first copy itself.
    Do("close");
    ASSERT_EQ(tool->Wait(10s), 0) << tool->Stderr();
    std::filesystem::remove(state);
    StartTool(ProbeProgram(), OneCopy());
    EXPECT_EQ(Get(WaitConnected(), "Label1", "text"), "Connected") << tool->Stderr();
}

// A copy that crashed leaves its socket behind: the next start replaces it.
TEST_F(Session, CopyThatCrashedDoesNotHoldTheNextStartBack)
{
    StartTool(ProbeProgram(), OneCopy());
    ASSERT_EQ(Get(WaitFor(Is("MainForm", "shown", "1")), "MainForm", "shown"), "1");
    tool->Signal(SIGKILL);
    ASSERT_EQ(tool->Wait(5s), 128 + SIGKILL);
    bool leftBehind = false;
    for (const auto& entry : std::filesystem::directory_iterator(runtime + "/settool"))
        leftBehind = leftBehind || entry.is_socket();
    ASSERT_TRUE(leftBehind) << "no socket left to test with";

    std::filesystem::remove(state);
    StartTool(ProbeProgram(), OneCopy());
    EXPECT_EQ(Get(WaitFor(Is("MainForm", "shown", "1")), "MainForm", "shown"), "1") << tool->Stderr();
    auto second = StartAgain();
    EXPECT_EQ(second->Wait(10s), 0) << second->Stderr();
    EXPECT_FALSE(std::filesystem::exists(state + "2"));
}

// The product itself, which carries no probe, keeps to one copy too.
TEST_F(Session, ProductKeepsToOneCopy)
{
    Process first({BinDir() + "/settool"},
                  {{"SETTOOL_PORTS", ports},
                   {"SETTOOL_REGISTRY", registry},
                   {"XDG_RUNTIME_DIR", runtime},
                   {"QT_QPA_PLATFORM", "xcb"}});
    for (int i = 0; i < 500 && WindowsNamed("RF Host/Handset Setting") < 1; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(WindowsNamed("RF Host/Handset Setting"), 1) << first.Stderr();
    auto second = StartAgain(BinDir() + "/settool");
    EXPECT_EQ(second->Wait(10s), 0) << second->Stderr();
    EXPECT_EQ(WindowsNamed("RF Host/Handset Setting"), 1);
    EXPECT_FALSE(first.Wait(0ms)) << "the first copy ended";
}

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
