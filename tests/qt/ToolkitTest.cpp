/*
 * Checks the toolkit from both sides: tests build forms and controls through the platform-neutral
 * interface, then look up the Qt widgets by name and compare geometry, fonts, pixels and state.
 * Input goes the other way, with clicks, keys and timer ticks produced in Qt and counted in the
 * handlers. Handlers that throw show that the error ends as a line in the record file while the
 * form keeps working. Each test makes its own form, and those that depend on timers or window
 * state wait in the event loop with a deadline.
 */
#include <QCheckBox>
#include <QFontInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include "TestSupport.h"

namespace settool_test {
namespace {

using namespace platform::ui;

class ToolkitTest : public QtFixture {};

TEST_F(ToolkitTest, FormSizesAreOuterAndClientIsSmallerByTheClassicFrame)
{
    auto form = MakeForm();
    QWidget* w = Q(*form).Widget();
    EXPECT_EQ(w->objectName(), "MainForm");
    EXPECT_EQ(w->windowTitle(), "RF Host/Handset Setting");
    EXPECT_EQ(form->Width(), 335);
    EXPECT_EQ(form->Height(), 448);
    // The frame takes 8 pixels of width and 34 of height: 335 - 8 = 327 and 448 - 34 = 414. The
    // form reports the outer size, the Qt widget the client size.
    EXPECT_EQ(w->size(), QSize(327, 414));
    EXPECT_EQ(w->pos(), QPoint(235, 121));
    EXPECT_EQ(w->palette().color(QPalette::Window), QColor(240, 240, 240));

    form->SetSize(400, 300);
    EXPECT_EQ(w->size(), QSize(392, 266));
    EXPECT_EQ(form->Width(), 400);
    EXPECT_EQ(form->Height(), 300);
}

TEST_F(ToolkitTest, EdgeAlignedControlsStackInOrderAddedAndFollowResize)
{
    auto form = MakeForm();
    // No width is given: an edge-aligned control is stretched to the client width, 327 here, and
    // keeps its own height.
    ControlStyle panel = Style("Panel1", 0, 0, 0, 19, "Host Information");
    panel.align = Align::Top;
    ControlStyle pages = Style("PageControl1", 0, 108, 327, 281);
    pages.align = Align::Bottom;
    ControlStyle status = Style("Label2", 0, 0, 0, 25, "  Status");
    status.align = Align::Bottom;
    ControlStyle top2 = Style("Panel2", 0, 0, 0, 10);
    top2.align = Align::Top;
    form->AddPanel(panel);
    auto& pc = form->AddPageControl(pages);
    auto& label = form->AddLabel(status);
    // Added after the bottom-aligned controls, yet it lands at y = 19, right under Panel1: the two
    // edges stack separately.
    form->AddPanel(top2);

    EXPECT_EQ(Find(*form, "Panel1")->geometry(), QRect(0, 0, 327, 19));
    EXPECT_EQ(Find(*form, "Panel2")->geometry(), QRect(0, 19, 327, 10));
    // The first bottom-aligned control added sits lowest.
    EXPECT_EQ(Find(*form, "PageControl1")->geometry(), QRect(0, 414 - 281, 327, 281));
    EXPECT_EQ(Find(*form, "Label2")->geometry(), QRect(0, 414 - 281 - 25, 327, 25));

    // The client becomes 435 - 8 = 427 by 548 - 34 = 514, and the aligned controls follow without
    // another call. The 306 below is 281 + 25.
    form->SetSize(435, 548);
    EXPECT_EQ(Find(*form, "Panel1")->geometry(), QRect(0, 0, 427, 19));
    EXPECT_EQ(Find(*form, "PageControl1")->geometry(), QRect(0, 514 - 281, 427, 281));
    EXPECT_EQ(Find(*form, "Label2")->geometry(), QRect(0, 514 - 306, 427, 25));

    // A hidden aligned control gives up its place.
    pc.SetVisible(false);
    EXPECT_FALSE(pc.Visible());
    EXPECT_EQ(Find(*form, "Label2")->geometry(), QRect(0, 514 - 25, 427, 25));
    // The form is not shown in this test, so Visible() answers for the control's own setting, not
    // for what is on screen.
    EXPECT_TRUE(label.Visible());
}

TEST_F(ToolkitTest, ControlsTakeNamesPlacesAndStyles)
{
    auto form = MakeForm();
    ControlStyle l1 = Style("Label1", 56, 26, 153, 25, "Disconnect");
    l1.font.pixelHeight = 16;
    ControlStyle l3 = Style("Label3", 22, 64, 0, 0, "CHANNEL");
    ControlStyle e7 = Style("Edit7", 80, 60, 41, 19, "0");
    e7.readOnly = true;
    // Takes the field out of the Tab order but leaves it clickable, hence Qt::ClickFocus below;
    // Edit5 keeps the default and gets Qt::StrongFocus.
    e7.tabStop = false;
    e7.border = Border::FlatSingle;
    e7.background = colors::Silver;
    e7.font.color = colors::White;
    ControlStyle e5 = Style("Edit5", 53, 127, 61, 21, "0");
    ControlStyle hidden = Style("Edit4", 54, 104, 60, 21, "70");
    hidden.visible = false;

    auto& label1 = form->AddLabel(l1);
    auto& label3 = form->AddLabel(l3);
    auto& edit7 = form->AddEdit(e7);
    form->AddEdit(e5);
    auto& edit4 = form->AddEdit(hidden);

    auto* w1 = Find<QLabel>(*form, "Label1");
    ASSERT_NE(w1, nullptr);
    EXPECT_EQ(w1->geometry(), QRect(56, 26, 153, 25));
    EXPECT_EQ(w1->font().pixelSize(), 16);
    EXPECT_EQ(label1.Caption(), "Disconnect");

    // A label without a size takes its text's size, again after a new caption.
    auto* w3 = Find<QLabel>(*form, "Label3");
    ASSERT_NE(w3, nullptr);
    EXPECT_EQ(w3->pos(), QPoint(22, 64));
    const int shortWidth = w3->width();
    EXPECT_GT(shortWidth, 0);
    EXPECT_GT(w3->height(), 0);
    label3.SetCaption("CHANNEL NUMBER");
    EXPECT_GT(w3->width(), shortWidth);
    label3.SetTag(7);
    EXPECT_EQ(label3.Tag(), 7);

    auto* w7 = Find<QLineEdit>(*form, "Edit7");
    ASSERT_NE(w7, nullptr);
    EXPECT_EQ(w7->geometry(), QRect(80, 60, 41, 19));
    EXPECT_TRUE(w7->isReadOnly());
    EXPECT_EQ(w7->focusPolicy(), Qt::ClickFocus);
    EXPECT_EQ(Find<QLineEdit>(*form, "Edit5")->focusPolicy(), Qt::StrongFocus);
    edit7.SetText("12");
    EXPECT_EQ(edit7.Text(), "12");
    EXPECT_EQ(w7->text(), "12");

    EXPECT_FALSE(edit4.Visible());
    form->Show();
    EXPECT_FALSE(Find(*form, "Edit4")->isVisible());
    EXPECT_TRUE(Find(*form, "Edit5")->isVisible());
    edit4.SetVisible(true);
    EXPECT_TRUE(Find(*form, "Edit4")->isVisible());

    // A name may be used once per form, and a named parent must already exist.
    EXPECT_THROW(form->AddLabel(Style("Label1", 0, 0)), std::logic_error);
    EXPECT_THROW(form->AddLabel(Style("Label99", 0, 0, 0, 0, "", "NoSuchSheet")), std::logic_error);
}

TEST_F(ToolkitTest, FontsMapToInstalledSansSerifFacesAtTheSamePixelHeight)
{
    for (const char* family : {"MS Sans Serif", "Arial", "No Such Face"}) {
        Font f;
        f.family = family;
        f.pixelHeight = 13;
        f.bold = true;
        const QFont q = platform::qt::MapFont(f);
        // QFontInfo describes the font Qt really uses, so comparing it with the request exposes a
        // silent substitution. Qt may add the foundry in brackets to the name, hence the second
        // form accepted below.
        const QFontInfo info(q);
        EXPECT_EQ(q.pixelSize(), 13) << family;
        EXPECT_TRUE(q.bold()) << family;
        // The face asked for exists here: matching does not replace it.
        EXPECT_TRUE(info.family() == q.family() || info.family().startsWith(q.family() + " ["))
            << family << ": " << q.family().toStdString() << " became " << info.family().toStdString();
        // None of the three names may come back unchanged; even Arial is mapped to another face.
        EXPECT_NE(q.family(), QString::fromLatin1(family)) << family;
    }
}

TEST_F(ToolkitTest, ButtonAndCheckBoxRaiseOnClickOnlyForTheOperator)
{
    auto form = MakeForm();
    auto& button = form->AddButton(Style("Button5", 242, 24, 66, 25, "ReConnect"));
    auto& box = form->AddCheckBox(Style("CheckBox1", 8, 8, 145, 17, "Enable Lab Test Mode"));
    int clicks = 0, toggles = 0;
    button.OnClick = [&] { ++clicks; };
    box.OnClick = [&] { ++toggles; };

    auto* b = Find<QPushButton>(*form, "Button5");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->geometry(), QRect(242, 24, 66, 25));
    b->click();
    EXPECT_EQ(clicks, 1);
    button.SetCaption("Again");
    EXPECT_EQ(button.Caption(), "Again");

