/*
 * Checks how COM numbers are tied to device paths, on scratch folders that stand in for a ports
 * folder, /dev and /sys. One group of tests reads a folder of COMn links: which names and owners
 * count, what is said when a folder is refused, and how a comm name resolves through SETTOOL_PORTS
 * up to bytes arriving on an opened port. Another builds the automatic map from made-up dev and
 * sys trees and checks the numbers given out. The listing test feeds such maps on to the names
 * shown for each port. Expected maps are compared as ordered lists, so a right set of ports in the
 * wrong order fails too.
 */
#include "SerialTestSupport.h"

#include "platform/linux/serial/PortMap.h"
#include "platform/linux/serial/PosixSerialPort.h"

#include <filesystem>
#include <fstream>
#include <optional>

#include <unistd.h>

using namespace serialtest;
using namespace platform::posix;
namespace fs = std::filesystem;

namespace {

using Map = std::vector<std::pair<int, std::string>>;

// Keeps the order of the entries, so a comparison with a Map checks sorting as well as content.
Map Simplify(const std::vector<PortMapEntry>& entries)
{
    Map out;
    for (const auto& e : entries)
        out.emplace_back(e.comNumber, e.devicePath);
    return out;
}

// Makes missing parent folders and replaces the text of a file already there. Plain files made
// this way stand for device nodes and sysfs attributes, so the automatic map can be tested without
// hardware.
void Touch(const fs::path& p, const std::string& text = "")
{
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// Sets SETTOOL_PORTS for one test and puts back what was there.
class PortsFolderVariable {
public:
    explicit PortsFolderVariable(const std::string& value)
    {
        // The old value is copied before setenv, which may invalidate the pointer that getenv
        // returned.
        if (const char* old = std::getenv("SETTOOL_PORTS"))
            old_ = old;
        ::setenv("SETTOOL_PORTS", value.c_str(), 1);
    }
    ~PortsFolderVariable()
    {
        if (old_)
            ::setenv("SETTOOL_PORTS", old_->c_str(), 1);
        else
            ::unsetenv("SETTOOL_PORTS");
    }

private:
    // Empty optional means the variable was not set at all, which the destructor restores with
    // unsetenv; a variable set to "" is put back as "".
    std::optional<std::string> old_;
};

} // namespace

TEST(PortMapFolder, OnlyWellFormedComEntriesCount)
{
    TempDir dir;
    const fs::path d = dir.Path();
    fs::create_symlink("/dev/null", d / "COM1");
    fs::create_symlink("/nowhere/at/all", d / "COM12"); // dangling: exists in the map, fails at open
    // Each name breaks the pattern in its own way: number zero, a leading zero, a letter for the
    // number, no number, trailing text, lower case, a sign, too many digits, another name
    // altogether.
    for (const char* noise : {"COM0", "COM03", "COMx", "COM", "COM1x", "com4", "COM-2", "COM12345", "notes.txt"})
        Touch(d / noise);

    // The map holds the path of the link inside the folder, not its target, which is why the
    // dangling COM12 can be listed like COM1.
    EXPECT_EQ(Simplify(PortMapFromFolder(dir.Path())), (Map{{1, (d / "COM1").string()}, {12, (d / "COM12").string()}}));
    EXPECT_TRUE(PortMapFromFolder(dir.Path() + "/absent").empty());
}

// Whoever can add an entry to the folder picks what the program opens, so
// the folder and its entries must be the user's own (or root's).
TEST(PortMapFolder, OnlyAFolderAndEntriesOfTheUsersOwnAreUsed)
{
    // Only root may hand files to other owners, so for anyone else lchown and chown below would
    // fail.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give files to other users";
    // The user id is passed to the functions under test, so the folder is judged as kUser's
    // although the test itself runs as root. The ids need no account behind them.
    constexpr unsigned kUser = 4242, kOther = 4343, kRoot = 0;
    struct Case {
        const char* what;
        unsigned folderOwner;
        unsigned mode;
        bool used;
    };
    // Ownership and mode are judged separately: another user's folder fails even at 0700, and
    // root's fails at 0777. The sticky bit makes 01777 acceptable, since others then cannot remove
    // or rename entries that are not theirs.
    const Case cases[] = {
        {"private", kUser, 0700, true},
        {"readable by all", kUser, 0755, true},
        {"root's", kRoot, 0755, true},
        {"another user's", kOther, 0755, false},
        {"another user's, private", kOther, 0700, false},
        {"writable by all", kUser, 0777, false},
        {"writable by the group", kUser, 0770, false},
        {"root's, writable by all", kRoot, 0777, false},
        {"writable by all with the sticky bit", kUser, 01777, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path d = dir.Path();
        fs::create_symlink("/dev/null", d / "COM2");
        // lchown changes the link itself; chown would follow it and give away the machine's real
        // /dev/null.
        ASSERT_EQ(::lchown((d / "COM2").c_str(), kUser, kUser), 0);
        ASSERT_EQ(::chown(d.c_str(), c.folderOwner, c.folderOwner), 0);
        ASSERT_EQ(::chmod(d.c_str(), c.mode), 0);

        testing::internal::CaptureStderr();
        const Map first = Simplify(PortMapFromFolder(dir.Path(), kUser));
        // The second reading must give the same map but add no second line to stderr, which the
        // count of one below relies on.
        const Map again = Simplify(PortMapFromFolder(dir.Path(), kUser));
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(first, (c.used ? Map{{2, (d / "COM2").string()}} : Map()));
        EXPECT_EQ(again, first);
        // The refusal query has to agree with the map: it holds a value exactly when the folder is
        // not used.
        EXPECT_EQ(PortsFolderRefusal(dir.Path(), kUser).has_value(), !c.used);
        if (c.used) {
            EXPECT_EQ(said, "");
        } else {
            EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
            EXPECT_NE(said.find(dir.Path() + " (SETTOOL_PORTS)"), std::string::npos) << said;
        }
    }

    // In a folder of the user's own, an entry (a link) someone else owns
    // is left out, with one line naming it; the user's and root's count.
    TempDir dir;
    const fs::path d = dir.Path();
    // Only COM3 belongs to a third party, so COM1 and COM4 remain.
    const std::pair<const char*, unsigned> entries[] = {{"COM1", kUser}, {"COM3", kOther}, {"COM4", kRoot}};
    for (const auto& [name, owner] : entries) {
        fs::create_symlink("/dev/null", d / name);
        ASSERT_EQ(::lchown((d / name).c_str(), owner, owner), 0);
    }
    ASSERT_EQ(::chown(d.c_str(), kUser, kUser), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Simplify(PortMapFromFolder(dir.Path(), kUser)),
              (Map{{1, (d / "COM1").string()}, {4, (d / "COM4").string()}}));
    (void)PortMapFromFolder(dir.Path(), kUser);
    const std::string said = testing::internal::GetCapturedStderr();
    // The folder was read twice under this capture, so one line also shows that the complaint
    // about COM3 is not repeated.
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find((d / "COM3").string()), std::string::npos) << said;
}

// The system's port listing names each port after its device, not after the
// link that leads there, and knows COM1..COM255 only.
TEST(PortListing, ValuesAreNamedAfterTheDeviceUpToCom255)
{
    TempDir dir;
    const fs::path d = dir.Path();
    Pty pty;
    fs::create_symlink(pty.SlavePath(), d / "COM3");
    fs::create_symlink("/dev/null", d / "link-to-null");
    fs::create_symlink(d / "link-to-null", d / "COM4"); // a chain of links
    fs::create_symlink("/dev/ttyUSB9", d / "COM255"); // not plugged in
    fs::create_symlink("/dev/zero", d / "COM256");
    const std::string ptyFile = fs::path(pty.SlavePath()).filename().string();

    using Listing = std::vector<std::pair<std::string, std::string>>;
    // COM4 goes through link-to-null to /dev/null and is named "null"; COM255 takes its name from
    // a target that need not exist; COM256 is dropped.
    EXPECT_EQ(SerialCommListing(PortMapFromFolder(dir.Path())),
              (Listing{{"\\Device\\" + ptyFile, "COM3"}, {"\\Device\\null", "COM4"}, {"\\Device\\ttyUSB9", "COM255"}}));
    // Paths that are device nodes rather than links in a folder are named by their last part.
    EXPECT_EQ(SerialCommListing({{1, "/dev/ttyS0"}, {3, "/dev/ttyUSB0"}}),
              (Listing{{"\\Device\\ttyS0", "COM1"}, {"\\Device\\ttyUSB0", "COM3"}}));
}

TEST(PortMapFolder, CommNamesResolveThroughTheVariable)
{
    TempDir dir;
    const fs::path d = dir.Path();
    fs::create_symlink("/dev/null", d / "COM3");
    fs::create_symlink("/dev/zero", d / "COM12");
    PortsFolderVariable variable(dir.Path());

    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"\\\\.\\COM3", (d / "COM3").string()},
        {"COM12", (d / "COM12").string()},
        {"\\\\.\\cOm12", (d / "COM12").string()},
        {"\\\\.\\COM4", std::nullopt}, // well formed, not mapped
        {"COM012", std::nullopt},
        {"\\\\.\\COM", std::nullopt},
        {"\\\\.\\COM3 ", std::nullopt},
        {"\\\\?\\COM3", std::nullopt},
        {"LPT1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(DevicePathForCommName(name), expected) << name;
}

TEST(PortMapFolder, DefaultResolverOpensThePortTheFolderLinksTo)
{
    TempDir dir;
    Pty pty;
    fs::create_symlink(pty.SlavePath(), fs::path(dir.Path()) / "COM9");
    PortsFolderVariable variable(dir.Path());
    MainQueue queue;
    std::string got;
    // No resolver is passed, so the port must find its device through SETTOOL_PORTS. The pty,
    // queue and buffer are declared earlier and so outlive the port that uses them.
    PosixSerialPort port(queue.Poster());
    port.SetOnReceiveData([&](const std::uint8_t* data, std::uint16_t length) {
        got.assign(reinterpret_cast<const char*>(data), length);
    });
    port.SetCommName("\\\\.\\COM9");
    Open(port, queue);
    pty.Send("hello");
    // The handler's bytes are awaited by running the queue, since the port delivers through the
    // poster it was given.
    EXPECT_TRUE(queue.RunUntil([&] { return !got.empty(); }));
    EXPECT_EQ(got, "hello");
}

TEST(AutomaticPortMap, UartsKeepTheirNumbersAndAdaptersFillFreeOnesByPath)
{
    TempDir root;
    const fs::path dev = fs::path(root.Path()) / "dev";
    const fs::path sys = fs::path(root.Path()) / "sys";
    for (const char* name : {"ttyS0", "ttyS1", "ttyS2", "ttyS3", "ttyUSB0", "ttyUSB1", "ttyACM0", "ttyUSBx", "tty0"})
        Touch(dev / name);
    Touch(sys / "class/tty/ttyS0/type", "4\n");
    Touch(sys / "class/tty/ttyS1/type", "0\n"); // phantom 8250 port
    // ttyS2 has no sysfs entry: no evidence of a UART
    Touch(sys / "class/tty/ttyS3/type", "4\n");
    const fs::path byPath = dev / "serial/by-path";
    fs::create_directories(byPath);
    fs::create_symlink("../../ttyUSB1", byPath / "pci-0000:00:14.0-usb-0:1:1.0-port0");
    fs::create_symlink("../../ttyACM0", byPath / "pci-0000:00:14.0-usb-0:2:1.0");
    fs::create_symlink("../../ttyUSB1", byPath / "pci-0000:00:14.0-usbv2-0:1:1.0-port0"); // second link, same adapter
    fs::create_symlink("../../ttyUSB7", byPath / "pci-0000:00:14.0-usb-0:3:1.0-port0"); // adapter gone

    PortNumberMemory memory;
    // A UART's number is its index plus one: ttyS0 is COM1 and ttyS3 is COM4. Adapters start at
    // COM3 in by-path order, so ttyUSB1 gets 3, ttyACM0 skips the taken 4 and gets 5, and ttyUSB0,
    // which has no link, comes last with 6. The second link to ttyUSB1 and the link to the absent
    // ttyUSB7 add nothing.
    EXPECT_EQ(Simplify(AutomaticPortMap(memory, dev.string(), sys.string())),
              (Map{{1, (dev / "ttyS0").string()},
                   {3, (dev / "ttyUSB1").string()},
                   {4, (dev / "ttyS3").string()},
                   {5, (dev / "ttyACM0").string()},
                   {6, (dev / "ttyUSB0").string()}}));
}

// A scan must never set the line of the kernel's console or write to it.
TEST(AutomaticPortMap, TheConsoleIsNoPort)
{
    // Without a console the three devices are COM1, COM2 and COM3. Each device named in the active
    // file drops out while the others keep their numbers: with ttyS0 as console, ttyS1 is still
    // COM2. tty0 was no port to begin with.
    const std::pair<const char*, std::vector<int>> cases[] = {
        {"tty0 ttyS0\n", {2, 3}},
        {"ttyUSB0\n", {1, 2}},
        {"ttyS1 ttyUSB0\n", {1}},
        {"", {1, 2, 3}},
    };
    for (const auto& [active, expected] : cases) {
        SCOPED_TRACE(active);
        TempDir root;
        const fs::path dev = fs::path(root.Path()) / "dev";
        const fs::path sys = fs::path(root.Path()) / "sys";
        for (const char* name : {"ttyS0", "ttyS1", "ttyUSB0", "tty0"})
            Touch(dev / name);
        Touch(sys / "class/tty/ttyS0/type", "4\n");
        Touch(sys / "class/tty/ttyS1/type", "4\n");
        Touch(sys / "class/tty/console/active", active);
        PortNumberMemory memory;
        std::vector<int> numbers;
        for (const auto& e : AutomaticPortMap(memory, dev.string(), sys.string()))
            numbers.push_back(e.comNumber);
        EXPECT_EQ(numbers, expected);
    }
}

TEST(AutomaticPortMap, WithoutByPathAdaptersGoInDeviceNameOrder)
{
    struct Case {
        std::vector<const char*> devices;
        std::vector<std::pair<int, const char*>> expected;
    };
    // Names are ordered by their number, not as text: ttyUSB2 comes before ttyUSB10, and ttyACM
    // before ttyUSB.
    const Case cases[] = {
        {{"ttyUSB0"}, {{3, "ttyUSB0"}}}, // the usual receiver, no set-up at all
        {{"ttyUSB10", "ttyUSB2", "ttyACM0"}, {{3, "ttyACM0"}, {4, "ttyUSB2"}, {5, "ttyUSB10"}}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        TempDir root;
        const fs::path dev = fs::path(root.Path()) / "dev";
        // Made explicitly because the case without devices never calls Touch, and the folder
        // should exist there, only empty.
        fs::create_directories(dev);
        for (const char* name : c.devices)
            Touch(dev / name);
        Map expected;
        for (const auto& [n, name] : c.expected)
            expected.emplace_back(n, (dev / name).string());
        PortNumberMemory memory;
        EXPECT_EQ(Simplify(AutomaticPortMap(memory, dev.string(), root.Path() + "/no-sys")), expected);
    }
}

// A ports folder that gives no port at all says why, in a few words for the
// status line and in full with the remedy that helps; one that is fine says
// nothing.
TEST(PortMapFolder, AFolderThatGivesNoPortsSaysWhyAndWhatHelps)
{
    TempDir dir;
    const fs::path root = dir.Path();
    fs::create_directory(root / "ports");
    fs::create_directory(root / "open");
    // Set after creation because the umask would otherwise take away the write bits that make this
    // folder unacceptable.
    fs::permissions(root / "open", fs::perms::all);
    std::ofstream(root / "file") << "x";
    struct Case {
        std::string folder;
        std::string brief; // "" = no problem
        std::string inDetail;
    };
    // The brief text quotes the folder's last name when it fits; the overlong name gives way to
    // "of SETTOOL_PORTS", while the detail still carries it in full.
    const Case cases[] = {
        {(root / "ports").string(), "", ""},
        {(root / "gone").string(), "Ports folder 'gone' does not exist", "make it and link the receiver's device"},
        {(root / "file").string(), "Ports folder 'file' is no folder", "not a folder"},
        {(root / "open").string(), "Ports folder 'open' is not used", "others can write to it"},
        {(root / "a-name-far-too-long-for-the-line").string(), "Ports folder of SETTOOL_PORTS does not exist",
         "a-name-far-too-long-for-the-line (SETTOOL_PORTS) does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        // The scratch folders belong to whoever runs the test, so passing the effective user id
        // lets this test run without root.
        const auto problem = PortsFolderProblem(c.folder, ::geteuid());
        if (c.brief.empty()) {
            EXPECT_FALSE(problem.has_value());
            // A folder without a problem has no texts, so the checks below, which read through the
            // optional, must not be reached.
            continue;
        }
        ASSERT_TRUE(problem.has_value());
        EXPECT_EQ(problem->brief, c.brief);
        EXPECT_LE(problem->brief.size(), platform::CommError::kHintLimit);
        EXPECT_NE(problem->detail.find(c.inDetail), std::string::npos) << problem->detail;
        EXPECT_EQ(problem->detail.find("ReConnect"), std::string::npos) << "no advice that cannot help";
    }
}
