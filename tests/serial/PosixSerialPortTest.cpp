#include "SerialTestSupport.h"

#include "platform/Errors.h"
#include "platform/linux/serial/LineSettings.h"
#include "platform/linux/serial/PosixSerialPort.h"

#include <grp.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <time.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>

using namespace serialtest;
namespace fs = std::filesystem;
using platform::CommError;
using platform::posix::PosixSerialPort;
namespace serial = platform::serial;

namespace {

// Everything the port hands the main thread, in order: a chunk as its bytes,
// the loss of the port as "LOST".
struct Recorder {
    std::vector<std::string> events;
    std::vector<Bytes> chunks;
    int lost = 0;

    void Attach(PosixSerialPort& port)
    {
        port.SetOnReceiveData([this](const std::uint8_t* data, std::uint16_t length) {
            chunks.emplace_back(data, data + length);
            events.emplace_back(reinterpret_cast<const char*>(data), length);
        });
        port.SetOnPortLost([this] {
            ++lost;
            events.emplace_back("LOST");
        });
    }
    std::size_t Received() const
    {
        std::size_t total = 0;
        for (const auto& c : chunks)
            total += c.size();
        return total;
    }
};

class SerialPortTest : public ::testing::Test {
protected:
    // The queue outlives the port: the reader may post until StopComm joins it.
    MainQueue queue;
    Pty pty;
    PosixSerialPort port{queue.Poster(), [this](const std::string& name) -> std::optional<std::string> {
                             if (name == "\\\\.\\COM5")
                                 return pty.SlavePath();
                             return std::nullopt;
                         }};
    Recorder rec;

    void SetUp() override
    {
        ASSERT_FALSE(pty.SlavePath().empty());
        rec.Attach(port);
        port.SetCommName("\\\\.\\COM5");
    }

    void Write(const Bytes& b) { ASSERT_TRUE(port.WriteCommData(b.data(), static_cast<std::uint16_t>(b.size()))); }
    void Open() { ::Open(port, queue); }
};

std::string ErrorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const CommError& e) {
        return e.what();
    }
    return "(no CommError)";
}

// The stderr hint is given once per port per process: a test that looks for
// it takes a port number no other test (or repetition) has used.
std::string UnusedPortName()
{
    static int next = 100;
    return "COM" + std::to_string(next++);
}

// Open descriptors of this process.
std::size_t DescriptorCount()
{
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// Threads of this process, as the kernel lists them.
std::size_t ThreadCount()
{
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

} // namespace

TEST_F(SerialPortTest, OpensAt128000RawAndPassesEveryByteUntranslated)
{
    Open();
    ASSERT_TRUE(port.IsOpen());

    // Termios requests on the master act on the slave: this is what the port set.
    const auto line = platform::posix::ReadLineState(pty.Master());
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->outputSpeed, 128000u);
    EXPECT_EQ(line->inputSpeed, 128000u);
    EXPECT_TRUE(line->eightDataBits);
    EXPECT_FALSE(line->parity);
    EXPECT_FALSE(line->twoStopBits);
    EXPECT_FALSE(line->hardwareFlow);
    EXPECT_FALSE(line->softwareFlow);
    EXPECT_TRUE(line->localAndReceiverOn);
    EXPECT_TRUE(line->raw);

    // Bytes a cooked line would eat or translate: NUL, ^C, CR, LF, XON, XOFF,
    // ^D, ^Z, DEL, 0xFF.
    const Bytes awkward = {0x00, 0x03, 0x0D, 0x0A, 0x11, 0x13, 0x04, 0x1A, 0x7F, 0xFF};
    pty.Send(awkward);
    ASSERT_TRUE(queue.RunUntil([&] { return !rec.chunks.empty(); }));
    EXPECT_EQ(rec.chunks, std::vector<Bytes>{awkward});

    Write(awkward);
    EXPECT_EQ(pty.Receive(awkward.size()), awkward);
}

TEST_F(SerialPortTest, BytesLeftOnTheLineBeforeOpeningAreDiscarded)
{
    pty.Send("left over from before");
    Open();
    pty.Send("new");
    ASSERT_TRUE(queue.RunUntil([&] { return !rec.events.empty(); }));
    queue.RunFor(30ms);
    EXPECT_EQ(rec.events, std::vector<std::string>{"new"});
}

