#include "platform/win32/Win32Toolkit.h"

#include <commctrl.h>
#include <shellapi.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "platform/Errors.h"
#include "platform/common/EdgeStack.h"
#include "platform/common/ErrorGuard.h"
#include "platform/common/WindowFit.h"
#include "platform/win32/Win32System.h"

namespace platform::win32 {

using namespace platform::ui;

namespace {

constexpr const char* kPageClass = "SettoolPage";

// Sent to every top-level window when the shell's taskbar is (re)created,
// after which icons added before are gone.
UINT TaskbarCreatedMessage()
{
    static const UINT message = RegisterWindowMessageA("TaskbarCreated");
    return message;
}

COLORREF Ref(Color c) { return RGB(c.r, c.g, c.b); }

// With High Contrast on, Windows expects every program to draw in the
// system's colours; otherwise the design's colours hold for every text and
// the background it sits on, whatever colour scheme the desktop has.
bool QueryHighContrast()
{
    HIGHCONTRASTA hc{};
    hc.cbSize = sizeof hc;
    return SystemParametersInfoA(SPI_GETHIGHCONTRAST, sizeof hc, &hc, 0) && (hc.dwFlags & HCF_HIGHCONTRASTON);
}
bool g_highContrast = false;

Color SystemColor(int index)
{
    const COLORREF c = GetSysColor(index);
    return Color{GetRValue(c), GetGValue(c), GetBValue(c)};
}

// The design's colour, or the system's for the same role under High Contrast.
Color Pick(Color design, int systemIndex) { return g_highContrast ? SystemColor(systemIndex) : design; }

void FillSolid(HDC dc, const RECT& r, Color c)
{
    HBRUSH b = CreateSolidBrush(Ref(c));
    FillRect(dc, &r, b);
    DeleteObject(b);
}

// Functions of newer Windows versions, looked up so that the program still
// starts where they are missing.
template <class Fn> Fn User32Function(const char* name)
{
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("user32.dll"), name)));
}

int SystemMetricForDpi(int index, UINT dpi)
{
    using Fn = int(WINAPI*)(int, UINT);
    static const Fn forDpi = User32Function<Fn>("GetSystemMetricsForDpi");
    return forDpi ? forDpi(index, dpi) : GetSystemMetrics(index);
}

std::string WindowText(HWND hwnd)
{
    const int n = GetWindowTextLengthA(hwnd);
    if (n <= 0)
        return {};
    std::string s(static_cast<std::size_t>(n) + 1, '\0');
    const int got = GetWindowTextA(hwnd, s.data(), n + 1);
    s.resize(static_cast<std::size_t>(std::max(0, got)));
    return s;
}

// Edit controls want CR LF between lines.
std::string ToCrLf(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            out += '\r';
        out += text[i];
    }
    return out;
}

// The metrics of `font` as drawn on `hwnd`'s device (the screen's for null).
TEXTMETRICA TextMetrics(HWND hwnd, HFONT font)
{
    TEXTMETRICA tm{};
    HDC dc = GetDC(hwnd);
    HGDIOBJ old = SelectObject(dc, font);
    GetTextMetricsA(dc, &tm);
    SelectObject(dc, old);
    ReleaseDC(hwnd, dc);
    return tm;
}

bool OwnVisible(HWND hwnd) { return (GetWindowLongA(hwnd, GWL_STYLE) & WS_VISIBLE) != 0; }

