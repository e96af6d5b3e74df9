// Checks of the Windows platform layer that need no settool.exe, run under
// Wine by wine-tests.sh:
//   toolkit-checks memo              a memo bounded to three lines keeps the newest
//   toolkit-checks absent PORT       an absent PORT gives an error with no hint
//   toolkit-checks stream PORT       opens PORT, says "open", keeps the main
//                                    thread busy for four seconds while the
//                                    test sends, then takes chunks until two
//                                    seconds pass without one; prints
//                                    "received N bytes in C chunks, fnv1a64 H"
//                                    (H of all bytes in the order they came);
//                                    every chunk holds at most 2,048 bytes
//   toolkit-checks chunks PORT MS    opens PORT, says "open", keeps the main
//                                    thread busy for MS milliseconds, then
//                                    prints each chunk as "chunk TEXT" (bytes
//                                    that are not printable as \xNN) until
//                                    two seconds pass without one
//   toolkit-checks restore PORT      opens PORT, says "open", and when a line
//                                    comes on standard input closes it and
//                                    says "closed" once it is given back
//   toolkit-checks stuck PORT        opens PORT, says "open"; when a line
//                                    comes on standard input queues 480,000
//                                    bytes, waits a second and stops the
//                                    port; prints how long StopComm and then
//                                    the close in the background took
// (Wine opens a serial device twice whatever the share mode, so a port held
// by another program cannot be played here.)
// Prints one line per failed check and exits 1 when any failed.
#include "platform/win32/Win32Api.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Errors.h"
#include "platform/common/ErrorGuard.h"
#include "platform/win32/Win32SerialPort.h"
#include "platform/win32/Win32System.h"
#include "platform/win32/Win32Toolkit.h"
#include "tools/common/Fnv1a.h"

