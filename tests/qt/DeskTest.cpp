// The real window as a person meets it at the desk: its colours whatever the
// desktop's theme, the keyboard, what a screen reader is told, and where it
// opens on a small or scaled screen.
#include <QAccessible>
#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>

#include "TestSupport.h"
#include "app/MainUnit.h"
#include "tests/support/fake/FakeServices.h"
#include "tests/core/Fixture.h"
#include "tests/support/probe/Probe.h"

namespace settool_test {
namespace {

// A dark scheme: every role differs from the light default.
QPalette DarkPalette()
{
    QPalette p;
    p.setColor(QPalette::Window, QColor(0x42, 0x42, 0x45));
    p.setColor(QPalette::WindowText, Qt::white);
    p.setColor(QPalette::Base, QColor(0x30, 0x2f, 0x2e));
    p.setColor(QPalette::AlternateBase, QColor(0x3d, 0x3d, 0x3d));
    p.setColor(QPalette::Text, Qt::white);
    p.setColor(QPalette::Button, QColor(0x5e, 0x5c, 0x5b));
    p.setColor(QPalette::ButtonText, Qt::white);
    p.setColor(QPalette::Light, QColor(0x97, 0x97, 0x97));
    p.setColor(QPalette::Midlight, QColor(0x5e, 0x5c, 0x5b));
    p.setColor(QPalette::Mid, QColor(0x4a, 0x49, 0x47));
    p.setColor(QPalette::Dark, QColor(0x30, 0x2f, 0x2e));
    p.setColor(QPalette::Shadow, QColor(0x12, 0x12, 0x12));
    p.setColor(QPalette::Highlight, QColor(0x12, 0x60, 0x8a));
    p.setColor(QPalette::HighlightedText, QColor(0xf9, 0xf9, 0xf9));
    p.setColor(QPalette::ToolTipBase, QColor(0x3f, 0x3f, 0x36));
    p.setColor(QPalette::ToolTipText, Qt::white);
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x80, 0x80, 0x80));
    p.setColor(QPalette::Disabled, QPalette::Text, QColor(0x80, 0x80, 0x80));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x80, 0x80, 0x80));
    return p;
}

class DeskTest : public QtFixture {
protected:
    void SetUp() override
    {
        QtFixture::SetUp();
        appPalette = QApplication::palette();
        appStyle = QApplication::style()->name();
    }
    void TearDown() override
    {
        form.reset();
        QApplication::setStyle(appStyle);
        QApplication::setPalette(appPalette);
        QtFixture::TearDown();
    }

    void Open()
    {
        form = std::make_unique<TMainForm>(services);
        form->Window().Show();
        root = Q(form->Window()).Widget();
        ASSERT_TRUE(QTest::qWaitForWindowActive(root));
    }
    template <class W = QWidget> W* Child(const char* name) const { return root->findChild<W*>(name); }
    std::string FocusName() const
    {
        QWidget* w = QApplication::focusWidget();
        if (!w)
            return "(none)";
        if (qobject_cast<QTabBar*>(w))
            return "tabs";
        return w->objectName().toStdString();
    }
    void Key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : root;
        QTest::keyClick(target, static_cast<Qt::Key>(key), modifiers);
    }
    int Page() const { return form->Ui().PageControl1->CurrentIndex(); }

    QPalette appPalette;
    QString appStyle;
    platform::fake::FakeEnvironment env;
    platform::Services services{toolkit,      env.comm,  env.clock, env.pump, env.dialogs,           env.messaging,
                                env.registry, env.shell, env.ports, {},       "/opt/settool/settool"};
    std::unique_ptr<TMainForm> form;
    QWidget* root = nullptr;
};

// Every page of the window as drawn, the hidden ones shown for the picture.
std::vector<QImage> DrawPages(TMainForm& form, QWidget* root)
{
    auto& pages = *form.Ui().PageControl1;
    std::vector<QImage> images;
    // A blinking text cursor would differ between two pictures.
    if (QWidget* focus = root->focusWidget())
        focus->clearFocus();
    for (int i = 0; i < pages.PageCount(); ++i) {
        pages.SetTabVisible(i, true);
        pages.SetCurrentIndex(i);
        if (QWidget* focus = root->focusWidget())
            focus->clearFocus();
        images.push_back(root->grab().toImage());
    }
    return images;
}

