// receiver-sim: plays the receiver on a pseudo-terminal, linked as COM<n> in
// the ports folder, so the settings tool can be run and tested without radio
// hardware. Standard output carries only the frames received, one a line;
// standard error carries "ready ..." and diagnostics.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "tools/common/Fnv1a.h"
#include "tools/common/Terminal.h"
#include "tools/receiver-sim/Firmware.h"

namespace {

using Clock = std::chrono::steady_clock;
using sim::Bytes;
using sim::Firmware;
using sim::Verdict;

constexpr double kLineBytesPerSecond = 12800.0; // 128000 baud, 10 bits a byte
constexpr std::size_t kMaxRecordsPerChunk = 170;
// A sequence's chunk is at most one full read of the tool, and a sequence
// at most this many chunks, each at most a minute after the one before.
constexpr std::size_t kMaxSequenceChunkBytes = 2048;
constexpr std::size_t kMaxSequenceChunks = 4096;
constexpr long kMaxSequenceGapMs = 60000;
constexpr std::size_t kMaxTriggerBytes = 16;
// Enough to outlast what the tool lets wait for its main thread (256 KiB)
// several times over, and still a bounded block in memory.
constexpr long kMaxFlood = 16L << 20;
constexpr long kMaxChunksRun = 10000;
constexpr long kMaxChunksGapMs = 60000;
// A frame whose rest never comes is dropped after this much quiet, so one
// stray lead byte cannot swallow the frames that follow it.
constexpr auto kPartialFrameTimeout = std::chrono::milliseconds(500);

struct Options {
    long port = 3;
    std::string dir;
    long channel = 1;
    long bank = 70;
    bool noHandshake = false;
    Verdict verdict = Verdict::Right;
    bool silent = false;
    long delayMs = 0;
    bool garbage = false;
    long hangupAfter = 0; // 0: never
    bool timestamps = false; // stderr "sent <monotonic us>" after each press
    bool stranger = false; // answers the first frame with an endless stream, never a reply
};

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

void Usage()
{
    std::fputs("usage: receiver-sim [--port N] [--dir D] [--channel C] [--bank B] [--no-handshake]\n"
               "                    [--verdict right|never|always] [--silent] [--delay MS] [--garbage] [--timestamps]\n"
               "                    [--hangup-after N] [--stranger]\n"
               "       receiver-sim [--dir D] --send COM<N> COMMAND...\n"
               "Links D/COM<N> (D defaults to $SETTOOL_PORTS) to a pseudo-terminal and answers the\n"
               "host frames read from it. Frames with a wrong check byte are printed but not answered.\n"
               "Commands come from its terminal while it is the foreground job (started with &, it\n"
               "plays on and leaves the terminal alone; fg gives it the keyboard), and from\n"
               "'receiver-sim --send COM<N> COMMAND...' in any terminal, which hands one command\n"
               "line to the simulator of COM<N> in the same folder.\n"
               "--hangup-after N prints the N-th frame, leaves it unanswered and hangs up.\n"
               "--stranger answers the first frame with an endless stream of noise and never replies.\n"
               "commands: press H:M[:B] ... | flood N | chunks COUNT GAP_MS | garbage SECONDS\n"
               "          | stream SECONDS | sequence [after HEX] GAP_MS CHUNK ... | hangup | quit\n"
               "press: one chunk of 1..170 key records; H handset and B bank in decimal (0..65535),\n"
               "  M the key mask in hexadecimal as the tool logs it (0..FFFF, 0x optional):\n"
               "  press 7:0001 is handset 7's F1, press 9:2000 its key 0.\n"
               "flood: N bytes of key records (up to 16 MiB) in one go; says how many went out before\n"
               "  the line stayed full for 2 s, with their FNV-1a 64 checksum.\n"
               "chunks: COUNT writes (up to 10000), at least GAP_MS apart (up to 60000), the i-th\n"
               "  reading <i/COUNT>, so that merged or split chunks show.\n"
               "stream: 2048-byte chunks of key records, as fast as the line takes them.\n"
               "sequence: one write per CHUNK, the first GAP_MS (1..60000) after the start and each\n"
               "  GAP_MS after the one before; 1..4096 chunks of at most 2048 bytes. A CHUNK is parts\n"
               "  joined by '+': H:M[:B] a key record, ack-channel=C a Set Host Channel acknowledgement\n"
               "  (0..255), ack-bank=B a Set Host Bank one (0..65535), noise=N bytes of noise (1..2048).\n"
               "  It starts at once, or with 'after HEX' (1..16 bytes, e.g. 3A03D0) once a host frame\n"
               "  that begins with those bytes has been printed and answered. While it plays, host\n"
               "  frames are printed but not answered. One sequence at a time, armed or playing.\n",
               stderr);
}

// Decimal, or hexadecimal after 0x; the whole text must be the number.
std::optional<long> ParseNumber(const std::string& text, long min, long max)
{
    if (text.empty())
        return std::nullopt;
    int base = 10;
    std::size_t start = 0;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        start = 2;
    }
    if (!std::isxdigit(static_cast<unsigned char>(text[start])))
        return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text.c_str() + start, &end, base);
    if (errno != 0 || *end != '\0' || v < min || v > max)
        return std::nullopt;
    return v;
}

