// The controls of a form: labels, fields, the log, buttons, check boxes,
// panels, the lamps, the timers and the tab control, each on its window.
#include "platform/win32/Win32Controls.h"

#include <algorithm>

#include "platform/common/TabSteps.h"

namespace platform::win32 {

using namespace platform::ui;
using namespace detail;

namespace detail {

// The brush lives just for this call, so nothing is kept between paints. FillRect leaves out the
// right and bottom edges of `r`: a rectangle from x to x + 1 fills a single pixel column, which
// the frame lines of a button rely on.
void FillSolid(HDC dc, const RECT& r, Color c)
{
    HBRUSH b = CreateSolidBrush(Ref(c));
    FillRect(dc, &r, b);
    DeleteObject(b);
}

std::string WindowText(HWND hwnd)
{
    // The reported length can exceed what is then copied, so the string is cut to the count
    // GetWindowTextA returns. For "OK", n is 2, the buffer holds 3 bytes with the terminator, and
    // the result is cut back to 2.
    const int n = GetWindowTextLengthA(hwnd);
    if (n <= 0)
        return {};
    std::string s(static_cast<std::size_t>(n) + 1, '\0');
    const int got = GetWindowTextA(hwnd, s.data(), n + 1);
    s.resize(static_cast<std::size_t>(std::max(0, got)));
    return s;
}

} // namespace detail

namespace {

// Edit controls want CR LF between lines.
std::string ToCrLf(const std::string& text)
{
    // "a\nb" becomes "a\r\nb", while an existing "\r\n" passes unchanged because the character
    // before the line feed is looked up in the input. A lone carriage return is copied as it is.
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            out += '\r';
        out += text[i];
    }
    return out;
}

} // namespace

// The style is kept unscaled. Rescale works from these figures each time, so rounding does not add
// up over several changes of resolution. The container is held by reference and must outlive the
// control.
ControlCore::ControlCore(HWND hwnd, const ControlStyle& s, Win32Form::Container& parent)
    : hwnd_(hwnd), parent_(parent), design_(s)
{
}

// The font is set without a redraw, since the whole control is invalidated once at the end.
void ControlCore::Rescale()
{
    Win32Form& form = *parent_.form;
    HFONT font = form.FontFor(design_.font);
    SendMessageA(hwnd_, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    // Edge-aligned controls are placed by their container's layout.
    if (design_.align == Align::None)
        SetWindowPos(hwnd_, nullptr, form.Px(design_.left), form.Px(design_.top), form.Px(std::max(1, design_.width)),
                     form.Px(std::max(1, design_.height)), SWP_NOZORDER | SWP_NOACTIVATE);
    else if (design_.height > 0)
        SetWindowPos(hwnd_, nullptr, 0, 0, form.Px(std::max(1, design_.width)), form.Px(design_.height),
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    // Must follow the sizing above. EditItem::Fit only ever grows the window it finds, so a field
    // that was enlarged for a big font shrinks again only because its design height has just been
    // restored.
    Fit(font);
    InvalidateRect(hwnd_, nullptr, TRUE);
}

void ControlCore::SetVisibleCore(bool visible)
{
    // This compares the window's own visible flag, not whether it can be seen on screen: a control
    // on a hidden page still counts as visible, and hiding it there takes effect.
    if (OwnVisible(hwnd_) == visible)
        return;
    ShowWindow(hwnd_, visible ? SW_SHOWNA : SW_HIDE);
    // Only a control listed among the container's edges takes space from the others, so only then
    // is the layout redone.
    for (const auto& e : parent_.edges)
        if (e.hwnd == hwnd_) {
            parent_.Relayout();
            break;
        }
}

// Sets the colours of `dc` and returns the brush for the background. The brush stays the property
// of the control, or is a stock object, so the caller must not delete it.
HBRUSH ControlCore::Paint(HDC dc, const std::optional<Color>& background, Color text, bool transparent, bool field)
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
    // The brush is reused until the resolved colour changes, which also happens when High Contrast
    // is switched. The null test is needed for the first call, where `brushColor_` may happen to
    // equal the colour wanted.
    if (!brush_ || brushColor_ != bg) {
        if (brush_)
            DeleteObject(brush_);
        brush_ = CreateSolidBrush(Ref(bg));
        brushColor_ = bg;
    }
    return brush_;
}

ControlCore::~ControlCore()
{
    if (brush_)
        DeleteObject(brush_);
}

// A width or height of zero or less makes the label size itself to its text. The font is passed in
// because SetCaption measures with `font_` right here, without asking the window for its font.
LabelItem::LabelItem(HWND hwnd, const ControlStyle& s, Win32Form::Container& parent, HFONT font)
    : ControlOn(hwnd, s, parent), style_(s), font_(font), autoSize_(s.width <= 0 || s.height <= 0)
{
    SetCaption(s.text);
}

void LabelItem::SetCaption(const std::string& text)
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
        // GetWindowRect answers in screen coordinates; RedrawWindow wants those of the parent's
        // client area. The two corners are converted as two points.
        GetWindowRect(hwnd_, &r);
        MapWindowPoints(nullptr, parent_.hwnd, reinterpret_cast<POINT*>(&r), 2);
        RedrawWindow(parent_.hwnd, &r, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
    }
}

