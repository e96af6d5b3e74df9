// The real settool against receiver-sim on a pseudo-terminal and companion-sim
// on the X server, as an installer would use them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/ProgramFixture.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;

const std::string kAuthStart = "3A 02 B0 88";

class EndToEnd : public ProgramFixture {
protected:
    std::unique_ptr<Process> sim;

    void TearDown() override
    {
        tool.reset();
        companions.clear();
        sim.reset();
    }

    void StartSim(std::vector<std::string> extra = {}, int port = 3)
    {
        std::vector<std::string> argv{BinDir() + "/receiver-sim", "--port", std::to_string(port), "--dir", ports};
        argv.insert(argv.end(), extra.begin(), extra.end());
        sim = std::make_unique<Process>(argv);
        ASSERT_TRUE(sim->WaitForStderr("ready", 5s)) << sim->Stderr();
    }
};

TEST_F(EndToEnd, FirstProbeAtAboutOneSecondAndCloseReleasesTheReceiver)
{
    StartSim({"--no-handshake"});
    const auto start = Clock::now();
    StartTool();
    ASSERT_TRUE(sim->WaitForLine(kProbe, 10s)) << tool->Stderr();
    const auto delay = std::chrono::duration_cast<Ms>(Clock::now() - start).count();
    std::cout << "first Probe on COM3 after " << delay << " ms\n";
    // The timer, two release gaps and the settle wait: 1100 ms, plus start-up.
    EXPECT_GE(delay, 1050);
    EXPECT_LE(delay, 2500);

    const auto s = WaitConnected();
    EXPECT_EQ(Get(s, "Shape1", "color"), "#008000");

    tool->Signal(SIGTERM);
    ASSERT_EQ(tool->Wait(5s), 0) << tool->Stderr();
    const auto r1 = sim->WaitForLine("3A 04 F0", 2s);
    const auto r2 = sim->WaitForLine("3A 04 F0", 2s);
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ(*r1, *r2);
}

TEST_F(EndToEnd, HandshakeConnectsShowsTheReceiverAndTellsCompanions)
{
    auto& companion = StartCompanion("Drelmox", "77");
    StartSim({"--channel", "9", "--bank", "300"});
    StartTool();
    ASSERT_TRUE(sim->WaitForLine(kProbe, 10s));
    ASSERT_TRUE(sim->WaitForLine(kAuthStart, 5s));
    const auto answer = sim->WaitForLine("3A 0C B2", 5s);
    ASSERT_TRUE(answer);
    const auto s = WaitConnected();
    EXPECT_EQ(Get(s, "Shape1", "color"), "#008000");
    EXPECT_EQ(Get(s, "Edit7", "text"), "9");
    EXPECT_EQ(Get(s, "Edit1", "text"), "9");
    EXPECT_EQ(Get(s, "Edit8", "text"), "300");
    EXPECT_TRUE(companion.WaitForLine("3003 3003", 5s));
    EXPECT_TRUE(std::filesystem::exists(dir.Path() + "/registry/HKEY_CURRENT_USER/SOFTWARE/KORVAN/Driver"));
}

TEST_F(EndToEnd, ReceiverThatNeverAcceptsIsNotShownAsConnected)
{
    StartSim({"--verdict", "never"});
    StartTool();
    ASSERT_TRUE(sim->WaitForLine("3A 0C B2", 10s));
    std::this_thread::sleep_for(500ms);
    const auto s = WaitFor([](const State&) { return true; });
    EXPECT_NE(Get(s, "Label1", "text"), "Connected");
    EXPECT_EQ(Get(s, "Shape1", "color"), "#ff0000");
}