// Base of every control: its window, its name and its visibility.
class ControlCore : public Item {
public:
    ControlCore(HWND hwnd, const ControlStyle& s, Win32Form::Container& parent)
        : hwnd_(hwnd), parent_(parent), design_(s)
    {
    }
    void Rescale() override
    {
        Win32Form& form = *parent_.form;
        HFONT font = form.FontFor(design_.font);
        SendMessageA(hwnd_, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
        // Edge-aligned controls are placed by their container's layout.
        if (design_.align == Align::None)
            SetWindowPos(hwnd_, nullptr, form.Px(design_.left), form.Px(design_.top),
                         form.Px(std::max(1, design_.width)), form.Px(std::max(1, design_.height)),
                         SWP_NOZORDER | SWP_NOACTIVATE);
        else if (design_.height > 0)
            SetWindowPos(hwnd_, nullptr, 0, 0, form.Px(std::max(1, design_.width)), form.Px(design_.height),
                         SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        Fit(font);
        InvalidateRect(hwnd_, nullptr, TRUE);
    }
    // Sizes that follow the font, once it is set.
    virtual void Fit(HFONT) {}
    HWND Hwnd() const { return hwnd_; }
    HWND Window() const override { return hwnd_; }
    void SetVisibleCore(bool visible)
    {
        if (OwnVisible(hwnd_) == visible)
            return;
        ShowWindow(hwnd_, visible ? SW_SHOWNA : SW_HIDE);
        for (const auto& e : parent_.edges)
            if (e.hwnd == hwnd_) {
                parent_.Relayout();
                break;
            }
    }
    bool VisibleCore() const { return OwnVisible(hwnd_); }
    // Background: own colour, else the parent's. Text and background are
    // both the design's, or both the system's (a field's roles, or a
    // dialog's) under High Contrast.
    HBRUSH Paint(HDC dc, const std::optional<Color>& background, Color text, bool transparent, bool field = false)
    {
        if (transparent) {
            // Only on a shape, whose fill keeps its meaning in any scheme:
            // the text keeps the colour chosen to be read on it.
            SetTextColor(dc, Ref(text));
            SetBkMode(dc, TRANSPARENT);
            return static_cast<HBRUSH>(GetStockObject(NULL_BRUSH));
        }
        SetTextColor(dc, Ref(Pick(text, field ? COLOR_WINDOWTEXT : COLOR_BTNTEXT)));
        const Color bg = Pick(background.value_or(parent_.background), field ? COLOR_WINDOW : COLOR_BTNFACE);
        SetBkColor(dc, Ref(bg));
        if (!brush_ || brushColor_ != bg) {
            if (brush_)
                DeleteObject(brush_);
            brush_ = CreateSolidBrush(Ref(bg));
            brushColor_ = bg;
        }
        return brush_;
    }
    ~ControlCore() override
    {
        if (brush_)
            DeleteObject(brush_);
    }

protected:
    HWND hwnd_;
    Win32Form::Container& parent_;
    HBRUSH brush_ = nullptr;
    Color brushColor_;
    ControlStyle design_; // as the layout gave it, in 96-dpi figures
};

class LabelItem final : public ui::Label, public ControlCore {
public:
    LabelItem(HWND hwnd, const ControlStyle& s, Win32Form::Container& parent, HFONT font)
        : ControlCore(hwnd, s, parent), style_(s), font_(font), autoSize_(s.width <= 0 || s.height <= 0)
    {
        SetCaption(s.text);
    }
    void SetVisible(bool v) override { SetVisibleCore(v); }
    bool Visible() const override { return VisibleCore(); }
    void SetCaption(const std::string& text) override
    {
        const bool changed = text != caption_;
        caption_ = text;
        SetWindowTextA(hwnd_, ToCrLf(text).c_str());
        // A connection text or status line is read out when it changes, as
        // a live region is (the name-change event alone is heard only for
        // the focused control).
        if (changed && style_.announced)
            NotifyWinEvent(EVENT_OBJECT_LIVEREGIONCHANGED, hwnd_, OBJID_CLIENT, CHILDID_SELF);
        if (autoSize_)
            FitText();
        if (style_.transparent) {
            // A label without a background leaves its old text behind unless
            // what lies under it is painted again.
            RECT r;
            GetWindowRect(hwnd_, &r);
            MapWindowPoints(nullptr, parent_.hwnd, reinterpret_cast<POINT*>(&r), 2);
            RedrawWindow(parent_.hwnd, &r, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
        }
    }
    std::string Caption() const override { return caption_; }
    // The tooltip only: a static control has no description of its own for
    // a screen reader.
    void SetDescription(const std::string& text) override
    {
        description_ = text;
        if (!tip_ && !text.empty()) {
            tip_ = CreateWindowExA(WS_EX_TOPMOST, TOOLTIPS_CLASSA, nullptr, WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX,
                                   CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, parent_.hwnd, nullptr,
                                   GetModuleHandleA(nullptr), nullptr);
            if (!tip_)
                return;
            // A static control lets the mouse through to its parent unless
            // it is asked to notify.
            SetWindowLongPtrA(hwnd_, GWL_STYLE, GetWindowLongPtrA(hwnd_, GWL_STYLE) | SS_NOTIFY);
            TTTOOLINFOA tool = Tool();
            SendMessageA(tip_, TTM_ADDTOOLA, 0, reinterpret_cast<LPARAM>(&tool));
            SendMessageA(tip_, TTM_SETMAXTIPWIDTH, 0, 400);
        }
        if (!tip_)
            return;
        TTTOOLINFOA tool = Tool();
        SendMessageA(tip_, TTM_UPDATETIPTEXTA, 0, reinterpret_cast<LPARAM>(&tool));
        SendMessageA(tip_, TTM_ACTIVATE, text.empty() ? FALSE : TRUE, 0);
    }
    std::string Description() const override { return description_; }
    HBRUSH OnColor(HDC dc) override { return Paint(dc, style_.background, style_.font.color, style_.transparent); }
    void Fit(HFONT font) override
    {
        font_ = font;
        if (autoSize_)
            FitText();
    }

private:
    TTTOOLINFOA Tool()
    {
        TTTOOLINFOA tool{};
        tool.cbSize = TTTOOLINFOA_V1_SIZE;
        tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
        tool.hwnd = parent_.hwnd;
        tool.uId = reinterpret_cast<UINT_PTR>(hwnd_);
        tool.lpszText = const_cast<char*>(description_.c_str());
        return tool;
    }
    void FitText()
    {
        HDC dc = GetDC(hwnd_);
        HGDIOBJ old = SelectObject(dc, font_);
        RECT r{0, 0, 0, 0};
        const std::string text = caption_.empty() ? std::string(" ") : ToCrLf(caption_);
        DrawTextA(dc, text.c_str(), static_cast<int>(text.size()), &r, DT_CALCRECT | DT_NOPREFIX);
        SelectObject(dc, old);
        ReleaseDC(hwnd_, dc);
        SetWindowPos(hwnd_, nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }

    ControlStyle style_;
    HFONT font_;
    bool autoSize_;
    std::string caption_;
    std::string description_;
    HWND tip_ = nullptr; // made with the first description
};

class EditItem final : public ui::Edit, public ControlCore {
public:
    EditItem(HWND hwnd, const ControlStyle& s, Win32Form::Container& parent, ErrorGuard& guard)
        : ControlCore(hwnd, s, parent), style_(s), guard_(guard)
    {
        SetWindowTextA(hwnd_, s.text.c_str());
    }
    void SetVisible(bool v) override { SetVisibleCore(v); }
    bool Visible() const override { return VisibleCore(); }
    void SetText(const std::string& text) override
    {
        // Setting the text drops the selection, even for the same text: an
        // acknowledgement that repeats the value typed must leave it selected.
        if (text != WindowText(hwnd_))
            SetWindowTextA(hwnd_, text.c_str());
    }
    std::string Text() const override { return WindowText(hwnd_); }
    void SelectAll() override { SendMessageA(hwnd_, EM_SETSEL, 0, -1); }
    // False when nobody listens for Enter here.
    bool PressEnter()
    {
        if (!OnEnter)
            return false;
        guard_.Run([this] { OnEnter(); });
        return true;
    }
    HBRUSH OnColor(HDC dc) override
    {
        return Paint(dc, style_.background ? style_.background : std::optional<Color>(colors::White), style_.font.color,
                     false, true);
    }
    // A framed single-line field grows to fit its font, as auto-sized edits
    // do: the large key display would otherwise show only the top of its
    // 32-pixel caption. The sunken frame with its gaps takes eight border
    // widths of the height, the flat one six.
    void Fit(HFONT font) override
    {
        if (style_.border == Border::None)
            return;
        const TEXTMETRICA tm = TextMetrics(hwnd_, font);
        const UINT dpi = parent_.form->Dpi();
        const int frame = (style_.border == Border::Normal ? 8 : 6) * SystemMetricForDpi(SM_CYBORDER, dpi);
        const int fit = static_cast<int>(tm.tmHeight) + frame;
        RECT r;
        GetWindowRect(hwnd_, &r);
        if (fit > r.bottom - r.top)
            SetWindowPos(hwnd_, nullptr, 0, 0, r.right - r.left, fit, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }

private:
    ControlStyle style_;
    ErrorGuard& guard_;
};

class MemoItem final : public ui::Memo, public ControlCore {
public:
    MemoItem(HWND hwnd, const ControlStyle& s, Win32Form::Container& parent) : ControlCore(hwnd, s, parent), style_(s)
    {
        // The log only grows; the default limit (32 K) would silently stop it.
        SendMessageA(hwnd_, EM_SETLIMITTEXT, 0, 0);
        if (!s.text.empty())
            SetWindowTextA(hwnd_, ToCrLf(s.text).c_str());
    }
    void SetVisible(bool v) override { SetVisibleCore(v); }
    bool Visible() const override { return VisibleCore(); }
    void InsertLineAtTop(const std::string& line) override { InsertLinesAtTop({line}); }
    void InsertLinesAtTop(const std::vector<std::string>& lines) override
    {
        if (lines.empty())
            return;
        // One replacement for the whole batch: the control moves its text once.
        const bool empty = GetWindowTextLengthA(hwnd_) == 0;
        std::string text;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i > 0)
                text += "\r\n";
            std::string one = lines[i];
            one.erase(std::remove(one.begin(), one.end(), '\r'), one.end());
            std::replace(one.begin(), one.end(), '\n', ' ');
            text += one;
        }
        if (!empty)
            text += "\r\n";
        SendMessageA(hwnd_, EM_SETSEL, 0, 0);
        SendMessageA(hwnd_, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
        DropOldestLines();
        SendMessageA(hwnd_, EM_SETSEL, 0, 0);
        SendMessageA(hwnd_, EM_SCROLLCARET, 0, 0);
    }
    void Clear() override { SetWindowTextA(hwnd_, ""); }
    std::size_t LineCount() const override
    {
        if (GetWindowTextLengthA(hwnd_) == 0)
            return 0;
        return static_cast<std::size_t>(SendMessageA(hwnd_, EM_GETLINECOUNT, 0, 0));
    }
    std::string Line(std::size_t index) const override
    {
        if (index >= LineCount())
            return {};
        const LRESULT start = SendMessageA(hwnd_, EM_LINEINDEX, index, 0);
        if (start < 0)
            return {};
        const LRESULT length = SendMessageA(hwnd_, EM_LINELENGTH, static_cast<WPARAM>(start), 0);
        if (length <= 0)
            return {};
        // EM_GETLINE reads the buffer's size from its first word.
        std::string buf(static_cast<std::size_t>(std::max<LRESULT>(length, 2)) + 1, '\0');
        *reinterpret_cast<WORD*>(buf.data()) = static_cast<WORD>(std::min<std::size_t>(buf.size(), 0xFFFF));
        const LRESULT got = SendMessageA(hwnd_, EM_GETLINE, index, reinterpret_cast<LPARAM>(buf.data()));
        buf.resize(static_cast<std::size_t>(std::clamp<LRESULT>(got, 0, length)));
        return buf;
    }
    HBRUSH OnColor(HDC dc) override
    {
        return Paint(dc, style_.background ? style_.background : std::optional<Color>(colors::White), style_.font.color,
                     false, true);
    }

private:
    // The oldest lines are at the bottom: cutting there moves no text. A
    // bounded memo does not wrap, so the control's lines are the log's lines.
    void DropOldestLines()
    {
        if (style_.maxLines == 0)
            return;
        const auto count = static_cast<std::size_t>(SendMessageA(hwnd_, EM_GETLINECOUNT, 0, 0));
        if (count <= style_.maxLines)
            return;
        const LRESULT cut = SendMessageA(hwnd_, EM_LINEINDEX, static_cast<WPARAM>(style_.maxLines), 0);
        if (cut < 2)
            return;
        // The line break before the first dropped line goes with it.
        SendMessageA(hwnd_, EM_SETSEL, static_cast<WPARAM>(cut - 2), -1);
        SendMessageA(hwnd_, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(""));
    }

    ControlStyle style_;
};

class ButtonItem final : public ui::Button, public ControlCore {
public:
    ButtonItem(HWND hwnd, const ControlStyle& s, Win32Form::Container& parent, ErrorGuard& guard)
        : ControlCore(hwnd, s, parent), guard_(guard)
    {
    }
    void SetVisible(bool v) override { SetVisibleCore(v); }
    bool Visible() const override { return VisibleCore(); }
    void SetCaption(const std::string& text) override { SetWindowTextA(hwnd_, text.c_str()); }
    std::string Caption() const override { return WindowText(hwnd_); }
    void OnCommand(WORD code) override
    {
        if (code == BN_CLICKED)
            Fire();
    }
    // Drawn here, so that its face and caption are the design's colours in
    // any colour scheme: the classic raised button, sunk while pressed, with
    // a dark outline and the dotted frame while it has the focus.
    void OnDraw(const DRAWITEMSTRUCT& d) override
    {
        HDC dc = d.hDC;
        RECT r = d.rcItem;
        const bool pressed = (d.itemState & ODS_SELECTED) != 0;
        const bool focused = (d.itemState & ODS_FOCUS) != 0;
        const Color face = Pick(colors::BtnFace, COLOR_BTNFACE);
        const Color light = Pick(colors::White, COLOR_3DHILIGHT);
        const Color shadow = Pick(Color{160, 160, 160}, COLOR_3DSHADOW);
        const Color dark = Pick(Color{105, 105, 105}, COLOR_3DDKSHADOW);
        const Color text =
            (d.itemState & ODS_DISABLED) ? Pick(colors::Gray, COLOR_GRAYTEXT) : Pick(colors::Black, COLOR_BTNTEXT);
        FillSolid(dc, r, face);
        auto frame = [&](Color topLeft, Color bottomRight) {
            FillSolid(dc, RECT{r.left, r.top, r.right, r.top + 1}, topLeft);
            FillSolid(dc, RECT{r.left, r.top, r.left + 1, r.bottom}, topLeft);
            FillSolid(dc, RECT{r.left, r.bottom - 1, r.right, r.bottom}, bottomRight);
            FillSolid(dc, RECT{r.right - 1, r.top, r.right, r.bottom}, bottomRight);
            InflateRect(&r, -1, -1);
        };
        if (focused)
            frame(dark, dark);
        if (pressed) {
            frame(shadow, shadow);
        } else {
            frame(light, dark);
            frame(face, shadow);
        }
        const std::string caption = WindowText(hwnd_);
        HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageA(hwnd_, WM_GETFONT, 0, 0)));
        SetBkMode(dc, TRANSPARENT);
        SetTextColor(dc, Ref(text));
        RECT t = r;
        if (pressed)
            OffsetRect(&t, 1, 1);
        DrawTextA(dc, caption.c_str(), static_cast<int>(caption.size()), &t,
                  DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
        SelectObject(dc, old);
        if (focused && !(d.itemState & ODS_NOFOCUSRECT)) {
            InflateRect(&r, -2, -2);
            SetTextColor(dc, Ref(text));
            SetBkColor(dc, Ref(face));
            DrawFocusRect(dc, &r);
        }
    }

private:
    void Fire()
    {
        guard_.Run([this] {
            if (OnClick)
                OnClick();
        });
    }
    ErrorGuard& guard_;
};

class CheckBoxItem final : public ui::CheckBox, public ControlCore {
public:
    CheckBoxItem(HWND hwnd, const ControlStyle& s, Win32Form::Container& parent, ErrorGuard& guard)
        : ControlCore(hwnd, s, parent), style_(s), guard_(guard)
    {
    }
    void SetVisible(bool v) override { SetVisibleCore(v); }
    bool Visible() const override { return VisibleCore(); }
    bool Checked() const override { return SendMessageA(hwnd_, BM_GETCHECK, 0, 0) == BST_CHECKED; }
    void SetChecked(bool checked) override
    {
        SendMessageA(hwnd_, BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
    }
    void OnCommand(WORD code) override
    {
        if (code == BN_CLICKED)
            Fire(); // the automatic check box has toggled itself already
    }
    HBRUSH OnColor(HDC dc) override { return Paint(dc, style_.background, style_.font.color, false); }

private:
    void Fire()
    {
        guard_.Run([this] {
            if (OnClick)
                OnClick();
        });
    }
    ControlStyle style_;
    ErrorGuard& guard_;
};

class PanelItem final : public ui::Panel, public ControlCore {
public:
    PanelItem(HWND hwnd, const ControlStyle& s, Win32Form::Container& parent) : ControlCore(hwnd, s, parent), style_(s)
    {
    }
    void SetVisible(bool v) override { SetVisibleCore(v); }
    bool Visible() const override { return VisibleCore(); }
    void SetCaption(const std::string& text) override { SetWindowTextA(hwnd_, text.c_str()); }
    HBRUSH OnColor(HDC dc) override { return Paint(dc, style_.background, style_.font.color, false); }

private:
    ControlStyle style_;
};

// An owner-drawn STATIC: the filled ellipse or circle, outline inside the box.
class ShapeItem final : public ui::Shape, public ControlCore {
public:
    ShapeItem(HWND hwnd, const ControlStyle& s, Win32Form::Container& parent)
        : ControlCore(hwnd, s, parent), kind_(s.shape), brushColor_(s.background.value_or(colors::White)),
          pen_(s.penColor), penWidth_(std::max(1, s.penWidth))
    {
    }
    void SetVisible(bool v) override { SetVisibleCore(v); }
    bool Visible() const override { return VisibleCore(); }
    void SetBrushColor(Color c) override
    {
        if (c == brushColor_)
            return;
        brushColor_ = c;
        InvalidateRect(hwnd_, nullptr, FALSE);
    }
    Color BrushColor() const override { return brushColor_; }
    // A screen reader names a static by its text, which an owner-drawn
    // one never shows: the lamp's name is its window text, and a change is
    // told as one.
    void SetAccessibleName(const std::string& n) override
    {
        if (n == accessibleName_)
            return;
        accessibleName_ = n;
        SetWindowTextA(hwnd_, n.c_str());
        NotifyWinEvent(EVENT_OBJECT_NAMECHANGE, hwnd_, OBJID_CLIENT, CHILDID_SELF);
    }
    std::string AccessibleName() const override { return accessibleName_; }
    void OnDraw(const DRAWITEMSTRUCT& d) override
    {
        RECT r = d.rcItem;
        FillSolid(d.hDC, r, Pick(parent_.background, COLOR_BTNFACE));
        if (kind_ == ShapeKind::Circle) {
            const int size = std::min(r.right - r.left, r.bottom - r.top);
            const int cx = (r.left + r.right) / 2, cy = (r.top + r.bottom) / 2;
            r = RECT{cx - size / 2, cy - size / 2, cx - size / 2 + size, cy - size / 2 + size};
        }
        const int penWidth = std::max(1, parent_.form->Px(penWidth_));
        const int inset = penWidth / 2;
        HPEN pen = CreatePen(PS_SOLID, penWidth, Ref(pen_));
        HBRUSH fill = CreateSolidBrush(Ref(brushColor_));
        HGDIOBJ oldPen = SelectObject(d.hDC, pen);
        HGDIOBJ oldBrush = SelectObject(d.hDC, fill);
        Ellipse(d.hDC, r.left + inset, r.top + inset, r.right - inset + (penWidth == 1 ? 0 : 1),
                r.bottom - inset + (penWidth == 1 ? 0 : 1));
        SelectObject(d.hDC, oldPen);
        SelectObject(d.hDC, oldBrush);
        DeleteObject(pen);
        DeleteObject(fill);
    }

private:
    ShapeKind kind_;
    Color brushColor_;
    Color pen_;
    int penWidth_;
    std::string accessibleName_;
};

} // namespace

// A timer of the form, on SetTimer against the form's window.
class TimerItem final : public ui::RepeatingTimer {
public:
    TimerItem(HWND window, UINT_PTR id, unsigned intervalMs, ErrorGuard& guard)
        : window_(window), id_(id), interval_(std::max(1u, intervalMs)), guard_(guard)
    {
    }
    ~TimerItem() override { SetEnabled(false); }
    void SetEnabled(bool enabled) override
    {
        if (enabled) {
            // Enabling again restarts the interval.
            enabled_ = SetTimer(window_, id_, interval_, nullptr) != 0;
        } else if (enabled_) {
            KillTimer(window_, id_);
            enabled_ = false;
        }
    }
    bool Enabled() const override { return enabled_; }
    void Tick()
    {
        if (!enabled_)
            return; // a tick already queued when it was disabled
        guard_.Run([this] {
            if (OnTimer)
                OnTimer();
        });
    }

private:
    HWND window_;
    UINT_PTR id_;
    unsigned interval_;
    ErrorGuard& guard_;
    bool enabled_ = false;
};

// The tab control. Only shown pages have a tab item: a hidden page's tab is
// not inserted until it is shown, so the tab row never leaves a gap.
class PageControlItem final : public ui::PageControl, public ControlCore {
public:
    PageControlItem(HWND hwnd, const ControlStyle& s, Win32Form::Container& parent) : ControlCore(hwnd, s, parent) {}

    struct Page {
        std::string name;
        std::string caption;
        bool shown;
        Win32Form::Container* container;
    };

    void AddPage(const std::string& name, const std::string& caption, bool shown, Win32Form::Container* container)
    {
        pages_.push_back({name, caption, false, container});
        SetTabVisible(static_cast<int>(pages_.size()) - 1, shown);
        Layout();
    }
    const Page* PageAt(int i) const { return Valid(i) ? &pages_[static_cast<std::size_t>(i)] : nullptr; }

    void SetVisible(bool v) override { SetVisibleCore(v); }
    bool Visible() const override { return VisibleCore(); }
    int PageCount() const override { return static_cast<int>(pages_.size()); }
    void SetTabVisible(int index, bool visible) override
    {
        if (!Valid(index) || pages_[static_cast<std::size_t>(index)].shown == visible)
            return;
        Page& p = pages_[static_cast<std::size_t>(index)];
        if (visible) {
            TCITEMA item{};
            item.mask = TCIF_TEXT;
            item.pszText = const_cast<char*>(p.caption.c_str());
            SendMessageA(hwnd_, TCM_INSERTITEMA, static_cast<WPARAM>(TabPosition(index)),
                         reinterpret_cast<LPARAM>(&item));
            p.shown = true;
            if (current_ < 0)
                current_ = index;
        } else {
            SendMessageA(hwnd_, TCM_DELETEITEM, static_cast<WPARAM>(TabPosition(index)), 0);
            p.shown = false;
            if (current_ == index) {
                current_ = -1;
                for (int i = 0; i < PageCount() && current_ < 0; ++i)
                    if (pages_[static_cast<std::size_t>(i)].shown)
                        current_ = i;
            }
        }
        Sync();
    }
    bool TabVisible(int index) const override { return Valid(index) && pages_[static_cast<std::size_t>(index)].shown; }
    void SetCurrentIndex(int index) override
    {
        if (!TabVisible(index))
            return;
        current_ = index;
        Sync();
    }
    int CurrentIndex() const override { return current_; }
    // Ctrl+Tab: the next (or previous) page whose tab is shown, round.
    void Cycle(bool backwards)
    {
        const int n = PageCount();
        for (int step = 1; step < n; ++step) {
            const int i = ((current_ < 0 ? 0 : current_) + (backwards ? n - step : step)) % n;
            if (TabVisible(i)) {
                SetCurrentIndex(i);
                return;
            }
        }
    }

    void OnNotify(const NMHDR& n) override
    {
        if (n.code != static_cast<UINT>(TCN_SELCHANGE))
            return;
        const int position = static_cast<int>(SendMessageA(hwnd_, TCM_GETCURSEL, 0, 0));
        for (int i = 0, seen = 0; i < PageCount(); ++i) {
            if (!pages_[static_cast<std::size_t>(i)].shown)
                continue;
            if (seen++ == position) {
                current_ = i;
                break;
            }
        }
        Sync();
    }
    // The tabs' captions in the design's colours (owner-drawn tabs).
    void OnDraw(const DRAWITEMSTRUCT& d) override
    {
        RECT r = d.rcItem;
        FillSolid(d.hDC, r, Pick(colors::BtnFace, COLOR_BTNFACE));
        const Page* page = nullptr;
        for (int i = 0, seen = 0; i < PageCount() && !page; ++i)
            if (pages_[static_cast<std::size_t>(i)].shown && seen++ == static_cast<int>(d.itemID))
                page = &pages_[static_cast<std::size_t>(i)];
        if (!page)
            return;
        HGDIOBJ old = SelectObject(d.hDC, reinterpret_cast<HFONT>(SendMessageA(hwnd_, WM_GETFONT, 0, 0)));
        SetBkMode(d.hDC, TRANSPARENT);
        SetTextColor(d.hDC, Ref(Pick(colors::Black, COLOR_BTNTEXT)));
        DrawTextA(d.hDC, page->caption.c_str(), static_cast<int>(page->caption.size()), &r,
                  DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
        SelectObject(d.hDC, old);
        if ((d.itemState & ODS_FOCUS) || GetFocus() == hwnd_) {
            if (d.itemState & ODS_SELECTED) {
                InflateRect(&r, -2, -2);
                DrawFocusRect(d.hDC, &r);
            }
        }
    }
    // Pages fill the tab control's display area.
    void Layout()
    {
        RECT r;
        GetClientRect(hwnd_, &r);
        SendMessageA(hwnd_, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&r));
        for (const Page& p : pages_)
            SetWindowPos(p.container->hwnd, nullptr, r.left, r.top, std::max(0L, r.right - r.left),
                         std::max(0L, r.bottom - r.top), SWP_NOZORDER | SWP_NOACTIVATE);
    }

private:
    bool Valid(int i) const { return i >= 0 && i < PageCount(); }
    // The tab item's position: the shown pages before it.
    int TabPosition(int index) const
    {
        int n = 0;
        for (int i = 0; i < index; ++i)
            n += pages_[static_cast<std::size_t>(i)].shown ? 1 : 0;
        return n;
    }
    void Sync()
    {
        SendMessageA(hwnd_, TCM_SETCURSEL,
                     current_ >= 0 ? static_cast<WPARAM>(TabPosition(current_)) : static_cast<WPARAM>(-1), 0);
        for (int i = 0; i < PageCount(); ++i)
            ShowWindow(pages_[static_cast<std::size_t>(i)].container->hwnd, i == current_ ? SW_SHOWNA : SW_HIDE);
        if (parent_.form)
            parent_.form->KeepFocusOnShownPage(
                hwnd_, current_ >= 0 ? pages_[static_cast<std::size_t>(current_)].container->hwnd : nullptr);
    }

    std::vector<Page> pages_;
    int current_ = -1;
};

namespace {
void RegisterContainerClass(const char* name, WNDPROC proc)
{
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    if (GetClassInfoExA(GetModuleHandleA(nullptr), name, &wc))
        return;
    wc = WNDCLASSEXA{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.hCursor = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
    // The program's own icon (resource 1) where the executable has one.
    wc.hIcon = LoadIconA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(1));
    if (!wc.hIcon)
        wc.hIcon = LoadIconA(nullptr, reinterpret_cast<LPCSTR>(IDI_APPLICATION));
    wc.lpszClassName = name;
    if (!RegisterClassExA(&wc))
        throw Error(std::string("Cannot register the window class ") + name);
}

Item* ItemOf(HWND hwnd) { return hwnd ? reinterpret_cast<Item*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA)) : nullptr; }
} // namespace

// ---------------------------------------------------------------- container

void Win32Form::Container::Relayout() const
{
    RECT client;
    GetClientRect(hwnd, &client);
    std::vector<platform::edges::Entry> stack;
    stack.reserve(edges.size());
    for (const Edge& e : edges) {
        const bool shown = OwnVisible(e.hwnd);
        int h = 0;
        if (shown && (e.align == Align::Top || e.align == Align::Bottom)) {
            RECT r;
            GetWindowRect(e.hwnd, &r);
            h = e.height > 0 ? (form ? form->Px(e.height) : e.height) : r.bottom - r.top;
        }
        stack.push_back({e.align, shown, h});
    }
    for (const platform::edges::Placement& p : platform::edges::Stack(stack, client.right, client.bottom)) {
        const Edge& e = edges[p.index];
        SetWindowPos(e.hwnd, nullptr, p.left, p.top, p.width, p.height, SWP_NOZORDER | SWP_NOACTIVATE);
        // A centred caption moves when the width changes; only the uncovered
        // strip would be painted again, leaving the old caption standing.
        if (e.align != Align::Client)
            InvalidateRect(e.hwnd, nullptr, TRUE);
    }
    if (form)
        for (const Edge& e : edges)
            form->OnResized(e.hwnd);
}

void Win32Form::OnResized(HWND hwnd)
{
    if (auto* pages = dynamic_cast<PageControlItem*>(ItemOf(hwnd)))
        pages->Layout();
}

LRESULT CALLBACK Win32Form::ContainerProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    auto* c = reinterpret_cast<Container*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
    if (!c)
        return DefWindowProcA(hwnd, msg, wParam, lParam);
    Win32Form* form = c->form;
    switch (msg) {
    case WM_COMMAND:
        if (Item* item = ItemOf(reinterpret_cast<HWND>(lParam))) {
            item->OnCommand(HIWORD(wParam));
            return 0;
        }
        if (form && hwnd == form->hwnd_ && lParam == 0 && HIWORD(wParam) == 0) {
            form->OnTrayCommand(LOWORD(wParam));
            return 0;
        }
        break;
    case WM_NOTIFY: {
        const auto* n = reinterpret_cast<const NMHDR*>(lParam);
        if (Item* item = n ? ItemOf(n->hwndFrom) : nullptr)
            item->OnNotify(*n);
        return 0;
    }
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORBTN:
        if (Item* item = ItemOf(reinterpret_cast<HWND>(lParam)))
            if (HBRUSH b = item->OnColor(reinterpret_cast<HDC>(wParam)))
                return reinterpret_cast<LRESULT>(b);
        break;
    case WM_DRAWITEM: {
        const auto* d = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
        if (Item* item = d ? ItemOf(d->hwndItem) : nullptr) {
            item->OnDraw(*d);
            return TRUE;
        }
        break;
    }
    case WM_ERASEBKGND: {
        RECT r;
        GetClientRect(hwnd, &r);
        FillSolid(reinterpret_cast<HDC>(wParam), r, Pick(c->background, COLOR_BTNFACE));
        return 1;
    }
    case WM_SIZE: c->Relayout(); return 0;
    case WM_DPICHANGED:
        if (form && hwnd == form->hwnd_) {
            form->ApplyDpi(HIWORD(wParam));
            // The size and place Windows suggests keep the window on the
            // monitor it was moved to, at the same apparent size.
            const auto* r = reinterpret_cast<const RECT*>(lParam);
            if (r)
                SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                             SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        break;
    case WM_SETTINGCHANGE:
    case WM_SYSCOLORCHANGE:
        if (form && hwnd == form->hwnd_) {
            const bool highContrast = QueryHighContrast();
            if (highContrast != g_highContrast || msg == WM_SYSCOLORCHANGE) {
                g_highContrast = highContrast;
                RedrawWindow(hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_FRAME);
            }
        }
        break;
    case WM_ACTIVATE:
        if (form && hwnd == form->hwnd_) {
            // As a dialog does: the focus comes back where it was.
            if (LOWORD(wParam) == WA_INACTIVE) {
                HWND focus = GetFocus();
                if (focus && IsChild(hwnd, focus))
                    form->savedFocus_ = focus;
            } else if (!HIWORD(wParam)) {
                form->FocusFirst();
            }
            return 0;
        }
        break;
    case WM_SETFOCUS:
        if (form && hwnd == form->hwnd_) {
            form->FocusFirst();
            return 0;
        }
        break;
    case WM_TIMER:
        if (form && hwnd == form->hwnd_) {
            if (auto it = form->timers_.find(static_cast<UINT_PTR>(wParam)); it != form->timers_.end())
                it->second->Tick();
            return 0;
        }
        break;
    case kTrayCallbackMessage:
        if (form && hwnd == form->hwnd_) {
            // As on other desktops, a click toggles; a double click is two.
            if (LOWORD(lParam) == WM_LBUTTONUP)
                form->toolkit_.Guard().Run([form] { form->ToggleFromTray(); });
            else if (LOWORD(lParam) == WM_RBUTTONUP)
                form->ShowTrayMenu();
            return 0;
        }
        break;
    case WM_CLOSE:
        if (form && hwnd == form->hwnd_) {
            if (form->QueryClose()) {
                // The window itself goes with the form object; the loop ends now.
                ShowWindow(hwnd, SW_HIDE);
                PostQuitMessage(0);
            }
            return 0;
        }
        break;
    default:
        if (form && hwnd == form->hwnd_ && msg == TaskbarCreatedMessage() && form->trayInstalled_) {
            form->AddTrayIcon();
            return 0;
        }
        break;
    }
    return DefWindowProcA(hwnd, msg, wParam, lParam);
}

// ---------------------------------------------------------------- form

Win32Form::Win32Form(Win32Toolkit& toolkit, const ControlStyle& style) : toolkit_(toolkit), name_(style.name)
{
    // Forms are registered as "T" + their name, as the classic desktop names them.
    const std::string cls = "T" + (style.name.empty() ? std::string("Form") : style.name);
    RegisterContainerClass(cls.c_str(), ContainerProc);
    RegisterContainerClass(kPageClass, ContainerProc);

    auto c = std::make_unique<Container>();
    c->background = style.background.value_or(colors::BtnFace);
    c->form = this;
    hwnd_ = CreateWindowExA(WS_EX_CONTROLPARENT, cls.c_str(), style.text.c_str(), WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN,
                            style.left, style.top, style.width > 0 ? style.width : CW_USEDEFAULT,
                            style.height > 0 ? style.height : CW_USEDEFAULT, nullptr, nullptr,
                            GetModuleHandleA(nullptr), nullptr);
    if (!hwnd_)
        throw Error("Cannot create the window " + style.name + " (error " + std::to_string(GetLastError()) + ")");
    c->hwnd = hwnd_;
    SetWindowLongPtrA(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(c.get()));
    containers_[""] = std::move(c);
    // The design's place and size are 96-dpi figures, as is every control's.
    dpi_ = WindowDpi(hwnd_);
    if (dpi_ != 96 && style.width > 0 && style.height > 0)
        SetWindowPos(hwnd_, nullptr, Px(style.left), Px(style.top), Px(style.width), Px(style.height),
                     SWP_NOZORDER | SWP_NOACTIVATE);
    formFont_ = style.font;
    SendMessageA(hwnd_, WM_SETFONT, reinterpret_cast<WPARAM>(FontFor(style.font)), FALSE);
    KeepInWorkArea();
}

Win32Form::~Win32Form()
{
    toolkit_.Unregister(this);
    for (auto& [id, timer] : timers_)
        timer->SetEnabled(false);
    // The shell keeps an icon whose window is gone until the mouse passes it.
    RemoveTrayIcon();
    if (trayIcon_)
        DestroyIcon(trayIcon_);
    RemovePropA(hwnd_, kMainWindowProperty);
    // The windows go first: their procedures refer to the items and containers.
    DestroyWindow(hwnd_);
}

void Win32Form::CheckNewName(const std::string& name) const
{
    if (!name.empty() && (names_.count(name) || name == name_))
        throw std::logic_error("duplicate control name " + name);
}

Win32Form::Container& Win32Form::ParentFor(const ControlStyle& style)
{
    auto it = containers_.find(style.parent == name_ ? std::string() : style.parent);
    if (it == containers_.end())
        throw std::logic_error("control " + style.name + ": no parent named " + style.parent);
    return *it->second;
}

HWND Win32Form::CreateChild(const char* cls, DWORD style, DWORD exStyle, const ControlStyle& s, Container& parent)
{
    CheckNewName(s.name);
    if (s.visible)
        style |= WS_VISIBLE;
    if (s.tabStop)
        style |= WS_TABSTOP;
    const int w = Px(s.width > 0 ? s.width : 1);
    const int h = Px(s.height > 0 ? s.height : 1);
    HWND hwnd = CreateWindowExA(exStyle, cls, "", WS_CHILD | style, Px(s.left), Px(s.top), w, h, parent.hwnd,
                                reinterpret_cast<HMENU>(static_cast<INT_PTR>(nextControlId_++)),
                                GetModuleHandleA(nullptr), nullptr);
    if (!hwnd)
        throw Error("Cannot create the control " + s.name + " (error " + std::to_string(GetLastError()) + ")");
    SendMessageA(hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(FontFor(s.font)), FALSE);
    return hwnd;
}

template <class T> T& Win32Form::Keep(std::unique_ptr<T> item, HWND hwnd, const ControlStyle& s, Container& parent)
{
    T& ref = *item;
    SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(static_cast<Item*>(&ref)));
    items_.push_back(std::move(item));
    if (!s.name.empty())
        names_.insert(s.name);
    if (s.align != Align::None) {
        parent.edges.push_back({hwnd, s.align, s.height, &ref});
        parent.Relayout();
    }
    return ref;
}