TEST_F(SerialPortTest, ChunkEndsAfter18msOfSilenceAndChunksStayApart)
{
    Open();
    pty.Send("abc");
    std::this_thread::sleep_for(5ms);
    pty.Send("def");
    std::this_thread::sleep_for(60ms);
    pty.Send("ghi");
    ASSERT_TRUE(queue.RunUntil([&] { return rec.chunks.size() >= 2; }));
    queue.RunFor(100ms);
    EXPECT_EQ(rec.events, (std::vector<std::string>{"abcdef", "ghi"}));
}

TEST_F(SerialPortTest, LongBurstIsCutInto2048ByteChunksInOrder)
{
    Open();
    Bytes burst(5000);
    for (std::size_t i = 0; i < burst.size(); ++i)
        burst[i] = static_cast<std::uint8_t>(i * 7 % 251);
    pty.Send(burst);
    ASSERT_TRUE(queue.RunUntil([&] { return rec.Received() >= burst.size(); }));
    queue.RunFor(60ms);

    std::vector<std::size_t> sizes;
    Bytes joined;
    for (const auto& c : rec.chunks) {
        sizes.push_back(c.size());
        joined.insert(joined.end(), c.begin(), c.end());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{2048, 2048, 904}));
    EXPECT_EQ(joined, burst);
}

// Writes to the line until it takes no more for a while: the reader has
// stopped reading and the pty is full. Returns what went in.
Bytes FillLine(Pty& pty, std::uint8_t& next)
{
    // A reader without a bound would take all of it.
    constexpr std::size_t kNoBound = 16u << 20;
    Bytes sent;
    for (;;) {
        std::uint8_t block[4096];
        for (auto& b : block)
            b = next++;
        const ssize_t n = ::write(pty.Master(), block, sizeof block);
        if (n > 0) {
            sent.insert(sent.end(), block, block + n);
            next = static_cast<std::uint8_t>(next - (sizeof block - static_cast<std::size_t>(n)));
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p{pty.Master(), POLLOUT, 0};
            if (::poll(&p, 1, 300) == 0)
                return sent;
        } else {
            ADD_FAILURE() << "write to the master failed: " << std::strerror(errno);
            return sent;
        }
        if (sent.size() > kNoBound)
            return sent;
    }
}

// The main thread busy (the setting sequence blocks it for 800 ms): the
// line's silences still separate the chunks, and all of them arrive. The
// chunks are 30 ms apart, not the 20 a busy receiver may leave: the reader
// times a silence from when it woke for the bytes before it, and a loaded
// test machine can wake it a few milliseconds late (bench/ measures 20 ms).
TEST_F(SerialPortTest, ChunksKeepApartWhileTheMainThreadIsHeld)
{
    Open();
    constexpr int kChunks = 60;
    std::vector<Bytes> sent;
    for (int i = 0; i < kChunks; ++i) {
        Bytes chunk(12);
        for (std::size_t k = 0; k < chunk.size(); ++k)
            chunk[k] = static_cast<std::uint8_t>(i * 13 + k);
        sent.push_back(chunk);
    }
    std::thread device([&] {
        for (const auto& chunk : sent) {
            pty.Send(chunk);
            std::this_thread::sleep_for(30ms);
        }
    });
    // The main thread handles nothing while the device sends.
    std::this_thread::sleep_for(1s);
    device.join();
    queue.RunUntil([&] { return rec.chunks.size() >= sent.size(); });
    queue.RunFor(40ms);
    std::string sizes;
    for (const auto& c : rec.chunks)
        sizes += std::to_string(c.size()) + " ";
    EXPECT_TRUE(rec.chunks == sent) << rec.chunks.size() << " chunks of " << sizes;
}

// A sender faster than any real line, and a main thread that handles
// nothing: the reader reads up to its bound (far more than a real line sends
// meanwhile), then stops, and the pty fills so that the sender is held back.
// Once the main thread catches up every byte arrives, in order, in chunks no
// larger than before.
TEST_F(SerialPortTest, SenderFasterThanAnyLineIsHeldBackAtTheBoundAndNothingIsLost)
{
    Open();
    std::uint8_t next = 0;
    Bytes sent = FillLine(pty, next);
    EXPECT_GE(sent.size(), serial::kMaxWaitingBytes);
    EXPECT_LT(sent.size(), 2 * serial::kMaxWaitingBytes);

    // Handling the chunks lets the reader go on, and the line takes more.
    const std::size_t before = sent.size();
    queue.RunPending();
    ASSERT_TRUE(queue.RunUntil([&] {
        const Bytes more = FillLine(pty, next);
        sent.insert(sent.end(), more.begin(), more.end());
        return sent.size() > before;
    }));

    ASSERT_TRUE(queue.RunUntil([&] { return rec.Received() >= sent.size(); }, 10000ms));
    Bytes joined;
    for (const auto& c : rec.chunks) {
        EXPECT_LE(c.size(), serial::kMaxChunk);
        joined.insert(joined.end(), c.begin(), c.end());
    }
    EXPECT_TRUE(joined == sent) << joined.size() << " bytes arrived of " << sent.size();
}

