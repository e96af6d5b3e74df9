// The real settool under a virtual display against devices that send without
// end: a receiver streaming 2,048-byte chunks of key records as fast as the
// line takes them, and a stranger that answers the Probe with endless noise.
// Figures: peak memory growth, key records handled a second, the time from
// the stranger's Probe to letting it go, and from SIGTERM to the program's end.
// Then the main thread held by the probe while the receiver goes on: the
// largest burst of chunks 20 ms apart (up to the 40 that Set HS BANK/ID's
// 800 ms of waits let come) handled whole, and the peak memory of a stream.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "bench/ToolRun.h"

namespace {

using namespace bench;

double StreamedBytes(const Process& sim)
{
    const std::string err = sim.Stderr();
    const auto at = err.rfind("streamed ");
    return at == std::string::npos ? 0 : std::strtod(err.c_str() + at + 9, nullptr);
}

void Connected(int seconds)
{
    ToolRun run;
    auto sim = run.Sim(3, {"--no-handshake"});
    auto tool = run.Tool();
    if (!run.WaitConnected(15s)) {
        std::printf("stream connected: never connected\n");
        return;
    }
    std::this_thread::sleep_for(500ms);
    const long before = VmRssKb(tool->Pid());
    const long countedBefore = CountedPresses(*ReadState(run.state));
    sim->Write("stream " + std::to_string(seconds) + "\n");
    sim->WaitForStderr("stream begins", 5s);
    const auto start = Clock::now();
    long peak = before;
    while (Clock::now() < start + std::chrono::seconds(seconds)) {
        peak = std::max(peak, VmRssKb(tool->Pid()));
        std::this_thread::sleep_for(100ms);
    }
    sim->WaitForStderr("streamed", 10s);
    const auto after = ReadState(run.state);
    const long counted = after ? CountedPresses(*after) - countedBefore : -1;
    std::printf("stream %d s of key records, connected   peak memory +%.1f MiB  %.0f key records/s handled  "
                "(%.1f MB/s streamed)\n",
                seconds, (peak - before) / 1024.0, counted / double(seconds), StreamedBytes(*sim) / seconds / 1e6);

    // SIGTERM while a stream goes on, to the program's end.
    sim->Write("stream 60\n");
    std::this_thread::sleep_for(1s);
    const auto term = Clock::now();
    tool->Signal(SIGTERM);
    const auto code = tool->Wait(60s);
    const auto took = std::chrono::duration_cast<Ms>(Clock::now() - term).count();
    const bool released = sim->WaitForLine("3A 04 F0", 2s) && sim->WaitForLine("3A 04 F0", 2s);
    std::printf("stream close during a stream           %lld ms from SIGTERM to exit (status %d, %s)\n",
                static_cast<long long>(took), code ? *code : -1,
                released ? "both Release frames sent" : "Release frames missing");
    std::fflush(stdout);
}

void Stranger()
{
    ToolRun run;
    auto tool = run.Tool();
    for (int i = 0; i < 1000 && ReadFile(run.dialogs).empty(); ++i)
        std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(300ms);
    const long before = VmRssKb(tool->Pid());
    auto stranger = run.Sim(4, {"--stranger"});
    const std::string device = DeviceOf(*stranger);
    if (!stranger->WaitForLine("3A 02 C0 F8", 10s)) {
        std::printf("stream stranger: never probed\n");
        return;
    }
    const auto probed = Clock::now();
    long peak = before;
    while (HasOpen(tool->Pid(), device) && Clock::now() < probed + 30s) {
        peak = std::max(peak, VmRssKb(tool->Pid()));
        std::this_thread::sleep_for(1ms);
    }
    const auto held = std::chrono::duration_cast<Ms>(Clock::now() - probed).count();
    std::printf("stream stranger at a plug-in probe     let go %lld ms after its Probe%s (poll 500 ms)  "
                "peak memory +%.1f MiB\n",
                static_cast<long long>(held), HasOpen(tool->Pid(), device) ? " (still held)" : "",
                (peak - before) / 1024.0);
    std::fflush(stdout);
}

constexpr int kBurstGapMs = 20;
// Set HS BANK/ID holds the main thread for 800 ms of plain waits: the most
// chunks 20 ms apart that can arrive meanwhile.
constexpr int kBurstGoal = 800 / kBurstGapMs;
// The hold outlasts the longest burst, so every chunk of it comes while held.
constexpr int kBurstHoldMs = 1000;

// One burst of `n` chunks, handsets 1 to n, each chunk one key record and
// one byte of noise: should two chunks be read as one, the records after the
// first no longer fall on 12-byte boundaries and read as other handsets. It
// starts on Set Host Channel's frame, which the main thread sends just
// before the probe holds it; the simulator answers that frame first, as a
// receiver would, and nothing else but the burst is on the line. Empty when
// every record was handled once, in order; otherwise what the window showed.
std::string Burst(int n)
{
    ToolRun run;
    auto sim = run.Sim(3, {"--no-handshake"});
    auto tool = run.Tool();
    if (!run.WaitConnected(15s))
        return "never connected";
    std::string sequence = "sequence after 3A03D0 " + std::to_string(kBurstGapMs);
    for (int h = 1; h <= n; ++h)
        sequence += " " + std::to_string(h) + ":0x0001+noise=1";
    sim->Write(sequence + "\n");
    if (!sim->WaitForStderr("chunks armed", 5s))
        return "the simulator took no sequence";
    // One write: the probe runs the two lines back to back.
    run.Do("click Button1\nhold " + std::to_string(kBurstHoldMs));
    if (!sim->WaitForStderr("chunks played", 10s))
        return "the burst never began or ended";
    if (tool->Stderr().find("test control \"hold") != std::string::npos)
        return "this build's probe cannot hold the main thread";
    const State s = WaitForState(
        run.state, [&](const State& st) { return Number(Get(st, "Memo2", "lines")) >= n; }, 3s);
    int once = 0;
    for (int h = 1; h <= n; ++h)
        once += Get(s, "Label" + std::to_string(h + 11), "text") == std::to_string(h) + "/1";
    // Newest first.
    std::string order, head;
    for (int h = n; h >= 1; --h)
        order += (h < n ? "\n" : "") + std::to_string(h) + ", 0001";
    std::istringstream lines(Get(s, "Memo2", "head"));
    for (std::string line; std::getline(lines, line);)
        head += (head.empty() ? "" : "\n") + line.substr(0, line.find(" --- "));
    if (once == n && CountedPresses(s) == n && Number(Get(s, "Memo2", "lines")) == n && head == order)
        return {};
    return std::to_string(once) + " of " + std::to_string(n) + " counted once, " + Get(s, "Memo2", "lines") +
        " log lines";
}

void BurstWhileHeld()
{
    int largest = 0;
    std::string runs;
    for (int n = 8; n <= kBurstGoal; n += 8) {
        const std::string fault = Burst(n);
        if (fault.empty())
            largest = std::max(largest, n);
        runs += "; " + std::to_string(n) + ": " + (fault.empty() ? "whole" : fault);
    }
    std::printf("stream burst %d ms apart, main thread held   largest whole %d of %d chunks  %.2f x goal  (%s)\n",
                kBurstGapMs, largest, kBurstGoal, largest / double(kBurstGoal), runs.c_str() + 2);
    std::fflush(stdout);
}

// A stream with the main thread held by the probe for `holdMs`, from a
// second after it begins to a second after the hold. The probe writes the
// state after each command, so an entry field set just before the hold and
// just after it shows when the hold really began and ended: the command
// waits behind whatever the main thread has queued.
void HeldStream(int holdMs)
{
    constexpr double kGoalMiB = 64;
    ToolRun run;
    auto sim = run.Sim(3, {"--no-handshake"});
    auto tool = run.Tool();
    if (!run.WaitConnected(15s)) {
        std::printf("stream held: never connected\n");
        return;
    }
    std::this_thread::sleep_for(500ms);
    const long before = VmRssKb(tool->Pid());
    sim->Write("stream 600\n");
    sim->WaitForStderr("stream begins", 5s);
    std::this_thread::sleep_for(1s);
    const auto asked = Clock::now();
    run.Do("settext Edit3 held\nhold " + std::to_string(holdMs) + "\nsettext Edit3 free");
    long peak = before, atHold = -1, peakHeld = -1;
    std::optional<Clock::time_point> began, ended;
    auto refused = [&] { return tool->Stderr().find("test control \"hold") != std::string::npos; };
    while (Clock::now() < asked + 30s && (!ended || Clock::now() < *ended + 1s) && !refused()) {
        const long rss = VmRssKb(tool->Pid());
        peak = std::max(peak, rss);
        const std::string edit = Get(ReadState(run.state).value_or(State{}), "Edit3", "text");
        if (!began && edit == "held") {
            began = Clock::now();
            atHold = peakHeld = rss;
        }
        if (began && !ended) {
            if (edit == "free")
                ended = Clock::now();
            else
                peakHeld = std::max(peakHeld, rss);
        }
        std::this_thread::sleep_for(20ms);
    }
    sim->Write("stream 0.01\n"); // ends the stream
    sim->WaitForStderr("streamed", 5s);
    // What the main thread still has queued is handled meanwhile.
    for (const auto end = Clock::now() + 1s; Clock::now() < end; std::this_thread::sleep_for(20ms))
        peak = std::max(peak, VmRssKb(tool->Pid()));
    if (refused()) {
        std::printf("stream held: this build's probe cannot hold the main thread\n");
        return;
    }
    if (!ended) {
        std::printf("stream held: the hold %s within 30 s\n", began ? "never ended" : "never began");
        return;
    }
    const double growth = (peak - before) / 1024.0;
    const auto lag = std::chrono::duration_cast<Ms>(*began - asked).count();
    std::printf("stream key records, main thread held %.1f s  peak memory +%.1f MiB  %.2f x goal (%.0f MiB)  "
                "(+%.1f MiB over the hold, which began %lld ms after it was asked)\n",
                holdMs / 1000.0, growth, growth / kGoalMiB, kGoalMiB, (peakHeld - atHold) / 1024.0,
                static_cast<long long>(lag));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    Connected(seconds);
    Stranger();
    BurstWhileHeld();
    HeldStream(3000);
    return 0;
}
