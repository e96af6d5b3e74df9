/*
 * Runs the receiver-sim program as a child process and checks it from outside, over the terminal
 * line it offers. Bytes sent on that line are frames of a lead byte, a length, a kind, data and an
 * XOR check byte. Its standard input takes commands, its standard output lists the frames it
 * received, and its standard error carries messages. Sim ties these together: its constructor
 * waits for the ready line, then Open() must succeed before Send() and Receive() can be used.
 * Nothing orders the line against standard input, so tests wait for a reply or message before they
 * switch from one to the other.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "TempDir.h"
#include "link/AnswerMix.h"
#include "link/Frames.h"
#include "tests/support/ChildProcess.h"

namespace {

using testsupport::ChildProcess;
using testsupport::Output;
using testsupport::Stream;

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The texts "COM4" and "ready COM4 " below repeat this number, and COM5 is used as a port nobody
// plays. Change them together.
constexpr int kPort = 4;

Bytes B(std::initializer_list<int> bytes)
{
    Bytes out;
    for (int b : bytes)
        out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

// The bytes with their check byte after them.
Bytes Sealed(std::initializer_list<int> bytes)
{
    // For example B4 03 D1 00 gets 66 appended: B4 ^ 03 = B7, B7 ^ D1 = 66, and 66 ^ 00 leaves it.
    Bytes out = B(bytes);
    std::uint8_t x = 0;
    for (auto b : out)
        x ^= b;
    out.push_back(x);
    return out;
}

// Copies a frame of any container type into Bytes, so it can be sent and compared like the others.
template <typename Range> Bytes ToBytes(const Range& r) { return Bytes(r.begin(), r.end()); }

// Covers the first `count` bytes, which must not exceed the size. With size - 1 it gives the check
// byte a whole frame should end in.
std::uint8_t Xor(const Bytes& bytes, std::size_t count)
{
    std::uint8_t x = 0;
    for (std::size_t i = 0; i < count; ++i)
        x ^= bytes[i];
    return x;
}

// One receiver-sim process, its ports folder and our end of its line.
class Sim {
public:
    // Start() uses dir_, which works because dir_ is declared, and so built, before sim_.
    explicit Sim(const std::vector<std::string>& options, bool staleLink = false)
        : sim_(Start(dir_, options, staleLink))
    {
        // Waiting here means the port's link is in place when a test opens it. If the program
        // fails to start, the text is "<eof>" or "<timeout>" and the test's check shows it.
        readyLine_ = Line(Output::Stderr, milliseconds(5000));
    }

    ~Sim()
    {
        if (port_ >= 0)
            ::close(port_);
    }

    fs::path LinkPath() const { return dir_.Folder() / ("COM" + std::to_string(kPort)); }
    fs::path Dir() const { return dir_.Folder(); }
    const std::string& ReadyLine() const { return readyLine_; }

    // Opens the port as the tool would: through the link, raw.
    bool Open()
    {
        // O_NOCTTY keeps the line from becoming the test's controlling terminal, and O_NONBLOCK
        // keeps a read from hanging.
        port_ = ::open(LinkPath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (port_ < 0)
            return false;
        // Raw mode turns off echo, line buffering and special characters. Without it the terminal
        // would act on bytes such as 0x03 or 0x11 instead of passing them on.
        termios tio{};
        ::tcgetattr(port_, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(port_, TCSANOW, &tio);
        return true;
    }

    void Send(const Bytes& bytes)
    {
        // A failed assertion here leaves only Send(); the test that called it goes on.
        ASSERT_EQ(::write(port_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Everything that arrives until the line has been quiet for `quiet`; the
    // first byte may take up to `first`, when that is longer.
    Bytes Receive(milliseconds quiet = milliseconds(250), milliseconds first = milliseconds(0))
    {
        Bytes got;
        // Bounds the whole call: on a line that never falls quiet, no new wait begins after three
        // seconds.
        const auto deadline = Clock::now() + milliseconds(3000);
        while (Clock::now() < deadline) {
            pollfd p{port_, POLLIN, 0};
            // With quiet 150 and first 2000, the first byte may take two seconds, but 150 ms of
            // silence after it ends the call. That is how chunks sent further apart are returned
            // one by one.
            const milliseconds wait = got.empty() ? std::max(quiet, first) : quiet;
            if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0 || !(p.revents & POLLIN))
                break;
            std::uint8_t buffer[4096];
            const ssize_t n = ::read(port_, buffer, sizeof buffer);
            if (n <= 0)
                break;
            got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }

    // True once the far end of the line has gone away.
    bool HungUp()
    {
        pollfd p{port_, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0)
            return false;
        std::uint8_t b;
        // poll() reports POLLHUP without being asked for it. A read that yields nothing, by end of
        // file or by error, counts as gone too.
        return (p.revents & POLLHUP) || ::read(port_, &b, 1) <= 0;
    }

    void Command(const std::string& line) { sim_.Write(line + "\n"); }

    std::string StdoutLine() { return Line(Output::Stdout, milliseconds(2000)); }
    std::string StderrLine() { return Line(Output::Stderr, milliseconds(2000)); }

    // The exit status, or -1 when the process is still running after `limit`.
    int WaitExit(milliseconds limit = milliseconds(3000))
    {
        const auto ended = sim_.Wait(limit);
        return ended ? ended->Status() : -1;
    }

    void Signal(int sig) { sim_.Signal(sig); }

private:
    // Static because it runs while sim_ is still being built, when no other member but dir_ may be
    // used.
    static ChildProcess Start(const TempDir& dir, const std::vector<std::string>& options, bool staleLink)
    {
        // Put there before the process starts, so the simulator meets a link that points nowhere
        // under the name it wants.
        if (staleLink)
            fs::create_symlink("/dev/nonexistent-tty", dir.Folder() / ("COM" + std::to_string(kPort)));
        std::vector<std::string> args{RECEIVER_SIM_PATH, "--dir", dir.Path(), "--port", std::to_string(kPort)};
        args.insert(args.end(), options.begin(), options.end());
        return ChildProcess(args, {.in = Stream::Pipe(), .out = Stream::Pipe(), .err = Stream::Pipe()});
    }

    // Gives a marker text instead of an empty result, so a failed comparison shows whether the
    // program had ended or was just late.
    std::string Line(Output which, milliseconds limit)
    {
        if (auto line = sim_.ReadLine(which, limit))
            return *line;
        return sim_.AtEnd(which) ? "<eof>" : "<timeout>";
    }

    TempDir dir_; // before the process, which goes first
    ChildProcess sim_;
    int port_ = -1;
    std::string readyLine_;
};

// The simulator lists this frame as 3A 02 C0 F8, where F8 is 3A ^ 02 ^ C0.
const Bytes kProbe = ToBytes(settool::link::kProbeFrame);
const Bytes kAuthStart = ToBytes(settool::link::kAuthStartFrame);

TEST(ReceiverSim, InfoReplyCarriesChannelBankAndHandshakeFlag)
{
    struct Case {
        std::vector<std::string> options;
        int channel, bank;
        bool handshakeDone;
    };
    const Case cases[] = {
        {{}, 1, 70, false},
        {{"--channel", "9", "--bank", "0x12C", "--no-handshake"}, 9, 300, true},
    };
    for (const auto& c : cases) {
        Sim sim(c.options);
        ASSERT_EQ(sim.ReadyLine().rfind("ready COM4 /dev/pts/", 0), 0u) << sim.ReadyLine();
        // "ready COM4 " is 11 characters long, so the rest of the line is the terminal's path,
        // which the link must point to.
        EXPECT_EQ(fs::read_symlink(sim.LinkPath()).string(), sim.ReadyLine().substr(11));
        ASSERT_TRUE(sim.Open());
        Bytes noisy = B({0x00, 0x11});
        noisy.insert(noisy.end(), kProbe.begin(), kProbe.end());
        sim.Send(noisy);
        const Bytes reply = sim.Receive();
        // Checked before the fixed positions below are read, the highest of which is 20.
        ASSERT_GE(reply.size(), 22u);
        EXPECT_EQ(reply[0], 0xB4);
        // The length byte counts what follows it, check byte included; the lead and the length
        // byte itself make up the other 2.
        EXPECT_EQ(reply[1] + 2u, reply.size());
        EXPECT_EQ(reply[2], 0xC1);
        // The bank comes high byte first: 0x12C arrives as 01 2C, and 1 * 256 + 44 = 300.
        EXPECT_EQ(reply[16] * 256 + reply[17], c.bank);
        EXPECT_EQ(reply[18], c.channel);
        EXPECT_EQ(reply[20] != 0, c.handshakeDone);
        EXPECT_EQ(reply.back(), Xor(reply, reply.size() - 1));
        EXPECT_EQ(sim.StdoutLine(), "3A 02 C0 F8"); // the noise before the lead is skipped
    }
}

TEST(ReceiverSim, HandshakeVerdicts)
{
    struct Case {
        const char* verdict;
        bool wrongAccepted, rightAccepted;
    };
    const Case cases[] = {{"right", false, true}, {"never", false, false}, {"always", true, true}};
    // The answer to an accepted handshake. A refused one gets no answer at all, so the test
    // expects an empty Receive() there.
    const Bytes accepted = B({0xB4, 0x02, 0xB3, 0x05});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.verdict);
        Sim sim({"--verdict", c.verdict});
        ASSERT_TRUE(sim.Open());
        sim.Send(kAuthStart);
        const Bytes challenge = sim.Receive();
        // Lead, length, kind, ten challenge bytes and the check byte make 14.
        ASSERT_EQ(challenge.size(), 14u);
        EXPECT_EQ(challenge[0], 0xB4);
        EXPECT_EQ(challenge[1], 0x0C);
        EXPECT_EQ(challenge[2], 0xB1);
        EXPECT_EQ(challenge[13], Xor(challenge, 13));

        std::array<std::uint8_t, 10> c10{};
        std::copy(challenge.begin() + 3, challenge.begin() + 13, c10.begin());
        auto answer = settool::link::AnswerChallenge(c10);
        auto wrong = answer;
        // One flipped bit in the last byte is enough to make the answer wrong.
        wrong[9] ^= 0x01;

        sim.Send(settool::link::AnswerFrame(wrong));
        EXPECT_EQ(sim.Receive(), c.wrongAccepted ? accepted : Bytes{});
        // Answers the same challenge again: under "right", the wrong answer before it must not
        // have used the challenge up.
        sim.Send(settool::link::AnswerFrame(answer));
        EXPECT_EQ(sim.Receive(), c.rightAccepted ? accepted : Bytes{});

        // A new request brings a new challenge.
        sim.Send(kAuthStart);
        const Bytes next = sim.Receive();
        ASSERT_EQ(next.size(), 14u);
        // Compares the ten challenge bytes alone, since the lead, length and kind are the same in
        // both frames.
        EXPECT_NE(Bytes(next.begin() + 3, next.begin() + 13), Bytes(challenge.begin() + 3, challenge.begin() + 13));
    }
}

TEST(ReceiverSim, AcknowledgesSettingsAndAdoptsChannelAndBank)
{
    Sim sim({});
    ASSERT_TRUE(sim.Open());
    struct Step {
        Bytes frame, reply;
    };
    // The host channel and bank come back in their answers, the handset settings are acknowledged
    // without a value. The release frame and the frame with a wrong check byte get nothing.
    const Step steps[] = {
        {settool::link::SetHostChannelFrame(5), B({0xB4, 0x03, 0xD1, 0x05, 0x63})},
        {settool::link::SetHostBankFrame(300), B({0xB4, 0x04, 0xE1, 0x01, 0x2C, 0x7C})},
        {settool::link::SetHandsetChannelFrame(1), B({0xB4, 0x02, 0x51, 0xE7})},
        {settool::link::SetHandsetBankIdFrame(70, 12), B({0xB4, 0x02, 0x61, 0xD7})},
        {ToBytes(settool::link::ReleaseFrame()), {}},
        {B({0x3A, 0x02, 0xC0, 0x00}), {}}, // wrong check byte
    };
    for (const auto& s : steps) {
        sim.Send(s.frame);
        EXPECT_EQ(sim.Receive(), s.reply);
    }
    // The probe reads back what was adopted: bank 300 and channel 5. The handset's channel 1 and
    // bank 70, sent later, must not have replaced them.
    sim.Send(kProbe);
    const Bytes info = sim.Receive();
    ASSERT_GE(info.size(), 21u);
    EXPECT_EQ(info[16] * 256 + info[17], 300);
    EXPECT_EQ(info[18], 5);
    // Lines wait in the pipe until they are read, so this is the first frame of the steps and not
    // the probe.
    EXPECT_EQ(sim.StdoutLine(), "3A 03 D0 05 EC");
}

TEST(ReceiverSim, PressSendsExactKeyRecordsInOneChunk)
{
    Sim sim({});
    ASSERT_TRUE(sim.Open());
    // The mask is hexadecimal with or without 0x, as the log writes it.
    sim.Command("press 12:0080 65535:0x4000:0");
    // Each record holds the bank, the number before the colon and the mask, high bytes first. The
    // first has no bank of its own and gets 70 (00 46), then 12 (00 0C) and mask 0080; the second
    // names bank 0.
    EXPECT_EQ(sim.Receive(), B({0xB4, 0x0A, 0x30, 0x00, 0x46, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x80, 0x44,
                                0xB4, 0x0A, 0x30, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x40, 0x00, 0xCE}));

    // Refused commands put nothing on the line.
    for (const char* bad : {"press", "press 70000:1", "press 1", "press 1:2:3:4", "press x:1", "press 1:10000",
                            "press 1:0x", "press 1:-1", "nonsense"})
        sim.Command(bad);
    // Among those refused are 70000, which is above 65535, and the mask 10000, which needs more
    // than four hexadecimal digits.
    EXPECT_EQ(sim.Receive(), Bytes{});

    // The bank defaults to the one the receiver is set to now.
    sim.Send(settool::link::SetHostBankFrame(300));
    // Takes the answer off the line, so the next Receive() holds the key record alone. It also
    // makes sure the bank is set before the command is read from the other channel.
    sim.Receive();
    sim.Command("press 1:1");
    EXPECT_EQ(sim.Receive(), B({0xB4, 0x0A, 0x30, 0x01, 0x2C, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0xA3}));
}

// receiver-sim --send, from another terminal: the exit status and what it
// said on standard error.
struct Sent {
    // Stays -1 when the process was ended by a signal or did not end in time, so it can't be
    // confused with a real exit status.
    int status = -1;
    std::string said;
};
Sent SendCommand(const std::vector<std::string>& words)
{
    std::vector<std::string> args{RECEIVER_SIM_PATH};
    args.insert(args.end(), words.begin(), words.end());
    ChildProcess run(args, {.err = Stream::Pipe()});
    Sent sent;
    // Read to its end before waiting for the exit: a process blocked on a full pipe would never
    // finish.
    sent.said = run.ReadAll(Output::Stderr, milliseconds(5000)).value_or("<no end of stderr>");
    if (const auto ended = run.Wait(milliseconds(5000)); ended && ended->signal == 0)
        sent.status = ended->code;
    return sent;
}

// A simulator started in the background still takes commands: another
// terminal hands it one line through the folder it plays in.
TEST(ReceiverSim, SendHandsOneCommandLineToTheSimulatorOfThatPort)
{
    Sim sim({});
    ASSERT_TRUE(sim.Open());
    const std::string dir = sim.Dir().string();
    // The words after the port make up one command line, here "press 7:2000".
    const Sent sent = SendCommand({"--dir", dir, "--send", "COM" + std::to_string(kPort), "press", "7:2000"});
    EXPECT_EQ(sent.status, 0) << sent.said;
    // The mask is read as hexadecimal here too, so 2000 gives the bytes 20 00.
    EXPECT_EQ(sim.Receive(), B({0xB4, 0x0A, 0x30, 0x00, 0x46, 0x00, 0x07, 0x00, 0x00, 0x20, 0x00,
                                0xB4 ^ 0x0A ^ 0x30 ^ 0x46 ^ 0x07 ^ 0x20}));

    struct Refused {
        std::vector<std::string> words;
        int status;
        std::string said;
    };
    // Status 1 means the request was well formed but nobody plays that port. Status 2 means the
    // command line itself was refused, as for 5000 characters where 4 KiB are the limit.
    const Refused refused[] = {
        {{"--dir", dir, "--send", "COM5", "press", "1:1"}, 1, "no receiver-sim plays COM5"},
        {{"--dir", dir, "--send", "COMx", "press", "1:1"}, 2, "usage"},
        {{"--dir", dir, "--send", "COM4"}, 2, "usage"},
        {{"--dir", dir, "--send", "COM4", std::string(5000, 'x')}, 2, "at most 4 KiB"},
    };
    for (const auto& r : refused) {
        const Sent s = SendCommand(r.words);
        EXPECT_EQ(s.status, r.status) << s.said;
        EXPECT_NE(s.said.find(r.said), std::string::npos) << s.said;
    }
    // Three of the refused calls gave a folder and a port name; none may have reached the running
    // simulator's line.
    EXPECT_EQ(sim.Receive(), Bytes{});
}

TEST(ReceiverSim, SequencePlaysItsChunksApartOnceItsFrameIsAnsweredAndAnswersNothingMeanwhile)
{
    Sim sim({});
    ASSERT_TRUE(sim.Open());
    // Waits for a frame that begins 3A 03 D0, then plays three chunks 400 ms apart: a key record
    // with two noise bytes behind it, a channel answer for 101 and a bank answer for 300.
    sim.Command("sequence after 3A03D0 400 12:0x0001+noise=2 ack-channel=101 ack-bank=300");
    // Read before any frame is sent, because the command and the frames travel separately and the
    // frame could otherwise arrive first.
    EXPECT_EQ(sim.StderrLine(), "receiver-sim: sequence of 3 chunks armed");
    sim.Send(settool::link::SetHostBankFrame(70)); // not the frame it waits for
    EXPECT_EQ(sim.Receive(milliseconds(150)), Sealed({0xB4, 0x04, 0xE1, 0x00, 0x46}));

    // Sent right behind each other: the first starts the sequence and is still answered, the
    // second arrives while it plays.
    sim.Send(settool::link::SetHostChannelFrame(0));
    sim.Send(settool::link::SetHostChannelFrame(7)); // while it plays: printed, never answered
    // The answer to its frame, then each chunk on its own.
    EXPECT_EQ(sim.Receive(milliseconds(150)), Sealed({0xB4, 0x03, 0xD1, 0x00}));
    // The 150 ms of quiet are shorter than the 400 ms gap, so this returns one chunk; the two
    // seconds leave time for it to begin.
    const Bytes first = sim.Receive(milliseconds(150), milliseconds(2000));
    // Twelve bytes of key record and two of noise.
    ASSERT_EQ(first.size(), 14u);
    EXPECT_EQ(Bytes(first.begin(), first.begin() + 12),
              Sealed({0xB4, 0x0A, 0x30, 0x00, 0x46, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x01}));
    // Noise must not look like the start of a receiver frame or like one of the reply kinds C1 and
    // B1.
    for (std::size_t i = 12; i < 14; ++i)
        EXPECT_TRUE(first[i] != 0xB4 && first[i] != 0xC1 && first[i] != 0xB1) << int(first[i]);
    EXPECT_EQ(sim.Receive(milliseconds(150), milliseconds(2000)), Sealed({0xB4, 0x03, 0xD1, 101}));
    EXPECT_EQ(sim.Receive(milliseconds(150), milliseconds(2000)), Sealed({0xB4, 0x04, 0xE1, 0x01, 0x2C}));
    EXPECT_EQ(sim.StderrLine(), "receiver-sim: sequence of 3 chunks begins");
    EXPECT_EQ(sim.StderrLine().rfind("receiver-sim: sequence of 3 chunks played in ", 0), 0u);
    // The frame that got no answer is listed as well, in the order of arrival.
    for (const char* frame : {"3A 04 E0 00 46 98", "3A 03 D0 00 E9", "3A 03 D0 07 EE"})
        EXPECT_EQ(sim.StdoutLine(), frame);

    // Played, it answers again and takes the next sequence, which starts at once.
    sim.Send(settool::link::SetHostChannelFrame(7));
    EXPECT_EQ(sim.Receive(milliseconds(150)), Sealed({0xB4, 0x03, 0xD1, 0x07}));
    sim.Command("sequence 100 2:2");
    EXPECT_EQ(sim.Receive(milliseconds(150), milliseconds(2000)),
              Sealed({0xB4, 0x0A, 0x30, 0x00, 0x46, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02}));
}

TEST(ReceiverSim, SequenceOutsideItsBoundsIsRefusedAndArmsNothing)
{
    Sim sim({});
    ASSERT_TRUE(sim.Open());
    // Builds a command of 4097 chunks, which is too many for one sequence.
    std::string tooMany = "sequence 10";
    for (int i = 0; i < 4097; ++i)
        tooMany += " 1:1";
    // Several entries lie just outside a range: gaps of 0 and 60001, noise of 0 and 2049, channel
    // 256, bank 65536. In "noise=2048+1:1" the parts are allowed alone, but with the 12-byte key
    // record the chunk comes to 2060 bytes.
    const std::string refused[] = {
        "sequence",
        "sequence 100",
        "sequence 0 1:1",
        "sequence 60001 1:1",
        "sequence x 1:1",
        "sequence 100 1:1+",
        "sequence 100 +1:1",
        "sequence 100 1:1:1:1",
        "sequence 100 noise=0",
        "sequence 100 noise=2049",
        "sequence 100 noise=2048+1:1", // more than one read of the tool
        "sequence 100 ack-channel=256",
        "sequence 100 ack-channel=",
        "sequence 100 ack-bank=65536",
        "sequence 100 echo=1",
        "sequence after",
        "sequence after 3A0 100 1:1",
        "sequence after 3AZZ 100 1:1",
        "sequence after 100 1:1",
        "sequence after 000102030405060708090A0B0C0D0E0F10 100 1:1", // 17 bytes
        tooMany,
    };
    for (const auto& command : refused) {
        SCOPED_TRACE(command.substr(0, 60));
        sim.Command(command);
        const std::string said = sim.StderrLine();
        EXPECT_EQ(said.rfind("receiver-sim: ", 0), 0u) << said;
        // The message for an accepted sequence says "sequence of N chunks armed", so this word
        // would show that a bad one was taken.
        EXPECT_EQ(said.find("chunks"), std::string::npos) << said;
    }
    // None was armed: frames are answered, and a good one is taken.
    sim.Send(settool::link::SetHostChannelFrame(3));
    EXPECT_EQ(sim.Receive(milliseconds(150)), Sealed({0xB4, 0x03, 0xD1, 0x03}));
    // A single byte is enough to wait for. No frame is sent after this, so the sequence stays
    // armed and the next command has to be refused.
    sim.Command("sequence after 3A 50 1:1");
    EXPECT_EQ(sim.StderrLine(), "receiver-sim: sequence of 1 chunks armed");
    sim.Command("sequence 50 1:1");
    EXPECT_EQ(sim.StderrLine(), "receiver-sim: a sequence is already armed or playing");
}

TEST(ReceiverSim, HangsUpAfterFramesOrOnCommand)
{
    for (bool byCommand : {false, true}) {
        SCOPED_TRACE(byCommand ? "hangup command" : "--hangup-after 2");
        Sim sim(byCommand ? std::vector<std::string>{} : std::vector<std::string>{"--hangup-after", "2"});
        ASSERT_TRUE(sim.Open());
        sim.Send(kProbe);
        // The first frame is still answered with --hangup-after 2; the second one brings the
        // hangup.
        EXPECT_GE(sim.Receive().size(), 21u);
        if (byCommand)
            sim.Command("hangup");
        else
            sim.Send(kProbe);
        EXPECT_TRUE(sim.HungUp());
        EXPECT_EQ(sim.WaitExit(), 0);
        // symlink_status() looks at the link itself. Following it would report a link left behind
        // as missing, because its terminal is gone.
        EXPECT_FALSE(fs::exists(fs::symlink_status(sim.LinkPath())));
    }
}

TEST(ReceiverSim, ReplacesAStaleLinkAndRemovesItsOwnAtExit)
{
    for (bool bySignal : {false, true}) {
        SCOPED_TRACE(bySignal ? "SIGTERM" : "quit");
        Sim sim({}, /*staleLink=*/true);
        ASSERT_EQ(sim.ReadyLine().rfind("ready COM4 ", 0), 0u) << sim.ReadyLine();
        // The name must now lead to the new terminal, no longer to the path the old link held.
        EXPECT_EQ(fs::read_symlink(sim.LinkPath()).string(), sim.ReadyLine().substr(11));
        if (bySignal)
            sim.Signal(SIGTERM);
        else
            sim.Command("quit");
        // SIGTERM has to end in status 0 like "quit", with the link removed in both cases.
        EXPECT_EQ(sim.WaitExit(), 0);
        EXPECT_FALSE(fs::exists(fs::symlink_status(sim.LinkPath())));
    }
}