namespace {
DWORD EditBorder(Border b) { return b == Border::FlatSingle ? WS_BORDER : 0; }
DWORD EditExBorder(Border b) { return b == Border::Normal ? WS_EX_CLIENTEDGE : 0; }
// What takes no keyboard input is never a tab stop.
ControlStyle Untabbed(ControlStyle s)
{
    s.tabStop = false;
    return s;
}
} // namespace

Panel& Win32Form::AddPanel(const ControlStyle& s)
{
    Container& parent = ParentFor(s);
    HWND hwnd = CreateChild("STATIC", SS_CENTER | SS_CENTERIMAGE | SS_NOPREFIX,
                            s.border == Border::Normal ? WS_EX_STATICEDGE : 0, Untabbed(s), parent);
    SetWindowTextA(hwnd, s.text.c_str());
    return Keep(std::make_unique<PanelItem>(hwnd, s, parent), hwnd, s, parent);
}

Label& Win32Form::AddLabel(const ControlStyle& s)
{
    Container& parent = ParentFor(s);
    HWND hwnd = CreateChild("STATIC", (s.centered ? SS_CENTER : SS_LEFT) | SS_NOPREFIX, 0, Untabbed(s), parent);
    return Keep(std::make_unique<LabelItem>(hwnd, s, parent, FontFor(s.font)), hwnd, s, parent);
}

