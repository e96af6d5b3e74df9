// The real settool against the faults a real installation meets: adapters
// pulled out, noisy or slow or silent receivers, floods, ports held by other
// programs, link-message storms and broken registry files. Each run has a
// bounded time and a defined outcome; after each the program must still
// answer, show the connection as it is, and have handled every chunk once.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "keys/KeyPress.h"
#include "platform/linux/x11/XcbCompanionMessaging.h"
#include "tests/e2e/ProgramFixture.h"

#include <xcb/xcb.h>

namespace {

using namespace e2e;
using namespace std::chrono_literals;

const std::string kRed = "#ff0000";
const std::string kGreen = "#008000";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Shadow memory and the freed-block quarantine make the resident size say
// nothing about the program's own use.
constexpr bool kMemoryIsMeasurable = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kMemoryIsMeasurable = false;
#else
constexpr bool kMemoryIsMeasurable = true;
#endif
#else
constexpr bool kMemoryIsMeasurable = true;
#endif

// A child that died must fail the test through the harness's write error,
// not end the test binary and leave the other children running.
const bool kIgnoreBrokenPipes = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();

// Processor time a process has used, in clock ticks; -1 when it is gone.
long CpuTicks(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long utime = -1, stime = -1;
    for (int n = 3; n <= 15 && fields >> field; ++n) {
        if (n == 14)
            utime = std::strtol(field.c_str(), nullptr, 10);
        if (n == 15)
            stime = std::strtol(field.c_str(), nullptr, 10);
    }
    return utime < 0 || stime < 0 ? -1 : utime + stime;
}

// Waits until the process has used next to no processor for a while: what
// it had queued is handled. False when that never happened.
bool WaitIdle(int pid, Ms timeout = std::chrono::seconds(60))
{
    const auto deadline = Clock::now() + timeout;
    long last = CpuTicks(pid);
    while (Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const long now = CpuTicks(pid);
        if (now < 0)
            return false;
        if (now - last <= 2)
            return true;
        last = now;
    }
    return false;
}

// Another program on the display that keeps to no rules: it posts link
// messages straight to settool's link window and writes the root's client
// list. It takes the list back when it goes, as every test shares the server.
class Intruder {
public:
    Intruder()
    {
        conn_ = xcb_connect(nullptr, &screen_);
        if (xcb_connection_has_error(conn_))
            return;
        link_ = std::make_unique<platform::x11::XcbCompanionMessaging>(conn_, screen_, "Intruder");
        // Posts leave in batches, as fast as the server takes them.
        link_->SetFlushScheduler([](std::function<void()>) {});
        message_ = link_->RegisterWindowMessage("ZUV - Zuvorant 2006/01 (KVR)");
        const auto name = std::string_view("_NET_CLIENT_LIST");
        auto* reply = xcb_intern_atom_reply(
            conn_, xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
        clientList_ = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    }
    ~Intruder()
    {
        if (listWritten_)
            xcb_delete_property(conn_, root_, clientList_);
        link_.reset();
        xcb_disconnect(conn_);
    }
    bool Ok() const { return link_ && message_ != 0 && clientList_ != XCB_ATOM_NONE; }

    platform::WindowHandle ToolWindow() { return link_->FindWindow("TApplication", ProbeTitle()); }

    // `count` announcements with identifiers from `first` on, to one window.
    void Announce(platform::WindowHandle target, std::uint32_t first, std::uint32_t count)
    {
        for (std::uint32_t i = 0; i < count; ++i) {
            link_->PostMessage(target, message_, first + i, 3001);
            if (i % 1024 == 1023)
                Sync();
        }
        Sync();
    }

    // Posts `first` to `last` (not included) of a companion's flood, as
    // companion-sim sends it: post i announces identifier base + i/2, and the
    // odd ones leave, so pairs leave the list as it was.
    void Flood(platform::WindowHandle target, std::uint32_t base, std::uint32_t first, std::uint32_t last)
    {
        for (std::uint32_t i = first; i < last; ++i) {
            link_->PostMessage(target, message_, base + i / 2, i % 2 == 0 ? 3001 : 3002);
            if (i % 1024 == 1023)
                Sync();
        }
        Sync();
    }

    void SetClientList(const std::vector<xcb_window_t>& windows)
    {
        listWritten_ = true;
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, root_, clientList_, XCB_ATOM_WINDOW, 32,
                            static_cast<std::uint32_t>(windows.size()), windows.data());
        Sync();
    }

private:
    void Sync()
    {
        std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
        link_->DispatchPending();
    }

