// The runner's own edge cases: how a child ended, its streams, a write to a
// child that is gone, what the destructor leaves behind, and starts that
// cannot happen.
#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildOptions;
using testsupport::ChildProcess;
using testsupport::Ended;
using testsupport::Exited;
using testsupport::Killed;
using testsupport::Output;
using testsupport::Stream;

// Only a bound for a broken runner, never reached when it works.
constexpr auto kPatience = 10s;

// Runs a script through /bin/sh -c, so a case can use shell syntax such as traps, background jobs
// and redirections. The options are taken by value and moved on to the runner.
ChildProcess Sh(const std::string& script, ChildOptions options = {})
{
    return ChildProcess({"/bin/sh", "-c", script}, std::move(options));
}

// Counts the entries of /proc/self/fd. Walking that folder takes a descriptor of its own, which is
// counted too, so the number is good for comparing two calls and not as an exact total.
std::size_t OpenDescriptors()
{
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

TEST(ChildProcess, EndsWithItsStatusOrTheSignalThatKilledIt)
{
    struct Case {
        const char* script;
        Ended ended;
        int status;
    };
    // $$ is the shell's own process id, so the shell itself dies of the signal. Status() then
    // follows the shell's convention of 128 plus the signal number: SIGKILL is 9, which gives 137.
    const Case cases[] = {
        {"exit 0", Exited(0), 0},
        {"exit 3", Exited(3), 3},
        {"kill -USR1 $$", Killed(SIGUSR1), 128 + SIGUSR1},
        {"kill -KILL $$", Killed(SIGKILL), 128 + SIGKILL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        ChildProcess child = Sh(c.script);
        const auto ended = child.Wait(kPatience);
        // An assertion and not an expectation, because `ended` is dereferenced next and a wait
        // that ran out of time has nothing to give.
        ASSERT_EQ(ended, c.ended);
        EXPECT_EQ(ended->Status(), c.status);
        // Asked again, as the harness does after a test's own wait.
        EXPECT_EQ(child.Wait(0ms), c.ended);
    }
}

TEST(ChildProcess, PipesCarryLinesBothWaysAndTheEnvironmentIsAddedToAndTakenFrom)
{
    ASSERT_EQ(::setenv("CHILD_TEST_KEPT", "kept", 1), 0);
    ASSERT_EQ(::setenv("CHILD_TEST_GONE", "gone", 1), 0);
    // ${CHILD_TEST_GONE-unset} prints "unset" only when the variable is absent, not when it is
    // merely empty. That name stands in both .env and .unset, so the first line also settles that
    // removal wins over adding.
    ChildProcess child = Sh("echo \"$CHILD_TEST_KEPT:${CHILD_TEST_GONE-unset}:$CHILD_TEST_ADDED\"; echo said >&2;"
                            "while read l; do echo \"got $l\"; done; printf tail",
                            {.env = {{"CHILD_TEST_ADDED", "added"}, {"CHILD_TEST_GONE", "set again"}},
                             .unset = {"CHILD_TEST_GONE"},
                             .in = Stream::Pipe(),
                             .out = Stream::Pipe(),
                             .err = Stream::Pipe()});
    EXPECT_EQ(child.ReadLine(Output::Stdout, kPatience), "kept:unset:added");
    EXPECT_EQ(child.ReadLine(Output::Stderr, kPatience), "said");
    // Both lines go in one write and their answers may arrive together, so ReadLine has to hand
    // out one line and keep the rest for the next call.
    child.Write("one\ntwo\n");
    EXPECT_EQ(child.ReadLine(Output::Stdout, kPatience), "got one");
    EXPECT_EQ(child.ReadLine(Output::Stdout, kPatience), "got two");
    // It waits for more input: nothing to read, and not the end.
    EXPECT_EQ(child.ReadLine(Output::Stdout, 0ms), std::nullopt);
    EXPECT_FALSE(child.AtEnd(Output::Stdout));
    // The end of stdin finishes the shell's read loop, and only then does it print "tail" and
    // exit.
    child.CloseStdin();
    // "tail" has no newline after it: the end of the stream completes the last line, and the call
    // after it reports that nothing is left.
    EXPECT_EQ(child.ReadLine(Output::Stdout, kPatience), "tail");
    EXPECT_EQ(child.ReadLine(Output::Stdout, kPatience), std::nullopt);
    EXPECT_TRUE(child.AtEnd(Output::Stdout));
    // The only line on stderr was taken by ReadLine above, so the remainder is empty.
    EXPECT_EQ(child.ReadAll(Output::Stderr, kPatience), "");
    EXPECT_EQ(child.Wait(kPatience), Exited(0));
}

TEST(ChildProcess, StreamsGoToFilesAfreshOrToNothing)
{
    // Declared before the children, so it is destroyed after them and the folder goes only once
    // they have ended.
    testsupport::TempDir dir;
    const auto in = dir.Folder() / "in", out = dir.Folder() / "out", err = dir.Folder() / "err";
    std::ofstream(in) << "from the file\n";
    // 52 bytes against the 14 the child writes: without truncation on opening, the last 38 would
    // still be there.
    std::ofstream(out) << "an older and longer text that must not show through\n";
    ChildProcess child = Sh("read l; echo \"$l\"; echo said >&2",
                            {.in = Stream::File(in), .out = Stream::File(out), .err = Stream::File(err)});
    ASSERT_EQ(child.Wait(kPatience), Exited(0));
    EXPECT_EQ(testsupport::ReadFile(out), "from the file\n");
    EXPECT_EQ(testsupport::ReadFile(err), "said\n");

    // From /dev/null, cat ends at once.
    ChildProcess cat({"cat"}, {.in = Stream::Null(), .out = Stream::Pipe()});
    EXPECT_EQ(cat.ReadAll(Output::Stdout, kPatience), "");
    EXPECT_EQ(cat.Wait(kPatience), Exited(0));
}

TEST(ChildProcess, WritingToAChildThatIsGoneFailsWithoutASignal)
{
    ChildProcess child({"true"}, {.in = Stream::Pipe()});
    // Waiting first makes sure the pipe has no reader left; otherwise the write could still
    // succeed while the child is ending.
    ASSERT_EQ(child.Wait(kPatience), Exited(0));
    try {
        child.Write("anyone there?\n");
        ADD_FAILURE() << "the write succeeded";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::broken_pipe) << e.what();
    }
    // Had the SIGPIPE been left pending, the test would not get here.
    sigset_t pending;
    ASSERT_EQ(::sigpending(&pending), 0);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

// The destructor ends what still runs, however it was started, and reaps
// it. Each child and what it starts hold the write end of a pipe of the
// test's own: the read end sees its end only once every one of them is gone.
TEST(ChildProcess, DestructionLeavesNoProcessAndNoZombie)
{
    struct Case {
        const char* what;
        const char* script;
        bool ownGroup;
        std::chrono::milliseconds grace;
        std::optional<Ended> endsFirst; // waited for before the destructor
    };
    // In the second case the ignored SIGTERM is inherited by the background sleep, so neither
    // process ends on it and both outlast the 100 ms. In the third the shell is already gone and
    // waited for, yet its sleep lives on in the group and still has to be ended.
    const Case cases[] = {
        {"never ends", "exec sleep 1000", false, 0ms, std::nullopt},
        {"ignores SIGTERM, in its group with a child", "trap '' TERM; sleep 1000 & wait", true, 100ms, std::nullopt},
        {"ended, its child still in its group", "sleep 1000 & exit 4", true, 3000ms, Exited(4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int held[2];
        ASSERT_EQ(::pipe2(held, O_CLOEXEC), 0);
        // Only the write end loses close-on-exec. The read end stays with the test.
        ASSERT_EQ(::fcntl(held[1], F_SETFD, 0), 0); // inherited
        pid_t pid = -1;
        {
            ChildProcess child = Sh(c.script, {.ownGroup = c.ownGroup, .stopGrace = c.grace});
            pid = child.Pid();
            // The test's own copy has to go as well, or the read end would never see its end,
            // whatever became of the children.
            ASSERT_EQ(::close(held[1]), 0);
            if (c.endsFirst) {
                ASSERT_EQ(child.Wait(kPatience), c.endsFirst);
            }
        }
        pollfd p{held[0], POLLIN, 0};
        // A hang-up makes poll return 1 even though no data came; 0 means the time ran out with a
        // write end still open somewhere.
        ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())), 1)
            << "a process it started is still there";
        char byte;
        EXPECT_EQ(::read(held[0], &byte, 1), 0);
        ASSERT_EQ(::close(held[0]), 0);
        errno = 0;
        // -1 with ECHILD means the child was already reaped. 0 would mean it still runs, and its
        // pid that it was a zombie until this call.
        EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD) << "not reaped";
    }
}

