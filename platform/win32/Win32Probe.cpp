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

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines(1);
    for (char c : text) {
        if (c == '\n')
            lines.emplace_back();
        else if (c != '\r')
            lines.back() += c;
    }
    return lines;
}

// Why the control's caption does not fit inside it at its font, or "" when
// it fits: each line's extent (GetTextExtentPoint32) against the client
// rectangle, less what the control itself takes (a button's frame, a check
// box's box, a field's margins); a memo's text wrapped at its width.
std::string Clipped(HWND hwnd, UINT dpi)
{
    const std::string text = TextOf(hwnd);
    if (text.empty())
        return {};
    const LONG style = GetWindowLongA(hwnd, GWL_STYLE);
    // The lamp, an owner-drawn static, never draws its text: it is only its
    // name for a screen reader.
    if (ClassIs(hwnd, "Static") && (style & SS_TYPEMASK) == SS_OWNERDRAW)
        return {};
    RECT client;
    GetClientRect(hwnd, &client);
    int width = client.right, height = client.bottom;
    HDC dc = GetDC(hwnd);
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageA(hwnd, WM_GETFONT, 0, 0)));
    TEXTMETRICA tm{};
    GetTextMetricsA(dc, &tm);
    const auto px = [dpi](int v) { return MulDiv(v, static_cast<int>(dpi), 96); };
    int needWidth = 0, needHeight = 0;
    if (ClassIs(hwnd, "Edit")) {
        const LRESULT margins = SendMessageA(hwnd, EM_GETMARGINS, 0, 0);
        width -= LOWORD(margins) + HIWORD(margins);
        if (style & ES_MULTILINE) {
            RECT r{0, 0, width, 0};
            DrawTextA(dc, text.c_str(), static_cast<int>(text.size()), &r,
                      DT_CALCRECT | DT_WORDBREAK | DT_EDITCONTROL | DT_NOPREFIX);
            needWidth = r.right;
            needHeight = r.bottom;
        }
    } else if (ClassIs(hwnd, "Button")) {
        if ((style & BS_TYPEMASK) == BS_AUTOCHECKBOX || (style & BS_TYPEMASK) == BS_CHECKBOX)
            width -= GetSystemMetrics(SM_CXMENUCHECK) + px(4);
        else
            width -= 2 * px(3); // the raised frame and the focus frame inside it
    }
    if (needHeight == 0) {
        const std::vector<std::string> lines = Lines(text);
        for (const std::string& line : lines) {
            SIZE size{};
            GetTextExtentPoint32A(dc, line.c_str(), static_cast<int>(line.size()), &size);
            needWidth = std::max(needWidth, static_cast<int>(size.cx));
        }
        needHeight = static_cast<int>(lines.size()) * static_cast<int>(tm.tmHeight);
    }
    SelectObject(dc, old);
    ReleaseDC(hwnd, dc);
    if (needWidth <= width && needHeight <= height)
        return {};
    return std::to_string(needWidth) + "x" + std::to_string(needHeight) + ">" + std::to_string(width) + "x" +
        std::to_string(height);
}

// One state line: the main window's DPI and every shown control whose
// caption it cuts, "Layout<TAB>dpi=144<TAB>clipped=Name:needed>has,...".
std::string LayoutLine(Win32Toolkit& toolkit)
{
    Win32Form* form = toolkit.MainForm();
    if (!form)
        return {};
    std::string clipped;
    for (const auto& item : form->Items()) {
        HWND hwnd = item->Window();
        if (!hwnd || hwnd == form->Window() || !(GetWindowLongA(hwnd, GWL_STYLE) & WS_VISIBLE))
            continue;
        const std::string why = Clipped(hwnd, form->Dpi());
        if (!why.empty())
            clipped += (clipped.empty() ? "" : ",") + item->Name() + ":" + why;
    }
    return "Layout\tdpi=" + std::to_string(form->Dpi()) + "\tclipped=" + clipped + "\n";
}

// What a screen reader calls each field of the main window: the text of the
// static just before it in the z-order, blanks and '&' left out, as
// Windows' accessibility layer names an edit control.
// "Names<TAB>Edit7=CHANNEL<TAB>...".
std::string NamesLine(Win32Toolkit& toolkit)
{
    Win32Form* form = toolkit.MainForm();
    if (!form)
        return {};
    std::string out = "Names";
    for (const auto& item : form->Items()) {
        HWND hwnd = item->Window();
        if (!hwnd || !ClassIs(hwnd, "Edit"))
            continue;
        std::string name;
        HWND before = GetWindow(hwnd, GW_HWNDPREV);
        if (before && ClassIs(before, "Static")) {
            for (char c : TextOf(before))
                if (c != '&')
                    name += c;
            name.erase(0, name.find_first_not_of(' '));
            name.erase(name.find_last_not_of(' ') + 1);
        }
        out += "\t" + item->Name() + "=" + EscapeLine(name);
    }
    return out + "\n";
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
    std::string state = toolkit_.StateText() + OpenBoxes() + LayoutLine(toolkit_) + NamesLine(toolkit_);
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

    const std::vector<std::string> lines = TakeCommandLines(pending_);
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