namespace {

using platform::win32::Win32SerialPort;

int failures = 0;

void Expect(bool ok, const std::string& what)
{
    if (!ok) {
        std::printf("FAILED: %s\n", what.c_str());
        ++failures;
    }
}

void Say(const char* line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

std::string Lines(const platform::ui::Memo& memo)
{
    std::string out;
    for (std::size_t i = 0; i < memo.LineCount(); ++i) {
        if (i)
            out += '|';
        out += memo.Line(i);
    }
    return out;
}

void MemoBound(platform::ErrorGuard& guard)
{
    using namespace platform::ui;
    platform::win32::Win32Toolkit toolkit(guard);
    ControlStyle window;
    window.name = "Form";
    window.width = 300;
    window.height = 200;
    auto form = toolkit.CreateForm(window);
    ControlStyle log;
    log.name = "Log";
    log.width = 200;
    log.height = 100;
    log.maxLines = 3;
    Memo& memo = form->AddMemo(log);

    memo.InsertLinesAtTop({"b", "a"});
    Expect(Lines(memo) == "b|a", "two lines under the bound are kept: " + Lines(memo));
    memo.InsertLineAtTop("c");
    Expect(Lines(memo) == "c|b|a", "at the bound all are kept: " + Lines(memo));
    memo.InsertLineAtTop("d");
    Expect(Lines(memo) == "d|c|b", "one over: the oldest goes: " + Lines(memo));
    // A batch larger than the bound keeps its own newest lines.
    memo.InsertLinesAtTop({"h", "g", "f", "e"});
    Expect(Lines(memo) == "h|g|f", "a batch over the bound: " + Lines(memo));
    // Lines longer than the box do not wrap into extra lines.
    memo.InsertLineAtTop(std::string(400, 'x'));
    Expect(memo.LineCount() == 3 && memo.Line(1) == "h", "a long line counts once: " + Lines(memo));
    memo.Clear();
    Expect(memo.LineCount() == 0, "cleared");
}

// Handles the thread's messages until `done` says so or `limitMs` pass.
void PumpUntil(const std::function<bool()>& done, DWORD limitMs)
{
    const DWORD start = GetTickCount();
    MSG msg;
    while (!done() && GetTickCount() - start < limitMs) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
        while (!done() && PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageA(&msg);
    }
}

// Handles messages until `quietMs` pass without a new chunk (or a minute).
void TakeChunks(const std::size_t& chunks, DWORD quietMs)
{
    DWORD lastChunk = GetTickCount();
    const DWORD start = lastChunk;
    MSG msg;
    while (GetTickCount() - lastChunk < quietMs && GetTickCount() - start < 60000) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
        const std::size_t before = chunks;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageA(&msg);
        if (chunks != before)
            lastChunk = GetTickCount();
    }
}

struct Opened {
    bool came = false;
    bool open = false;
    std::string error, hint;
};

// Starts opening the port and runs the message loop until the outcome comes.
Opened Open(Win32SerialPort& comm, const std::string& port)
{
    Opened outcome;
    comm.SetOnOpened([&outcome](const platform::CommError* failure) {
        outcome.came = true;
        outcome.open = failure == nullptr;
        if (failure) {
            outcome.error = failure->what();
            outcome.hint = failure->Hint();
        }
    });
    comm.SetCommName("\\\\.\\" + port);
    comm.StartComm();
    PumpUntil([&outcome] { return outcome.came; }, 20000);
    Expect(outcome.came, "no outcome of opening " + port);
    return outcome;
}

// The test's next line on standard input says when to go on.
void AwaitWord(const char* what)
{
    char line[64];
    if (!std::fgets(line, sizeof line, stdin))
        Expect(false, std::string("standard input ended before the word to ") + what);
}

bool OpenOrSay(Win32SerialPort& comm, const std::string& port)
{
    const Opened outcome = Open(comm, port);
    Expect(outcome.open, port + " did not open: " + outcome.error);
    return outcome.open;
}

void Absent(platform::ErrorGuard& guard, const std::string& port)
{
    Win32SerialPort comm(guard);
    const Opened outcome = Open(comm, port);
    Expect(outcome.came && !outcome.open, port + " opened");
    Expect(outcome.hint.empty(), "no hint for an absent port: " + outcome.hint);
    Expect(outcome.error.find("does not exist") != std::string::npos,
           "the error says the port does not exist: " + outcome.error);
    Expect(!comm.IsOpen(), "an absent port counts as open");
}

void Stream(platform::ErrorGuard& guard, const std::string& port)
{
    Win32SerialPort comm(guard);
    std::size_t got = 0, chunks = 0, largest = 0;
    std::uint64_t hash = sim::kFnv1a64Start; // as receiver-sim sums what it sent
    comm.SetOnReceiveData([&](const std::uint8_t* data, std::uint16_t length) {
        got += length;
        ++chunks;
        largest = std::max<std::size_t>(largest, length);
        hash = sim::Fnv1a64(hash, data, length);
    });
    if (!OpenOrSay(comm, port))
        return;
    Say("open");
    // The reader meanwhile reads on until its bound and then leaves the rest
    // to the line.
    Sleep(4000);
    TakeChunks(chunks, 2000);
    std::printf("received %zu bytes in %zu chunks, fnv1a64 %016llx\n", got, chunks,
                static_cast<unsigned long long>(hash));
    Expect(largest <= platform::serial::kMaxChunk, "a chunk of " + std::to_string(largest) + " bytes");
    comm.StopComm();
}

void Chunks(platform::ErrorGuard& guard, const std::string& port, DWORD holdMs)
{
    Win32SerialPort comm(guard);
    std::size_t chunks = 0;
    comm.SetOnReceiveData([&chunks](const std::uint8_t* data, std::uint16_t length) {
        ++chunks;
        std::string line = "chunk ";
        for (std::uint16_t i = 0; i < length; ++i) {
            if (data[i] >= 0x20 && data[i] < 0x7f && data[i] != '\\') {
                line += static_cast<char>(data[i]);
            } else {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\x%02x", data[i]);
                line += escaped;
            }
        }
        std::printf("%s\n", line.c_str());
    });
    if (!OpenOrSay(comm, port))
        return;
    Say("open");
    Sleep(holdMs);
    TakeChunks(chunks, 2000);
    std::fflush(stdout);
    comm.StopComm();
}

void Restore(platform::ErrorGuard& guard, const std::string& port)
{
    Win32SerialPort comm(guard);
    if (!OpenOrSay(comm, port))
        return;
    Say("open");
    AwaitWord("close");
    comm.StopComm();
    comm.FinishClosing();
    Say("closed");
}

double Milliseconds(const LARGE_INTEGER& from, const LARGE_INTEGER& to)
{
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(to.QuadPart - from.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

void Stuck(platform::ErrorGuard& guard, const std::string& port)
{
    Win32SerialPort comm(guard);
    if (!OpenOrSay(comm, port))
        return;
    Say("open");
    AwaitWord("write");
    // Far more than the line holds while nobody reads the other side.
    const std::vector<std::uint8_t> block(60000, 0x55);
    for (int i = 0; i < 8; ++i)
        Expect(comm.WriteCommData(block.data(), static_cast<std::uint16_t>(block.size())), "a block refused");
    Sleep(1000);
    LARGE_INTEGER start, stopped, closed;
    QueryPerformanceCounter(&start);
    comm.StopComm();
    QueryPerformanceCounter(&stopped);
    comm.FinishClosing();
    QueryPerformanceCounter(&closed);
    std::printf("StopComm took %.1f ms, the close after it %.1f ms\n", Milliseconds(start, stopped),
                Milliseconds(stopped, closed));
    Say("closed");
}

} // namespace

int main(int argc, char** argv)
{
    platform::win32::Win32Dialogs dialogs("toolkit-checks");
    platform::ErrorGuard guard(dialogs);
    const std::string what = argc > 1 ? argv[1] : "";
    const bool withPort = argc == 3 && std::strlen(argv[2]) < 16;
    if (what == "memo" && argc == 2)
        MemoBound(guard);
    else if (what == "absent" && withPort)
        Absent(guard, argv[2]);
    else if (what == "stream" && withPort)
        Stream(guard, argv[2]);
    else if (what == "chunks" && argc == 4 && std::strlen(argv[2]) < 16 && std::atoi(argv[3]) > 0)
        Chunks(guard, argv[2], static_cast<DWORD>(std::atoi(argv[3])));
    else if (what == "restore" && withPort)
        Restore(guard, argv[2]);
    else if (what == "stuck" && withPort)
        Stuck(guard, argv[2]);
    else {
        std::fputs(
            "usage: toolkit-checks memo | absent PORT | stream PORT | chunks PORT MS | restore PORT | stuck PORT\n",
            stderr);
        return 2;
    }
    return failures ? 1 : 0;
}
