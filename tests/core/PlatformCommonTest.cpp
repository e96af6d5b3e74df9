// What both window toolkits and both port layers take from one place: the
// reading of port names, the stacking of aligned controls, the keyboard's
// steps over the shown tabs, the names of a form's things, the fitting of
// the window into its screen, and the guard where errors of handlers stop.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/common/ComName.h"
#include "platform/common/EdgeStack.h"
#include "platform/common/ErrorGuard.h"
#include "platform/common/FormRegistry.h"
#include "platform/common/TabSteps.h"
#include "tests/support/fake/FakeServices.h"
#include "platform/common/WindowFit.h"

namespace {

using platform::ComCase;

// A port name is accepted bare or behind exactly one device prefix, in capitals or small letters,
// and must then end after its digits. The number runs from 1 to 9999 without a leading zero, so
// COM9999 gives 9999 while COM10000, COM0 and COM03 give nothing. A doubled prefix, the other
// prefix with a question mark, or a blank anywhere is refused as well.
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

TEST(ComName, PortsAreShownAsPeopleKnowThem)
{
    const struct {
        const char* name;
        const char* shown;
    } cases[] = {
        {"\\\\.\\COM3", "COM3"},   {"\\\\.\\com12", "COM12"}, {"COM7", "COM7"},
        {"\\\\.\\COM03", "COM03"}, {"\\\\.\\CNCA0", "CNCA0"}, {"", "(no port name)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::ShownPortName(c.name), c.shown) << c.name;
}

// ComNumber reads the bare name only. With Capitals even one small letter refuses it, so Com7
// passes only under Any.
TEST(ComName, CapitalsOnlyWhenAsked)
{
    EXPECT_EQ(platform::ComNumber("COM7", ComCase::Capitals), 7);
    EXPECT_EQ(platform::ComNumber("com7", ComCase::Capitals), std::nullopt);
    EXPECT_EQ(platform::ComNumber("Com7", ComCase::Any), 7);
    EXPECT_EQ(platform::ComNumber("\\\\.\\COM7", ComCase::Any), std::nullopt); // no device prefix here
}

// Zero is a valid index here although COM0 is no port name. A lone 0 is the one number that may
// start with that digit: 00 and 07 are refused, as are signs and a fifth digit.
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

// Writes each placement as index:left,top widthxheight; in the order returned, so one string
// comparison checks order and geometry together. The index is the entry's position in the input,
// not its rank in the result.
std::string Show(const std::vector<Placement>& placed)
{
    std::string out;
    for (const auto& p : placed)
        out += std::to_string(p.index) + ":" + std::to_string(p.left) + "," + std::to_string(p.top) + " " +
            std::to_string(p.width) + "x" + std::to_string(p.height) + ";";
    return out;
}

// In a parent of 200 by 100, the tops take 0 to 20 and 20 to 25, and the bottoms 90 to 100 and
// then 60 to 90. The client gets what is left between them, from 25 to 60, which is 35 high. Each
// edge entry keeps its own height and takes the full width.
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
    // Hidden entries are missing from the result, but the others keep their input index, so the
    // answer starts at 1 and goes on with 3. The hidden top of 40 takes nothing off the 30, which
    // leaves the client 30 - 10 = 20.
    EXPECT_EQ(
        Show(platform::edges::Stack(
            {{Align::Top, false, 40}, {Align::Bottom, true, 10}, {Align::Client, false, 0}, {Align::Client, true, 0}},
            50, 30)),
        "1:0,20 50x10;3:0,0 50x20;");
    // Two edges of 40 do not fit into 30, yet neither is shrunk: the bottom one starts at 30 - 40
    // = -10 and overlaps the top one. The client begins under the top at 40, and its height is
    // held at 0 instead of turning negative.
    EXPECT_EQ(Show(platform::edges::Stack({{Align::Top, true, 40}, {Align::Bottom, true, 40}, {Align::Client, true, 0}},
                                          50, 30)),
              "0:0,0 50x40;1:0,-10 50x40;2:0,40 50x0;");
    EXPECT_EQ(Show(platform::edges::Stack({}, 50, 30)), "");
}

// NextShown answers with a page index that counts hidden pages too, or with -1 when there is no
// page to move to. A caller must therefore treat -1 as leaving the current page alone, not as an
// index.
TEST(TabSteps, StepsPassOverHiddenTabsAndGoRoundOnlyWhenAsked)
{
    const std::vector<bool> mixed = {true, false, true, false, true}; // pages 0, 2, 4 shown
    // With a single shown page, going round would come back to the start, which counts as no move
    // and gives -1.
    const std::vector<bool> one = {false, true, false};
    struct Case {
        std::vector<bool> shown;
        // The current page may be -1 for none, may be a page whose tab is hidden, and may even lie
        // outside an empty list. Direction is +1 or -1.
        int current, direction;
        bool wrap;
        int expected;
        const char* why;
    } cases[] = {
        {mixed, 0, +1, false, 2, "the hidden page between is passed over"},
        {mixed, 2, -1, false, 0, "backwards as well"},
        {mixed, 4, +1, false, -1, "the arrow keys stop at the last page"},
        {mixed, 0, -1, false, -1, "and at the first"},
        {mixed, 4, +1, true, 0, "Ctrl+Tab goes round to the first"},
        {mixed, 0, -1, true, 4, "Ctrl+Shift+Tab round to the last"},
        {mixed, -1, +1, false, 0, "no current page: forward lands on the first shown"},
        {mixed, -1, -1, false, 4, "no current page: back lands on the last shown"},
        {mixed, 1, +1, false, 2, "a current page whose tab has gone is left for the next shown"},
        {one, 1, +1, true, -1, "the only shown page stays where it is"},
        {one, 1, -1, true, -1, "either way"},
        {{false, false}, -1, +1, true, -1, "nothing shown, nowhere to go"},
        {{}, 0, +1, true, -1, "no pages at all"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::tabs::NextShown(c.shown, c.current, c.direction, c.wrap), c.expected) << c.why;
}

// A form as the main window builds it: a page control with two sheets, a
// control on one of them, a timer.
struct RegistryRig {
    // Handles are plain strings here, so a test can tell by its text which thing was handed back.
    // The two arguments are the form's own name and its handle.
    platform::forms::FormRegistry<std::string> registry{"Form1", "form"};
    RegistryRig()
    {
        using platform::forms::Kind;
        // The page control goes in before its sheets because AddTabSheet looks it up by name and
        // refuses a name that is not a page control.
        registry.Add(Styled("Pages", ""), Kind::PageControl, "pages");
        registry.AddTabSheet("Pages", "Sheet1", "sheet 1");
        // It takes place 1 among the sheets, which pushes Sheet3 to place 2.
        registry.AddTabSheet("Pages", "", "a nameless sheet");
        registry.AddTabSheet("Pages", "Sheet3", "sheet 3");
        registry.Add(Styled("Edit1", "Sheet1"), Kind::Edit, "edit");
        registry.AddTimer("Timer1", "timer");
    }
    // Fills in just the name and the parent, the two style fields these tests are about; an empty
    // parent stands for the form.
    static platform::ui::ControlStyle Styled(const std::string& name, const std::string& parent)
    {
        platform::ui::ControlStyle s;
        s.name = name;
        s.parent = parent;
        return s;
    }
};

// The form, its controls, sheets and timers share one set of names, so a timer cannot reuse the
// name of an edit. As parents, only the form and named tab sheets qualify.
TEST(FormRegistry, EachNameOnceWhateverItNamesAndParentsOnlyTheFormOrASheet)
{
    RegistryRig rig;
    auto& r = rig.registry;
    for (const char* taken : {"Form1", "Pages", "Sheet1", "Edit1", "Timer1"})
        EXPECT_THROW(r.CheckNew(taken), std::logic_error) << taken;
    EXPECT_NO_THROW(r.CheckNew("Edit2"));
    // An empty name never counts as taken, even though the rig has already added a nameless sheet.
    EXPECT_NO_THROW(r.CheckNew("")); // nameless things are many

    struct Case {
        const char* parent;
        const char* expected; // the handle, or null: refused
        const char* why;
    } cases[] = {
        {"", "form", "no parent named: the form"},
        {"Form1", "form", "the form by its own name"},
        {"Sheet3", "sheet 3", "a tab sheet"},
        {"Edit1", nullptr, "a control is no parent"},
        {"Pages", nullptr, "nor is the page control itself"},
        {"Timer1", nullptr, "nor a timer"},
        {"Sheet9", nullptr, "nor a name never made"},
    };
    for (const auto& c : cases) {
        // ParentOf only looks up the parent and registers nothing, so the same label name can
        // serve every row.
        const auto style = RegistryRig::Styled("Label1", c.parent);
        if (c.expected)
            EXPECT_EQ(r.ParentOf(style), c.expected) << c.why;
        else
            EXPECT_THROW(r.ParentOf(style), std::logic_error) << c.why;
    }
    // The second argument names the sheet about to be made. The lookup adds nothing, so Sheet4 is
    // still free for the calls that follow.
    EXPECT_EQ(r.PageControlFor("Pages", "Sheet4").handle, "pages");
    EXPECT_THROW(r.PageControlFor("Sheet1", "Sheet4"), std::logic_error);
    // Edit1 exists but is no page control, so the sheet is refused.
    EXPECT_THROW(r.AddTabSheet("Edit1", "Sheet4", "x"), std::logic_error);
}

TEST(FormRegistry, SheetsKnowTheirPlaceAndNamelessThingsAreMadeButNeverFound)
{
    RegistryRig rig;
    auto& r = rig.registry;
    // The nameless sheet still holds place 1: the tabs count it.
    ASSERT_NE(r.Find("Sheet3"), nullptr);
    // Places count from 0 and include the nameless sheet: Sheet1 is 0, the nameless one 1, Sheet3
    // 2. Skipping it would make the registry's places disagree with the tabs.
    EXPECT_EQ(r.Find("Sheet3")->index, 2);
    EXPECT_EQ(r.Find("Sheet3")->parent, "Pages");
    EXPECT_EQ(r.Find("Sheet1")->index, 0);
    // A nameless sheet never stands in for the form as the "" parent.
    EXPECT_EQ(r.ParentOf(RegistryRig::Styled("Label1", "")), "form");
    // Looking up the empty name finds nothing, neither the nameless sheet nor the form.
    EXPECT_EQ(r.Find(""), nullptr);
    std::vector<std::string> names;
    for (const auto& e : r.Entries())
        names.push_back(e.name);
    // The list keeps the order of adding and leaves out both the nameless sheet and the form
    // itself.
    EXPECT_EQ(names, (std::vector<std::string>{"Pages", "Sheet1", "Sheet3", "Edit1", "Timer1"}));
    // A control placed by the form's own name is recorded as on the form.
    r.Add(RegistryRig::Styled("Label2", "Form1"), platform::forms::Kind::Label, "label");
    // Both ways of naming the form end up as the empty parent, so code that compares parents has
    // one spelling to deal with.
    EXPECT_EQ(r.Find("Label2")->parent, "");
    *r.HandleOf("Label2") = "relabelled";
    // HandleOf points at the stored handle, not at a copy, so writing through it shows up in the
    // next Find. For an unknown name it gives null.
    EXPECT_EQ(r.Find("Label2")->handle, "relabelled");
    EXPECT_EQ(r.HandleOf("Label9"), nullptr);
}

// Run answers true when the handler returned normally and false when it threw, whatever the type
// thrown. The exception itself never reaches the caller.
TEST(ErrorGuard, WhateverAHandlerThrowsEndsInTheErrorBox)
{
    struct Case {
        const char* what;
        std::function<void()> handler;
        bool ran; // Run's answer
        std::vector<std::string> boxes;
    };
    // An empty handler counts as a successful run, so callers need not check for one. The text of
    // a standard error is given a closing full stop in the box, while a thrown int has no text and
    // gets a general sentence.
    const Case cases[] = {
        {"nothing thrown", [] {}, true, {}},
        {"no handler", nullptr, true, {}},
        {"a standard error", [] { throw std::runtime_error("Disk full"); }, false, {"Disk full."}},
        {"no standard error at all", [] { throw 42; }, false, {"Unexpected error."}},
    };
    for (const auto& c : cases) {
        // Each row gets its own world and dialogs, so boxes from an earlier row cannot be counted
        // again.
        platform::fake::FakeWorld world;
        platform::fake::FakeDialogs dialogs{world};
        platform::ErrorGuard guard{dialogs};
        EXPECT_EQ(guard.Run(c.handler), c.ran) << c.what;
        std::vector<std::string> boxes;
        for (const auto& b : dialogs.boxes) {
            EXPECT_EQ(b.kind, "ErrorBox") << c.what;
            boxes.push_back(b.text);
        }
        EXPECT_EQ(boxes, c.boxes) << c.what;
    }
}

// An error box that cannot be shown (out of memory, a toolkit in trouble).
class FailingDialogs final : public platform::Dialogs {
public:
    // The given function decides how the error box fails, so one class covers both a standard
    // exception and a thrown int.
    explicit FailingDialogs(std::function<void()> fail) : fail_(std::move(fail)) {}
    void MessageBox(const std::string&, platform::BoxIcon) override {}
    void ShowMessage(const std::string&) override {}
    void ErrorBox(const std::string&) override { fail_(); }

private:
    std::function<void()> fail_;
};

// The guard's own reporting can throw, and that second error must not escape either. Run still
// returns false, and the first error is written to standard error so that it is not lost.
TEST(ErrorGuard, ErrorBoxThatFailsLeavesTheErrorOnStandardErrorAndTheLoopGoesOn)
{
    struct Case {
        const char* what;
        std::function<void()> boxFails;
        const char* told;
    };
    // If the box fails with a standard error, both texts are told, the box's first and the
    // original in brackets. A thrown int offers no text, so the line carries the original error
    // alone.
    const Case cases[] = {
        {"with a standard error", [] { throw std::runtime_error("No memory for the box"); },
         "settool: error: No memory for the box (while reporting: Disk full)\n"},
        {"with something else", [] { throw 42; }, "settool: error: Disk full\n"},
    };
    for (const auto& c : cases) {
        FailingDialogs dialogs{c.boxFails};
        platform::ErrorGuard guard{dialogs};
        // The capture has to begin before Run writes its line; fetching the text ends it again, so
        // each row sees only its own output.
        testing::internal::CaptureStderr();
        const bool ran = guard.Run([] { throw std::runtime_error("Disk full"); });
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.told) << c.what;
        EXPECT_FALSE(ran) << c.what;
    }
}

using platform::fit::Rect;

// Same idea as the overload for placements: a mismatch prints as readable left,top widthxheight.
std::string Show(const Rect& r)
{
    return std::to_string(r.left) + "," + std::to_string(r.top) + " " + std::to_string(r.width) + "x" +
        std::to_string(r.height);
}

TEST(WindowFit, TheFrameIsMovedOnlyAsFarAsItMustAndNeverLargerThanTheArea)
{
    // The areas are in scaled units: 1280 / 2 = 640 and 1024 / 2 = 512.
    const Rect scale2{0, 0, 640, 512}; // 1280 x 1024 at scale 2
    // 1280 / 1.5 is 853.3 and 1024 / 1.5 is 682.7; both are cut down to whole units, so the area
    // never claims more than the screen has.
    const Rect scale15{0, 0, 853, 682}; // 1280 x 1024 at scale 1.5
    const struct {
        const char* what;
        // Size is limited to the area, then the place is shifted just enough. In the first row the
        // bottom would be 121 + 448 = 569, 57 past 512, so the top goes to 64 and the left stays
        // at 235. For the screen on the left the width drops from 1536 to 1280 and the top to 1024
        // - 663 = 361. An area of zero size leaves the frame untouched.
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
