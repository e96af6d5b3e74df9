// The real program's test hooks on Windows, built only with
// SETTOOL_TEST_HOOKS (see TestHooks.h).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/common/DialogRecord.h"
#include "platform/common/ProbeCommand.h"
#include "platform/common/ErrorGuard.h"
#include "platform/win32/Win32Toolkit.h"

namespace platform::win32 {

namespace {

// The probe of the real program, active when SETTOOL_STATE_FILE or
// SETTOOL_TEST_CONTROL is set. The state file is rewritten (a private file,
// then a rename) at most every 20 ms when the state changed. The control
// channel is a plain file the test appends lines to; the program reads what
// was added since the last look on the same 20 ms tick. A named pipe would
// need the test to be a Windows program; a file is shared with Linux through
// Wine's drive mapping. A link (a reparse point) or anything but a plain file
// is refused for either, with one line on standard error. Windows has no
// owner to compare that Wine would keep, so none is compared.
class TestProbe final : public TestHook {
public:
    TestProbe(Win32Toolkit& toolkit, std::string stateFile, std::string controlFile);
    ~TestProbe() override;

    void Tick();
    void Flush();
    void Execute(const std::string& command);

private:
    static void CALLBACK TimerProc(HWND, UINT, UINT_PTR, DWORD);
    void ReadControl();

    Win32Toolkit& toolkit_;
    std::string stateFile_, controlFile_;
    std::string lastState_;
    bool written_ = false;
    UINT_PTR timer_ = 0;
    unsigned long long controlOffset_ = 0;
    std::string pending_;
    bool executing_ = false;
};

constexpr std::size_t kMaxCommandLength = 64 * 1024;
TestProbe* g_probe = nullptr; // SetTimer's callback carries no context

std::string Env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

bool IsPlain(DWORD attributes)
{
    return (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

// Refuses a name that is there but is no plain file, once, with a line.
bool Refused(const char* what, std::string& path)
{
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || IsPlain(attributes))
        return false;
    std::fprintf(stderr, "settool: test %s %s refused: it is not a plain file\n", what, path.c_str());
    std::fflush(stderr);
    path.clear();
    return true;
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

std::unique_ptr<TestHook> StartTestProbe(Win32Toolkit& toolkit)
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
    Refused("state file", stateFile_);
    Refused("control", controlFile_);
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
    // A fresh file of our own in the same folder (GetTempFileName creates
    // it, so nobody else's file is reused), renamed over the state file.
    const auto slash = stateFile_.find_last_of("\\/");
    const std::string folder = slash == std::string::npos ? std::string(".") : stateFile_.substr(0, slash);
    char temp[MAX_PATH + 1] = {};
    if (GetTempFileNameA(folder.c_str(), "stt", 0, temp) == 0)
        return; // the next tick tries again
    FILE* f = std::fopen(temp, "wb");
    const bool ok = f && std::fwrite(state.data(), 1, state.size(), f) == state.size();
    if (!f || std::fclose(f) != 0 || !ok || !MoveFileExA(temp, stateFile_.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        DeleteFileA(temp);
        return;
    }
    lastState_ = std::move(state);
    written_ = true;
}

void TestProbe::ReadControl()
{
    HANDLE file =
        CreateFileA(controlFile_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return; // not there yet
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
        !IsPlain(info.dwFileAttributes)) {
        CloseHandle(file);
        std::fprintf(stderr, "settool: test control %s refused: it is not a plain file\n", controlFile_.c_str());
        std::fflush(stderr);
        controlFile_.clear();
        return;
    }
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