    // Setting the state from code must not raise OnClick, or a handler would react to the
    // program's own update. The click below then unchecks the box and counts once.
    box.SetChecked(true);
    EXPECT_TRUE(box.Checked());
    EXPECT_EQ(toggles, 0);
    Find<QCheckBox>(*form, "CheckBox1")->click();
    EXPECT_FALSE(box.Checked());
    EXPECT_EQ(toggles, 1);
}

TEST_F(ToolkitTest, ShapesPaintTheirBrushAndCirclesStayRound)
{
    auto form = MakeForm();
    ControlStyle lamp = Style("Shape1", 10, 10, 40, 20);
    lamp.shape = ShapeKind::Circle;
    lamp.background = colors::Red;
    lamp.penColor = colors::Silver;
    lamp.penWidth = 2;
    ControlStyle cell = Style("Shape2", 60, 10, 57, 33);
    cell.background = colors::InfoBk;
    auto& circle = form->AddShape(lamp);
    auto& ellipse = form->AddShape(cell);
    EXPECT_EQ(circle.BrushColor(), colors::Red);
    EXPECT_EQ(ellipse.BrushColor(), colors::InfoBk);

    QWidget* w = Find(*form, "Shape1");
    ASSERT_NE(w, nullptr);
    QImage img = w->grab().toImage();
    // The box centre lies inside the circle, which spans x from 10 to 30. An ellipse stretched
    // over the whole box would paint x = 3 red as well.
    EXPECT_EQ(img.pixelColor(20, 10), QColor(255, 0, 0));
    // A 20-pixel circle centred in a 40-pixel box leaves the sides unpainted.
    EXPECT_NE(img.pixelColor(3, 10), QColor(255, 0, 0));

    circle.SetBrushColor(colors::Green);
    EXPECT_EQ(circle.BrushColor(), colors::Green);
    img = w->grab().toImage();
    EXPECT_EQ(img.pixelColor(20, 10), QColor(0, 128, 0));
}

TEST_F(ToolkitTest, HiddenTabsCannotBeSelectedAndSheetsParentControls)
{
    auto form = MakeForm();
    auto& pc = form->AddPageControl(Style("PageControl1", 0, 108, 327, 281));
    // Pages are numbered in the order added, not by the digit in the name: index 0 is TabSheet3
    // and index 3 is TabSheet4.
    const char* names[] = {"TabSheet3", "TabSheet2", "TabSheet1", "TabSheet4", "TabSheet5"};
    for (int i = 0; i < 5; ++i) {
        ControlStyle sheet = Style(names[i], 0, 0, 0, 0, "Tab " + std::to_string(i));
        sheet.visible = i < 3;
        form->AddTabSheet("PageControl1", sheet);
    }
    form->AddButton(Style("ButtonTest", 8, 224, 75, 25, "test", "TabSheet4"));
    EXPECT_THROW(form->AddTabSheet("PageControl9", Style("TabSheet9", 0, 0)), std::logic_error);

    // Hidden pages still count and keep their index, so page 4 can be addressed before it is
    // shown.
    EXPECT_EQ(pc.PageCount(), 5);
    EXPECT_EQ(pc.CurrentIndex(), 0);
    EXPECT_TRUE(pc.TabVisible(2));
    EXPECT_FALSE(pc.TabVisible(3));
    EXPECT_FALSE(pc.TabVisible(5));
    EXPECT_FALSE(pc.TabVisible(-1));

    // Two hidden pages and two indexes out of range: the request is ignored and the current page
    // stays.
    for (int hidden : {3, 4, 7, -1}) {
        pc.SetCurrentIndex(hidden);
        EXPECT_EQ(pc.CurrentIndex(), 0) << hidden;
    }
    pc.SetCurrentIndex(2);
    EXPECT_EQ(pc.CurrentIndex(), 2);
    pc.SetTabVisible(4, true);
    pc.SetCurrentIndex(4);
    EXPECT_EQ(pc.CurrentIndex(), 4);

    QWidget* button = Find(*form, "ButtonTest");
    ASSERT_NE(button, nullptr);
    // The sheet is the direct parent, so the geometry is relative to it. A hidden sheet such as
    // this one can still hold controls.
    EXPECT_EQ(button->parentWidget()->objectName(), "TabSheet4");
    EXPECT_EQ(button->geometry(), QRect(8, 224, 75, 25));
    auto* tabs = Find<QTabWidget>(*form, "PageControl1");
    ASSERT_NE(tabs, nullptr);
    EXPECT_EQ(tabs->tabText(1), "Tab 1");
}

TEST_F(ToolkitTest, TimerRepeatsInTheEventLoopUntilDisabled)
{
    auto form = MakeForm();
    auto& timer = form->AddTimer("TimerStart", 10);
    int ticks = 0;
    timer.OnTimer = [&] { ++ticks; };
    EXPECT_FALSE(timer.Enabled());
    // Three intervals without a tick show that a new timer starts disabled.
    QTest::qWait(30);
    EXPECT_EQ(ticks, 0);
    timer.SetEnabled(true);
    EXPECT_TRUE(timer.Enabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return ticks >= 3; }, 2000));
    timer.SetEnabled(false);
    const int stopped = ticks;
    QTest::qWait(50);
    EXPECT_EQ(ticks, stopped);
}