// A second simulator of the port takes its name over; the first one ending
// leaves the second's command FIFO where --send finds it.
TEST(ReceiverSim, SimulatorThatEndsLeavesWhatAnotherTookOver)
{
    Sim first({});
    const std::string dir = first.Dir().string();
    // Started by hand because a Sim makes its own folder, and this one has to share the first
    // one's.
    ChildProcess second({RECEIVER_SIM_PATH, "--port", std::to_string(kPort), "--dir", dir},
                        {.in = Stream::Pipe(), .out = Stream::Pipe(), .err = Stream::Pipe()});
    const auto ready = second.ReadLine(Output::Stderr, milliseconds(5000));
    // Ready means the second has taken the name over. Only then may the first quit, or nothing
    // would be tested.
    ASSERT_TRUE(ready && ready->rfind("ready COM4 ", 0) == 0) << ready.value_or("<none>");
    first.Command("quit");
    ASSERT_EQ(first.WaitExit(), 0);

    // Sent through the folder, so it arrives only if the first left the second's FIFO in place.
    // The second's exit below shows that it did.
    const Sent sent = SendCommand({"--dir", dir, "--send", "COM" + std::to_string(kPort), "quit"});
    EXPECT_EQ(sent.status, 0) << sent.said;
    const auto ended = second.Wait(milliseconds(5000));
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->code, 0);
}