TEST_F(EndToEnd, KeyPressesAreLoggedShownAndCounted)
{
    StartSim({"--no-handshake"});
    // The C locale's short date is the C library's, "%m/%d/%y".
    StartTool(ProbeProgram(), {{"LC_ALL", "C"}});
    WaitConnected();
    sim->Write("press 1:0x0080 7:0x0002 7:0x0010:5\n");
    const auto s = WaitFor(Is("Label18", "text", "7/2"));
    EXPECT_EQ(Get(s, "Label18", "text"), "7/2");
    EXPECT_EQ(Get(s, "Label12", "text"), "1/1");
    EXPECT_EQ(Get(s, "Shape8", "color"), "#ffff00");
    EXPECT_EQ(Get(s, "Edit6", "text"), "  2-B");
    EXPECT_EQ(Get(s, "Edit9", "text"), "5");
    EXPECT_EQ(Get(s, "Edit10", "text"), "7");
    EXPECT_EQ(Get(s, "Memo2", "lines"), "3");
    EXPECT_TRUE(std::regex_match(Get(s, "Memo2", "top"), std::regex(R"(7, 0010 --- \d\d/\d\d/\d\d( \d\d:\d\d:\d\d)?)")))
        << Get(s, "Memo2", "top");
}

TEST_F(EndToEnd, HiddenWindowForwardsPressesToTheCompanion)
{
    auto& drelmox = StartCompanion("Drelmox", "5");
    StartSim({"--no-handshake"});
    StartTool();
    WaitConnected();
    Do("hide");
    WaitFor(Is("MainForm", "shown", "0"));
    sim->Write("press 12:0x0080\n");
    EXPECT_TRUE(drelmox.WaitForLine("12 66", 5s)); // 'B'

    auto& vaskolin = StartCompanion("Vaskolin", "6");
    sim->Write("press 3:0x0001\n");
    EXPECT_TRUE(vaskolin.WaitForLine("3 67", 5s)); // 'C', to Vaskolin first
    const auto s = WaitFor([](const State&) { return true; });
    EXPECT_EQ(Get(s, "Label14", "text"), "3/0");
}

TEST_F(EndToEnd, HandsetZeroF2StartsVaskolinFromTheProgramFolder)
{
    // The program and a Vaskolin.exe that records how it was started.
    const std::string appDir = dir.Path() + "/app";
    std::filesystem::create_directories(appDir);
    std::filesystem::copy_file(ProbeProgram(), appDir + "/" + ProbeName());
    const std::string marker = dir.Path() + "/launched";
    {
        std::ofstream v(appDir + "/Vaskolin.exe");
        v << "#!/bin/sh\necho \"$0 $*\" > " << marker << "\nexec " << BinDir()
          << "/companion-sim --title Vaskolin --id 9 \"$@\"\n";
    }
    std::filesystem::permissions(appDir + "/Vaskolin.exe", std::filesystem::perms::owner_all);
    StartSim({"--no-handshake"});
    StartTool(appDir + "/" + ProbeName());
    WaitConnected();
    Do("hide");
    WaitFor(Is("MainForm", "shown", "0"));
    sim->Write("press 0:0x0002\n");
    for (int i = 0; i < 500 && !std::filesystem::exists(marker); ++i)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(ReadFile(marker), appDir + "/Vaskolin.exe /0\n");
}

TEST_F(EndToEnd, ProgrammingAHandsetPutsFiveFramesOnTheLine)
{
    StartSim({"--no-handshake"});
    StartTool();
    WaitConnected();
    Do("settext Edit3 5");
    Do("settext Edit4 70");
    Do("settext Edit5 12");
    Do("click Button4");
    const char* expected[] = {"3A 03 D0 00 E9", "3A 04 E0 00 00 DE", "3A 06 60 00 46 00 0C 16", "3A 03 D0 05 EC",
                              "3A 04 E0 00 46 98"};
    for (const char* frame : expected)
        EXPECT_TRUE(sim->WaitForLine(frame, 5s)) << frame;
    const auto s = WaitFor(Is("Label2", "text", "  Set Host Bank: 70"));
    EXPECT_EQ(Get(s, "Label2", "text"), "  Set Host Bank: 70");
    EXPECT_EQ(Get(s, "Edit7", "text"), "5");
    EXPECT_EQ(Get(s, "Edit1", "text"), "5");
    EXPECT_EQ(Get(s, "Edit8", "text"), "70");
    // The receiver adopted them: a new scan reports them.
    Do("click Button5");
    const auto again = WaitFor(
        [](const State& st) { return Get(st, "Label1", "text") == "Connected" && Get(st, "Edit7", "text") == "5"; },
        15s);
    EXPECT_EQ(Get(again, "Edit8", "text"), "70");
}