// The first text that is not empty creates the tooltip; later calls change its text, and an empty
// one switches it off without destroying it. If creation fails, the text is still stored and the
// next call with a text tries again.
void LabelItem::SetDescription(const std::string& text)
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
        // Setting a maximum width is what lets a tooltip break into lines; without it the text
        // stays on one line.
        SendMessageA(tip_, TTM_SETMAXTIPWIDTH, 0, 400);
    }
    if (!tip_)
        return;
    // Built anew after `description_` was assigned, because the structure points into that string
    // and an assignment may move its buffer.
    TTTOOLINFOA tool = Tool();
    SendMessageA(tip_, TTM_UPDATETIPTEXTA, 0, reinterpret_cast<LPARAM>(&tool));
    SendMessageA(tip_, TTM_ACTIVATE, text.empty() ? FALSE : TRUE, 0);
}

void LabelItem::Fit(HFONT font)
{
    font_ = font;
    if (autoSize_)
        FitText();
}

// The parent window and the label's handle together identify the tool, so adding and updating must
// fill them alike. TTF_SUBCLASS lets the tooltip watch the label's mouse messages by itself, with
// no relaying from the form.
TTTOOLINFOA LabelItem::Tool()
{
    TTTOOLINFOA tool{};
    // The size without the structure's later members, which older common controls accept as well.
    tool.cbSize = TTTOOLINFOA_V1_SIZE;
    tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    tool.hwnd = parent_.hwnd;
    tool.uId = reinterpret_cast<UINT_PTR>(hwnd_);
    tool.lpszText = const_cast<char*>(description_.c_str());
    return tool;
}