// A backlog reaches the program a few chunks per event, each event queued
// behind whatever came meanwhile: a click or a close never waits for all of
// it.
TEST_F(SerialPortTest, ABacklogIsHandedOverAFewChunksAtATime)
{
    Open();
    constexpr std::size_t kChunks = 20;
    pty.Send(Bytes(kChunks * serial::kMaxChunk, 0x42));
    // Until the reader has taken all of it.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        int left = 0;
        if (::ioctl(pty.Master(), TIOCOUTQ, &left) == 0 && left == 0)
            break;
        std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(50ms);
    std::vector<std::size_t> perEvent;
    while (rec.chunks.size() < kChunks && perEvent.size() < 2 * kChunks) {
        const std::size_t before = rec.chunks.size();
        if (!queue.RunOne())
            std::this_thread::sleep_for(1ms);
        else
            perEvent.push_back(rec.chunks.size() - before);
    }
    EXPECT_EQ(rec.Received(), kChunks * serial::kMaxChunk);
    ASSERT_FALSE(perEvent.empty());
    EXPECT_EQ(perEvent.front(), serial::kChunksPerTurn) << "the first event with the whole backlog waiting";
    for (const auto n : perEvent)
        EXPECT_LE(n, serial::kChunksPerTurn);
}

// The reader waiting for room must not keep the port from stopping.
TEST_F(SerialPortTest, StopEndsAReaderThatWaitsForRoom)
{
    Open();
    std::uint8_t next = 0;
    FillLine(pty, next);
    ASSERT_GT(queue.Pending(), 0u);
    port.StopComm();
    EXPECT_FALSE(port.IsOpen());
    port.FinishClosing();
    queue.RunPending();
    EXPECT_TRUE(rec.events.empty());
}