// Set HS BANK/ID waits with the window held for about 800 ms. A receiver
// that goes on sending meanwhile, chunk by chunk with the silence that ends
// each, must find every chunk handled afterwards as the chunk it was: none
// lost, none read together with the next.
TEST_F(EndToEnd, ChunksSentWhileTheSettingSequenceHoldsTheWindowAreEachHandledInOrder)
{
    StartSim({"--no-handshake"});
    StartTool();
    WaitConnected();
    // From the sequence's first frame (Set Host Channel 0) on, 24 chunks 35 ms
    // apart: handset 12's key record, an acknowledgement of channel 101,
    // handset 11's, 102, ... handset 1's, 112. The simulator answers none of
    // the sequence's own frames meanwhile, so nothing else is on the line.
    std::string sequence = "sequence after 3A03D000 35";
    for (int i = 0; i < 12; ++i)
        sequence += " " + std::to_string(12 - i) + ":0x0001 ack-channel=" + std::to_string(101 + i);
    sim->Write(sequence + "\n");
    ASSERT_TRUE(sim->WaitForStderr("sequence of 24 chunks armed", 5s)) << sim->Stderr();
    Do("settext Edit3 5");
    Do("settext Edit4 70");
    Do("settext Edit5 20");
    Do("click Button4");
    ASSERT_TRUE(sim->WaitForStderr("sequence of 24 chunks played", 10s)) << sim->Stderr();

    const auto s =
        WaitFor([](const State& st) { return Get(st, "Memo2", "lines") == "12" && Get(st, "Edit7", "text") == "112"; });
    // Newest first: handset 1 on top.
    std::vector<std::string> lines;
    std::istringstream head(Get(s, "Memo2", "head"));
    for (std::string line; std::getline(head, line);)
        lines.push_back(line.substr(0, line.find(" --- ")));
    std::vector<std::string> expected;
    for (int h = 1; h <= 12; ++h)
        expected.push_back(std::to_string(h) + ", 0001");
    EXPECT_EQ(lines, expected) << Get(s, "Memo2", "head");
    // Each of them counted once on the Lab Test grid, and no other cell.
    std::vector<std::string> counted, once;
    for (int h = 1; h <= 50; ++h) {
        const std::string cell = Get(s, "Label" + std::to_string(h + 11), "text");
        if (cell != std::to_string(h) + "/0")
            counted.push_back(cell);
        if (h <= 12)
            once.push_back(std::to_string(h) + "/1");
    }
    EXPECT_EQ(counted, once);
    EXPECT_EQ(Get(s, "Edit7", "text"), "112");
}

TEST_F(EndToEnd, NoReceiverGivesTheBoxOnce)
{
    StartTool();
    // 24 absent ports: the box comes after about a second of start-up.
    for (int i = 0; i < 500 && ReadFile(dialogs).empty(); ++i)
        std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(ReadFile(dialogs), "MessageBox\tError\tReceiver not found\n");
}

