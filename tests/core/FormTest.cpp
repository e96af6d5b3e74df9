// The window's wiring: control events reach the link and the channel, and
// what they report reaches the controls. The logic itself is tested on its own.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>

#include "tests/core/Fixture.h"

namespace {

using platform::ui::colors::Green;
using platform::ui::colors::Red;
using platform::ui::fake::FakeMemo;

constexpr std::uint64_t kFirstProbeAtStart = 500 + 200 + 200 + 200; // start timer, two Release gaps, settle

TEST_F(MainFormTest, StartTimerStartsTheScanAndTheLabelFollowsIt)
{
    Start();
    EXPECT_EQ(Caption("Label1"), "Disconnect");
    EXPECT_EQ(Text("Edit7"), "0");
    EXPECT_EQ(Text("Edit8"), "0");
    EXPECT_FALSE(main->Link().Connected());
    EXPECT_EQ(env.comm.CommName(), "COM2");

    env.comm.existingPorts = {1};
    std::string labelAtProbe;
    env.comm.device = [&](int, const Bytes&) { labelAtProbe = Caption("Label1"); };
    env.world.RunFor(kFirstProbeAtStart + 5);
    ASSERT_EQ(env.comm.writes.size(), 1u);
    EXPECT_EQ(env.comm.writes[0].bytes, AsBytes(settool::link::kProbeFrame));
    EXPECT_EQ(env.comm.writes[0].time, kFirstProbeAtStart);
    EXPECT_EQ(labelAtProbe, R"(Connect..\\.\COM1)");
}

TEST_F(MainFormTest, ConnectionReachesTheHeaderAndTheCompanions)
{
    env.comm.existingPorts = {3};
    receiver.Attach(env.comm);
    Start();
    const auto id = env.messaging.IdOf("ZUV - Zuvorant 2006/01 (KVR)");
    env.messaging.Deliver(id, 5, 3001);
    env.world.RunFor(5'000);

    ASSERT_TRUE(main->Link().Connected());
    EXPECT_EQ(Caption("Label1"), "Connected");
    EXPECT_EQ(Brush("Shape1"), Green);
    EXPECT_EQ(Text("Edit7"), "5");
    EXPECT_EQ(Text("Edit1"), "5");
    EXPECT_EQ(Text("Edit8"), "70");
    // Every port step forgot the companions; the connection told them.
    EXPECT_EQ(main->Companions().Count(), 0u);
    ASSERT_EQ(env.messaging.posts.size(), 1u);
    EXPECT_EQ(env.messaging.posts[0].target, 0u);
    EXPECT_EQ(env.messaging.posts[0].wParam, 3003u);
    env.messaging.Deliver(id, 6, 3001);
    EXPECT_EQ(main->Companions().Count(), 1u);
}

TEST_F(MainFormTest, ReConnectClickReleasesTheReceiverAndEndsInTheNotFoundBox)
{
    env.comm.existingPorts = {3};
    receiver.Attach(env.comm);
    Start();
    env.world.RunFor(5'000);
    ASSERT_EQ(Brush("Shape1"), Green);
    env.comm.writes.clear();

    receiver.silent = true;
    form().Click("Button5");
    ASSERT_EQ(env.comm.writes.size(), 1u);
    EXPECT_EQ(env.comm.writes[0].bytes, AsBytes(settool::link::ReleaseFrame()));
    env.world.RunFor(60'000);
    EXPECT_EQ(Written(settool::link::kind::Release).size(), 2u);
    EXPECT_EQ(Brush("Shape1"), Red);
    EXPECT_EQ(Caption("Label1"), "Disconnect");
    ASSERT_EQ(Boxes("Receiver not found"), 1u);
    EXPECT_EQ(env.dialogs.boxes[0].kind, "MessageBox");
    EXPECT_EQ(env.dialogs.boxes[0].icon, platform::BoxIcon::Error);
}

// The notification icon says what the lamp says, and on which port; its
// ReConnect is the button's.
TEST_F(MainFormTest, NotificationIconFollowsTheLampAndItsReConnectIsTheButtons)
{
    const std::string notConnected = "RF Host/Handset Setting \xE2\x80\x94 not connected";
    env.comm.existingPorts = {5};
    receiver.port = 5;
    receiver.Attach(env.comm);
    Start();
    EXPECT_FALSE(form().trayConnected);
    EXPECT_EQ(form().trayTip, notConnected);
    env.world.RunFor(5'000);
    ASSERT_EQ(Brush("Shape1"), Green);
    EXPECT_TRUE(form().trayConnected);
    EXPECT_EQ(form().trayTip, "RF Host/Handset Setting \xE2\x80\x94 connected on COM5");

    env.comm.writes.clear();
    receiver.silent = true;
    ASSERT_TRUE(form().trayReconnect);
    form().trayReconnect();
    ASSERT_EQ(env.comm.writes.size(), 1u);
    EXPECT_EQ(env.comm.writes[0].bytes, AsBytes(settool::link::ReleaseFrame()));
    env.world.RunFor(60'000);
    ASSERT_EQ(Boxes("Receiver not found"), 1u);
    EXPECT_FALSE(form().trayConnected);
    EXPECT_EQ(form().trayTip, notConnected);

    // A receiver lost while connected turns the icon back too.
    receiver.silent = false;
    form().Click("Button5");
    env.world.RunFor(10'000);
    ASSERT_TRUE(form().trayConnected);
    env.comm.Unplug();
    env.world.RunFor(100);
    EXPECT_EQ(Caption("Label1"), "Disconnect");
    EXPECT_FALSE(form().trayConnected);
    EXPECT_EQ(form().trayTip, notConnected);
}

TEST_F(MainFormTest, WhyNoReceiverWasFoundShowsOnTheStatusLineOnceTheBoxIsGone)
{
    const std::string why = "COM3: permission denied; join group dialout";
    const std::string inFull = "COM3 (/dev/ttyUSB0): permission denied: the device belongs to the dialout group, "
                               "and you are not in it; add your user to the dialout group";
    env.comm.refusedPorts = {{3, why}};
    env.comm.refusedDetails = {{3, inFull}};
    std::vector<std::string> statusWhileOpen;
    env.dialogs.whileOpen = [&](const auto&) { statusWhileOpen.push_back(Caption("Label2")); };
    receiver.Attach(env.comm);
    Start();
    env.world.RunFor(10'000);
    ASSERT_EQ(Boxes("Receiver not found"), 1u);
    EXPECT_EQ(env.dialogs.boxes[0].icon, platform::BoxIcon::Error);
    EXPECT_EQ(statusWhileOpen, (std::vector<std::string>{"  Status"}));
    EXPECT_EQ(Caption("Label2"), "  " + why);
    EXPECT_EQ(form().Get<platform::ui::fake::FakeLabel>("Label2").description, inFull);

    // Once the user can open it, the receiver is found and the reason goes.
    env.comm.refusedPorts.clear();
    env.comm.existingPorts = {3};
    form().Click("Button5");
    env.world.RunFor(10'000);
    ASSERT_EQ(Caption("Label1"), "Connected");
    EXPECT_EQ(Caption("Label2"), "  Status");
    EXPECT_EQ(form().Get<platform::ui::fake::FakeLabel>("Label2").description, "");
    EXPECT_EQ(Boxes("Receiver not found"), 1u);
}

// Each scan's end leaves its own reason on the status line, or none; once the
// receiver is found the line holds what it held before any reason.
TEST_F(MainFormTest, LaterScansAndTheConnectionPutTheStatusLineBack)
{
    const std::string first = "COM3: permission denied; join group dialout";
    const std::string second = "COM5: in use by another program";
    env.comm.refusedPorts = {{3, first}};
    env.comm.refusedDetails = {{3, first + ", then log in again"}};
    Start();
    env.world.RunFor(10'000);
    const auto& status = form().Get<platform::ui::fake::FakeLabel>("Label2");
    ASSERT_EQ(status.caption, "  " + first);
    ASSERT_NE(status.description, "");
    env.comm.refusedDetails.clear();

    struct Step {
        const char* what;
        std::map<int, std::string> refused;
        bool receiverOn3;
        std::string caption;
        std::string description;
    };
    const Step steps[] = {
        {"a scan without a reason", {}, false, "  Status", ""},
        {"a scan with a reason of its own", {{5, second}}, false, "  " + second, second},
        {"the receiver found", {}, true, "  Status", ""},
    };
    for (const auto& step : steps) {
        env.comm.refusedPorts = step.refused;
        if (step.receiverOn3) {
            env.comm.existingPorts = {3};
            receiver.handshakeDone = true;
            receiver.Attach(env.comm);
        }
        form().Click("Button5");
        env.world.RunFor(10'000);
        EXPECT_EQ(status.caption, step.caption) << step.what;
        EXPECT_EQ(status.description, step.description) << step.what;
    }
    EXPECT_EQ(Caption("Label1"), "Connected");
    EXPECT_EQ(Boxes("Receiver not found"), 3u);
}

TEST_F(MainFormTest, PortPluggedInAfterTheNotFoundBoxConnectsWithoutAClick)
{
    Start();
    env.world.RunFor(5'000);
    ASSERT_EQ(Boxes("Receiver not found"), 1u);
    env.comm.existingPorts = {4};
    receiver.port = 4;
    receiver.handshakeDone = true;
    receiver.Attach(env.comm);
    env.ports.Appear(4);
    env.world.RunFor(1'000);
    EXPECT_EQ(Caption("Label1"), "Connected");
    EXPECT_EQ(Brush("Shape1"), Green);
    EXPECT_EQ(Boxes("Receiver not found"), 1u);
    main.reset(); // the watcher outlives the window and must not call into it
    env.ports.Appear(5);
}

// The watcher outlives the window: a port that appears once the window is
// gone reaches nothing of it. The window lives in storage of the test's own,
// cleared once the window is gone, so that a report still reaching it fails
// for certain (in a child process) instead of reading freed memory unseen.
TEST_F(MainFormTest, PortAppearingAfterTheWindowIsGoneReachesNothingOfIt)
{
    EXPECT_EXIT(
        {
            alignas(TMainForm) std::byte storage[sizeof(TMainForm)];
            auto* window = new (storage) TMainForm(env.services());
            window->~TMainForm();
            std::memset(storage, 0, sizeof storage);
            env.ports.Appear(5);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(MainFormTest, CloseWaitsForTheSecondReleaseThenCloses)
{
    StartConnected();
    env.comm.writes.clear();
    form().Close();
    EXPECT_FALSE(form().closed);
    env.world.RunFor(200);
    EXPECT_TRUE(form().closed);
    EXPECT_EQ(Written(),
              (std::vector<Bytes>{AsBytes(settool::link::ReleaseFrame()), AsBytes(settool::link::ReleaseFrame())}));
    EXPECT_FALSE(env.comm.IsOpen());
}

// The window's close button pressed again while the release is on the line:
// the program still waits for the second Release.
TEST_F(MainFormTest, SecondCloseDuringTheReleaseStillWaitsForTheSecondRelease)
{
    StartConnected();
    env.comm.writes.clear();
    const auto t = env.world.Now();
    form().Close();
    env.world.RunFor(100);
    form().Close();
    EXPECT_FALSE(form().closed);
    env.world.RunFor(100);
    EXPECT_TRUE(form().closed);
    ASSERT_EQ(env.comm.writes.size(), 2u);
    EXPECT_EQ(env.comm.writes[0].bytes, AsBytes(settool::link::ReleaseFrame()));
    EXPECT_EQ(env.comm.writes[1].bytes, AsBytes(settool::link::ReleaseFrame()));
    EXPECT_EQ(env.comm.writes[1].time, t + 200);
}

// A receiver that streams key records keeps the event loop busy (every timer
// tick late); the close still ends on time, and nothing that arrives after
// it began reaches the log.
TEST_F(MainFormTest, CloseDuringAStreamEndsOnTime)
{
    StartConnected();
    env.clock.timerLagMs = 5'000;
    Stream(env.world, env.comm, 3, KeyRecordChunk({{7, 1, 1}, {8, 1, 1}}), 5, env.world.Now() + 10'000);
    env.world.RunFor(100);
    const auto& log = form().Get<FakeMemo>("Memo2");
    ASSERT_FALSE(log.lines.empty());
    const auto logged = log.lines.size();
    env.comm.writes.clear();
    form().Close();
    env.world.RunFor(205);
    EXPECT_TRUE(form().closed);
    EXPECT_EQ(Written(settool::link::kind::Release).size(), 2u);
    EXPECT_FALSE(env.comm.IsOpen());
    EXPECT_EQ(log.lines.size(), logged);
}

class KeyPressTest : public MainFormTest {
protected:
    void SetUp() override
    {
        Start();
        memo = &form().Get<FakeMemo>("Memo2");
    }
    std::string Cell(int n) { return Caption("Label" + std::to_string(n + 11)); }
    FakeMemo* memo = nullptr;
};

TEST_F(KeyPressTest, RecordsAreLoggedNewestOnTopAndTheLastOneShown)
{
    env.clock.epoch = {2026, 12, 15, 9, 30, 0, 0};
    Feed(KeyRecordChunk({{7, 0x0080, 70}, {300, 0x0003, 0x1234}}));
    ASSERT_EQ(memo->lines.size(), 2u);
    EXPECT_EQ(memo->lines[0], "300, 0003 --- 15/12/2026 09:30:00");
    EXPECT_EQ(memo->lines[1], "7, 0080 --- 15/12/2026 09:30:00");
    EXPECT_EQ(Text("Edit9"), "4660");
    EXPECT_EQ(Text("Edit10"), "300");
    EXPECT_EQ(Text("Edit6"), ""); // the last press had no key
    EXPECT_EQ(Cell(7), "7/1");

    // A full read of 170 records logs every one.
    Bytes full;
    for (int i = 0; i < 170; ++i) {
        const Bytes r = KeyRecordChunk({{i % 60, 0x0010, 1}});
        full.insert(full.end(), r.begin(), r.end());
    }
    full.resize(2048, 0);
    Feed(full);
    EXPECT_EQ(memo->lines.size(), 172u);
    EXPECT_EQ(Text("Edit10"), std::to_string(169 % 60));
}

TEST_F(KeyPressTest, EachHandsetCountsItsOwnCell)
{
    for (int h : {1, 4, 7, 7, 11, 50, 51, 0})
        Feed(KeyRecordChunk({{h, 0x0002, 1}}));
    EXPECT_EQ(Cell(1), "1/1");
    EXPECT_EQ(Cell(4), "4/1");
    EXPECT_EQ(Cell(7), "7/2");
    EXPECT_EQ(Cell(11), "11/1");
    EXPECT_EQ(Cell(50), "50/1");
    EXPECT_EQ(Brush("Shape2"), platform::ui::colors::Yellow);
    EXPECT_EQ(Brush("Shape12"), platform::ui::colors::Yellow);
    EXPECT_EQ(Brush("Shape51"), platform::ui::colors::Yellow);
    for (int n : {2, 3, 5, 6, 8, 10, 12, 49}) {
        EXPECT_EQ(Cell(n), std::to_string(n) + "/0");
        EXPECT_EQ(Brush("Shape" + std::to_string(n + 1)), platform::ui::colors::InfoBk);
    }
    EXPECT_EQ(Text("Edit6"), "  F2");
    // Counting does not depend on the Lab Test check box.
    form().Get<platform::ui::fake::FakeCheckBox>("CheckBox1").checked = true;
    Feed(KeyRecordChunk({{4, 0x8000, 1}}));
    EXPECT_EQ(Cell(4), "4/2");
    EXPECT_EQ(Text("Edit6"), ""); // key code 0 empties the display and still counts
    EXPECT_TRUE(env.messaging.posts.empty());
}

TEST_F(KeyPressTest, HiddenWindowForwardsPressesAndStillLogsThem)
{
    form().hiddenByUser = true;
    const auto vaskolin = env.messaging.AddWindow("TApplication", "Vaskolin");
    Feed(KeyRecordChunk({{12, 0x0080, 1}, {0, 0x0001, 1}}));
    ASSERT_EQ(env.messaging.posts.size(), 2u);
    EXPECT_EQ(env.messaging.posts[0].target, vaskolin);
    EXPECT_EQ(env.messaging.posts[0].wParam, 12u);
    EXPECT_EQ(env.messaging.posts[0].lParam, 'B');
    EXPECT_EQ(env.messaging.posts[1].lParam, 'C');
    EXPECT_EQ(Cell(12), "12/0");
    EXPECT_EQ(Text("Edit6"), "");
    EXPECT_EQ(memo->lines.size(), 2u);
    EXPECT_EQ(Text("Edit10"), "0");
}

TEST_F(KeyPressTest, HiddenHandsetZeroF2StartsVaskolinUnlessACompanionIsListed)
{
    form().hiddenByUser = true;
    env.shell.onExecute = [this](const std::string&, const std::string&) {
        env.messaging.AddWindow("TApplication", "Vaskolin");
    };
    Feed(KeyRecordChunk({{0, 0x0002, 1}}));
    ASSERT_EQ(env.shell.runs.size(), 1u);
    EXPECT_EQ(env.shell.runs[0].file, "/opt/settool/bin/Vaskolin.exe");
    EXPECT_TRUE(env.messaging.posts.empty()); // the press itself is not forwarded
    env.world.RunFor(2'000);
    EXPECT_EQ(env.messaging.foreground.size(), 1u);

    env.messaging.Deliver(env.messaging.IdOf("ZUV - Zuvorant 2006/01 (KVR)"), 42, 3001);
    Feed(KeyRecordChunk({{0, 0x0002, 1}}));
    EXPECT_EQ(env.shell.runs.size(), 1u);
    ASSERT_EQ(env.messaging.posts.size(), 1u);
    EXPECT_EQ(env.messaging.posts[0].lParam, 'E');
}

} // namespace