void Win32Form::NameNextControl(const ControlStyle& s, Container& parent)
{
    // A screen reader names a field after the static just before it in the
    // z-order (and tab order). Where the label beside the field is not that
    // static, or says something else, a static of no size carries the name.
    if (s.accessibleName.empty())
        return;
    HWND last = GetWindow(parent.hwnd, GW_CHILD);
    if (last)
        last = GetWindow(last, GW_HWNDLAST);
    if (last) {
        char cls[16] = {};
        GetClassNameA(last, cls, sizeof cls);
        std::string text = WindowText(last);
        text.erase(0, text.find_first_not_of(' '));
        text.erase(text.find_last_not_of(' ') + 1);
        if (lstrcmpiA(cls, "Static") == 0 && (GetWindowLongA(last, GWL_STYLE) & WS_VISIBLE) && text == s.accessibleName)
            return;
    }
    CreateWindowExA(0, "STATIC", s.accessibleName.c_str(), WS_CHILD | WS_VISIBLE | SS_NOPREFIX, Px(s.left), Px(s.top),
                    0, 0, parent.hwnd, nullptr, GetModuleHandleA(nullptr), nullptr);
}

Edit& Win32Form::AddEdit(const ControlStyle& s)
{
    Container& parent = ParentFor(s);
    NameNextControl(s, parent);
    HWND hwnd = CreateChild("EDIT", ES_AUTOHSCROLL | ES_LEFT | (s.readOnly ? ES_READONLY : 0) | EditBorder(s.border),
                            EditExBorder(s.border), s, parent);
    auto& edit = Keep(std::make_unique<EditItem>(hwnd, s, parent, toolkit_.Guard()), hwnd, s, parent);
    edit.Fit(FontFor(s.font));
    return edit;
}

