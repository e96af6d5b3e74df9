// Every received chunk goes to at most one handler, decided by its first
// three bytes; short chunks never reach a handler.
#include "link/ReceiveDispatch.h"
#include "tests/core/Fixture.h"

namespace {

using wire::ChunkRoute;

struct RouteCase {
    const char* what;
    Bytes chunk;
    ChunkRoute route;
};

// Pads the head with zeros up to the wanted size, so that a row needs to spell out only the bytes
// that decide its route. The head is taken by value; the caller's bytes stay as they are.
Bytes Sized(Bytes head, std::size_t size)
{
    head.resize(size, 0);
    return head;
}

TEST(ReceiveDispatch, RoutesByTheFixedTable)
{
    // The two refusals differ. TooShort means fewer than three bytes, or a recognised kind with
    // bytes missing; Dropped means that the first three bytes fit no entry. Rows sit on both sides
    // of a limit, such as 21 and 20 bytes for the info reply. A key record of 11 bytes is still
    // routed, so its length is left to the handler.
    const RouteCase cases[] = {
        {"info reply, any lead and length", Sized(B({0x00, 0x99, 0xC1}), 21), ChunkRoute::InfoReply},
        {"info reply one byte short", Sized(B({0xB4, 0x13, 0xC1}), 20), ChunkRoute::TooShort},
        {"challenge, any lead", Sized(B({0x12, 0x0B, 0xB1}), 13), ChunkRoute::Challenge},
        {"challenge short", Sized(B({0xB4, 0x0B, 0xB1}), 12), ChunkRoute::TooShort},
        {"host bank ack", B({0xB4, 0x04, 0xE1, 0x00, 0x46, 0x00}), ChunkRoute::HostBankAck},
        {"host bank ack short", B({0xB4, 0x04, 0xE1, 0x00}), ChunkRoute::TooShort},
        {"host bank ack, wrong length", B({0xB4, 0x05, 0xE1, 0x00, 0x46}), ChunkRoute::Dropped},
        {"host bank ack, wrong lead", B({0xB5, 0x04, 0xE1, 0x00, 0x46}), ChunkRoute::Dropped},
        {"host channel ack", B({0xB4, 0x03, 0xD1, 0x05}), ChunkRoute::HostChannelAck},
        {"host channel ack short", B({0xB4, 0x03, 0xD1}), ChunkRoute::TooShort},
        {"handset channel ack", B({0xB4, 0x02, 0x51}), ChunkRoute::HandsetChannelAck},
        {"handset bank/id ack", B({0xB4, 0x02, 0x61, 0x00}), ChunkRoute::HandsetBankIdAck},
        {"handset ack, wrong length", B({0xB4, 0x03, 0x61, 0x00}), ChunkRoute::Dropped},
        {"acceptance", B({0xB4, 0x02, 0xB3, 0x05}), ChunkRoute::AuthAccepted},
        {"acceptance with a foreign lead", B({0x00, 0x02, 0xB3, 0x05}), ChunkRoute::Dropped},
        {"acceptance with a wrong length", B({0xB4, 0x03, 0xB3, 0x05}), ChunkRoute::Dropped},
        {"key record", Sized(B({0xB4, 0x0A, 0x30}), 12), ChunkRoute::KeyRecords},
        {"key record, foreign lead", Sized(B({0x3A, 0x0A, 0x30}), 12), ChunkRoute::Dropped},
        {"key record shorter than a record", Sized(B({0xB4, 0x0A, 0x30}), 11), ChunkRoute::KeyRecords},
        {"unknown kind", B({0xB4, 0x02, 0x77}), ChunkRoute::Dropped},
        {"two bytes", B({0xB4, 0x02}), ChunkRoute::TooShort},
        {"empty", B({}), ChunkRoute::TooShort},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wire::RouteChunk(wire::ChunkReader(c.chunk)), c.route) << c.what;
}

TEST_F(MainFormTest, ShortAndForeignChunksChangeNothing)
{
    Start();
    // The last chunk does reach the key record handler, one byte short of a record, and has to be
    // ignored there. The acceptance with the lead 0x00 would connect the window if its lead were
    // not checked.
    const Bytes chunks[] = {
        Sized(B({0xB4, 0x13, 0xC1}), 20), B({0xB4, 0x04, 0xE1, 0x00}), B({0xB4, 0x03, 0xD1}),
        Sized(B({0xB4, 0x0B, 0xB1}), 12), B({0x00, 0x02, 0xB3}), B({0xB4}), B({}),
        Sized(B({0xB4, 0x0A, 0x30}), 11),
    };
    // An empty chunk may come with a null pointer, since data() of an empty vector need not point
    // anywhere.
    for (const auto& c : chunks)
        main->Comm1ReceiveData(c.data(), static_cast<std::uint16_t>(c.size()));
    EXPECT_FALSE(main->Connected);
    EXPECT_EQ(Text("Edit7"), "0");
    EXPECT_EQ(Text("Edit8"), "0");
    EXPECT_EQ(Caption("Label2"), "  Status");
    EXPECT_EQ(form().Get<platform::ui::fake::FakeMemo>("Memo2").lines.size(), 0u);
    // The test lists no port and lets no virtual time pass, so a write here could only be a
    // reaction to one of the chunks.
    EXPECT_TRUE(env.comm.writes.empty());
    EXPECT_TRUE(env.link.posts.empty());
}

TEST_F(MainFormTest, InfoReplyWithHandshakeAsksForTheChallenge)
{
    env.comm.existingPorts = {3};
    Start();
    // The port is opened by hand and no virtual time is run, so the reply is handled without the
    // scan having a part in it.
    env.comm.SetCommName("\\\\.\\COM3");
    env.comm.StartComm();
    // The bank travels high byte first: 0x0123 is sent as 01 23 and shown as 291. The flag is off,
    // so the receiver still wants the handshake.
    const Bytes info = InfoReplyChunk(9, 0x0123, false);
    main->Comm1ReceiveData(info.data(), static_cast<std::uint16_t>(info.size()));
    // Connected is already set by the info reply, while the label below still says otherwise. The
    // flag alone therefore does not mean that the receiver has accepted the program.
    EXPECT_TRUE(main->Connected);
    EXPECT_FALSE(main->AwaitingReply);
    EXPECT_EQ(Written(), (std::vector<Bytes>{AsBytes(wire::kAuthStartFrame)}));
    EXPECT_EQ(Text("Edit7"), "9");
    EXPECT_EQ(Text("Edit1"), "9");
    EXPECT_EQ(Text("Edit8"), "291");
    // Nothing claims a connection before the receiver has accepted us.
    EXPECT_EQ(Caption("Label1"), "Disconnect");
    EXPECT_EQ(Brush("Shape1"), platform::ui::colors::Red);
    EXPECT_TRUE(env.link.posts.empty());

    // Outside a scan it is handled the same way, AuthStart again.
    main->Comm1ReceiveData(info.data(), static_cast<std::uint16_t>(info.size()));
    EXPECT_EQ(Written(wire::kind::AuthStart).size(), 2u);
}

TEST_F(MainFormTest, InfoReplyWithoutHandshakeConnectsAndTellsEveryone)
{
    Start();
    // With the handshake flag set there is nothing left to negotiate, so this one reply is enough
    // for the green light and the broadcast.
    const Bytes info = InfoReplyChunk(3, 70, true);
    main->Comm1ReceiveData(info.data(), static_cast<std::uint16_t>(info.size()));
    EXPECT_TRUE(main->Connected);
    EXPECT_EQ(Caption("Label1"), "Connected");
    EXPECT_EQ(Brush("Shape1"), platform::ui::colors::Green);
    ASSERT_EQ(env.link.posts.size(), 1u);
    EXPECT_EQ(env.link.posts[0].target, 0u);
    EXPECT_EQ(env.link.posts[0].message, env.link.IdOf("ZUV - Zuvorant 2006/01 (KVR)"));
    EXPECT_EQ(env.link.posts[0].wParam, 3003u);
    EXPECT_EQ(env.link.posts[0].lParam, 3003);
}

TEST_F(MainFormTest, ChallengeIsAnsweredWithTheMix)
{
    env.comm.existingPorts = {3};
    Start();
    env.comm.SetCommName("\\\\.\\COM3");
    env.comm.StartComm();
    const std::array<std::uint8_t, 10> challenge{0x10, 0x22, 0x35, 0x47, 0x59, 0x6B, 0x7D, 0x8F, 0x91, 0xA3};
    Bytes chunk = B({0xB4, 0x0B, 0xB1});
    chunk.insert(chunk.end(), challenge.begin(), challenge.end());
    chunk.push_back(0x00);
    // A second frame in the same chunk is not looked at.
    const Bytes extra = B({0xB4, 0x02, 0xB3, 0x05});
    // The appended frame is a valid acceptance. If the rest of the chunk were parsed, the window
    // would connect, and the check on Connected at the end would fail.
    chunk.insert(chunk.end(), extra.begin(), extra.end());
    main->Comm1ReceiveData(chunk.data(), static_cast<std::uint16_t>(chunk.size()));
    EXPECT_EQ(Written(), (std::vector<Bytes>{wire::AnswerFrame(wire::AnswerChallenge(challenge))}));
    EXPECT_FALSE(main->Connected);
}

TEST_F(MainFormTest, AcceptanceConnectsAndBroadcasts)
{
    Start();
    // The flag is raised by hand so that the check below can see the acceptance clear it.
    main->AwaitingReply = true;
    const Bytes ok = B({0xB4, 0x02, 0xB3, 0x05});
    main->Comm1ReceiveData(ok.data(), 4);
    EXPECT_TRUE(main->Connected);
    EXPECT_FALSE(main->AwaitingReply);
    EXPECT_EQ(Caption("Label1"), "Connected");
    EXPECT_EQ(Brush("Shape1"), platform::ui::colors::Green);
    ASSERT_EQ(env.link.posts.size(), 1u);
    EXPECT_EQ(env.link.posts[0].wParam, 3003u);
}

TEST_F(MainFormTest, FullHandshakeDuringTheScan)
{
    // The scripted receiver sits on COM3 only, so the probe on COM2 stays unanswered and the scan
    // has to move on by itself.
    env.comm.existingPorts = {2, 3};
    receiver.Attach(env.comm);
    Start();
    env.world.RunFor(10'000);
    EXPECT_TRUE(main->Connected);
    EXPECT_EQ(Caption("Label1"), "Connected");
    const auto w = Written();
    // The size is asserted first because the checks below index into the list. Exactly four frames
    // in ten virtual seconds also means that nothing more is written once the connection stands.
    ASSERT_EQ(w.size(), 4u); // Probe on COM2, Probe, AuthStart, Answer on COM3
    EXPECT_EQ(w[1], AsBytes(wire::kProbeFrame));
    EXPECT_EQ(w[2], AsBytes(wire::kAuthStartFrame));
    EXPECT_EQ(w[3], wire::AnswerFrame(wire::AnswerChallenge(receiver.challenge)));
    EXPECT_EQ(Text("Edit7"), "5");
    EXPECT_EQ(Text("Edit8"), "70");
    EXPECT_EQ(Boxes("Receiver not found"), 0u);
}

} // namespace