TEST_F(SerialPortTest, ChunksReadBeforeStopAreNeverDelivered)
{
    Open();
    pty.Send("stale");
    // Let the chunk complete and wait in the main thread's queue.
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (queue.Pending() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_GT(queue.Pending(), 0u);

    port.StopComm();
    EXPECT_FALSE(port.IsOpen());
    queue.RunFor(30ms);
    EXPECT_TRUE(rec.events.empty());

    // Same for a chunk still queued when the port is opened again.
    Open();
    pty.Send("stale2");
    while (queue.Pending() == 0 && std::chrono::steady_clock::now() < deadline + 2s)
        std::this_thread::sleep_for(1ms);
    ASSERT_GT(queue.Pending(), 0u);
    port.StopComm();
    Open();
    queue.RunFor(30ms);
    EXPECT_TRUE(rec.events.empty());

    pty.Send("fresh");
    ASSERT_TRUE(queue.RunUntil([&] { return !rec.events.empty(); }));
    EXPECT_EQ(rec.events, std::vector<std::string>{"fresh"});
}

TEST(SerialPortLifetime, DestroyedPortDeliversNothingFromTheQueue)
{
    MainQueue queue;
    Pty pty;
    Recorder rec;
    {
        PosixSerialPort port(queue.Poster(), [&](const std::string&) { return std::optional(pty.SlavePath()); });
        rec.Attach(port);
        port.SetCommName("COM5");
        ::Open(port, queue);
        pty.Send("late");
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (queue.Pending() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        ASSERT_GT(queue.Pending(), 0u);
    }
    queue.RunPending();
    EXPECT_TRUE(rec.events.empty());
}

TEST_F(SerialPortTest, HangUpIsReportedOnceAfterTheLastBytesAndReadingEnds)
{
    Open();
    const std::size_t threadsWhileOpen = ThreadCount();
    pty.Send("bye");
    std::this_thread::sleep_for(5ms);
    pty.CloseMaster();
    ASSERT_TRUE(queue.RunUntil([&] { return rec.lost > 0; }));

    // A reader left polling a hung-up descriptor would burn a core: it must
    // end once the loss is reported.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (ThreadCount() >= threadsWhileOpen && std::chrono::steady_clock::now() < deadline)
        queue.RunFor(5ms);
    EXPECT_LT(ThreadCount(), threadsWhileOpen);
    EXPECT_EQ(rec.events, (std::vector<std::string>{"bye", "LOST"}));
    EXPECT_TRUE(port.IsOpen());
    EXPECT_THROW(port.StartComm(), CommError); // still open

    port.StopComm();
    EXPECT_FALSE(port.IsOpen());
}

TEST_F(SerialPortTest, StartCommTwiceRaisesAndTheOpenPortKeepsWorking)
{
    Open();
    const std::string error = ErrorOf([&] { Open(); });
    EXPECT_NE(error.find("COM5"), std::string::npos) << error;
    EXPECT_NE(error.find("already open"), std::string::npos) << error;
    ASSERT_TRUE(port.IsOpen());
    pty.Send("still");
    ASSERT_TRUE(queue.RunUntil([&] { return !rec.events.empty(); }));
    EXPECT_EQ(rec.events, std::vector<std::string>{"still"});
}

TEST_F(SerialPortTest, PortHeldElsewhereCannotBeOpenedAndSaysSoOnceOnStderr)
{
    const std::string name = UnusedPortName();
    auto resolve = [this](const std::string&) { return std::optional(pty.SlavePath()); };
    PosixSerialPort first(queue.Poster(), resolve);
    PosixSerialPort second(queue.Poster(), resolve);
    first.SetCommName("\\\\.\\" + name);
    second.SetCommName("\\\\.\\" + name);
    ::Open(first, queue);

    testing::internal::CaptureStderr();
    const std::string error = ErrorOf([&] { ::Open(second, queue); });
    const std::string again = ErrorOf([&] { ::Open(second, queue); });
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(error.find(name), std::string::npos) << error;
    EXPECT_NE(again.find(name), std::string::npos) << again;
    EXPECT_FALSE(second.IsOpen());
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find(name), std::string::npos) << said;

    // Closing releases the port.
    first.StopComm();
    first.FinishClosing();
    ::Open(second, queue);
    EXPECT_TRUE(second.IsOpen());
    second.StopComm();
    second.FinishClosing();

    // A lock taken by another program through its own descriptor.
    const int other = ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    const std::string held = ErrorOf([&] { Open(); });
    EXPECT_NE(held.find("COM5"), std::string::npos) << held;
    EXPECT_NE(held.find("in use"), std::string::npos) << held;
    EXPECT_FALSE(port.IsOpen());
    ::close(other);
    Open();
    EXPECT_TRUE(port.IsOpen());
}

std::string DetailOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const CommError& e) {
        return e.Detail();
    }
    return "(no CommError)";
}

std::string HintOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const CommError& e) {
        return e.Hint();
    }
    return "(no CommError)";
}

