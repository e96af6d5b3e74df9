// The real settool on a Wayland desktop as a new user meets it: a desktop
// other than GNOME, Qt's Wayland plugin installed, XWayland beside it, and
// the companions on XWayland. A headless Weston plays the desktop.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/ProgramFixture.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;

const char* const kNoXLine = "companion programs will not be reached";

std::string FindProgram(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0)
            return dir + "/" + name;
    return {};
}

// One headless Weston with XWayland for all the tests here. Its X server
// starts on the first X client; the display it will be on is in its log.
struct Weston {
    TempDir runtime; // XDG_RUNTIME_DIR: Wayland wants it private
    std::unique_ptr<Process> process;
    std::string display; // ":N", XWayland's
    std::string failure; // why it could not start

    Weston()
    {
        const std::string exe = FindProgram("weston");
        if (exe.empty()) {
            failure = "weston is not installed (apt-get install weston xwayland qt6-wayland)";
            return;
        }
        ::chmod(runtime.Path().c_str(), 0700);
        // XWayland's listening socket goes here; an X server usually made it.
        if (::mkdir("/tmp/.X11-unix", 01777) == 0)
            ::chmod("/tmp/.X11-unix", 01777);
        const std::string log = runtime.Path() + "/weston.log";
        process =
            std::make_unique<Process>(std::vector<std::string>{exe, "--backend=headless-backend.so", "--xwayland",
                                                               "--socket=wayland-e2e", "--idle-time=0", "--log=" + log},
                                      std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", runtime.Path()}},
                                      std::vector<std::string>{"WAYLAND_DISPLAY", "WAYLAND_SOCKET", "DISPLAY"});
        const std::regex listening("xserver listening on display (:[0-9]+)");
        for (int i = 0; i < 200 && display.empty(); ++i) {
            std::smatch m;
            const std::string text = ReadFile(log);
            if (std::regex_search(text, m, listening))
                display = m[1];
            else if (process->Wait(50ms))
                break; // it ended
        }
        if (display.empty())
            failure = "weston did not start with XWayland: " + ReadFile(log).substr(0, 2000) + process->Stderr();
    }

    // What a Wayland session gives its programs.
    std::map<std::string, std::string> Session() const
    {
        return {{"XDG_SESSION_TYPE", "wayland"},
                {"XDG_CURRENT_DESKTOP", "KDE"},
                {"XDG_RUNTIME_DIR", runtime.Path()},
                {"WAYLAND_DISPLAY", "wayland-e2e"},
                {"DISPLAY", display}};
    }
};

class WaylandDesktop : public ProgramFixture {
protected:
    static inline std::unique_ptr<Weston> weston;
    std::unique_ptr<Process> sim;

    static void SetUpTestSuite() { weston = std::make_unique<Weston>(); }
    static void TearDownTestSuite() { weston.reset(); }

    void SetUp() override
    {
        ProgramFixture::SetUp();
        if (!weston->failure.empty())
            GTEST_SKIP() << "no Wayland desktop to test on: " << weston->failure;
    }
    void TearDown() override
    {
        tool.reset();
        companions.clear();
        sim.reset();
    }
    // The user did not choose a Qt platform: Qt's own choice would be Wayland.
    void StartToolOnTheDesktop(std::map<std::string, std::string> env)
    {
        StartTool(ProbeProgram(), env, {"QT_QPA_PLATFORM"});
    }
};

TEST_F(WaylandDesktop, CompanionsOnXWaylandHearTheConnectedProgram)
{
    auto& companion = StartCompanion("Drelmox", "77", weston->Session());
    sim =
        std::make_unique<Process>(std::vector<std::string>{BinDir() + "/receiver-sim", "--port", "3", "--dir", ports});
    ASSERT_TRUE(sim->WaitForStderr("ready", 5s)) << sim->Stderr();
    StartToolOnTheDesktop(weston->Session());
    EXPECT_EQ(Get(WaitConnected(), "Label1", "text"), "Connected") << tool->Stderr();
    EXPECT_TRUE(companion.WaitForLine("3003 3003", 5s)) << tool->Stderr();
    EXPECT_EQ(tool->Stderr().find(kNoXLine), std::string::npos) << tool->Stderr();
}

TEST_F(WaylandDesktop, WithoutAnXServerOneLineSaysCompanionsAreLostAndTheWindowStillComes)
{
    // A display number nobody serves.
    int unused = 4999;
    while (::access(("/tmp/.X" + std::to_string(unused) + "-lock").c_str(), F_OK) == 0)
        --unused;
    struct Case {
        const char* name;
        std::optional<std::string> display;
        std::string why;
    } cases[] = {
        {"no DISPLAY", std::nullopt, "DISPLAY is not set"},
        {"a display nobody serves", ":" + std::to_string(unused),
         "the X server :" + std::to_string(unused) + " cannot be reached"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto env = weston->Session();
        if (c.display)
            env["DISPLAY"] = *c.display;
        else
            env.erase("DISPLAY");
        std::filesystem::remove(state);
        std::vector<std::string> unset{"QT_QPA_PLATFORM"};
        if (!c.display)
            unset.push_back("DISPLAY");
        StartTool(ProbeProgram(), env, unset);
        // The window comes all the same (on Wayland), and one line says why
        // no companion will hear from it.
        const State s = WaitFor(Is("MainForm", "visible", "1"));
        const std::string said = tool->Stderr();
        EXPECT_EQ(Get(s, "MainForm", "visible"), "1") << said;
        EXPECT_NE(said.find("settool: no X server (" + c.why + "): " + kNoXLine + "\n"), std::string::npos) << said;
        std::size_t lines = 0;
        for (std::size_t at = said.find(kNoXLine); at != std::string::npos; at = said.find(kNoXLine, at + 1))
            ++lines;
        EXPECT_EQ(lines, 1u) << said;
        tool.reset();
    }
}

} // namespace