// Hexadecimal, with or without 0x; the whole text must be the number.
std::optional<long> ParseHexNumber(std::string text, long max)
{
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text = text.substr(2);
    if (text.empty() || text.size() > 8 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
        return std::nullopt;
    const long v = std::strtol(text.c_str(), nullptr, 16);
    if (v > max)
        return std::nullopt;
    return v;
}

// "H:M[:B]": handset and bank in decimal (0..65535), key mask in hexadecimal
// (0..FFFF, as the log shows it); the bank defaults
// to `bank`.
std::optional<Bytes> ParseKeyRecord(const std::string& text, std::uint16_t bank)
{
    std::vector<std::string> f;
    std::stringstream parts(text);
    for (std::string p; std::getline(parts, p, ':');)
        f.push_back(p);
    std::optional<long> h, m, b = bank;
    if (f.size() == 2 || f.size() == 3) {
        h = ParseNumber(f[0], 0, 65535);
        // The mask is hexadecimal, as the log and every table write it.
        m = ParseHexNumber(f[1], 0xFFFF);
        if (f.size() == 3)
            b = ParseNumber(f[2], 0, 65535);
    }
    if (!h || !m || !b || text.empty() || text.back() == ':')
        return std::nullopt;
    return sim::Firmware::KeyRecord(static_cast<std::uint16_t>(*h), static_cast<std::uint16_t>(*m),
                                    static_cast<std::uint16_t>(*b));
}

// Whole bytes of hexadecimal digits, at most `maxBytes`.
std::optional<Bytes> ParseHexBytes(const std::string& text, std::size_t maxBytes)
{
    if (text.empty() || text.size() % 2 != 0 || text.size() / 2 > maxBytes)
        return std::nullopt;
    Bytes out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const auto byte = ParseNumber("0x" + text.substr(i, 2), 0, 255);
        if (!byte)
            return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(*byte));
    }
    return out;
}

std::string Hex(const Bytes& bytes)
{
    static const char* const kDigits = "0123456789ABCDEF";
    std::string line;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i)
            line.push_back(' ');
        line.push_back(kDigits[bytes[i] >> 4]);
        line.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return line;
}

// The command lines of one input, a piece at a time; a line that never
// ends is dropped at 1 MiB.
struct LineReader {
    std::string pending;
    template <typename Handle>
    void Feed(const char* data, std::size_t size, Handle&& handle)
    {
        pending.append(data, size);
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            handle(line);
        }
        if (pending.size() > (1u << 20)) {
            std::fputs("receiver-sim: command line too long, dropped\n", stderr);
            pending.clear();
        }
    }
};

// Where the simulator of COM<port> in `dir` takes commands from another
// terminal: hidden, and no name the port map takes for a port.
std::string CommandsPath(const std::string& dir, long port) { return dir + "/.COM" + std::to_string(port) + ".commands"; }

// The ports folder of --dir, else of SETTOOL_PORTS; empty when neither.
std::string PortsFolder(const std::string& dir)
{
    if (!dir.empty())
        return dir;
    const char* env = std::getenv("SETTOOL_PORTS");
    return env ? env : "";
}

// receiver-sim [--dir D] --send COMn COMMAND...: one command line to the
// simulator that plays COMn, as if typed at its terminal.
int Send(const std::string& dirOption, const std::string& portText, const std::vector<std::string>& words)
{
    std::string digits = portText;
    if (digits.rfind("COM", 0) == 0 || digits.rfind("com", 0) == 0)
        digits = digits.substr(3);
    const auto port = ParseNumber(digits, 1, 255);
    const std::string dir = PortsFolder(dirOption);
    if (!port || digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos || dir.empty() ||
        words.empty()) {
        Usage();
        return 2;
    }
    std::string line;
    for (const auto& w : words)
        line += (line.empty() ? "" : " ") + w;
    line += "\n";
    // One write of at most PIPE_BUF bytes reaches the reader whole.
    if (line.size() > 4096 || line.find('\n') != line.size() - 1) {
        std::fputs("receiver-sim: --send takes one command line of at most 4 KiB\n", stderr);
        return 2;
    }
    const std::string path = CommandsPath(dir, *port);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != ::geteuid()) {
        std::fprintf(stderr, "receiver-sim: no receiver-sim plays COM%ld in %s\n", *port, dir.c_str());
        return 1;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        std::fprintf(stderr, "receiver-sim: no receiver-sim plays COM%ld in %s (%s)\n", *port, dir.c_str(),
                     std::strerror(errno));
        return 1;
    }
    const ssize_t n = ::write(fd, line.data(), line.size());
    ::close(fd);
    if (n != static_cast<ssize_t>(line.size())) {
        std::fprintf(stderr, "receiver-sim: cannot send to COM%ld: %s\n", *port,
                     n < 0 ? std::strerror(errno) : "short write");
        return 1;
    }
    return 0;
}

