// The setting buttons, their acknowledgements, and the hidden pages.
#include "app/IntegerText.h"
#include "tests/core/Fixture.h"

namespace {

using platform::RegType;
using platform::RegValue;
using platform::ui::fake::FakeMemo;

// Leading spaces are skipped, but a tab or a trailing space makes the text invalid. A sign may
// stand before decimal digits only, so "-7" is read and "-$5" is not.
TEST(IntegerText, ReadsLikeTheEntryFieldsMust)
{
    struct Case {
        const char* text;
        std::optional<std::int32_t> value;
    };
    // Decimal text must fit a signed 32-bit value, so 2147483648 gives nothing. Hexadecimal text
    // may fill all 32 bits and is then taken as signed: $FFFFFFFF becomes -1. Leading zeros do not
    // count towards that width, so $000000001 is 1 although it has nine digits.
    const Case cases[] = {
        {"0", 0},
        {"12", 12},
        {" 12", 12},
        {"   -7", -7},
        {"+5", 5},
        {"007", 7},
        {"1979", 1979}, // 9 is a decimal digit too
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"$FFFFFFFF", -1},
        {"$ff", 255},
        {"x1A", 26},
        {"X1a", 26},
        {"$9F", 159}, // and a hexadecimal one
        {"0x7fffffff", 2147483647},
        {"0X80000000", INT32_MIN},
        {"$000000001", 1},
        {"$100000000", std::nullopt},
        {"12 ", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"abc", std::nullopt},
        {"$", std::nullopt},
        {"0x", std::nullopt},
        {"1x5", std::nullopt}, // only a 0 may come before the x
        {"-$5", std::nullopt},
        {"+", std::nullopt},
        {"- 5", std::nullopt},
        {"\t5", std::nullopt},
        {"1e3", std::nullopt},
        {"$G", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseInteger(c.text), c.value) << '"' << c.text << '"';
    // StrToInt reports by exception what ParseInteger reports by an empty optional. Its message
    // has no final full stop, while the boxes expected by the form tests below do.
    try {
        StrToInt("abc");
        ADD_FAILURE() << "no error";
    } catch (const ConvertError& e) {
        EXPECT_STREQ(e.what(), "'abc' is not a valid integer value");
    }
}

class SettingsTest : public MainFormTest {
protected:
    // Port 3 is listed before StartComm tries to open it. Running the simulated world for 0 ms
    // then delivers the pending outcome without using up time, so tests start with COM3 open and
    // their timings undisturbed.
    void SetUp() override
    {
        env.comm.existingPorts = {3};
        Start();
        env.comm.SetCommName("\\\\.\\COM3");
        env.comm.StartComm();
        env.world.RunFor(0); // the outcome of the open
    }
    void SetText(const std::string& name, const std::string& text)
    {
        form().Get<platform::ui::fake::FakeEdit>(name).text = text;
    }
};

TEST_F(SettingsTest, SingleButtonsSendTheirFrame)
{
    SetText("Edit1", "5");
    form().Click("Button1");
    SetText("Edit2", "300");
    form().Click("Button2");
    SetText("Edit3", "1");
    form().Click("Button3");
    // 300 is 0x012C and goes out high byte first, as 01 2C. The last byte of each frame is the XOR
    // of those before it: 3A ^ 04 ^ E0 ^ 01 ^ 2C = F3.
    EXPECT_EQ(Written(),
              (std::vector<Bytes>{B({0x3A, 0x03, 0xD0, 0x05, 0xEC}), B({0x3A, 0x04, 0xE0, 0x01, 0x2C, 0xF3}),
                                  B({0x3A, 0x05, 0x50, 0x00, 0x00, 0x01, 0x6E})}));
}

TEST_F(SettingsTest, NonNumericTextSendsNothingAndShowsTheErrorBox)
{
    SetText("Edit3", "abc");
    form().Click("Button3");
    EXPECT_TRUE(env.comm.writes.empty());
    ASSERT_EQ(env.dialogs.boxes.size(), 1u);
    EXPECT_EQ(env.dialogs.boxes[0].kind, "ErrorBox");
    EXPECT_EQ(env.dialogs.boxes[0].text, "'abc' is not a valid integer value.");
}

// The host goes to channel 0 and bank 0 first, then the handset frame carries bank 70 (0x46) and
// ID 12 (0x0C), and at the end the host moves to channel 5 and bank 70. Edit1 and Edit2 must take
// over those last two values.
TEST_F(SettingsTest, HandsetSequenceSendsFiveFramesInOrder)
{
    SetText("Edit3", "5");
    SetText("Edit4", "70");
    SetText("Edit5", "12");
    const auto start = env.world.Now();
    form().Click("Button4");
    const std::vector<Bytes> expected{B({0x3A, 0x03, 0xD0, 0x00, 0xE9}), B({0x3A, 0x04, 0xE0, 0x00, 0x00, 0xDE}),
                                      B({0x3A, 0x06, 0x60, 0x00, 0x46, 0x00, 0x0C, 0x16}),
                                      B({0x3A, 0x03, 0xD0, 0x05, 0xEC}), B({0x3A, 0x04, 0xE0, 0x00, 0x46, 0x98})};
    EXPECT_EQ(Written(), expected);
    // The simulated clock makes the gaps exact: the five writes fall 0, 200, 400, 600 and 800 ms
    // after the click.
    for (std::size_t i = 0; i < env.comm.writes.size(); ++i)
        EXPECT_EQ(env.comm.writes[i].time - start, 200 * i);
    EXPECT_EQ(Text("Edit1"), "5");
    EXPECT_EQ(Text("Edit2"), "70");
}

// A field that is not a number stops the sequence before its first frame:
// the host is not moved to channel 0 and bank 0, no field is rewritten, and
// the box names the field the sequence would have read first.
TEST_F(SettingsTest, BadFieldInTheSequenceSendsNothing)
{
    struct Case {
        const char* channel; // Edit3
        const char* bank; // Edit4
        const char* id; // Edit5
        const char* box;
    };
    // In the last row all three fields are bad and the box names '7 0', which pins the bank as the
    // field read first. "1O" ends in the letter O, not in a zero.
    const Case cases[] = {
        {"5", "70", "1O", "'1O' is not a valid integer value."},
        {"5", "", "12", "'' is not a valid integer value."},
        {"five", "70", "12", "'five' is not a valid integer value."},
        {"five", "7 0", "x", "'7 0' is not a valid integer value."},
    };
    for (const auto& c : cases) {
        SetText("Edit1", "9");
        SetText("Edit2", "33");
        SetText("Edit3", c.channel);
        SetText("Edit4", c.bank);
        SetText("Edit5", c.id);
        // Boxes pile up from row to row, so without this the count of one would fail from the
        // second row on.
        env.dialogs.boxes.clear();
        const auto start = env.world.Now();
        form().Click("Button4");
        EXPECT_TRUE(env.comm.writes.empty()) << c.box;
        EXPECT_EQ(env.world.Now(), start) << c.box; // no wait either
        EXPECT_EQ(Text("Edit1"), "9");
        EXPECT_EQ(Text("Edit2"), "33");
        EXPECT_EQ(Text("Edit3"), c.channel);
        ASSERT_EQ(env.dialogs.boxes.size(), 1u) << c.box;
        EXPECT_EQ(env.dialogs.boxes[0].text, c.box);
    }
}

// Enter in an entry field presses the button beside it. The field keeps the
// focus with its whole text selected, so that the next value (the next
// handset's ID) is typed straight over it; so too when the value is no number
// and nothing goes out.
TEST_F(SettingsTest, EnterInAFieldPressesTheButtonBesideItAndLeavesItsTextSelected)
{
    using settool::link::SetHandsetBankIdFrame;
    using settool::link::SetHandsetChannelFrame;
    using settool::link::SetHostBankFrame;
    using settool::link::SetHostChannelFrame;
    // Set HS BANK/ID with channel 5 (Edit3), bank 70 (Edit4), ID 12 (Edit5)
    // unless the case types another.
    const auto handset = [](int bank, int id) {
        // The bank is used twice, for the handset and for the host's last frame. The channel can
        // stay fixed at 5 because no row that expects this sequence changes Edit3.
        return std::vector<Bytes>{SetHostChannelFrame(0), SetHostBankFrame(0), SetHandsetBankIdFrame(bank, id),
                                  SetHostChannelFrame(5), SetHostBankFrame(bank)};
    };
    const struct {
        const char* field;
        const char* typed;
        std::vector<Bytes> frames;
        const char* box;
    } cases[] = {
        {"Edit5", "13", handset(70, 13), nullptr},
        {"Edit4", "300", handset(300, 12), nullptr},
        {"Edit3", "7", {SetHandsetChannelFrame(7)}, nullptr},
        {"Edit1", "9", {SetHostChannelFrame(9)}, nullptr},
        {"Edit2", "301", {SetHostBankFrame(301)}, nullptr},
        {"Edit5", "1O", {}, "'1O' is not a valid integer value."},
        {"Edit1", "", {}, "'' is not a valid integer value."},
    };
    // The handset sequences take 800 ms each: the start timer's ReConnect
    // would close the port in between.
    main->Ui().TimerStart->SetEnabled(false);
    auto& pages = form().Get<platform::ui::fake::FakePageControl>("PageControl1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field + std::string(" ") + c.typed);
        // Restores the values that handset() assumes, since an earlier row may have typed over one
        // of them. This has to come before Type, or it would wipe out the row's own value.
        for (const auto& [name, text] : {std::pair{"Edit3", "5"}, {"Edit4", "70"}, {"Edit5", "12"}})
            SetText(name, text);
        auto& field = form().Get<platform::ui::fake::FakeEdit>(c.field);
        // The page that holds the field is brought to the front before typing: index 1 for a field
        // on TabSheet2, index 0 for the others used here.
        pages.SetCurrentIndex(field.style.parent == "TabSheet2" ? 1 : 0);
        field.Type(c.typed);
        env.comm.writes.clear();
        env.dialogs.boxes.clear();

        form().PressEnter(c.field);
        EXPECT_EQ(Written(), c.frames);
        if (c.box) {
            ASSERT_EQ(env.dialogs.boxes.size(), 1u);
            EXPECT_EQ(env.dialogs.boxes[0].text, c.box);
        } else {
            EXPECT_TRUE(env.dialogs.boxes.empty());
        }
        EXPECT_EQ(form().focus, c.field);
        EXPECT_EQ(field.text, c.typed);
        EXPECT_TRUE(field.selected);
    }
}

// Channel 9 is copied into both Edit7 and Edit1, whereas bank 0x0046, shown as 70, reaches Edit8
// alone.
TEST_F(SettingsTest, AcknowledgementsReachTheStatusLineAndTheHostFields)
{
    SetText("Edit2", "55");
    Feed(B({0xB4, 0x04, 0xE1, 0x00, 0x46, 0x00}));
    EXPECT_EQ(Caption("Label2"), "  Set Host Bank: 70");
    EXPECT_EQ(Text("Edit8"), "70");
    EXPECT_EQ(Text("Edit2"), "55"); // the bank entry is left as typed
    Feed(B({0xB4, 0x03, 0xD1, 0x09, 0x00}));
    EXPECT_EQ(Caption("Label2"), "  Set Host Channel: 9");
    EXPECT_EQ(Text("Edit7"), "9");
    EXPECT_EQ(Text("Edit1"), "9");
}

TEST_F(SettingsTest, ResetEmptiesTheLogAndTheGrid)
{
    Feed(KeyRecordChunk({{1, 1, 1}, {50, 1, 1}, {50, 1, 1}}));
    // Shows that the presses were counted before the reset; otherwise the checks below could pass
    // on a grid that was never filled.
    ASSERT_EQ(Caption("Label61"), "50/2");
    form().Click("Button6");
    EXPECT_TRUE(form().Get<FakeMemo>("Memo2").lines.empty());
    // Cell n keeps its count in Label n+11 and its colour in Shape n+1, so handset 1 uses Label12
    // and Shape2, and handset 50 uses Label61 and Shape51.
    for (int n = 1; n <= 50; ++n) {
        EXPECT_EQ(Caption("Label" + std::to_string(n + 11)), std::to_string(n) + "/0");
        EXPECT_EQ(Brush("Shape" + std::to_string(n + 1)), platform::ui::colors::InfoBk);
    }
    Feed(KeyRecordChunk({{50, 1, 1}}));
    EXPECT_EQ(Caption("Label61"), "50/1"); // the counter restarted too
}

// The log keeps its newest lines; the grid still counts every press.
TEST_F(SettingsTest, LogKeepsItsNewestLinesAndTheGridCountsEveryPress)
{
    const std::size_t bound = TMainForm::kLogMaxLines;
    const auto& log = form().Get<FakeMemo>("Memo2");
    Bytes oldest, chunk;
    for (int i = 0; i < 170; ++i) {
        const Bytes a = KeyRecordChunk({{1, 1, 1}});
        const Bytes b = KeyRecordChunk({{2, 2, 1}});
        oldest.insert(oldest.end(), a.begin(), a.end());
        chunk.insert(chunk.end(), b.begin(), b.end());
    }
    Feed(oldest);
    // The division rounds down, so one more chunk makes sure that handset 2 alone overfills the
    // log. A bound of 1000, for example, would give 5 + 1 = 6 chunks or 1020 lines, which pushes
    // out all 170 lines of handset 1.
    const std::size_t chunks = bound / 170 + 1;
    for (std::size_t i = 0; i < chunks; ++i)
        Feed(chunk);
    ASSERT_EQ(log.lines.size(), bound);
    EXPECT_EQ(log.lines.front().rfind("2, 0002 --- ", 0), 0u) << log.lines.front();
    EXPECT_EQ(log.lines.back().rfind("2, 0002 --- ", 0), 0u) << log.lines.back(); // handset 1's lines went first
    EXPECT_EQ(Caption("Label12"), "1/170");
    EXPECT_EQ(Caption("Label13"), "2/" + std::to_string(chunks * 170));
}

// The check box is a toggle: the second click must bring back the narrow width, and the height
// stays the same throughout.
TEST_F(SettingsTest, LabTestCheckBoxWidensTheWindowForTheGrid)
{
    form().Click("CheckBox1");
    EXPECT_EQ(form().Width(), 1024);
    EXPECT_EQ(form().Height(), 442);
    form().Click("CheckBox1");
    EXPECT_EQ(form().Width(), 324);
    EXPECT_EQ(form().Height(), 442);
}

TEST_F(SettingsTest, SerialPortListing)
{
    env.registry.administrator = true;
    // Some entries log their name but no port: COM300 and COM256 are above 255, COMx has no
    // number, and COM5 stands under a name that begins with a lower-case \device. COM12345 is cut
    // after three digits and listed as COM123.
    env.registry.keys["HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM"] = {
        {"\\Device\\Serial0", RegValue{RegType::String, "COM1"}},
        {"\\Device\\ttyUSB0", RegValue{RegType::String, "COM300"}},
        {"\\device\\lower", RegValue{RegType::String, "COM5"}},
        {"\\Device\\Odd", RegValue{RegType::String, "COMx"}},
        {"\\Device\\Wide", RegValue{RegType::String, "COM12345"}},
        {"\\Device\\Top", RegValue{RegType::String, "COM255"}}, // the highest the listing names
        {"\\Device\\Over", RegValue{RegType::String, "COM256"}},
    };
    main->ButtonTestClick();
    const auto& lines = form().Get<FakeMemo>("Memo2").lines;
    // The newest line is on top, so this reads from the bottom up: each value's name is logged
    // first and its port, if accepted, lands above it.
    const std::vector<std::string> expected{"1092 Serial Com: \\Device\\Over",
                                            "COM255",
                                            "1092 Serial Com: \\Device\\Top",
                                            "COM123",
                                            "1092 Serial Com: \\Device\\Wide",
                                            "1092 Serial Com: \\Device\\Odd",
                                            "1092 Serial Com: \\device\\lower",
                                            "1092 Serial Com: \\Device\\ttyUSB0",
                                            "COM1",
                                            "1092 Serial Com: \\Device\\Serial0"};
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end()), expected);
}

