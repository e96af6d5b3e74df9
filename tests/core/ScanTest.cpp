// Start-up, ReConnect, the scan of COM1 to COM24 and Close, in virtual time.
#include "tests/core/Fixture.h"

namespace {

using platform::ui::colors::Green;
using platform::ui::colors::Red;

// The sum is 1100 ms. ReConnect spends its two Release gaps even when no port is open yet, which
// is why they count towards the first probe.
constexpr std::uint64_t kFirstProbeAt = 500 + 200 + 200 + 200; // timer, two Release gaps, settle
// A port that opens but never answers holds the scan for 700 ms; the tests that expect a port to
// be given up early measure against this.
constexpr std::uint64_t kSilentPortMs = 200 + 500;             // settle + poll rounds

TEST_F(MainFormTest, StartShowsTheIdleWindowAndProbesCom1AfterTheTimer)
{
    Start();
    EXPECT_EQ(Caption("Label1"), "Disconnect");
    EXPECT_EQ(Text("Edit7"), "0");
    EXPECT_EQ(Text("Edit8"), "0");
    EXPECT_FALSE(main->Connected);
    EXPECT_EQ(env.comm.CommName(), "COM2");

    // The ports may be set after Start because nothing is opened until the timer fires in virtual
    // time.
    env.comm.existingPorts = {1};
    std::string labelAtProbe;
    // Called when the form writes to the port, so it catches the label as it stands at the moment
    // of the probe, before the scan moves on and changes it.
    env.comm.device = [&](int, const Bytes&) { labelAtProbe = Caption("Label1"); };
    env.world.RunFor(kFirstProbeAt + 5);
    ASSERT_FALSE(env.comm.writes.empty());
    EXPECT_EQ(env.comm.writes[0].bytes, AsBytes(wire::kProbeFrame));
    EXPECT_EQ(env.comm.writes[0].time, kFirstProbeAt);
    EXPECT_EQ(env.comm.writes[0].port, 1);
    EXPECT_EQ(labelAtProbe, R"(Connect..\\.\COM1)");
}

// COM25 exists as well, so 24 tries ending at 24 show that the scan stops at its limit and not for
// want of ports. COM5 opens on the way but stays silent and is passed over.
TEST_F(MainFormTest, ReceiverOnCom24IsFoundAndCom25NeverTried)
{
    receiver.port = 24;
    receiver.handshakeDone = true;
    receiver.Attach(env.comm);
    env.comm.existingPorts = {5, 24, 25};
    Start();
    env.world.RunFor(60'000);

    EXPECT_TRUE(main->Connected);
    EXPECT_EQ(env.comm.OpenPortNumber(), 24);
    ASSERT_EQ(env.comm.portsTried.size(), 24u);
    EXPECT_EQ(env.comm.portsTried.front(), 1);
    EXPECT_EQ(env.comm.portsTried.back(), 24);
    EXPECT_EQ(Boxes("Receiver not found"), 0u);
    EXPECT_EQ(Caption("Label1"), "Connected");
    EXPECT_EQ(Brush("Shape1"), Green);
}

// The earliest time for the box is 1100 - 200 + 2 * 700 = 2300 ms: the start of the scan, then two
// silent ports in full. The 22 absent ports are tried but get no probe.
TEST_F(MainFormTest, NoReceiverGivesOneBoxAfterAllPorts)
{
    env.comm.existingPorts = {2, 7}; // open but silent
    Start();
    env.world.RunFor(60'000);

    ASSERT_EQ(Boxes("Receiver not found"), 1u);
    const auto& box = env.dialogs.boxes.front();
    EXPECT_EQ(box.kind, "MessageBox");
    EXPECT_EQ(box.icon, platform::BoxIcon::Error);
    // Absent ports cost their settle-free failure only; the two silent ones the full poll.
    EXPECT_GE(box.time, kFirstProbeAt - 200 + 2 * kSilentPortMs);
    EXPECT_EQ(env.comm.portsTried.size(), 24u);
    EXPECT_EQ(Written(wire::kind::Probe).size(), 2u);
    EXPECT_EQ(Caption("Label1"), "Disconnect");
    EXPECT_FALSE(main->Connected);
    EXPECT_FALSE(main->AwaitingReply);
}

// The reply arrives 100 ms after the port opens, inside the 200 ms settle wait, so it is handled
// before the probe goes out. One probe is still written, and the early answer counts as the port's
// success.
TEST_F(MainFormTest, ReplyHandledInTheSettleRunStillSendsProbeAndSkipsThePoll)
{
    env.comm.existingPorts = {24};
    // A reply already on its way when the port opens is handled in the event
    // run after the settle wait.
    env.comm.onOpen = [this](int port) {
        if (port == 24)
            env.comm.Receive(InfoReplyChunk(1, 2, true), 100);
    };
    Start();
    env.world.RunFor(60'000);

    EXPECT_TRUE(main->Connected);
    EXPECT_EQ(Written(wire::kind::Probe).size(), 1u);
    EXPECT_EQ(Boxes("Receiver not found"), 0u);
    EXPECT_EQ(env.comm.OpenPortNumber(), 24);
}

TEST_F(MainFormTest, ReplyInTheLastPollRoundsOfCom24EndsConnectedWithoutABox)
{
    env.comm.existingPorts = {24};
    receiver.port = 24;
    receiver.handshakeDone = true;
    // 498 ms falls just short of the 500 ms of polling. COM24 is the last port, so if such a late
    // reply were missed, the scan would end with the box.
    receiver.replyDelayMs = 498;
    receiver.Attach(env.comm);
    Start();
    env.world.RunFor(60'000);
    EXPECT_TRUE(main->Connected);
    EXPECT_EQ(Boxes("Receiver not found"), 0u);
}

TEST_F(MainFormTest, ReConnectReleasesTheReceiverBeforeScanningAgain)
{
    env.comm.existingPorts = {3};
    receiver.Attach(env.comm);
    Start();
    env.world.RunFor(5'000);
    ASSERT_TRUE(main->Connected);
    ASSERT_EQ(Brush("Shape1"), Green);
    // Clearing the log makes the first entry below the first Release of this ReConnect.
    env.comm.writes.clear();

    receiver.silent = true; // the receiver is gone: ReConnect must not leave the lamp green
    // The click returns only when the whole scan is over, so the results can be checked without
    // running the world further.
    form().Click("Button5");
    ASSERT_GE(env.comm.writes.size(), 3u);
    EXPECT_EQ(env.comm.writes[0].bytes, AsBytes(wire::ReleaseFrame()));
    EXPECT_EQ(env.comm.writes[1].bytes, AsBytes(wire::ReleaseFrame()));
    EXPECT_EQ(env.comm.writes[1].time - env.comm.writes[0].time, 200u);
    EXPECT_EQ(env.comm.writes[0].port, 3);
    // COM3 is the only port that opens, so a full scan writes just one probe.
    EXPECT_EQ(Written(wire::kind::Probe).size(), 1u);
    EXPECT_FALSE(main->Connected);
    EXPECT_EQ(Brush("Shape1"), Red);
    EXPECT_EQ(Caption("Label1"), "Disconnect");
}

// The second click comes while COM1 is open. Exactly 24 tries and one box show that it neither
// restarted the running scan nor queued another after it.
TEST_F(MainFormTest, ReConnectDuringAScanIsIgnored)
{
    env.comm.existingPorts = {1, 2};
    Start();
    bool clicked = false;
    env.world.onTimeAdvanced.push_back([&] {
        if (!clicked && main->Scanning() && env.comm.OpenPortNumber() == 1) {
            clicked = true;
            // Posted as an event, the click arrives the way a user's would, while the scan is
            // letting events through, and not from inside the clock's own callback.
            env.world.Post([this] { form().Get<platform::ui::fake::FakeButton>("Button5").OnClick(); });
        }
    });
    env.world.RunFor(60'000);
    ASSERT_TRUE(clicked);
    EXPECT_EQ(env.comm.portsTried.size(), 24u);
    EXPECT_EQ(Boxes("Receiver not found"), 1u);
    EXPECT_EQ(Written(wire::kind::Release).size(), 0u); // nothing was open when the first ReConnect released
}

TEST_F(MainFormTest, CloseDuringAScanStopsItAndReleasesTheOpenPort)
{
    env.comm.existingPorts = {1, 2, 3};
    Start();
    // COM1's probe already satisfies the last condition, so the close is posted as soon as time
    // passes with COM2 open, which can be during its settle wait.
    env.world.onTimeAdvanced.push_back([&] {
        if (!form().closed && main->Scanning() && env.comm.OpenPortNumber() == 2 && !Written(wire::kind::Probe).empty())
            env.world.Post([this] { form().Close(); });
    });
    env.world.RunFor(60'000);

    EXPECT_TRUE(form().closed);
    EXPECT_EQ(Boxes("Receiver not found"), 0u);
    EXPECT_EQ(env.comm.portsTried, (std::vector<int>{1, 2}));
    const auto releases = Written(wire::kind::Release);
    // Moving on from the silent COM1 sends no Release; the two counted here come from closing,
    // with COM2 still open.
    ASSERT_EQ(releases.size(), 2u);
    EXPECT_EQ(env.comm.writes.back().port, 2);
    EXPECT_FALSE(env.comm.IsOpen());
}

// Closing follows the same farewell as ReConnect: two Releases 200 ms apart, then the port is
// closed. Both are out by the time Close returns.
TEST_F(MainFormTest, CloseWhenIdleSendsTwoReleasesAndStops)
{
    env.comm.existingPorts = {3};
    receiver.Attach(env.comm);
    Start();
    env.world.RunFor(5'000);
    ASSERT_TRUE(main->Connected);
    env.comm.writes.clear();
    form().Close();
    EXPECT_TRUE(form().closed);
    ASSERT_EQ(env.comm.writes.size(), 2u);
    EXPECT_EQ(env.comm.writes[0].bytes, AsBytes(wire::ReleaseFrame()));
    EXPECT_EQ(env.comm.writes[1].time - env.comm.writes[0].time, 200u);
    EXPECT_FALSE(env.comm.IsOpen());
}

TEST_F(MainFormTest, ChunksFromAStoppedPortAreNeverDispatched)
{
    env.comm.existingPorts = {3};
    receiver.Attach(env.comm);
    Start();
    env.world.RunFor(5'000);
    ASSERT_TRUE(main->Connected);
    // An acceptance in flight when ReConnect stops the port.
    env.comm.Receive(B({0xB4, 0x02, 0xB3, 0x05}), 100);
    // From here on the receiver answers no probe, so only the late acceptance could bring
    // Connected back. One box at the end shows that it did not.
    receiver.silent = true;
    form().Click("Button5");
    env.world.RunFor(60'000);
    EXPECT_FALSE(main->Connected);
    EXPECT_EQ(Boxes("Receiver not found"), 1u);
}

TEST_F(MainFormTest, LosingThePortTellsTheTruthAndStartsNoScan)
{
    env.comm.existingPorts = {3};
    receiver.Attach(env.comm);
    Start();
    env.world.RunFor(5'000);
    ASSERT_TRUE(main->Connected);
    // Kept for the comparison at the end: an unchanged count after five seconds means that losing
    // the port opened nothing again by itself.
    const auto tried = env.comm.portsTried.size();
    env.comm.Unplug();
    env.world.RunFor(5'000);
    EXPECT_FALSE(main->Connected);
    EXPECT_FALSE(main->AwaitingReply);
    EXPECT_EQ(Caption("Label1"), "Disconnect");
    EXPECT_EQ(Brush("Shape1"), Red);
    EXPECT_EQ(env.comm.portsTried.size(), tried);
}

// The loss comes while the scan awaits an answer from COM1. The form must give up that port alone,
// then go on to COM2 and finish with the usual single box.
TEST_F(MainFormTest, PortLostDuringItsProbeMovesOnToTheNextPort)
{
    env.comm.existingPorts = {1, 2};
    Start();
    bool unplugged = false;
    env.world.onTimeAdvanced.push_back([&] {
        if (!unplugged && env.comm.OpenPortNumber() == 1 && !Written(wire::kind::Probe).empty()) {
            unplugged = true;
            env.comm.Unplug();
        }
    });
    env.world.RunFor(60'000);
    ASSERT_TRUE(unplugged);
    // COM1 is given up at once rather than after the full poll.
    ASSERT_GE(env.comm.openTimes.size(), 2u);
    // A full wait on a silent port would put 700 ms between the two openings, so anything under
    // 300 proves that the poll was cut short.
    EXPECT_LT(env.comm.openTimes[1] - env.comm.openTimes[0], 300u);
    EXPECT_EQ(Boxes("Receiver not found"), 1u);
}

TEST_F(MainFormTest, ErrorInAHandlerDuringAScanGivesUpThatPortOnly)
{
    env.comm.existingPorts = {1, 2};
    // The throwing handler goes in after Start, so that it is the one in place when COM1 answers
    // the probe.
    Start();
    // A failing chunk handler during COM1's poll: that port is abandoned.
    env.comm.SetOnReceiveData([](const std::uint8_t*, std::uint16_t) { throw std::runtime_error("boom"); });
    // Only COM1 answers, 5 ms after the write. COM2 stays silent, so the error strikes once and
    // the rest of the scan runs as usual.
    env.comm.device = [this](int port, const Bytes&) {
        if (port == 1)
            env.comm.Receive(B({1, 2, 3}), 5);
    };
    env.world.RunFor(60'000);
    ASSERT_GE(env.comm.openTimes.size(), 2u);
    EXPECT_LT(env.comm.openTimes[1] - env.comm.openTimes[0], 300u);
    EXPECT_EQ(env.comm.portsTried.size(), 24u);
    // The thrown text never reaches a box during a scan; the single box is the one for a scan that
    // found nothing.
    for (const auto& box : env.dialogs.boxes)
        EXPECT_EQ(box.text, "Receiver not found");
    EXPECT_EQ(env.dialogs.boxes.size(), 1u);
}

} // namespace
