#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/common/DialogRecord.h"
#include "platform/common/ProbeCommand.h"
#include "platform/common/ErrorGuard.h"
#include "platform/win32/Win32Toolkit.h"

namespace platform::win32 {

namespace {
constexpr std::size_t kMaxCommandLength = 64 * 1024;
TestProbe* g_probe = nullptr; // SetTimer's callback carries no context

std::string Env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string TextOf(HWND hwnd)
{
    char buf[1024];
    const int n = GetWindowTextA(hwnd, buf, sizeof buf);
    return std::string(buf, static_cast<std::size_t>(std::max(0, n)));
}

bool ClassIs(HWND hwnd, const char* name)
{
    char cls[64];
    return GetClassNameA(hwnd, cls, sizeof cls) > 0 && lstrcmpiA(cls, name) == 0;
}

// The message boxes on screen, one state line each, "MessageBox<TAB>
// caption=...<TAB>text=...": what a person would read in them. A box is a
// dialog window of this thread; its text is that of its static controls.
std::string OpenBoxes()
{
    std::string out;
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND hwnd, LPARAM param) -> BOOL {
            if (!IsWindowVisible(hwnd) || !ClassIs(hwnd, "#32770"))
                return TRUE;
            std::string text;
            EnumChildWindows(
                hwnd,
                [](HWND child, LPARAM p) -> BOOL {
                    std::string line = ClassIs(child, "Static") ? TextOf(child) : std::string();
                    auto& joined = *reinterpret_cast<std::string*>(p);
                    if (!line.empty())
                        joined += (joined.empty() ? "" : "\\n") + EscapeLine(line);
                    return TRUE;
                },
                reinterpret_cast<LPARAM>(&text));
            auto& o = *reinterpret_cast<std::string*>(param);
            o += "MessageBox\tcaption=" + EscapeLine(TextOf(hwnd)) + "\ttext=" + text + "\n";
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&out));
    return out;
}
} // namespace

std::unique_ptr<TestProbe> TestProbe::FromEnvironment(Win32Toolkit& toolkit)
{
    std::string state = Env("SETTOOL_STATE_FILE");
    std::string control = Env("SETTOOL_TEST_CONTROL");
    if (state.empty() && control.empty())
        return nullptr;
    return std::make_unique<TestProbe>(toolkit, std::move(state), std::move(control));
}

TestProbe::TestProbe(Win32Toolkit& toolkit, std::string stateFile, std::string controlFile)
    : toolkit_(toolkit), stateFile_(std::move(stateFile)), controlFile_(std::move(controlFile))
{
    g_probe = this;
    // Lines the test wrote before the program started are commands too.
    timer_ = SetTimer(nullptr, 0, 20, TimerProc);
}

TestProbe::~TestProbe()
{
    if (timer_)
        KillTimer(nullptr, timer_);
    if (g_probe == this)
        g_probe = nullptr;
}

void CALLBACK TestProbe::TimerProc(HWND, UINT, UINT_PTR, DWORD)
{
    if (g_probe)
        g_probe->Tick();
}

void TestProbe::Tick()
{
    Flush();
    // A command that lets events run meanwhile (a click that scans) must not
    // read the next command from inside itself.
    if (!executing_ && !controlFile_.empty())
        ReadControl();
}

void TestProbe::Flush()
{
    if (stateFile_.empty())
        return;
    std::string state = toolkit_.StateText() + OpenBoxes();
    if (written_ && state == lastState_)
        return;
    const std::string temp = stateFile_ + ".tmp";
    FILE* f = std::fopen(temp.c_str(), "wb");
    if (!f)
        return; // the next tick tries again
    const bool ok = std::fwrite(state.data(), 1, state.size(), f) == state.size();
    if (std::fclose(f) != 0 || !ok || !MoveFileExA(temp.c_str(), stateFile_.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        DeleteFileA(temp.c_str());
        return;
    }
    lastState_ = std::move(state);
    written_ = true;
}

void TestProbe::ReadControl()
{
    HANDLE file = CreateFileA(controlFile_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return; // not there yet
    LARGE_INTEGER size{};
    if (GetFileSizeEx(file, &size)) {
        const auto total = static_cast<unsigned long long>(size.QuadPart);
        if (total < controlOffset_) {
            // The test started the file afresh.
            controlOffset_ = 0;
            pending_.clear();
        }
        LARGE_INTEGER at{};
        at.QuadPart = static_cast<LONGLONG>(controlOffset_);
        if (total > controlOffset_ && SetFilePointerEx(file, at, nullptr, FILE_BEGIN)) {
            char buf[4096];
            DWORD n = 0;
            while (ReadFile(file, buf, sizeof buf, &n, nullptr) && n > 0) {
                pending_.append(buf, n);
                controlOffset_ += n;
            }
        }
    }
    CloseHandle(file);

    std::size_t start = 0;
    std::vector<std::string> lines;
    for (std::size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = pending_.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(std::move(line));
    }
    pending_.erase(0, start);
    if (pending_.size() > kMaxCommandLength) {
        std::fprintf(stderr, "settool: test control line too long, dropped\n");
        pending_.clear();
    }
    executing_ = true;
    for (const std::string& line : lines)
        Execute(line);
    executing_ = false;
}

void TestProbe::Execute(const std::string& command)
{
    ExecuteProbeCommand(command, toolkit_);
    Flush();
}

} // namespace platform::win32
