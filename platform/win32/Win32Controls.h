#pragma once
// The controls behind Win32Form, and the drawing and metrics helpers the
// toolkit's files share. Internal to the Win32 layer.
#include "platform/common/ControlBase.h"
#include "platform/win32/Win32Toolkit.h"

#include <commctrl.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace platform::win32 {

namespace detail {

inline COLORREF Ref(ui::Color c) { return RGB(c.r, c.g, c.b); }
void FillSolid(HDC dc, const RECT& r, ui::Color c);
std::string WindowText(HWND hwnd);
inline bool OwnVisible(HWND hwnd) { return (GetWindowLongA(hwnd, GWL_STYLE) & WS_VISIBLE) != 0; }

// With High Contrast on, Windows expects every program to draw in the
// system's colours; otherwise the design's colours hold for every text and
// the background it sits on, whatever colour scheme the desktop has.
bool QueryHighContrast();
// As last read: when the toolkit starts, and when the desktop's settings or
// colours change.
extern bool g_highContrast;
// The design's colour, or the system's for the same role under High Contrast.
ui::Color Pick(ui::Color design, int systemIndex);

int SystemMetricForDpi(int index, UINT dpi);
// The metrics of `font` as drawn on `hwnd`'s device (the screen's for null).
TEXTMETRICA TextMetrics(HWND hwnd, HFONT font);

} // namespace detail

// Base of every control: its window, its name and its visibility.
class ControlCore : public Item {
public:
    ControlCore(HWND hwnd, const ui::ControlStyle& s, Win32Form::Container& parent);
    void Rescale() override;
    // Sizes that follow the font, once it is set.
    virtual void Fit(HFONT) {}
    HWND Hwnd() const { return hwnd_; }
    HWND Window() const override { return hwnd_; }
    void SetVisibleCore(bool visible);
    bool VisibleCore() const { return detail::OwnVisible(hwnd_); }
    // Background: own colour, else the parent's. Text and background are
    // both the design's, or both the system's (a field's roles, or a
    // dialog's) under High Contrast.
    HBRUSH Paint(HDC dc, const std::optional<ui::Color>& background, ui::Color text, bool transparent,
                 bool field = false);
    ~ControlCore() override;

protected:
    HWND hwnd_;
    Win32Form::Container& parent_;
    HBRUSH brush_ = nullptr;
    ui::Color brushColor_;
    ui::ControlStyle design_; // as the layout gave it, in 96-dpi figures
};

class LabelItem final : public ui::ControlOn<ui::Label, ControlCore> {
public:
    LabelItem(HWND hwnd, const ui::ControlStyle& s, Win32Form::Container& parent, HFONT font);
    void SetCaption(const std::string& text) override;
    std::string Caption() const override { return caption_; }
    // The tooltip only: a static control has no description of its own for
    // a screen reader.
    void SetDescription(const std::string& text) override;
    std::string Description() const override { return description_; }
    HBRUSH OnColor(HDC dc) override { return Paint(dc, style_.background, style_.font.color, style_.transparent); }
    void Fit(HFONT font) override;

private:
    TTTOOLINFOA Tool();
    void FitText();

    ui::ControlStyle style_;
    HFONT font_;
    bool autoSize_;
    std::string caption_;
    std::string description_;
    HWND tip_ = nullptr; // made with the first description
};

class EditItem final : public ui::ControlOn<ui::Edit, ControlCore> {
public:
    EditItem(HWND hwnd, const ui::ControlStyle& s, Win32Form::Container& parent, ErrorGuard& guard);
    void SetText(const std::string& text) override;
    std::string Text() const override { return detail::WindowText(hwnd_); }
    void SelectAll() override { SendMessageA(hwnd_, EM_SETSEL, 0, -1); }
    // False when nobody listens for Enter here.
    bool PressEnter();
    HBRUSH OnColor(HDC dc) override;
    // A framed single-line field grows to fit its font, as auto-sized edits
    // do: the large key display would otherwise show only the top of its
    // 32-pixel caption. The sunken frame with its gaps takes eight border
    // widths of the height, the flat one six.
    void Fit(HFONT font) override;

private:
    ui::ControlStyle style_;
    ErrorGuard& guard_;
};

class MemoItem final : public ui::ControlOn<ui::Memo, ControlCore> {
public:
    MemoItem(HWND hwnd, const ui::ControlStyle& s, Win32Form::Container& parent);
    void InsertLineAtTop(const std::string& line) override { InsertLinesAtTop({line}); }
    void InsertLinesAtTop(const std::vector<std::string>& lines) override;
    void Clear() override { SetWindowTextA(hwnd_, ""); }
    std::size_t LineCount() const override;
    std::string Line(std::size_t index) const override;
    HBRUSH OnColor(HDC dc) override;

private:
    // The oldest lines are at the bottom: cutting there moves no text. A
    // bounded memo does not wrap, so the control's lines are the log's lines.
    void DropOldestLines();

    ui::ControlStyle style_;
};