// Ending the session (SIGTERM) must end the program even while the modal
// "Receiver not found" box is on screen, not only when the window is idle.
TEST_F(EndToEnd, TerminationSignalEndsTheProgramWithTheBoxOpen)
{
    // The product itself, which has no way to record its boxes.
    Process shown({BinDir() + "/settool"},
                  {{"SETTOOL_PORTS", ports},
                   {"SETTOOL_REGISTRY", dir.Path() + "/registry"},
                   {"QT_QPA_PLATFORM", "xcb"}});
    // 24 absent ports take about a second; the box then waits for a person.
    std::this_thread::sleep_for(2500ms);
    ASSERT_FALSE(shown.Wait(0ms)) << "settool ended by itself";
    shown.Signal(SIGTERM);
    EXPECT_EQ(shown.Wait(5s), 0) << shown.Stderr();
}

// ---- plug and play: ports linked into the ports folder while it runs ----

class PlugAndPlay : public EndToEnd {
protected:
    // The start-up scan over an empty folder, up to its box.
    void StartToolAndWaitForTheBox()
    {
        StartTool();
        for (int i = 0; i < 500 && ReadFile(dialogs).empty(); ++i)
            std::this_thread::sleep_for(20ms);
        ASSERT_EQ(ReadFile(dialogs), kNotFoundBox);
    }

    static inline const std::string kNotFoundBox = "MessageBox\tError\tReceiver not found\n";
};

TEST_F(PlugAndPlay, ReceiverLinkedInAfterTheStartupBoxConnectsWithoutAClick)
{
    StartToolAndWaitForTheBox();
    StartSim({"--channel", "4"});
    ASSERT_TRUE(sim->WaitForLine(kProbe, 5s)) << tool->Stderr();
    const auto s = WaitConnected();
    EXPECT_EQ(Get(s, "Shape1", "color"), "#008000");
    EXPECT_EQ(Get(s, "Edit7", "text"), "4");
    EXPECT_EQ(ReadFile(dialogs), kNotFoundBox);
}

TEST_F(PlugAndPlay, ReceiverHungUpAndLinkedBackReconnects)
{
    StartSim();
    StartTool();
    WaitConnected();
    // The simulator closes its pseudo-terminal and removes its link, as an
    // adapter pulled out would.
    sim->Write("hangup\n");
    ASSERT_EQ(sim->Wait(5s), 0);
    const auto lost = WaitFor(Is("Label1", "text", "Disconnect"));
    ASSERT_EQ(Get(lost, "Label1", "text"), "Disconnect");
    EXPECT_EQ(Get(lost, "Shape1", "color"), "#ff0000");

    StartSim({"--channel", "7"});
    ASSERT_TRUE(sim->WaitForLine(kProbe, 5s)) << tool->Stderr();
    const auto s = WaitConnected();
    EXPECT_EQ(Get(s, "Shape1", "color"), "#008000");
    EXPECT_EQ(Get(s, "Edit7", "text"), "7");
    EXPECT_EQ(ReadFile(dialogs), "");
}

TEST_F(PlugAndPlay, SilentPortLinkedInIsProbedOnceAndGivesNoBox)
{
    StartToolAndWaitForTheBox();
    StartSim({"--silent"}, 5);
    // The probe's poll keeps the port's name up for half a second.
    const auto probing = WaitFor(Is("Label1", "text", "Connect..\\\\.\\COM5"));
    ASSERT_EQ(Get(probing, "Label1", "text"), "Connect..\\\\.\\COM5") << tool->Stderr();
    ASSERT_TRUE(sim->WaitForLine(kProbe, 5s));
    const auto s = WaitFor(Is("Label1", "text", "Disconnect"));
    EXPECT_EQ(Get(s, "Label1", "text"), "Disconnect");
    EXPECT_EQ(Get(s, "Shape1", "color"), "#ff0000");
    // Long enough for a second probe or a box, were either coming.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(sim->WaitForLine(kProbe, 0ms), std::nullopt) << "probed again";
    EXPECT_EQ(ReadFile(dialogs), kNotFoundBox);
    EXPECT_EQ(Get(WaitFor([](const State&) { return true; }), "Label1", "text"), "Disconnect");
}

} // namespace
