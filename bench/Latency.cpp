// The real settool under a virtual display, receiver-sim on pseudo-terminals
// and companion-sim on the X server: the time from a key record's last byte
// leaving the simulator to the companion receiving the forwarded press, and
// the time from program start to "Connected" against the scan's own waits,
// and from a port's appearance to "Connected" against the probe's.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "bench/ToolRun.h"

namespace {

using namespace bench;

constexpr double kChunkSilenceMs = 18.0; // a chunk ends only after this much silence

double Percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p / 100.0 * (v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

std::vector<long long> SentTimes(const Process& sim)
{
    std::vector<long long> out;
    std::istringstream in(sim.Stderr());
    for (std::string line; std::getline(in, line);)
        if (line.rfind("sent ", 0) == 0)
            out.push_back(std::stoll(line.substr(5)));
    return out;
}

// Forwarded presses: handset -> arrival time (us).
std::map<int, long long> Arrivals(Process& companion, std::size_t expected, Ms timeout)
{
    std::map<int, long long> out;
    const auto deadline = Clock::now() + timeout;
    while (out.size() < expected && Clock::now() < deadline) {
        const auto line = companion.ReadLine(200ms);
        if (!line)
            continue;
        std::istringstream f(*line);
        long long w = 0, l = 0, t = 0;
        if (f >> w >> l >> t && l != 3001 && l != 3002 && l != 3003)
            out[static_cast<int>(w)] = t;
    }
    return out;
}

void Report(const char* what, const std::vector<double>& latencies)
{
    const double p50 = Percentile(latencies, 50), p99 = Percentile(latencies, 99);
    std::printf("latency %-34s n=%zu  p50 %6.1f ms (%.2f x floor)  p99 %6.1f ms (%.2f x floor)  max %6.1f ms\n", what,
                latencies.size(), p50, p50 / kChunkSilenceMs, p99, p99 / kChunkSilenceMs,
                latencies.empty() ? 0.0 : *std::max_element(latencies.begin(), latencies.end()));
    std::fflush(stdout);
}

void LatencyBench(int presses, int bursts)
{
    ToolRun run;
    Process companion({BinDir() + "/companion-sim", "--title", "Vaskolin", "--id", "1", "--timestamps"});
    companion.WaitForStderr("ready", 5s);
    auto sim = run.Sim(3, {"--no-handshake", "--timestamps"});
    auto tool = run.Tool();
    if (!run.WaitConnected(15s)) {
        std::printf("latency: settool never connected\n");
        return;
    }
    run.Do("hide");
    WaitForState(
        run.state, [](const State& s) { return Get(s, "MainForm", "shown") == "0"; }, 5s);

    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> gap(25, 60);
    for (int i = 0; i < presses; ++i) {
        sim->Write("press " + std::to_string(1000 + i) + ":0x0010\n");
        std::this_thread::sleep_for(Ms(gap(rng)));
    }
    auto arrivals = Arrivals(companion, static_cast<std::size_t>(presses), 10s);
    auto sent = SentTimes(*sim);
    std::vector<double> single;
    for (int i = 0; i < presses && i < static_cast<int>(sent.size()); ++i)
        if (const auto it = arrivals.find(1000 + i); it != arrivals.end())
            single.push_back((it->second - sent[static_cast<std::size_t>(i)]) / 1000.0);
    Report("single presses", single);
    if (single.size() != static_cast<std::size_t>(presses))
        std::printf("latency: %zu of %d single presses arrived\n", single.size(), presses);

    // 50 handsets at once: one chunk of 50 records per burst.
    for (int b = 0; b < bursts; ++b) {
        std::string cmd = "press";
        for (int j = 0; j < 50; ++j)
            cmd += " " + std::to_string(2000 + b * 50 + j) + ":0x0010";
        sim->Write(cmd + "\n");
        std::this_thread::sleep_for(Ms(150 + gap(rng)));
    }
    arrivals = Arrivals(companion, static_cast<std::size_t>(bursts * 50), 10s);
    sent = SentTimes(*sim);
    std::vector<double> burst;
    for (int b = 0; b < bursts; ++b) {
        const std::size_t idx = static_cast<std::size_t>(presses + b);
        if (idx >= sent.size())
            break;
        for (int j = 0; j < 50; ++j)
            if (const auto it = arrivals.find(2000 + b * 50 + j); it != arrivals.end())
                burst.push_back((it->second - sent[idx]) / 1000.0);
    }
    Report("50 handsets at once", burst);
}

// Start to "Connected", seen where it matters: the receiver-connected notice
// reaching a companion, timestamped on arrival (no polling of the window).
// Milliseconds from `start` to the companion's receipt of the connected
// notice (3003), as the companion timestamps it; nullopt when none came.
std::optional<double> MsToConnectedNotice(Process& companion, Clock::time_point start, Ms timeout)
{
    std::optional<long long> notice;
    const auto deadline = start + timeout;
    while (!notice && Clock::now() < deadline) {
        const auto line = companion.ReadLine(200ms);
        std::istringstream f(line.value_or(""));
        long long w = 0, l = 0, t = 0;
        if (f >> w >> l >> t && l == 3003)
            notice = t;
    }
    if (!notice)
        return std::nullopt;
    const long long startUs = std::chrono::duration_cast<std::chrono::microseconds>(start.time_since_epoch()).count();
    return (*notice - startUs) / 1000.0;
}

void PrintAgainstFloor(const char* kind, const char* what, std::vector<double> times, double floorMs, int repeats)
{
    std::string samples;
    for (double t : times)
        samples += " " + std::to_string(static_cast<long>(t));
    std::sort(times.begin(), times.end());
    const double median = times[times.size() / 2];
    std::printf("%s %-44s %8.0f ms  floor %6.0f ms  %.3f x floor  (median of %d:%s ms)\n", kind, what, median, floorMs,
                median / floorMs, repeats, samples.c_str());
    std::fflush(stdout);
}

void ScanBench(const char* what, int port, int silentPorts, bool handshake, double floorMs, int repeats)
{
    std::vector<double> times;
    for (int r = 0; r < repeats; ++r) {
        ToolRun run;
        std::vector<std::unique_ptr<Process>> silent;
        for (int p = 1; p <= silentPorts; ++p)
            silent.push_back(run.Sim(p, {"--silent"}));
        std::vector<std::string> args;
        if (!handshake)
            args.push_back("--no-handshake");
        auto sim = run.Sim(port, args);
        Process companion({BinDir() + "/companion-sim", "--title", "Drelmox", "--id", "1", "--timestamps"});
        companion.WaitForStderr("ready", 5s);
        const auto start = Clock::now();
        auto tool = run.Tool();
        const auto ms = MsToConnectedNotice(companion, start, Ms(static_cast<long>(floorMs * 2 + 10000)));
        if (!ms) {
            std::printf("scan %s: never connected\n", what);
            return;
        }
        times.push_back(*ms);
    }
    PrintAgainstFloor("scan", what, times, floorMs, repeats);
}

// A port appearing while the program sits idle after its start-up scan's
// box: the simulator links its port in a folder of its own, and the link is
// moved into the watched ports folder in one rename, the moment measured
// from. "Connected" is the receiver-connected notice reaching a companion.
void PlugBench(const char* what, bool handshake, double floorMs, int repeats)
{
    std::vector<double> times;
    for (int r = 0; r < repeats; ++r) {
        ToolRun run;
        const std::string aside = run.dir.Path() + "/aside";
        Process companion({BinDir() + "/companion-sim", "--title", "Drelmox", "--id", "1", "--timestamps"});
        companion.WaitForStderr("ready", 5s);
        auto tool = run.Tool();
        for (int i = 0; i < 500 && ReadFile(run.dialogs).empty(); ++i)
            std::this_thread::sleep_for(20ms);
        if (ReadFile(run.dialogs).empty()) {
            std::printf("plug %s: the start-up scan never ended\n", what);
            return;
        }
        std::vector<std::string> args{BinDir() + "/receiver-sim", "--port", "3", "--dir", aside};
        if (!handshake)
            args.push_back("--no-handshake");
        Process sim(args);
        sim.WaitForStderr("ready", 5s);
        // Whatever the companion heard so far is not this connection's.
        while (companion.ReadLine(0ms)) {
        }
        const auto start = Clock::now();
        if (::rename((aside + "/COM3").c_str(), (run.ports + "/COM3").c_str()) != 0) {
            std::printf("plug %s: cannot move the link in\n", what);
            return;
        }
        const auto ms = MsToConnectedNotice(companion, start, Ms(static_cast<long>(floorMs * 2 + 5000)));
        if (!ms) {
            std::printf("plug %s: never connected\n", what);
            return;
        }
        times.push_back(*ms);
    }
    PrintAgainstFloor("plug", what, times, floorMs, repeats);
}

} // namespace

int main(int argc, char** argv)
{
    const int presses = argc > 1 ? std::atoi(argv[1]) : 500;
    if (presses > 0)
        LatencyBench(presses, 12);
    // The scan's own waits: the 500 ms start timer, ReConnect's two 200 ms
    // waits, 200 ms settle on the receiver's port, 200 + 500 x 1 ms on every
    // port before it that opens but never answers, and the 18 ms of silence
    // that ends each reply chunk: three with the handshake (information,
    // challenge, acceptance), one without.
    const double waits = 500 + 200 + 200 + 200;
    ScanBench("receiver on COM3, handshake", 3, 0, true, waits + 3 * kChunkSilenceMs, 7);
    ScanBench("receiver on COM3, no handshake", 3, 0, false, waits + kChunkSilenceMs, 7);
    ScanBench("receiver on COM24 after 23 silent ports", 24, 23, false, waits + 23 * 700 + kChunkSilenceMs, 1);
    // A port that appears is probed on its own: the 200 ms settle and the
    // reply chunks' silence, no timer and no release.
    PlugBench("port appearing to Connected, handshake", true, 200 + 3 * kChunkSilenceMs, 5);
    PlugBench("port appearing to Connected, no handshake", false, 200 + kChunkSilenceMs, 5);
    return 0;
}