class Receiver {
public:
    explicit Receiver(Options options)
        : opt_(std::move(options)), rng_(std::random_device{}()),
          firmware_(static_cast<std::uint8_t>(opt_.channel), static_cast<std::uint16_t>(opt_.bank), opt_.noHandshake,
                    opt_.verdict)
    {
    }

    ~Receiver() { Close(); }

    bool Start()
    {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
            std::fprintf(stderr, "receiver-sim: cannot create a pseudo-terminal: %s\n", std::strerror(errno));
            return false;
        }
        const char* name = ::ptsname(master_);
        if (!name)
            return false;
        slavePath_ = name;
        // Holding the slave open keeps the line raw between the tool's opens
        // (no echo of our replies back to us) and keeps the master readable
        // while no program has the port open.
        slave_ = ::open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave_ < 0) {
            std::fprintf(stderr, "receiver-sim: cannot open %s: %s\n", slavePath_.c_str(), std::strerror(errno));
            return false;
        }
        termios tio{};
        if (::tcgetattr(slave_, &tio) == 0) {
            ::cfmakeraw(&tio);
            ::tcsetattr(slave_, TCSANOW, &tio);
        }
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
        return Link();
    }

    int Run()
    {
        LineReader stdinLines, fifoLines;
        bool stdinOpen = true;
        while (!g_stop && !finished_) {
            pollfd fds[3];
            nfds_t count = 0;
            int masterIndex = -1, stdinIndex = -1, fifoIndex = -1;
            if (master_ >= 0) {
                masterIndex = static_cast<int>(count);
                fds[count++] = {master_, POLLIN, 0};
            }
            // In the background its terminal is the foreground job's.
            const bool stdinNow = stdinOpen && !sim::StdinIsAnotherJobsTerminal();
            if (stdinNow) {
                stdinIndex = static_cast<int>(count);
                fds[count++] = {STDIN_FILENO, POLLIN, 0};
            }
            if (commands_ >= 0) {
                fifoIndex = static_cast<int>(count);
                fds[count++] = {commands_, POLLIN, 0};
            }
            timespec timeout = NextTimeout();
            if (stdinOpen && !stdinNow && (timeout.tv_sec > 0 || timeout.tv_nsec > sim::kForegroundCheckMs * 1000000L))
                timeout = {0, sim::kForegroundCheckMs * 1000000L};
            sigset_t none;
            sigemptyset(&none);
            const int ready = ::ppoll(fds, count, &timeout, &none);
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                std::perror("receiver-sim: poll");
                return 1;
            }
            if (masterIndex >= 0 && (fds[masterIndex].revents & (POLLIN | POLLHUP | POLLERR)))
                ReadMaster();
            if (stdinIndex >= 0 && (fds[stdinIndex].revents & (POLLIN | POLLHUP | POLLERR))) {
                char buffer[4096];
                const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
                if (n > 0)
                    stdinLines.Feed(buffer, static_cast<std::size_t>(n), [this](const std::string& l) { Command(l); });
                else if (n == 0 || (errno != EINTR && errno != EIO && errno != EAGAIN))
                    stdinOpen = false; // no more commands; keep answering frames
                // EIO: moved to the background between the look and the read.
            }
            if (fifoIndex >= 0 && (fds[fifoIndex].revents & POLLIN)) {
                char buffer[4096];
                const ssize_t n = ::read(commands_, buffer, sizeof buffer);
                if (n > 0)
                    fifoLines.Feed(buffer, static_cast<std::size_t>(n), [this](const std::string& l) { Command(l); });
            }
            Tick();
        }
        Close();
        return 0;
    }

