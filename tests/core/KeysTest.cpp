// Key records: decoding, the event log, the Handset Status page, the grid,
// and passing presses on while the window is out of view.
#include "keys/DateTimeText.h"
#include "keys/Keypad.h"
#include "tests/core/Fixture.h"

namespace {

using platform::ui::fake::FakeMemo;

TEST(Keypad, MasksCodesAndCaptions)
{
    struct Case {
        std::uint16_t mask;
        char code;
        const char* caption;
    };
    const Case cases[] = {
        {0x0001, 'C', "  F1"},  {0x0002, 'E', "  F2"},  {0x0004, '6', "  F3"},  {0x0008, '4', "  1-A"},
        {0x0010, '0', "  2-B"}, {0x0020, '2', "  3-C"}, {0x0040, '8', "  4-D"}, {0x0080, 'B', "  5-E"},
        {0x0100, 'A', "  6-F"}, {0x0200, '7', "  7-G"}, {0x0400, '3', "  8-H"}, {0x0800, '1', "  9-I"},
        {0x1000, '5', "   ."},  {0x2000, 'D', "   0"},  {0x4000, '9', "   ="},
        {0x0003, 0, ""}, {0x8000, 0, ""}, {0x8001, 0, ""}, {0x0000, 0, ""}, {0xFFFF, 0, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(keys::KeyCodeForMask(c.mask), c.code) << std::hex << c.mask;
        EXPECT_EQ(keys::CaptionForKeyCode(keys::KeyCodeForMask(c.mask)), c.caption) << std::hex << c.mask;
    }
    EXPECT_EQ(keys::MaskText(0x00, 0x80), "0080");
    EXPECT_EQ(keys::MaskText(0xAB, 0x0C), "AB0C");
}

TEST(DateTimeText, LocalesAndMidnight)
{
    platform::LocaleFormats gb; // dd/MM/yyyy, 24-hour with leading zero
    platform::LocaleFormats us;
    us.shortDatePattern = "M/d/yyyy";
    us.twelveHour = true;
    us.hourLeadingZero = false;
    platform::LocaleFormats ko;
    ko.shortDatePattern = "yy. M. d.";
    ko.twelveHour = true;
    ko.hourLeadingZero = false;
    ko.amText = "오전";
    ko.pmText = "오후";
    ko.amPmFirst = true;
    platform::LocaleFormats de;
    de.shortDatePattern = "dd.MM.yy";
    de.timeSeparator = ".";
    de.hourLeadingZero = false;

    struct Case {
        platform::LocaleFormats* locale;
        platform::LocalDateTime t;
        const char* expected;
    };
    const Case cases[] = {
        {&gb, {2026, 3, 7, 0, 0, 0, 999}, "07/03/2026"},            // first second after midnight: date alone
        {&gb, {2026, 3, 7, 0, 0, 1, 0}, "07/03/2026 00:00:01"},     // one second past midnight
        {&gb, {2026, 12, 15, 14, 5, 9, 0}, "15/12/2026 14:05:09"},
        {&us, {2026, 3, 7, 0, 30, 0, 0}, "3/7/2026 12:30:00 AM"},
        {&us, {2026, 3, 7, 12, 0, 5, 0}, "3/7/2026 12:00:05 PM"},
        {&us, {2026, 3, 7, 21, 4, 0, 0}, "3/7/2026 9:04:00 PM"},
        {&ko, {2026, 3, 7, 9, 4, 0, 0}, "26. 3. 7. 오전 9:04:00"},
        {&ko, {2026, 3, 7, 15, 4, 0, 0}, "26. 3. 7. 오후 3:04:00"},
        {&de, {2026, 3, 7, 9, 4, 0, 0}, "07.03.26 9.04.00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(keys::DefaultDateTimeText(c.t, *c.locale), c.expected);
    EXPECT_EQ(keys::FormatShortDate({2026, 3, 7}, "d 'de' MM"), "7 de 03");
}

class KeyPressTest : public MainFormTest {
protected:
    void SetUp() override
    {
        Start();
        memo = &form().Get<FakeMemo>("Memo2");
        linkId = env.link.IdOf("ZUV - Zuvorant 2006/01 (KVR)");
    }
    void Feed(const Bytes& chunk) { main->Comm1ReceiveData(chunk.data(), static_cast<std::uint16_t>(chunk.size())); }
    std::string Cell(int n) { return Caption("Label" + std::to_string(n + 11)); }
    FakeMemo* memo = nullptr;
    platform::MessageId linkId = 0;
};

TEST_F(KeyPressTest, RecordsAreLoggedNewestOnTopAndShown)
{
    env.clock.epoch = {2026, 12, 15, 9, 30, 0, 0};
    Feed(KeyRecordChunk({{7, 0x0080, 70}, {300, 0x0003, 0x1234}}));
    ASSERT_EQ(memo->lines.size(), 2u);
    EXPECT_EQ(memo->lines[0], "300, 0003 --- 15/12/2026 09:30:00");
    EXPECT_EQ(memo->lines[1], "7, 0080 --- 15/12/2026 09:30:00");
    EXPECT_EQ(Text("Edit9"), "4660");
    EXPECT_EQ(Text("Edit10"), "300");
    EXPECT_EQ(Text("Edit6"), ""); // the last press had no key
    EXPECT_EQ(Cell(7), "7/1");
}

TEST_F(KeyPressTest, RecordCountIsTheLengthInWholeRecords)
{
    const Bytes two = KeyRecordChunk({{1, 1, 1}, {2, 1, 1}});
    Feed(Bytes(two.begin(), two.begin() + 23));
    EXPECT_EQ(memo->lines.size(), 1u);
    Feed(Bytes(two.begin(), two.begin() + 11));
    EXPECT_EQ(memo->lines.size(), 1u);
    // Records after the first are not checked for lead or kind.
    Bytes odd = two;
    odd[12] = 0x00;
    odd[14] = 0x99;
    Feed(odd);
    EXPECT_EQ(memo->lines.size(), 3u);
    // 170 records fill one 2048-byte chunk.
    Bytes full;
    for (int i = 0; i < 170; ++i) {
        const Bytes r = KeyRecordChunk({{i % 60, 0x0010, 1}});
        full.insert(full.end(), r.begin(), r.end());
    }
    full.resize(2048, 0);
    Feed(full);
    EXPECT_EQ(memo->lines.size(), 173u);
}

TEST_F(KeyPressTest, EachHandsetCountsItsOwnCell)
{
    for (int h : {1, 4, 7, 7, 11, 50, 51, 0})
        Feed(KeyRecordChunk({{h, 0x0002, 1}}));
    EXPECT_EQ(Cell(1), "1/1");
    EXPECT_EQ(Cell(4), "4/1");
    EXPECT_EQ(Cell(7), "7/2");
    EXPECT_EQ(Cell(11), "11/1");
    EXPECT_EQ(Cell(50), "50/1");
    EXPECT_EQ(Brush("Shape2"), platform::ui::colors::Yellow);
    EXPECT_EQ(Brush("Shape12"), platform::ui::colors::Yellow);
    EXPECT_EQ(Brush("Shape51"), platform::ui::colors::Yellow);
    for (int n : {2, 3, 5, 6, 8, 10, 12, 49}) {
        EXPECT_EQ(Cell(n), std::to_string(n) + "/0");
        EXPECT_EQ(Brush("Shape" + std::to_string(n + 1)), platform::ui::colors::InfoBk);
    }
    EXPECT_EQ(Text("Edit6"), "  F2");
    // Counting does not depend on the Lab Test check box.
    form().Get<platform::ui::fake::FakeCheckBox>("CheckBox1").checked = true;
    Feed(KeyRecordChunk({{4, 0x8000, 1}}));
    EXPECT_EQ(Cell(4), "4/2");
    EXPECT_EQ(Text("Edit6"), ""); // key code 0 empties the display and still counts
    EXPECT_TRUE(env.link.posts.empty());
}

TEST_F(KeyPressTest, HiddenWindowForwardsToVaskolinFirstThenDrelmox)
{
    form().hiddenByUser = true;
    const auto drelmox = env.link.AddWindow("TApplication", "Drelmox");
    Feed(KeyRecordChunk({{12, 0x0080, 1}}));
    const auto vaskolin = env.link.AddWindow("TApplication", "Vaskolin");
    env.link.AddWindow("Other", "Vaskolin");
    Feed(KeyRecordChunk({{0, 0x0001, 1}, {65535, 0x0003, 1}}));
    ASSERT_EQ(env.link.posts.size(), 3u);
    EXPECT_EQ(env.link.posts[0].target, drelmox);
    EXPECT_EQ(env.link.posts[0].wParam, 12u);
    EXPECT_EQ(env.link.posts[0].lParam, 'B');
    EXPECT_EQ(env.link.posts[0].message, linkId);
    EXPECT_EQ(env.link.posts[1].target, vaskolin);
    EXPECT_EQ(env.link.posts[1].wParam, 0u);
    EXPECT_EQ(env.link.posts[1].lParam, 'C');
    EXPECT_EQ(env.link.posts[2].wParam, 65535u);
    EXPECT_EQ(env.link.posts[2].lParam, 0);
    // The window is untouched, but the log still gets every press.
    EXPECT_EQ(Cell(12), "12/0");
    EXPECT_EQ(Text("Edit6"), "");
    EXPECT_EQ(memo->lines.size(), 3u);
}

TEST_F(KeyPressTest, HiddenHandsetZeroF2StartsVaskolinWhenNoCompanionIsListed)
{
    form().hiddenByUser = true;
    env.shell.onExecute = [this](const std::string&, const std::string&) { env.link.AddWindow("TApplication", "Vaskolin"); };
    const auto before = env.world.Now();
    Feed(KeyRecordChunk({{0, 0x0002, 1}}));
    ASSERT_EQ(env.shell.runs.size(), 1u);
    EXPECT_EQ(env.shell.runs[0].file, "/opt/settool/bin/Vaskolin.exe");
    EXPECT_EQ(env.shell.runs[0].parameter, "/0");
    EXPECT_EQ(env.world.Now() - before, 2000u);
    EXPECT_EQ(env.link.foreground.size(), 1u);
    EXPECT_TRUE(env.link.posts.empty()); // the press itself is not forwarded

    // A launch that fails returns at once.
    env.shell.succeeds = false;
    const auto t = env.world.Now();
    Feed(KeyRecordChunk({{0, 0x0002, 1}}));
    EXPECT_EQ(env.world.Now(), t);
    EXPECT_EQ(env.link.foreground.size(), 1u);
}

TEST_F(KeyPressTest, HiddenHandsetZeroF2IsForwardedOnceWhenACompanionIsListed)
{
    form().hiddenByUser = true;
    env.link.AddWindow("TApplication", "Vaskolin");
    env.link.Deliver(linkId, 42, 3001);
    Feed(KeyRecordChunk({{0, 0x0002, 1}}));
    EXPECT_TRUE(env.shell.runs.empty());
    ASSERT_EQ(env.link.posts.size(), 1u);
    EXPECT_EQ(env.link.posts[0].lParam, 'E');
    // Handset 0's other keys are forwarded like any press.
    Feed(KeyRecordChunk({{0, 0x0004, 1}}));
    EXPECT_EQ(env.link.posts.size(), 2u);
}

TEST_F(KeyPressTest, NoCompanionWindowMeansNothingIsForwarded)
{
    form().hiddenByUser = true;
    Feed(KeyRecordChunk({{3, 0x0004, 1}}));
    EXPECT_TRUE(env.link.posts.empty());
    EXPECT_TRUE(env.shell.runs.empty());
}

} // namespace
