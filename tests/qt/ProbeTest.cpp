#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "TestSupport.h"

namespace settool_test {
namespace {

using namespace platform::ui;

class ProbeTest : public QtFixture {
protected:
    void SetUp() override
    {
        QtFixture::SetUp();
        stateFile = dir.filePath("state.txt").toStdString();
        fifo = dir.filePath("control").toStdString();
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        setenv("SETTOOL_STATE_FILE", stateFile.c_str(), 1);
        setenv("SETTOOL_TEST_CONTROL", fifo.c_str(), 1);
        probed = std::make_unique<platform::qt::QtToolkit>(guard);
        unsetenv("SETTOOL_STATE_FILE");
        unsetenv("SETTOOL_TEST_CONTROL");
    }
    void TearDown() override
    {
        probed.reset();
        QtFixture::TearDown();
    }
    // The line of one control in the state file, or "".
    std::string StateOf(const std::string& name)
    {
        for (const std::string& line : ReadLines(stateFile))
            if (line.compare(0, name.size() + 1, name + "\t") == 0)
                return line;
        return {};
    }
    bool WaitForState(const std::string& name, const std::string& line)
    {
        return QTest::qWaitFor([&] { return StateOf(name) == line; }, 3000);
    }
    void Send(const std::string& commands)
    {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, commands.data(), commands.size()), static_cast<ssize_t>(commands.size()));
        ::close(fd);
    }

    std::string stateFile, fifo;
    std::unique_ptr<platform::qt::QtToolkit> probed;
};

TEST_F(ProbeTest, StateFileDescribesEveryNamedControl)
{
    ControlStyle fs = Style("MainForm", 0, 0, 335, 448, "RF Host/Handset Setting");
    auto form = probed->CreateForm(fs);
    auto& label = form->AddLabel(Style("Label2", 0, 0, 0, 0, "  Status"));
    ControlStyle lamp = Style("Shape1", 21, 24, 25, 25);
    lamp.background = colors::Red;
    auto& shape = form->AddShape(lamp);
    auto& memo = form->AddMemo(Style("Memo2", 0, 0, 100, 100));
    auto& box = form->AddCheckBox(Style("CheckBox1", 8, 8, 145, 17, "Enable Lab Test Mode"));
    auto& pc = form->AddPageControl(Style("PageControl1", 0, 108, 327, 281));
    form->AddTabSheet("PageControl1", Style("TabSheet3", 0, 0, 0, 0, "HS Setting"));
    ControlStyle hiddenSheet = Style("TabSheet4", 0, 0, 0, 0, "Test");
    hiddenSheet.visible = false;
    form->AddTabSheet("PageControl1", hiddenSheet);
    form->AddTabSheet("PageControl1", Style("TabSheet1", 0, 0, 0, 0, "Handset Status"));
    form->AddEdit(Style("Edit7", 80, 60, 41, 19, "0"));

    EXPECT_TRUE(
        WaitForState("MainForm", "MainForm\ttext=RF Host/Handset Setting\tvisible=0\twidth=335\theight=448\tshown=0"));
    EXPECT_EQ(StateOf("Label2"), "Label2\ttext=  Status\tvisible=1\ttag=0");
    EXPECT_EQ(StateOf("Shape1"), "Shape1\tvisible=1\tcolor=#ff0000");
    EXPECT_EQ(StateOf("Memo2"), "Memo2\tvisible=1\tlines=0\ttop=");
    EXPECT_EQ(StateOf("CheckBox1"), "CheckBox1\ttext=Enable Lab Test Mode\tvisible=1\tchecked=0");
    EXPECT_EQ(StateOf("PageControl1"), "PageControl1\tvisible=1\ttabs=101\tcurrent=0");
    EXPECT_EQ(StateOf("TabSheet4"), "TabSheet4\ttext=Test\tvisible=0");
    EXPECT_EQ(StateOf("Edit7"), "Edit7\ttext=0\tvisible=1");

    form->Show();
    label.SetCaption("Set\tOK\nnow \\");
    label.SetTag(3);
    shape.SetBrushColor(colors::Green);
    memo.InsertLineAtTop("1, 0001 --- x");
    memo.InsertLineAtTop("2, 0002 --- y");
    box.SetChecked(true);
    pc.SetCurrentIndex(2);
    EXPECT_TRUE(WaitForState("Label2", "Label2\ttext=Set\\tOK\\nnow \\\\\tvisible=1\ttag=3"));
    EXPECT_EQ(StateOf("MainForm"), "MainForm\ttext=RF Host/Handset Setting\tvisible=1\twidth=335\theight=448\tshown=1");
    EXPECT_EQ(StateOf("Shape1"), "Shape1\tvisible=1\tcolor=#008000");
    EXPECT_EQ(StateOf("Memo2"), "Memo2\tvisible=1\tlines=2\ttop=2, 0002 --- y");
    EXPECT_EQ(StateOf("CheckBox1"), "CheckBox1\ttext=Enable Lab Test Mode\tvisible=1\tchecked=1");
    EXPECT_EQ(StateOf("PageControl1"), "PageControl1\tvisible=1\ttabs=101\tcurrent=2");
}

