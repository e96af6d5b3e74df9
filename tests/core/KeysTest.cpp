// Key presses: the keypad's masks, the log's date and time, a key record's
// fields, and where each press goes.
#include "keys/DateTimeText.h"
#include "keys/KeyPress.h"
#include "keys/Keypad.h"
#include "tests/core/Fixture.h"

#include <set>
#include <string>
#include <vector>

namespace {

// A mask's bit k is the keypad's k-th key in its listed order (F1, F2, F3,
// 1-A to 9-I, ".", "0", "="): the key display shows it, and a companion hears
// the key's code, one of its own for each key.
TEST(Keypad, EachMaskBitShowsItsKeyUnderACodeOfItsOwn)
{
    std::vector<std::string> keypad{"F1", "F2", "F3"};
    for (int i = 1; i <= 9; ++i)
        keypad.push_back(std::to_string(i) + "-" + static_cast<char>('A' + i - 1));
    keypad.insert(keypad.end(), {".", "0", "="});
    std::set<char> codes;
    for (int bit = 0; bit < 15; ++bit) {
        SCOPED_TRACE(keypad[bit]);
        const char code = keys::KeyCodeForMask(static_cast<std::uint16_t>(1u << bit));
        EXPECT_TRUE((code >= '0' && code <= '9') || (code >= 'A' && code <= 'E')) << int(code);
        codes.insert(code);
        // Set in from the left: three spaces before a one-character key, two before the others.
        EXPECT_EQ(keys::CaptionForKeyCode(code), std::string(keypad[bit].size() == 1 ? 3 : 2, ' ') + keypad[bit]);
    }
    EXPECT_EQ(codes.size(), 15u) << "two keys share a code";
    // F2's code is the one routing starts a companion on (below).
    EXPECT_EQ(keys::KeyCodeForMask(0x0002), 'E');
    // No key, two keys at once, or the unused top bit: nothing to show or send.
    for (std::uint16_t mask : {0x0000, 0x0003, 0x0810, 0x8000, 0x8001, 0xFFFF})
        EXPECT_EQ(keys::KeyCodeForMask(mask), 0) << std::hex << mask;
    EXPECT_EQ(keys::CaptionForKeyCode(0), "");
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
        {&gb, {2026, 3, 7, 0, 0, 0, 999}, "07/03/2026"}, // first second after midnight: date alone
        {&gb, {2026, 3, 7, 0, 0, 1, 0}, "07/03/2026 00:00:01"}, // one second past midnight
        {&gb, {2026, 12, 15, 14, 5, 9, 0}, "15/12/2026 14:05:09"},
        {&us, {2026, 3, 7, 0, 30, 0, 0}, "3/7/2026 12:30:00 AM"},
        {&us, {2026, 3, 7, 11, 59, 59, 0}, "3/7/2026 11:59:59 AM"}, // the last hour of the morning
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

TEST(KeyRecord, DecodesItsFieldsAndItsLogLine)
{
    struct Case {
        int handset, mask, bank;
        char keyCode;
        const char* line;
    };
    const Case cases[] = {
        {7, 0x0080, 70, 'B', "7, 0080 --- 15/12/2026 09:30:00"},
        {0, 0x0002, 1, 'E', "0, 0002 --- 15/12/2026 09:30:00"},
        {300, 0x0003, 0x1234, 0, "300, 0003 --- 15/12/2026 09:30:00"}, // two keys at once
        {65535, 0xAB0C, 0xFFFF, 0, "65535, AB0C --- 15/12/2026 09:30:00"},
    };
    for (const auto& c : cases) {
        Bytes record = KeyRecordChunk({{c.handset, c.mask, c.bank}});
        record[7] = record[8] = record[11] = 0xEE; // unused bytes
        const auto press = keys::DecodeKeyRecord(std::span<const std::uint8_t, 12>(record.data(), 12));
        EXPECT_EQ(press.handset, c.handset);
        EXPECT_EQ(press.mask, c.mask);
        EXPECT_EQ(press.bank, c.bank);
        EXPECT_EQ(press.keyCode, c.keyCode) << c.handset;
        EXPECT_EQ(keys::LogLine(press, "15/12/2026 09:30:00"), c.line);
    }
}

// The one encoder speaks as the receiver does, byte by byte: the decoder's
// tests build their records with it, so its layout is pinned here on its own.
TEST(KeyRecord, EncoderWritesTheReceiversLayout)
{
    const auto record = keys::EncodeKeyRecord(0x1234, 0x0507, 0xAB0C);
    EXPECT_EQ(Bytes(record.begin(), record.end()),
              B({0xB4, 0x0A, 0x30, 0x12, 0x34, 0x05, 0x07, 0x00, 0x00, 0xAB, 0x0C, 0x00}));
}

TEST(KeyPress, RouteShowsInViewForwardsWhenHiddenAndLaunchesOnHandsetZerosF2)
{
    using keys::Route;
    constexpr char kF2 = 'E', kF1 = 'C';
    struct Case {
        bool visible;
        std::uint16_t handset;
        char keyCode;
        std::size_t companions;
        Route route;
    };
    const Case cases[] = {
        {true, 0, kF2, 0, Route::Show},     {true, 7, kF1, 2, Route::Show},         {false, 0, kF2, 0, Route::Launch},
        {false, 0, kF2, 1, Route::Forward}, {false, 0, kF1, 0, Route::Forward},     {false, 0, 0, 0, Route::Forward},
        {false, 1, kF2, 0, Route::Forward}, {false, 65535, kF2, 0, Route::Forward},
    };
    for (const auto& c : cases)
        EXPECT_EQ(keys::RouteKeyPress(c.visible, c.handset, c.keyCode, c.companions), c.route)
            << c.visible << ' ' << c.handset << ' ' << int(c.keyCode) << ' ' << c.companions;
}

} // namespace
