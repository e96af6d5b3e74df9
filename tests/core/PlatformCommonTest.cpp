// What both window toolkits and both port layers take from one place: the
// reading of port names, the stacking of aligned controls and the fitting of
// the window into its screen.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/common/ComName.h"
#include "platform/common/EdgeStack.h"
#include "platform/common/WindowFit.h"

namespace {

using platform::ComCase;

TEST(ComName, CommNamesAsWindowsTakesThem)
{
    const struct {
        const char* name;
        std::optional<int> number;
    } cases[] = {
        {"COM1", 1},         {"\\\\.\\COM3", 3},
        {"com12", 12},       {"\\\\.\\cOm255", 255},
        {"COM9999", 9999},   {"COM10000", {}},
        {"COM0", {}},        {"COM03", {}},
        {"COM", {}},         {"", {}},
        {"\\\\.\\", {}},     {"COM1x", {}},
        {"COM-2", {}},       {"XCOM1", {}},
        {"\\\\?\\COM1", {}}, {" COM1", {}},
        {"COM 1", {}},       {"\\\\.\\\\\\.\\COM1", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::ComNumberOfCommName(c.name), c.number) << c.name;
}

TEST(ComName, CapitalsOnlyWhenAsked)
{
    EXPECT_EQ(platform::ComNumber("COM7", ComCase::Capitals), 7);
    EXPECT_EQ(platform::ComNumber("com7", ComCase::Capitals), std::nullopt);
    EXPECT_EQ(platform::ComNumber("Com7", ComCase::Any), 7);
    EXPECT_EQ(platform::ComNumber("\\\\.\\COM7", ComCase::Any), std::nullopt); // no device prefix here
}

TEST(ComName, IndexDigits)
{
    EXPECT_EQ(platform::ParseIndexDigits("0"), 0);
    EXPECT_EQ(platform::ParseIndexDigits("9999"), 9999);
    for (const char* bad : {"", "00", "07", "10000", "1a", "+1", "-1"})
        EXPECT_EQ(platform::ParseIndexDigits(bad), std::nullopt) << bad;
}

using platform::edges::Entry;
using platform::edges::Placement;
using platform::ui::Align;

std::string Show(const std::vector<Placement>& placed)
{
    std::string out;
    for (const auto& p : placed)
        out += std::to_string(p.index) + ":" + std::to_string(p.left) + "," + std::to_string(p.top) + " " +
            std::to_string(p.width) + "x" + std::to_string(p.height) + ";";
    return out;
}

TEST(EdgeStack, EdgesStackInOrderAndTheClientTakesTheRest)
{
    // The client is added first but goes last; the first bottom one lies lowest.
    const std::vector<Entry> entries = {
        {Align::Client, true, 0}, {Align::Top, true, 20},    {Align::Bottom, true, 10},
        {Align::Top, true, 5},    {Align::Bottom, true, 30},
    };
    EXPECT_EQ(Show(platform::edges::Stack(entries, 200, 100)),
              "1:0,0 200x20;2:0,90 200x10;3:0,20 200x5;4:0,60 200x30;0:0,25 200x35;");
}

TEST(EdgeStack, HiddenEntriesTakeNoRoomAndAnOverfullParentLeavesTheClientEmpty)
{
    EXPECT_EQ(
        Show(platform::edges::Stack(
            {{Align::Top, false, 40}, {Align::Bottom, true, 10}, {Align::Client, false, 0}, {Align::Client, true, 0}},
            50, 30)),
        "1:0,20 50x10;3:0,0 50x20;");
    EXPECT_EQ(Show(platform::edges::Stack({{Align::Top, true, 40}, {Align::Bottom, true, 40}, {Align::Client, true, 0}},
                                          50, 30)),
              "0:0,0 50x40;1:0,-10 50x40;2:0,40 50x0;");
    EXPECT_EQ(Show(platform::edges::Stack({}, 50, 30)), "");
}

using platform::fit::Rect;

std::string Show(const Rect& r)
{
    return std::to_string(r.left) + "," + std::to_string(r.top) + " " + std::to_string(r.width) + "x" +
        std::to_string(r.height);
}

TEST(WindowFit, TheFrameIsMovedOnlyAsFarAsItMustAndNeverLargerThanTheArea)
{
    const Rect scale2{0, 0, 640, 512}; // 1280 x 1024 at scale 2
    const Rect scale15{0, 0, 853, 682}; // 1280 x 1024 at scale 1.5
    const struct {
        const char* what;
        Rect outer, area, expected;
    } cases[] = {
        {"the designed place: the bottom moves up", {235, 121, 335, 448}, scale2, {235, 64, 335, 448}},
        {"inside already", {10, 20, 335, 448}, scale2, {10, 20, 335, 448}},
        {"the area's own size", {0, 0, 640, 512}, scale2, {0, 0, 640, 512}},
        {"past the right edge", {500, 30, 335, 448}, scale2, {305, 30, 335, 448}},
        {"before the left and top edges", {-40, -10, 335, 448}, scale2, {0, 0, 335, 448}},
        {"the Lab Test width at scale 2", {235, 121, 1024, 442}, scale2, {0, 70, 640, 442}},
        {"the Lab Test width at scale 1.5", {235, 121, 1024, 442}, scale15, {0, 121, 853, 442}},
        {"narrowed again, it stays", {0, 121, 324, 442}, scale15, {0, 121, 324, 442}},
        {"taller than the area", {235, 121, 335, 800}, scale2, {235, 0, 335, 512}},
        {"larger both ways", {100, 100, 2000, 2000}, scale2, {0, 0, 640, 512}},
        {"an area not at the origin (a panel on the left)", {0, 0, 100, 100}, {48, 0, 592, 512}, {48, 0, 100, 100}},
        {"a screen left of the first", {-1300, 500, 1536, 663}, {-1280, 0, 1280, 1024}, {-1280, 361, 1280, 663}},
        {"no area known", {235, 121, 1024, 442}, {0, 0, 0, 0}, {235, 121, 1024, 442}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Show(platform::fit::Inside(c.outer, c.area)), Show(c.expected)) << c.what;
}

} // namespace
