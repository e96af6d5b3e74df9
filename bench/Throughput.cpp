// Key-press throughput of the real program: chunks of 170 key records come
// through a pseudo-terminal, the real serial layer and TMainForm with Qt
// widgets, as fast as the program takes them. A million records pass through
// the log, which then sits at its bound and drops its oldest line for every
// new one; records per second are taken with an empty log and with the full
// one, with the window visible (log, display, grid) and hidden (forwarded to a
// companion).
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/MainUnit.h"
#include "keys/KeyPress.h"
#include "platform/Application.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/probe/Probe.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRecordsPerChunk = 170;
constexpr double kLineRecordsPerSecond = 128000.0 / 10 / 12; // 10 bits a byte, 12 bytes a record

std::vector<std::uint8_t> Chunk(int first)
{
    // 170 records and 8 filler bytes: exactly the 2048 bytes after which the
    // reader completes a chunk, so back-to-back chunks stay aligned.
    std::vector<std::uint8_t> c;
    for (int i = 0; i < kRecordsPerChunk; ++i) {
        const int handset = 1 + (first + i) % 50;
        // The bank carries the record's number, seven bits a byte (no byte
        // can look like a record's start), so that the program's progress can
        // be read off the last chunk it handled: the log stops growing at its
        // bound.
        const auto n = static_cast<std::uint32_t>(first + i);
        const auto r = keys::EncodeKeyRecord(static_cast<std::uint16_t>((n >> 7 & 0x7F) << 8 | (n & 0x7F)),
                                             static_cast<std::uint16_t>(handset), 0x0010);
        c.insert(c.end(), r.begin(), r.end());
    }
    c.resize(2048, 0);
    return c;
}

double MainThreadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

long PeakRssKb()
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

struct Receiver {
    int master = -1;
    std::string slave;
    std::atomic<bool> stop{false};
    std::thread answering;

    void Open()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        grantpt(master);
        unlockpt(master);
        slave = ptsname(master);
        // Answer every Probe with an information reply that needs no handshake.
        answering = std::thread([this] {
            std::vector<std::uint8_t> info(23, 0);
            info[0] = 0xB4, info[1] = 0x15, info[2] = 0xC1, info[17] = 70, info[18] = 1, info[20] = 1;
            while (!stop) {
                pollfd p{master, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0)
                    continue;
                std::uint8_t buf[256];
                const ssize_t n = read(master, buf, sizeof buf);
                for (ssize_t i = 0; i + 2 < n; ++i)
                    if (buf[i] == 0x3A && buf[i + 2] == 0xC0)
                        (void)!write(master, info.data(), info.size());
            }
        });
    }
    // Keeps at most a few chunks ahead of the program, so that what is timed
    // is the program's work and not a backlog.
    std::atomic<std::size_t> processed{0};
    void Send(int chunks, int firstRecord)
    {
        for (int k = 0; k < chunks && !stop; ++k) {
            while (!stop &&
                   static_cast<std::size_t>(firstRecord + k * kRecordsPerChunk) > processed + 4 * kRecordsPerChunk)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            const auto c = Chunk(firstRecord + k * kRecordsPerChunk);
            std::size_t done = 0;
            while (done < c.size() && !stop) {
                const ssize_t n = write(master, c.data() + done, c.size() - done);
                if (n > 0)
                    done += static_cast<std::size_t>(n);
                else
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
    }
    ~Receiver()
    {
        stop = true;
        if (answering.joinable())
            answering.join();
    }
};

TMainForm* g_form = nullptr;
Receiver g_receiver;

// Records the program has handled since the start: the number of the last
// record of the last chunk it handled, as Bank Number shows it (its bank),
// taken forward from the count before. Between two readings the program
// handles far fewer than the 16,384 numbers the bank can carry.
struct Progress {
    std::size_t handled = 0;
    std::string lastText;
    std::size_t Read()
    {
        const std::string text = g_form->Ui().Edit[9]->Text();
        if (text == lastText || text.empty())
            return handled;
        lastText = text;
        const unsigned bank = static_cast<unsigned>(std::stoul(text));
        const std::size_t number = (bank >> 8 & 0x7F) << 7 | (bank & 0x7F);
        const std::size_t last = (handled + 16384 - 1) % 16384;
        handled += (number + 16384 - last) % 16384;
        return handled;
    }
};
Progress g_progress;

// Feeds `records` more records and returns the main thread's records per
// second over the last `measured` of them, as the log grows. That stretch is
// cut into windows of a few chunks each and the median window is reported:
// one window that met a page-cache flush or a busy X server says nothing of
// the program.
double Phase(const char* what, std::size_t records, std::size_t measured, bool report = true)
{
    constexpr std::size_t kWindow = 12 * kRecordsPerChunk;
    const std::size_t start = g_progress.Read();
    const int chunks = static_cast<int>((records + kRecordsPerChunk - 1) / kRecordsPerChunk);
    g_receiver.processed = start;
    std::thread writer([chunks, start] { g_receiver.Send(chunks, static_cast<int>(start)); });
    const std::size_t target = start + static_cast<std::size_t>(chunks) * kRecordsPerChunk;
    const std::size_t from = target - std::min(measured, target - start);
    struct Mark {
        Clock::time_point wall;
        double cpu;
        std::size_t seen;
    };
    std::vector<Mark> marks;
    const auto deadline = Clock::now() + std::chrono::minutes(10);
    std::size_t seen = start;
    while (seen < target && Clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        seen = g_progress.Read();
        g_receiver.processed = seen;
        if (seen >= from && (marks.empty() || seen >= marks.back().seen + kWindow || seen >= target))
            marks.push_back({Clock::now(), MainThreadCpuSeconds(), seen});
    }
    writer.join();
    std::vector<double> capacities, rates;
    for (std::size_t i = 1; i < marks.size(); ++i) {
        const double n = static_cast<double>(marks[i].seen - marks[i - 1].seen);
        const double cpu = marks[i].cpu - marks[i - 1].cpu;
        const double wall = std::chrono::duration<double>(marks[i].wall - marks[i - 1].wall).count();
        if (n > 0 && cpu > 0 && wall > 0) {
            capacities.push_back(n / cpu);
            rates.push_back(n / wall);
        }
    }
    if (capacities.empty()) {
        std::printf("throughput %s: no records measured\n", what);
        return 0;
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    // The main thread's own time per record: what the program can take when
    // chunks are waiting, whatever the pipeline in front of it does.
    const double capacity = median(capacities), rate = median(rates);
    if (report) {
        std::printf("throughput %-40s %8.0f records/s wall (%6.1f x line rate), %8.0f records/s of main-thread time "
                    "(%6.1f x line rate, %.1f us a record; median of %zu windows)\n",
                    what, rate, rate / kLineRecordsPerSecond, capacity, capacity / kLineRecordsPerSecond,
                    1e6 / capacity, capacities.size());
        std::fflush(stdout);
    }
    return capacity;
}

// The log's other writer: single lines, such as the port listing of the test
// page. Best of five rounds of main-thread time, in microseconds a line.
double SingleLineInsertMicros(platform::ui::Memo& log, bool clearEachRound)
{
    constexpr int kLines = 2000;
    double best = 1e18;
    for (int round = 0; round < 5; ++round) {
        if (clearEachRound)
            log.Clear();
        const double start = MainThreadCpuSeconds();
        for (int i = 0; i < kLines; ++i)
            log.InsertLineAtTop("COM" + std::to_string(i % 256));
        best = std::min(best, (MainThreadCpuSeconds() - start) * 1e6 / kLines);
    }
    return best;
}

void SetHidden(bool hidden)
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == "MainForm")
            w->setVisible(!hidden);
    QCoreApplication::processEvents();
}