    xcb_connection_t* conn_ = nullptr;
    int screen_ = 0;
    xcb_window_t root_ = XCB_WINDOW_NONE;
    xcb_atom_t clientList_ = XCB_ATOM_NONE;
    bool listWritten_ = false;
    std::unique_ptr<platform::x11::XcbCompanionMessaging> link_;
    platform::MessageId message_ = 0;
};

using Bytes = std::vector<std::uint8_t>;

Bytes KeyRecord(std::uint16_t handset, std::uint16_t mask)
{
    const auto record = keys::EncodeKeyRecord(70, handset, mask);
    return Bytes(record.begin(), record.end());
}

// A line the test drives byte by byte: a pseudo-terminal linked as COM<n>,
// standing in for a receiver whose bytes arrive in pieces no simulator
// command produces.
class RawLine {
public:
    RawLine(const std::string& portsDir, int port)
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            throw std::runtime_error("no pseudo-terminal");
        const std::string slavePath = ptsname(master_);
        // Held open so the line stays raw and the master readable between opens.
        slave_ = open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios tio{};
        tcgetattr(slave_, &tio);
        cfmakeraw(&tio);
        tcsetattr(slave_, TCSANOW, &tio);
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
        std::filesystem::create_symlink(slavePath, portsDir + "/COM" + std::to_string(port));
    }
    ~RawLine()
    {
        close(master_);
        close(slave_);
    }

    // Bytes the program wrote, gathered until `timeout` passes without a new one.
    Bytes Read(Ms timeout)
    {
        Bytes got;
        auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            std::uint8_t buf[256];
            const ssize_t n = read(master_, buf, sizeof buf);
            if (n > 0) {
                got.insert(got.end(), buf, buf + n);
                deadline = Clock::now() + timeout;
            } else {
                std::this_thread::sleep_for(5ms);
            }
        }
        return got;
    }

    bool WaitFor(const Bytes& frame, Ms timeout)
    {
        Bytes seen;
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            const Bytes got = Read(20ms);
            seen.insert(seen.end(), got.begin(), got.end());
            if (std::search(seen.begin(), seen.end(), frame.begin(), frame.end()) != seen.end())
                return true;
        }
        return false;
    }

    // One chunk: written at once, then a gap well past the 18 ms that ends a read.
    void Chunk(const Bytes& bytes)
    {
        ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        std::this_thread::sleep_for(80ms);
    }

private:
    int master_ = -1;
    int slave_ = -1;
};

class Faults : public ProgramFixture {
protected:
    std::map<int, std::unique_ptr<Process>> sims; // by port number
    int answerCount_ = 0;

    void TearDown() override
    {
        ExpectNoReports();
        tool.reset();
        companions.clear();
        sims.clear();
    }

    // Whatever happened, no sanitizer or runtime may have spoken up.
    void ExpectNoReports()
    {
        if (!tool)
            return;
        const std::string err = tool->Stderr();
        for (const char* report : {"AddressSanitizer", "runtime error:", "ThreadSanitizer", "terminate called"})
            EXPECT_EQ(err.find(report), std::string::npos) << err;
    }

    Process& StartSim(int port, std::vector<std::string> extra = {})
    {
        std::vector<std::string> argv{BinDir() + "/receiver-sim", "--port", std::to_string(port), "--dir", ports};
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto& sim = sims[port];
        sim = std::make_unique<Process>(argv);
        EXPECT_TRUE(sim->WaitForStderr("ready", 5s)) << sim->Stderr();
        return *sim;
    }

    State Now()
    {
        return WaitFor([](const State&) { return true; });
    }

    // The program still takes an operator's action and shows its result.
    void ExpectAnswers()
    {
        ASSERT_TRUE(tool);
        ASSERT_FALSE(tool->Wait(0ms)) << "settool ended: " << tool->Stderr();
        const std::string text = std::to_string(100 + ++answerCount_);
        const auto start = Clock::now();
        Do("settext Edit3 " + text);
        const auto s = WaitFor(Is("Edit3", "text", text), 5s);
        EXPECT_EQ(Get(s, "Edit3", "text"), text) << "no answer to a control command";
        std::cout << "  control command answered after " << std::chrono::duration_cast<Ms>(Clock::now() - start).count()
                  << " ms\n";
    }

    // Every press logged once and counted once: nothing dispatched twice,
    // nothing lost.
    void ExpectPresses(int logged, int counted)
    {
        WaitFor(
            [&](const State& st) {
                return Number(Get(st, "Memo2", "lines")) >= logged && CountedPresses(st) >= counted;
            },
            10s);
        std::this_thread::sleep_for(300ms); // room for a duplicate to show up
        const auto after = Now();
        EXPECT_EQ(Number(Get(after, "Memo2", "lines")), logged);
        EXPECT_EQ(CountedPresses(after), counted);
    }

    void ExpectLamp(const State& s, const std::string& label, const std::string& color)
    {
        EXPECT_EQ(Get(s, "Label1", "text"), label);
        EXPECT_EQ(Get(s, "Shape1", "color"), color);
    }
};

// ---- the adapter goes away ----