TEST_F(ToolkitTest, ErrorsInHandlersGoToTheErrorBoxAndTheLoopGoesOn)
{
    auto form = MakeForm();
    auto& button = form->AddButton(Style("Button1", 0, 0, 50, 20, "Set"));
    auto& timer = form->AddTimer("Timer1", 5);
    int clicks = 0, ticks = 0;
    // Counts before it throws, so clicks reaches 2 only if the second click still gets through
    // after the first one failed.
    button.OnClick = [&] {
        if (++clicks == 1)
            throw std::runtime_error("'x' is not a valid integer value");
    };
    timer.OnTimer = [&] {
        ++ticks;
        throw std::runtime_error("tick failed.");
    };
    Find<QPushButton>(*form, "Button1")->click();
    Find<QPushButton>(*form, "Button1")->click();
    EXPECT_EQ(clicks, 2);
    timer.SetEnabled(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return ticks >= 2; }, 2000));
    // Stops the ticks before the file is read, so the line count can be matched exactly against
    // them.
    timer.SetEnabled(false);

    const auto lines = ReadLines(record);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "ErrorBox\tError\t'x' is not a valid integer value.");
    EXPECT_EQ(lines[1], "ErrorBox\tError\ttick failed.");
    // One line from the first click plus one per tick: 2 ticks give 3 lines.
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(1 + ticks));
}