TEST_F(DeskTest, UnderADarkThemeTheWindowLooksAsDesigned)
{
    QApplication::setStyle(QStringLiteral("Fusion"));
    Open();
    const std::vector<QImage> light = DrawPages(*form, root);
    form.reset();

    // A dark scheme, and a desktop style that draws frames its own way.
    QApplication::setStyle(QStringLiteral("Windows"));
    QApplication::setPalette(DarkPalette());
    Open();
    // The roles each kind of control draws its text and ground with.
    struct Case {
        const char* name;
        QPalette::ColorRole text, ground;
        QColor textColor, groundColor;
    };
    const QColor black(0, 0, 0), white(255, 255, 255), face(240, 240, 240), silver(192, 192, 192), blue(0, 0, 255);
    const Case cases[] = {
        {"Button5", QPalette::ButtonText, QPalette::Button, black, face},
        {"Label3", QPalette::WindowText, QPalette::Window, black, face},
        {"Label9", QPalette::WindowText, QPalette::Window, blue, face},
        {"Label2", QPalette::WindowText, QPalette::Window, blue, face},
        {"Panel1", QPalette::WindowText, QPalette::Window, white, QColor(128, 128, 128)},
        {"Edit5", QPalette::Text, QPalette::Base, black, white},
        {"Edit7", QPalette::Text, QPalette::Base, white, silver},
        {"Edit9", QPalette::Text, QPalette::Base, blue, silver},
        {"Memo2", QPalette::Text, QPalette::Base, black, white},
        {"CheckBox1", QPalette::WindowText, QPalette::Window, black, face},
        {"PageControl1", QPalette::WindowText, QPalette::Window, black, face},
    };
    for (const Case& c : cases) {
        QWidget* w = Child(c.name);
        ASSERT_NE(w, nullptr) << c.name;
        for (auto group : {QPalette::Active, QPalette::Inactive}) {
            EXPECT_EQ(w->palette().color(group, c.text), c.textColor) << c.name;
            EXPECT_EQ(w->palette().color(group, c.ground), c.groundColor) << c.name;
        }
    }
    QWidget* tabs = Child<QTabWidget>("PageControl1")->tabBar();
    EXPECT_EQ(tabs->palette().color(QPalette::ButtonText), black);
    EXPECT_EQ(tabs->palette().color(QPalette::Highlight), QColor(0, 120, 215));
    EXPECT_EQ(tabs->palette().color(QPalette::HighlightedText), white);
    EXPECT_EQ(tabs->palette().color(QPalette::ToolTipText), black);
    EXPECT_EQ(tabs->palette().color(QPalette::ToolTipBase), QColor(255, 255, 225));
    EXPECT_EQ(tabs->palette().color(QPalette::Disabled, QPalette::WindowText), QColor(109, 109, 109));

    // And as drawn: pixel for pixel the same as under the light default.
    const std::vector<QImage> dark = DrawPages(*form, root);
    ASSERT_EQ(dark.size(), light.size());
    for (std::size_t i = 0; i < dark.size(); ++i) {
        ASSERT_EQ(dark[i].size(), light[i].size()) << "page " << i;
        int differing = 0;
        for (int y = 0; y < dark[i].height(); ++y)
            for (int x = 0; x < dark[i].width(); ++x)
                differing += dark[i].pixel(x, y) != light[i].pixel(x, y);
        EXPECT_EQ(differing, 0) << "page " << i;
    }
}