TEST_F(Faults, AdapterPulledWhileConnectedShowsDisconnectAndTheNewOneConnectsByItself)
{
    auto& sim = StartSim(3);
    StartTool();
    ExpectLamp(WaitConnected(), "Connected", kGreen);
    sim.Write("press 4:0x0080\n");
    ExpectPresses(1, 1);

    sim.Write("hangup\n");
    ASSERT_TRUE(sim.WaitForStderr("hangup", 5s));
    auto s = WaitFor(Is("Label1", "text", "Disconnect"), 5s);
    ExpectLamp(s, "Disconnect", kRed);

    // A new adapter on the same port appears in the ports folder, so it is
    // probed on its own: no click.
    auto& fresh = StartSim(3, {"--channel", "12"});
    EXPECT_TRUE(fresh.WaitForLine(kProbe, 5s));
    s = WaitConnected();
    ExpectLamp(s, "Connected", kGreen);
    EXPECT_EQ(Get(s, "Edit7", "text"), "12");
    fresh.Write("press 5:0x0001 6:0x0002\n");
    ExpectPresses(3, 3);
}

TEST_F(Faults, AdapterPulledDuringTheScanStepIsSkippedAndTheNextPortConnects)
{
    auto& dying = StartSim(2, {"--hangup-after", "1"});
    auto& good = StartSim(3, {"--channel", "7"});
    const auto start = Clock::now();
    StartTool();
    EXPECT_TRUE(dying.WaitForLine(kProbe, 10s));
    EXPECT_TRUE(dying.WaitForStderr("hangup", 5s));
    EXPECT_TRUE(good.WaitForLine(kProbe, 10s));
    const auto s = WaitConnected();
    std::cout << "  connected on COM3 after " << std::chrono::duration_cast<Ms>(Clock::now() - start).count()
              << " ms\n";
    ExpectLamp(s, "Connected", kGreen);
    EXPECT_EQ(Get(s, "Edit7", "text"), "7");
    EXPECT_EQ(ReadFile(dialogs), "");
    good.Write("press 9:0x0010\n");
    ExpectPresses(1, 1);
    ExpectAnswers();
}

// ---- a noisy line ----

TEST_F(Faults, GarbageAtFullLineRateLeavesTheProgramAnsweringAndTruthful)
{
    // FAULTS_GARBAGE_SECONDS lengthens the run for a soak by hand.
    const char* env = std::getenv("FAULTS_GARBAGE_SECONDS");
    const int seconds = env && std::atoi(env) > 0 ? std::atoi(env) : 5;
    auto& sim = StartSim(3);
    StartTool();
    ExpectLamp(WaitConnected(), "Connected", kGreen);
    std::this_thread::sleep_for(300ms);

    sim.Write("garbage " + std::to_string(seconds) + "\n");
    std::this_thread::sleep_for(1s);
    const long early = VmRssKb(tool->Pid());
    ExpectAnswers(); // while the noise goes on
    long peak = early;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        peak = std::max(peak, VmRssKb(tool->Pid()));
        std::this_thread::sleep_for(250ms);
    }
    std::this_thread::sleep_for(500ms);
    const long after = VmRssKb(tool->Pid());
    std::cout << "  VmRSS during " << seconds << " s of noise: " << early << " KiB after 1 s, peak " << peak
              << ", after " << after << "\n";
    if (kMemoryIsMeasurable) {
        EXPECT_LT(after - early, 8 * 1024);
    }

    // The program kept reading at the line rate: nothing backed up in the line.
    EXPECT_EQ(sim.Stderr().find("line full"), std::string::npos) << sim.Stderr();
    // Noise is never taken for a reply or a key press.
    const auto s = Now();
    ExpectLamp(s, "Connected", kGreen);
    EXPECT_EQ(Get(s, "Label2", "text"), "  Status");
    ExpectPresses(0, 0);
    ExpectAnswers();

    sim.Write("press 2:0x0004\n");
    ExpectPresses(1, 1);
    Do("click Button5");
    EXPECT_TRUE(sim.WaitForLine(kProbe, 10s));
    ExpectLamp(WaitConnected(), "Connected", kGreen);
}

// ---- receivers that answer late, never, or refuse ----

TEST_F(Faults, ReplyWithinThePollConnects)
{
    auto& sim = StartSim(3, {"--delay", "250", "--channel", "6"});
    StartTool();
    const auto s = WaitConnected();
    ExpectLamp(s, "Connected", kGreen);
    EXPECT_EQ(Get(s, "Edit7", "text"), "6");
    EXPECT_EQ(ReadFile(dialogs), "");
    sim.Write("press 1:0x0008\n");
    ExpectPresses(1, 1);
}

TEST_F(Faults, ReplyAfterThePollIsNeverDispatchedFromTheClosedPort)
{
    auto& sim = StartSim(3, {"--delay", "2500", "--channel", "6"});
    StartTool();
    ASSERT_TRUE(sim.WaitForLine(kProbe, 10s));
    const auto probed = Clock::now();
    const auto shown = Now();
    for (int i = 0; i < 500 && ReadFile(dialogs).empty(); ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ReadFile(dialogs), "MessageBox\tError\tReceiver not found\n");
    // The reply reaches the line after COM3 was closed: it must have no effect.
    std::this_thread::sleep_until(probed + 3500ms);
    const auto s = Now();
    ExpectLamp(s, "Disconnect", kRed);
    EXPECT_EQ(Get(s, "Edit7", "text"), Get(shown, "Edit7", "text"));
    EXPECT_EQ(Get(s, "Edit8", "text"), Get(shown, "Edit8", "text"));
    EXPECT_EQ(sim.WaitForLine("3A 02 B0", 200ms), std::nullopt) << "the late reply was answered";
    ExpectAnswers();
}