TEST_F(ToolkitTest, CloseAsksOnCloseQueryAndVisibilityFollowsTheWindowState)
{
    auto form = MakeForm();
    EXPECT_FALSE(form->IsVisibleToUser());
    form->Show();
    EXPECT_TRUE(form->IsVisibleToUser());

    int asked = 0;
    bool allow = false;
    form->OnCloseQuery = [&] {
        ++asked;
        return allow;
    };
    form->Close();
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(form->IsVisibleToUser());

    // An exception in the query counts as a refusal: the form stays open and the error goes to the
    // box.
    form->OnCloseQuery = [&]() -> bool { throw std::runtime_error("busy"); };
    form->Close();
    EXPECT_TRUE(form->IsVisibleToUser());
    EXPECT_EQ(ReadLines(record), std::vector<std::string>{"ErrorBox\tError\tbusy."});

    Q(*form).Widget()->showMinimized();
    // A minimised window does not count as visible to the user. The state change may arrive
    // through the event loop, so it is awaited.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !form->IsVisibleToUser(); }, 2000));
    form->Show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->IsVisibleToUser(); }, 2000));

    allow = true;
    // Set again because the throwing handler replaced the first one. That handler left asked
    // alone, so the count goes from 1 to 2.
    form->OnCloseQuery = [&] {
        ++asked;
        return allow;
    };
    form->Close();
    EXPECT_EQ(asked, 2);
    EXPECT_FALSE(form->IsVisibleToUser());
}

TEST_F(ToolkitTest, ShortcutsRunTheirActionInsideTheGuard)
{
    auto form = MakeForm();
    int runs = 0;
    form->AddShortcut("Ctrl+Shift+L", [&] {
        ++runs;
        throw std::runtime_error("from a shortcut");
    });
    EXPECT_THROW(form->AddShortcut("Ctrl+Nonsense+", [] {}), std::exception);
    form->Show();
    QWidget* w = Q(*form).Widget();
    w->activateWindow();
    // Qt matches a window's shortcuts while that window is active, so the key is sent after
    // activation.
    ASSERT_TRUE(QTest::qWaitForWindowActive(w));
    QTest::keyClick(w, Qt::Key_L, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(ReadLines(record), std::vector<std::string>{"ErrorBox\tError\tfrom a shortcut."});
    // No notification area on the offscreen platform.
    EXPECT_FALSE(form->InstallTrayToggle("Settool", {}));
}

} // namespace
} // namespace settool_test
