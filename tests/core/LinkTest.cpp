// The receiver link on its own, in virtual time: ReConnect, the scan of COM1
// to COM24, the handshake, the release on close and the loss of the port.
#include <optional>

#include "link/ReceiverLink.h"
#include "tests/core/Fixture.h"

namespace {

using platform::fake::FakeClock;
using platform::fake::FakeSerialPort;
using platform::fake::FakeWorld;
using Phase = settool::link::ReceiverLink::Phase;

// Release, 200 ms, Release, 200 ms, then COM1's 200 ms settle.
constexpr std::uint64_t kFirstProbeAfterReConnect = 200 + 200 + 200;
// A port that opens but stays silent costs the scan 700 ms, whereas an absent port costs nothing,
// so expected times below are sums of this value.
constexpr std::uint64_t kSilentPortMs = 200 + 500; // settle, then the poll

// What the link shows and hands on. `failIn` names a call that throws, to
// stand for a window or a companion that fails while a chunk is handled.
struct Recorder final : settool::link::LinkView, settool::link::LinkClient {
    // Only a reference to the world is kept, for the time stamps, so the world must outlive the
    // recorder.
    explicit Recorder(FakeWorld& world) : world(world) {}

    // Call comes before the store, so when this method is the one set to fail, the old text stays.
    // The time of each "Disconnect" is kept because the streaming test measures the end of a poll
    // by it.
    void ShowConnection(const std::string& text) override
    {
        Call("ShowConnection");
        connection = text;
        if (text == "Disconnect")
            disconnectAt.push_back(world.Now());
    }
    void ShowLamp(bool connected) override
    {
        Call("ShowLamp");
        lamp = connected;
    }
    void ShowHostChannel(std::uint8_t c) override
    {
        Call("ShowHostChannel");
        channel = c;
    }
    void ShowHostBank(std::uint16_t b) override
    {
        Call("ShowHostBank");
        bank = b;
    }
    void ShowStatus(const std::string& text) override
    {
        Call("ShowStatus");
        status = text;
    }
    // The long text is stored before the call that may throw, the time and the short reason after
    // it. A failing call therefore leaves an entry in notFoundInFull but none in the other two
    // lists.
    void ReceiverNotFound(const std::string& why, const std::string& inFull) override
    {
        notFoundInFull.push_back(inFull);
        Call("ReceiverNotFound");
        notFoundAt.push_back(world.Now());
        notFoundWhy.push_back(why);
    }
    void PortStepStarting() override
    {
        Call("PortStepStarting");
        ++portSteps;
    }
    void ReceiverConnected() override
    {
        Call("ReceiverConnected");
        connectedAt.push_back(world.Now());
    }
    void KeyRecordsArrived(const settool::link::KeyRecords& r) override
    {
        Call("KeyRecordsArrived");
        keyBatches.push_back(r.Count());
    }
    void ReadyToClose() override
    {
        Call("ReadyToClose");
        readyAt.push_back(world.Now());
    }

    // Every recording method passes its own name here. The match is exact, and failIn stays set
    // until a test changes it, so the named method throws on each call and not just on the first.
    void Call(const std::string& name) const
    {
        if (name == failIn)
            throw std::runtime_error(name + " failed");
    }

    FakeWorld& world;
    std::string failIn;
    std::string connection;
    // Empty until the link first reports a lamp state. This lets a test tell "never told" from
    // "told that it is off".
    std::optional<bool> lamp;
    std::optional<int> channel, bank;
    std::string status;
    int portSteps = 0;
    std::vector<std::uint64_t> notFoundAt, connectedAt, readyAt, disconnectAt;
    std::vector<std::string> notFoundWhy, notFoundInFull;
    std::vector<std::size_t> keyBatches;
};

// A link on a fake port; usable in a loop over cases as well as a fixture.
struct LinkRig {
    // The order of these members matters. The clock, port and view take the world by reference and
    // the link takes those three, so each must be built after what it uses. Destruction runs in
    // reverse, so the link goes while its port, clock and view still exist.
    FakeWorld world;
    FakeClock clock{world};
    FakeSerialPort comm{world};
    Recorder view{world};
    // The recorder is passed twice because it plays both roles, the view and the client.
    settool::link::ReceiverLink link{comm, clock, view, view};
    FakeReceiver receiver;
    std::vector<std::string> escaped; // errors that reached the main loop

