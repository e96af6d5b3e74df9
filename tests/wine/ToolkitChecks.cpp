// Checks of the Windows platform layer that need no settool.exe, run under
// Wine by wine-tests.sh:
//   toolkit-checks memo              a memo bounded to three lines keeps the newest
//   toolkit-checks absent PORT       an absent PORT gives an error with no hint
//   toolkit-checks stream PORT       opens PORT, says "open", keeps the main
//                                    thread busy for three seconds while the
//                                    test sends, then takes chunks until two
//                                    seconds pass without one; prints
//                                    "received N bytes in C chunks"; every
//                                    chunk holds at most 2,048 bytes
// (Wine opens a serial device twice whatever the share mode, so a port held
// by another program cannot be played here.)
// Prints one line per failed check and exits 1 when any failed.
#include "platform/win32/Win32Api.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/Errors.h"
#include "platform/common/ErrorGuard.h"
#include "platform/win32/Win32SerialPort.h"
#include "platform/win32/Win32System.h"
#include "platform/win32/Win32Toolkit.h"

namespace {

int failures = 0;

void Expect(bool ok, const std::string& what)
{
    if (!ok) {
        std::printf("FAILED: %s\n", what.c_str());
        ++failures;
    }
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

void Absent(platform::ErrorGuard& guard, const std::string& port)
{
    platform::win32::Win32SerialPort comm(guard);
    comm.SetCommName("\\\\.\\" + port);
    try {
        comm.StartComm();
        Expect(false, port + " opened");
    } catch (const platform::CommError& e) {
        Expect(e.Hint().empty(), "no hint for an absent port: " + e.Hint());
        Expect(std::string(e.what()).find("does not exist") != std::string::npos,
               std::string("the error says the port does not exist: ") + e.what());
    }
}

void Stream(platform::ErrorGuard& guard, const std::string& port)
{
    platform::win32::Win32SerialPort comm(guard);
    comm.SetCommName("\\\\.\\" + port);
    std::size_t got = 0, chunks = 0, largest = 0;
    comm.SetOnReceiveData([&](const std::uint8_t*, std::uint16_t length) {
        got += length;
        ++chunks;
        largest = std::max<std::size_t>(largest, length);
    });
    comm.StartComm();
    std::printf("open\n");
    std::fflush(stdout);
    // The reader meanwhile fills its few chunks and then leaves the rest to
    // the line.
    Sleep(3000);
    DWORD lastChunk = GetTickCount();
    const DWORD start = lastChunk;
    MSG msg;
    while (GetTickCount() - lastChunk < 2000 && GetTickCount() - start < 60000) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
        const std::size_t before = chunks;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageA(&msg);
        if (chunks != before)
            lastChunk = GetTickCount();
    }
    std::printf("received %zu bytes in %zu chunks\n", got, chunks);
    Expect(largest <= platform::win32::Win32SerialPort::kMaxChunk, "a chunk of " + std::to_string(largest) + " bytes");
    comm.StopComm();
}

} // namespace

int main(int argc, char** argv)
{
    platform::win32::Win32Dialogs dialogs("toolkit-checks");
    platform::ErrorGuard guard(dialogs);
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "memo" && argc == 2)
        MemoBound(guard);
    else if (what == "absent" && argc == 3 && std::strlen(argv[2]) < 16)
        Absent(guard, argv[2]);
    else if (what == "stream" && argc == 3 && std::strlen(argv[2]) < 16)
        Stream(guard, argv[2]);
    else {
        std::fputs("usage: toolkit-checks memo | absent PORT | stream PORT\n", stderr);
        return 2;
    }
    return failures ? 1 : 0;
}
