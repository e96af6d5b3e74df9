// Plugged-in ports: the watched folders on a scratch folder, the automatic
// map's memory of sockets, and the device event messages from sample bytes.
#include "SerialTestSupport.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/linux/serial/PortMap.h"
#include "platform/linux/serial/PortWatch.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <system_error>

using namespace serialtest;
using namespace platform::posix;
namespace fs = std::filesystem;

namespace {

using Map = std::vector<std::pair<int, std::string>>;

void Touch(const fs::path& p)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "";
}

// What the event loop would do: wait until the descriptor is readable (the
// kernel queues inotify events synchronously, so this returns at once when
// there is something), then take what arrived.
std::vector<int> Arrivals(PortEventSource& source)
{
    pollfd p{source.Fd(), POLLIN, 0};
    if (::poll(&p, 1, 0) != 1)
        return {};
    return source.TakeArrivals();
}

// Arrivals, with what the source said on stderr meanwhile. A source that
// gives up is a failure of the test, not an exception out of it, so that the
// capture ends either way.
struct Heard {
    std::vector<int> ports;
    std::string said;
};
Heard ArrivalsAndLines(PortEventSource& source)
{
    Heard heard;
    testing::internal::CaptureStderr();
    try {
        heard.ports = Arrivals(source);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "the source gave up: " << e.what();
    }
    heard.said = testing::internal::GetCapturedStderr();
    return heard;
}

// One line of the program's own on stderr, saying `words` about `folder`.
testing::AssertionResult OneLine(const std::string& said, const fs::path& folder, const std::string& words)
{
    if (std::count(said.begin(), said.end(), '\n') == 1 && said.rfind("settool: ", 0) == 0 &&
        said.find(folder.string()) != std::string::npos && said.find(words) != std::string::npos)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "not one line saying \"" << words << "\": \"" << said << "\"";
}

// The watches an inotify descriptor holds, as the kernel lists them: a
// source that leaves one behind at every move grows without bound.
int WatchCount(int fd)
{
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    int count = 0;
    for (std::string line; std::getline(info, line);)
        count += line.rfind("inotify wd:", 0) == 0 ? 1 : 0;
    return count;
}

// A machine's /dev: adapters plugged into sockets (by-path links) and pulled.
class FakeDev {
public:
    explicit FakeDev(const fs::path& root) : dev_(root / "dev") { fs::create_directories(dev_ / "serial/by-path"); }
    const fs::path& Path() const { return dev_; }

    void Plug(const std::string& node, const std::string& socket = "")
    {
        Touch(dev_ / node);
        if (!socket.empty())
            fs::create_symlink("../../" + node, dev_ / "serial/by-path" / socket);
    }
    void Pull(const std::string& node, const std::string& socket = "")
    {
        fs::remove(dev_ / node);
        if (!socket.empty())
            fs::remove(dev_ / "serial/by-path" / socket);
    }
    Map MapWith(PortNumberMemory& memory) const
    {
        Map out;
        for (const auto& e : AutomaticPortMap(memory, dev_.string(), (dev_.parent_path() / "no-sys").string()))
            out.emplace_back(e.comNumber, fs::path(e.devicePath).filename().string());
        return out;
    }

private:
    fs::path dev_;
};

const std::string kSocket1 = "pci-0000:00:14.0-usb-0:1:1.0-port0";
const std::string kSocket2 = "pci-0000:00:14.0-usb-0:2:1.0-port0";
const std::string kSocket3 = "pci-0000:00:14.0-usb-0:3:1.0-port0";

} // namespace

