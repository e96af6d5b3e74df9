// companion-sim seen from outside, as the settings tool sees it: through the
// link message and the sim's own stdin/stdout/stderr.
#include "platform/linux/x11/XcbCompanionMessaging.h"
#include "XTestSupport.h"
#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using platform::MessageId;
using platform::x11::XcbCompanionMessaging;

namespace {

// The fixture registers this name and compares incoming ids with the result, so an announcement is
// recorded only if the sim uses exactly the same text.
const char* const kLinkName = "ZUV - Zuvorant 2006/01 (KVR)";
// Limits each single wait, not a whole test: PrintedUntil, for one, grants it anew for every line
// it reads.
constexpr auto kTimeout = std::chrono::seconds(5);

// The sim as a child process with its standard streams on pipes, or stdin
// from /dev/null.
class Sim : public testsupport::ChildProcess {
public:
    // With stdinFromDevNull the sim's first read finds end of file at once, while a pipe stays
    // open until CloseStdin.
    Sim(const std::string& program, const std::vector<std::string>& args, bool stdinFromDevNull = false)
        : ChildProcess(Argv(program, args),
                       {.in = stdinFromDevNull ? testsupport::Stream::Null() : testsupport::Stream::Pipe(),
                        .out = testsupport::Stream::Pipe(),
                        .err = testsupport::Stream::Pipe()})
    {
    }

    std::optional<std::string> OutLine() { return ReadLine(testsupport::Output::Stdout, kTimeout); }
    std::optional<std::string> ErrLine() { return ReadLine(testsupport::Output::Stderr, kTimeout); }

    // Exit status, or nullopt when it did not end in time.
    std::optional<int> Wait()
    {
        // The qualified call is needed because this Wait hides the base's.
        const auto ended = ChildProcess::Wait(kTimeout);
        return ended ? std::optional(ended->Status()) : std::nullopt;
    }

private:
    static std::vector<std::string> Argv(const std::string& program, const std::vector<std::string>& args)
    {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
};

// The types matter: ids such as 4000000000 need the unsigned field, and codes such as -3003 the
// signed one. The sim's own announcements carry its id with 3001 when it starts and 3002 when it
// leaves.
struct Received {
    std::uint32_t wParam;
    std::int32_t lParam;
    bool operator==(const Received&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and prints the two numbers in a failure
// instead of raw bytes.
void PrintTo(const Received& r, std::ostream* os) { *os << "{" << r.wParam << ", " << r.lParam << "}"; }

// The settings tool's side: a link window that records the link messages.
class CompanionSimTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on with a
        // null tool.
        ASSERT_TRUE(conn.Ok()) << "no X display to connect to (run under xvfb-run -s -noreset)";
        tool = std::make_unique<XcbCompanionMessaging>(conn.get(), conn.ScreenNumber(), "Settool");
        link = tool->RegisterWindowMessage(kLinkName);
        // Messages are kept in order of arrival and duplicates stay, which the exact comparison
        // after the flood depends on. Messages with another id are dropped.
        tool->SetAppMessageHook([this](MessageId m, std::uint32_t w, std::int32_t l) {
            if (m == link)
                seen.push_back({w, l});
        });
    }

    // Pumps the link first, then tests the condition, then the clock, so the condition gets one
    // last look even when the deadline passed during the poll.
    bool WaitUntil(const std::function<bool()>& done)
    {
        const auto deadline = std::chrono::steady_clock::now() + kTimeout;
        for (;;) {
            tool->DispatchPending();
            if (done())
                return true;
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            // Wakes early when the server sends something. The 50 ms cap keeps the loop turning
            // for events xcb has already read into its queue, which no longer make the descriptor
            // readable. The result can be ignored, as the next round checks everything again.
            pollfd p{tool->FileDescriptor(), POLLIN, 0};
            poll(&p, 1, 50);
        }
    }
    // Searches everything recorded so far, so a message that came in before the call counts too.
    bool WaitFor(Received r)
    {
        return WaitUntil([&] { return std::find(seen.begin(), seen.end(), r) != seen.end(); });
    }

    // Lines the sim printed until `wanted`, which is not included.
    std::optional<std::vector<std::string>> PrintedUntil(Sim& sim, const std::string& wanted)
    {
        // Consumes the lines it reads, `wanted` included, so a later call sees only what follows.
        // It gives nullopt once OutLine yields no line.
        std::vector<std::string> before;
        while (auto line = sim.OutLine()) {
            if (*line == wanted)
                return before;
            before.push_back(*line);
        }
        return std::nullopt;
    }

