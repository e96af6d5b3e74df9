/*
 * Tests a registry store kept as a folder tree, with the values of a key in a text file named
 * values.reg. The parse and format tests work on strings in memory and compare ordered lists of
 * name and value pairs. The fixture tests build a folder tree in a temporary folder, open or
 * create keys through a FileRegistry, and then check what came back, what was thrown or printed,
 * and what is on disk. The last test checks how the default root follows environment variables,
 * which are state shared by the whole process and so are saved and put back.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "TempDir.h"
#include "platform/Errors.h"
#include "platform/linux/system/FileRegistry.h"
#include "platform/linux/system/RegFile.h"

namespace platform {
// Must live in the namespace of RegValue: the comparisons of vector and pair inside EXPECT_EQ find
// it through argument-dependent lookup, which would not search the unnamed namespace of the tests.
inline bool operator==(const RegValue& a, const RegValue& b) { return a.type == b.type && a.data == b.data; }
// GoogleTest finds this by argument-dependent lookup when an expectation fails, so a mismatch
// shows the type and the bytes, including zeros and other unprintable ones.
inline void PrintTo(const RegValue& v, std::ostream* os)
{
    *os << "type " << static_cast<int>(v.type) << " data[" << v.data.size() << "]=";
    // The unsigned type matters: where char is signed, a byte of 0xff would otherwise widen to -1
    // and print as ffffffff.
    for (unsigned char c : v.data)
        *os << ' ' << std::hex << static_cast<int>(c) << std::dec;
}
} // namespace platform

namespace {

using platform::RegRoot;
using platform::RegType;
using platform::RegValue;
using platform::posix::FileRegistry;
using platform::posix::FormatValuesReg;
using platform::posix::ParseValuesReg;
using Values = std::vector<std::pair<std::string, RegValue>>;
namespace fs = std::filesystem;

RegValue V(RegType type, std::string data) { return RegValue{type, std::move(data)}; }
// Builds data from a literal with zeros inside. Plain conversion from a literal stops at the first
// zero, so "\x01\0\0\0" would give one byte instead of four. The count n must be right by hand, as
// nothing checks it against the literal.
std::string S(const char* s, std::size_t n) { return std::string(s, n); }

// What a call threw, or "" when it threw nothing or something else.
template <typename F> std::string RegistryErrorOf(F&& f)
{
    // Only RegistryError becomes text here. An exception of another type passes through to
    // GoogleTest, which reports it as a failure of the running test.
    try {
        f();
    } catch (const platform::RegistryError& e) {
        return e.what();
    }
    return "";
}

TEST(ValuesRegParse, WholeFileWithHeaderCommentsKeyLinesAndCrLf)
{
    // Combines a byte order mark, CRLF endings, a line of blanks only and a hex value continued by
    // a trailing backslash. The last line repeats the first name in other letter case, which must
    // replace a value and not add one.
    const std::string text = "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n"
                             "\r\n"
                             "[HKEY_CURRENT_USER\\SOFTWARE\\KORVAN\\Driver]\r\n"
                             "; the port last used\r\n"
                             "\"COM1\"=\"COM3\"\r\n"
                             "   \r\n"
                             "@=dword:00000001\r\n"
                             "\"Blob\"=hex:01,02,\\\r\n"
                             "  03\r\n"
                             "\"com1\"=\"COM4\"\r\n";
    // "com1" overwrites the data of COM1, yet the entry keeps its first place and first spelling.
    // The @ line becomes the empty name, and dword:00000001 is stored low byte first, as 01 00 00
    // 00.
    const Values expected{{"COM1", V(RegType::String, "COM4")},
                          {"", V(RegType::DWord, S("\x01\0\0\0", 4))},
                          {"Blob", V(RegType::Binary, "\x01\x02\x03")}};
    EXPECT_EQ(ParseValuesReg(text, "f.reg"), expected);
}

TEST(ValuesRegParse, EachValueForm)
{
    struct Case {
        std::string line;
        std::string name;
        RegValue value;
    };
    // Text in hex(2) and hex(7) is given as two-byte units, low byte first, and stored as one byte
    // per character. In the hex(7) case the units 61,00 00,00 62,00 63,00 00,00 00,00 shrink from
    // twelve bytes to the six of "a\0bc\0\0", with both closing zeros kept. The dword digits are
    // accepted in mixed case.
    const Case cases[] = {
        {R"("a\"b\\c"="x\\y\"z")", "a\"b\\c", V(RegType::String, "x\\y\"z")},
        {R"(@="")", "", V(RegType::String, "")},
        {R"("n"=dword:0000002a)", "n", V(RegType::DWord, S("\x2a\0\0\0", 4))},
        {R"("n"=dword:FFFFfffe)", "n", V(RegType::DWord, "\xfe\xff\xff\xff")},
        {R"("b"=hex:00,ff,7F)", "b", V(RegType::Binary, S("\0\xff\x7f", 3))},
        {R"("b"=hex:)", "b", V(RegType::Binary, "")},
        // 'A', e-acute, U+263B (beyond one byte), a surrogate pair (one character), the zero.
        {R"("e"=hex(2):41,00,e9,00,3b,26,3d,d8,00,de,00,00)", "e", V(RegType::ExpandString, S("A\xe9??\0", 5))},
        {R"("m"=hex(7):61,00,00,00,62,00,63,00,00,00,00,00)", "m", V(RegType::MultiString, S("a\0bc\0\0", 6))},
        {"\"b\"=hex:01,\\\n  02,\\\n\t03", "b", V(RegType::Binary, "\x01\x02\x03")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const Values expected{{c.name, c.value}};
        EXPECT_EQ(ParseValuesReg(c.line + "\n", "f.reg"), expected);
    }
}

TEST(ValuesRegParse, MalformedLinesNameFileAndLine)
{
    // One mebibyte without a quote or an equals sign, to show that a very long bad line ends in
    // the ordinary error.
    const std::string huge(1 << 20, 'x');
    struct Case {
        std::string text;
        int line;
    };
    // Some cases differ from valid input by very little. Nine dword digits are one too many,
    // hex(2):41 holds half of a two-byte unit, and REGEDIT4 passes as the first line but not after
    // a value.
    const Case cases[] = {
        {"\"a\"", 1},
        {"\"a=\"x\"", 1},
        {"REGEDIT4\n\n\"n\"=dword:123456789", 3},
        {"\"n\"=dword:", 1},
        {"\"n\"=dword:12g4", 1},
        {"\"b\"=hex:01,zz", 1},
        {"\"b\"=hex:01,", 1},
        {"\"b\"=hex:01,,02", 1},
        {"\"b\"=hex:100", 1},
        {"\n\"b\"=hex:01,\\\n", 2},
        {"\"b\"=hex:01,\\\n  02,q3\n", 2},
        {"\"s\"=hex(2):41", 1},
        {"\"s\"=hex(b):00", 1},
        {"\"s\"=hex(2:00", 1},
        {"\"a\\n\"=\"x\"", 1},
        {"\"a\"=\"x\" y", 1},
        {"\"a\"=text", 1},
        {"[HKEY_CURRENT_USER", 1},
        {"\"a\"=\"b\"\nREGEDIT4", 2},
        {"\x01\xff\xfe\x80garbage", 1},
        {"; fine\n" + huge, 2},
    };
    for (const auto& c : cases) {
        // Cut to 40 characters so that a failure on the huge line does not flood the log.
        SCOPED_TRACE(c.text.substr(0, 40));
        const std::string error = RegistryErrorOf([&] { ParseValuesReg(c.text, "dir/values.reg"); });
        EXPECT_EQ(error.rfind("dir/values.reg:" + std::to_string(c.line) + ": ", 0), 0u) << error;
    }
}

TEST(ValuesRegFormat, RoundTripsEveryType)
{
    std::string longBinary;
    // The products pass 255 from i = 37 on, where 259 is cut to 3, so the data mixes low and high
    // bytes over a length of 60.
    for (int i = 0; i < 60; ++i)
        longBinary.push_back(static_cast<char>(i * 7));
    // Several values do not fit the plain forms: strings with zeros or line breaks inside, and a
    // DWord of two bytes, which eight digits would bring back as four. Type and bytes must still
    // survive unchanged.
    const Values values{
        {"plain", V(RegType::String, "COM3")},
        {"quote\"and\\slash", V(RegType::String, "say \"hi\" C:\\dir\\")},
        {"zeros", V(RegType::String, S("ab\0cd\0", 6))},
        {"lines", V(RegType::String, "one\ntwo\r")},
        {"", V(RegType::String, "default")},
        {"expand", V(RegType::ExpandString, S("%HOME%\xe9\0", 8))},
        {"multi", V(RegType::MultiString, S("a\0bc\0\0", 6))},
        {"dword", V(RegType::DWord, "\x2a\x01\x00\x80")},
        {"short dword", V(RegType::DWord, "\x01\x02")},
        {"long", V(RegType::Binary, longBinary)},
        {"empty", V(RegType::Binary, "")},
    };
    const std::string text = FormatValuesReg(values);
    // The comparison covers order as well, so the formatter has to write the values in the order
    // given.
    EXPECT_EQ(ParseValuesReg(text, "f.reg"), values) << text;
}

TEST(ValuesRegFormat, WritesTheReadableFormsForTextAndNumbers)
{
    const Values values{{"COM1", V(RegType::String, "COM3")}, {"n", V(RegType::DWord, S("\x2a\0\0\0", 4))}};
    // Pins the exact text: no header or key line, bare newlines, and eight lowercase digits with
    // the high byte first, so the stored bytes 2a 00 00 00 read as 0000002a.
    EXPECT_EQ(FormatValuesReg(values), "\"COM1\"=\"COM3\"\n\"n\"=dword:0000002a\n");
}

class FileRegistryTest : public ::testing::Test {
protected:
    // A subfolder that the fixture does not create, so a test can check that the store made
    // nothing at all, or look beside it for strays.
    fs::path Root() const { return dir_.Folder() / "registry"; }
    // The administrator flag is passed in and not taken from the account running the tests, so
    // both sides of the rights check can be tested under one account. Without a provider argument,
    // an empty function is handed over.
    FileRegistry Make(bool admin, FileRegistry::SerialCommProvider provider = {}) const
    {
        return FileRegistry(Root().string(), std::move(provider), admin);
    }
    TempDir dir_;
};

TEST_F(FileRegistryTest, CreateKeyMakesTheFoldersOfAMissingKey)
{
    auto registry = Make(false);
    auto key = registry.CreateKey(RegRoot::CurrentUser, "\\SOFTWARE\\KORVAN\\Driver");
    ASSERT_NE(key, nullptr);
    EXPECT_TRUE(fs::is_directory(Root() / "HKEY_CURRENT_USER" / "SOFTWARE" / "KORVAN" / "Driver"));
    EXPECT_TRUE(key->ValueNames().empty());
    // A key without a values file is an empty key, not an error: no names, and no value for a name
    // asked.
    EXPECT_EQ(key->Value("COM1"), std::nullopt);
    // Nothing written: a created key has no values file.
    EXPECT_FALSE(fs::exists(Root() / "HKEY_CURRENT_USER" / "SOFTWARE" / "KORVAN" / "Driver" / "values.reg"));
}

TEST_F(FileRegistryTest, CreateKeyLeavesAnExistingKeyUntouched)
{
    const fs::path folder = Root() / "HKEY_CURRENT_USER" / "SOFTWARE" / "KORVAN" / "Driver";
    fs::create_directories(folder);
    const std::string text = "\"COM1\"=\"COM7\"\n\"Level\"=dword:00000003\n";
    WriteFile(folder / "values.reg", text);
    // Times well in the past, so any rewrite or new entry would show.
    const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "values.reg").c_str(), old, 0), 0);
    // Has to come after the values file is written, since adding an entry renews the folder's own
    // modification time.
    ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), old, 0), 0);

    auto registry = Make(false);
    auto key = registry.CreateKey(RegRoot::CurrentUser, "\\SOFTWARE\\KORVAN\\Driver");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->Value("COM1"), V(RegType::String, "COM7"));
    EXPECT_EQ(key->ValueNames(), (std::vector<std::string>{"COM1", "Level"}));

    // The word struct is required, because stat also names the function called below.
    struct stat fileStat {
    }, dirStat{};
    ASSERT_EQ(::stat((folder / "values.reg").c_str(), &fileStat), 0);
    ASSERT_EQ(::stat(folder.c_str(), &dirStat), 0);
    EXPECT_EQ(fileStat.st_mtim.tv_sec, 1000000000);
    // The folder's time catches what the file's text cannot: a temporary file made and removed, or
    // a rewrite of the same content by renaming, would renew it.
    EXPECT_EQ(dirStat.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(ReadFile(folder / "values.reg"), text);
}

TEST_F(FileRegistryTest, BackslashesOnlySeparate)
{
    auto registry = Make(false);
    // Doubled and trailing backslashes add no empty components, so this path means A, then B.
    ASSERT_NE(registry.CreateKey(RegRoot::CurrentUser, "A\\\\B\\"), nullptr);
    EXPECT_TRUE(fs::is_directory(Root() / "HKEY_CURRENT_USER" / "A" / "B"));
    EXPECT_NE(registry.OpenKey(RegRoot::CurrentUser, "\\\\A\\B"), nullptr);
    // Opening does not create: a missing key gives nullptr.
    EXPECT_EQ(registry.OpenKey(RegRoot::CurrentUser, "\\A\\C"), nullptr);
}

TEST_F(FileRegistryTest, ComponentsThatLeaveTheStoreAreRefused)
{
    // Administrator rights are needed for the LocalMachine half. Without them that root answers
    // nullptr before any error, as LocalMachineNeedsAnAdministrator shows, and the path check
    // would not be seen.
    auto registry = Make(true);
    // Counted from HKEY_CURRENT_USER, \SOFTWARE\..\..\x would climb to the store's root and leave
    // the tree of its own root key. The last path has a zero inside: system calls end a path
    // there, so "b\0c" would reach a folder named b.
    const std::string paths[] = {"..",           "\\SOFTWARE\\..\\..\\x", ".", "\\A\\.\\B", "a/b", "\\..\\..\\..\\tmp",
                                 S("A\\b\0c", 5)};
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        for (auto root : {RegRoot::CurrentUser, RegRoot::LocalMachine}) {
            EXPECT_NE(RegistryErrorOf([&] { registry.CreateKey(root, path); }), "");
            EXPECT_NE(RegistryErrorOf([&] { registry.OpenKey(root, path); }), "");
        }
    }
    // Refused before anything was made, inside the store or beside it.
    EXPECT_FALSE(fs::exists(Root()));
    EXPECT_FALSE(fs::exists(dir_.Folder() / "x"));
}

TEST_F(FileRegistryTest, MalformedValuesFileIsAnErrorWhenRead)
{
    const fs::path folder = Root() / "HKEY_CURRENT_USER" / "K";
    fs::create_directories(folder);
    // The first line is valid and the second is not, since 0g is no hex pair. Asking for "ok" must
    // still fail, because the file is taken as a whole or not at all.
    WriteFile(folder / "values.reg", "\"ok\"=\"1\"\n\"bad\"=hex:0g\n");
    auto registry = Make(false);
    auto key = registry.OpenKey(RegRoot::CurrentUser, "\\K");
    ASSERT_NE(key, nullptr); // opening does not read the values
    const std::string where = (folder / "values.reg").string() + ":2: ";
    EXPECT_EQ(RegistryErrorOf([&] { key->Value("ok"); }).rfind(where, 0), 0u);
    EXPECT_EQ(RegistryErrorOf([&] { key->ValueNames(); }).rfind(where, 0), 0u);

    // A values "file" that is a folder is an error too, not an empty key.
    fs::remove(folder / "values.reg");
    fs::create_directory(folder / "values.reg");
    auto again = registry.OpenKey(RegRoot::CurrentUser, "\\K");
    ASSERT_NE(again, nullptr);
    EXPECT_NE(RegistryErrorOf([&] { again->ValueNames(); }), "");
}

// One opening reads the file once: later questions are answered from what it
// read (start-up asks four), and a new opening sees the file as it is now.
TEST_F(FileRegistryTest, AKeyReadsItsValuesFileOncePerOpening)
{
    const fs::path folder = Root() / "HKEY_CURRENT_USER" / "K";
    fs::create_directories(folder);
    WriteFile(folder / "values.reg", "\"COM1\"=\"COM3\"\n\"Level\"=dword:00000001\n");
    auto registry = Make(false);
    auto key = registry.OpenKey(RegRoot::CurrentUser, "\\K");
    ASSERT_NE(key, nullptr);
    // This first question makes the key read its file, so it must come before the rewrite below.
    // It also shows that names are looked up without regard to letter case.
    EXPECT_EQ(key->Value("com1"), V(RegType::String, "COM3"));

    WriteFile(folder / "values.reg", "\"COM1\"=\"COM9\"\n\"Bad\"=hex:zz\n");
    EXPECT_EQ(key->Value("COM1"), V(RegType::String, "COM3"));
    EXPECT_EQ(key->ValueNames(), (std::vector<std::string>{"COM1", "Level"}));

    auto reopened = registry.OpenKey(RegRoot::CurrentUser, "\\K");
    ASSERT_NE(reopened, nullptr);
    const std::string error = RegistryErrorOf([&] { reopened->Value("COM1"); });
    EXPECT_NE(error.find("values.reg:2: "), std::string::npos) << error;
    // The failure is kept too: the same error, not a half-read key.
    EXPECT_EQ(RegistryErrorOf([&] { reopened->ValueNames(); }), error);
}

// A store that cannot be written: the key counts as not opened (nullptr), one
// line on standard error names the folder and the reason, and nothing is made.
TEST_F(FileRegistryTest, KeyThatCannotBeCreatedIsNullWithOneLineSayingWhy)
{
    struct Case {
        const char* what;
        fs::path root;
        fs::path blocker; // a regular file where a folder would go
        fs::path readOnly; // a folder the store may not write into
        fs::path named; // the folder the line must name
        std::string reason;
    };
    const fs::path user = Root() / "HKEY_CURRENT_USER";
    const fs::path blockerFile = dir_.Folder() / "blocker";
    // The expected reason is ENOTDIR even where the file sits exactly at the folder to be made,
    // not that something exists already. In the read-only case the root itself exists, so the
    // folder named is the first one that has to be made in it, HKEY_CURRENT_USER.
    const Case cases[] = {
        {"the store's root below a file",
         blockerFile / "registry",
         blockerFile,
         {},
         blockerFile,
         std::strerror(ENOTDIR)},
        {"a file where the store's root would go", Root(), Root(), {}, Root(), std::strerror(ENOTDIR)},
        {"a file where a key's parent would go",
         Root(),
         user / "SOFTWARE",
         {},
         user / "SOFTWARE",
         std::strerror(ENOTDIR)},
        {"a read-only folder", Root(), {}, Root(), user, std::strerror(EACCES)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.readOnly.empty() && ::geteuid() == 0)
            continue; // root writes into any folder
        // Clears what the previous case left, so that a store or blocker from one case cannot
        // decide the next. Removing a path that does not exist is no error.
        fs::remove_all(Root());
        fs::remove_all(blockerFile);
        if (!c.blocker.empty()) {
            fs::create_directories(c.blocker.parent_path());
            WriteFile(c.blocker, "in the way");
        }
        if (!c.readOnly.empty()) {
            fs::create_directories(c.readOnly);
            // Read and execute still let the store list and enter the folder; only making entries
            // in it fails.
            fs::permissions(c.readOnly, fs::perms::owner_read | fs::perms::owner_exec);
        }

        // Built directly and not through Make, because the root differs from case to case.
        FileRegistry registry(c.root.string(), {}, false);
        testing::internal::CaptureStderr();
        auto key = registry.CreateKey(RegRoot::CurrentUser, "\\SOFTWARE\\KORVAN\\Driver");
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(key, nullptr);
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        EXPECT_NE(said.find("HKEY_CURRENT_USER\\SOFTWARE\\KORVAN\\Driver not opened"), std::string::npos) << said;
        EXPECT_NE(said.find(c.named.string() + ": " + c.reason), std::string::npos) << said;
        // Gives false, not an exception, when SOFTWARE is itself a regular file.
        EXPECT_FALSE(fs::exists(user / "SOFTWARE" / "KORVAN"));
        if (!c.blocker.empty()) {
            EXPECT_EQ(ReadFile(c.blocker), "in the way"); // left as it was
        }
        // Restores write permission, without which entries in the folder could not be removed
        // later. The checks above are EXPECTs, which do not leave the test, so a failed one does
        // not skip this step.
        if (!c.readOnly.empty())
            fs::permissions(c.readOnly, fs::perms::owner_all);
    }
}

// Far more values than any installation has, names repeated in other letter
// cases: every value read right, the first position and last value kept.
TEST(ValuesRegParse, LargeFileWithRepeatedNames)
{
    constexpr int kValues = 80000;
    // Builds the four stored bytes low byte first: 300, which is 0x12c, becomes 2c 01 00 00.
    auto dword = [](std::uint32_t v) {
        return V(RegType::DWord,
                 std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                             static_cast<char>(v >> 24)});
    };
    std::string text = "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\SOFTWARE\\KORVAN\\Driver]\n";
    for (int i = 0; i < kValues; ++i)
        text += "\"Value" + std::to_string(i) + "\"=\"text " + std::to_string(i) + "\"\n";
    // Every tenth name again, in capitals, as a number: the later value wins.
    char line[64];
    // Adds 8000 lines, such as "VALUE10"=dword:0000000a, which must change the type and data of
    // entries already read without adding new ones.
    for (int i = 0; i < kValues; i += 10) {
        std::snprintf(line, sizeof line, "\"VALUE%d\"=dword:%08x\n", i, static_cast<unsigned>(i));
        text += line;
    }

    const Values values = ParseValuesReg(text, "big.reg");
    // An ASSERT, because the loop below indexes up to kValues and would run past the end of a
    // shorter list.
    ASSERT_EQ(values.size(), static_cast<std::size_t>(kValues));
    int wrong = 0;
    for (int i = 0; i < kValues; ++i) {
        const auto& [name, value] = values[static_cast<std::size_t>(i)];
        const RegValue expected =
            i % 10 == 0 ? dword(static_cast<std::uint32_t>(i)) : V(RegType::String, "text " + std::to_string(i));
        if (name != "Value" + std::to_string(i) || !(value == expected)) {
            // Reports the first three mismatches in detail and only counts the rest, so a general
            // failure does not print thousands of messages.
            if (++wrong <= 3)
                ADD_FAILURE() << "value " << i << " read as \"" << name << "\"";
        }
    }
    EXPECT_EQ(wrong, 0);
}

TEST_F(FileRegistryTest, LocalMachineNeedsAnAdministrator)
{
    // The key exists on disk, so the nullptr for the ordinary user below comes from the missing
    // rights and not from a missing folder.
    fs::create_directories(Root() / "HKEY_LOCAL_MACHINE" / "SOFTWARE" / "X");
    auto user = Make(false, [] {
        return std::vector<std::pair<std::string, std::string>>{{"\\Device\\ttyS0", "COM1"}};
    });
    EXPECT_EQ(user.OpenKey(RegRoot::LocalMachine, "\\SOFTWARE\\X"), nullptr);
    // The provider has a port to offer, yet the rights check covers this key as well.
    EXPECT_EQ(user.OpenKey(RegRoot::LocalMachine, "\\HARDWARE\\DEVICEMAP\\SERIALCOMM"), nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(user.CreateKey(RegRoot::LocalMachine, "\\SOFTWARE\\Y"), nullptr);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("HKEY_LOCAL_MACHINE\\SOFTWARE\\Y not opened: access denied"), std::string::npos) << said;
    EXPECT_FALSE(fs::exists(Root() / "HKEY_LOCAL_MACHINE" / "SOFTWARE" / "Y"));

    // The same store and paths with the flag set: both calls now succeed, which shows that the
    // flag alone made the difference.
    auto admin = Make(true);
    EXPECT_NE(admin.OpenKey(RegRoot::LocalMachine, "\\SOFTWARE\\X"), nullptr);
    EXPECT_NE(admin.CreateKey(RegRoot::LocalMachine, "\\SOFTWARE\\Y"), nullptr);
    EXPECT_TRUE(fs::is_directory(Root() / "HKEY_LOCAL_MACHINE" / "SOFTWARE" / "Y"));
}

TEST_F(FileRegistryTest, SerialCommComesFromTheProviderEachTimeItOpens)
{
    std::vector<std::pair<std::string, std::string>> ports{{"\\Device\\ttyUSB0", "COM3"}, {"\\Device\\ttyS0", "COM1"}};
    // Captures ports by reference, so the assignment further down changes what the provider
    // returns at the next opening.
    auto registry = Make(true, [&] { return ports; });

    auto key = registry.OpenKey(RegRoot::LocalMachine, "\\HARDWARE\\DEVICEMAP\\SERIALCOMM");
    ASSERT_NE(key, nullptr);
    // Names come in the provider's order, not sorted: ttyUSB0 stands before ttyS0.
    EXPECT_EQ(key->ValueNames(), (std::vector<std::string>{"\\Device\\ttyUSB0", "\\Device\\ttyS0"}));
    EXPECT_EQ(key->Value("\\Device\\ttyUSB0"), V(RegType::String, "COM3"));
    EXPECT_EQ(key->Value("\\Device\\ttyACM0"), std::nullopt);
    EXPECT_FALSE(fs::exists(Root() / "HKEY_LOCAL_MACHINE" / "HARDWARE")); // not a folder

    ports = {{"\\Device\\ttyACM0", "COM4"}}; // an adapter plugged in later
    // Other letter case and no leading backslash must still reach the provider's key.
    auto again = registry.OpenKey(RegRoot::LocalMachine, "HARDWARE\\DeviceMap\\SerialComm");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->ValueNames(), (std::vector<std::string>{"\\Device\\ttyACM0"}));
}

TEST(FileRegistryDefaultRoot, FollowsTheEnvironment)
{
    struct Saved {
        const char* name;
        std::optional<std::string> value;
    };
    std::vector<Saved> saved;
    for (const char* name : {"SETTOOL_REGISTRY", "XDG_CONFIG_HOME", "HOME"}) {
        const char* v = std::getenv(name);
        // Copies the text, since the pointer from getenv may not survive a later setenv, and keeps
        // an unset variable apart from an empty one.
        saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
    }
    auto set = [](const char* name, const char* value) {
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    };
    struct Case {
        const char* own;
        const char* xdg;
        const char* home;
        const char* expected;
    };
    // The tool's own variable wins and is used as it stands, but an empty one counts as unset.
    // XDG_CONFIG_HOME is used only if it holds an absolute path; with "relative" the result falls
    // back to .config below HOME.
    const Case cases[] = {
        {"/srv/reg", "/x", "/h", "/srv/reg"},
        {nullptr, "/x", "/h", "/x/settool/registry"},
        {"", "/x", "/h", "/x/settool/registry"},
        {nullptr, nullptr, "/h", "/h/.config/settool/registry"},
        {nullptr, "relative", "/h", "/h/.config/settool/registry"},
    };
    for (const auto& c : cases) {
        set("SETTOOL_REGISTRY", c.own);
        set("XDG_CONFIG_HOME", c.xdg);
        set("HOME", c.home);
        EXPECT_EQ(FileRegistry::DefaultRoot(), c.expected);
    }
    // Reached even if a case above failed, since EXPECT does not return. Later tests in this
    // process would otherwise run with the values of the last case.
    for (const auto& s : saved)
        set(s.name, s.value ? s.value->c_str() : nullptr);
}

} // namespace