class ButtonItem final : public ui::ControlOn<ui::Button, ControlCore> {
public:
    ButtonItem(HWND hwnd, const ui::ControlStyle& s, Win32Form::Container& parent, ErrorGuard& guard);
    void SetCaption(const std::string& text) override { SetWindowTextA(hwnd_, text.c_str()); }
    std::string Caption() const override { return detail::WindowText(hwnd_); }
    void OnCommand(WORD code) override;
    // Drawn here, so that its face and caption are the design's colours in
    // any colour scheme: the classic raised button, sunk while pressed, with
    // a dark outline and the dotted frame while it has the focus.
    void OnDraw(const DRAWITEMSTRUCT& d) override;

private:
    void Fire();
    ErrorGuard& guard_;
};

class CheckBoxItem final : public ui::ControlOn<ui::CheckBox, ControlCore> {
public:
    CheckBoxItem(HWND hwnd, const ui::ControlStyle& s, Win32Form::Container& parent, ErrorGuard& guard);
    bool Checked() const override { return SendMessageA(hwnd_, BM_GETCHECK, 0, 0) == BST_CHECKED; }
    void SetChecked(bool checked) override;
    void OnCommand(WORD code) override;
    HBRUSH OnColor(HDC dc) override { return Paint(dc, style_.background, style_.font.color, false); }

private:
    void Fire();
    ui::ControlStyle style_;
    ErrorGuard& guard_;
};

class PanelItem final : public ui::ControlOn<ui::Panel, ControlCore> {
public:
    PanelItem(HWND hwnd, const ui::ControlStyle& s, Win32Form::Container& parent);
    void SetCaption(const std::string& text) override { SetWindowTextA(hwnd_, text.c_str()); }
    HBRUSH OnColor(HDC dc) override { return Paint(dc, style_.background, style_.font.color, false); }

private:
    ui::ControlStyle style_;
};

// An owner-drawn STATIC: the filled ellipse or circle, outline inside the box.
class ShapeItem final : public ui::ControlOn<ui::Shape, ControlCore> {
public:
    ShapeItem(HWND hwnd, const ui::ControlStyle& s, Win32Form::Container& parent);
    void SetBrushColor(ui::Color c) override;
    ui::Color BrushColor() const override { return brushColor_; }
    // A screen reader names a static by its text, which an owner-drawn
    // one never shows: the lamp's name is its window text, and a change is
    // told as one.
    void SetAccessibleName(const std::string& n) override;
    std::string AccessibleName() const override { return accessibleName_; }
    void OnDraw(const DRAWITEMSTRUCT& d) override;

private:
    ui::ShapeKind kind_;
    ui::Color brushColor_;
    ui::Color pen_;
    int penWidth_;
    std::string accessibleName_;
};

// A timer of the form, on SetTimer against the form's window.
class TimerItem final : public ui::RepeatingTimer {
public:
    TimerItem(HWND window, UINT_PTR id, unsigned intervalMs, ErrorGuard& guard);
    ~TimerItem() override { SetEnabled(false); }
    void SetEnabled(bool enabled) override;
    bool Enabled() const override { return enabled_; }
    void Tick();

private:
    HWND window_;
    UINT_PTR id_;
    unsigned interval_;
    ErrorGuard& guard_;
    bool enabled_ = false;
};

// The tab control. Only shown pages have a tab item: a hidden page's tab is
// not inserted until it is shown, so the tab row never leaves a gap.
class PageControlItem final : public ui::ControlOn<ui::PageControl, ControlCore> {
public:
    PageControlItem(HWND hwnd, const ui::ControlStyle& s, Win32Form::Container& parent) : ControlOn(hwnd, s, parent) {}

    struct Page {
        std::string name;
        std::string caption;
        bool shown;
        Win32Form::Container* container;
    };

    void AddPage(const std::string& name, const std::string& caption, bool shown, Win32Form::Container* container);
    const Page* PageAt(int i) const { return Valid(i) ? &pages_[static_cast<std::size_t>(i)] : nullptr; }

    int PageCount() const override { return static_cast<int>(pages_.size()); }
    void SetTabVisible(int index, bool visible) override;
    bool TabVisible(int index) const override { return Valid(index) && pages_[static_cast<std::size_t>(index)].shown; }
    void SetCurrentIndex(int index) override;
    int CurrentIndex() const override { return current_; }
    // Ctrl+Tab: the next (or previous) page whose tab is shown, round.
    void Step(int direction);

    void OnNotify(const NMHDR& n) override;
    // The tabs' captions in the design's colours (owner-drawn tabs).
    void OnDraw(const DRAWITEMSTRUCT& d) override;
    // Pages fill the tab control's display area.
    void Layout();

private:
    bool Valid(int i) const { return i >= 0 && i < PageCount(); }
    // The tab item's position: the shown pages before it.
    int TabPosition(int index) const;
    void Sync();

    std::vector<Page> pages_;
    int current_ = -1;
};

} // namespace platform::win32
