// Start-up initialisation, the companion list, and passing things on to the
// suite's other programs.
#include "companions/CompanionChannel.h"
#include "companions/CompanionList.h"
#include "companions/SuiteKey.h"
#include "platform/Errors.h"
#include "tests/core/Fixture.h"

namespace {

using platform::RegType;
using platform::RegValue;
// The fake registry files each key under its full path with the root's name in front, while
// CreateKey takes the root and companions::kSuiteKeyPath apart. Both spellings have to name the
// same key: the tests plant values under this one and read them back through the other, and if
// they drifted apart the planted values would not be found.
const std::string kSuiteKey = "HKEY_CURRENT_USER\\SOFTWARE\\KORVAN\\Driver";

TEST(CompanionList, AnnounceLeaveAndUnsignedIdentifiers)
{
    companions::CompanionList list;
    EXPECT_TRUE(list.Announce(7));
    EXPECT_FALSE(list.Announce(7)); // a repeated announcement is listed once
    // Identifiers with the top bit set have to be listed as unsigned decimals. Through a signed
    // 32-bit number, 0x80000000 would come out as -2147483648 and 0xFFFFFFFF as -1.
    EXPECT_TRUE(list.Announce(0x80000000u));
    EXPECT_TRUE(list.Announce(0xFFFFFFFFu));
    EXPECT_EQ(list.Items(), (std::vector<std::string>{"7", "2147483648", "4294967295"}));
    EXPECT_FALSE(list.Leave(8)); // unknown leave does nothing
    // The entry in the middle is the one removed, so the next check also shows that the remaining
    // ones keep their order of announcement.
    EXPECT_TRUE(list.Leave(0x80000000u));
    EXPECT_EQ(list.Items(), (std::vector<std::string>{"7", "4294967295"}));
    list.Clear();
    EXPECT_EQ(list.Count(), 0u);
}

TEST(CompanionList, FullListIgnoresNewcomersAndSaysSoOnce)
{
    constexpr std::uint32_t kMax = companions::CompanionList::kMaxCompanions;
    companions::CompanionList list;
    // Standard error is captured in two stretches. Reading the first one ends it, which proves
    // that filling the list right up to its limit says nothing; the second has to start before the
    // first refusal, or the message would escape the comparison at the end.
    testing::internal::CaptureStderr();
    for (std::uint32_t id = 1; id <= kMax; ++id)
        ASSERT_TRUE(list.Announce(id)) << id;
    const std::string beforeFull = testing::internal::GetCapturedStderr();
    EXPECT_EQ(beforeFull, "");

    testing::internal::CaptureStderr();
    for (std::uint32_t id = kMax + 1; id <= 100'000; ++id)
        ASSERT_FALSE(list.Announce(id)) << id;
    // Announce answers false for a listed identifier as well as for one that finds no room, so the
    // result alone does not tell a caller which of the two happened.
    EXPECT_FALSE(list.Announce(1)) << "already listed";
    EXPECT_EQ(list.Count(), kMax);
    EXPECT_EQ(list.Items().back(), std::to_string(kMax)) << "a newcomer pushed out a listed one";

    // A leave makes room for one; emptying the list for all.
    EXPECT_TRUE(list.Leave(5));
    // The leave of 5 frees exactly one place. 0xFFFFFFFF takes it and goes to the end of the list,
    // not into the place 5 had, and 0xFFFFFFFE already finds the list full again.
    EXPECT_TRUE(list.Announce(0xFFFFFFFFu));
    EXPECT_FALSE(list.Announce(0xFFFFFFFEu));
    EXPECT_EQ(list.Items().back(), "4294967295");
    list.Clear();
    // The offset gives the second filling identifiers from 500001 upwards. The announcement of 1
    // after it is therefore refused for lack of room and not as a duplicate.
    for (std::uint32_t id = 1; id <= kMax; ++id)
        ASSERT_TRUE(list.Announce(id + 500'000)) << id;
    EXPECT_FALSE(list.Announce(1));
    // By now the list has been full three times: after the first filling, after the leave and its
    // replacement, and after Clear and the second filling. Newcomers were refused each time, yet
    // the exact comparison allows a single line, so neither Leave nor Clear may bring the message
    // back.
    const std::string told = testing::internal::GetCapturedStderr();
    EXPECT_EQ(told,
              "settool: more than 256 companions announced themselves; further announcements are ignored "
              "while the list is full\n");
}

// The channel on its own, with the program's folder as the window gives it.
class ChannelTest : public ::testing::Test {
protected:
    // Members are built in the order they are declared and destroyed in reverse. The clock needs
    // the world, and the channel needs the link, the shell and the clock, so the channel has to
    // stay below all of them.
    platform::fake::FakeWorld world;
    platform::fake::FakeClock clock{world};
    platform::fake::FakeCompanionMessaging link;
    platform::fake::FakeShell shell;
    companions::CompanionChannel channel{link, shell, clock, "/opt/settool/bin/"};
    // The number comes from the fake link by the message's name, the same name the channel
    // registers, which is why the two can be compared. Asking for it does not count as a
    // registration: the test below expects a single entry in link.registered, made by Open.
    const platform::MessageId id = link.IdOf("ZUV - Zuvorant 2006/01 (KVR)");
};

// The second argument of a delivery carries the companion's identifier and the third the code:
// 3001 adds it to the list, 3002 takes it off, and other codes leave the list alone.
TEST_F(ChannelTest, LinkMessagesKeepTheCompanionList)
{
    // Compared plainly with a message number that is still 0, this message would match and
    // companion 10 would be listed before Open.
    channel.OnAppMessage(0, 10, 3001); // nothing registered yet: 0 is no message
    EXPECT_EQ(channel.Companions().Count(), 0u);
    channel.Open();
    EXPECT_EQ(link.registered, (std::vector<std::string>{"ZUV - Zuvorant 2006/01 (KVR)"}));
    EXPECT_EQ(channel.LinkMessage(), id);
    link.Deliver(id, 11, 3001);
    link.Deliver(id, 11, 3001);
    // The identifier has to stay unsigned on its way through the channel too; this one is listed
    // as 2147483649.
    link.Deliver(id, 0x80000001u, 3001);
    link.Deliver(id + 1, 12, 3001); // another message
    link.Deliver(id, 13, 3003); // our own broadcast, or any other code
    link.Deliver(id, 99, 3002); // never announced
    EXPECT_EQ(channel.Companions().Items(), (std::vector<std::string>{"11", "2147483649"}));
    link.Deliver(id, 11, 3002);
    EXPECT_EQ(channel.Companions().Items(), (std::vector<std::string>{"2147483649"}));
    channel.ForgetCompanions();
    EXPECT_EQ(channel.Companions().Count(), 0u);
}

TEST_F(ChannelTest, ReceiverConnectedIsBroadcastToEveryWindow)
{
    channel.Open();
    channel.BroadcastReceiverConnected();
    ASSERT_EQ(link.posts.size(), 1u);
    // Target 0 stands for every window here, not for the handle of one.
    EXPECT_EQ(link.posts[0].target, 0u);
    EXPECT_EQ(link.posts[0].message, id);
    EXPECT_EQ(link.posts[0].wParam, 3003u);
    // The code 3003 travels in both parameters. When the broadcast comes back to the program
    // itself, its last parameter is neither 3001 nor 3002, so it lists nobody.
    EXPECT_EQ(link.posts[0].lParam, 3003);
}

// The target is looked up afresh for each press. Windows appear between the calls, and the presses
// move from Drelmox to Vaskolin as soon as Vaskolin exists, although Drelmox was there first.
TEST_F(ChannelTest, PressesGoToVaskolinFirstThenDrelmoxElseNowhere)
{
    channel.Open();
    channel.Forward(3, '6');
    // With no window to take it, the press is dropped and not kept for later: the first post
    // checked below carries 12, not 3.
    EXPECT_TRUE(link.posts.empty());
    // This window has the right title but another class. Both have to match, otherwise the press
    // with 12 would go here instead of to Drelmox.
    link.AddWindow("Other", "Vaskolin");
    const auto drelmox = link.AddWindow("TApplication", "Drelmox");
    channel.Forward(12, 'B');
    const auto vaskolin = link.AddWindow("TApplication", "Vaskolin");
    channel.Forward(0, 'C');
    // The largest 16-bit number and a zero character are passed on unchanged, just like the 0 in
    // the press before; neither is taken to mean that something is absent.
    channel.Forward(65535, 0);
    ASSERT_EQ(link.posts.size(), 3u);
    EXPECT_EQ(link.posts[0].target, drelmox);
    EXPECT_EQ(link.posts[0].message, id);
    EXPECT_EQ(link.posts[0].wParam, 12u);
    EXPECT_EQ(link.posts[0].lParam, 'B');
    EXPECT_EQ(link.posts[1].target, vaskolin);
    EXPECT_EQ(link.posts[1].wParam, 0u);
    EXPECT_EQ(link.posts[1].lParam, 'C');
    EXPECT_EQ(link.posts[2].target, vaskolin);
    EXPECT_EQ(link.posts[2].wParam, 65535u);
    EXPECT_EQ(link.posts[2].lParam, 0);
}

TEST_F(ChannelTest, ABurstOfLaunchesStartsOneVaskolinAndBringsItForwardAfterTheWait)
{
    channel.Open();
    // The hook runs when the fake shell is asked to start the program, so the window already
    // exists when the wait ends and there is something to bring forward.
    shell.onExecute = [this](const std::string&, const std::string&) { link.AddWindow("TApplication", "Vaskolin"); };
    channel.LaunchCompanion();
    ASSERT_EQ(shell.runs.size(), 1u);
    EXPECT_EQ(shell.runs[0].file, "/opt/settool/bin/Vaskolin.exe");
    EXPECT_EQ(shell.runs[0].parameter, "/0");
    EXPECT_TRUE(channel.LaunchPending());
    // The wait lasts 2000 ms from the launch. The further calls come at 1000 and 1999 and must
    // neither start a second program nor extend the wait: had the call at 1000 restarted it,
    // nothing would come forward until 3000.
    world.RunFor(1000);
    channel.LaunchCompanion();
    world.RunFor(999);
    channel.LaunchCompanion();
    EXPECT_EQ(shell.runs.size(), 1u);
    EXPECT_TRUE(link.foreground.empty());
    // This last millisecond completes the 2000. The window comes forward now and not one
    // millisecond earlier, as the empty list just above shows.
    world.RunFor(1);
    EXPECT_EQ(link.foreground, (std::vector<platform::WindowHandle>{link.FindWindow("TApplication", "Vaskolin")}));
    EXPECT_FALSE(channel.LaunchPending());
    EXPECT_TRUE(link.posts.empty());

    // Once the wait is over, the next press launches again.
    channel.LaunchCompanion();
    // The Vaskolin window from the first run is still there, so it is the pending wait that holds
    // back a launch, not an existing window.
    EXPECT_EQ(shell.runs.size(), 2u);
}

TEST_F(ChannelTest, FailedLaunchStartsNoWait)
{
    channel.Open();
    shell.succeeds = false;
    channel.LaunchCompanion();
    EXPECT_FALSE(channel.LaunchPending());
    // No virtual time has passed since the failure, and still the shell is asked again at once. A
    // wait started by the failed run would have swallowed this call.
    channel.LaunchCompanion();
    EXPECT_EQ(shell.runs.size(), 2u);
    world.RunFor(5000);
    EXPECT_TRUE(link.foreground.empty());
}

TEST_F(ChannelTest, VaskolinThatNeverAppearsIsNotBroughtForward)
{
    channel.Open();
    // Forward falls back to Drelmox when Vaskolin is missing; the launch must not. No hook is set
    // on the shell here, so the run itself opens no window.
    link.AddWindow("TApplication", "Drelmox");
    channel.LaunchCompanion();
    world.RunFor(5000);
    EXPECT_EQ(shell.runs.size(), 1u);
    EXPECT_TRUE(link.foreground.empty());
}

TEST_F(MainFormTest, StartupCreatesTheSuiteKeyAndLeavesAnExistingOneAlone)
{
    Start();
    // The count has to be checked before the key is indexed: operator[] would insert a missing key
    // as an empty one, and the check on the next line would then pass without any start-up work.
    ASSERT_TRUE(env.registry.keys.count(kSuiteKey));
    EXPECT_TRUE(env.registry.keys[kSuiteKey].empty());
    EXPECT_TRUE(main->ShowOnStart());
    EXPECT_TRUE(env.dialogs.boxes.empty());

    platform::fake::FakeEnvironment other;
    // The explicit length of 9 keeps the zero and the text behind it, which a plain literal would
    // lose. Start-up has to accept such a value without complaint.
    other.registry.keys[kSuiteKey] = {{"COM1", RegValue{RegType::String, std::string("COM4\0junk", 9)}}};
    const auto before = other.registry.keys;
    // The constructor alone settles ShowOnStart; this window is never shown.
    TMainForm second(other.services());
    EXPECT_TRUE(second.ShowOnStart());
    EXPECT_EQ(other.registry.keys.size(), before.size());
    EXPECT_EQ(other.registry.keys[kSuiteKey].size(), 1u);
}

TEST(SuiteKey, ReadingTheCom1Value)
{
    struct Case {
        const char* what;
        std::optional<RegValue> value;
        std::string expected; // "!" + message when it raises
    };
    // Text types give their text up to the first zero, and %X% comes back unexpanded. A missing
    // value reads as empty text, and so does a dword without bytes, although a dword with bytes
    // raises an error.
    const Case cases[] = {
        {"missing", std::nullopt, ""},
        {"string", RegValue{RegType::String, "COM3"}, "COM3"},
        {"string stops at zero", RegValue{RegType::String, std::string("CO\0M3", 5)}, "CO"},
        {"expandable", RegValue{RegType::ExpandString, "%X%"}, "%X%"},
        {"empty dword", RegValue{RegType::DWord, ""}, ""},
        {"dword", RegValue{RegType::DWord, std::string("\x2a\0\0\0", 4)}, "!Invalid data type for 'COM1'"},
        {"binary", RegValue{RegType::Binary, "\x01"}, "!Invalid data type for 'COM1'"},
        {"multi-string", RegValue{RegType::MultiString, std::string("a\0\0", 3)}, "!Invalid data type for 'COM1'"},
    };
    for (const auto& c : cases) {
        platform::fake::FakeRegistry reg;
        if (c.value)
            reg.keys[kSuiteKey] = {{"COM1", *c.value}};
        // Creating a key that is already there has to open it with its values intact, or the
        // planted rows would read as missing.
        const auto key = reg.CreateKey(platform::RegRoot::CurrentUser, companions::kSuiteKeyPath);
        // Both outcomes are held against the same field. The exclamation mark keeps them apart: a
        // row that expects an error fails if a value is returned instead.
        try {
            EXPECT_EQ(companions::ReadRegistryString(*key, "COM1"), c.expected) << c.what;
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string("!") + e.what(), c.expected) << c.what;
        }
    }
}

TEST(SuiteKey, AnswerMixSettingsOverrideTheShippedMixOnlyWhenValid)
{
    auto dword = [](std::uint32_t v) {
        return RegValue{RegType::DWord,
                        std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                                    static_cast<char>(v >> 24)}};
    };
    platform::fake::FakeRegistry reg;
    // The key is opened once and stays open while the values beneath it are replaced, so each
    // ReadAnswerMix below has to see what the registry holds at that moment.
    auto key = reg.CreateKey(platform::RegRoot::CurrentUser, companions::kSuiteKeyPath);
    const auto shipped = companions::ReadAnswerMix(*key);
    EXPECT_EQ(shipped.multiplier, settool::link::kDefaultAnswerMix.multiplier);
    EXPECT_EQ(shipped.addend, settool::link::kDefaultAnswerMix.addend);
    EXPECT_EQ(shipped.modulus, settool::link::kDefaultAnswerMix.modulus);

    // Only two of the three values are given. The addend falls back to the shipped one by itself,
    // without dragging the other two along.
    reg.keys[kSuiteKey] = {{"AnswerMultiplier", dword(3)}, {"AnswerModulus", dword(200)}};
    const auto mix = companions::ReadAnswerMix(*key);
    EXPECT_EQ(mix.multiplier, 3);
    EXPECT_EQ(mix.addend, settool::link::kDefaultAnswerMix.addend);
    EXPECT_EQ(mix.modulus, 200);

    // A value that is present but wrong raises an error; it is not quietly replaced by the shipped
    // one, as a missing value is.
    for (const auto& bad : {std::pair{"AnswerModulus", dword(0)}, std::pair{"AnswerModulus", dword(256)},
                            std::pair{"AnswerMultiplier", dword(0xFFFFFFFF)},
                            std::pair{"AnswerAddend", RegValue{RegType::String, "12"}}}) {
        reg.keys[kSuiteKey] = {{bad.first, bad.second}};
        EXPECT_THROW(companions::ReadAnswerMix(*key), platform::RegistryError) << bad.first;
    }
}

// Each cast keeps the low eight bits, so 0x0102 becomes the bytes 02 01 00 00 and reads back as 2
// + 256 = 258. The braced list always gives four characters, zeros included.
RegValue Dword(std::uint32_t v)
{
    return RegValue{RegType::DWord,
                    std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                                static_cast<char>(v >> 24)}};
}

// Each value alone: its bounds are taken, one past them is refused, and only
// a four-byte dword is read as a number, least significant byte first.
TEST(SuiteKey, AnswerMixValuesAreTakenUpToTheirBoundsAndRefusedPastThem)
{
    struct Case {
        const char* name;
        RegValue value;
        std::string expected; // the value taken, or "!" and the error
    };
    // Some rows would slip through if bytes were ignored: 65536 cut to 16 bits is 0, a valid
    // addend, and 0x01000001 cut to its lowest byte is 1, a valid modulus.
    const Case cases[] = {
        {"AnswerMultiplier", Dword(1), "1"},
        {"AnswerMultiplier", Dword(0), "!Value out of range for 'AnswerMultiplier'"},
        {"AnswerMultiplier", Dword(65535), "65535"},
        {"AnswerMultiplier", Dword(65536), "!Value out of range for 'AnswerMultiplier'"},
        {"AnswerMultiplier", Dword(0x0102), "258"}, // both low bytes count
        {"AnswerAddend", Dword(0), "0"},
        {"AnswerAddend", Dword(0xFFFFFFFF), "!Value out of range for 'AnswerAddend'"}, // -1
        {"AnswerAddend", Dword(0xABCD), "43981"},
        {"AnswerAddend", Dword(65536), "!Value out of range for 'AnswerAddend'"},
        {"AnswerModulus", Dword(1), "1"},
        {"AnswerModulus", Dword(0), "!Value out of range for 'AnswerModulus'"},
        {"AnswerModulus", Dword(255), "255"},
        {"AnswerModulus", Dword(256), "!Value out of range for 'AnswerModulus'"},
        {"AnswerModulus", Dword(0x01000001), "!Value out of range for 'AnswerModulus'"}, // the top byte counts too
        // Four characters, or four bytes of another type, are as long as a
        // dword and still none; a dword a byte short is none either.
        {"AnswerAddend", RegValue{RegType::String, "1234"}, "!Invalid data type for 'AnswerAddend'"},
        {"AnswerModulus", RegValue{RegType::Binary, std::string("\x07\0\0\0", 4)},
         "!Invalid data type for 'AnswerModulus'"},
        {"AnswerModulus", RegValue{RegType::DWord, std::string("\x07\0\0", 3)},
         "!Invalid data type for 'AnswerModulus'"},
    };
    for (const auto& c : cases) {
        const std::string name = c.name;
        platform::fake::FakeRegistry reg;
        reg.keys[kSuiteKey] = {{name, c.value}};
        const auto key = reg.CreateKey(platform::RegRoot::CurrentUser, companions::kSuiteKeyPath);
        std::string got;
        try {
            // The call reads all three values though only one is planted. The two missing ones
            // take their shipped numbers, so an error can only concern the planted one.
            const auto mix = companions::ReadAnswerMix(*key);
            got = std::to_string(name == "AnswerMultiplier"   ? mix.multiplier
                                     : name == "AnswerAddend" ? mix.addend
                                                              : mix.modulus);
        } catch (const platform::RegistryError& e) {
            got = std::string("!") + e.what();
        }
        EXPECT_EQ(got, c.expected) << name << ", " << c.value.data.size() << " bytes";
    }
}

// The receivers of a site whose firmware mixes its answers differently take
// only answers in their own mix: the suite's key says which.
TEST_F(MainFormTest, AnswerMixInTheSuiteKeyIsTheOneTheHandshakeAnswersIn)
{
    receiver.mix = {3, 0x1234, 200};
    // If both mixes happened to give the same answer to this challenge, the test would pass even
    // with the key's values ignored.
    ASSERT_NE(settool::link::AnswerChallenge(receiver.challenge, receiver.mix),
              settool::link::AnswerChallenge(receiver.challenge));
    env.registry.keys[kSuiteKey] = {
        {"AnswerMultiplier", Dword(3)}, {"AnswerAddend", Dword(0x1234)}, {"AnswerModulus", Dword(200)}};
    env.comm.existingPorts = {3};
    receiver.Attach(env.comm);
    Start();
    env.world.RunFor(5'000);
    // The scripted receiver accepts only an answer in its own mix. Exactly one answer frame is
    // written, so the right mix is used at the first attempt.
    EXPECT_EQ(Written(settool::link::kind::Answer),
              (std::vector<Bytes>{
                  settool::link::AnswerFrame(settool::link::AnswerChallenge(receiver.challenge, receiver.mix))}));
    EXPECT_EQ(Caption("Label1"), "Connected");
}

TEST_F(MainFormTest, StartupFailureShowsThePlainDialogAndKeepsTheWindowHidden)
{
    env.registry.keys[kSuiteKey] = {{"COM1", RegValue{RegType::DWord, std::string("\x01\0\0\0", 4)}}};
    Start();
    EXPECT_FALSE(main->ShowOnStart());
    ASSERT_EQ(env.dialogs.boxes.size(), 1u);
    EXPECT_EQ(env.dialogs.boxes[0].kind, "ShowMessage");
    EXPECT_EQ(env.dialogs.boxes[0].text, "Invalid data type for 'COM1'");

    // A key whose values cannot be read is a failure too.
    platform::fake::FakeEnvironment other;
    // The key exists but is empty, so opening it succeeds and the failure comes from reading.
    other.registry.keys[kSuiteKey] = {};
    other.registry.failRead = "Cannot read values.reg: Permission denied";
    TMainForm second(other.services());
    EXPECT_FALSE(second.ShowOnStart());
    ASSERT_EQ(other.dialogs.boxes.size(), 1u);
    EXPECT_EQ(other.dialogs.boxes[0].text, "Cannot read values.reg: Permission denied");
}

// A store that cannot create the key (a read-only home, a file in the way)
// leaves the key not opened: the program starts without a box and scans.
TEST_F(MainFormTest, SuiteKeyThatCannotBeCreatedIsSkippedAndTheProgramStarts)
{
    env.registry.failCreate = true;
    env.comm.existingPorts = {3};
    receiver.Attach(env.comm);
    Start();
    EXPECT_EQ(env.registry.createCalls, 1);
    EXPECT_TRUE(main->ShowOnStart());
    EXPECT_TRUE(env.dialogs.boxes.empty());
    env.world.RunFor(5'000);
    // The scripted receiver uses the shipped mix here, so the connection also shows that the
    // program answers in that mix when it has no key to read.
    EXPECT_TRUE(main->Link().Connected());
    EXPECT_TRUE(env.dialogs.boxes.empty());
}

TEST_F(MainFormTest, ExeDirEndsWithTheSeparator)
{
    Start();
    // ChannelTest hands the channel its folder in this form. Without the separator, a plain join
    // would give "/opt/settool/binVaskolin.exe".
    EXPECT_EQ(main->ExeDir, "/opt/settool/bin/");
}

} // namespace
