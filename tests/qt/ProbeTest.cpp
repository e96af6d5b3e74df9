// The probe of settool-probe on Qt: what the state file says of each control,
// the control channel's commands, the boxes it records, and the files it
// refuses.
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "TestSupport.h"
#include "tests/support/fake/FakeServices.h"

namespace settool_test {
namespace {

using namespace platform::ui;
namespace ui = platform::ui;

// Fixture that runs a probe over fake services. A test starts the probe with the files it wants,
// builds a form through the probe's toolkit, then drives it by the FIFO or by direct calls and
// reads back the state file, the dialog record or standard error.
class ProbeTest : public QtFixture {
protected:
    void SetUp() override
    {
        QtFixture::SetUp();
        // The FIFO exists in the directory for all tests of this fixture, even those that give the
        // probe no control channel. It must be there before Start, since a missing one is refused.
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    }
    void TearDown() override
    {
        // The form was made by the probe's toolkit, so it has to go while the probe still lives.
        form.reset();
        probe.reset();
    }

    // A probe with these files; what it said on standard error meanwhile.
    std::string Start(probe::Settings settings)
    {
        ::testing::internal::CaptureStderr();
        // Capturing spans only the constructor, which is where a refused state file or control
        // channel is reported. If a probe is already held, the new one is built before the old one
        // is destroyed.
        probe = std::make_unique<probe::Probe>(real, std::move(settings));
        return ::testing::internal::GetCapturedStderr();
    }
    // The order is state file, control channel, dialog record, and an empty string leaves that one
    // out. What the probe prints is dropped here.
    void StartAll() { Start({stateFile, fifo, record}); }
    ui::Form& MakeProbedForm(const std::string& caption = "RF Host/Handset Setting")
    {
        // The form comes from the probe's toolkit and not from the plain one; that is how the
        // probe gets to know its controls.
        form = probe->Toolkit().CreateForm(Style("MainForm", 0, 0, 335, 448, caption));
        return *form;
    }

