/*
 * Starts real scripts through PosixShell::Execute and judges the result from outside. The first
 * test has a script report how it was called into a file in a scratch folder, then compares that
 * report with what was passed in. The second hands over files that cannot be run and expects a
 * refusal. Both end by asking the kernel whether this process still has a child.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <thread>

#include "TempDir.h"
#include "platform/linux/system/PosixShell.h"

namespace {

namespace fs = std::filesystem;

// With WNOHANG, waitpid gives 0 for a running child and its pid for an ended one; both count as a
// child. Only ECHILD means there is none. An ended child is reaped by the question itself.
bool HasUnreapedChild()
{
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    return !(pid < 0 && errno == ECHILD);
}

// Polls because the started program is not a child of the test and so cannot be waited for.
bool WaitForFile(const fs::path& p)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!fs::exists(p)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST(PosixShell, StartsTheFileDetachedWithItsOneArgument)
{
    TempDir dir;
    const fs::path script = dir.Folder() / "companion";
    // Reports its argument count, first argument, session and standard input.
    WriteFile(script,
              "#!/bin/sh\n"
              "d=$(dirname \"$0\")\n"
              "{ echo \"$#\"; printf '%s\\n' \"$1\"; cut -d' ' -f6 /proc/$$/stat; readlink /proc/$$/fd/0; } > "
              "\"$d/out.tmp\"\n"
              "mv \"$d/out.tmp\" \"$d/out\"\n");
    fs::permissions(script, fs::perms::owner_all);

    platform::posix::PosixShell shell;
    const std::string parameter = "/0 two  words; $HOME `id`";
    ASSERT_TRUE(shell.Execute(script.string(), parameter));
    // The intermediate process is already reaped and the program itself is
    // not our child: nothing is left to become a zombie.
    EXPECT_FALSE(HasUnreapedChild());

    // The script renames its finished report to this name, so a file that exists here is also
    // complete.
    ASSERT_TRUE(WaitForFile(dir.Folder() / "out"));
    std::istringstream out(ReadFile(dir.Folder() / "out"));
    std::string argc, arg, session, input;
    std::getline(out, argc);
    std::getline(out, arg);
    std::getline(out, session);
    std::getline(out, input);
    EXPECT_EQ(argc, "1");
    EXPECT_EQ(arg, parameter); // no shell took it apart
    // Field 6 of /proc/PID/stat is the session id; a different one shows that the program left the
    // test's session.
    EXPECT_NE(session, std::to_string(::getsid(0)));
    EXPECT_EQ(input, "/dev/null");
    EXPECT_FALSE(HasUnreapedChild());
}

TEST(PosixShell, FailsForWhatCannotBeStarted)
{
    TempDir dir;
    const fs::path plain = dir.Folder() / "plain";
    WriteFile(plain, "#!/bin/sh\nexit 0\n");
    // Without an execute bit exec refuses the file even to root.
    fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
    const fs::path junk = dir.Folder() / "junk"; // executable, but no format exec knows
    WriteFile(junk, std::string("\x7f\x01\x02 not a program", 17));
    fs::permissions(junk, fs::perms::owner_all);

    const std::string files[] = {
        (dir.Folder() / "missing").string(),
        dir.Path(), // a folder
        plain.string(),
        junk.string(),
        "sh", // no PATH search
        "",
    };
    platform::posix::PosixShell shell;
    for (const auto& f : files) {
        SCOPED_TRACE(f);
        EXPECT_FALSE(shell.Execute(f, "/0"));
    }
    EXPECT_FALSE(HasUnreapedChild());
}

} // namespace