private:
    // ---- the link in the ports folder ----

    // The folder the tool takes its ports from: made private when it is new,
    // and never one that another user owns (they could swap the link).
    static bool PrivateFolder(const std::string& dir)
    {
        std::error_code ec;
        const std::filesystem::path path(dir);
        if (path.has_parent_path())
            std::filesystem::create_directories(path.parent_path(), ec);
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            std::fprintf(stderr, "receiver-sim: cannot create %s: %s\n", dir.c_str(), std::strerror(errno));
            return false;
        }
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            std::fprintf(stderr, "receiver-sim: %s is not a folder\n", dir.c_str());
            return false;
        }
        if (st.st_uid != ::geteuid() && st.st_uid != 0) {
            std::fprintf(stderr, "receiver-sim: %s belongs to user %u, not to you: not used\n", dir.c_str(),
                         static_cast<unsigned>(st.st_uid));
            return false;
        }
        return true;
    }

    bool Link()
    {
        const std::string dir = PortsFolder(opt_.dir);
        if (dir.empty()) {
            std::fputs("receiver-sim: give --dir or set SETTOOL_PORTS\n", stderr);
            return false;
        }
        if (!PrivateFolder(dir))
            return false;
        linkPath_ = dir + "/COM" + std::to_string(opt_.port);
        struct stat st {};
        if (::lstat(linkPath_.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
            std::fprintf(stderr, "receiver-sim: %s exists and is not a link\n", linkPath_.c_str());
            linkPath_.clear();
            return false;
        }
        // A link left by an earlier run is replaced in one step.
        const std::string temp = dir + "/.COM" + std::to_string(opt_.port) + "." + std::to_string(::getpid());
        ::unlink(temp.c_str());
        if (::symlink(slavePath_.c_str(), temp.c_str()) != 0 || ::rename(temp.c_str(), linkPath_.c_str()) != 0) {
            std::fprintf(stderr, "receiver-sim: cannot link %s: %s\n", linkPath_.c_str(), std::strerror(errno));
            ::unlink(temp.c_str());
            linkPath_.clear();
            return false;
        }
        OpenCommands(dir);
        std::fprintf(stderr, "ready COM%ld %s\n", opt_.port, slavePath_.c_str());
        std::fflush(stderr);
        return true;
    }

    // ---- commands from another terminal: receiver-sim --send COMn ... ----

    // A FIFO beside the link, private to the user; opened for reading and
    // writing, so that it never reads as ended while no sender has it open.
    void OpenCommands(const std::string& dir)
    {
        commandsPath_ = CommandsPath(dir, opt_.port);
        struct stat st {};
        if (::lstat(commandsPath_.c_str(), &st) == 0) {
            // One left by an earlier run is ours to replace; anything else is not.
            if (!S_ISFIFO(st.st_mode) || st.st_uid != ::geteuid()) {
                std::fprintf(stderr, "receiver-sim: %s is in the way: no commands through --send\n",
                             commandsPath_.c_str());
                commandsPath_.clear();
                return;
            }
            ::unlink(commandsPath_.c_str());
        }
        if (::mkfifo(commandsPath_.c_str(), 0600) != 0 ||
            (commands_ = ::open(commandsPath_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) < 0) {
            std::fprintf(stderr, "receiver-sim: cannot make %s: %s: no commands through --send\n",
                         commandsPath_.c_str(), std::strerror(errno));
            ::unlink(commandsPath_.c_str());
            commandsPath_.clear();
        }
    }

    void CloseCommands()
    {
        if (commands_ >= 0) {
            // Only our own FIFO: another simulator of the port may have
            // replaced it since, as it replaces the link.
            struct stat ours {}, there {};
            if (::fstat(commands_, &ours) == 0 && ::lstat(commandsPath_.c_str(), &there) == 0 &&
                ours.st_dev == there.st_dev && ours.st_ino == there.st_ino)
                ::unlink(commandsPath_.c_str());
            ::close(commands_);
        }
        commands_ = -1;
        commandsPath_.clear();
    }

    void Unlink()
    {
        if (linkPath_.empty())
            return;
        // Only our own link: another simulator may have taken the name since.
        char target[4096];
        const ssize_t n = ::readlink(linkPath_.c_str(), target, sizeof target - 1);
        if (n >= 0 && std::string(target, static_cast<std::size_t>(n)) == slavePath_)
            ::unlink(linkPath_.c_str());
        linkPath_.clear();
    }

    void Close()
    {
        Unlink();
        CloseCommands();
        if (master_ >= 0)
            ::close(master_);
        if (slave_ >= 0)
            ::close(slave_);
        master_ = slave_ = -1;
    }

    // The pseudo-terminal goes away as an unplugged adapter would: the tool
    // sees a hang-up, and the port is gone from the folder.
    void Hangup()
    {
        std::fputs("receiver-sim: hangup\n", stderr);
        Close();
        finished_ = true;
    }

    // ---- writing ----

    // Each reply is one write(), so the tool reads it as one chunk.
    void WriteChunk(const Bytes& bytes)
    {
        if (master_ < 0 || bytes.empty())
            return;
        const ssize_t n = ::write(master_, bytes.data(), bytes.size());
        if (n != static_cast<ssize_t>(bytes.size()))
            std::fprintf(stderr, "receiver-sim: short write (%zd of %zu bytes)\n", n, bytes.size());
    }

    // Large blocks: as much as the line takes at once, the rest as it
    // drains; given up once the line has taken nothing for 2 s. Returns how
    // much went out.
    std::size_t WriteAll(const Bytes& bytes)
    {
        std::size_t done = 0;
        auto deadline = Clock::now() + std::chrono::seconds(2);
        while (master_ >= 0 && done < bytes.size()) {
            const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                deadline = Clock::now() + std::chrono::seconds(2);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                break;
            if (Clock::now() >= deadline)
                break;
            pollfd p{master_, POLLOUT, 0};
            ::poll(&p, 1, 50);
        }
        if (done < bytes.size())
            std::fprintf(stderr, "receiver-sim: line full, %zu of %zu bytes dropped\n", bytes.size() - done,
                         bytes.size());
        return done;
    }

    // Bytes no reply can be taken for, wherever a chunk happens to start.
    std::uint8_t NoiseByte()
    {
        for (;;) {
            const auto b = static_cast<std::uint8_t>(rng_() & 0xFF);
            if (Firmware::IsNoise(b))
                return b;
        }
    }

    Bytes Noise(std::size_t count)
    {
        Bytes bytes(count);
        for (auto& b : bytes)
            b = NoiseByte();
        return bytes;
    }

    // ---- frames from the host ----

    void ReadMaster()
    {
        std::uint8_t buffer[4096];
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        if (n <= 0) {
            std::fprintf(stderr, "receiver-sim: line read failed: %s\n", n < 0 ? std::strerror(errno) : "end of file");
            Hangup();
            return;
        }
        input_.insert(input_.end(), buffer, buffer + n);
        lastInput_ = Clock::now();
        Frames();
    }

    void Frames()
    {
        while (!finished_) {
            const auto lead = std::find(input_.begin(), input_.end(), sim::kHostLead);
            if (lead != input_.begin())
                std::fprintf(stderr, "receiver-sim: skipped %td bytes\n", lead - input_.begin());
            input_.erase(input_.begin(), lead);
            if (input_.size() < 2)
                return;
            const std::size_t length = static_cast<std::size_t>(input_[1]) + 2;
            if (input_.size() < length)
                return;
            Bytes frame(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(length));
            input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(length));
            Handle(frame);
        }
    }

    void Handle(const Bytes& frame)
    {
        std::fputs((Hex(frame) + "\n").c_str(), stdout);
        std::fflush(stdout);
        ++framesReceived_;
        if (opt_.hangupAfter > 0 && framesReceived_ >= static_cast<unsigned long>(opt_.hangupAfter)) {
            Hangup();
            return;
        }
        Answer(frame);
        if (armed_ && frame.size() >= armed_->after.size() &&
            std::equal(armed_->after.begin(), armed_->after.end(), frame.begin())) {
            StartSequence(std::move(*armed_));
            armed_.reset();
        }
    }

    void Answer(const Bytes& frame)
    {
        // A sequence owns the line: an answer would fall into the silence
        // after one of its chunks, and the tool would read the two as one.
        if (opt_.silent || sequence_)
            return;
        if (opt_.stranger) {
            if (!stream_)
                StartStream(std::nullopt, true);
            return;
        }
        Bytes reply;
        if (opt_.garbage) {
            reply = Noise(3 + rng_() % 30);
        } else {
            if (!Firmware::CheckByteOk(frame)) {
                std::fputs("receiver-sim: bad check byte, frame ignored\n", stderr);
                return;
            }
            reply = firmware_.Reply(frame, rng_);
        }
        if (reply.empty())
            return;
        if (opt_.delayMs > 0)
            delayed_.push_back({Clock::now() + std::chrono::milliseconds(opt_.delayMs), std::move(reply)});
        else
            WriteChunk(reply);
    }

    // ---- timers ----

    timespec NextTimeout() const
    {
        auto wait = std::chrono::milliseconds(1000);
        const auto now = Clock::now();
        auto until = [&](Clock::time_point t) {
            const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(t - now);
            wait = std::min(wait, std::max(d, std::chrono::milliseconds(0)));
        };
        if (!delayed_.empty())
            until(delayed_.front().first);
        if (garbageEnd_)
            wait = std::min(wait, std::chrono::milliseconds(10));
        if (stream_)
            wait = std::min(wait, std::chrono::milliseconds(1));
        if (!input_.empty())
            until(lastInput_ + kPartialFrameTimeout);
        if (sequence_)
            until(sequence_->next);
        if (chunks_)
            until(chunks_->next);
        return {static_cast<time_t>(wait.count() / 1000), static_cast<long>(wait.count() % 1000) * 1000000L};
    }

    void Tick()
    {
        const auto now = Clock::now();
        while (!finished_ && !delayed_.empty() && delayed_.front().first <= now) {
            WriteChunk(delayed_.front().second);
            delayed_.pop_front();
        }
        if (!input_.empty() && now - lastInput_ >= kPartialFrameTimeout) {
            std::fprintf(stderr, "receiver-sim: incomplete frame dropped (%zu bytes)\n", input_.size());
            input_.erase(input_.begin()); // its lead byte; look for the next one
            lastInput_ = now;
            Frames();
        }
        if (garbageEnd_) {
            const auto end = std::min(now, *garbageEnd_);
            const double elapsed = std::chrono::duration<double>(end - garbageStart_).count();
            const auto owed = static_cast<std::size_t>(elapsed * kLineBytesPerSecond);
            if (owed > garbageSent_) {
                WriteAll(Noise(owed - garbageSent_));
                garbageSent_ = owed;
            }
            if (now >= *garbageEnd_)
                garbageEnd_.reset();
        }
        if (stream_)
            Stream(now);
        if (sequence_)
            PlaySequence(now);
        if (chunks_ && now >= chunks_->next) {
            char text[32];
            const int length = std::snprintf(text, sizeof text, "<%ld/%ld>", ++chunks_->sent, chunks_->count);
            WriteChunk(Bytes(text, text + length));
            // From the write itself: a late round never brings two closer.
            chunks_->next = Clock::now() + chunks_->gap;
            if (chunks_->sent == chunks_->count) {
                std::fprintf(stderr, "receiver-sim: %ld chunks sent\n", chunks_->count);
                std::fflush(stderr);
                chunks_.reset();
            }
        }
    }

    // ---- a sequence of chunks at set gaps ----

    struct Sequence {
        Bytes after; // empty: starts at once
        std::chrono::milliseconds gap{};
        std::vector<Bytes> chunks;
        Clock::time_point start, next;
        std::size_t sent = 0;
    };

    // Parts joined by '+'; nullopt, with the reason on standard error, when
    // one is not understood or the chunk would be more than one read.
    std::optional<Bytes> ParseChunk(const std::string& text)
    {
        Bytes chunk;
        std::stringstream parts(text);
        std::string part;
        bool any = false;
        while (std::getline(parts, part, '+')) {
            any = true;
            std::optional<Bytes> bytes;
            const auto eq = part.find('=');
            const std::string name = part.substr(0, eq);
            const std::string value = eq == std::string::npos ? std::string() : part.substr(eq + 1);
            if (eq == std::string::npos) {
                bytes = ParseKeyRecord(part, firmware_.Bank());
            } else if (name == "ack-channel") {
                if (const auto c = ParseNumber(value, 0, 255))
                    bytes = Firmware::HostChannelAck(static_cast<std::uint8_t>(*c));
            } else if (name == "ack-bank") {
                if (const auto b = ParseNumber(value, 0, 65535))
                    bytes = Firmware::HostBankAck(static_cast<std::uint16_t>(*b));
            } else if (name == "noise") {
                if (const auto n = ParseNumber(value, 1, static_cast<long>(kMaxSequenceChunkBytes)))
                    bytes = Noise(static_cast<std::size_t>(*n));
            }
            if (!bytes) {
                std::fprintf(stderr, "receiver-sim: bad part '%s' of a sequence's chunk\n", part.c_str());
                return std::nullopt;
            }
            chunk.insert(chunk.end(), bytes->begin(), bytes->end());
            if (chunk.size() > kMaxSequenceChunkBytes) {
                std::fprintf(stderr, "receiver-sim: a sequence's chunk is at most %zu bytes\n", kMaxSequenceChunkBytes);
                return std::nullopt;
            }
        }
        // getline gives no part for an empty text nor for a '+' at the end.
        if (!any || text.back() == '+') {
            std::fprintf(stderr, "receiver-sim: bad chunk '%s' in a sequence\n", text.c_str());
            return std::nullopt;
        }
        return chunk;
    }

    void SequenceCommand(const std::vector<std::string>& args)
    {
        auto usage = [] { std::fputs("receiver-sim: sequence [after HEX] GAP_MS CHUNK ... (see --help)\n", stderr); };
        if (sequence_ || armed_) {
            std::fputs("receiver-sim: a sequence is already armed or playing\n", stderr);
            return;
        }
        Sequence seq;
        std::size_t i = 0;
        if (!args.empty() && args[0] == "after") {
            const auto after = args.size() > 1 ? ParseHexBytes(args[1], kMaxTriggerBytes) : std::nullopt;
            if (!after)
                return usage();
            seq.after = *after;
            i = 2;
        }
        const auto gap = i < args.size() ? ParseNumber(args[i], 1, kMaxSequenceGapMs) : std::nullopt;
        const std::size_t count = args.size() > i + 1 ? args.size() - i - 1 : 0;
        if (!gap || count == 0 || count > kMaxSequenceChunks)
            return usage();
        seq.gap = std::chrono::milliseconds(*gap);
        for (++i; i < args.size(); ++i) {
            auto chunk = ParseChunk(args[i]);
            if (!chunk)
                return;
            seq.chunks.push_back(std::move(*chunk));
        }
        if (seq.after.empty()) {
            StartSequence(std::move(seq));
            return;
        }
        std::fprintf(stderr, "receiver-sim: sequence of %zu chunks armed\n", seq.chunks.size());
        std::fflush(stderr);
        armed_ = std::move(seq);
    }

    void StartSequence(Sequence seq)
    {
        seq.start = Clock::now();
        seq.next = seq.start + seq.gap;
        std::fprintf(stderr, "receiver-sim: sequence of %zu chunks begins\n", seq.chunks.size());
        std::fflush(stderr);
        sequence_ = std::move(seq);
    }

    void PlaySequence(Clock::time_point now)
    {
        auto& seq = *sequence_;
        if (seq.sent < seq.chunks.size() && now >= seq.next) {
            WriteChunk(seq.chunks[seq.sent++]);
            // From this write, not from the plan: after a late wake-up, a
            // chunk written sooner than a gap after it could reach the tool
            // inside the same silence and be read with it.
            seq.next = Clock::now() + seq.gap;
        }
        if (seq.sent < seq.chunks.size())
            return;
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - seq.start);
        std::fprintf(stderr, "receiver-sim: sequence of %zu chunks played in %lld ms\n", seq.chunks.size(),
                     static_cast<long long>(took.count()));
        std::fflush(stderr);
        sequence_.reset();
    }

    struct ChunkRun {
        long count;
        long sent;
        std::chrono::milliseconds gap;
        Clock::time_point next;
    };

    // ---- a stream as fast as the line takes it ----

    struct StreamState {
        std::optional<Clock::time_point> end; // nullopt: endless
        bool noise = false; // noise instead of key records
        Clock::time_point start;
        Bytes pending; // the rest of a chunk the line did not take at once
        std::size_t sent = 0;
    };

    void StartStream(std::optional<Clock::time_point> end, bool noise)
    {
        stream_ = StreamState{end, noise, Clock::now(), {}, 0};
        std::fputs(noise ? "receiver-sim: stream of noise begins\n" : "receiver-sim: stream begins\n", stderr);
        std::fflush(stderr);
    }

    // 170 key records and 8 bytes of noise: one full read of the tool.
    Bytes StreamChunk()
    {
        if (stream_->noise)
            return Noise(2048);
        Bytes chunk;
        while (chunk.size() + 12 <= 2048) {
            const auto handset = static_cast<std::uint16_t>(1 + rng_() % 50);
            const auto mask = static_cast<std::uint16_t>(1u << (rng_() % 15));
            const Bytes r = Firmware::KeyRecord(handset, mask, firmware_.Bank());
            chunk.insert(chunk.end(), r.begin(), r.end());
        }
        const Bytes tail = Noise(2048 - chunk.size());
        chunk.insert(chunk.end(), tail.begin(), tail.end());
        return chunk;
    }

    // Writes until the line is full (or, at most, a bounded amount a round,
    // so frames from the tool are still read in between).
    void Stream(Clock::time_point now)
    {
        auto& st = *stream_;
        if (st.end && now >= *st.end) {
            const double seconds = std::chrono::duration<double>(now - st.start).count();
            std::fprintf(stderr, "receiver-sim: streamed %zu bytes in %.1f s\n", st.sent, seconds);
            std::fflush(stderr);
            stream_.reset();
            return;
        }
        for (int round = 0; round < 64 && master_ >= 0; ++round) {
            if (st.pending.empty())
                st.pending = StreamChunk();
            const ssize_t n = ::write(master_, st.pending.data(), st.pending.size());
            if (n <= 0)
                return; // full (EAGAIN) or gone: the next tick tries again
            st.sent += static_cast<std::size_t>(n);
            st.pending.erase(st.pending.begin(), st.pending.begin() + n);
        }
    }

    // ---- commands ----

    void Command(std::string line)
    {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::istringstream in(line);
        std::string word;
        if (!(in >> word))
            return;
        std::vector<std::string> args;
        for (std::string a; in >> a;)
            args.push_back(a);

        if (word == "quit") {
            finished_ = true;
        } else if (word == "hangup") {
            Hangup();
        } else if (word == "press") {
            if (args.empty() || args.size() > kMaxRecordsPerChunk) {
                std::fprintf(stderr, "receiver-sim: press takes 1 to %zu H:M[:B] records\n", kMaxRecordsPerChunk);
                return;
            }
            Bytes chunk;
            for (const auto& a : args) {
                const auto r = ParseKeyRecord(a, firmware_.Bank());
                if (!r) {
                    std::fprintf(stderr, "receiver-sim: bad key record '%s' (H:M[:B], 0..65535)\n", a.c_str());
                    return;
                }
                chunk.insert(chunk.end(), r->begin(), r->end());
            }
            WriteChunk(chunk);
            if (opt_.timestamps) {
                // When the last byte has left: benchmarks measure latency from here.
                timespec t{};
                clock_gettime(CLOCK_MONOTONIC, &t);
                std::fprintf(stderr, "sent %lld\n", static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000);
            }
        } else if (word == "flood") {
            const auto n = args.size() == 1 ? ParseNumber(args[0], 1, kMaxFlood) : std::nullopt;
            if (!n) {
                std::fprintf(stderr, "receiver-sim: flood N (1..%ld bytes)\n", kMaxFlood);
                return;
            }
            Bytes block;
            const auto count = static_cast<std::size_t>(*n);
            while (block.size() + 12 <= count) {
                const auto handset = static_cast<std::uint16_t>(1 + rng_() % 50);
                const auto mask = static_cast<std::uint16_t>(1u << (rng_() % 15));
                const Bytes r = Firmware::KeyRecord(handset, mask, firmware_.Bank());
                block.insert(block.end(), r.begin(), r.end());
            }
            const Bytes tail = Noise(count - block.size());
            block.insert(block.end(), tail.begin(), tail.end());
            const std::size_t sent = WriteAll(block);
            std::fprintf(stderr, "receiver-sim: flood sent %zu of %zu bytes, fnv1a64 %016llx\n", sent, block.size(),
                         static_cast<unsigned long long>(sim::Fnv1a64(sim::kFnv1a64Start, block.data(), sent)));
            std::fflush(stderr);
        } else if (word == "chunks") {
            const auto count = args.size() == 2 ? ParseNumber(args[0], 1, kMaxChunksRun) : std::nullopt;
            const auto gap = args.size() == 2 ? ParseNumber(args[1], 0, kMaxChunksGapMs) : std::nullopt;
            if (!count || !gap) {
                std::fprintf(stderr, "receiver-sim: chunks COUNT GAP_MS (1..%ld, 0..%ld)\n", kMaxChunksRun,
                             kMaxChunksGapMs);
                return;
            }
            chunks_ = ChunkRun{*count, 0, std::chrono::milliseconds(*gap), Clock::now()};
        } else if (word == "stream") {
            char* end = nullptr;
            const double seconds = args.size() == 1 ? std::strtod(args[0].c_str(), &end) : -1;
            if (args.size() != 1 || *end != '\0' || !(seconds > 0 && seconds <= 3600)) {
                std::fputs("receiver-sim: stream SECONDS (0..3600)\n", stderr);
                return;
            }
            StartStream(Clock::now() +
                            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)),
                        false);
        } else if (word == "sequence") {
            SequenceCommand(args);
        } else if (word == "garbage") {
            char* end = nullptr;
            const double seconds = args.size() == 1 ? std::strtod(args[0].c_str(), &end) : -1;
            if (args.size() != 1 || *end != '\0' || !(seconds > 0 && seconds <= 3600)) {
                std::fputs("receiver-sim: garbage SECONDS (0..3600)\n", stderr);
                return;
            }
            garbageStart_ = Clock::now();
            garbageEnd_ =
                garbageStart_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
            garbageSent_ = 0;
        } else {
            std::fprintf(stderr, "receiver-sim: unknown command '%s'\n", word.c_str());
        }
    }

    Options opt_;
    std::mt19937 rng_;
    int master_ = -1;
    int slave_ = -1;
    std::string slavePath_;
    std::string linkPath_;
    bool finished_ = false;

    Firmware firmware_;
    unsigned long framesReceived_ = 0;

    Bytes input_;
    Clock::time_point lastInput_;
    std::deque<std::pair<Clock::time_point, Bytes>> delayed_;
    std::optional<Clock::time_point> garbageEnd_;
    Clock::time_point garbageStart_;
    std::size_t garbageSent_ = 0;
    std::optional<StreamState> stream_;
    int commands_ = -1; // the FIFO --send writes to
    std::string commandsPath_;
    std::optional<Sequence> armed_; // waits for the host frame it starts after
    std::optional<Sequence> sequence_; // playing
    std::optional<ChunkRun> chunks_;
};