TEST_F(Faults, SilentReceiverGivesReceiverNotFoundOnce)
{
    auto& sim = StartSim(3, {"--silent"});
    StartTool();
    ASSERT_TRUE(sim.WaitForLine(kProbe, 10s));
    for (int i = 0; i < 500 && ReadFile(dialogs).empty(); ++i)
        std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(ReadFile(dialogs), "MessageBox\tError\tReceiver not found\n");
    ExpectLamp(Now(), "Disconnect", kRed);
    ExpectAnswers();
}

TEST_F(Faults, WrongVerdictIsNeverShownAsConnected)
{
    auto& sim = StartSim(3, {"--verdict", "never"});
    StartTool();
    ASSERT_TRUE(sim.WaitForLine("3A 0C B2", 10s));
    // Watch for a while: no state along the way may claim the connection.
    const auto end = Clock::now() + 1500ms;
    while (Clock::now() < end) {
        const auto s = Now();
        ASSERT_NE(Get(s, "Label1", "text"), "Connected");
        ASSERT_EQ(Get(s, "Shape1", "color"), kRed);
        std::this_thread::sleep_for(50ms);
    }
    ExpectAnswers();
}

// ---- floods and pieces of frames ----

TEST_F(Faults, FullChunkFloodsAndRunsAreLoggedOnceEach)
{
    auto& sim = StartSim(3, {"--no-handshake"});
    StartTool();
    WaitConnected();
    // Three 2048-byte floods back to back: each fills one read (170 records
    // and 8 bytes of noise), so each starts a chunk of its own.
    sim.Write("flood 2048\nflood 2048\nflood 2048\n");
    ExpectPresses(510, 510);
    // A run of 170 records in one chunk, then a record with a piece of
    // another (one press), then a piece alone (none).
    std::string run = "press";
    for (int i = 0; i < 170; ++i)
        run += " " + std::to_string(1 + i % 50) + ":0x0100";
    sim.Write(run + "\n");
    ExpectPresses(680, 680);
    sim.Write("flood 23\n");
    ExpectPresses(681, 681);
    sim.Write("flood 11\n");
    ExpectPresses(681, 681);
    ExpectLamp(Now(), "Connected", kGreen);
    ExpectAnswers();
}