void RunBench()
{
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!g_form->Link().Connected() && Clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (!g_form->Link().Connected()) {
        std::fprintf(stderr, "bench: the program never connected\n");
        QCoreApplication::exit(1);
        return;
    }
    g_progress.lastText = g_form->Ui().Edit[9]->Text(); // what it shows before any record
    const long rssStart = PeakRssKb();
    constexpr std::size_t kSample = 120 * kRecordsPerChunk; // 20,400 records
    // Warm-up, not reported: the first chunks meet cold caches and code paths
    // that have never run.
    Phase("warm-up", kSample, kSample, false);
    g_form->Button6Click();
    const double visibleEmpty = Phase("visible, empty log", kSample, kSample);
    SetHidden(true);
    const double hiddenEmpty = Phase("hidden (forwarded), small log", kSample, kSample);
    SetHidden(false);
    g_form->Button6Click(); // empty the log again
    const double singleEmpty = SingleLineInsertMicros(*g_form->Ui().Memo2, true);
    g_form->Button6Click();
    const std::size_t fill = std::getenv("BENCH_LOG_LINES") ? std::stoul(std::getenv("BENCH_LOG_LINES")) : 1'000'000;
    static_assert(TMainForm::kLogMaxLines == 100'000, "the figure's label names the log's bound");
    const double visibleFull = Phase("visible, log full (100,000 lines)", fill + kSample, kSample);
    SetHidden(true);
    const double hiddenFull = Phase("hidden (forwarded), log full", kSample, kSample);
    SetHidden(false);
    const double singleFull = SingleLineInsertMicros(*g_form->Ui().Memo2, false);
    const long rssEnd = PeakRssKb();
    std::printf("cost ratio visible: a record with the log full costs %.2f x one with an empty log\n",
                visibleEmpty / visibleFull);
    std::printf("cost ratio hidden:  %.2f x\n", hiddenEmpty / hiddenFull);
    std::printf("cost ratio single-line insert: %.1f us a line into the full log, %.1f us with an empty "
                "log: %.2f x\n",
                singleFull, singleEmpty, singleFull / singleEmpty);
    std::printf("memory peak resident at start %ld KiB, after 1,000,000 records through the log %ld KiB\n", rssStart, rssEnd);
    std::fflush(stdout);
    g_form->Window().Close();
}

} // namespace

int main(int argc, char** argv)
{
    const testsupport::TempDir scratch;
    const std::string& dir = scratch.Path();
    std::filesystem::create_directories(dir + "/ports");
    setenv("SETTOOL_PORTS", (dir + "/ports").c_str(), 1);
    setenv("SETTOOL_DIALOG_RECORD", (dir + "/dialogs").c_str(), 1);
    setenv("SETTOOL_REGISTRY", (dir + "/registry").c_str(), 1);
    g_receiver.Open();
    std::filesystem::create_symlink(g_receiver.slave, dir + "/ports/COM1");

    // A companion to forward to while the window is hidden.
    testsupport::ChildProcess companion(
        {std::string(BENCH_BIN_DIR) + "/companion-sim", "--title", "Vaskolin", "--id", "1"},
        {.out = testsupport::Stream::Null(), .stopGrace = std::chrono::seconds(3)});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // On the probe, for its record of boxes.
    const int code = platform::RunApplication(argc, argv, [](platform::Services& services) {
        return probe::BuildProbed(services, [](platform::Services& s) -> std::unique_ptr<platform::MainWindow> {
            auto form = std::make_unique<TMainForm>(s);
            g_form = form.get();
            QTimer::singleShot(0, [] { RunBench(); });
            return form;
        });
    });
    companion.Stop();
    return code;
}