std::optional<Options> ParseOptions(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc)
                return std::nullopt;
            return std::string(argv[++i]);
        };
        auto number = [&](long min, long max) -> std::optional<long> {
            const auto v = value();
            return v ? ParseNumber(*v, min, max) : std::nullopt;
        };
        std::optional<long> n;
        if (a == "--port" && (n = number(1, 255)))
            o.port = *n;
        else if (a == "--channel" && (n = number(0, 255)))
            o.channel = *n;
        else if (a == "--bank" && (n = number(0, 65535)))
            o.bank = *n;
        else if (a == "--delay" && (n = number(0, 600000)))
            o.delayMs = *n;
        else if (a == "--hangup-after" && (n = number(1, 1L << 30)))
            o.hangupAfter = *n;
        else if (a == "--no-handshake")
            o.noHandshake = true;
        else if (a == "--silent")
            o.silent = true;
        else if (a == "--timestamps")
            o.timestamps = true;
        else if (a == "--garbage")
            o.garbage = true;
        else if (a == "--stranger")
            o.stranger = true;
        else if (a == "--dir") {
            const auto v = value();
            if (!v || v->empty())
                return std::nullopt;
            o.dir = *v;
        } else if (a == "--verdict") {
            const auto v = value();
            if (v == "right")
                o.verdict = Verdict::Right;
            else if (v == "never")
                o.verdict = Verdict::Never;
            else if (v == "always")
                o.verdict = Verdict::Always;
            else
                return std::nullopt;
        } else
            return std::nullopt;
    }
    return o;
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--send") != 0)
            continue;
        std::string dir;
        for (int j = 1; j < i; ++j) {
            if (std::strcmp(argv[j], "--dir") == 0 && j + 1 < i) {
                dir = argv[++j];
            } else {
                Usage();
                return 2;
            }
        }
        if (i + 1 >= argc) {
            Usage();
            return 2;
        }
        return Send(dir, argv[i + 1], std::vector<std::string>(argv + i + 2, argv + argc));
    }
    const auto options = ParseOptions(argc, argv);
    if (!options) {
        Usage();
        return 2;
    }
    // The signals are only let in while waiting, so none is lost between a
    // check of the flag and the wait.
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigprocmask(SIG_BLOCK, &block, nullptr);
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    sim::KeepRunningInTheBackground();

    Receiver receiver(*options);
    if (!receiver.Start())
        return 1;
    return receiver.Run();
}