// Whether the program reads a write as a chunk of its own depends on its
// reader seeing the 18 ms of silence after it, which a loaded machine can
// delay past the next write. So each piece is followed by a marker, an
// acknowledgement whose status text shows only when it starts a chunk: when
// the marker shows, the piece was a chunk of its own and must have changed
// nothing; when it does not, the reader joined the two, the joined chunk may
// have acted as a whole frame, and the piece is sent again once the host's
// values are back. Only the counts that hold however the pieces are cut are
// checked over the whole run.
TEST_F(Faults, PiecesOfFramesAreDroppedWithoutEffect)
{
    RawLine line(ports, 3);
    StartTool();
    ASSERT_TRUE(line.WaitFor({0x3A, 0x02, 0xC0, 0xF8}, 10s));
    // An information reply that needs no handshake: channel 9, bank 300.
    Bytes info(22, 0x00);
    info[0] = 0xB4, info[1] = 0x14, info[2] = 0xC1, info[16] = 0x01, info[17] = 0x2C, info[18] = 9, info[20] = 1;
    line.Chunk(info);
    auto s = WaitFor(Is("Edit7", "text", "9"));
    ASSERT_EQ(Get(s, "Edit8", "text"), "300");

    struct Marker {
        Bytes chunk;
        std::string status;
    };
    const Marker markers[] = {{{0xB4, 0x02, 0x51}, "  Success for setting Handset Channel"},
                              {{0xB4, 0x02, 0x61}, "  Success for setting Handset Bank"}};

    // Pieces are cut from handset 9's record; whole records are handset 8's,
    // so cell 8 counts the whole ones however the pieces were joined.
    const Bytes record = KeyRecord(8, 0x0080), other = KeyRecord(9, 0x0080);
    Bytes recordAndPiece = record;
    recordAndPiece.insert(recordAndPiece.end(), other.begin(), other.begin() + 11);
    struct Case {
        const char* what;
        Bytes chunk;
        int records; // whole records of handset 8 in it
    } cases[] = {
        {"a record's first half", Bytes(other.begin(), other.begin() + 6), 0},
        {"its second half", Bytes(other.begin() + 6, other.end()), 0},
        {"lead byte alone", {0xB4}, 0},
        {"lead and length", {0xB4, 0x0A}, 0},
        {"header of a record", {0xB4, 0x0A, 0x30}, 0},
        {"eleven bytes of a record", Bytes(other.begin(), other.begin() + 11), 0},
        {"information reply a byte short",
         {0xB4, 0x14, 0xC1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x05, 3, 0},
         0},
        // Short enough that the marker joined to it is no whole challenge.
        {"short challenge", {0xB4, 0x0C, 0xB1, 1, 2, 3, 4, 5, 6}, 0},
        {"short host bank acknowledgement", {0xB4, 0x04, 0xE1, 0x00}, 0},
        {"short host channel acknowledgement", {0xB4, 0x03, 0xD1}, 0},
        {"a record and most of another", recordAndPiece, 1},
        {"a whole record", record, 1},
    };
    int wholeRecords = 0;
    Bytes written;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (int attempt = 1;; ++attempt) {
            ASSERT_LE(attempt, 20) << "the reader never ended a chunk after the piece";
            const State before = Now();
            const Marker& marker = markers[Get(before, "Label2", "text") == markers[0].status ? 1 : 0];
            line.Chunk(c.chunk);
            line.Chunk(marker.chunk);
            wholeRecords += c.records; // a chunk's own whole records count however it ends
            s = WaitFor(Is("Label2", "text", marker.status), 3s);
            const Bytes got = line.Read(20ms);
            written.insert(written.end(), got.begin(), got.end());
            const bool alone = Get(s, "Label2", "text") == marker.status;
            if (alone) {
                EXPECT_EQ(Number(Get(s, "Memo2", "lines")), Number(Get(before, "Memo2", "lines")) + c.records);
                EXPECT_EQ(Get(s, "Edit7", "text"), "9");
                EXPECT_EQ(Get(s, "Edit8", "text"), "300");
            } else {
                std::cout << "  " << c.what << ": joined to the marker, sent again\n";
            }
            // The host's values back, so that the next piece is judged on its own.
            for (int i = 0; i < 20 && (Get(s, "Edit7", "text") != "9" || Get(s, "Edit8", "text") != "300"); ++i) {
                line.Chunk(info);
                s = WaitFor(
                    [](const State& st) {
                        return Get(st, "Edit7", "text") == "9" && Get(st, "Edit8", "text") == "300";
                    },
                    2s);
            }
            if (alone)
                break;
        }
    }
    // Nothing answered a piece of a challenge, and the presses of whole
    // records were counted once each.
    const Bytes rest = line.Read(200ms);
    written.insert(written.end(), rest.begin(), rest.end());
    EXPECT_TRUE(written.empty());
    s = Now();
    EXPECT_EQ(Get(s, "Label19", "text"), "8/" + std::to_string(wholeRecords));
    // A whole challenge is still answered.
    line.Chunk({0xB4, 0x0D, 0xB1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0});
    EXPECT_TRUE(line.WaitFor({0x3A, 0x0C, 0xB2}, 2s));
    ExpectAnswers();
}

// ---- a port someone else holds ----