TEST_F(DeskTest, TheKeyboardWalksTheShownPageAndFocusFollowsTheShortcuts)
{
    Open();
    // The first control has the keyboard from the start.
    EXPECT_EQ(FocusName(), "Button5");

    // Round the HS Setting page and back; the displays are out of the order.
    const std::vector<std::string> forward = {"tabs", "Edit4", "Edit5", "Button4", "Edit3", "Button3", "Button5"};
    const std::vector<std::string> backward = {"Button3", "Edit3", "Button4", "Edit5", "Edit4", "tabs", "Button5"};
    for (const std::string& expected : forward) {
        Key(Qt::Key_Tab);
        EXPECT_EQ(FocusName(), expected);
    }
    for (const std::string& expected : backward) {
        Key(Qt::Key_Backtab, Qt::ShiftModifier);
        EXPECT_EQ(FocusName(), expected);
    }

    // Showing a hidden page takes the keyboard onto that page.
    EXPECT_EQ(FocusName(), "Button5");
    Key(Qt::Key_L, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(Page(), 4);
    EXPECT_EQ(FocusName(), "CheckBox1");
    Key(Qt::Key_Tab);
    EXPECT_EQ(FocusName(), "Edit11");
    Key(Qt::Key_L, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(Page(), 0);
    EXPECT_EQ(FocusName(), "Edit4");

    Child("Button5")->setFocus();
    Key(Qt::Key_T, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(Page(), 3);
    EXPECT_EQ(FocusName(), "Memo2");
}

TEST_F(DeskTest, EnterAndSpacePressTheFocusedButton)
{
    auto bare = MakeForm("Bare");
    auto& button = bare->AddButton(Style("Button1", 10, 10, 97, 25, "Set Host Channel"));
    auto& other = bare->AddButton(Style("Button2", 10, 40, 97, 25, "Set Host Bank"));
    int clicks = 0, otherClicks = 0;
    button.OnClick = [&] { ++clicks; };
    other.OnClick = [&] { ++otherClicks; };
    bare->Show();
    QWidget* w = Q(*bare).Widget();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w));
    auto* b = Find<QPushButton>(*bare, "Button1");
    ASSERT_EQ(QApplication::focusWidget(), b);

    QTest::keyClick(b, Qt::Key_Return);
    EXPECT_EQ(clicks, 1);
    QTest::keyClick(b, Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(clicks, 2);
    QTest::keyClick(b, Qt::Key_Space);
    EXPECT_EQ(clicks, 3);
    // Enter with a modifier is not a press; the other button never hears it.
    QTest::keyClick(b, Qt::Key_Return, Qt::ControlModifier);
    EXPECT_EQ(clicks, 3);
    EXPECT_EQ(otherClicks, 0);
}

// The window built on the probe, as settool-probe builds it: the program
// sets its handlers on the controls the probe hands it.
class ProbedDeskTest : public DeskTest {
protected:
    void OpenProbed()
    {
        probe = std::make_unique<probe::Probe>(services, probe::Settings{});
        form = std::make_unique<TMainForm>(probe->Services());
        form->Window().Show();
        root = Q(static_cast<probe::ProbeForm&>(form->Window()).Real()).Widget();
        ASSERT_TRUE(QTest::qWaitForWindowActive(root));
    }
    void TearDown() override
    {
        form.reset();
        probe.reset();
        DeskTest::TearDown();
    }
    std::unique_ptr<probe::Probe> probe;
};

TEST_F(ProbedDeskTest, EnterInAFieldPressesTheButtonBesideItAndTheNextValueIsTypedOverIt)
{
    OpenProbed();
    // The start timer's scan would take the port the frames go out on.
    form->Ui().TimerStart->SetEnabled(false);
    env.comm.existingPorts = {3};
    env.comm.SetCommName("\\\\.\\COM3");
    env.comm.StartComm();
    env.world.RunFor(0);
    ASSERT_TRUE(env.comm.IsOpen());

    const auto handset = [](int bank, int id) {
        return std::vector<Bytes>{settool::link::SetHostChannelFrame(0), settool::link::SetHostBankFrame(0),
                                  settool::link::SetHandsetBankIdFrame(bank, id), settool::link::SetHostChannelFrame(1),
                                  settool::link::SetHostBankFrame(bank)};
    };
    const struct {
        const char* field;
        const char* after; // the control after it in the tab order
        int page;
        const char* typed;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        std::vector<Bytes> frames;
    } cases[] = {
        {"Edit5", "Button4", 0, "12", Qt::Key_Return, Qt::NoModifier, handset(70, 12)},
        {"Edit4", "Edit5", 0, "300", Qt::Key_Enter, Qt::KeypadModifier, handset(300, 12)},
        {"Edit3", "Button3", 0, "7", Qt::Key_Return, Qt::NoModifier, {settool::link::SetHandsetChannelFrame(7)}},
        {"Edit1", "Button1", 1, "9", Qt::Key_Return, Qt::NoModifier, {settool::link::SetHostChannelFrame(9)}},
        {"Edit2", "Button2", 1, "301", Qt::Key_Return, Qt::NoModifier, {settool::link::SetHostBankFrame(301)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        form->Ui().PageControl1->SetCurrentIndex(c.page);
        auto* edit = Child<QLineEdit>(c.field);
        ASSERT_NE(edit, nullptr);
        // Shift+Tab into the field selects its text, which is typed over.
        Child(c.after)->setFocus();
        Key(Qt::Key_Backtab, Qt::ShiftModifier);
        ASSERT_EQ(FocusName(), c.field);
        QTest::keyClicks(edit, c.typed);
        ASSERT_EQ(edit->text().toStdString(), c.typed);
        env.comm.writes.clear();

        QTest::keyClick(edit, c.key, c.modifiers);
        std::vector<Bytes> written;
        for (const auto& w : env.comm.writes)
            written.push_back(w.bytes);
        EXPECT_EQ(written, c.frames);
        EXPECT_EQ(FocusName(), c.field);
        EXPECT_EQ(edit->selectedText().toStdString(), c.typed);
        // The next value goes straight over it.
        QTest::keyClicks(edit, "4");
        EXPECT_EQ(edit->text().toStdString(), "4");
        edit->setText(QString::fromLatin1(c.typed));
    }
    EXPECT_TRUE(env.dialogs.boxes.empty());
}

TEST_F(DeskTest, CtrlTabTurnsOnlyThePagesWhoseTabsAreShown)
{
    Open();
    const auto walk = [&](int key, Qt::KeyboardModifiers modifiers, int steps) {
        std::vector<int> seen;
        for (int i = 0; i < steps; ++i) {
            Key(key, modifiers);
            seen.push_back(Page());
        }
        return seen;
    };
    const Qt::KeyboardModifiers back = Qt::ControlModifier | Qt::ShiftModifier;
    EXPECT_EQ(walk(Qt::Key_Tab, Qt::ControlModifier, 4), (std::vector<int>{1, 2, 0, 1}));
    EXPECT_EQ(walk(Qt::Key_Backtab, back, 4), (std::vector<int>{0, 2, 1, 0}));

    // With the Lab Test tab shown, it joins the round; the Test page does not.
    Key(Qt::Key_L, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_EQ(Page(), 4);
    EXPECT_EQ(walk(Qt::Key_Tab, Qt::ControlModifier, 4), (std::vector<int>{0, 1, 2, 4}));
    EXPECT_EQ(walk(Qt::Key_Backtab, back, 2), (std::vector<int>{2, 1}));
    // From inside a page, as from the tabs.
    Child("Edit1")->setFocus();
    EXPECT_EQ(walk(Qt::Key_Tab, Qt::ControlModifier, 1), (std::vector<int>{2}));
    EXPECT_TRUE(form->Ui().PageControl1->TabVisible(4));
    EXPECT_FALSE(form->Ui().PageControl1->TabVisible(3));
    // The arrow keys on the tabs themselves skip the hidden one too.
    Child<QTabWidget>("PageControl1")->tabBar()->setFocus();
    EXPECT_EQ(walk(Qt::Key_Right, Qt::NoModifier, 2), (std::vector<int>{4, 4}));
    EXPECT_EQ(walk(Qt::Key_Left, Qt::NoModifier, 2), (std::vector<int>{2, 1}));
}

TEST_F(DeskTest, FieldsCarryTheCaptionBesideThemAndTheLampSaysTheState)
{
    Open();
    const std::pair<const char*, const char*> names[] = {
        {"Edit7", "CHANNEL"},     {"Edit8", "BANK Number"}, {"Edit4", "BANK"},
        {"Edit5", "ID"},          {"Edit9", "Bank Number"}, {"Edit10", "Card ID"},
        {"Edit6", "Key"},         {"Memo2", "Key press log"}, {"Edit3", "Channel Setting"},
        {"Edit1", "Host Channel"}, {"Edit2", "Host Bank"},  {"Edit11", "BaudRate"},
        {"Memo1", "1. First Step"}, {"Shape1", TMainForm::kLampDisconnected},
        {"Button5", "ReConnect"}, {"Label2", "Status"},
    };
    for (const auto& [control, name] : names) {
        QWidget* w = Child(control);
        ASSERT_NE(w, nullptr) << control;
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
        ASSERT_NE(a, nullptr) << control;
        EXPECT_EQ(a->text(QAccessible::Name).toStdString(), name) << control;
    }

    // The connection text and the status line are status bars whose name is
    // their caption as it changes.
    for (const char* label : {"Label1", "Label2"}) {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(Child(label));
        ASSERT_NE(a, nullptr) << label;
        EXPECT_EQ(a->role(), QAccessible::StatusBar) << label;
    }
    EXPECT_EQ(QAccessible::queryAccessibleInterface(Child("Label3"))->role(), QAccessible::StaticText);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(Child("Shape1"))->role(), QAccessible::Graphic);

    // settool's own icon, not the desktop's generic one.
    const QImage icon = root->windowIcon().pixmap(32, 32).toImage();
    ASSERT_FALSE(icon.isNull());
    EXPECT_EQ(icon.size(), QSize(32, 32));

    // Connected: the lamp's name follows its colour.
    FakeReceiver receiver;
    receiver.handshakeDone = true;
    env.comm.existingPorts = {3};
    receiver.Attach(env.comm);
    form->Button5Click();
    env.world.RunFor(5'000);
    ASSERT_TRUE(form->Link().Connected());
    QAccessibleInterface* lamp = QAccessible::queryAccessibleInterface(Child("Shape1"));
    EXPECT_EQ(lamp->text(QAccessible::Name).toStdString(), TMainForm::kLampConnected);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(Child("Label1"))->text(QAccessible::Name), "Connected");
}

TEST_F(DeskTest, AWindowWhosePlaceCrossesTheScreenEdgeOpensInsideIt)
{
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    ControlStyle s = Style("Low", screen.right() - 100, screen.bottom() - 200, 335, 448, "RF Host/Handset Setting");
    auto low = toolkit.CreateForm(s);
    low->Show();
    QWidget* w = Q(*low).Widget();
    EXPECT_EQ(w->pos(), QPoint(screen.right() + 1 - 335, screen.bottom() + 1 - 448));
    // Widened while shown (the Lab Test grid), it is kept inside again.
    low->SetSize(screen.width() + 50, 448);
    EXPECT_EQ(w->pos().x(), screen.left());

    auto fits = MakeForm("Fits");
    fits->Show();
    EXPECT_EQ(Q(*fits).Widget()->pos(), QPoint(235, 121));
}

// Run alone by the ctest entry qt_scale_1_5: a 1280x1024 screen at display
// scale 1.5, where the Lab Test width (1024 design pixels, 1536 of the
// screen's) does not fit.
using ScaledScreen = DeskTest;

TEST_F(ScaledScreen, TheLabTestCheckBoxKeepsTheWindowInsideTheScreenBothWays)
{
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_DOUBLE_EQ(screen->devicePixelRatio(), 1.5);
    const QRect available = screen->availableGeometry();
    ASSERT_LT(available.width(), 1024);
    Open();
    const auto inside = [&] {
        const QRect frame = root->frameGeometry();
        return available.contains(frame) ? std::string("inside")
                                         : "frame " + std::to_string(frame.x()) + "," + std::to_string(frame.y()) +
                " " + std::to_string(frame.width()) + "x" + std::to_string(frame.height());
    };
    EXPECT_EQ(inside(), "inside");

    Key(Qt::Key_L, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_EQ(FocusName(), "CheckBox1");
    Key(Qt::Key_Space);
    ASSERT_TRUE(form->Ui().CheckBox1->Checked());
    EXPECT_EQ(inside(), "inside");
    // As wide as the screen allows: the grid's Reset is in the window.
    EXPECT_EQ(root->frameGeometry().width(), available.width());
    QWidget* reset = Child("Button6");
    EXPECT_TRUE(root->rect().contains(QRect(reset->mapTo(root, QPoint(0, 0)), reset->size())));

    Key(Qt::Key_Space);
    ASSERT_FALSE(form->Ui().CheckBox1->Checked());
    EXPECT_EQ(inside(), "inside");
    EXPECT_EQ(form->Window().Width(), 324);
}

} // namespace
} // namespace settool_test
