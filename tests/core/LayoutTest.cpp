// The window as built: names, captions, colours, hidden pages and grid, and
// where controls sit relative to each other (rows, columns, no overlaps)
// rather than the design's figures one by one.
#include "tests/core/Fixture.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>

namespace {

using namespace platform::ui;
using namespace platform::ui::fake;

struct Box {
    int left, top, right, bottom;
    int CentreX() const { return (left + right) / 2; }
    int CentreY() const { return (top + bottom) / 2; }
};

Box BoxOf(const ControlStyle& s) { return {s.left, s.top, s.left + s.width, s.top + s.height}; }

bool Overlap(const Box& a, const Box& b)
{
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

TEST_F(MainFormTest, WindowAndHeaderControls)
{
    Start();
    const auto& s = form().style;
    EXPECT_EQ(s.text, "RF Host/Handset Setting");
    EXPECT_EQ(std::tie(s.left, s.top, s.width, s.height), std::tuple(235, 121, 335, 448));
    EXPECT_EQ(s.background, colors::BtnFace);

    EXPECT_EQ(form().Get<FakeShape>("Shape1").style.shape, ShapeKind::Circle);
    EXPECT_EQ(Brush("Shape1"), colors::Red);
    EXPECT_EQ(form().Get<FakeShape>("Shape1").style.penColor, colors::Silver);
    EXPECT_EQ(form().Get<FakePanel>("Panel1").caption, "Host Information");
    EXPECT_EQ(form().Get<FakePanel>("Panel1").style.align, Align::Top);
    EXPECT_EQ(Caption("Label2"), "  Status");
    EXPECT_EQ(form().Get<FakeLabel>("Label2").style.align, Align::Bottom);
    EXPECT_EQ(form().Get<FakeEdit>("Edit7").style.font.color, colors::White);
    EXPECT_TRUE(form().Get<FakeEdit>("Edit7").style.readOnly);
    EXPECT_FALSE(form().Get<FakeEdit>("Edit7").style.tabStop);
    EXPECT_EQ(form().Get<FakeEdit>("Edit6").style.font.pixelHeight, 32);
    EXPECT_EQ(Text("Edit11"), "115200");
    EXPECT_EQ(form().Get<FakeMemo>("Memo1").lines.size(), 3u);
    EXPECT_EQ(form().Get<FakeMemo>("Memo1").lines[2], "being put in.");
}

// A misplaced figure shows as two controls on top of each other. Controls
// that size themselves or stick to an edge are left out; a grid cell's count
// is meant to lie over its own shape.
TEST_F(MainFormTest, NoTwoControlsOfOneParentOverlap)
{
    Start();
    std::vector<const ControlStyle*> placed;
    for (const auto& name : form().Order()) {
        const auto& st = form().Control(name).style;
        if (st.width > 0 && st.height > 0 && st.align == Align::None)
            placed.push_back(&st);
    }
    ASSERT_GT(placed.size(), 100u); // the grid's 100 and the pages' controls
    auto isCellPair = [](const std::string& label, const std::string& shape) {
        if (label.rfind("Label", 0) != 0 || shape.rfind("Shape", 0) != 0)
            return false;
        const int n = std::atoi(label.c_str() + 5) - 11;
        return n >= 1 && n <= 50 && std::atoi(shape.c_str() + 5) == n + 1;
    };
    for (std::size_t i = 0; i < placed.size(); ++i) {
        for (std::size_t j = i + 1; j < placed.size(); ++j) {
            const auto& a = *placed[i];
            const auto& b = *placed[j];
            if (a.parent != b.parent || isCellPair(a.name, b.name) || isCellPair(b.name, a.name))
                continue;
            EXPECT_FALSE(Overlap(BoxOf(a), BoxOf(b))) << a.name << " and " << b.name << " on " << a.parent;
        }
    }
}

TEST_F(MainFormTest, FieldsSitBesideTheirLabelsAndBeforeTheirButtons)
{
    Start();
    auto style = [&](const std::string& name) -> const ControlStyle& { return form().Control(name).style; };
    struct Row {
        const char* label; // "" = none
        const char* field;
        const char* button; // "" = none
    };
    const Row rows[] = {
        {"Label3", "Edit7", ""},  {"Label4", "Edit8", ""},   {"Label7", "Edit4", ""},  {"Label8", "Edit5", "Button4"},
        {"", "Edit3", "Button3"}, {"", "Edit1", "Button1"},  {"", "Edit2", "Button2"}, {"Label5", "Edit9", ""},
        {"Label6", "Edit10", ""}, {"Label62", "Edit11", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.field);
        const auto& field = style(r.field);
        const Box f = BoxOf(field);
        if (*r.label) {
            // Labels size themselves: their top edge lies within the field's height, left of it.
            const auto& label = style(r.label);
            EXPECT_EQ(label.parent, field.parent);
            EXPECT_LT(label.left, f.left);
            EXPECT_GE(label.top, f.top);
            EXPECT_LT(label.top, f.bottom);
        }
        if (*r.button) {
            const auto& button = style(r.button);
            const Box b = BoxOf(button);
            EXPECT_EQ(button.parent, field.parent);
            EXPECT_GE(b.left, f.right);
            EXPECT_LE(std::abs(b.CentreY() - f.CentreY()), 2);
        }
    }
    // BANK stands over ID in one column.
    const Box bank = BoxOf(style("Edit4")), id = BoxOf(style("Edit5"));
    EXPECT_LE(std::abs(bank.left - id.left), 2);
    EXPECT_LE(bank.bottom, id.top);
}

TEST_F(MainFormTest, HeaderAndSectionsStackTopToBottom)
{
    Start();
    auto box = [&](const std::string& name) { return BoxOf(form().Control(name).style); };
    // Lamp, connection text and ReConnect in one row, left to right; the
    // host's channel and bank in the row below; the pages under both.
    const Box lamp = box("Shape1"), text = box("Label1"), reconnect = box("Button5");
    for (const Box& b : {text, reconnect})
        EXPECT_TRUE(b.top < lamp.bottom && lamp.top < b.bottom);
    EXPECT_LE(lamp.right, text.left);
    EXPECT_LE(text.right, reconnect.left);
    const Box channel = box("Edit7"), bank = box("Edit8");
    EXPECT_EQ(channel.top, bank.top);
    EXPECT_LT(channel.right, bank.left);
    for (const Box& b : {lamp, text, reconnect})
        EXPECT_LE(b.bottom, channel.top);
    EXPECT_LE(bank.bottom, box("PageControl1").top);
    // The status line is added before the pages, so it takes the bottom edge.
    const auto order = form().Order();
    EXPECT_LT(std::find(order.begin(), order.end(), "Label2"), std::find(order.begin(), order.end(), "PageControl1"));

    // HS Setting: each heading between the section above and its own controls.
    const char* hsSetting[] = {"Label9", "Memo1", "Label10", "Edit4", "Edit5", "Label11", "Edit3"};
    for (std::size_t i = 1; i < std::size(hsSetting); ++i) {
        const auto& above = form().Control(hsSetting[i - 1]).style;
        const auto& below = form().Control(hsSetting[i]).style;
        EXPECT_EQ(above.parent, "TabSheet3");
        // A label sizes itself: only its top edge is known.
        EXPECT_LE(above.height > 0 ? above.top + above.height : above.top + 1, below.top)
            << hsSetting[i - 1] << " above " << hsSetting[i];
    }
    EXPECT_LE(box("Button4").bottom, form().Control("Label11").style.top);
}

TEST_F(MainFormTest, StartupShowsTheBankControlsAndArmsTheTimer)
{
    Start();
    for (const char* name : {"Label7", "Edit4", "Edit2", "Button2"})
        EXPECT_TRUE(form().Control(name).shown) << name;
    EXPECT_FALSE(form().Get<FakeButton>("ButtonTest").shown);
    EXPECT_EQ(form().Get<FakeButton>("Button4").caption, "Set HS BANK/ID");
    auto& timer = form().Timer("TimerStart");
    EXPECT_EQ(timer.interval, 500u);
    EXPECT_TRUE(timer.Enabled());
    env.world.RunFor(600);
    EXPECT_FALSE(timer.Enabled()); // one-shot
    EXPECT_EQ(timer.ticks, 1);
}

TEST_F(MainFormTest, PagesInOrderWithTestAndLabTestTabsHidden)
{
    Start();
    const auto& pc = form().Get<FakePageControl>("PageControl1");
    const std::vector<std::pair<std::string, std::string>> expected{{"TabSheet3", "HS Setting"},
                                                                    {"TabSheet2", "Host Setting"},
                                                                    {"TabSheet1", "Handset Status"},
                                                                    {"TabSheet4", "Test"},
                                                                    {"TabSheet5", "Lab Test"}};
    ASSERT_EQ(pc.pages.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(pc.pages[i].style.name, expected[i].first);
        EXPECT_EQ(pc.pages[i].style.text, expected[i].second);
        EXPECT_EQ(pc.TabVisible(static_cast<int>(i)), i < 3) << i;
    }
    EXPECT_EQ(pc.CurrentIndex(), 0);
}

TEST_F(MainFormTest, GridCellsGoTenToARowWithTheirCountsOverThem)
{
    Start();
    auto shape = [&](int n) -> const ControlStyle& {
        return form().Get<FakeShape>("Shape" + std::to_string(n + 1)).style;
    };
    auto label = [&](int n) -> const ControlStyle& {
        return form().Get<FakeLabel>("Label" + std::to_string(n + 11)).style;
    };
    for (int n = 1; n <= 50; ++n) {
        SCOPED_TRACE(n);
        const Box s = BoxOf(shape(n)), l = BoxOf(label(n));
        EXPECT_EQ(shape(n).parent, "TabSheet5");
        EXPECT_EQ(label(n).parent, "TabSheet5");
        EXPECT_EQ(std::tie(shape(n).width, shape(n).height), std::tie(shape(1).width, shape(1).height));
        EXPECT_GT(shape(n).width, 0);
        if (n % 10 != 1) { // right of the cell before it, in the same row
            const Box before = BoxOf(shape(n - 1));
            EXPECT_EQ(s.top, before.top);
            EXPECT_GT(s.left, before.right);
        }
        if (n > 10) { // under the cell of the row above
            const Box above = BoxOf(shape(n - 10));
            EXPECT_EQ(s.left, above.left);
            EXPECT_GT(s.top, above.bottom);
        }
        // The count lies over its shape, centred across it within a few pixels.
        EXPECT_LE(std::abs(l.CentreX() - s.CentreX()), 4);
        EXPECT_GE(l.top, s.top);
        EXPECT_LE(l.bottom, s.bottom);
        EXPECT_EQ(shape(n).background, colors::InfoBk);
        EXPECT_EQ(label(n).text, std::to_string(n) + "/0");
        EXPECT_EQ(label(n).font.family, "Arial");
        EXPECT_TRUE(label(n).centered);
    }
    // The Lab Test controls above the grid's first row.
    for (const char* name : {"CheckBox1", "Edit11", "Button6"})
        EXPECT_LE(BoxOf(form().Control(name).style).bottom, shape(1).top) << name;
    EXPECT_FALSE(form().Has("Shape52"));
    EXPECT_FALSE(form().Has("Label62") && form().Control("Label62").style.parent != "TabSheet5");
}

} // namespace
