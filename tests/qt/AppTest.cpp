#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>

namespace {

class AppTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    // Starts the harness on the given Qt platform ("": none chosen), with
    // boxes recorded and the state probe on; `unset` leaves those variables
    // of the test's environment out.
    void Start(const QString& mode, const QString& platform, const QStringList& unset = {},
               const QStringList& arguments = {}, const QString& program = QString::fromLatin1(SETTOOL_APP_HARNESS))
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const QString& name : unset)
            env.remove(name);
        if (!platform.isEmpty())
            env.insert("QT_QPA_PLATFORM", platform);
        env.insert("SETTOOL_DIALOG_RECORD", dir.filePath("boxes.txt"));
        env.insert("SETTOOL_STATE_FILE", dir.filePath("state.txt"));
        env.insert("SETTOOL_REGISTRY", dir.filePath("registry"));
        env.insert("SETTOOL_PORTS", dir.filePath("ports"));
        proc.setProcessEnvironment(env);
        proc.start(program, (mode.isEmpty() ? QStringList() : QStringList{mode}) + arguments);
        ASSERT_TRUE(proc.waitForStarted(5000));
    }
    std::string Read(const char* file)
    {
        std::ifstream in(dir.filePath(file).toStdString());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool WaitForState(const std::string& fragment)
    {
        return QTest::qWaitFor([&] { return Read("state.txt").find(fragment) != std::string::npos; }, 10000);
    }
    bool WaitForOutput(const QByteArray& text)
    {
        return QTest::qWaitFor(
            [&] {
                proc.waitForReadyRead(10);
                out += proc.readAllStandardOutput();
                return out.contains(text);
            },
            10000);
    }
    // SIGTERM asks the window to close like its close button: refused once,
    // the program goes on; accepted (here after SIGINT), it ends normally.
    void TerminatePolitely()
    {
        ::kill(static_cast<pid_t>(proc.processId()), SIGTERM);
        ASSERT_TRUE(WaitForOutput("close-query 1\n"));
        EXPECT_FALSE(proc.waitForFinished(300));
        ::kill(static_cast<pid_t>(proc.processId()), SIGINT);
        ASSERT_TRUE(WaitForOutput("close-query 2\n"));
    }
    void Finish(int expectedCode)
    {
        ASSERT_TRUE(proc.waitForFinished(10000));
        out += proc.readAllStandardOutput();
        EXPECT_EQ(proc.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(proc.exitCode(), expectedCode);
    }

    QTemporaryDir dir;
    QProcess proc;
    QByteArray out;
};

TEST_F(AppTest, AnErrorEscapingTheFactoryIsShownAndEndsTheProgram)
{
    Start("throw", "offscreen");
    Finish(1);
    EXPECT_EQ(Read("boxes.txt"), "ErrorBox\tError\tCannot start.\n");
    EXPECT_TRUE(out.contains("exe=" SETTOOL_APP_HARNESS "\n")) << out.toStdString();
    // No X11 here: the link is there but reaches nobody.
    EXPECT_TRUE(out.contains("link=0\n"));
}

TEST_F(AppTest, AWindowNotToBeShownEndsTheProgramWithoutShowingIt)
{
    Start("noshow", "offscreen");
    Finish(1);
    EXPECT_EQ(Read("boxes.txt"), "");
    EXPECT_EQ(Read("state.txt").find("shown=1"), std::string::npos);
}

TEST_F(AppTest, TerminationSignalsCloseTheWindowPolitely)
{
    Start("run", "offscreen");
    ASSERT_TRUE(WaitForState("HarnessForm\ttext=Harness\tvisible=1\twidth=200\theight=150\tshown=1"));
    TerminatePolitely();
    Finish(0);
    EXPECT_EQ(Read("boxes.txt"), "");
}

// Without a display the program says so in one line and ends, before Qt is
// started (whose platform plugin would abort it); a platform or display the
// user names is left to Qt.
TEST_F(AppTest, WithoutADisplayOneLineSaysSoAndTheProgramEnds)
{
    const QStringList noDisplay{"DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "QT_QPA_PLATFORM"};
    Start("", "", noDisplay, {}, QString::fromLatin1(SETTOOL_PROGRAM));
    Finish(1);
    EXPECT_EQ(proc.readAllStandardError().toStdString(),
              "settool: no display to show the window on (DISPLAY and WAYLAND_DISPLAY are not set)\n");
    EXPECT_EQ(Read("state.txt"), "");

    const struct {
        const char* what;
        QString platform;
        QStringList arguments;
    } chosen[] = {
        {"QT_QPA_PLATFORM", "offscreen", {}},
        {"-platform", "", {"-platform", "offscreen"}},
        {"--platform", "", {"--platform", "offscreen"}},
    };
    for (const auto& c : chosen) {
        SCOPED_TRACE(c.what);
        QFile::remove(dir.filePath("state.txt"));
        proc.readAllStandardError();
        out.clear();
        Start("run", c.platform, noDisplay, c.arguments);
        ASSERT_TRUE(WaitForState("HarnessForm\ttext=Harness\tvisible=1\twidth=200\theight=150\tshown=1"));
        TerminatePolitely();
        Finish(0);
        EXPECT_FALSE(proc.readAllStandardError().contains("no display")) << c.what;
    }
}

// On X11 the window counts as unseen while anyone has unmapped it.
TEST_F(AppTest, OnX11AnUnmappedWindowIsNotVisibleToTheUser)
{
    if (qgetenv("DISPLAY").isEmpty())
        GTEST_SKIP() << "needs an X server (run under xvfb-run)";
    Start("run", "xcb");
    ASSERT_TRUE(WaitForOutput("link="));
    EXPECT_FALSE(out.contains("link=0\n")) << out.toStdString();
    ASSERT_TRUE(WaitForState("\tshown=1"));

    auto xdotool = [](const QString& action) {
        QProcess x;
        x.start("sh", {"-c", "xdotool search --name '^Harness$' " + action});
        return x.waitForFinished(5000) && x.exitCode() == 0;
    };
    ASSERT_TRUE(xdotool("windowunmap"));
    EXPECT_TRUE(WaitForState("\tvisible=1\twidth=200\theight=150\tshown=0"));
    ASSERT_TRUE(xdotool("windowmap"));
    EXPECT_TRUE(WaitForState("\tshown=1"));

    TerminatePolitely();
    Finish(0);
}

} // namespace