    // The sink captures this rig's address, so a rig must stay where it was built. Tests that
    // expect an error to be contained by the link check that the list stays empty.
    LinkRig()
    {
        world.errorSink = [this](const std::exception& e) { escaped.push_back(e.what()); };
    }
    // A negative kind selects every frame. Otherwise the third byte of the frame is compared, and
    // a frame of two bytes or fewer never matches. The result is a copy, so it stays valid after a
    // test clears comm.writes.
    std::vector<FakeSerialPort::Written> Written(int kind = -1) const
    {
        std::vector<FakeSerialPort::Written> out;
        for (const auto& w : comm.writes)
            if (kind < 0 || (w.bytes.size() > 2 && w.bytes[2] == kind))
                out.push_back(w);
        return out;
    }
    std::vector<std::uint64_t> TimesOf(int kind) const
    {
        std::vector<std::uint64_t> out;
        for (const auto& w : Written(kind))
            out.push_back(w.time);
        return out;
    }
    // A port opened by hand, outside any scan.
    void OpenCom(int n)
    {
        comm.existingPorts.insert(n);
        comm.SetCommName("\\\\.\\COM" + std::to_string(n));
        comm.StartComm();
        world.RunFor(0); // the outcome of the open
    }
    // Hands the chunk straight to the link without going through the port, so it works with no
    // port open and with no virtual time passing.
    void Feed(const Bytes& chunk) { link.OnChunk(chunk); }
    void Stream(int port, const Bytes& chunk, unsigned everyMs, std::uint64_t untilMs)
    {
        ::Stream(world, comm, port, chunk, everyMs, untilMs);
    }
    // Connects through a full scan to a receiver that needs no handshake.
    void ConnectOn(int port)
    {
        // The receiver is set up before ReConnect, so the hooks are in place when the scan reaches
        // its port. Even 24 silent ports would need only 400 + 24 * 700 = 17,200 ms, well within
        // the 30 s run below.
        comm.existingPorts.insert(port);
        receiver.port = port;
        receiver.handshakeDone = true;
        receiver.Attach(comm);
        link.ReConnect();
        world.RunFor(30'000);
        // A fatal assertion returns from this helper only. The calling test goes on, and its own
        // checks then fail as well.
        ASSERT_EQ(link.GetPhase(), Phase::Connected);
    }
};

// Inheriting the rig lets the TEST_F bodies use its members directly, with a fresh rig for each
// test. Tests that loop over cases use plain TEST and build one rig per case instead, so no state
// passes from case to case.
class LinkTest : public ::testing::Test, protected LinkRig {};

TEST_F(LinkTest, FirstProbeGoesToCom1SixHundredMsAfterReConnect)
{
    // The port starts out named COM2, so a first probe on COM1 shows that the scan sets the name
    // itself and does not start from the current one.
    EXPECT_EQ(comm.CommName(), "COM2");
    comm.existingPorts = {1};
    std::string shownAtProbe;
    // The hook runs while the Probe is being written, so it catches the text shown at that moment
    // and not whatever is shown at the end of the run.
    comm.device = [&](int, const Bytes&) { shownAtProbe = view.connection; };
    link.ReConnect();
    EXPECT_EQ(link.GetPhase(), Phase::ReleaseGap);
    // Five milliseconds past the Probe is still well inside the 500 ms poll, so the checks below
    // see the link waiting for a reply.
    world.RunFor(kFirstProbeAfterReConnect + 5);
    ASSERT_EQ(comm.writes.size(), 1u); // nothing was open for the Release frames
    EXPECT_EQ(comm.writes[0].bytes, AsBytes(settool::link::kProbeFrame));
    EXPECT_EQ(comm.writes[0].time, kFirstProbeAfterReConnect);
    EXPECT_EQ(comm.writes[0].port, 1);
    EXPECT_EQ(shownAtProbe, R"(Connect..\\.\COM1)");
    EXPECT_EQ(view.lamp, false);
    EXPECT_EQ(link.GetPhase(), Phase::Poll);
    EXPECT_EQ(link.Port(), 1);
    EXPECT_TRUE(link.AwaitingReply());
}

TEST_F(LinkTest, ReConnectWhileConnectedReleasesTheReceiverBeforeScanningAgain)
{
    ConnectOn(3);
    // Connecting has already written a Probe. Clearing the list leaves only the frames that belong
    // to the ReConnect.
    comm.writes.clear();
    receiver.silent = true; // gone: the lamp must not stay green
    const auto t0 = world.Now();
    link.ReConnect();
    world.RunFor(30'000);

    const auto releases = Written(settool::link::kind::Release);
    ASSERT_EQ(releases.size(), 2u);
    EXPECT_EQ(releases[0].bytes, AsBytes(settool::link::ReleaseFrame()));
    EXPECT_EQ(releases[0].time, t0);
    EXPECT_EQ(releases[1].time, t0 + 200);
    EXPECT_EQ(releases[1].port, 3);
    // COM3 is probed at the same offset that COM1 would be, because COM1 and COM2 do not exist and
    // fail without any wait. It is the only Probe, since no other port can be opened.
    EXPECT_EQ(TimesOf(settool::link::kind::Probe), (std::vector<std::uint64_t>{t0 + kFirstProbeAfterReConnect}));
    EXPECT_FALSE(link.Connected());
    EXPECT_EQ(view.lamp, false);
    EXPECT_EQ(view.connection, "Disconnect");
    EXPECT_EQ(view.notFoundAt.size(), 1u);
}

TEST_F(LinkTest, ReceiverOnCom24IsFoundAndCom25NeverTried)
{
    // COM5 opens but stays silent, so the scan has to get past it. COM25 exists but lies beyond
    // the scan's last port.
    comm.existingPorts = {5, 25};
    ConnectOn(24);
    EXPECT_TRUE(link.Connected());
    EXPECT_EQ(link.Port(), 24);
    EXPECT_EQ(comm.OpenPortNumber(), 24);
    // portsTried counts attempts, including those on absent ports, so a full scan gives 24 entries
    // although just two ports in the range exist.
    ASSERT_EQ(comm.portsTried.size(), 24u);
    EXPECT_EQ(comm.portsTried.front(), 1);
    EXPECT_EQ(comm.portsTried.back(), 24);
    EXPECT_EQ(view.portSteps, 24);
    EXPECT_TRUE(view.notFoundAt.empty());
    EXPECT_EQ(view.connection, "Connected");
    EXPECT_EQ(view.lamp, true);
    EXPECT_EQ(view.connectedAt.size(), 1u);
    EXPECT_EQ(view.channel, 5);
    EXPECT_EQ(view.bank, 70);
}

TEST_F(LinkTest, NoReceiverGivesOneNotFoundOnceEveryPortWasTried)
{
    comm.existingPorts = {2, 7}; // open but silent
    link.ReConnect();
    world.RunFor(60'000);

    // Absent ports fail at once; the two silent ones take their settle and poll.
    EXPECT_EQ(view.notFoundAt, (std::vector<std::uint64_t>{400 + 2 * kSilentPortMs}));
    EXPECT_EQ(comm.portsTried.size(), 24u);
    // COM2 opens at 400 and is probed at 600 after its settle. Its poll ends at 1100, COM7 opens
    // then and is probed at 1300, and the scan gives up at 1800.
    EXPECT_EQ(TimesOf(settool::link::kind::Probe), (std::vector<std::uint64_t>{600, 1300}));
    EXPECT_EQ(link.GetPhase(), Phase::NotFound);
    EXPECT_EQ(view.connection, "Disconnect");
    EXPECT_FALSE(link.Connected());
    EXPECT_FALSE(link.AwaitingReply());

    // A later ReConnect scans again.
    link.ReConnect();
    world.RunFor(60'000);
    // The second scan starts from COM1 again and tries 24 more ports, with a second report at its
    // end.
    EXPECT_EQ(comm.portsTried.size(), 48u);
    EXPECT_EQ(view.notFoundAt.size(), 2u);
}

TEST_F(LinkTest, NotFoundNamesTheFirstPortThatExistsButWasRefused)
{
    const std::string busy = "COM9: the port is in use by another program; close it";
    // COM9 and COM12 both give a reason. The scan meets COM9 first, and the later refusal must not
    // replace its text.
    comm.refusedPorts = {{4, ""}, {9, busy}, {12, "COM12: permission denied; add your user to the dialout group"}};
    link.ReConnect();
    world.RunFor(60'000);
    EXPECT_EQ(view.notFoundWhy, (std::vector<std::string>{busy}));

    // Each scan tells its own story; a probe of a port that appears tells none.
    comm.refusedPorts.clear();
    link.ReConnect();
    world.RunFor(60'000);
    comm.refusedPorts = {{15, busy}};
    link.OnPortAppeared(15);
    world.RunFor(5'000);
    // Two entries for two scans: the refused probe of COM15 adds none, although it gives a reason.
    // The second scan must not repeat the reason kept from the first.
    EXPECT_EQ(view.notFoundWhy, (std::vector<std::string>{busy, ""}));
    // The probe of an appeared port ends in Idle. NotFound is the end of a full scan.
    EXPECT_EQ(link.GetPhase(), Phase::Idle);
}

// Opens run in the background. A slow one delays its port's settle; one
// that hangs (a folder or adapter that stopped answering) is given up after
// a second, counts as a refused port, and the scan goes on.
TEST(ReceiverLink, PortWhoseOpenHangsIsGivenUpAfterASecondAndTheScanGoesOn)
{
    struct Case {
        const char* what;
        bool receiverOn5;
        std::vector<std::uint64_t> probes;
        std::vector<std::string> notFoundWhy;
    };
    const std::string hung = "COM3: did not open within 1 s";
    // COM3 starts opening at 400 ms and is given up at 1400; COM5's open
    // takes 300 ms, so its settle ends at 1900.
    const Case cases[] = {
        {"a receiver behind the slow port", true, {1900}, {}},
        {"no receiver", false, {1900}, {hung}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LinkRig rig;
        rig.comm.existingPorts = {3, 5};
        rig.comm.stalledPorts = {3};
        // COM5 takes 300 ms, below the limit of one second, so it is slow but not given up.
        rig.comm.openDelayMs = {{5, 300}};
        if (c.receiverOn5) {
            rig.receiver.port = 5;
            rig.receiver.handshakeDone = true;
            rig.receiver.Attach(rig.comm);
        }
        rig.link.ReConnect();
        rig.world.RunFor(30'000);
        // In numbers: COM3 is tried from 400 to 1400, COM4 is absent and costs nothing, COM5 is
        // open at 1700 and settles until 1900. The Probe time is the same whether or not a
        // receiver answers it.
        EXPECT_EQ(rig.TimesOf(settool::link::kind::Probe), c.probes);
        // Just COM3's open is abandoned. A second one here would mean that the limit also hit the
        // slow COM5.
        EXPECT_EQ(rig.comm.abandonedOpens, 1);
        EXPECT_EQ(rig.view.notFoundWhy, c.notFoundWhy);
        if (!c.notFoundWhy.empty()) {
            // The long text carries advice that the short reason lacks, so it is searched for a
            // phrase and not compared whole.
            EXPECT_NE(rig.view.notFoundInFull.at(0).find("does not answer"), std::string::npos);
        }
        EXPECT_EQ(rig.link.GetPhase(), c.receiverOn5 ? Phase::Connected : Phase::NotFound);
        // After a scan that found nothing the link names no port, which it reports as 0.
        EXPECT_EQ(rig.link.Port(), c.receiverOn5 ? 5 : 0);
    }
}

TEST_F(LinkTest, ReplyDuringTheSettleStillSendsTheProbeAndEndsTheScan)
{
    comm.existingPorts = {3, 4};
    // COM3 opens at 400, so the reply arrives at 500, while the settle still runs until 600 and no
    // Probe has been sent.
    comm.onOpen = [this](int port) {
        if (port == 3)
            comm.Receive(InfoReplyChunk(1, 2, true), 100);
    };
    link.ReConnect();
    world.RunFor(60'000);

    EXPECT_EQ(link.GetPhase(), Phase::Connected);
    // The early reply neither brings the Probe forward nor cancels it: it still goes out when the
    // settle ends.
    EXPECT_EQ(TimesOf(settool::link::kind::Probe), (std::vector<std::uint64_t>{600}));
    // COM4 exists too, but a receiver found on COM3 must stop the scan before it gets there.
    EXPECT_EQ(comm.portsTried, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(link.Port(), 3);
    EXPECT_TRUE(view.notFoundAt.empty());
}

TEST(ReceiverLink, ReplyNearTheEndOfCom24sPollConnectsEvenAfterNotFound)
{
    struct Case {
        unsigned replyDelayMs;
        std::size_t notFound;
    };
    // The poll lasts 500 ms after the Probe; the receiver left on COM24 is
    // still taken up after the scan has given up.
    for (const Case c : {Case{499, 0}, Case{501, 1}}) {
        LinkRig rig;
        // At 499 ms the reply beats the end of the poll and no report is made. At 501 ms the
        // report comes first and the connection follows it. ConnectOn asserts the connection in
        // both cases.
        rig.receiver.replyDelayMs = c.replyDelayMs;
        rig.ConnectOn(24);
        EXPECT_TRUE(rig.link.Connected()) << c.replyDelayMs;
        EXPECT_EQ(rig.link.Port(), 24) << c.replyDelayMs;
        EXPECT_EQ(rig.view.notFoundAt.size(), c.notFound) << c.replyDelayMs;
        EXPECT_EQ(rig.view.connection, "Connected") << c.replyDelayMs;
    }
}

TEST_F(LinkTest, HandshakeAnswersTheChallengeAndOnlyTheAcceptanceLightsTheLamp)
{
    comm.existingPorts = {2, 3};
    // handshakeDone is left as it is, so this receiver asks for the handshake. COM2 exists as well
    // but nobody answers there.
    receiver.Attach(comm);
    std::optional<bool> lampAtAnswer;
    // Attach has put the receiver's own hook here. It has to be copied before the next statement
    // replaces it, so that the wrapper can note the lamp and then pass the frame on to the
    // receiver.
    auto device = comm.device;
    comm.device = [&](int port, const Bytes& block) {
        // The third byte of a frame is its kind, the same position that Written tests. The lamp is
        // read before the receiver sees the Answer, and so before it can accept.
        if (block[2] == settool::link::kind::Answer)
            lampAtAnswer = view.lamp;
        device(port, block);
    };
    link.ReConnect();
    world.RunFor(10'000);

    const auto w = Written();
    ASSERT_EQ(w.size(), 4u); // Probe on COM2; Probe, AuthStart, Answer on COM3
    EXPECT_EQ(w[1].bytes, AsBytes(settool::link::kProbeFrame));
    EXPECT_EQ(w[2].bytes, AsBytes(settool::link::kAuthStartFrame));
    // The receiver's challenge is answered with the default mix, as no SetAnswerMix call was made.
    EXPECT_EQ(w[3].bytes, settool::link::AnswerFrame(settool::link::AnswerChallenge(receiver.challenge)));
    EXPECT_EQ(lampAtAnswer, false); // nothing claims a connection before the acceptance
    EXPECT_EQ(view.lamp, true);
    EXPECT_EQ(view.connection, "Connected");
    EXPECT_EQ(view.connectedAt.size(), 1u);
    EXPECT_EQ(view.channel, 5);
    EXPECT_EQ(view.bank, 70);
    EXPECT_TRUE(view.notFoundAt.empty());
}

TEST_F(LinkTest, RepliesOutsideAScanAreHandledAsWell)
{
    // Frames written with no port open leave no trace in comm.writes, so the port must be open for
    // the AuthStart and Answer frames to be counted.
    OpenCom(3);
    // The last argument says whether the handshake is already done. With false, the link has to
    // start it.
    const Bytes info = InfoReplyChunk(9, 0x0123, false);
    Feed(info);
    EXPECT_TRUE(link.Connected());
    EXPECT_FALSE(link.AwaitingReply());
    EXPECT_EQ(view.channel, 9);
    // The bank is a 16-bit number: 0x0123 is 256 + 35 = 291.
    EXPECT_EQ(view.bank, 291);
    // Nothing claims a connection before the receiver has accepted us.
    EXPECT_EQ(view.lamp, std::nullopt);
    EXPECT_EQ(view.connection, "");
    EXPECT_TRUE(view.connectedAt.empty());
    Feed(info);
    // Each info reply that asks for the handshake starts it anew, so the same chunk fed twice
    // gives two AuthStart frames.
    EXPECT_EQ(Written(settool::link::kind::AuthStart).size(), 2u);

    // The answer uses the mix set for this receiver; a second frame in the
    // same chunk is not looked at.
    const std::array<std::uint8_t, 10> challenge{0x10, 0x22, 0x35, 0x47, 0x59, 0x6B, 0x7D, 0x8F, 0x91, 0xA3};
    const settool::link::AnswerMix mix{3, 11, 200};
    // The mix must be set before the challenge arrives, since the Answer is written while that
    // chunk is handled.
    link.SetAnswerMix(mix);
    // The acceptance is glued to the end of the challenge. The Answer must go out, but the
    // acceptance behind it must not connect; the same acceptance fed as its own chunk further down
    // does.
    Bytes chunk = ChallengeChunk(challenge);
    chunk.insert(chunk.end(), kAcceptanceChunk.begin(), kAcceptanceChunk.end());
    Feed(chunk);
    ASSERT_EQ(Written(settool::link::kind::Answer).size(), 1u);
    EXPECT_EQ(Written(settool::link::kind::Answer)[0].bytes,
              settool::link::AnswerFrame(settool::link::AnswerChallenge(challenge, mix)));
    EXPECT_TRUE(view.connectedAt.empty());

    Feed(kAcceptanceChunk);
    EXPECT_EQ(view.lamp, true);
    EXPECT_EQ(view.connection, "Connected");
    EXPECT_EQ(view.connectedAt.size(), 1u);
}

TEST_F(LinkTest, ReceiverWithoutHandshakeConnectsOnItsInfoReply)
{
    OpenCom(3);
    Feed(InfoReplyChunk(3, 70, true));
    EXPECT_TRUE(link.Connected());
    EXPECT_EQ(link.GetPhase(), Phase::Connected);
    EXPECT_EQ(view.lamp, true);
    EXPECT_EQ(view.connection, "Connected");
    EXPECT_EQ(view.connectedAt.size(), 1u);
    // Nothing is written at all: a receiver that reports the handshake as done gets no AuthStart,
    // and a reply outside a scan causes no Probe.
    EXPECT_TRUE(Written().empty());
}

TEST_F(LinkTest, AcknowledgementsGiveTheirStatusLine)
{
    struct Case {
        Bytes chunk;
        const char* status;
    };
    // The bank is read high byte first, so 0x00 0x46 gives 70. The second chunk ends right after
    // the bank and must still be accepted, and its value 65535 is the largest that fits.
    const Case cases[] = {
        {B({0xB4, 0x04, 0xE1, 0x00, 0x46, 0x00}), "  Set Host Bank: 70"},
        {B({0xB4, 0x04, 0xE1, 0xFF, 0xFF}), "  Set Host Bank: 65535"},
        {B({0xB4, 0x03, 0xD1, 0x09, 0x00}), "  Set Host Channel: 9"},
        {B({0xB4, 0x02, 0x51, 0x00}), "  Success for setting Handset Channel"},
        {B({0xB4, 0x02, 0x61, 0x00}), "  Success for setting Handset Bank"},
    };
    for (const auto& c : cases) {
        Feed(c.chunk);
        EXPECT_EQ(view.status, c.status);
    }
    // The bank and channel acknowledgements also update the displayed numbers, and the last bank
    // wins over the earlier 70. The handset acknowledgements after them leave both numbers alone.
    EXPECT_EQ(view.bank, 65535);
    EXPECT_EQ(view.channel, 9);
    // An acknowledgement is not taken as proof of a connection.
    EXPECT_FALSE(link.Connected());
}

TEST_F(LinkTest, ChunksThatDecodeToNothingChangeNothing)
{
    // The port is open so that a frame sent by mistake in response to one of these chunks would be
    // recorded.
    OpenCom(3);
    Bytes partialRecord = KeyRecordChunk({{1, 1, 1}});
    // One byte short of a whole record, so nothing may be handed on, not even a batch with a count
    // of zero.
    partialRecord.pop_back();
    const Bytes chunks[] = {
        InfoReplyChunk(1, 1, true, 20),
        B({0xB4, 0x04, 0xE1, 0x00}),
        B({0xB4, 0x03, 0xD1}),
        B({0xB4, 0x0B, 0xB1, 1, 2, 3}),
        B({0x00, 0x02, 0xB3}),
        B({0xB4}),
        B({}),
        partialRecord,
    };
    for (const auto& c : chunks)
        Feed(c);
    EXPECT_FALSE(link.Connected());
    EXPECT_EQ(link.GetPhase(), Phase::Idle);
    EXPECT_EQ(view.channel, std::nullopt);
    EXPECT_EQ(view.bank, std::nullopt);
    EXPECT_EQ(view.status, "");
    EXPECT_TRUE(view.keyBatches.empty());
    EXPECT_TRUE(Written().empty());
}

TEST_F(LinkTest, KeyRecordsAreHandedOnWhole)
{
    Feed(KeyRecordChunk({{1, 1, 1}, {2, 1, 1}, {3, 1, 1}}));
    // Three records in one chunk arrive as a single call with a count of 3, not as three calls. No
    // port and no connection are needed for this.
    EXPECT_EQ(view.keyBatches, (std::vector<std::size_t>{3}));
}

TEST(ReceiverLink, RepliesWhileTheReceiverIsLetGoAreIgnored)
{
    const std::pair<const char*, Bytes> replies[] = {
        {"acceptance", kAcceptanceChunk},
        {"info reply", InfoReplyChunk(1, 2, true)},
        {"info reply asking for the handshake", InfoReplyChunk(1, 2, false)},
        {"challenge", ChallengeChunk({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})},
    };
    for (const auto& [what, reply] : replies) {
        // In flight when ReConnect starts the release, and when closing.
        for (bool closing : {false, true}) {
            LinkRig rig;
            rig.ConnectOn(3);
            // The receiver itself stops answering, so the reply injected below is the only one
            // that can reach the link.
            rig.receiver.silent = true;
            rig.comm.writes.clear();
            // ConnectOn has already recorded one connection, which would hide the result checked
            // below.
            rig.view.connectedAt.clear();
            // The reply lands 100 ms after the first Release, halfway through the 200 ms gap
            // before the second.
            rig.comm.Receive(reply, 100);
            // RequestClose returns a value and is cast to void, so that both branches of the
            // conditional have the same type.
            closing ? void(rig.link.RequestClose()) : rig.link.ReConnect();
            rig.world.RunFor(30'000);
            const std::string c = std::string(what) + (closing ? ", closing" : ", ReConnect");
            EXPECT_TRUE(rig.view.connectedAt.empty()) << c;
            EXPECT_TRUE(rig.Written(settool::link::kind::AuthStart).empty()) << c;
            EXPECT_TRUE(rig.Written(settool::link::kind::Answer).empty()) << c;
            EXPECT_EQ(rig.link.GetPhase(), closing ? Phase::Closed : Phase::NotFound) << c;
        }
    }
}

TEST_F(LinkTest, ReConnectDuringAScanIsIgnored)
{
    comm.existingPorts = {1, 2};
    link.ReConnect();
    // The release lasts until 400, COM1 settles until 600 and is polled until 1100, so these times
    // hit three different phases.
    for (std::uint64_t at : {100, 500, 700}) { // releasing, COM1's settle, COM1's poll
        world.RunUntil(at);
        link.ReConnect();
    }
    world.RunFor(60'000);
    // A scan that was restarted or queued would have tried more than 24 ports and reported more
    // than once.
    EXPECT_EQ(comm.portsTried.size(), 24u);
    EXPECT_EQ(view.notFoundAt.size(), 1u);
    EXPECT_TRUE(Written(settool::link::kind::Release).empty()); // COM1 would have heard one
}

TEST(ReceiverLink, CloseSendsTwoReleasesAndProbesNoFurther)
{
    struct Case {
        const char* what;
        std::uint64_t at;
        int releasedOn; // 0: no port open
        std::vector<int> portsTried;
        // The default lets the cases without a hanging port leave this field out.
        std::set<int> stalled = {}; // ports whose open never finishes
    };
    // COM1 and COM2 are silent, the receiver answers on COM3 at 2020 ms.
    const Case cases[] = {
        {"while releasing", 100, 0, {}},
        {"in COM1's settle", 500, 1, {1}},
        {"in COM2's poll", 1350, 2, {1, 2}},
        {"while connected", 5000, 3, {1, 2, 3}},
        {"while COM2's open hangs", 1350, 0, {1, 2}, {2}},
    };
    // COM1 is probed at 600 and COM2 at 1300, each followed by a 500 ms poll, so 1350 falls into
    // COM2's poll. In the last case COM2's open starts at 1100 and would be given up only at 2100,
    // so the close comes while it is still under way.
    for (const auto& c : cases) {
        LinkRig rig;
        rig.comm.existingPorts = {1, 2, 3};
        rig.comm.stalledPorts = c.stalled;
        rig.receiver.handshakeDone = true;
        rig.receiver.Attach(rig.comm);
        rig.link.ReConnect();
        rig.world.RunUntil(c.at);
        // False means that the close has begun but is not finished, and the caller has to wait for
        // ReadyToClose. The same call at the end of the loop returns true, once the link is
        // closed.
        EXPECT_FALSE(rig.link.RequestClose()) << c.what;
        EXPECT_EQ(rig.link.GetPhase(), Phase::CloseGap) << c.what;
        rig.link.ReConnect(); // ignored once closing
        rig.world.RunFor(60'000);

        // ReadyToClose comes exactly once, 200 ms after the request, even when no port is open to
        // take the Release frames.
        EXPECT_EQ(rig.view.readyAt, (std::vector<std::uint64_t>{c.at + 200})) << c.what;
        const auto releases = rig.Written(settool::link::kind::Release);
        if (c.releasedOn) {
            ASSERT_EQ(releases.size(), 2u) << c.what;
            EXPECT_EQ(releases[0].time, c.at) << c.what;
            EXPECT_EQ(releases[1].time, c.at + 200) << c.what;
            EXPECT_EQ(releases[1].port, c.releasedOn) << c.what;
        } else {
            EXPECT_TRUE(releases.empty()) << c.what;
        }
        // A Probe at or after the request would mean that the scan went on behind the close.
        for (const auto t : rig.TimesOf(settool::link::kind::Probe))
            EXPECT_LT(t, c.at) << c.what;
        EXPECT_EQ(rig.comm.portsTried, c.portsTried) << c.what;
        EXPECT_FALSE(rig.comm.IsOpen()) << c.what;
        EXPECT_FALSE(rig.comm.Opening()) << c.what;
        EXPECT_TRUE(rig.view.notFoundAt.empty()) << c.what;
        EXPECT_EQ(rig.link.GetPhase(), Phase::Closed) << c.what;
        EXPECT_TRUE(rig.link.RequestClose()) << c.what;
    }
}

TEST_F(LinkTest, LosingThePortWhileConnectedTellsTheTruthAndStartsNoScan)
{
    ConnectOn(3);
    // The scan that connected has left entries behind, so the check below compares against this
    // count and not against zero.
    const auto tried = comm.portsTried.size();
    comm.Unplug();
    world.RunFor(5'000);
    EXPECT_FALSE(link.Connected());
    EXPECT_FALSE(link.AwaitingReply());
    EXPECT_EQ(link.GetPhase(), Phase::Idle);
    EXPECT_EQ(view.connection, "Disconnect");
    EXPECT_EQ(view.lamp, false);
    EXPECT_EQ(comm.portsTried.size(), tried);

    // The operator's ReConnect finds it again.
    link.ReConnect();
    world.RunFor(30'000);
    EXPECT_TRUE(link.Connected());
}

// A receiver unplugged between the two Releases: the release still ends in
// the scan, and the close in ReadyToClose.
TEST(ReceiverLink, PortLostBetweenTheTwoReleasesStillEndsTheReleaseOrTheClose)
{
    for (const bool closing : {false, true}) {
        const char* what = closing ? "closing" : "ReConnect";
        LinkRig rig;
        rig.ConnectOn(3);
        rig.receiver.silent = true;
        const auto tried = rig.comm.portsTried.size();
        const auto t = rig.world.Now();
        closing ? void(rig.link.RequestClose()) : rig.link.ReConnect();
        // The loss falls between the first Release at t and the second, due at t + 200.
        rig.comm.Unplug(100);
        rig.world.RunFor(60'000);
        // Losing the port neither shortens nor cancels the gap: the close still reports at t +
        // 200, and a ReConnect never reports that it is ready to close.
        EXPECT_EQ(rig.view.readyAt, closing ? std::vector<std::uint64_t>{t + 200} : std::vector<std::uint64_t>{})
            << what;
        // The ReConnect goes on to a full scan of 24 ports, while the close must not open
        // anything.
        EXPECT_EQ(rig.comm.portsTried.size(), tried + (closing ? 0 : 24)) << what;
        EXPECT_EQ(rig.link.GetPhase(), closing ? Phase::Closed : Phase::NotFound) << what;
    }
}

TEST_F(LinkTest, SecondReleaseOfAReConnectLetsThePortGoBeforeTheScan)
{
    ConnectOn(3);
    receiver.silent = true;
    const auto t0 = world.Now();
    link.ReConnect();
    // Events due exactly at the end time are run too, so the second Release has been sent when the
    // checks begin.
    world.RunUntil(t0 + 200);
    ASSERT_EQ(TimesOf(settool::link::kind::Release), (std::vector<std::uint64_t>{t0, t0 + 200}));
    // The port is closed together with the second Release and a further 200 ms pass before the
    // scan opens COM1, so the old port is no longer held during that wait.
    EXPECT_EQ(link.GetPhase(), Phase::ReleaseSettle);
    EXPECT_FALSE(comm.IsOpen());
    EXPECT_EQ(link.Port(), 0);
}

TEST_F(LinkTest, PortLostDuringItsProbeMovesOnToTheNextPortAtOnce)
{
    comm.existingPorts = {1, 2};
    comm.device = [this](int port, const Bytes&) {
        if (port == 1)
            comm.Unplug(50);
    };
    link.ReConnect();
    world.RunFor(60'000);
    ASSERT_EQ(comm.openTimes.size(), 2u);
    // COM1 is probed at 600 and lost at 650, and COM2 opens at 650. Waiting out the poll would
    // have delayed it until 1100.
    EXPECT_EQ(comm.openTimes[1], kFirstProbeAfterReConnect + 50);
    EXPECT_EQ(view.notFoundAt.size(), 1u);
}

TEST(ReceiverLink, FailureWhileHandlingAProbedPortsChunkFailsThatPortOnly)
{
    struct Case {
        const char* what;
        Bytes chunk;
        unsigned afterOpenMs; // the settle ends 200 ms after the port opens
        const char* failIn;
    };
    const Case cases[] = {
        {"key records in the poll", KeyRecordChunk({{1, 1, 1}}), 250, "KeyRecordsArrived"},
        {"info reply in the settle", InfoReplyChunk(1, 2, false), 100, "ShowHostChannel"},
        {"info reply in the poll", InfoReplyChunk(1, 2, true), 250, "ReceiverConnected"},
    };
    for (const auto& c : cases) {
        LinkRig rig;
        rig.comm.existingPorts = {1, 2};
        // Set before the scan starts and never cleared. Just COM1 receives a chunk, so the failure
        // can occur only while that port is handled.
        rig.view.failIn = c.failIn;
        rig.comm.onOpen = [&](int port) {
            if (port == 1)
                rig.comm.Receive(c.chunk, c.afterOpenMs);
        };
        rig.link.ReConnect();
        rig.world.RunFor(60'000);
        // The link catches the error itself. One that got past it would end up in this list.
        EXPECT_TRUE(rig.escaped.empty()) << c.what;
        ASSERT_EQ(rig.comm.openTimes.size(), 2u) << c.what;
        // COM1 opens at 400. A failure 100 ms later, in the settle, opens COM2 at 500; one 250 ms
        // later, in the poll, opens it at 650. Neither case waits for the rest of COM1's time.
        EXPECT_EQ(rig.comm.openTimes[1], rig.comm.openTimes[0] + c.afterOpenMs) << c.what;
        EXPECT_EQ(rig.comm.portsTried.size(), 24u) << c.what;
        EXPECT_EQ(rig.view.notFoundAt.size(), 1u) << c.what;
        EXPECT_FALSE(rig.link.Connected()) << c.what;
    }
}

// ---- deadlines while a device streams ----

// A stream of chunks may keep the timers waiting (here: every tick 5 s late);
// the link's waits still end by the clock, at the first chunk after their time.
constexpr unsigned kStreamEveryMs = 5;
// The zero lag runs the same checks with punctual timers, so the limits hold with and without the
// delay.
const unsigned kTimerLags[] = {0, 5'000};

// Joins 170 single-record chunks into one large chunk, so the link is given a lot of work every 5
// ms.
Bytes StreamChunk()
{
    Bytes chunk;
    for (int i = 0; i < 170; ++i) {
        const Bytes r = KeyRecordChunk({{7, 1, 1}});
        chunk.insert(chunk.end(), r.begin(), r.end());
    }
    return chunk;
}

TEST(ReceiverLink, StrangerThatStreamsIsLetGoWhenItsPollEnds)
{
    for (const unsigned lag : kTimerLags) {
        LinkRig rig;
        rig.clock.timerLagMs = lag;
        rig.comm.existingPorts = {6};
        // The stream starts with the open and lasts 3 s, far longer than the 700 ms of settle and
        // poll, so there is always a next chunk to end an overdue wait.
        rig.comm.onOpen = [&](int port) { rig.Stream(port, StreamChunk(), kStreamEveryMs, rig.world.Now() + 3'000); };
        rig.link.OnPortAppeared(6);
        rig.world.RunFor(20'000);

        ASSERT_EQ(rig.comm.openTimes.size(), 1u) << lag;
        const auto opened = rig.comm.openTimes[0];
        const auto probes = rig.TimesOf(settool::link::kind::Probe);
        ASSERT_EQ(probes.size(), 1u) << lag;
        EXPECT_GE(probes[0], opened + 200) << lag;
        // When the timer is late, the wait ends at the first chunk after its time, so it can
        // overrun by one stream interval at most: the Probe goes out between 200 and 205 ms after
        // the open.
        EXPECT_LE(probes[0], opened + 200 + kStreamEveryMs) << lag;
        ASSERT_EQ(rig.view.disconnectAt.size(), 1u) << lag;
        // The poll is counted from the Probe actually sent, not from the time it was due, so a
        // late Probe does not shorten the wait for a reply.
        EXPECT_GE(rig.view.disconnectAt[0], probes[0] + 500) << lag;
        EXPECT_LE(rig.view.disconnectAt[0], probes[0] + 500 + kStreamEveryMs) << lag;
        EXPECT_FALSE(rig.comm.IsOpen()) << lag;
        EXPECT_EQ(rig.link.GetPhase(), Phase::Idle) << lag;
        EXPECT_FALSE(rig.view.keyBatches.empty()) << lag; // its records were logged meanwhile
        EXPECT_TRUE(rig.escaped.empty()) << lag;
    }
}

TEST(ReceiverLink, CloseAndReConnectKeepTheirGapsWhileTheReceiverStreams)
{
    for (const unsigned lag : kTimerLags) {
        for (const bool closing : {true, false}) {
            const std::string c = std::to_string(lag) + (closing ? " ms late, closing" : " ms late, ReConnect");
            LinkRig rig;
            rig.ConnectOn(3);
            // Set after connecting, so that the scan inside ConnectOn still runs with punctual
            // timers.
            rig.clock.timerLagMs = lag;
            rig.receiver.silent = true;
            rig.comm.writes.clear();
            const auto t0 = rig.world.Now();
            rig.Stream(3, StreamChunk(), kStreamEveryMs, t0 + 10'000);
            // Lets the stream get under way before the request, so that the batches counted next
            // prove the link was receiving.
            rig.world.RunFor(100);
            const auto batches = rig.view.keyBatches.size();
            ASSERT_GT(batches, 0u) << c;
            const auto t = rig.world.Now();
            closing ? void(rig.link.RequestClose()) : rig.link.ReConnect();
            // One second covers the 200 ms gap but not a tick that is 5 s late. With the lag, the
            // second Release can therefore come only from an incoming chunk.
            rig.world.RunUntil(t + 1'000);

            const auto releases = rig.TimesOf(settool::link::kind::Release);
            ASSERT_EQ(releases.size(), 2u) << c;
            EXPECT_EQ(releases[0], t) << c;
            EXPECT_GE(releases[1], t + 200) << c;
            EXPECT_LE(releases[1], t + 200 + kStreamEveryMs) << c;
            if (closing) {
                ASSERT_EQ(rig.view.readyAt.size(), 1u) << c;
                // The end of the close is reported at the same moment as the second Release, with
                // no further wait.
                EXPECT_EQ(rig.view.readyAt[0], releases[1]) << c;
                EXPECT_FALSE(rig.comm.IsOpen()) << c;
                EXPECT_TRUE(rig.link.RequestClose()) << c;
                // Nothing that came in after the close began was passed on.
                EXPECT_EQ(rig.view.keyBatches.size(), batches) << c;
            } else if (lag == 0) {
                // The port is closed with the second Release: the stream ends
                // there and the scan's own waits follow on time.
                EXPECT_EQ(rig.TimesOf(settool::link::kind::Probe), (std::vector<std::uint64_t>{releases[1] + 400}))
                    << c;
            }
        }
    }
}

// ---- ports that appear (plug and play) ----

TEST_F(LinkTest, PortAppearingWhileIdleIsProbedLikeAScanStepAndConnects)
{
    comm.existingPorts = {5};
    receiver.port = 5;
    receiver.Attach(comm); // needs the handshake
    link.OnPortAppeared(5);
    // The port is only noted at first and not opened yet, so that others reported at the same
    // moment can still join it.
    EXPECT_EQ(link.GetPhase(), Phase::Gather);
    // Runs what is due now without moving the clock, which ends the gathering and starts the open.
    world.RunFor(0);
    EXPECT_EQ(view.connection, R"(Connect..\\.\COM5)");
    world.RunFor(5'000);

    EXPECT_EQ(TimesOf(settool::link::kind::Probe), (std::vector<std::uint64_t>{200})); // after the settle
    EXPECT_EQ(Written(settool::link::kind::Answer).size(), 1u);
    EXPECT_EQ(link.GetPhase(), Phase::Connected);
    EXPECT_EQ(link.Port(), 5);
    EXPECT_EQ(view.connection, "Connected");
    EXPECT_EQ(view.lamp, true);
    EXPECT_EQ(view.connectedAt.size(), 1u);
    // Nobody asked for a scan: the companions are not forgotten.
    EXPECT_EQ(view.portSteps, 0);
}

TEST_F(LinkTest, SilentAppearedPortIsClosedAgainWithoutABox)
{
    comm.existingPorts = {6};
    link.OnPortAppeared(6);
    world.RunFor(5'000);
    EXPECT_EQ(TimesOf(settool::link::kind::Probe).size(), 1u);
    EXPECT_EQ(view.connection, "Disconnect");
    EXPECT_FALSE(comm.IsOpen());
    // Only a full scan reports that no receiver was found. A silent port that merely appeared is
    // dropped without a message.
    EXPECT_TRUE(view.notFoundAt.empty());
    EXPECT_EQ(link.GetPhase(), Phase::Idle);
    EXPECT_FALSE(link.AwaitingReply());
}

TEST_F(LinkTest, PortsAppearingTogetherAreProbedInComOrderUntilOneAnswers)
{
    // COM4 vanished before its turn; COM5 is silent; COM7 answers; COM9 is never needed.
    comm.existingPorts = {5, 7, 9};
    receiver.port = 7;
    receiver.handshakeDone = true;
    receiver.Attach(comm);
    // Reported out of order and before the world runs again, so the link has to sort them itself.
    for (int n : {9, 7, 4, 5})
        link.OnPortAppeared(n);
    world.RunFor(10'000);

    EXPECT_EQ(comm.portsTried, (std::vector<int>{4, 5, 7}));
    EXPECT_EQ(link.GetPhase(), Phase::Connected);
    EXPECT_EQ(link.Port(), 7);
    EXPECT_TRUE(comm.IsOpen());
    // COM4 fails at once, so COM5 opens at 0 and is probed at 200. Its poll ends at 700, COM7
    // opens then and is probed at 900.
    EXPECT_EQ(TimesOf(settool::link::kind::Probe), (std::vector<std::uint64_t>{200, 200 + kSilentPortMs}));
}

TEST(ReceiverLink, PortAppearingWhileConnectedScanningOrReleasingIsLeftAlone)
{
    struct Case {
        const char* what;
        // Brings a fresh rig into the state under test. The phase is read after it has run, so
        // each case is compared with its own starting point.
        std::function<void(LinkRig&)> setUp;
    };
    const Case cases[] = {
        {"connected", [](LinkRig& r) { r.ConnectOn(3); }},
        {"during the full scan",
         [](LinkRig& r) {
             r.comm.existingPorts = {1}; // silent: the scan is still on it
             r.link.ReConnect();
             r.world.RunFor(500);
         }},
        {"during the release", [](LinkRig& r) { r.link.ReConnect(); }},
        {"closing", [](LinkRig& r) { r.link.RequestClose(); }},
    };
    for (const Case& c : cases) {
        LinkRig rig;
        c.setUp(rig);
        const auto phase = rig.link.GetPhase();
        const auto tried = rig.comm.portsTried.size();
        rig.comm.existingPorts.insert(20);
        rig.link.OnPortAppeared(20);
        EXPECT_EQ(rig.link.GetPhase(), phase) << c.what;
        EXPECT_EQ(rig.comm.portsTried.size(), tried) << c.what; // nothing opened at once
        rig.world.RunFor(60'000);
        // Only a scan's own step ever tries COM20.
        const bool scanned = rig.link.GetPhase() == Phase::NotFound;
        // The two cases that end in NotFound ran a full scan, which tries COM20 once as one of its
        // own steps. A count of 2 would mean that the appearance had been queued as well. A
        // connected or closed link never touches it.
        EXPECT_EQ(std::count(rig.comm.portsTried.begin(), rig.comm.portsTried.end(), 20), scanned ? 1 : 0) << c.what;
    }
}

TEST(ReceiverLink, AppearedPortIsProbedOnlyWithinTheScansRange)
{
    // Both ends of the range with their neighbours outside it. The port exists in every case, so
    // only the range check can keep it from being tried.
    const std::pair<int, bool> cases[] = {{0, false}, {1, true}, {24, true}, {25, false}};
    for (const auto& [port, probed] : cases) {
        LinkRig rig;
        rig.comm.existingPorts = {port};
        rig.link.OnPortAppeared(port);
        rig.world.RunFor(5'000);
        EXPECT_EQ(rig.comm.portsTried, probed ? std::vector<int>{port} : std::vector<int>{}) << "COM" << port;
        EXPECT_EQ(rig.link.GetPhase(), Phase::Idle) << "COM" << port;
    }
}

TEST_F(LinkTest, FailingReplyOfAnAppearedPortMovesOnToTheNextAppearedPort)
{
    comm.existingPorts = {5, 7};
    view.failIn = "ReceiverConnected";
    // COM5's reply comes 250 ms after its open, 50 ms into the poll, and fails in
    // ReceiverConnected. COM7 gets no reply at all.
    comm.onOpen = [this](int port) {
        if (port == 5)
            comm.Receive(InfoReplyChunk(1, 2, true), 250);
    };
    link.OnPortAppeared(5);
    link.OnPortAppeared(7);
    world.RunFor(5'000);
    EXPECT_TRUE(escaped.empty());
    EXPECT_EQ(comm.portsTried, (std::vector<int>{5, 7}));
    // COM7 opens at 250, the moment COM5 fails. A silent COM5 would have held it back until 700.
    EXPECT_EQ(comm.openTimes, (std::vector<std::uint64_t>{0, 250}));
    EXPECT_EQ(link.GetPhase(), Phase::Idle);
    EXPECT_FALSE(link.Connected());
    EXPECT_FALSE(comm.IsOpen());
}

TEST_F(LinkTest, AdapterPutBackAfterTheLossReconnectsWithoutAClick)
{
    ConnectOn(3);
    comm.Unplug();
    // Gives the loss time to be handled. An appeared port is taken up only when the link is idle,
    // so the report below must not come earlier.
    world.RunFor(10);
    ASSERT_EQ(view.connection, "Disconnect");
    ASSERT_EQ(link.GetPhase(), Phase::Idle);
    link.OnPortAppeared(3);
    world.RunFor(5'000);
    EXPECT_EQ(link.GetPhase(), Phase::Connected);
    EXPECT_EQ(view.connection, "Connected");
    EXPECT_EQ(view.lamp, true);
}

TEST_F(LinkTest, ReConnectTakesOverFromTheProbesOfAppearedPorts)
{
    comm.existingPorts = {5, 8};
    link.OnPortAppeared(5);
    link.OnPortAppeared(8);
    world.RunFor(100); // COM5 settling
    link.ReConnect();
    // Unlike during a full scan, ReConnect is accepted here at once and cuts the probe short.
    EXPECT_EQ(link.GetPhase(), Phase::ReleaseGap);
    world.RunFor(60'000);
    // COM5 once by its probe (cut short) and once by the scan; COM8 only by the scan.
    EXPECT_EQ(std::count(comm.portsTried.begin(), comm.portsTried.end(), 5), 2);
    // COM8 was still waiting for its turn. A count of 2 would mean that the list of appeared ports
    // had outlived the ReConnect.
    EXPECT_EQ(std::count(comm.portsTried.begin(), comm.portsTried.end(), 8), 1);
    EXPECT_EQ(view.notFoundAt.size(), 1u);
}

// The port outlives the link: what it still has to report when the link
// goes (here the outcome of an open under way) must find no handler of it.
TEST(ReceiverLink, LinkThatGoesLeavesNoHandlerOnThePort)
{
    FakeWorld world;
    FakeClock clock{world};
    FakeSerialPort comm{world};
    Recorder view{world};
    // Held in an optional so that the link can be destroyed by itself while the port, clock and
    // view live on.
    std::optional<settool::link::ReceiverLink> link(std::in_place, comm, clock, view, view);
    EXPECT_EQ(comm.HandlersSet(), (std::vector<std::string>{"receive", "lost", "opened"}));
    comm.existingPorts = {3};
    // The open finishes at 50 ms, while the link is destroyed at 10 ms, so the outcome is still
    // outstanding at that point.
    comm.openDelayMs = {{3, 50}};
    link->OnPortAppeared(3);
    world.RunFor(10);
    ASSERT_TRUE(comm.Opening());
    link.reset();
    // Fatal on purpose: with a handler left behind, running the world on would call into a link
    // that no longer exists.
    ASSERT_EQ(comm.HandlersSet(), std::vector<std::string>{});
    world.RunFor(100);
    // The text is still the one shown when the open began, so neither the destruction nor the late
    // outcome reached the view.
    EXPECT_EQ(view.connection, R"(Connect..\\.\COM3)");
}

} // namespace