void LabelItem::FitText()
{
    HDC dc = GetDC(hwnd_);
    // A device context from GetDC does not carry the control's font; without this the text would
    // be measured in the default one.
    HGDIOBJ old = SelectObject(dc, font_);
    RECT r{0, 0, 0, 0};
    // An empty caption is measured as one space, so the label keeps the height of a line.
    const std::string text = caption_.empty() ? std::string(" ") : ToCrLf(caption_);
    // DT_CALCRECT only measures: it widens and heightens `r` and draws nothing.
    DrawTextA(dc, text.c_str(), static_cast<int>(text.size()), &r, DT_CALCRECT | DT_NOPREFIX);
    SelectObject(dc, old);
    ReleaseDC(hwnd_, dc);
    SetWindowPos(hwnd_, nullptr, 0, 0, r.right - r.left, r.bottom - r.top, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

EditItem::EditItem(HWND hwnd, const ControlStyle& s, Win32Form::Container& parent, ErrorGuard& guard)
    : ControlOn(hwnd, s, parent), style_(s), guard_(guard)
{
    SetWindowTextA(hwnd_, s.text.c_str());
}

void EditItem::SetText(const std::string& text)
{
    // Setting the text drops the selection, even for the same text: an
    // acknowledgement that repeats the value typed must leave it selected.
    if (text != WindowText(hwnd_))
        SetWindowTextA(hwnd_, text.c_str());
}

// The result tells whether there was a handler to call, not what the handler did.
bool EditItem::PressEnter()
{
    if (!OnEnter)
        return false;
    guard_.Run([this] { OnEnter(); });
    return true;
}

// A field without a colour of its own is white, not the parent's colour as for labels and panels.
HBRUSH EditItem::OnColor(HDC dc)
{
    return Paint(dc, style_.background ? style_.background : std::optional<Color>(colors::White), style_.font.color,
                 false, true);
}

void EditItem::Fit(HFONT font)
{
    if (style_.border == Border::None)
        return;
    const TEXTMETRICA tm = TextMetrics(hwnd_, font);
    const UINT dpi = parent_.form->Dpi();
    // With a border metric of 1 and a font 16 pixels high, a normal frame needs 16 + 8 = 24
    // pixels: a field of 21 grows to 24, one of 30 stays as it is.
    const int frame = (style_.border == Border::Normal ? 8 : 6) * SystemMetricForDpi(SM_CYBORDER, dpi);
    const int fit = static_cast<int>(tm.tmHeight) + frame;
    RECT r;
    GetWindowRect(hwnd_, &r);
    if (fit > r.bottom - r.top)
        SetWindowPos(hwnd_, nullptr, 0, 0, r.right - r.left, fit, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

MemoItem::MemoItem(HWND hwnd, const ControlStyle& s, Win32Form::Container& parent)
    : ControlOn(hwnd, s, parent), style_(s)
{
    // The log only grows; the default limit (32 K) would silently stop it.
    SendMessageA(hwnd_, EM_SETLIMITTEXT, 0, 0);
    if (!s.text.empty())
        SetWindowTextA(hwnd_, ToCrLf(s.text).c_str());
}

// The first element ends up topmost: {"x", "y"} put into a log holding "old" gives "x", "y",
// "old". Line breaks inside an element are flattened, "a\r\nb" becoming "a b", so that one entry
// stays one line and the line limit counts entries.
void MemoItem::InsertLinesAtTop(const std::vector<std::string>& lines)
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
    // An empty selection at position 0 turns the replacement that follows into an insertion at the
    // top.
    SendMessageA(hwnd_, EM_SETSEL, 0, 0);
    SendMessageA(hwnd_, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
    DropOldestLines();
    // Cutting old lines leaves the caret at the end of the text; it goes back to the top so that
    // the newest line is in view.
    SendMessageA(hwnd_, EM_SETSEL, 0, 0);
    SendMessageA(hwnd_, EM_SCROLLCARET, 0, 0);
}

std::size_t MemoItem::LineCount() const
{
    // An edit control reports one line even when it is empty, so the empty case is answered here.
    if (GetWindowTextLengthA(hwnd_) == 0)
        return 0;
    return static_cast<std::size_t>(SendMessageA(hwnd_, EM_GETLINECOUNT, 0, 0));
}

std::string MemoItem::Line(std::size_t index) const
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
    // EM_GETLINE does not terminate what it copies, so the returned count decides the length. A
    // line of one character is read into a buffer of 3 bytes and cut to 1.
    const LRESULT got = SendMessageA(hwnd_, EM_GETLINE, index, reinterpret_cast<LPARAM>(buf.data()));
    buf.resize(static_cast<std::size_t>(std::clamp<LRESULT>(got, 0, length)));
    return buf;
}

HBRUSH MemoItem::OnColor(HDC dc)
{
    return Paint(dc, style_.background ? style_.background : std::optional<Color>(colors::White), style_.font.color,
                 false, true);
}

// A limit of 0 means no limit. Example with a limit of 2 and the text "a\r\nb\r\nc": line index 2
// starts at character 6, the selection runs from 4 to the end, and "a\r\nb" remains.
void MemoItem::DropOldestLines()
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

ButtonItem::ButtonItem(HWND hwnd, const ControlStyle& s, Win32Form::Container& parent, ErrorGuard& guard)
    : ControlOn(hwnd, s, parent), guard_(guard)
{
}

void ButtonItem::OnCommand(WORD code)
{
    if (code == BN_CLICKED)
        Fire();
}

void ButtonItem::OnDraw(const DRAWITEMSTRUCT& d)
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
    // Draws a ring one pixel wide and shrinks `r` by it, so successive calls nest. The bottom and
    // right sides come last and take the corners they share with the others. A button of 75 by 23
    // without focus has 71 by 19 left inside after its two rings.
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
    // The caption moves on a copy, so the shift while pressed does not carry the focus frame
    // along.
    RECT t = r;
    if (pressed)
        OffsetRect(&t, 1, 1);
    DrawTextA(dc, caption.c_str(), static_cast<int>(caption.size()), &t,
              DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    SelectObject(dc, old);
    // Windows sets ODS_NOFOCUSRECT while keyboard cues are hidden. The dark outline drawn earlier
    // still shows the focus then.
    if (focused && !(d.itemState & ODS_NOFOCUSRECT)) {
        InflateRect(&r, -2, -2);
        SetTextColor(dc, Ref(text));
        SetBkColor(dc, Ref(face));
        DrawFocusRect(dc, &r);
    }
}

void ButtonItem::Fire()
{
    guard_.Run([this] {
        if (OnClick)
            OnClick();
    });
}

CheckBoxItem::CheckBoxItem(HWND hwnd, const ControlStyle& s, Win32Form::Container& parent, ErrorGuard& guard)
    : ControlOn(hwnd, s, parent), style_(s), guard_(guard)
{
}

// BM_SETCHECK sends no BN_CLICKED, so a change made by the program does not reach OnClick; only
// the user's click does.
void CheckBoxItem::SetChecked(bool checked)
{
    SendMessageA(hwnd_, BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
}

void CheckBoxItem::OnCommand(WORD code)
{
    if (code == BN_CLICKED)
        Fire(); // the automatic check box has toggled itself already
}

void CheckBoxItem::Fire()
{
    guard_.Run([this] {
        if (OnClick)
            OnClick();
    });
}

PanelItem::PanelItem(HWND hwnd, const ControlStyle& s, Win32Form::Container& parent)
    : ControlOn(hwnd, s, parent), style_(s)
{
}

ShapeItem::ShapeItem(HWND hwnd, const ControlStyle& s, Win32Form::Container& parent)
    : ControlOn(hwnd, s, parent), kind_(s.shape), brushColor_(s.background.value_or(colors::White)), pen_(s.penColor),
      penWidth_(std::max(1, s.penWidth))
{
}

void ShapeItem::SetBrushColor(Color c)
{
    if (c == brushColor_)
        return;
    brushColor_ = c;
    // No erase is asked for: OnDraw fills the whole rectangle first, and erasing before that would
    // only flicker.
    InvalidateRect(hwnd_, nullptr, FALSE);
}

void ShapeItem::SetAccessibleName(const std::string& n)
{
    if (n == accessibleName_)
        return;
    // The window text is set before the event is raised, so a screen reader that asks at once gets
    // the new name.
    accessibleName_ = n;
    SetWindowTextA(hwnd_, n.c_str());
    NotifyWinEvent(EVENT_OBJECT_NAMECHANGE, hwnd_, OBJID_CLIENT, CHILDID_SELF);
}

void ShapeItem::OnDraw(const DRAWITEMSTRUCT& d)
{
    RECT r = d.rcItem;
    FillSolid(d.hDC, r, Pick(parent_.background, COLOR_BTNFACE));
    if (kind_ == ShapeKind::Circle) {
        // The circle takes the shorter side and is centred. In a box of 40 by 30, size is 30 and
        // the centre (20, 15), giving 5 to 35 across and 0 to 30 down. Adding `size` to the left
        // edge, not half of it to the centre, keeps an odd size whole.
        const int size = std::min(r.right - r.left, r.bottom - r.top);
        const int cx = (r.left + r.right) / 2, cy = (r.top + r.bottom) / 2;
        r = RECT{cx - size / 2, cy - size / 2, cx - size / 2 + size, cy - size / 2 + size};
    }
    const int penWidth = std::max(1, parent_.form->Px(penWidth_));
    const int inset = penWidth / 2;
    HPEN pen = CreatePen(PS_SOLID, penWidth, Ref(pen_));
    // Fill and outline do not go through Pick: under High Contrast the surroundings change to the
    // system's colour, but the shape keeps its own.
    HBRUSH fill = CreateSolidBrush(Ref(brushColor_));
    HGDIOBJ oldPen = SelectObject(d.hDC, pen);
    HGDIOBJ oldBrush = SelectObject(d.hDC, fill);
    Ellipse(d.hDC, r.left + inset, r.top + inset, r.right - inset + (penWidth == 1 ? 0 : 1),
            r.bottom - inset + (penWidth == 1 ? 0 : 1));
    // The old objects go back first, since a pen or brush must not be deleted while it is selected
    // into a device context.
    SelectObject(d.hDC, oldPen);
    SelectObject(d.hDC, oldBrush);
    DeleteObject(pen);
    DeleteObject(fill);
}

// The timer starts disabled. Window and id together name it for Windows, so two timers on one
// window need different ids. An interval of 0 is raised to 1 ms.
TimerItem::TimerItem(HWND window, UINT_PTR id, unsigned intervalMs, ErrorGuard& guard)
    : window_(window), id_(id), interval_(std::max(1u, intervalMs)), guard_(guard)
{
}

void TimerItem::SetEnabled(bool enabled)
{
    if (enabled) {
        // Enabling again restarts the interval.
        enabled_ = SetTimer(window_, id_, interval_, nullptr) != 0;
    } else if (enabled_) {
        KillTimer(window_, id_);
        enabled_ = false;
    }
}

void TimerItem::Tick()
{
    if (!enabled_)
        return; // a tick already queued when it was disabled
    guard_.Run([this] {
        if (OnTimer)
            OnTimer();
    });
}

void PageControlItem::AddPage(const std::string& name, const std::string& caption, bool shown,
                              Win32Form::Container* container)
{
    // The page is entered as hidden so that SetTabVisible sees a change and inserts the tab;
    // entered as shown, it would return early. Layout comes afterwards because the tab row can
    // alter the display area.
    pages_.push_back({name, caption, false, container});
    SetTabVisible(static_cast<int>(pages_.size()) - 1, shown);
    Layout();
}

void PageControlItem::SetTabVisible(int index, bool visible)
{
    if (!Valid(index) || pages_[static_cast<std::size_t>(index)].shown == visible)
        return;
    Page& p = pages_[static_cast<std::size_t>(index)];
    if (visible) {
        TCITEMA item{};
        item.mask = TCIF_TEXT;
        item.pszText = const_cast<char*>(p.caption.c_str());
        SendMessageA(hwnd_, TCM_INSERTITEMA, static_cast<WPARAM>(TabPosition(index)), reinterpret_cast<LPARAM>(&item));
        p.shown = true;
        // The first page to be shown becomes the current one.
        if (current_ < 0)
            current_ = index;
    } else {
        SendMessageA(hwnd_, TCM_DELETEITEM, static_cast<WPARAM>(TabPosition(index)), 0);
        p.shown = false;
        // When the current page is hidden, the first shown page from the left takes over, not the
        // nearest neighbour. With no page left, the index stays -1.
        if (current_ == index) {
            current_ = -1;
            for (int i = 0; i < PageCount() && current_ < 0; ++i)
                if (pages_[static_cast<std::size_t>(i)].shown)
                    current_ = i;
        }
    }
    Sync();
}

void PageControlItem::SetCurrentIndex(int index)
{
    if (!TabVisible(index))
        return;
    current_ = index;
    Sync();
}

void PageControlItem::Step(int direction)
{
    // The list has one entry for each page, hidden ones included, so the answer is a page index
    // and can go to SetCurrentIndex as it is.
    std::vector<bool> shown;
    for (const Page& p : pages_)
        shown.push_back(p.shown);
    const int index = tabs::NextShown(shown, current_, direction, true);
    if (index >= 0)
        SetCurrentIndex(index);
}

void PageControlItem::OnNotify(const NMHDR& n)
{
    if (n.code != static_cast<UINT>(TCN_SELCHANGE))
        return;
    const int position = static_cast<int>(SendMessageA(hwnd_, TCM_GETCURSEL, 0, 0));
    // Tab positions count shown pages only. With A shown, B hidden and C shown, a click on tab 1
    // passes A as 0, skips B and ends at page index 2. If no position matches, the current page
    // stays.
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

void PageControlItem::OnDraw(const DRAWITEMSTRUCT& d)
{
    RECT r = d.rcItem;
    FillSolid(d.hDC, r, Pick(colors::BtnFace, COLOR_BTNFACE));
    const Page* page = nullptr;
    // `itemID` is a tab position too, and is translated to a page in the same way as in OnNotify.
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

void PageControlItem::Layout()
{
    RECT r;
    GetClientRect(hwnd_, &r);
    // With FALSE the message turns the control's whole area into the part left for the pages.
    // Hidden pages are placed too, so switching pages needs no new layout. A control smaller than
    // its tab row would give negative sizes, hence the floor of 0.
    SendMessageA(hwnd_, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&r));
    for (const Page& p : pages_)
        SetWindowPos(p.container->hwnd, nullptr, r.left, r.top, std::max(0L, r.right - r.left),
                     std::max(0L, r.bottom - r.top), SWP_NOZORDER | SWP_NOACTIVATE);
}

int PageControlItem::TabPosition(int index) const
{
    int n = 0;
    for (int i = 0; i < index; ++i)
        n += pages_[static_cast<std::size_t>(i)].shown ? 1 : 0;
    return n;
}

// Brings the selected tab, the visible container and the focus into line with `current_`; every
// change of page or tab must end here. TCM_SETCURSEL raises no TCN_SELCHANGE, so this does not
// come back through OnNotify. An index of -1 clears the selection and hides all containers.
void PageControlItem::Sync()
{
    SendMessageA(hwnd_, TCM_SETCURSEL,
                 current_ >= 0 ? static_cast<WPARAM>(TabPosition(current_)) : static_cast<WPARAM>(-1), 0);
    for (int i = 0; i < PageCount(); ++i)
        ShowWindow(pages_[static_cast<std::size_t>(i)].container->hwnd, i == current_ ? SW_SHOWNA : SW_HIDE);
    if (parent_.form)
        parent_.form->KeepFocusOnShownPage(
            hwnd_, current_ >= 0 ? pages_[static_cast<std::size_t>(current_)].container->hwnd : nullptr);
}

} // namespace platform::win32