    // Declared before `tool` so that it is destroyed after it: the link works on this connection
    // and must not outlive it.
    xtest::Connection conn;
    std::unique_ptr<XcbCompanionMessaging> tool;
    MessageId link = 0;
    std::vector<Received> seen;
};

TEST_F(CompanionSimTest, AnnouncesPrintsObeysAndLeavesOnSigterm)
{
    // The id lies above 2147483647, so it would come back wrong if it passed through a signed
    // 32-bit number on its way.
    Sim sim(COMPANION_SIM_PATH, {"--title", "Vaskolin", "--id", "4000000000", "/0"});
    ASSERT_EQ(sim.ErrLine(), "ready");
    ASSERT_TRUE(WaitFor({4000000000u, 3001}));

    const auto window = tool->FindWindow("TApplication", "Vaskolin");
    ASSERT_NE(window, 0u);
    // 0x80000001 is 2147483649, which the sim must print as unsigned, while the second value keeps
    // its minus sign.
    ASSERT_TRUE(tool->PostMessage(window, link, 0x80000001u, -3003));
    const auto before = PrintedUntil(sim, "2147483649 -3003");
    ASSERT_TRUE(before.has_value()) << "the posted message was not printed";
    for (const auto& line : *before)
        EXPECT_EQ(line, "4000000000 3001") << "only its own announcement may come first";

    // A bad command is reported and changes nothing; the flood's ids pair up.
    sim.Write("nonsense 1\nsend 4294967295 -1\nflood 4\n");
    EXPECT_EQ(sim.ErrLine(), "companion-sim: bad command: nonsense 1");
    const std::vector<Received> expected{
        {4294967295u, -1}, {0x70000000u, 3001}, {0x70000000u, 3002}, {0x70000001u, 3001}, {0x70000001u, 3002}};
    // The 1 stands for the start announcement already in `seen`. One send and a flood of 4 add
    // five entries, so the wait ends at six, and the comparison then starts at the second.
    ASSERT_TRUE(WaitUntil([&] { return seen.size() >= 1 + expected.size(); }));
    EXPECT_EQ(std::vector<Received>(seen.begin() + 1, seen.end()), expected);

    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(), 0);
    // The process may end before its last message has been handled here, so this has to pump the
    // link rather than look at `seen` directly.
    EXPECT_TRUE(WaitFor({4000000000u, 3002}));
    // Its window's end reaches the search through the events the loop handles.
    EXPECT_TRUE(WaitUntil([&] { return tool->FindWindow("TApplication", "Vaskolin") == 0; }));
}

TEST_F(CompanionSimTest, InstalledCopyIsTitledAfterItsNameAndLeavesAtEndOfInput)
{
    // The process id keeps test runs going on at the same time out of each other's directory.
    const auto dir = std::filesystem::temp_directory_path() / ("companion-sim-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto installed = dir / "Drelmox.exe";
    // create_symlink throws if the name already exists, for instance when an earlier run left it
    // behind.
    std::filesystem::remove(installed);
    std::filesystem::create_symlink(COMPANION_SIM_PATH, installed);
    // Declared before `sim`, so it runs after the sim object is gone, and also when an ASSERT
    // leaves the test early. remove_all deletes the link itself, not the program it points to.
    struct Cleanup {
        std::filesystem::path dir;
        ~Cleanup() { std::filesystem::remove_all(dir); }
    } cleanup{dir};

    Sim sim(installed.string(), {"/0"});
    ASSERT_EQ(sim.ErrLine(), "ready");
    const auto id = static_cast<std::uint32_t>(sim.Pid());
    ASSERT_TRUE(WaitFor({id, 3001})) << "the default id is the process id";
    EXPECT_NE(tool->FindWindow("TApplication", "Drelmox"), 0u);
    EXPECT_EQ(tool->FindWindow("TApplication", "Drelmox.exe"), 0u);

    sim.CloseStdin();
    EXPECT_EQ(sim.Wait(), 0);
    EXPECT_TRUE(WaitFor({id, 3002}));
}

TEST_F(CompanionSimTest, StartedWithoutInputItRunsUntilSignalled)
{
    // How the settings tool starts it: detached, nothing on stdin.
    Sim sim(COMPANION_SIM_PATH, {"--title", "Vaskolin", "--id", "77", "/0"}, true);
    ASSERT_EQ(sim.ErrLine(), "ready");
    ASSERT_TRUE(WaitFor({77, 3001}));
    const auto window = tool->FindWindow("TApplication", "Vaskolin");
    ASSERT_NE(window, 0u);
    // An answer to this post proves that the sim is still running its loop although its input
    // ended at the start.
    ASSERT_TRUE(tool->PostMessage(window, link, 5, 6));
    EXPECT_TRUE(PrintedUntil(sim, "5 6").has_value()) << "it quit on the empty input";
    EXPECT_EQ(std::count(seen.begin(), seen.end(), Received{77, 3002}), 0);

    sim.Signal(SIGINT);
    EXPECT_EQ(sim.Wait(), 0);
    EXPECT_TRUE(WaitFor({77, 3002}));
}

TEST_F(CompanionSimTest, RejectsAMalformedId)
{
    // In turn: no digits, a sign, one more than the largest 32-bit value 4294967295, and digits
    // followed by a letter.
    for (const char* bad : {"abc", "-1", "4294967296", "12x"}) {
        Sim sim(COMPANION_SIM_PATH, {"--id", bad});
            EXPECT_EQ(sim.Wait(), 2) << bad;
    }
    // The hook fills `seen` only when events are dispatched, so without this the check below would
    // pass whatever the sim had sent.
    tool->DispatchPending();
    EXPECT_TRUE(seen.empty()) << "nothing may be announced with a bad id";
}

} // namespace