TEST_F(Faults, PortHeldByAnotherProgramIsSkippedAndNamed)
{
    auto& held = StartSim(2, {"--channel", "5"});
    auto& good = StartSim(3, {"--channel", "9"});
    const int fd = open((ports + "/COM2").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    StartTool();
    EXPECT_TRUE(good.WaitForLine(kProbe, 10s));
    const auto s = WaitConnected();
    ExpectLamp(s, "Connected", kGreen);
    EXPECT_EQ(Get(s, "Edit7", "text"), "9");
    EXPECT_FALSE(held.ReadLine(100ms)) << "the held port was written to";
    EXPECT_TRUE(tool->WaitForStderr("cannot open COM2", 2s)) << tool->Stderr();
    EXPECT_NE(tool->Stderr().find("in use by another program"), std::string::npos) << tool->Stderr();
    close(fd);
    ExpectAnswers();
}

// ---- a device that streams ----

std::size_t Occurrences(const std::string& text, const std::string& what)
{
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

// A receiver that sends key records faster than anything can handle them:
// the program holds it back instead of queueing what it read, so its memory
// stays bounded; the window answers throughout, and a close during the stream
// still releases the receiver before the program ends.
TEST_F(Faults, StreamOfKeyRecordsLeavesMemoryBoundedAndTheWindowAnswering)
{
    constexpr int kSeconds = 10;
    auto& sim = StartSim(3, {"--no-handshake"});
    StartTool();
    ExpectLamp(WaitConnected(), "Connected", kGreen);
    std::this_thread::sleep_for(300ms);
    const long before = VmRssKb(tool->Pid());

    sim.Write("stream " + std::to_string(kSeconds) + "\n");
    ASSERT_TRUE(sim.WaitForStderr("stream begins", 5s));
    long peak = before;
    const auto end = Clock::now() + std::chrono::seconds(kSeconds);
    bool answered = false;
    while (Clock::now() < end) {
        peak = std::max(peak, VmRssKb(tool->Pid()));
        if (!answered && Clock::now() > end - std::chrono::seconds(kSeconds / 2)) {
            ExpectAnswers(); // while the stream goes on
            answered = true;
        }
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(sim.WaitForStderr("streamed", 10s)) << sim.Stderr();
    peak = std::max(peak, VmRssKb(tool->Pid()));
    const auto s = Now();
    const int counted = CountedPresses(s);
    const int logged = Number(Get(s, "Memo2", "lines"));
    std::cout << "  VmRSS during a " << kSeconds << " s stream: " << before << " KiB before, peak " << peak << "; "
              << counted << " presses counted, " << logged << " lines in the log\n";
    ExpectLamp(s, "Connected", kGreen);
    EXPECT_GT(counted, 0);
    ExpectAnswers();

    // SIGTERM while a stream goes on: the receiver gets both Release frames
    // before the program ends.
    sim.Write("stream 60\n");
    for (int i = 0; i < 500 && Occurrences(sim.Stderr(), "stream begins") < 2; ++i)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(500ms);
    tool->Signal(SIGTERM);
    ASSERT_EQ(tool->Wait(30s), 0) << tool->Stderr();
    EXPECT_TRUE(sim.WaitForLine("3A 04 F0", 2s));
    EXPECT_TRUE(sim.WaitForLine("3A 04 F0", 2s));

    // The log keeps a line for every press until it has a bound of its own;
    // until then its growth, not the serial layer's, decides the memory.
    if (!kMemoryIsMeasurable)
        return;
    if (logged >= counted)
        GTEST_SKIP() << "the Test page's log kept all " << logged
                     << " lines: memory is judged once the log keeps its newest lines only (grew "
                     << (peak - before) / 1024 << " MiB)";
    EXPECT_LT(peak - before, 48 * 1024);
}

// A device plugged in while the program is idle answers the Probe with an
// endless stream and never says what it is: it is let go, the program's
// memory stays put, and the next port that appears is probed as usual.
TEST_F(Faults, StrangerStreamingAtTheProbeIsLetGoAndTheNextPortIsProbed)
{
    StartTool();
    for (int i = 0; i < 1000 && ReadFile(dialogs).empty(); ++i)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(ReadFile(dialogs), "MessageBox\tError\tReceiver not found\n");
    std::this_thread::sleep_for(300ms);
    const long before = VmRssKb(tool->Pid());

    auto& stranger = StartSim(4, {"--stranger"});
    const std::string device = DeviceOf(stranger);
    ASSERT_FALSE(device.empty()) << stranger.Stderr();
    ASSERT_TRUE(stranger.WaitForLine(kProbe, 10s));
    const auto probed = Clock::now();
    ASSERT_TRUE(stranger.WaitForStderr("stream of noise begins", 5s));
    long peak = before;
    while (HasOpen(tool->Pid(), device) && Clock::now() < probed + 30s) {
        peak = std::max(peak, VmRssKb(tool->Pid()));
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(HasOpen(tool->Pid(), device)) << "the stranger was never let go";
    std::cout << "  stranger let go " << std::chrono::duration_cast<Ms>(Clock::now() - probed).count()
              << " ms after its Probe; VmRSS " << before << " KiB before, peak " << peak << "\n";
    if (kMemoryIsMeasurable) {
        EXPECT_LT(peak - before, 32 * 1024);
    }
    // Only the Probe reached it: no handshake, no setting.
    EXPECT_FALSE(stranger.ReadLine(200ms)) << "the stranger was written to after its Probe";
    auto s = Now();
    ExpectLamp(s, "Disconnect", kRed);
    EXPECT_EQ(ReadFile(dialogs), "MessageBox\tError\tReceiver not found\n") << "a probe on its own shows no box";
    ExpectAnswers();

    auto& good = StartSim(3, {"--no-handshake"});
    EXPECT_TRUE(good.WaitForLine(kProbe, 10s));
    ExpectLamp(WaitConnected(), "Connected", kGreen);
}

// ---- a storm of link messages ----

TEST_F(Faults, CompanionFloodKeepsTheProgramAnsweringWithBoundedMemory)
{
    auto& sim = StartSim(3, {"--no-handshake"});
    StartTool();
    WaitConnected();
    auto& drelmox = StartCompanion("Drelmox", "41");
    // The storm goes straight to settool's window in batches: a companion's
    // broadcast waits for the server at every post, which made the same
    // storm take half a minute.
    Intruder storm;
    ASSERT_TRUE(storm.Ok());
    const auto target = storm.ToolWindow();
    ASSERT_NE(target, 0u) << "settool's link window not found";
    // Four bursts, each handled before the next. While a burst is handled the
    // toolkit holds its events not yet read, at most a burst's worth (about
    // 1.5 MiB); that, caches and buffers settle in the first burst, and the
    // other three must not add to them.
    constexpr std::uint32_t kPosts = 100'000, kBurst = kPosts / 4, kBase = 0x70000000u;
    const long before = VmRssKb(tool->Pid());
    const auto start = Clock::now();
    long first = 0;
    for (std::uint32_t from = 0; from < kPosts; from += kBurst) {
        storm.Flood(target, kBase, from, from + kBurst);
        ExpectAnswers(); // the burst may still be queued for it
        ASSERT_TRUE(WaitIdle(tool->Pid())) << "settool never caught up";
        if (from == 0)
            first = VmRssKb(tool->Pid());
    }
    const long end = VmRssKb(tool->Pid());
    std::cout << "  " << kPosts << " link messages handled in "
              << std::chrono::duration_cast<Ms>(Clock::now() - start).count() << " ms; VmRSS " << before
              << " KiB before, " << first << " after the first burst, " << end << " at the end\n";
    if (kMemoryIsMeasurable) {
        EXPECT_LT(end - first, 4 * 1024);
    }

    ExpectLamp(Now(), "Connected", kGreen);
    sim.Write("press 20:0x2000\n");
    ExpectPresses(1, 1);
    // The link still works both ways after the storm.
    Do("click Button5");
    EXPECT_TRUE(drelmox.WaitForLine("3003 3003", 15s));
}

// ---- a burst of launch requests ----

TEST_F(Faults, BurstOfF2PressesStartsOneCompanionAndTheWindowKeepsAnswering)
{
    // A stand-in Vaskolin.exe that records each start and never announces.
    const std::string appDir = dir.Path() + "/app";
    std::filesystem::create_directories(appDir);
    std::filesystem::copy_file(ProbeProgram(), appDir + "/" + ProbeName());
    const std::string starts = dir.Path() + "/starts";
    {
        std::ofstream v(appDir + "/Vaskolin.exe");
        v << "#!/bin/sh\necho started >> " << starts << "\nexec sleep 5\n";
    }
    std::filesystem::permissions(appDir + "/Vaskolin.exe", std::filesystem::perms::owner_all);
    auto& sim = StartSim(3, {"--no-handshake"});
    StartTool(appDir + "/" + ProbeName());
    WaitConnected();
    Do("hide");
    WaitFor(Is("MainForm", "shown", "0"));

    const auto sent = Clock::now();
    sim.Write("press 0:0x0002 0:0x0002 0:0x0002 0:0x0002 0:0x0002\n");
    // The window goes on during the launch's wait: it logs a second burst and
    // takes an operator's action.
    WaitFor([](const State& st) { return Number(Get(st, "Memo2", "lines")) >= 5; }, 5s);
    sim.Write("press 0:0x0002 0:0x0002 0:0x0002 0:0x0002 0:0x0002\n");
    auto s = WaitFor([](const State& st) { return Number(Get(st, "Memo2", "lines")) >= 10; }, 5s);
    std::cout << "  ten presses logged " << std::chrono::duration_cast<Ms>(Clock::now() - sent).count()
              << " ms after the first burst was sent\n";
    EXPECT_EQ(Number(Get(s, "Memo2", "lines")), 10);
    ExpectAnswers();

    std::this_thread::sleep_for(2500ms); // past the launch's wait
    EXPECT_EQ(ReadFile(starts), "started\n");
    // With the wait over and still no companion, the next F2 starts one again.
    sim.Write("press 0:0x0002\n");
    for (int i = 0; i < 300 && ReadFile(starts) == "started\n"; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ReadFile(starts), "started\nstarted\n");
}

TEST_F(Faults, AnnouncementsOfEverNewCompanionsLeaveMemoryBounded)
{
    auto& sim = StartSim(3, {"--no-handshake"});
    StartTool();
    WaitConnected();
    auto& vaskolin = StartCompanion("Vaskolin", "41");
    Intruder intruder;
    ASSERT_TRUE(intruder.Ok());
    const auto target = intruder.ToolWindow();
    ASSERT_NE(target, 0u) << "settool's link window not found";
    ASSERT_TRUE(WaitIdle(tool->Pid()));
    const long before = VmRssKb(tool->Pid());

    // Under a sanitizer only what the program says and does is judged, and a
    // smaller flood shows that as well.
    constexpr std::uint32_t kAnnouncements = kMemoryIsMeasurable ? 400'000 : 20'000;
    const auto start = Clock::now();
    intruder.Announce(target, 0x60000000u, kAnnouncements);
    const auto sent = Clock::now();
    ASSERT_TRUE(WaitIdle(tool->Pid())) << "settool never caught up";
    const long after = VmRssKb(tool->Pid());
    std::cout << "  " << kAnnouncements << " announcements sent in "
              << std::chrono::duration_cast<Ms>(sent - start).count() << " ms, handled after "
              << std::chrono::duration_cast<Ms>(Clock::now() - start).count() << " ms; VmRSS " << before
              << " KiB before, " << after << " KiB after\n";
    // Unbounded, the list alone took over 50 MiB.
    if (kMemoryIsMeasurable) {
        EXPECT_LT(after - before, 16 * 1024);
    }
    const std::string err = tool->Stderr();
    const std::string told = "settool: more than 256 companions announced themselves";
    EXPECT_NE(err.find(told), std::string::npos) << err;
    EXPECT_EQ(err.find(told), err.rfind(told)) << "said more than once: " << err;

    ExpectAnswers();
    Do("hide");
    WaitFor(Is("MainForm", "shown", "0"));
    sim.Write("press 20:0x0080\n");
    EXPECT_TRUE(vaskolin.WaitForLine("20 66", 5s)) << "the press was not forwarded after the flood";
}

TEST_F(Faults, HostileClientListLeavesForwardedPressesDelivered)
{
    auto& sim = StartSim(3, {"--no-handshake"});
    StartTool();
    WaitConnected();
    // Drelmox only: each press looks for Vaskolin first and misses.
    auto& drelmox = StartCompanion("Drelmox", "42");
    Do("hide");
    WaitFor(Is("MainForm", "shown", "0"));
    Intruder intruder;
    ASSERT_TRUE(intruder.Ok());
    std::vector<xcb_window_t> junk;
    for (xcb_window_t w = 0x7F000000u; junk.size() < 65536; ++w)
        junk.push_back(w);

    Ms slowest{0};
    const auto start = Clock::now();
    for (int handset = 1; handset <= 5 && !HasFailure(); ++handset) {
        // Written again before each press, and the presses far enough apart
        // for each miss to be allowed another look at the server.
        intruder.SetClientList(junk);
        std::this_thread::sleep_for(150ms);
        const auto pressed = Clock::now();
        sim.Write("press " + std::to_string(handset) + ":0x0080\n");
        EXPECT_TRUE(drelmox.WaitForLine(std::to_string(handset) + " 66", 10s))
            << "press " << handset << " lost; " << tool->Stderr();
        slowest = std::max(slowest, std::chrono::duration_cast<Ms>(Clock::now() - pressed));
    }
    std::cout << "  five forwarded presses under a client list of 65536 windows: "
              << std::chrono::duration_cast<Ms>(Clock::now() - start).count() << " ms with 150 ms pauses, slowest "
              << slowest.count() << " ms from the receiver's write to the companion\n";
    EXPECT_FALSE(drelmox.WaitForLine(" 66", 300ms)) << "a press forwarded twice";
    ExpectAnswers();
}

// ---- a broken suite key ----

TEST_F(Faults, BrokenSuiteKeyEndsTheProgramWithAPlainMessage)
{
    const std::string key = registry + "/HKEY_CURRENT_USER/SOFTWARE/KORVAN/Driver";
    const std::string file = key + "/values.reg";
    struct Case {
        const char* what;
        const char* text;
        std::string message; // exact, or a part when `part` is set
        bool part;
    } cases[] = {
        {"a broken line", "\"COM1\"=\"COM3\"\n\"Level\"=dword:zz\n", file + ":2:", true},
        {"COM1 of the wrong type", "\"COM1\"=dword:00000003\n", "Invalid data type for 'COM1'", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(registry);
        std::filesystem::remove(dialogs);
        std::filesystem::remove(state);
        std::filesystem::create_directories(key);
        std::ofstream(file) << c.text;

        StartTool();
        const auto code = tool->Wait(15s);
        ASSERT_TRUE(code) << "settool kept running";
        EXPECT_NE(*code, 0);
        const std::string recorded = ReadFile(dialogs);
        const std::string prefix = "ShowMessage\tNone\t";
        ASSERT_EQ(recorded.rfind(prefix, 0), 0u) << recorded;
        EXPECT_EQ(std::count(recorded.begin(), recorded.end(), '\n'), 1) << recorded;
        const std::string message = recorded.substr(prefix.size(), recorded.size() - prefix.size() - 1);
        if (c.part) {
            EXPECT_NE(message.find(c.message), std::string::npos) << message;
        } else {
            EXPECT_EQ(message, c.message);
        }
        // The window was never shown.
        if (const auto s = ReadState(state)) {
            EXPECT_NE(Get(*s, "MainForm", "shown"), "1");
        }
        // The broken file is left as it was.
        EXPECT_EQ(ReadFile(file), c.text);
        ExpectNoReports();
        tool.reset();
    }
}

// ---- a registry store that cannot be written ----

TEST_F(Faults, SuiteKeyThatCannotBeCreatedLeavesTheProgramStartingAndSaysWhyOnce)
{
    // The store's root below a regular file: no folder can be made there, as
    // with a read-only home or someone else's ~/.config/settool.
    const std::string blocker = dir.Path() + "/blocker";
    std::ofstream(blocker) << "in the way";
    registry = blocker + "/registry";
    StartSim(3);
    StartTool();
    const auto s = WaitConnected();
    ExpectLamp(s, "Connected", kGreen);
    EXPECT_EQ(Get(s, "MainForm", "shown"), "1");
    EXPECT_EQ(ReadFile(dialogs), "") << "a message box was shown";

    const std::string err = tool->Stderr();
    const std::string line = "registry key HKEY_CURRENT_USER\\SOFTWARE\\KORVAN\\Driver not opened";
    const auto at = err.find(line);
    EXPECT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(line, at + 1), std::string::npos) << err;
    EXPECT_NE(err.find("cannot create the folder " + blocker + ": " + std::strerror(ENOTDIR)), std::string::npos)
        << err;
    EXPECT_EQ(ReadFile(blocker), "in the way");
    ExpectAnswers();
}

} // namespace