TEST_F(ProbeTest, ControlFifoActsLikeTheOperator)
{
    auto form = probed->CreateForm(Style("MainForm", 0, 0, 335, 448, "Main"));
    auto& button = form->AddButton(Style("Button1", 0, 0, 50, 20, "Set"));
    auto& box = form->AddCheckBox(Style("CheckBox1", 0, 30, 50, 20, "Lab"));
    auto& edit = form->AddEdit(Style("Edit1", 0, 60, 50, 20, "1"));
    int clicks = 0, toggles = 0;
    button.OnClick = [&] {
        ++clicks;
        throw std::runtime_error("no receiver");
    };
    box.OnClick = [&] { ++toggles; };
    form->Show();

    // Split across writes, an unknown name and verb in between.
    Send("click Butt");
    Send("on1\nclick Nobody\nfrobnicate\nsettext Edit1 12 and more\nclick CheckBox1\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return toggles == 1; }, 3000));
    EXPECT_EQ(clicks, 1);
    EXPECT_TRUE(box.Checked());
    EXPECT_EQ(edit.Text(), "12 and more");
    EXPECT_EQ(ReadLines(record), std::vector<std::string>{"ErrorBox\tError\tno receiver."});

    Send("minimize\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !form->IsVisibleToUser(); }, 3000));
    Send("show\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->IsVisibleToUser(); }, 3000));
    // Shortcuts by their keys, and tabs only where a tab is shown.
    auto& pages = form->AddPageControl(Style("Pages", 0, 90, 200, 100, ""));
    platform::ui::ControlStyle hidden = Style("Hidden", 0, 0, 0, 0, "Hidden");
    hidden.visible = false;
    form->AddTabSheet("Pages", Style("First", 0, 0, 0, 0, "First"));
    form->AddTabSheet("Pages", hidden);
    form->AddTabSheet("Pages", Style("Third", 0, 0, 0, 0, "Third"));
    int pressed = 0;
    form->AddShortcut("Ctrl+Shift+L", [&] { ++pressed; });
    Send("key Ctrl+Shift+L\nkey Ctrl+Q\nselect Pages 1\nselect Pages 2\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return pages.CurrentIndex() == 2; }, 3000));
    EXPECT_EQ(pressed, 1);
    Send("select Pages 1\nselect Pages x\nselect Pages 0\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return pages.CurrentIndex() == 0; }, 3000));

    bool asked = false;
    form->OnCloseQuery = [&] { return asked = true; };
    Send("close\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return asked && !form->IsVisibleToUser(); }, 3000));
}

// The hooks' files are named by the environment, which a test sets but
// another local user may have prepared: what they point at is never followed,
// and a file of the wrong type or owner is refused with one line.
class HookFilesTest : public QtFixture {
protected:
    // A toolkit started with these hook variables; what it said on stderr.
    std::string Start(const std::string& state, const std::string& control)
    {
        if (!state.empty())
            setenv("SETTOOL_STATE_FILE", state.c_str(), 1);
        if (!control.empty())
            setenv("SETTOOL_TEST_CONTROL", control.c_str(), 1);
        ::testing::internal::CaptureStderr();
        probed = std::make_unique<platform::qt::QtToolkit>(guard);
        std::string said = ::testing::internal::GetCapturedStderr();
        unsetenv("SETTOOL_STATE_FILE");
        unsetenv("SETTOOL_TEST_CONTROL");
        return said;
    }
    void TearDown() override
    {
        probed.reset();
        QtFixture::TearDown();
    }
    std::string Path(const char* name) { return dir.filePath(name).toStdString(); }
    static std::string Read(const std::string& path)
    {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

    std::unique_ptr<platform::qt::QtToolkit> probed;
};

TEST_F(HookFilesTest, ControlChannelThatIsNoFifoOfOursIsRefusedAndNeverRead)
{
    const std::string victim = Path("victim");
    ASSERT_EQ(mkfifo(victim.c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::function<void(const std::string&)> plant;
        const char* why;
    } cases[] = {
        // A regular file is always readable: taken, it kept the loop busy.
        {"file", [&](const std::string& p) { WriteFile(p, "click Button1\n"); }, "it is a regular file, not a FIFO"},
        {"link", [&](const std::string& p) { std::filesystem::create_symlink(victim, p); }, "it is a symbolic link"},
        {"folder", [&](const std::string& p) { std::filesystem::create_directory(p); }, "Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string control = Path(c.name);
        c.plant(control);
        const std::string said = Start("", control);
        EXPECT_EQ(said, "settool: test control " + control + " refused: " + c.why + "\n");
        auto form = probed->CreateForm(Style("MainForm", 0, 0, 335, 448, "Main"));
        int clicks = 0;
        form->AddButton(Style("Button1", 0, 0, 50, 20, "Set")).OnClick = [&] { ++clicks; };
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents();
        EXPECT_EQ(clicks, 0);
        form.reset();
        probed.reset();
    }
}

TEST_F(HookFilesTest, ControlFifoOfAnotherUserIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a FIFO to another user";
    const std::string control = Path("control");
    ASSERT_EQ(mkfifo(control.c_str(), 0666), 0);
    ASSERT_EQ(::chown(control.c_str(), 65534, 65534), 0);
    EXPECT_EQ(Start("", control),
              "settool: test control " + control + " refused: it belongs to another user (uid 65534)\n");
}

TEST_F(HookFilesTest, PlantedLinkAtTheStateFileIsNeverFollowed)
{
    const std::string victim = Path("victim");
    WriteFile(victim, "precious\n");
    const std::string state = Path("state");

    // There at the start: refused, and nothing is written anywhere.
    std::filesystem::create_symlink(victim, state);
    EXPECT_EQ(Start(state, ""),
              "settool: test state file " + state + " refused: it is a symbolic link, not a regular file\n");
    auto form = probed->CreateForm(Style("MainForm", 0, 0, 335, 448, "Main"));
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(Read(victim), "precious\n");
    EXPECT_TRUE(std::filesystem::is_symlink(state));
    form.reset();
    probed.reset();

    // Planted while the probe runs: the next write replaces the link itself,
    // with a file only the user may read.
    std::filesystem::remove(state);
    EXPECT_EQ(Start(state, ""), "");
    form = probed->CreateForm(Style("MainForm", 0, 0, 335, 448, "Main"));
    auto& label = form->AddLabel(Style("Label1", 0, 0, 50, 20, "before"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return Read(state).find("Label1\ttext=before") != std::string::npos; }, 3000));
    std::filesystem::remove(state);
    std::filesystem::create_symlink(victim, state);
    label.SetCaption("after");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !std::filesystem::is_symlink(state); }, 3000));
    EXPECT_NE(Read(state).find("Label1\ttext=after"), std::string::npos);
    EXPECT_EQ(Read(victim), "precious\n");
    struct stat st {};
    ASSERT_EQ(::stat(state.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The private files it wrote through are all renamed away.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path().toStdString()), {}), 2);
}

TEST_F(HookFilesTest, DialogRecordThatIsNoFileOfOursIsRefusedAndTheBoxNotShown)
{
    const std::string victim = Path("victim");
    WriteFile(victim, "precious\n");
    const std::string link = Path("boxes-link");
    std::filesystem::create_symlink(victim, link);
    setenv("SETTOOL_DIALOG_RECORD", link.c_str(), 1);
    ::testing::internal::CaptureStderr();
    dialogs.ErrorBox("no receiver"); // shown, it would wait for a person
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "settool: test dialog record " + link +
                  " refused: it is a symbolic link; the box was: ErrorBox\tError\tno receiver\n");
    EXPECT_EQ(Read(victim), "precious\n");
}

} // namespace
} // namespace settool_test
