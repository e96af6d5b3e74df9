#include "SerialTestSupport.h"

#include "platform/Errors.h"
#include "platform/linux/serial/LockFile.h"
#include "platform/linux/serial/PosixSerialPort.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/wait.h>

using namespace serialtest;
using platform::CommError;
using platform::posix::LockFileName;
using platform::posix::PosixSerialPort;
using platform::posix::SerialPlaces;
namespace fs = std::filesystem;

namespace {

std::string Read(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void Write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

std::string Ascii(int pid)
{
    char text[16];
    std::snprintf(text, sizeof text, "%10d\n", pid);
    return text;
}

std::string Binary(int pid) { return std::string(reinterpret_cast<const char*>(&pid), sizeof pid); }

// A process id that no process has: a child that has ended and been reaped.
int GonePid()
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

std::string ProgramOf(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

} // namespace

TEST(LockFiles, NamesFollowTheDevice)
{
    EXPECT_EQ(LockFileName("/dev/ttyUSB0"), "LCK..ttyUSB0");
    EXPECT_EQ(LockFileName("/dev/pts/3"), "LCK..pts_3");
    EXPECT_EQ(LockFileName("/elsewhere/ttyS1"), "LCK..ttyS1");
}

// Another program's lock on the device: a live one keeps the port from being
// opened (one line on stderr, a hint that names the holder), a stale one is
// taken over, one that cannot be read counts as held. A port opened holds a
// lock of ours, removed at close.
TEST(LockFiles, LiveLocksKeepThePortStaleOnesAreTakenOver)
{
    const int live = 1; // init: always there
    const std::string liveProgram = ProgramOf(live);
    struct Case {
        std::string what;
        std::optional<std::string> content; // nullopt: no lock file
        bool opens;
        std::string inError;
    };
    const Case cases[] = {
        {"no lock", std::nullopt, true, ""},
        {"stale, ASCII", Ascii(GonePid()), true, ""},
        {"stale, binary", Binary(GonePid()), true, ""},
        {"live, ASCII", Ascii(live), false, "process 1"},
        {"live, ASCII without padding", "1\n", false, "process 1"},
        {"live, binary", Binary(live), false, "process 1"},
        {"garbage", "not a pid\n", false, "cannot be read"},
        {"empty", "", false, "cannot be read"},
        {"process id 0", Ascii(0), false, "cannot be read"},
        {"too long", std::string(200, '7'), false, "cannot be read"},
    };
    static int round = 0; // stderr names a port once per process: a fresh name each time
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MainQueue queue;
        Pty pty;
        TempDir locks;
        const fs::path lockPath = fs::path(locks.Path()) / LockFileName(pty.SlavePath());
        if (c.content)
            Write(lockPath, *c.content);
        PosixSerialPort port(
            queue.Poster(), [&](const std::string&) { return std::optional(pty.SlavePath()); },
            SerialPlaces{"/sys", locks.Path()});
        const std::string name = "COM" + std::to_string(300 + round++);
        port.SetCommName("\\\\.\\" + name);

        testing::internal::CaptureStderr();
        std::string error, hint;
        try {
            OpenPort(port, queue);
        } catch (const CommError& e) {
            error = e.what();
            hint = e.Hint();
        }
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(port.IsOpen(), c.opens) << error;
        if (c.opens) {
            EXPECT_EQ(Read(lockPath), Ascii(::getpid()));
            port.StopComm();
            port.FinishClosing();
            EXPECT_FALSE(fs::exists(lockPath));
            EXPECT_EQ(said, "");
        } else {
            EXPECT_NE(error.find(c.inError), std::string::npos) << error;
            EXPECT_NE(hint.find(name + ": "), std::string::npos) << hint;
            EXPECT_NE(hint.find(c.inError), std::string::npos) << hint;
            if (c.inError == "process 1") {
                EXPECT_NE(hint.find(liveProgram), std::string::npos) << hint;
            }
            EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
            EXPECT_EQ(Read(lockPath), c.content.value_or("")) << "another program's lock is left alone";
        }
    }
}

// A lock folder that does not let us write (missing here) costs no port.
TEST(LockFiles, WithoutALockFolderThePortStillOpens)
{
    MainQueue queue;
    Pty pty;
    TempDir dir;
    PosixSerialPort port(
        queue.Poster(), [&](const std::string&) { return std::optional(pty.SlavePath()); },
        SerialPlaces{"/sys", dir.Path() + "/no-such-folder"});
    port.SetCommName("\\\\.\\COM5");
    OpenPort(port, queue);
    EXPECT_TRUE(port.IsOpen());
    EXPECT_FALSE(fs::exists(dir.Path() + "/no-such-folder"));
}