Memo& Win32Form::AddMemo(const ControlStyle& s)
{
    Container& parent = ParentFor(s);
    NameNextControl(s, parent);
    HWND hwnd = CreateChild("EDIT",
                            // No ES_AUTOHSCROLL: it turns word wrap off, and a memo's
                            // lines wrap at the box's edge rather than run past it (the
                            // hint's three fill their box to a few pixels).
                            ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN | (s.readOnly ? ES_READONLY : 0) |
                                (s.maxLines > 0 ? ES_AUTOHSCROLL : 0) | EditBorder(s.border),
                            EditExBorder(s.border), s, parent);
    return Keep(std::make_unique<MemoItem>(hwnd, s, parent), hwnd, s, parent);
}

Button& Win32Form::AddButton(const ControlStyle& s)
{
    Container& parent = ParentFor(s);
    HWND hwnd = CreateChild("BUTTON", BS_OWNERDRAW, 0, s, parent);
    SetWindowTextA(hwnd, s.text.c_str());
    return Keep(std::make_unique<ButtonItem>(hwnd, s, parent, toolkit_.Guard()), hwnd, s, parent);
}

CheckBox& Win32Form::AddCheckBox(const ControlStyle& s)
{
    Container& parent = ParentFor(s);
    HWND hwnd = CreateChild("BUTTON", BS_AUTOCHECKBOX, 0, s, parent);
    SetWindowTextA(hwnd, s.text.c_str());
    return Keep(std::make_unique<CheckBoxItem>(hwnd, s, parent, toolkit_.Guard()), hwnd, s, parent);
}