// The error names the port and the reason; the hint (for the window) and the
// stderr line are there when the port exists but cannot be used.
TEST(SerialPortOpenErrors, NameThePortAndTheReason)
{
    MainQueue queue;
    TempDir dir;
    const std::string regular = dir.Path() + "/plain-file";
    std::ofstream(regular) << "not a port";
    // A port map entry linked to a character device that is no terminal.
    const std::string null = dir.Path() + "/COM7";
    std::filesystem::create_symlink("/dev/null", null);
    Pty held;
    const int holder = ::open(held.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    // A listing of the test's own that calls /dev/null a tty: it passes the
    // look before the open, and is refused once open.
    struct stat nullInfo {};
    ASSERT_EQ(::stat("/dev/null", &nullInfo), 0);
    const fs::path lyingSys = fs::path(dir.Path()) / "sys";
    const fs::path nullEntry = lyingSys / "dev/char" /
        (std::to_string(major(nullInfo.st_rdev)) + ":" + std::to_string(minor(nullInfo.st_rdev)));
    fs::create_directories(nullEntry);
    fs::create_directories(lyingSys / "class/tty");
    fs::create_symlink("../../../class/tty", nullEntry / "subsystem");

    struct Case {
        std::optional<std::string> device;
        std::string expected;
        std::string hint; // "" = none, and nothing on stderr
        std::string sysRoot = "/sys";
    };
    const Case cases[] = {
        {std::nullopt, "does not exist", ""},
        {dir.Path() + "/missing", std::strerror(ENOENT), ""},
        {regular, "not a character device", "not a serial port; check the port map"},
        {null, "not a terminal", "not a serial port; check the port map"},
        {dir.Path(), "not a character device", "not a serial port; check the port map"},
        {held.SlavePath(), "in use by another program", "in use by another program; close it"},
        {"/dev/null", "not a terminal", "not a serial port; check the port map", lyingSys.string()},
    };
    for (const auto& c : cases) {
        const std::string shortName = UnusedPortName();
        SCOPED_TRACE(shortName + " " + c.device.value_or("(unmapped)"));
        PosixSerialPort port(
            queue.Poster(), [&](const std::string&) { return c.device; }, platform::posix::SerialPlaces{c.sysRoot});
        port.SetCommName("\\\\.\\" + shortName);
        const std::size_t descriptors = DescriptorCount();
        testing::internal::CaptureStderr();
        const std::string error = ErrorOf([&] { ::Open(port, queue); });
        const std::string hint = HintOf([&] { ::Open(port, queue); });
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_NE(error.find(shortName), std::string::npos) << error;
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
        EXPECT_EQ(hint, c.hint.empty() ? "" : shortName + ": " + c.hint);
        EXPECT_FALSE(port.IsOpen());
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), c.hint.empty() ? 0 : 1) << said;
        // The status line's few words fit it; the whole reason is the same
        // as standard error's line.
        EXPECT_LE(hint.size(), CommError::kHintLimit) << hint;
        if (!c.hint.empty()) {
            EXPECT_EQ(said, "settool: cannot open " + DetailOf([&] { ::Open(port, queue); }) + "\n");
        }
        EXPECT_EQ(said.find(shortName) != std::string::npos, !c.hint.empty()) << said;
        // A refusal leaves nothing open behind it.
        EXPECT_EQ(DescriptorCount(), descriptors);
    }
    ::close(holder);
}

// The advice for a device the user may not open follows the facts: join
// the group; log in again, once joined; or the device is root's only.
TEST(SerialPortOpenErrors, PermissionAdviceFitsTheCase)
{
    using platform::posix::AccessFacts;
    struct Case {
        AccessFacts facts;
        std::string brief, inRemedy;
    };
    const Case cases[] = {
        {{0660, true, "dialout", false, false}, "permission denied; join group dialout", "usermod -aG dialout"},
        {{0660, true, "dialout", true, false}, "permission denied; log in again", "log out and in again"},
        {{0600, false, "root", false, false}, "permission denied; only root may open it", "udev rule"},
        // In the group and holding it, yet refused: no advice to join.
        {{0660, true, "dialout", true, true}, "permission denied; check its permissions", "access control"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.brief);
        const auto advice = platform::posix::PermissionAdvice(c.facts);
        EXPECT_EQ(advice.brief, c.brief);
        EXPECT_NE(advice.remedy.find(c.inRemedy), std::string::npos) << advice.remedy;
        EXPECT_LE(("COM24: " + advice.brief).size(), CommError::kHintLimit);
    }
}