// When the key is refused, the listing counts from 1 to 255 instead, and COM255, logged last, ends
// on top. Only port 3 exists in this fixture, so the loop does not depend on which ports are
// present.
TEST_F(SettingsTest, RefusedSerialPortKeyListsTheLoop)
{
    env.registry.administrator = false;
    main->ButtonTestClick();
    const auto& lines = form().Get<FakeMemo>("Memo2").lines;
    ASSERT_EQ(lines.size(), 255u);
    EXPECT_EQ(lines.front(), "Loop COM255");
    EXPECT_EQ(lines.back(), "Loop COM1");
}

// Each shortcut toggles its own page. Showing a page also selects it; hiding the selected one goes
// back to page 0, even though page 4 is still visible at that moment.
TEST_F(SettingsTest, ShortcutsShowAndHideTheHiddenPages)
{
    auto& pages = form().Get<platform::ui::fake::FakePageControl>("PageControl1");
    form().PressShortcut("Ctrl+Shift+L");
    EXPECT_TRUE(pages.TabVisible(4));
    EXPECT_EQ(pages.CurrentIndex(), 4);
    form().PressShortcut("Ctrl+Shift+T");
    EXPECT_TRUE(pages.TabVisible(3));
    EXPECT_EQ(pages.CurrentIndex(), 3);
    form().PressShortcut("Ctrl+Shift+T");
    EXPECT_FALSE(pages.TabVisible(3));
    EXPECT_EQ(pages.CurrentIndex(), 0);
    form().PressShortcut("Ctrl+Shift+L");
    EXPECT_FALSE(pages.TabVisible(4));
}

} // namespace