Shape& Win32Form::AddShape(const ControlStyle& s)
{
    Container& parent = ParentFor(s);
    HWND hwnd = CreateChild("STATIC", SS_OWNERDRAW, 0, Untabbed(s), parent);
    auto& shape = Keep(std::make_unique<ShapeItem>(hwnd, s, parent), hwnd, s, parent);
    shape.SetAccessibleName(s.accessibleName);
    return shape;
}

PageControl& Win32Form::AddPageControl(const ControlStyle& s)
{
    Container& parent = ParentFor(s);
    // A control parent: the dialog manager looks into its pages.
    HWND hwnd = CreateChild(WC_TABCONTROLA, WS_CLIPCHILDREN | WS_CLIPSIBLINGS | TCS_OWNERDRAWFIXED, WS_EX_CONTROLPARENT,
                            s, parent);
    // The strip beside the tabs is the control's own background: the
    // design's face too, not the colour scheme's.
    SetWindowSubclass(
        hwnd,
        [](HWND h, UINT msg, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR) -> LRESULT {
            if (msg == WM_ERASEBKGND) {
                RECT r;
                GetClientRect(h, &r);
                FillSolid(reinterpret_cast<HDC>(wParam), r, Pick(colors::BtnFace, COLOR_BTNFACE));
                return 1;
            }
            return DefSubclassProc(h, msg, wParam, lParam);
        },
        1, 0);
    auto& pages = Keep(std::make_unique<PageControlItem>(hwnd, s, parent), hwnd, s, parent);
    pageControls_[s.name] = &pages;
    return pages;
}

void Win32Form::AddTabSheet(const std::string& pageControl, const ControlStyle& s)
{
    auto it = pageControls_.find(pageControl);
    if (it == pageControls_.end())
        throw std::logic_error("tab sheet " + s.name + ": no page control named " + pageControl);
    CheckNewName(s.name);
    PageControlItem& pages = *it->second;
    auto c = std::make_unique<Container>();
    c->background = s.background.value_or(containers_[""]->background);
    c->form = this;
    c->hwnd = CreateWindowExA(WS_EX_CONTROLPARENT, kPageClass, s.name.c_str(), WS_CHILD | WS_CLIPSIBLINGS, 0, 0, 1, 1,
                              pages.Hwnd(), nullptr, GetModuleHandleA(nullptr), nullptr);
    if (!c->hwnd)
        throw Error("Cannot create the tab sheet " + s.name);
    SetWindowLongPtrA(c->hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(c.get()));
    SendMessageA(c->hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(FontFor(s.font)), FALSE);
    Container* raw = c.get();
    containers_[s.name] = std::move(c);
    names_.insert(s.name);
    pages.AddPage(s.name, s.text, s.visible, raw);
}

ui::RepeatingTimer& Win32Form::AddTimer(const std::string& name, unsigned intervalMs)
{
    CheckNewName(name);
    const UINT_PTR id = nextTimerId_++;
    auto timer = std::make_unique<TimerItem>(hwnd_, id, intervalMs, toolkit_.Guard());
    TimerItem& ref = *timer;
    timers_[id] = std::move(timer);
    if (!name.empty())
        names_.insert(name);
    return ref;
}

