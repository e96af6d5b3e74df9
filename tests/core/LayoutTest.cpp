// The window as built: names, places, captions, colours, hidden pages and grid.
#include "tests/core/Fixture.h"

namespace {

using namespace platform::ui;
using namespace platform::ui::fake;

TEST_F(MainFormTest, WindowAndHeaderControls)
{
    Start();
    const auto& s = form().style;
    EXPECT_EQ(s.text, "RF Host/Handset Setting");
    EXPECT_EQ(std::tie(s.left, s.top, s.width, s.height), std::tuple(235, 121, 335, 448));
    EXPECT_EQ(s.background, colors::BtnFace);

    struct Place {
        const char* name;
        int left, top, width, height;
    };
    const Place places[] = {
        {"Shape1", 21, 24, 25, 25},     {"Label1", 56, 26, 153, 25},    {"Button5", 242, 24, 66, 25},
        {"Edit7", 80, 60, 41, 19},      {"Edit8", 225, 60, 41, 19},     {"PageControl1", 0, 108, 327, 281},
        {"Edit4", 54, 104, 60, 21},     {"Edit5", 53, 127, 61, 21},     {"Button4", 119, 126, 114, 25},
        {"Edit3", 54, 183, 59, 21},     {"Button3", 119, 182, 114, 25}, {"Edit1", 38, 56, 49, 21},
        {"Button1", 102, 55, 97, 25},   {"Edit2", 38, 96, 49, 21},      {"Button2", 103, 94, 97, 25},
        {"Edit9", 146, 43, 41, 19},     {"Edit10", 146, 68, 41, 19},    {"Edit6", 88, 118, 121, 19},
        {"ButtonTest", 8, 224, 75, 25}, {"CheckBox1", 8, 8, 145, 17},   {"Edit11", 229, 5, 52, 21},
        {"Button6", 520, 8, 105, 25},   {"Memo1", 20, 18, 273, 55},
    };
    for (const auto& p : places) {
        const auto& st = form().controls.at(p.name)->style;
        EXPECT_EQ(std::tie(st.left, st.top, st.width, st.height), std::tie(p.left, p.top, p.width, p.height)) << p.name;
    }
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

TEST_F(MainFormTest, StartupShowsTheBankControlsAndArmsTheTimer)
{
    Start();
    for (const char* name : {"Label7", "Edit4", "Edit2", "Button2"})
        EXPECT_TRUE(form().controls.at(name)->shown) << name;
    EXPECT_FALSE(form().Get<FakeButton>("ButtonTest").shown);
    EXPECT_EQ(form().Get<FakeButton>("Button4").caption, "Set HS BANK/ID");
    auto& timer = *form().timers.at("TimerStart");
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

TEST_F(MainFormTest, GridCellsSitWhereTheLayoutSays)
{
    Start();
    struct Cell {
        int n, shapeLeft, shapeTop, labelLeft, labelTop;
    };
    const Cell cells[] = {
        {1, 0, 56, -6, 63},   {4, 193, 56, 186, 63},    {10, 576, 56, 570, 63},
        {11, 0, 95, -4, 102}, {24, 193, 136, 188, 143}, {50, 576, 216, 572, 223},
    };
    for (const auto& c : cells) {
        const auto& shape = form().Get<FakeShape>("Shape" + std::to_string(c.n + 1)).style;
        const auto& label = form().Get<FakeLabel>("Label" + std::to_string(c.n + 11)).style;
        EXPECT_EQ(std::tie(shape.left, shape.top, shape.width, shape.height),
                  std::tuple(c.shapeLeft, c.shapeTop, 57, 33))
            << c.n;
        EXPECT_EQ(std::tie(label.left, label.top, label.width, label.height),
                  std::tuple(c.labelLeft, c.labelTop, 64, 24))
            << c.n;
        EXPECT_EQ(shape.parent, "TabSheet5");
        EXPECT_EQ(shape.background, colors::InfoBk);
        EXPECT_EQ(label.text, std::to_string(c.n) + "/0");
        EXPECT_EQ(label.font.family, "Arial");
        EXPECT_TRUE(label.centered);
    }
    EXPECT_FALSE(form().Has("Shape52"));
    EXPECT_FALSE(form().Has("Label62") && form().controls.at("Label62")->style.parent != "TabSheet5");
}

} // namespace