// The facts are the system's own: a user outside the device's group is told
// to join it, and a device only its owner may open is said to be root's.
TEST(SerialPortOpenErrors, PermissionDeniedReadsTheDevicesGroupAndMode)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to become another user";
    struct Case {
        mode_t mode;
        std::string expected;
    };
    // The pty belongs to root and its group (tty), which nobody is not in.
    const group* tty = ::getgrnam("tty");
    ASSERT_NE(tty, nullptr);
    const std::string ttyGroup = tty->gr_name;
    const Case cases[] = {
        {0600, "COM5: permission denied; only root may open it"},
        {0660, "COM5: permission denied; join group " + ttyGroup},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        Pty pty;
        ASSERT_EQ(::chown(pty.SlavePath().c_str(), 0, tty->gr_gid), 0);
        ASSERT_EQ(::chmod(pty.SlavePath().c_str(), c.mode), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            // Nobody: not the owner of the pty, and in no group that may open it.
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(2);
            MainQueue queue;
            PosixSerialPort port(
                queue.Poster(), [&](const std::string&) { return std::optional(pty.SlavePath()); },
                platform::posix::SerialPlaces{"/sys", "/nonexistent"});
            port.SetCommName("COM5");
            testing::internal::CaptureStderr();
            const std::string hint = HintOf([&] { Open(port, queue); });
            testing::internal::GetCapturedStderr();
            ::_exit(hint == c.expected ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another hint, 2: could not become nobody";
    }
}

// Only what the kernel lists as a terminal is opened, and the check comes
// before the open: nothing else is opened even for a moment (an open can be
// an action of its own). inotify tells every real open of the target.
TEST(SerialPortOpenErrors, OnlyTerminalsAreEverOpened)
{
    MainQueue queue;
    TempDir dir;
    Pty pty;
    const fs::path d = dir.Path();
    const std::string fifo = (d / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string regular = (d / "plain").string();
    std::ofstream(regular) << "x";
    fs::create_symlink(fifo, d / "COM2");

    // A sysfs of the test's own: it calls the pty a memory device.
    struct stat ptyInfo {};
    ASSERT_EQ(::stat(pty.SlavePath().c_str(), &ptyInfo), 0);
    const fs::path fakeSys = d / "sys";
    const fs::path entry =
        fakeSys / "dev/char" / (std::to_string(major(ptyInfo.st_rdev)) + ":" + std::to_string(minor(ptyInfo.st_rdev)));
    fs::create_directories(entry);
    fs::create_directories(fakeSys / "class/mem");
    fs::create_symlink("../../../class/mem", entry / "subsystem");

    struct Case {
        std::string what, device, sysRoot, expected;
    };
    std::vector<Case> cases = {
        {"a FIFO behind a link", (d / "COM2").string(), "/sys", "not a character device"},
        {"a regular file", regular, "/sys", "not a character device"},
        {"a pty the kernel's listing calls a memory device", pty.SlavePath(), fakeSys.string(), "not a terminal"},
    };
    if (::geteuid() == 0) {
        const std::string null = (d / "null").string();
        ASSERT_EQ(::mknod(null.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
        cases.push_back({"a character device that is no terminal", null, "/sys", "not a terminal"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, c.device.c_str(), IN_OPEN), 0) << std::strerror(errno);
        PosixSerialPort port(
            queue.Poster(), [&](const std::string&) { return std::optional(c.device); },
            platform::posix::SerialPlaces{c.sysRoot});
        port.SetCommName("\\\\.\\" + UnusedPortName());
        testing::internal::CaptureStderr();
        const std::string error = ErrorOf([&] { ::Open(port, queue); });
        testing::internal::GetCapturedStderr();
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
        EXPECT_FALSE(port.IsOpen());
        char events[4096];
        EXPECT_LT(::read(watch, events, sizeof events), 0) << "the target was opened";
        ::close(watch);
    }

    // The same pty under the real listing is a terminal and opens.
    PosixSerialPort port(queue.Poster(), [&](const std::string&) { return std::optional(pty.SlavePath()); });
    port.SetCommName("\\\\.\\COM5");
    ::Open(port, queue);
    EXPECT_TRUE(port.IsOpen());
}

TEST_F(SerialPortTest, WritesGoOutInOrderAndDrainBeforeStop)
{
    EXPECT_FALSE(port.WriteCommData(reinterpret_cast<const std::uint8_t*>("x"), 1)); // closed
    Open();
    EXPECT_FALSE(port.WriteCommData(reinterpret_cast<const std::uint8_t*>("x"), 0));

    // A block larger than the pty holds keeps the writer waiting for room,
    // so the two frames behind it are still queued when StopComm starts.
    Bytes big(30000);
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<std::uint8_t>(i % 253);
    const Bytes frame1 = {0xA1, 0x01, 0x02, 0x03, 0x04, 0x05};
    const Bytes frame2 = {0xA2, 0x11, 0x12, 0x13, 0x14, 0x15};
    Bytes expected = big;
    expected.insert(expected.end(), frame1.begin(), frame1.end());
    expected.insert(expected.end(), frame2.begin(), frame2.end());

    Bytes got;
    std::thread receiver([&] {
        std::this_thread::sleep_for(50ms);
        got = pty.Receive(expected.size(), 3000ms);
    });
    Write(big);
    Write(frame1);
    Write(frame2);
    port.StopComm();
    receiver.join();
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
}

// Nobody reads the line: StopComm leaves the wait for the queue to the
// background, which gives up after a bound, drops what did not leave (the
// kernel would hold the close for it) and gives the port back.
TEST_F(SerialPortTest, StopWithAStuckLineLeavesTheWaitToTheBackground)
{
    Open();
    const Bytes block(60000, 0x55);
    for (int i = 0; i < 3; ++i)
        Write(block);
    port.StopComm();
    EXPECT_FALSE(port.IsOpen());
    EXPECT_FALSE(port.WriteCommData(block.data(), 1));
    port.FinishClosing();

    // Given back: another opener gets it, and the dropped bytes never come.
    MainQueue other;
    PosixSerialPort again(other.Poster(), [&](const std::string&) { return std::optional(pty.SlavePath()); });
    again.SetCommName("COM5");
    ::Open(again, other);
    EXPECT_TRUE(again.IsOpen());
    const Bytes got = pty.Receive(3 * block.size(), 300ms);
    EXPECT_LT(got.size(), 3 * block.size());
}

// While open, the port refuses other openers (TIOCEXCL); once closed it must
// not: on a pseudo-terminal the flag would outlive the descriptor and a later
// open by a non-root operator would fail with EBUSY.
TEST_F(SerialPortTest, ExclusiveFlagIsClearedWhenThePortCloses)
{
    Open();
    const auto exclusive = [&] {
        const int fd = ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        EXPECT_GE(fd, 0) << std::strerror(errno); // root passes TIOCEXCL
        int flag = -1;
        EXPECT_EQ(::ioctl(fd, TIOCGEXCL, &flag), 0) << std::strerror(errno);
        ::close(fd);
        return flag;
    };
    EXPECT_EQ(exclusive(), 1);
    port.StopComm();
    port.FinishClosing();
    EXPECT_EQ(exclusive(), 0);
}

// A port the scan opens may be a modem's or a GPS's: closing it gives back
// the settings it had, whatever the open set, each time it is opened.
TEST_F(SerialPortTest, LineSettingsFoundAtOpenAreBackAfterStop)
{
    // A cooked 9600 7E2 line with software flow control, as another program
    // might leave it. Termios requests on the master act on the slave.
    termios found{};
    ASSERT_EQ(::tcgetattr(pty.Master(), &found), 0);
    cfsetispeed(&found, B9600);
    cfsetospeed(&found, B9600);
    found.c_cflag = (found.c_cflag & ~(CSIZE | PARODD)) | CS7 | PARENB | CSTOPB | CREAD;
    found.c_iflag |= IXON | IXOFF | ICRNL | ISTRIP;
    found.c_oflag |= OPOST | ONLCR;
    found.c_lflag |= ICANON | ECHO | ISIG;
    found.c_cc[VMIN] = 4;
    found.c_cc[VTIME] = 7;
    ASSERT_EQ(::tcsetattr(pty.Master(), TCSANOW, &found), 0);
    ASSERT_EQ(::tcgetattr(pty.Master(), &found), 0); // as the driver holds it

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("open " + std::to_string(round));
        Open();
        const auto open = platform::posix::ReadLineState(pty.Master());
        ASSERT_TRUE(open.has_value());
        EXPECT_EQ(open->outputSpeed, 128000u); // the open did change them
        EXPECT_TRUE(open->raw);
        // Flow control of its own would have the port send XOFF to the
        // receiver and hold back what it sends.
        termios set{};
        ASSERT_EQ(::tcgetattr(pty.Master(), &set), 0);
        EXPECT_EQ(set.c_iflag & (IXON | IXOFF | IXANY), 0u);
        port.StopComm();
        port.FinishClosing();

        termios after{};
        ASSERT_EQ(::tcgetattr(pty.Master(), &after), 0);
        EXPECT_EQ(after.c_iflag, found.c_iflag);
        EXPECT_EQ(after.c_oflag, found.c_oflag);
        EXPECT_EQ(after.c_cflag, found.c_cflag);
        EXPECT_EQ(after.c_lflag, found.c_lflag);
        EXPECT_EQ(cfgetospeed(&after), B9600);
        EXPECT_EQ(cfgetispeed(&after), B9600);
        EXPECT_EQ(std::memcmp(after.c_cc, found.c_cc, sizeof after.c_cc), 0);
        const auto closed = platform::posix::ReadLineState(pty.Master());
        ASSERT_TRUE(closed.has_value());
        EXPECT_EQ(closed->outputSpeed, 9600u);
    }
}

// What the driver still holds leaves before the line is flushed and given
// back: the close waits until the driver's queue is empty and then the
// transmitter's own buffer's time, but never past the bound. The clock is
// virtual: each case is a driver that empties at a known time.
TEST(SerialPortClosing, OutputLeavesBeforeTheFlushWithinTheBound)
{
    using namespace std::chrono;
    using TimePoint = steady_clock::time_point;
    struct Case {
        const char* what;
        int drainedAfterMs; // when the driver's queue is empty; -1: never; -2: it will not tell
        long expectedEndMs; // when the wait ends, from the call
    };
    const Case cases[] = {
        {"an empty queue still lets the transmitter's buffer out", 0, 10},
        {"a queue that empties in 30 ms, then the transmitter", 30, 40},
        {"a queue that never empties: the bound", -1, serial::kLeaveLimit.count()},
        {"a driver that will not tell: the transmitter's time", -2, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TimePoint start{seconds(100)};
        TimePoint now = start;
        platform::serial::OutputWait wait{[&]() -> int {
                                             if (c.drainedAfterMs == -2)
                                                 return -1;
                                             return c.drainedAfterMs < 0 || now < start + milliseconds(c.drainedAfterMs)
                                                 ? 64
                                                 : 0;
                                         },
                                         [&] { return now; }, [&](steady_clock::duration d) { now += d; }};
        platform::serial::LetOutputLeave(wait, start);
        EXPECT_EQ(duration_cast<milliseconds>(now - start).count(), c.expectedEndMs);
    }
}

// Looking a port up can hang (a network folder that stopped answering): the
// main thread never waits for it. An open given up meanwhile reports
// nothing, and what it finally opens is let go before the next open runs.
TEST(SerialPortOpening, AHangingOpenKeepsTheMainThreadFreeAndIsLetGoWhenAbandoned)
{
    MainQueue queue;
    Pty pty;
    struct Gate {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
        int waiting = 0;
    };
    auto gate = std::make_shared<Gate>();
    const std::string path = pty.SlavePath();
    PosixSerialPort port(queue.Poster(), [gate, path](const std::string&) -> std::optional<std::string> {
        std::unique_lock<std::mutex> hold(gate->mutex);
        ++gate->waiting;
        gate->opened.notify_all();
        gate->opened.wait(hold, [&] { return gate->open; });
        return path;
    });
    int outcomes = 0;
    port.SetOnOpened([&](const CommError*) { ++outcomes; });
    port.SetCommName("\\\\.\\COM5");

    port.StartComm(); // returns while the look-up hangs
    {
        std::unique_lock<std::mutex> hold(gate->mutex);
        ASSERT_TRUE(gate->opened.wait_for(hold, 5s, [&] { return gate->waiting == 1; }));
    }
    EXPECT_FALSE(port.IsOpen());
    EXPECT_THROW(port.StartComm(), CommError); // one open at a time
    port.StopComm();
    // The next open waits behind the hanging one; the folder answers again.
    port.StartComm();
    {
        std::lock_guard<std::mutex> hold(gate->mutex);
        gate->open = true;
    }
    gate->opened.notify_all();
    ASSERT_TRUE(queue.RunUntil([&] { return outcomes > 0; }, 5000ms));
    queue.RunFor(20ms);
    // The abandoned open said nothing and gave the device back: the second
    // one has it.
    EXPECT_EQ(outcomes, 1);
    EXPECT_TRUE(port.IsOpen());
}

// Destroying the port does not wait for an open stuck in the system.
TEST(SerialPortOpening, DestroyingThePortLeavesAStuckOpenBehind)
{
    MainQueue queue;
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    auto enter = std::make_shared<std::promise<void>>();
    auto entered = enter->get_future();
    {
        PosixSerialPort port(queue.Poster(), [released, enter](const std::string&) -> std::optional<std::string> {
            enter->set_value();
            released.wait();
            return std::nullopt;
        });
        port.SetOnOpened([](const CommError*) { ADD_FAILURE() << "an outcome after the port was destroyed"; });
        port.SetCommName("\\\\.\\COM5");
        port.StartComm();
        ASSERT_EQ(entered.wait_for(5s), std::future_status::ready);
    }
    release->set_value(); // the system answers after all
    queue.RunFor(50ms);
    EXPECT_EQ(queue.Pending(), 0u);
}