void Win32Form::SetSize(int width, int height)
{
    // The layout's sizes are outer sizes, caption and border included, in
    // 96-dpi figures.
    SetWindowPos(hwnd_, nullptr, 0, 0, Px(std::max(0, width)), Px(std::max(0, height)),
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    KeepInWorkArea();
}

int Win32Form::Width() const
{
    RECT r;
    GetWindowRect(hwnd_, &r);
    return MulDiv(r.right - r.left, 96, static_cast<int>(dpi_));
}

int Win32Form::Height() const
{
    RECT r;
    GetWindowRect(hwnd_, &r);
    return MulDiv(r.bottom - r.top, 96, static_cast<int>(dpi_));
}

void Win32Form::ApplyDpi(UINT dpi)
{
    if (dpi == 0 || dpi == dpi_)
        return;
    dpi_ = dpi;
    SendMessageA(hwnd_, WM_SETFONT, reinterpret_cast<WPARAM>(FontFor(formFont_)), FALSE);
    for (auto& [name, c] : containers_)
        if (!name.empty())
            SendMessageA(c->hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(FontFor(formFont_)), FALSE);
    for (const auto& item : items_)
        item->Rescale();
    for (auto& [name, c] : containers_)
        c->Relayout();
    if (trayShown_) {
        MakeTrayIcon(); // the icon at the new size
        AddTrayIcon();
    }
    RedrawWindow(hwnd_, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

void Win32Form::KeepInWorkArea()
{
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    if (!GetMonitorInfoA(MonitorFromWindow(hwnd_, MONITOR_DEFAULTTONEAREST), &mi))
        return;
    const RECT work = mi.rcWork;
    RECT r;
    GetWindowRect(hwnd_, &r);
    const auto rect = [](const RECT& x) {
        return fit::Rect{static_cast<int>(x.left), static_cast<int>(x.top), static_cast<int>(x.right - x.left),
                         static_cast<int>(x.bottom - x.top)};
    };
    const fit::Rect outer = rect(r);
    const fit::Rect inside = fit::Inside(outer, rect(work));
    if (inside != outer)
        SetWindowPos(hwnd_, nullptr, inside.left, inside.top, inside.width, inside.height,
                     SWP_NOZORDER | SWP_NOACTIVATE);
}

void Win32Form::Show()
{
    KeepInWorkArea();
    ShowWindow(hwnd_, IsIconic(hwnd_) ? SW_RESTORE : SW_SHOW);
    UpdateWindow(hwnd_);
    SetForegroundWindow(hwnd_);
    // Activation puts the focus on a control; the window itself holds it
    // only when it was already active.
    if (GetFocus() == hwnd_)
        FocusFirst();
}

bool Win32Form::IsVisibleToUser() const { return IsWindowVisible(hwnd_) && !IsIconic(hwnd_); }

void Win32Form::Close() { SendMessageA(hwnd_, WM_CLOSE, 0, 0); }

bool Win32Form::QueryClose()
{
    bool allow = false;
    // An error in the query keeps the window open, as a refusal would.
    toolkit_.Guard().Run([&] { allow = OnCloseQuery ? OnCloseQuery() : true; });
    return allow;
}

void Win32Form::AddShortcut(const std::string& keys, std::function<void()> action)
{
    Shortcut sc{false, false, false, 0, std::move(action)};
    std::size_t start = 0;
    bool ok = !keys.empty();
    while (ok && start <= keys.size()) {
        const std::size_t plus = keys.find('+', start);
        std::string part = keys.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
        for (char& ch : part)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        const bool last = plus == std::string::npos;
        if (!last && part == "ctrl") {
            sc.ctrl = true;
        } else if (!last && part == "shift") {
            sc.shift = true;
        } else if (!last && part == "alt") {
            sc.alt = true;
        } else if (last && part.size() == 1 && std::isalnum(static_cast<unsigned char>(part[0]))) {
            sc.key = static_cast<UINT>(std::toupper(static_cast<unsigned char>(part[0])));
        } else if (last && part.size() >= 2 && part.size() <= 3 && part[0] == 'f' &&
                   part.find_first_not_of("0123456789", 1) == std::string::npos && std::stoi(part.substr(1)) >= 1 &&
                   std::stoi(part.substr(1)) <= 24) {
            sc.key = static_cast<UINT>(VK_F1 + std::stoi(part.substr(1)) - 1);
        } else {
            ok = false;
        }
        if (last)
            break;
        start = plus + 1;
    }
    if (!ok || sc.key == 0)
        throw platform::Error("Unknown key sequence " + keys);
    shortcuts_[keys] = std::move(sc);
}

bool Win32Form::FilterMessage(const MSG& msg)
{
    if (msg.message != WM_KEYDOWN && msg.message != WM_SYSKEYDOWN)
        return false;
    if (msg.hwnd != hwnd_ && !IsChild(hwnd_, msg.hwnd))
        return false;
    const bool ctrl = GetKeyState(VK_CONTROL) < 0, shift = GetKeyState(VK_SHIFT) < 0, alt = GetKeyState(VK_MENU) < 0;
    for (auto& [keys, sc] : shortcuts_) {
        if (sc.key == msg.wParam && sc.ctrl == ctrl && sc.shift == shift && sc.alt == alt) {
            toolkit_.Guard().Run(sc.action);
            return true;
        }
    }
    if (msg.message != WM_KEYDOWN || alt)
        return false;
    if (msg.wParam == VK_TAB && ctrl) {
        // Through the pages whose tabs are shown: a hidden page stays hidden.
        for (const auto& [name, pages] : pageControls_)
            if (IsWindowVisible(pages->Window())) {
                toolkit_.Guard().Run([pages = pages, shift] { pages->Cycle(shift); });
                return true;
            }
        return false;
    }
    // The dialog manager never stops on a tab control that holds its pages;
    // the order is kept here, where the tabs are a stop of their own.
    if (msg.wParam == VK_TAB)
        return MoveFocus(shift);
    if (msg.wParam == VK_RETURN) {
        // Looked up among the controls: the form's own window and its pages
        // keep a container, not an item, in their window data.
        HWND focus = GetFocus();
        Item* focused = nullptr;
        for (const auto& item : items_)
            if (focus && item->Window() == focus)
                focused = item.get();
        // Enter presses the focused push button, as Space does.
        if (!ctrl && !shift && dynamic_cast<ui::Button*>(focused)) {
            SendMessageA(focus, BM_CLICK, 0, 0);
            return true;
        }
        // A field that answers Enter takes it here, before the dialog
        // manager turns it into an IDOK command that nobody answers; the
        // focus stays where it is.
        if (auto* edit = dynamic_cast<EditItem*>(focused))
            return edit->PressEnter();
    }
    return false;
}

std::vector<HWND> Win32Form::TabStops() const
{
    std::vector<HWND> stops;
    for (const auto& item : items_) {
        HWND h = item->Window();
        if (h && h != hwnd_ && IsWindowVisible(h) && IsWindowEnabled(h) && (GetWindowLongA(h, GWL_STYLE) & WS_TABSTOP))
            stops.push_back(h);
    }
    return stops;
}

void Win32Form::Focus(HWND hwnd)
{
    SetFocus(hwnd);
    // Into a one-line field its text is selected, so what is typed replaces it.
    if (SendMessageA(hwnd, WM_GETDLGCODE, 0, 0) & DLGC_HASSETSEL)
        if (!(GetWindowLongA(hwnd, GWL_STYLE) & ES_MULTILINE))
            SendMessageA(hwnd, EM_SETSEL, 0, -1);
}

bool Win32Form::MoveFocus(bool backwards)
{
    const std::vector<HWND> stops = TabStops();
    if (stops.empty())
        return false;
    HWND focus = GetFocus();
    // The tab control holds its pages: a window inside a stop counts only
    // when no stop is the focused window itself.
    auto at = std::find(stops.begin(), stops.end(), focus);
    if (at == stops.end())
        at = std::find_if(stops.begin(), stops.end(), [&](HWND h) { return IsChild(h, focus); });
    std::size_t next;
    if (at == stops.end())
        next = backwards ? stops.size() - 1 : 0;
    else {
        const auto i = static_cast<std::size_t>(at - stops.begin());
        next = backwards ? (i + stops.size() - 1) % stops.size() : (i + 1) % stops.size();
    }
    Focus(stops[next]);
    return true;
}

void Win32Form::FocusFirst()
{
    if (savedFocus_ && IsWindow(savedFocus_) && IsWindowVisible(savedFocus_) && IsChild(hwnd_, savedFocus_)) {
        SetFocus(savedFocus_);
        return;
    }
    const std::vector<HWND> stops = TabStops();
    if (!stops.empty())
        Focus(stops.front());
}

void Win32Form::KeepFocusOnShownPage(HWND pageControl, HWND page)
{
    HWND focus = GetFocus();
    // Only a window that has the focus moves it; one not yet shown, or in
    // the background, keeps the operator's place for when it comes back.
    if (!focus || (focus != hwnd_ && !IsChild(hwnd_, focus))) {
        if (savedFocus_ && savedFocus_ != pageControl && !(page && IsChild(page, savedFocus_)))
            savedFocus_ = nullptr;
        return;
    }
    if (focus == pageControl || (page && IsChild(page, focus)))
        return;
    for (HWND h : TabStops())
        if (page && IsChild(page, h)) {
            Focus(h);
            return;
        }
    SetFocus(pageControl);
}

bool Win32Form::InstallTrayToggle(const std::string& tooltip, std::function<void()> reconnect)
{
    if (trayTip_.empty())
        trayTip_ = tooltip;
    trayReconnect_ = std::move(reconnect);
    trayInstalled_ = true;
    if (!trayIcon_)
        MakeTrayIcon();
    // Without a shell yet the icon comes with the taskbar's creation.
    return AddTrayIcon();
}

void Win32Form::SetTrayState(bool connected, const std::string& tooltip)
{
    const bool changed = connected != trayConnected_;
    trayConnected_ = connected;
    trayTip_ = tooltip;
    if (!trayInstalled_)
        return;
    if (changed || !trayIcon_)
        MakeTrayIcon();
    if (trayShown_)
        AddTrayIcon();
}

void Win32Form::MakeTrayIcon()
{
    const int side = SystemMetricForDpi(SM_CXSMICON, dpi_);
    // The program's own icon at the small size the notification area draws,
    // for the window's DPI: the icon file holds sizes up to 256.
    auto program = static_cast<HICON>(
        LoadImageA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(1), IMAGE_ICON, side, side, LR_SHARED));
    if (!program)
        program = LoadIconA(nullptr, reinterpret_cast<LPCSTR>(IDI_APPLICATION));
    // Its pixels, with the lamp's dot put in the lower right corner by hand:
    // GDI's drawing would leave the dot's alpha at nothing.
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = side;
    bi.bmiHeader.biHeight = -side; // top-down
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HDC screen = GetDC(nullptr);
    HBITMAP color = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    ReleaseDC(nullptr, screen);
    if (!color)
        return;
    auto* px = static_cast<std::uint32_t*>(bits);
    std::fill_n(px, side * side, 0u);
    ICONINFO info{};
    if (GetIconInfo(program, &info)) {
        HDC dc = CreateCompatibleDC(nullptr);
        std::vector<std::uint32_t> source(static_cast<std::size_t>(side) * side);
        std::vector<std::uint32_t> mask(source.size());
        if (info.hbmColor && GetDIBits(dc, info.hbmColor, 0, side, source.data(), &bi, DIB_RGB_COLORS) == side) {
            bool anyAlpha = false;
            for (std::uint32_t p : source)
                anyAlpha = anyAlpha || (p >> 24) != 0;
            // An icon without alpha says what is transparent in its mask.
            const bool haveMask =
                !anyAlpha && info.hbmMask && GetDIBits(dc, info.hbmMask, 0, side, mask.data(), &bi, DIB_RGB_COLORS);
            for (std::size_t i = 0; i < source.size(); ++i)
                px[i] = anyAlpha ? source[i] : (haveMask && (mask[i] & 0xFFFFFFu) ? 0u : (source[i] | 0xFF000000u));
        }
        DeleteDC(dc);
        if (info.hbmColor)
            DeleteObject(info.hbmColor);
        if (info.hbmMask)
            DeleteObject(info.hbmMask);
    }
    // A dot of some two fifths of the side, ringed in white, in the lamp's colour.
    const Color fill = trayConnected_ ? colors::Green : colors::Red;
    const double radius = side * 0.21, ring = std::max(1.0, side / 16.0);
    const double centre = side - radius - 0.5;
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            const double dx = x + 0.5 - centre, dy = y + 0.5 - centre;
            const double d = std::sqrt(dx * dx + dy * dy);
            if (d > radius)
                continue;
            const Color c = d > radius - ring ? colors::White : fill;
            px[y * side + x] = 0xFF000000u | (std::uint32_t{c.r} << 16) | (std::uint32_t{c.g} << 8) | c.b;
        }
    }
    HBITMAP maskBitmap = CreateBitmap(side, side, 1, 1, nullptr);
    ICONINFO made{};
    made.fIcon = TRUE;
    made.hbmColor = color;
    made.hbmMask = maskBitmap;
    HICON icon = CreateIconIndirect(&made);
    DeleteObject(color);
    DeleteObject(maskBitmap);
    if (!icon)
        return;
    if (trayIcon_)
        DestroyIcon(trayIcon_);
    trayIcon_ = icon;
}

