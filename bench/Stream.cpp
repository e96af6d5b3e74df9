// The real settool under a virtual display against devices that send without
// end: a receiver streaming 2,048-byte chunks of key records as fast as the
// line takes them, and a stranger that answers the Probe with endless noise.
// Figures: peak memory growth, key records handled a second, the time from
// the stranger's Probe to letting it go, and from SIGTERM to the program's end.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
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

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    Connected(seconds);
    Stranger();
    return 0;
}