    // The line of one control in the state file, or "".
    std::string StateOf(const std::string& name)
    {
        // The tab is part of the comparison, so that asking for Label1 does not match a line of
        // Label10.
        for (const std::string& line : ReadLines(stateFile))
            if (line.compare(0, name.size() + 1, name + "\t") == 0)
                return line;
        return {};
    }
    ::testing::AssertionResult WaitForState(const std::string& name, const std::string& line)
    {
        // The file is written from the running event loop some time after a change, so the wait
        // keeps processing events and rereads the file for up to three seconds.
        if (QTest::qWaitFor([&] { return StateOf(name) == line; }, 3000))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "state line: " << StateOf(name);
    }
    void Send(const std::string& commands)
    {
        // Opening a FIFO for writing without blocking fails when nobody reads it. A probe that did
        // not take the channel thus fails the test at once instead of hanging it.
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        // The write adds no line feed of its own, so a caller can send half a command and finish
        // it with the next call.
        ASSERT_EQ(::write(fd, commands.data(), commands.size()), static_cast<ssize_t>(commands.size()));
        ::close(fd);
    }
    std::string Path(const char* name) { return dir.filePath(name).toStdString(); }
    // Gives an empty string for a file that cannot be opened, so an absent file and an empty one
    // look the same to callers.
    static std::string Read(const std::string& path)
    {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
    // For tests that expect nothing to happen and so have no condition to wait for: it gives the
    // loop twenty rounds in which a wrong reaction could show.
    static void Spin()
    {
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents();
    }

    // Path uses the base fixture's directory, which is constructed before these members are
    // initialised.
    std::string stateFile = Path("state.txt");
    std::string fifo = Path("control");
    platform::fake::FakeEnvironment env;
    // The program's own services; boxes it shows land in env.dialogs.
    platform::Services real{toolkit,      env.comm,  env.clock, env.pump, env.dialogs,           env.messaging,
                            env.registry, env.shell, env.ports, {},       "/opt/settool/settool"};
    // Declared after env and real, which it is built on, and before form, so that destruction in
    // reverse order also drops the form first.
    std::unique_ptr<probe::Probe> probe;
    std::unique_ptr<ui::Form> form;
};

TEST_F(ProbeTest, StateFileDescribesEveryNamedControl)
{
    StartAll();
    MakeProbedForm();
    auto& label = form->AddLabel(Style("Label2", 0, 0, 0, 0, "  Status"));
    // A control without a name cannot be addressed in the file, so it must not add to the line
    // count checked below.
    form->AddLabel(Style("", 0, 0, 0, 0, "no name, no line"));
    form->AddPanel(Style("Panel1", 0, 0, 100, 19, "Host Information"));
    ControlStyle lamp = Style("Shape1", 21, 24, 25, 25);
    lamp.background = colors::Red;
    lamp.accessibleName = "Receiver disconnected";
    auto& shape = form->AddShape(lamp);
    auto& memo = form->AddMemo(Style("Memo2", 0, 0, 100, 100));
    auto& box = form->AddCheckBox(Style("CheckBox1", 8, 8, 145, 17, "Enable Lab Test Mode"));
    auto& button = form->AddButton(Style("Button4", 8, 30, 75, 25, "Set"));
    auto& pc = form->AddPageControl(Style("PageControl1", 0, 108, 327, 281));
    form->AddTabSheet("PageControl1", Style("TabSheet3", 0, 0, 0, 0, "HS Setting"));
    // This hidden sheet sits between two shown ones, so the tab digits prove both the order and
    // the visibility.
    ControlStyle hiddenSheet = Style("TabSheet4", 0, 0, 0, 0, "Test");
    hiddenSheet.visible = false;
    form->AddTabSheet("PageControl1", hiddenSheet);
    form->AddTabSheet("PageControl1", Style("TabSheet1", 0, 0, 0, 0, "Handset Status"));
    form->AddEdit(Style("Edit7", 80, 60, 41, 19, "0"));
    auto& timer = form->AddTimer("TimerStart", 500);

    // The first check waits for the file to be written. The checks after it read the same file at
    // once, since the controls were all added before the loop ran.
    EXPECT_TRUE(
        WaitForState("MainForm", "MainForm\ttext=RF Host/Handset Setting\tvisible=0\twidth=335\theight=448\tshown=0"));
    EXPECT_EQ(StateOf("Label2"), "Label2\ttext=  Status\tdescription=\tvisible=1\ttag=0");
    EXPECT_EQ(StateOf("Panel1"), "Panel1\ttext=Host Information\tvisible=1");
    EXPECT_EQ(StateOf("Shape1"), "Shape1\tname=Receiver disconnected\tvisible=1\tcolor=#ff0000");
    EXPECT_EQ(StateOf("Memo2"), "Memo2\tvisible=1\tlines=0\ttop=\thead=");
    EXPECT_EQ(StateOf("CheckBox1"), "CheckBox1\ttext=Enable Lab Test Mode\tvisible=1\tchecked=0");
    EXPECT_EQ(StateOf("Button4"), "Button4\ttext=Set\tvisible=1");
    // One digit per sheet in the order added: 101 means that the first and third are shown and the
    // second is hidden.
    EXPECT_EQ(StateOf("PageControl1"), "PageControl1\tvisible=1\ttabs=101\tcurrent=0");
    EXPECT_EQ(StateOf("TabSheet4"), "TabSheet4\ttext=Test\tvisible=0");
    EXPECT_EQ(StateOf("TabSheet1"), "TabSheet1\ttext=Handset Status\tvisible=1");
    EXPECT_EQ(StateOf("Edit7"), "Edit7\ttext=0\tvisible=1");
    EXPECT_EQ(StateOf("TimerStart"), "TimerStart\tenabled=0");
    // The form, the eight controls other than sheets and timer, the three sheets and the timer
    // make 1 + 8 + 3 + 1 = 13.
    EXPECT_EQ(ReadLines(stateFile).size(), 13u) << "one line per form and per named control";

    // What the program changes through the controls it was given.
    form->Show();
    // The tab, line feed and backslash would break a file that has one line per control and tabs
    // between fields. They must come back as backslash pairs, as the expected line below shows.
    label.SetCaption("Set\tOK\nnow \\");
    label.SetTag(3);
    shape.SetBrushColor(colors::Green);
    shape.SetAccessibleName("Receiver connected");
    memo.InsertLineAtTop("1, 0001 --- x");
    memo.InsertLineAtTop("2, 0002 --- y");
    box.SetChecked(true);
    button.SetVisible(false);
    // Shows the middle sheet, TabSheet4, which has to turn up in two places: the tabs field goes
    // from 101 to 111, and the sheet's own line turns to visible=1.
    pc.SetTabVisible(1, true);
    pc.SetCurrentIndex(2);
    timer.SetEnabled(true);
    EXPECT_TRUE(WaitForState("Label2", "Label2\ttext=Set\\tOK\\nnow \\\\\tdescription=\tvisible=1\ttag=3"));
    EXPECT_EQ(StateOf("MainForm"), "MainForm\ttext=RF Host/Handset Setting\tvisible=1\twidth=335\theight=448\tshown=1");
    EXPECT_EQ(StateOf("Shape1"), "Shape1\tname=Receiver connected\tvisible=1\tcolor=#008000");
    // The top field holds the newest line alone, while head holds lines from the top down, joined
    // by an escaped line feed.
    EXPECT_EQ(StateOf("Memo2"), "Memo2\tvisible=1\tlines=2\ttop=2, 0002 --- y\thead=2, 0002 --- y\\n1, 0001 --- x");
    EXPECT_EQ(StateOf("CheckBox1"), "CheckBox1\ttext=Enable Lab Test Mode\tvisible=1\tchecked=1");
    EXPECT_EQ(StateOf("Button4"), "Button4\ttext=Set\tvisible=0");
    EXPECT_EQ(StateOf("PageControl1"), "PageControl1\tvisible=1\ttabs=111\tcurrent=2");
    EXPECT_EQ(StateOf("TabSheet4"), "TabSheet4\ttext=Test\tvisible=1");
    EXPECT_EQ(StateOf("TimerStart"), "TimerStart\tenabled=1");

    // A form that is gone leaves the state.
    form.reset();
    EXPECT_TRUE(QTest::qWaitFor([&] { return Read(stateFile).empty(); }, 3000));
}

TEST_F(ProbeTest, ControlFifoActsLikeTheOperator)
{
    StartAll();
    MakeProbedForm("Main");
    auto& button = form->AddButton(Style("Button1", 0, 0, 50, 20, "Set"));
    auto& box = form->AddCheckBox(Style("CheckBox1", 0, 30, 50, 20, "Lab"));
    auto& edit = form->AddEdit(Style("Edit1", 0, 60, 50, 20, "1"));
    auto& label = form->AddLabel(Style("Label1", 0, 80, 50, 20, "a"));
    form->AddPanel(Style("Panel1", 0, 100, 50, 20, "b"));
    auto& memo = form->AddMemo(Style("Memo1", 0, 120, 50, 50, "old\nlines"));
    int clicks = 0, toggles = 0;
    // Throws on purpose: the exception must end in the guard's error box, which the probe records,
    // and the commands after this click must still run.
    button.OnClick = [&] {
        ++clicks;
        throw std::runtime_error("no receiver");
    };
    box.OnClick = [&] { ++toggles; };
    form->Show();

    // Split across writes, an unknown name and verb in between, a CR before
    // the LF; a real click runs the handler inside the toolkit's guard.
    Send("click Butt");
    Send("on1\nclick Nobody\nfrobnicate\nsettext Edit1 12 and more\r\nclick CheckBox1\n");
    // The check box click is the last command sent. Once it has landed, the earlier ones have been
    // handled too and can be checked without a wait.
    ASSERT_TRUE(QTest::qWaitFor([&] { return toggles == 1; }, 3000));
    EXPECT_EQ(clicks, 1);
    EXPECT_TRUE(box.Checked());
    // The text runs to the end of the line, inner spaces included, and the CR before the line feed
    // is not part of it.
    EXPECT_EQ(edit.Text(), "12 and more");
    // The guard's box adds a full stop to the exception's text, and the unknown name and verb
    // leave no entry in the record.
    EXPECT_EQ(ReadLines(record), std::vector<std::string>{"ErrorBox\tError\tno receiver."});

    Send("settext Label1 two words\nsettext Panel1 c d\nsettext Memo1 one line\n");
    // The memo began with two lines, so a count of one shows that settext replaced the text rather
    // than adding to it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return memo.LineCount() == 1; }, 3000));
    EXPECT_EQ(label.Caption(), "two words");
    EXPECT_EQ(memo.Line(0), "one line");
    EXPECT_TRUE(WaitForState("Panel1", "Panel1\ttext=c d\tvisible=1"));

    Send("minimize\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !form->IsVisibleToUser(); }, 3000));
    Send("show\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->IsVisibleToUser(); }, 3000));
    Send("hide\n");
    ASSERT_TRUE(WaitForState("MainForm", "MainForm\ttext=Main\tvisible=0\twidth=335\theight=448\tshown=0"));
    Send("show\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->IsVisibleToUser(); }, 3000));

    // Shortcuts by their keys, inside the guard; tabs only where a tab is shown.
    auto& pages = form->AddPageControl(Style("Pages", 0, 190, 200, 100, ""));
    ControlStyle hidden = Style("Hidden", 0, 0, 0, 0, "Hidden");
    hidden.visible = false;
    form->AddTabSheet("Pages", Style("First", 0, 0, 0, 0, "First"));
    form->AddTabSheet("Pages", hidden);
    form->AddTabSheet("Pages", Style("Third", 0, 0, 0, 0, "Third"));
    int pressed = 0;
    form->AddShortcut("Ctrl+Shift+L", [&] {
        ++pressed;
        throw std::runtime_error("from a shortcut");
    });
    // Page 1 is hidden and must be refused, then page 2 is taken. The key without a shortcut must
    // do nothing.
    Send("key Ctrl+Shift+L\nkey Ctrl+Q\nselect Pages 1\nselect Pages 2\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return pages.CurrentIndex() == 2; }, 3000));
    EXPECT_EQ(pressed, 1);
    EXPECT_EQ(ReadLines(record),
              (std::vector<std::string>{"ErrorBox\tError\tno receiver.", "ErrorBox\tError\tfrom a shortcut."}));
    // The first two are refused and only the last moves the page. Waiting for 0 therefore also
    // shows that the refused ones did not stop the commands that follow.
    Send("select Pages 1\nselect Pages x\nselect Pages 0\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return pages.CurrentIndex() == 0; }, 3000));

    // A hold is the program's own plain wait, on its clock.
    const auto before = env.clock.NowMs();
    Send("hold 250\nhold 10000\n");
    // The two holds add up on the fake clock, 250 + 10000 = 10250, without that much real time
    // passing. 10000 is the longest hold accepted.
    ASSERT_TRUE(QTest::qWaitFor([&] { return env.clock.NowMs() == before + 10250; }, 3000));

    bool asked = false;
    // Notes that the question was asked and answers true in one expression, which lets the close
    // go on. A close that skipped the query would leave asked false.
    form->OnCloseQuery = [&] { return asked = true; };
    Send("close\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return asked && !form->IsVisibleToUser(); }, 3000));
}

TEST_F(ProbeTest, ACommandThatCannotBeDoneSaysWhyInOneLineAndChangesNothing)
{
    StartAll();
    ::testing::internal::CaptureStderr();
    // Execute runs the command before it returns, so its message can be captured around the call
    // with no FIFO or event loop. No form exists yet, hence the reason given.
    probe->Execute("hide");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "settool: test control \"hide\": no window\n");

    MakeProbedForm("Main");
    int clicks = 0;
    form->AddButton(Style("Button1", 0, 0, 50, 20, "Set")).OnClick = [&] { ++clicks; };
    auto& label = form->AddLabel(Style("Label1", 0, 30, 50, 20, "a"));
    auto& edit = form->AddEdit(Style("Edit1", 0, 60, 50, 20, "1"));
    auto& pages = form->AddPageControl(Style("Pages", 0, 90, 200, 100, ""));
    ControlStyle hidden = Style("Hidden", 0, 0, 0, 0, "Hidden");
    hidden.visible = false;
    form->AddTabSheet("Pages", Style("First", 0, 0, 0, 0, "First"));
    form->AddTabSheet("Pages", hidden);
    form->AddTimer("Timer1", 100);

    // Each command runs against one page control with page 0 shown and page 1 hidden. Page 2 is a
    // valid number past the end, whereas 1000, -1 and x are not taken as page numbers at all.
    const struct {
        const char* command;
        const char* why; // "" when it says nothing
    } cases[] = {
        {"", ""},
        {"frobnicate", "unknown command"},
        {"click Nobody", "no such control"},
        {"click", "no such control"},
        {"click Label1", "not clickable"},
        {"click Timer1", "not clickable"},
        {"settext Nobody x", "no such control"},
        {"settext Button1 x", "has no text"},
        {"settext Pages x", "has no text"},
        {"select Nobody 0", "no such control"},
        {"select Pages", "needs a page number"},
        {"select Pages x", "needs a page number"},
        {"select Pages -1", "needs a page number"},
        {"select Pages 1000", "needs a page number"},
        {"select Pages 1", "no such shown page"},
        {"select Pages 2", "no such shown page"},
        {"select Edit1 0", "no such shown page"},
        {"select Hidden 0", "no such shown page"},
        {"key Ctrl+Q", "no such shortcut"},
        {"key", "no such shortcut"},
        {"tray", "no notification icon"}, // none on the offscreen platform
        {"hold", "needs milliseconds, 1 to 10000"},
        {"hold 0", "needs milliseconds, 1 to 10000"},
        {"hold 10001", "needs milliseconds, 1 to 10000"},
        {"hold 99999999999", "needs milliseconds, 1 to 10000"},
        {"hold -5", "needs milliseconds, 1 to 10000"},
        {"hold 5 5", "needs milliseconds, 1 to 10000"},
        {"hold 2s", "needs milliseconds, 1 to 10000"},
    };
    // Taken before the table so that a refused hold, such as 0 or 10001, is caught if it moves the
    // clock at all.
    const auto clockBefore = env.clock.NowMs();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        ::testing::internal::CaptureStderr();
        probe->Execute(c.command);
        const std::string said = ::testing::internal::GetCapturedStderr();
        // A refusal is exactly one line that quotes the whole command and gives the reason. Only
        // the empty command, whose reason is empty, must print nothing.
        EXPECT_EQ(said, *c.why ? "settool: test control \"" + std::string(c.command) + "\": " + c.why + "\n" : "");
    }
    // The form is shared by all the cases, so these checks cover the whole table: any command that
    // acted in spite of its message shows up here.
    EXPECT_EQ(clicks, 0);
    EXPECT_EQ(label.Caption(), "a");
    EXPECT_EQ(edit.Text(), "1");
    EXPECT_EQ(pages.CurrentIndex(), 0);
    EXPECT_EQ(env.clock.NowMs(), clockBefore);
    EXPECT_EQ(ReadLines(record), std::vector<std::string>{});
}

// Needs no fixture, as the splitter works on a string alone: it returns the complete lines and
// leaves the unfinished rest in its argument.
TEST(ProbeCommandLines, CompleteLinesAreTakenAndAnEndlessOneIsDropped)
{
    const struct {
        std::string pending;
        std::vector<std::string> lines;
        std::string rest;
    } cases[] = {
        {"", {}, ""},
        {"click Butt", {}, "click Butt"},
        {"a\nb\r\nc", {"a", "b"}, "c"},
        {"\n\r\n", {"", ""}, ""},
        {"a\rb\n", {"a\rb"}, ""}, // only a CR just before the LF goes
        {std::string(probe::kMaxCommandLength, 'x'), {}, std::string(probe::kMaxCommandLength, 'x')},
        {"ok\n" + std::string(probe::kMaxCommandLength + 1, 'x'), {"ok"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pending.substr(0, 20));
        // A copy, because TakeCommandLines changes the string it is given and the original length
        // is needed for the check below.
        std::string pending = c.pending;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(probe::TakeCommandLines(pending), c.lines);
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(pending, c.rest);
        // An unfinished rest of exactly kMaxCommandLength is kept in silence; one character more
        // is dropped with this message. The size test tells that case from input that ended in a
        // line feed and has no rest either.
        EXPECT_EQ(said, c.rest.empty() && c.pending.size() > probe::kMaxCommandLength
                            ? "settool: test control line too long, dropped\n"
                            : "");
    }
}

TEST_F(ProbeTest, BoxesAreRecordedAsOneLineEachOrShownWithoutARecord)
{
    Start({"", "", record});
    auto& dialogs = probe->Dialogs();
    dialogs.MessageBox("Receiver not found", platform::BoxIcon::Error);
    dialogs.ShowMessage("line one\nline\ttwo \\ end\r");
    dialogs.ErrorBox("Access denied.");
    dialogs.MessageBox("plain", platform::BoxIcon::None);
    // The fields are the kind of box, its icon and its text, parted by tabs. Control characters in
    // the text are escaped, so a message of several lines still takes one line.
    EXPECT_EQ(ReadLines(record), (std::vector<std::string>{
                                     "MessageBox\tError\tReceiver not found",
                                     "ShowMessage\tNone\tline one\\nline\\ttwo \\\\ end\\r",
                                     "ErrorBox\tError\tAccess denied.",
                                     "MessageBox\tNone\tplain",
                                 }));
    // With a record in use, the boxes must not reach the program's own dialogs as well.
    EXPECT_TRUE(env.dialogs.boxes.empty());

    // Without a record, the program's own dialogs show every box.
    Start({stateFile, "", ""});
    probe->Dialogs().MessageBox("Receiver not found", platform::BoxIcon::Error);
    probe->Dialogs().ShowMessage("hello");
    probe->Dialogs().ErrorBox("oops.");
    ASSERT_EQ(env.dialogs.boxes.size(), 3u);
    EXPECT_EQ(env.dialogs.boxes[0].kind + env.dialogs.boxes[0].text, "MessageBoxReceiver not found");
    EXPECT_EQ(env.dialogs.boxes[0].icon, platform::BoxIcon::Error);
    EXPECT_EQ(env.dialogs.boxes[1].kind + env.dialogs.boxes[1].text, "ShowMessagehello");
    EXPECT_EQ(env.dialogs.boxes[2].kind + env.dialogs.boxes[2].text, "ErrorBoxoops.");
    // Still the four entries from before: the second probe was given no record, so its three boxes
    // must not be added.
    EXPECT_EQ(ReadLines(record).size(), 4u);
}

// The error guard's own box (a handler failed, or the window could not be
// built) is shown by the real dialogs, past the probe's: it is recorded all
// the same, and closed.
TEST_F(ProbeTest, AnErrorBoxThatReachesTheScreenIsRecordedAndClosed)
{
    Start({"", "", record});
    bool leftOpen = false;
    // Should the box stay, the test fails rather than wait for a person.
    QObject watch;
    // The watch object is the timer's context. It is destroyed at the end of the test, before
    // leftOpen, which cancels a timer that has not fired and would otherwise write to a dead
    // variable.
    QTimer::singleShot(5000, &watch, [&] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            leftOpen = true;
            modal->close();
        }
    });
    // Goes straight to the real dialogs and returns only when the box is closed, so the probe has
    // to close it from inside the box's own event loop.
    shownDialogs.ErrorBox("Cannot start.");
    EXPECT_FALSE(leftOpen);
    EXPECT_EQ(ReadLines(record), std::vector<std::string>{"ErrorBox\tError\tCannot start."});
}

// The files are named by the environment, which a test sets but another
// local user may have prepared: what they point at is never followed, and a
// file of the wrong type or owner is refused with one line.
TEST_F(ProbeTest, ControlChannelThatIsNoFifoOfOursIsRefusedAndNeverRead)
{
    const std::string victim = Path("victim");
    // A proper FIFO of our own, so that the link case is refused for being a link and not for what
    // it points at.
    ASSERT_EQ(mkfifo(victim.c_str(), 0600), 0);
    struct Case {
        const char* name;
        // Puts the unsuitable thing at the control path before the probe starts; the last case
        // leaves the path empty.
        std::function<void(const std::string&)> plant;
        const char* why;
    } cases[] = {
        // A regular file is always readable: taken, it kept the loop busy.
        {"file", [&](const std::string& p) { WriteFile(p, "click Button1\n"); }, "it is a regular file, not a FIFO"},
        {"link", [&](const std::string& p) { std::filesystem::create_symlink(victim, p); }, "it is a symbolic link"},
        {"folder", [&](const std::string& p) { std::filesystem::create_directory(p); }, "Is a directory"},
        {"absent", [](const std::string&) {}, "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string control = Path(c.name);
        c.plant(control);
        // Compares all that the probe printed, so a second message or a different reason fails as
        // well.
        EXPECT_EQ(Start({"", control, ""}), "settool: test control " + control + " refused: " + c.why + "\n");
        MakeProbedForm();
        int clicks = 0;
        form->AddButton(Style("Button1", 0, 0, 50, 20, "Set")).OnClick = [&] { ++clicks; };
        // The regular file holds a click on this very button. Had the probe read it, the count
        // would change during these rounds.
        Spin();
        EXPECT_EQ(clicks, 0);
        // Each case needs a fresh pair, with the form dropped before the probe that made it.
        form.reset();
        probe.reset();
    }
}

TEST_F(ProbeTest, ControlFifoOfAnotherUserIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a FIFO to another user";
    const std::string control = Path("others");
    // The mode is wide open and the test runs as root, so permissions do not get in the way: the
    // owner alone must cause the refusal.
    ASSERT_EQ(mkfifo(control.c_str(), 0666), 0);
    ASSERT_EQ(::chown(control.c_str(), 65534, 65534), 0);
    EXPECT_EQ(Start({"", control, ""}),
              "settool: test control " + control + " refused: it belongs to another user (uid 65534)\n");
}

TEST_F(ProbeTest, PlantedLinkAtTheStateFileIsNeverFollowed)
{
    const std::string victim = Path("victim");
    WriteFile(victim, "precious\n");
    const std::string state = Path("state");

    // There at the start: refused, and nothing is written anywhere.
    std::filesystem::create_symlink(victim, state);
    // The check is made when the probe starts, before any form exists, and the refusal holds for
    // the probe's whole life: the form built next must not be written out either.
    EXPECT_EQ(Start({state, "", ""}),
              "settool: test state file " + state + " refused: it is a symbolic link, not a regular file\n");
    MakeProbedForm();
    Spin();
    EXPECT_EQ(Read(victim), "precious\n");
    // The link must still be there too, neither replaced nor removed.
    EXPECT_TRUE(std::filesystem::is_symlink(state));
    form.reset();
    probe.reset();

    // Planted while the probe runs: the next write replaces the link itself,
    // with a file only the user may read.
    std::filesystem::remove(state);
    // No message this time: a state file that does not exist yet is accepted and created by the
    // first write.
    EXPECT_EQ(Start({state, "", ""}), "");
    MakeProbedForm();
    auto& label = form->AddLabel(Style("Label1", 0, 0, 50, 20, "before"));
    // The probe must have written once before the link is planted, otherwise this would repeat the
    // case of a link found at the start.
    ASSERT_TRUE(QTest::qWaitFor([&] { return Read(state).find("Label1\ttext=before") != std::string::npos; }, 3000));
    std::filesystem::remove(state);
    std::filesystem::create_symlink(victim, state);
    // Changes the state so that the probe has a reason to write again.
    label.SetCaption("after");
    // Waits for the link itself to go. Its target keeps its old text if all is well, so reading
    // through the path could not tell when the write happened.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !std::filesystem::is_symlink(state); }, 3000));
    EXPECT_NE(Read(state).find("Label1\ttext=after"), std::string::npos);
    EXPECT_EQ(Read(victim), "precious\n");
    struct stat st {};
    // Plain stat follows links, but the wait above has shown that the path is no longer one, so
    // this is the mode of the new file.
    ASSERT_EQ(::stat(state.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The private files it wrote through are all renamed away: the FIFO,
    // the victim and the state are all there is.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path().toStdString()), {}), 3);
}

TEST_F(ProbeTest, DialogRecordThatIsNoFileOfOursIsRefusedAndTheBoxNotShown)
{
    const std::string victim = Path("victim");
    WriteFile(victim, "precious\n");
    const std::string link = Path("boxes-link");
    std::filesystem::create_symlink(victim, link);
    // Nothing is checked here, since the refusal of a record is reported with the box that was to
    // be written to it.
    Start({"", "", link});
    ::testing::internal::CaptureStderr();
    probe->Dialogs().ErrorBox("no receiver"); // shown, it would wait for a person
    // The message carries the whole entry, so what the box said is not lost although it was
    // neither recorded nor shown.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "settool: test dialog record " + link +
                  " refused: it is a symbolic link; the box was: ErrorBox\tError\tno receiver\n");
    EXPECT_EQ(Read(victim), "precious\n");
    EXPECT_TRUE(env.dialogs.boxes.empty());
}

TEST_F(ProbeTest, WithoutAnyVariableTheWindowIsBuiltPlainly)
{
    // The three variables must be unset in the test's own environment, or the first build below
    // would not be the plain one.
    for (const char* name : {"SETTOOL_STATE_FILE", "SETTOOL_TEST_CONTROL", "SETTOOL_DIALOG_RECORD"})
        ASSERT_EQ(std::getenv(name), nullptr) << name;
    // Set by the builder to the services it was handed, which tells whether a probe was put in
    // between.
    platform::Services* given = nullptr;
    // The smallest main window that the builder can return: it only owns its form.
    class Plain final : public platform::MainWindow {
    public:
        explicit Plain(std::unique_ptr<ui::Form> f) : form_(std::move(f)) {}
        bool ShowOnStart() const override { return true; }
        ui::Form& Window() override { return *form_; }

    private:
        std::unique_ptr<ui::Form> form_;
    };
    auto build = [&](platform::Services& s) -> std::unique_ptr<platform::MainWindow> {
        given = &s;
        return std::make_unique<Plain>(s.toolkit.CreateForm(Style("MainForm", 0, 0, 100, 100)));
    };
    auto plain = probe::BuildProbed(real, build);
    // With no variable set, the builder gets the program's own services object itself and its
    // window comes back unwrapped.
    EXPECT_EQ(given, &real);
    EXPECT_EQ(dynamic_cast<probe::ProbedWindow*>(plain.get()), nullptr);
    EXPECT_NE(dynamic_cast<platform::qt::QtForm*>(&plain->Window()), nullptr);

    setenv("SETTOOL_STATE_FILE", stateFile.c_str(), 1);
    auto probed = probe::BuildProbed(real, build);
    // Unset right after the build, so that later tests do not inherit it. The probe keeps writing
    // to the file, as the last check shows, so it needs the variable only while it is built.
    unsetenv("SETTOOL_STATE_FILE");
    EXPECT_NE(given, &real);
    // The probed services are another object, yet the parts the probe does not replace, such as
    // comm, are the very same ones.
    EXPECT_EQ(&given->comm, &real.comm);
    EXPECT_NE(dynamic_cast<probe::ProbedWindow*>(probed.get()), nullptr);
    EXPECT_TRUE(QTest::qWaitFor([&] { return StateOf("MainForm").find("\twidth=100") != std::string::npos; }, 3000));
}

} // namespace
} // namespace settool_test