bool Win32Form::AddTrayIcon()
{
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd_;
    nid.uID = kTrayIconId;
    nid.uFlags = NIF_ICON | NIF_MESSAGE | NIF_TIP;
    nid.uCallbackMessage = kTrayCallbackMessage;
    nid.hIcon = trayIcon_ ? trayIcon_ : LoadIconA(nullptr, reinterpret_cast<LPCSTR>(IDI_APPLICATION));
    // The tip is UTF-8 (it has a dash in it); the shell's wide form shows it
    // whatever the system's code page.
    const int n = MultiByteToWideChar(CP_UTF8, 0, trayTip_.data(), static_cast<int>(trayTip_.size()), nid.szTip,
                                      static_cast<int>(std::size(nid.szTip)) - 1);
    nid.szTip[std::max(0, n)] = L'\0';
    // Adding an icon the shell already holds fails: it is then updated.
    trayShown_ = Shell_NotifyIconW(NIM_ADD, &nid) || Shell_NotifyIconW(NIM_MODIFY, &nid);
    return trayShown_;
}

void Win32Form::RemoveTrayIcon()
{
    if (!trayShown_)
        return;
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd_;
    nid.uID = kTrayIconId;
    Shell_NotifyIconW(NIM_DELETE, &nid);
    trayShown_ = false;
}

void Win32Form::ToggleFromTray()
{
    if (IsVisibleToUser())
        ShowWindow(hwnd_, SW_HIDE);
    else
        Show();
}

std::vector<std::pair<UINT, std::string>> Win32Form::TrayMenuItems() const
{
    return {{kTrayShowHide, IsVisibleToUser() ? "Hide" : "Show"}, {kTrayReConnect, "ReConnect"}, {kTrayQuit, "Quit"}};
}

void Win32Form::ShowTrayMenu()
{
    HMENU menu = CreatePopupMenu();
    if (!menu)
        return;
    for (const auto& [command, caption] : TrayMenuItems())
        AppendMenuA(menu, MF_STRING, command, caption.c_str());
    POINT at{};
    GetCursorPos(&at);
    // Without the window in front, the menu would stay open after a click
    // elsewhere; the message after it lets it close at once.
    SetForegroundWindow(hwnd_);
    TrackPopupMenu(menu, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, 0, hwnd_, nullptr);
    PostMessageA(hwnd_, WM_NULL, 0, 0);
    DestroyMenu(menu);
}

void Win32Form::OnTrayCommand(UINT command)
{
    switch (command) {
    case kTrayShowHide: toolkit_.Guard().Run([this] { ToggleFromTray(); }); break;
    case kTrayReConnect:
        toolkit_.Guard().Run([this] {
            if (trayReconnect_)
                trayReconnect_();
        });
        break;
    // As the window's close button: the close query runs, and the receiver
    // is released before the program ends.
    case kTrayQuit: Close(); break;
    default: break;
    }
}

// ---------------------------------------------------------------- toolkit

Win32Toolkit::Win32Toolkit(ErrorGuard& guard) : guard_(guard)
{
    INITCOMMONCONTROLSEX icc{sizeof(INITCOMMONCONTROLSEX), ICC_TAB_CLASSES | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&icc);
    g_highContrast = QueryHighContrast();
}

Win32Toolkit::~Win32Toolkit()
{
    for (auto& [key, font] : fonts_)
        DeleteObject(font);
}

std::unique_ptr<Form> Win32Toolkit::CreateForm(const ControlStyle& style)
{
    auto form = std::make_unique<Win32Form>(*this, style);
    if (forms_.empty())
        SetPropA(form->Window(), kMainWindowProperty, reinterpret_cast<HANDLE>(1));
    forms_.push_back(form.get());
    return form;
}

void Win32Toolkit::Unregister(Win32Form* form)
{
    forms_.erase(std::remove(forms_.begin(), forms_.end(), form), forms_.end());
}

HWND Win32Toolkit::MainWindow() const { return forms_.empty() ? nullptr : forms_.front()->Window(); }

bool Win32Toolkit::FilterMessage(const MSG& msg)
{
    for (Win32Form* form : forms_)
        if (form->FilterMessage(msg))
            return true;
    return false;
}

bool Win32Toolkit::DialogMessage(MSG& msg)
{
    if (!msg.hwnd)
        return false;
    HWND root = GetAncestor(msg.hwnd, GA_ROOT);
    for (Win32Form* form : forms_)
        if (form->Window() == root)
            return IsDialogMessageA(root, &msg) != 0;
    return false;
}

UINT WindowDpi(HWND hwnd)
{
    using Fn = UINT(WINAPI*)(HWND);
    static const Fn forWindow = User32Function<Fn>("GetDpiForWindow");
    if (forWindow && hwnd)
        if (const UINT dpi = forWindow(hwnd))
            return dpi;
    HDC dc = GetDC(nullptr);
    const int dpi = dc ? GetDeviceCaps(dc, LOGPIXELSY) : 96;
    if (dc)
        ReleaseDC(nullptr, dc);
    return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

HFONT Win32Toolkit::Font(const ui::Font& font, UINT dpi)
{
    const auto key = std::make_tuple(font.family, font.pixelHeight, font.bold, dpi);
    if (auto it = fonts_.find(key); it != fonts_.end())
        return it->second;
    const int height = std::max(1, MulDiv(std::max(1, font.pixelHeight), static_cast<int>(dpi), 96));
    auto make = [&](DWORD precision, const char* family) {
        return CreateFontA(-height, 0, 0, 0, font.bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                           precision, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_SWISS, family);
    };
    HFONT f = make(OUT_DEFAULT_PRECIS, font.family.c_str());
    // A bitmap face ("MS Sans Serif") comes in a few sizes only: where the
    // nearest is clearly off (large text, a high DPI), its scalable
    // successor draws the size asked for.
    if (f) {
        const TEXTMETRICA tm = TextMetrics(nullptr, f);
        const int got = static_cast<int>(tm.tmHeight - tm.tmInternalLeading);
        if (!(tm.tmPitchAndFamily & (TMPF_TRUETYPE | TMPF_VECTOR)) && std::abs(got - height) > 1 + height / 10) {
            if (HFONT scalable = make(OUT_TT_PRECIS, "Microsoft Sans Serif")) {
                DeleteObject(f);
                f = scalable;
            }
        }
    }
    if (!f)
        f = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    fonts_[key] = f;
    return f;
}

} // namespace platform::win32
