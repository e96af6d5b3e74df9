// The probe's Windows part: it learns each control's window as the real form
// creates it, acts on windows as the operator and the shell would, and reads
// what only the window system knows (focus, DPI, the notification icon, open
// message boxes, captions cut by their control).
//
// The control channel is a plain file the test appends lines to; the program
// reads what was added since the last look on a 20 ms tick, which also
// rewrites the state file when the state changed. A named pipe would need the
// test to be a Windows program; a file is shared with Linux through Wine's
// drive mapping.
#include "platform/win32/Win32Api.h"

#include <commctrl.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/win32/Win32Toolkit.h"
#include "tests/support/probe/Probe.h"

namespace probe {

namespace {

using platform::win32::Win32Form;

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

HWND FormWindow(ui::Form& form)
{
    auto* real = dynamic_cast<Win32Form*>(&form);
    return real ? real->Window() : nullptr;
}

bool IsPlain(DWORD attributes)
{
    return (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

void RefuseControl(const std::string& path)
{
    std::fprintf(stderr, "settool: test control %s refused: it is not a plain file\n", path.c_str());
    std::fflush(stderr);
}

// The message boxes on screen: dialog windows of this thread.
std::vector<HWND> Boxes()
{
    std::vector<HWND> boxes;
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND hwnd, LPARAM param) -> BOOL {
            if (IsWindowVisible(hwnd) && ClassIs(hwnd, "#32770"))
                reinterpret_cast<std::vector<HWND>*>(param)->push_back(hwnd);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&boxes));
    return boxes;
}

// What a person reads in a box: the texts of its statics, one a line.
std::string BoxText(HWND box)
{
    std::string text;
    EnumChildWindows(
        box,
        [](HWND child, LPARAM p) -> BOOL {
            const std::string line = ClassIs(child, "Static") ? TextOf(child) : std::string();
            auto& joined = *reinterpret_cast<std::string*>(p);
            if (!line.empty())
                joined += (joined.empty() ? "" : "\n") + line;
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&text));
    return text;
}

// One state line per box on screen, "MessageBox<TAB>caption=...<TAB>text=...".
std::string OpenBoxes()
{
    std::string out;
    for (HWND box : Boxes())
        out += "MessageBox\tcaption=" + EscapeLine(TextOf(box)) + "\ttext=" + EscapeLine(BoxText(box)) + "\n";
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

// A window made while the hook watched: its parent and size as asked for.
struct Made {
    HWND hwnd;
    HWND parent;
    int cx, cy;
};

class Win32Native;
Win32Native* g_native = nullptr; // neither a hook nor SetTimer's callback carries a context

class Win32Native final : public Native {
public:
    Win32Native(Probe& probe, std::string controlFile) : probe_(probe), controlFile_(std::move(controlFile))
    {
        // Checked now, and again at every read: what is there may change.
        if (!controlFile_.empty()) {
            const DWORD attributes = GetFileAttributesA(controlFile_.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && !IsPlain(attributes)) {
                RefuseControl(controlFile_);
                controlFile_.clear();
            }
        }
        g_native = this;
        // Lines the test wrote before the program started are commands too.
        timer_ = SetTimer(nullptr, 0, 20, TimerProc);
    }

    ~Win32Native() override
    {
        if (timer_)
            KillTimer(nullptr, timer_);
        Unhook();
        if (g_native == this)
            g_native = nullptr;
    }

    // Only the real call's windows are seen: the hook is this thread's and
    // is there only while the form makes the control.
    void Creating(const std::string& name) override
    {
        Unhook();
        creating_ = name;
        made_.clear();
        hook_ = SetWindowsHookExA(WH_CBT, CbtProc, nullptr, GetCurrentThreadId());
    }

    void Created() override
    {
        Unhook();
        if (creating_.empty())
            return;
        // The control is the first window made whose parent was there
        // before: a field's nameplate (a static of no size that names it to a
        // screen reader) comes before it, and windows a control makes for
        // itself are its children. A form's own window is found from the form.
        for (const Made& m : made_) {
            const bool ownChild =
                std::any_of(made_.begin(), made_.end(), [&](const Made& o) { return o.hwnd == m.parent; });
            if (ownChild || (m.cx == 0 && m.cy == 0) || !IsWindow(m.hwnd))
                continue;
            if (GetWindowLongA(m.hwnd, GWL_STYLE) & WS_CHILD)
                controls_.push_back({creating_, m.hwnd});
            break;
        }
        creating_.clear();
        made_.clear();
    }

    bool Click(ui::Form& form, const std::string& name) override
    {
        HWND hwnd = Control(form, name);
        if (!hwnd || !ClassIs(hwnd, "Button"))
            return false;
        // As the control tells its parent of the operator's click; a check
        // box has toggled itself by then.
        const LONG type = GetWindowLongA(hwnd, GWL_STYLE) & BS_TYPEMASK;
        if (type == BS_AUTOCHECKBOX || type == BS_CHECKBOX) {
            const bool checked = SendMessageA(hwnd, BM_GETCHECK, 0, 0) == BST_CHECKED;
            SendMessageA(hwnd, BM_SETCHECK, checked ? BST_UNCHECKED : BST_CHECKED, 0);
        }
        const auto id = static_cast<WORD>(GetDlgCtrlID(hwnd));
        SendMessageA(GetParent(hwnd), WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(hwnd));
        return true;
    }

    void Hide(ui::Form& form) override { ShowWindow(FormWindow(form), SW_HIDE); }
    void Minimize(ui::Form& form) override { ShowWindow(FormWindow(form), SW_MINIMIZE); }

    bool ClickTray(ui::Form& form) override
    {
        HWND hwnd = FormWindow(form);
        if (!hwnd || !TrayHeld(hwnd))
            return false;
        // As the shell delivers a click on the icon.
        SendMessageA(hwnd, platform::win32::kTrayCallbackMessage, platform::win32::kTrayIconId, WM_LBUTTONUP);
        return true;
    }

    bool ChooseTrayItem(ui::Form& form, const std::string& caption) override
    {
        auto* real = dynamic_cast<platform::win32::Win32Form*>(&form);
        if (!real || !TrayHeld(real->Window()))
            return false;
        // The command the open menu would send for that item.
        for (const auto& [command, text] : real->TrayMenuItems()) {
            if (text == caption) {
                SendMessageA(real->Window(), WM_COMMAND, MAKEWPARAM(command, 0), 0);
                return true;
            }
        }
        return false;
    }

    std::optional<std::string> Caption(ui::Form& form, const std::string& name) override
    {
        HWND hwnd = Control(form, name);
        if (!hwnd)
            return std::nullopt;
        return TextOf(hwnd);
    }

    void DescribeForm(ui::Form& form, std::string& out) override
    {
        HWND hwnd = FormWindow(form);
        Key(out, "visible", hwnd && IsWindowVisible(hwnd));
        Key(out, "dpi", hwnd ? std::to_string(platform::win32::WindowDpi(hwnd)) : std::string());
        Key(out, "tray", hwnd && TrayHeld(hwnd));
        if (auto* real = dynamic_cast<platform::win32::Win32Form*>(&form); real && real->TrayIcon()) {
            Key(out, "trayTip", real->TrayTip());
            Key(out, "trayDot", DotColor(real->TrayIcon()));
        }
        // The control that has the keyboard focus, by name.
        HWND focus = GetFocus();
        std::string focused;
        for (const auto& [name, control] : controls_)
            if (focus && control == focus)
                focused = name;
        Key(out, "focus", focused);
    }

    // In the screen's pixels: at 144 dpi the window is half as large again.
    std::pair<int, int> OuterSize(ui::Form& form) override
    {
        RECT r{};
        if (HWND hwnd = FormWindow(form))
            GetWindowRect(hwnd, &r);
        return {r.right - r.left, r.bottom - r.top};
    }

    std::string ExtraLines() override
    {
        const auto& forms = probe_.Toolkit().Forms();
        HWND main = forms.empty() ? nullptr : FormWindow(forms.front()->Real());
        return OpenBoxes() + (main ? LayoutLine(main) + NamesLine(main) : std::string());
    }

private:
    static void Key(std::string& out, const char* key, const std::string& value)
    {
        out += '\t';
        out += key;
        out += '=';
        out += EscapeLine(value);
    }
    static void Key(std::string& out, const char* key, bool value) { Key(out, key, std::string(value ? "1" : "0")); }

    static LRESULT CALLBACK CbtProc(int code, WPARAM wParam, LPARAM lParam)
    {
        if (code == HCBT_CREATEWND && g_native) {
            const CREATESTRUCTA* cs = reinterpret_cast<const CBT_CREATEWNDA*>(lParam)->lpcs;
            g_native->made_.push_back({reinterpret_cast<HWND>(wParam), cs->hwndParent, cs->cx, cs->cy});
        }
        return CallNextHookEx(nullptr, code, wParam, lParam);
    }

    static void CALLBACK TimerProc(HWND, UINT, UINT_PTR, DWORD)
    {
        if (g_native)
            g_native->Tick();
    }

    void Unhook()
    {
        if (hook_)
            UnhookWindowsHookEx(hook_);
        hook_ = nullptr;
    }

    // The named control's window, on the given form.
    HWND Control(ui::Form& form, const std::string& name) const
    {
        HWND root = FormWindow(form);
        for (const auto& [n, hwnd] : controls_)
            if (n == name && IsWindow(hwnd) && GetAncestor(hwnd, GA_ROOT) == root)
                return hwnd;
        return nullptr;
    }

    // The colour in the middle of the icon's lower right quarter, where its
    // dot is, as "#rrggbb".
    static std::string DotColor(HICON icon)
    {
        ICONINFO info{};
        if (!GetIconInfo(icon, &info))
            return {};
        BITMAP bm{};
        GetObjectA(info.hbmColor, sizeof bm, &bm);
        const int w = bm.bmWidth, h = bm.bmHeight;
        BITMAPINFO bi{};
        bi.bmiHeader.biSize = sizeof bi.bmiHeader;
        bi.bmiHeader.biWidth = w;
        bi.bmiHeader.biHeight = -h;
        bi.bmiHeader.biPlanes = 1;
        bi.bmiHeader.biBitCount = 32;
        bi.bmiHeader.biCompression = BI_RGB;
        std::vector<std::uint32_t> px(static_cast<std::size_t>(w) * (h > 0 ? h : 0));
        HDC dc = CreateCompatibleDC(nullptr);
        const bool read = w > 0 && h > 0 && GetDIBits(dc, info.hbmColor, 0, h, px.data(), &bi, DIB_RGB_COLORS) == h;
        DeleteDC(dc);
        DeleteObject(info.hbmColor);
        DeleteObject(info.hbmMask);
        if (!read)
            return {};
        const std::uint32_t p = px[static_cast<std::size_t>(h * 3 / 4) * w + w * 3 / 4];
        char text[8];
        std::snprintf(text, sizeof text, "#%02x%02x%02x", (p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF);
        return text;
    }

    // Whether the shell holds the form's icon now: a change of nothing
    // succeeds only for an icon it holds.
    static bool TrayHeld(HWND hwnd)
    {
        NOTIFYICONDATAA nid{};
        nid.cbSize = sizeof nid;
        nid.hWnd = hwnd;
        nid.uID = platform::win32::kTrayIconId;
        return Shell_NotifyIconA(NIM_MODIFY, &nid) != FALSE;
    }

    // One state line: the main window's DPI and every shown control whose
    // caption it cuts, "Layout<TAB>dpi=144<TAB>clipped=Name:needed>has,...".
    std::string LayoutLine(HWND main) const
    {
        const UINT dpi = platform::win32::WindowDpi(main);
        std::string clipped;
        for (const auto& [name, hwnd] : controls_) {
            if (!IsWindow(hwnd) || GetAncestor(hwnd, GA_ROOT) != main || !IsControl(hwnd) ||
                !(GetWindowLongA(hwnd, GWL_STYLE) & WS_VISIBLE))
                continue;
            const std::string why = Clipped(hwnd, dpi);
            if (!why.empty())
                clipped += (clipped.empty() ? "" : ",") + name + ":" + why;
        }
        return "Layout\tdpi=" + std::to_string(dpi) + "\tclipped=" + clipped + "\n";
    }

    // What a screen reader calls each field of the main window: the text of
    // the static just before it in the z-order, blanks and '&' left out, as
    // Windows' accessibility layer names an edit control.
    // "Names<TAB>Edit7=CHANNEL<TAB>...".
    std::string NamesLine(HWND main) const
    {
        std::string out = "Names";
        for (const auto& [name, hwnd] : controls_) {
            if (!IsWindow(hwnd) || GetAncestor(hwnd, GA_ROOT) != main || !ClassIs(hwnd, "Edit"))
                continue;
            std::string said;
            HWND before = GetWindow(hwnd, GW_HWNDPREV);
            if (before && ClassIs(before, "Static")) {
                for (char c : TextOf(before))
                    if (c != '&')
                        said += c;
                said.erase(0, said.find_first_not_of(' '));
                said.erase(said.find_last_not_of(' ') + 1);
            }
            out += "\t" + name + "=" + EscapeLine(said);
        }
        return out + "\n";
    }

    // A control the operator sees, not a tab sheet (a page of the tabs,
    // which holds controls and draws no caption).
    static bool IsControl(HWND hwnd)
    {
        for (const char* cls : {"Static", "Edit", "Button", static_cast<const char*>(WC_TABCONTROLA)})
            if (ClassIs(hwnd, cls))
                return true;
        return false;
    }

    void Tick()
    {
        if (probe_.Dialogs().Recording())
            EndStrayBoxes();
        probe_.Flush();
        // A command that lets events run meanwhile (a click that scans, a
        // box's own loop) must not read the next command from inside itself.
        if (!executing_ && !controlFile_.empty())
            ReadControl();
    }

    // While boxes are recorded, a box on screen was not made through the
    // program's dialogs: the only such box is the error guard's, for an
    // error that escaped a handler. It is recorded as the error box it is
    // and closed, so that no test waits for a person.
    void EndStrayBoxes()
    {
        for (HWND box : Boxes()) {
            probe_.Dialogs().Record("ErrorBox", platform::BoxIcon::Error, BoxText(box));
            EndDialog(box, IDOK);
        }
    }

    void ReadControl()
    {
        HANDLE file =
            CreateFileA(controlFile_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return; // not there yet
        BY_HANDLE_FILE_INFORMATION info{};
        if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
            !IsPlain(info.dwFileAttributes)) {
            CloseHandle(file);
            RefuseControl(controlFile_);
            controlFile_.clear();
            return;
        }
        LARGE_INTEGER size{};
        if (GetFileSizeEx(file, &size)) {
            const auto total = static_cast<unsigned long long>(size.QuadPart);
            if (total < offset_) {
                // The test started the file afresh.
                offset_ = 0;
                pending_.clear();
            }
            LARGE_INTEGER at{};
            at.QuadPart = static_cast<LONGLONG>(offset_);
            if (total > offset_ && SetFilePointerEx(file, at, nullptr, FILE_BEGIN)) {
                char buf[4096];
                DWORD n = 0;
                while (ReadFile(file, buf, sizeof buf, &n, nullptr) && n > 0) {
                    pending_.append(buf, n);
                    offset_ += n;
                }
            }
        }
        CloseHandle(file);

        const std::vector<std::string> lines = TakeCommandLines(pending_);
        executing_ = true;
        for (const std::string& line : lines) {
            probe_.Execute(line);
            probe_.Flush();
        }
        executing_ = false;
    }

    Probe& probe_;
    std::string controlFile_;
    UINT_PTR timer_ = 0;
    unsigned long long offset_ = 0;
    std::string pending_;
    bool executing_ = false;
    HHOOK hook_ = nullptr;
    std::string creating_;
    std::vector<Made> made_;
    std::vector<std::pair<std::string, HWND>> controls_; // in the order made
};

} // namespace

std::unique_ptr<Native> MakeNative(Probe& probe, const std::string& controlFile)
{
    return std::make_unique<Win32Native>(probe, controlFile);
}

} // namespace probe