TEST(PortsFolderWatch, NewComEntriesCreatedOrMovedInAreReportedOthersIgnored)
{
    TempDir dir;
    const fs::path d = dir.Path();
    auto source = WatchPortsFolder(d.string());
    EXPECT_TRUE(Arrivals(*source).empty()) << "nothing happened yet";

    fs::create_symlink("/dev/null", d / "COM7");
    // The simulator's way: a temporary name renamed over COMn.
    fs::create_symlink("/dev/null", d / ".COM9.1234");
    fs::rename(d / ".COM9.1234", d / "COM9");
    for (const char* ignored : {"notes.txt", "COM0", "COM07", "com5", "COM3x", "COM", "COM256"})
        fs::create_symlink("/dev/null", d / ignored);
    fs::create_directory(d / "COM8-old");
    EXPECT_EQ(Arrivals(*source), (std::vector<int>{7, 9}));

    // Removing a port is not an arrival; the same name linked again is.
    fs::remove(d / "COM7");
    EXPECT_TRUE(Arrivals(*source).empty());
    fs::create_symlink("/dev/null", d / "COM7");
    EXPECT_EQ(Arrivals(*source), (std::vector<int>{7}));
    // Nor is a change of an entry's own times, owner or mode.
    ASSERT_EQ(::utimensat(AT_FDCWD, (d / "COM9").c_str(), nullptr, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_TRUE(Arrivals(*source).empty());
}

// A folder named before it is made is waited for, and said so once.
TEST(PortsFolderWatch, FolderNotMadeYetIsWaitedFor)
{
    TempDir dir;
    const fs::path ports = fs::path(dir.Path()) / "later/ports";
    testing::internal::CaptureStderr();
    auto source = WatchPortsFolder(ports.string());
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(OneLine(said, ports, "does not exist; plug and play begins once it is made")) << said;
    EXPECT_EQ(WatchCount(source->Fd()), 1);

    fs::create_directories(ports);
    fs::create_symlink("/dev/null", ports / "COM3");
    Heard heard = ArrivalsAndLines(*source);
    EXPECT_EQ(heard.ports, (std::vector<int>{3}));
    EXPECT_TRUE(OneLine(heard.said, ports, "is back"));
}

// Removed, the folder is waited for from the nearest folder above it that is
// left; made again, it is watched again, and what is in it by then counts as
// plugged in, since nothing of it could be heard meanwhile.
TEST(PortsFolderWatch, FolderMadeAgainIsWatchedAgainAndItsEntriesCountAsArrived)
{
    struct Case {
        const char* what;
        const char* removed; // below the scratch folder
        bool lookAtEachStep; // the folders above it made one at a time, the source looking in between
    };
    const Case cases[] = {
        {"the folder itself", "a/b/ports", false},
        {"two folders above it, made again in one go", "a", false},
        {"two folders above it, made again one at a time", "a", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path root = dir.Path();
        const fs::path ports = root / "a/b/ports";
        fs::create_directories(ports);
        fs::create_symlink("/dev/null", ports / "COM1");
        auto source = WatchPortsFolder(ports.string());

        fs::remove_all(root / c.removed);
        Heard heard = ArrivalsAndLines(*source);
        EXPECT_TRUE(heard.ports.empty());
        EXPECT_TRUE(OneLine(heard.said, ports, "is gone"));
        EXPECT_EQ(WatchCount(source->Fd()), 1);

        if (c.lookAtEachStep) {
            for (const char* step : {"a", "a/b"}) {
                fs::create_directory(root / step);
                heard = ArrivalsAndLines(*source);
                EXPECT_TRUE(heard.ports.empty()) << step;
                EXPECT_EQ(heard.said, "") << step;
            }
        }
        fs::create_directories(ports);
        for (const char* name : {"COM12", "notes.txt", "COM4"})
            fs::create_symlink("/dev/null", ports / name);
        heard = ArrivalsAndLines(*source);
        EXPECT_EQ(heard.ports, (std::vector<int>{4, 12}));
        EXPECT_TRUE(OneLine(heard.said, ports, "is back"));

        fs::create_symlink("/dev/null", ports / "COM7");
        heard = ArrivalsAndLines(*source);
        EXPECT_EQ(heard.ports, (std::vector<int>{7}));
        EXPECT_EQ(heard.said, "");
        EXPECT_EQ(WatchCount(source->Fd()), 1);
    }
}

// Moved away, the folder is no longer the ports folder: what is made in it
// there is no port, and it counts again once it is moved back.
TEST(PortsFolderWatch, FolderMovedAwayIsNotWatchedThereAndCountsAgainWhenMovedBack)
{
    TempDir dir;
    const fs::path ports = fs::path(dir.Path()) / "ports";
    const fs::path away = fs::path(dir.Path()) / "ports.old";
    fs::create_directory(ports);
    fs::create_symlink("/dev/null", ports / "COM1");
    auto source = WatchPortsFolder(ports.string());

    fs::rename(ports, away);
    Heard heard = ArrivalsAndLines(*source);
    EXPECT_TRUE(heard.ports.empty());
    EXPECT_TRUE(OneLine(heard.said, ports, "is gone"));
    fs::create_symlink("/dev/null", away / "COM2");
    heard = ArrivalsAndLines(*source);
    EXPECT_TRUE(heard.ports.empty());
    EXPECT_EQ(heard.said, "");

    fs::rename(away, ports);
    heard = ArrivalsAndLines(*source);
    EXPECT_EQ(heard.ports, (std::vector<int>{1, 2}));
    EXPECT_TRUE(OneLine(heard.said, ports, "is back"));
    fs::create_symlink("/dev/null", ports / "COM3");
    EXPECT_EQ(Arrivals(*source), (std::vector<int>{3}));
}

// A folder that comes back writable by others is held to the rule the
// folder is checked by at start: its entries are not heard until it is put
// right or replaced by one that passes.
TEST(PortsFolderWatch, FolderBackWritableByOthersIsRefusedUntilAGoodOneIsThere)
{
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> putRight;
        std::vector<int> arrived;
    };
    const Case cases[] = {
        {"replaced by a folder of the user's own",
         [](const fs::path& ports) {
             fs::remove_all(ports);
             fs::create_directory(ports);
             ASSERT_EQ(::chmod(ports.c_str(), 0755), 0);
             fs::create_symlink("/dev/null", ports / "COM8");
         },
         {8}},
        {"its mode put right", [](const fs::path& ports) { ASSERT_EQ(::chmod(ports.c_str(), 0700), 0); }, {5, 6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path ports = fs::path(dir.Path()) / "ports";
        fs::create_directory(ports);
        auto source = WatchPortsFolder(ports.string());
        fs::remove(ports);
        EXPECT_TRUE(ArrivalsAndLines(*source).ports.empty());

        fs::create_directory(ports);
        ASSERT_EQ(::chmod(ports.c_str(), 0777), 0);
        fs::create_symlink("/dev/null", ports / "COM5");
        Heard heard = ArrivalsAndLines(*source);
        EXPECT_TRUE(heard.ports.empty());
        EXPECT_TRUE(OneLine(heard.said, ports, "others can write to it"));
        // Still refused: nothing heard, and nothing said again.
        fs::create_symlink("/dev/null", ports / "COM6");
        heard = ArrivalsAndLines(*source);
        EXPECT_TRUE(heard.ports.empty());
        EXPECT_EQ(heard.said, "");

        c.putRight(ports);
        heard = ArrivalsAndLines(*source);
        EXPECT_EQ(heard.ports, c.arrived);
        EXPECT_TRUE(OneLine(heard.said, ports, "is back"));
        fs::create_symlink("/dev/null", ports / "COM9");
        EXPECT_EQ(Arrivals(*source), (std::vector<int>{9}));
        EXPECT_EQ(WatchCount(source->Fd()), 1);
    }
}

TEST(PortNumberMemory, AdapterBackInItsSocketGetsItsNumberAndTheOthersKeepTheirs)
{
    TempDir root;
    FakeDev dev(root.Path());
    PortNumberMemory memory;
    dev.Plug("ttyUSB0", kSocket1);
    dev.Plug("ttyUSB1", kSocket2);
    EXPECT_EQ(dev.MapWith(memory), (Map{{3, "ttyUSB0"}, {4, "ttyUSB1"}}));

    // The first adapter pulled: the second stays COM4.
    dev.Pull("ttyUSB0", kSocket1);
    EXPECT_EQ(dev.MapWith(memory), (Map{{4, "ttyUSB1"}}));

    // Another adapter in a third socket does not take the absent one's COM3,
    dev.Plug("ttyUSB0", kSocket3);
    EXPECT_EQ(dev.MapWith(memory), (Map{{4, "ttyUSB1"}, {5, "ttyUSB0"}}));

    // and the first, back in its socket under a new device name, gets it back.
    dev.Plug("ttyUSB2", kSocket1);
    EXPECT_EQ(dev.MapWith(memory), (Map{{3, "ttyUSB2"}, {4, "ttyUSB1"}, {5, "ttyUSB0"}}));

    // A memory of its own per map: a fresh one numbers from scratch.
    PortNumberMemory fresh;
    EXPECT_EQ(dev.MapWith(fresh), (Map{{3, "ttyUSB2"}, {4, "ttyUSB1"}, {5, "ttyUSB0"}}));
}

TEST(PortNumberMemory, NumbersHeldForAbsentAdaptersGiveWayBeforeANewOneLeavesTheScannedRange)
{
    TempDir root;
    FakeDev dev(root.Path());
    PortNumberMemory memory;
    // Two digits, so that the by-path order is the sockets' order.
    auto socket = [](int i) { return "pci-0000:00:14.0-usb-0:4." + std::to_string(10 + i) + ":1.0-port0"; };
    // A hub's 22 sockets fill COM3..COM24, then every adapter is pulled.
    for (int i = 0; i < 22; ++i)
        dev.Plug("ttyUSB" + std::to_string(i), socket(i));
    ASSERT_EQ(dev.MapWith(memory).size(), 22u);
    ASSERT_EQ(dev.MapWith(memory).back(), (std::pair<int, std::string>{24, "ttyUSB21"}));
    for (int i = 0; i < 22; ++i)
        dev.Pull("ttyUSB" + std::to_string(i), socket(i));

    // A 23rd socket: COM3 rather than COM25, which the scan never tries.
    dev.Plug("ttyUSB0", socket(22));
    EXPECT_EQ(dev.MapWith(memory), (Map{{3, "ttyUSB0"}}));
    // The socket that gave COM3 up comes back: the next held number is its.
    dev.Plug("ttyUSB1", socket(0));
    EXPECT_EQ(dev.MapWith(memory), (Map{{3, "ttyUSB0"}, {4, "ttyUSB1"}}));
    // The others still have theirs.
    dev.Plug("ttyUSB2", socket(21));
    EXPECT_EQ(dev.MapWith(memory), (Map{{3, "ttyUSB0"}, {4, "ttyUSB1"}, {24, "ttyUSB2"}}));
}

TEST(PortNumberMemory, WithoutUdevDeviceNamesKeepNumbersAndAnEarlyNumberMovesToTheSocket)
{
    TempDir root;
    FakeDev dev(root.Path());
    PortNumberMemory memory;
    dev.Plug("ttyUSB0");
    dev.Plug("ttyUSB1");
    EXPECT_EQ(dev.MapWith(memory), (Map{{3, "ttyUSB0"}, {4, "ttyUSB1"}}));
    dev.Pull("ttyUSB0");
    EXPECT_EQ(dev.MapWith(memory), (Map{{4, "ttyUSB1"}}));
    dev.Plug("ttyUSB0");
    EXPECT_EQ(dev.MapWith(memory), (Map{{3, "ttyUSB0"}, {4, "ttyUSB1"}}));

    // A map read between the kernel's node and udev's by-path link numbers
    // the adapter by its device name; the link then keeps that number, and
    // it stays the socket's once the adapter is pulled.
    dev.Plug("ttyACM0");
    EXPECT_EQ(dev.MapWith(memory), (Map{{3, "ttyUSB0"}, {4, "ttyUSB1"}, {5, "ttyACM0"}}));
    fs::create_symlink("../../ttyACM0", dev.Path() / "serial/by-path" / kSocket1);
    EXPECT_EQ(dev.MapWith(memory), (Map{{3, "ttyUSB0"}, {4, "ttyUSB1"}, {5, "ttyACM0"}}));
    dev.Pull("ttyACM0", kSocket1);
    // Back in its socket, seen before its link: a number of its own for now,
    // the socket's once the link is there, and the interim one is free again.
    dev.Plug("ttyACM0");
    EXPECT_EQ(dev.MapWith(memory), (Map{{3, "ttyUSB0"}, {4, "ttyUSB1"}, {6, "ttyACM0"}}));
    fs::create_symlink("../../ttyACM0", dev.Path() / "serial/by-path" / kSocket1);
    EXPECT_EQ(dev.MapWith(memory), (Map{{3, "ttyUSB0"}, {4, "ttyUSB1"}, {5, "ttyACM0"}}));
    dev.Plug("ttyUSB2");
    EXPECT_EQ(dev.MapWith(memory), (Map{{3, "ttyUSB0"}, {4, "ttyUSB1"}, {5, "ttyACM0"}, {6, "ttyUSB2"}}));
}

TEST(DeviceFolderWatch, SerialNodesComingBackAreReportedOnceUnderTheirNumber)
{
    TempDir root;
    FakeDev dev(root.Path());
    PortNumberMemory memory;
    const std::string sys = root.Path() + "/no-sys";
    auto arrivals = std::make_shared<PortArrivals>([&] { return AutomaticPortMap(memory, dev.Path().string(), sys); });
    auto source = WatchDeviceFolder(dev.Path().string(), arrivals);

    dev.Plug("ttyUSB0");
    dev.Plug("ttyUSB1");
    EXPECT_EQ(Arrivals(*source), (std::vector<int>{3, 4}));
    Touch(dev.Path() / "video0");
    EXPECT_TRUE(Arrivals(*source).empty());

    dev.Pull("ttyUSB0");
    EXPECT_TRUE(Arrivals(*source).empty());
    dev.Plug("ttyUSB0");
    EXPECT_EQ(Arrivals(*source), (std::vector<int>{3}));
    // The same change seen by a second source (the kernel's event) is no news.
    EXPECT_TRUE(arrivals->Update().empty());
}

TEST(DeviceEvents, KernelMessagesParseAndOnlySerialNodesCount)
{
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<DeviceEvent> parsed;
        bool changesPorts;
    };
    const std::string usbSerial = "/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/ttyUSB0/tty/ttyUSB0";
    const Case cases[] = {
        {"adapter plugged",
         "add@" + usbSerial + "\0ACTION=add\0DEVPATH="s + usbSerial +
             "\0SUBSYSTEM=tty\0MAJOR=188\0MINOR=0\0DEVNAME=ttyUSB0\0SEQNUM=4711\0"s,
         DeviceEvent{"add", "tty", "ttyUSB0"}, true},
        {"adapter pulled, last field without its NUL",
         "remove@" + usbSerial + "\0ACTION=remove\0SUBSYSTEM=tty\0DEVNAME=ttyUSB0"s,
         DeviceEvent{"remove", "tty", "ttyUSB0"}, true},
        {"modem port", "add@/devices/x/ttyACM3\0ACTION=add\0SUBSYSTEM=tty\0DEVNAME=ttyACM3\0"s,
         DeviceEvent{"add", "tty", "ttyACM3"}, true},
        {"the USB device itself", "add@/devices/x/1-1\0ACTION=add\0SUBSYSTEM=usb\0DEVNAME=bus/usb/001/005\0"s,
         DeviceEvent{"add", "usb", "bus/usb/001/005"}, false},
        {"a console tty", "add@/devices/virtual/tty/tty7\0ACTION=add\0SUBSYSTEM=tty\0DEVNAME=tty7\0"s,
         DeviceEvent{"add", "tty", "tty7"}, false},
        {"a change, not a node coming or going",
         "change@/devices/x/ttyS0\0ACTION=change\0SUBSYSTEM=tty\0DEVNAME=ttyS0\0"s,
         DeviceEvent{"change", "tty", "ttyS0"}, false},
        {"a node in a subfolder", "add@/devices/x\0ACTION=add\0SUBSYSTEM=tty\0DEVNAME=pts/ttyS0\0"s,
         DeviceEvent{"add", "tty", "pts/ttyS0"}, false},
        {"header only", "add@/devices/x"s, DeviceEvent{"add", "", ""}, false},
        {"fields disagree with the header", "remove@/devices/x\0ACTION=add\0SUBSYSTEM=tty\0DEVNAME=ttyS0\0"s,
         std::nullopt, false},
        {"udev's own message", "libudev\0\xfe\xed\xca\xfe"s + std::string(32, '\0') + "ACTION=add\0SUBSYSTEM=tty\0"s,
         std::nullopt, false},
        {"no action", "@/devices/x\0ACTION=add\0"s, std::nullopt, false},
        {"no device path", "add@\0ACTION=add\0"s, std::nullopt, false},
        {"empty", ""s, std::nullopt, false},
        {"noise", std::string(300, '\xff'), std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = ParseUevent(c.bytes.data(), c.bytes.size());
        ASSERT_EQ(parsed.has_value(), c.parsed.has_value());
        if (!parsed)
            continue;
        EXPECT_EQ(parsed->action, c.parsed->action);
        EXPECT_EQ(parsed->subsystem, c.parsed->subsystem);
        EXPECT_EQ(parsed->devName, c.parsed->devName);
        EXPECT_EQ(ChangesSerialPorts(*parsed), c.changesPorts);
    }
}