TEST(ChildProcess, AStartThatCannotHappenThrowsAndLeavesNothingOpen)
{
    testsupport::TempDir dir;
    const std::string plain = (dir.Folder() / "plain").string();
    // A file made by ofstream has no execute permission, which is what the "not executable" case
    // needs.
    std::ofstream(plain) << "not a program\n";
    struct Case {
        const char* what;
        std::vector<std::string> argv;
        ChildOptions options;
        std::errc error;
    };
    // The last case asks for two pipes besides the file that cannot be opened, so a start that
    // gives up there may have descriptors to close again.
    const Case cases[] = {
        {"missing program", {"/nonexistent/program"}, {}, std::errc::no_such_file_or_directory},
        {"missing on PATH", {"settool-no-such-program"}, {}, std::errc::no_such_file_or_directory},
        {"not executable", {plain}, {}, std::errc::permission_denied},
        {"stderr into a folder that is not there",
         {"true"},
         {.in = Stream::Pipe(), .out = Stream::Pipe(), .err = Stream::File("/nonexistent/err")},
         std::errc::no_such_file_or_directory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = OpenDescriptors();
        try {
            ChildProcess child(c.argv, c.options);
            ADD_FAILURE() << "started as " << child.Pid();
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), c.error) << e.what();
        }
        EXPECT_EQ(OpenDescriptors(), before);
        errno = 0;
        // -1 asks about any child of this process, so a child left behind by an earlier test in
        // the same run would show here too.
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child was left to reap";
        EXPECT_EQ(errno, ECHILD);
    }
}

} // namespace
