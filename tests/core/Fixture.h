#pragma once
// Chunks as the receiver sends them, a scripted receiver, and the window on
// fakes in virtual time for the tests of its wiring.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "keys/KeyPress.h"
#include "app/MainUnit.h"
#include "link/AnswerMix.h"
#include "link/Frames.h"
#include "tests/support/fake/FakeServices.h"

using platform::fake::Bytes;

inline Bytes B(std::initializer_list<int> bytes)
{
    Bytes out;
    for (int b : bytes)
        out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

inline Bytes AsBytes(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

// An InfoReply of `size` bytes: bank in bytes 16-17, channel in 18, handshake flag in 20.
inline Bytes InfoReplyChunk(int channel, int bank, bool handshakeDone, std::size_t size = 22)
{
    Bytes b(size, 0);
    b[0] = 0xB4;
    if (size > 1)
        b[1] = static_cast<std::uint8_t>(size - 2);
    if (size > 2)
        b[2] = 0xC1;
    if (size > 17) {
        b[16] = static_cast<std::uint8_t>(bank >> 8);
        b[17] = static_cast<std::uint8_t>(bank);
    }
    if (size > 18)
        b[18] = static_cast<std::uint8_t>(channel);
    if (size > 20)
        b[20] = handshakeDone ? 1 : 0;
    return b;
}

inline Bytes ChallengeChunk(const std::array<std::uint8_t, 10>& challenge)
{
    Bytes c = B({0xB4, 0x0B, 0xB1});
    c.insert(c.end(), challenge.begin(), challenge.end());
    c.push_back(0);
    return c;
}

inline const Bytes kAcceptanceChunk = B({0xB4, 0x02, 0xB3, 0x05});

inline Bytes KeyRecordChunk(std::initializer_list<std::array<int, 3>> records) // handset, mask, bank
{
    Bytes out;
    for (const auto& r : records) {
        const auto rec = keys::EncodeKeyRecord(static_cast<std::uint16_t>(r[2]), static_cast<std::uint16_t>(r[0]),
                                               static_cast<std::uint16_t>(r[1]));
        out.insert(out.end(), rec.begin(), rec.end());
    }
    return out;
}

// A device that streams: sends `chunk` on `port` every `everyMs` while that
// port is open, until `untilMs`.
inline void Stream(platform::fake::FakeWorld& world, platform::fake::FakeSerialPort& comm, int port, const Bytes& chunk,
                   unsigned everyMs, std::uint64_t untilMs)
{
    world.PostAt(world.Now() + everyMs, [=, &world, &comm] {
        if (world.Now() > untilMs)
            return;
        if (comm.OpenPortNumber() == port)
            comm.Receive(chunk);
        Stream(world, comm, port, chunk, everyMs, untilMs);
    });
}

// Plays the receiver on one port: answers as the firmware does, after a reply delay.
struct FakeReceiver {
    int port = 3;
    int channel = 5;
    int bank = 70;
    bool handshakeDone = false;
    bool silent = false;
    unsigned replyDelayMs = 20;
    std::array<std::uint8_t, 10> challenge{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    settool::link::AnswerMix mix = settool::link::kDefaultAnswerMix; // the firmware's, unless a test gives it another

    void Attach(platform::fake::FakeSerialPort& comm)
    {
        comm.device = [this, &comm](int p, const Bytes& block) {
            if (p != port || silent || block.size() < 3 || block[0] != 0x3A)
                return;
            switch (block[2]) {
            case settool::link::kind::Probe:
                comm.Receive(InfoReplyChunk(channel, bank, handshakeDone), replyDelayMs);
                break;
            case settool::link::kind::AuthStart: comm.Receive(ChallengeChunk(challenge), replyDelayMs); break;
            case settool::link::kind::Answer: {
                const auto want = settool::link::AnswerChallenge(challenge, mix);
                if (block.size() == 14 && std::equal(want.begin(), want.end(), block.begin() + 3))
                    comm.Receive(kAcceptanceChunk, replyDelayMs);
                break;
            }
            default: break;
            }
        };
    }
};

class MainFormTest : public ::testing::Test {
protected:
    platform::fake::FakeEnvironment env;
    std::unique_ptr<TMainForm> main;
    FakeReceiver receiver;

    void Start()
    {
        main = std::make_unique<TMainForm>(env.services());
        form().Show();
    }
    // The window started with the receiver on COM3, and connected to it.
    void StartConnected()
    {
        env.comm.existingPorts = {3};
        receiver.Attach(env.comm);
        Start();
        env.world.RunFor(5'000);
        ASSERT_EQ(form().Get<platform::ui::fake::FakeLabel>("Label1").caption, "Connected");
    }
    platform::ui::fake::FakeForm& form() { return env.form(); }
    // A chunk as the serial reader hands it over.
    void Feed(const Bytes& chunk) { main->Link().OnChunk(chunk); }
    std::string Caption(const std::string& name) { return form().Get<platform::ui::fake::FakeLabel>(name).caption; }
    std::string Text(const std::string& name) { return form().Get<platform::ui::fake::FakeEdit>(name).text; }
    platform::ui::Color Brush(const std::string& name) { return form().Get<platform::ui::fake::FakeShape>(name).brush; }
    // Frames written to the line, optionally only those of one kind.
    std::vector<Bytes> Written(int kind = -1) const
    {
        std::vector<Bytes> out;
        for (const auto& w : env.comm.writes)
            if (kind < 0 || (w.bytes.size() > 2 && w.bytes[2] == kind))
                out.push_back(w.bytes);
        return out;
    }
    std::size_t Boxes(const std::string& text) const
    {
        std::size_t n = 0;
        for (const auto& b : env.dialogs.boxes)
            n += b.text == text;
        return n;
    }
};