TEST(ReceiverSim, FaultModes)
{
    {
        SCOPED_TRACE("--silent");
        Sim sim({"--silent"});
        ASSERT_TRUE(sim.Open());
        sim.Send(kProbe);
        EXPECT_EQ(sim.Receive(), Bytes{});
        // Silent on the line only: the frame is still received and listed.
        EXPECT_EQ(sim.StdoutLine(), "3A 02 C0 F8");
    }
    {
        SCOPED_TRACE("--garbage");
        Sim sim({"--garbage"});
        ASSERT_TRUE(sim.Open());
        for (int i = 0; i < 20; ++i) {
            // Alternates the two requests, so both the info reply and the challenge are replaced
            // by noise.
            sim.Send(i % 2 ? kProbe : kAuthStart);
            const Bytes reply = sim.Receive(milliseconds(100));
            ASSERT_GE(reply.size(), 3u);
            // No byte that could start a receiver frame or name a reply kind,
            // wherever the tool's chunk happens to begin.
            for (auto b : reply)
                ASSERT_TRUE(b != 0xB4 && b != 0xC1 && b != 0xB1) << int(b);
        }
    }
    {
        SCOPED_TRACE("--delay 400");
        Sim sim({"--delay", "400"});
        ASSERT_TRUE(sim.Open());
        sim.Send(kProbe);
        // 200 ms of waiting ends before the 400 ms delay does; the next call waits up to 600 ms
        // more, which takes it past the delay.
        EXPECT_EQ(sim.Receive(milliseconds(200)), Bytes{}); // not yet
        const Bytes reply = sim.Receive(milliseconds(600));
        ASSERT_GE(reply.size(), 21u);
        EXPECT_EQ(reply[2], 0xC1);
    }
}

} // namespace
