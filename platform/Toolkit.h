#pragma once
// The window toolkit, reduced to the kinds of control the main window uses and
// to the properties and events it touches. Controls are described by a plain
// ControlStyle when they are added; afterwards only their live state changes.
// Every event handler below runs on the main thread; an error escaping one is
// shown by the standard error box and the event loop goes on.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::ui {

struct Color {
    std::uint8_t r = 0, g = 0, b = 0;
    friend bool operator==(const Color&, const Color&) = default;
};

namespace colors {
inline constexpr Color Black{0, 0, 0};
inline constexpr Color White{255, 255, 255};
inline constexpr Color Red{255, 0, 0};
inline constexpr Color Green{0, 128, 0};
inline constexpr Color Yellow{255, 255, 0};
inline constexpr Color Blue{0, 0, 255};
inline constexpr Color Gray{128, 128, 128};
inline constexpr Color Silver{192, 192, 192};
inline constexpr Color InfoBk{255, 255, 225}; // tooltip background
inline constexpr Color BtnFace{240, 240, 240}; // dialog background
} // namespace colors

struct Font {
    std::string family = "MS Sans Serif"; // implementations map it to a local sans-serif face
    int pixelHeight = 11; // character height in pixels
    bool bold = false;
    Color color = colors::Black;
};

// Top/Bottom: full parent width, stacked at that edge in the order added (the
// first bottom-aligned control sits lowest); Client: fills what is left.
enum class Align { None, Top, Bottom, Client };
enum class Border { Normal, FlatSingle, None };
enum class ShapeKind { Circle, Ellipse };

struct ControlStyle {
    std::string name; // object name, e.g. "Edit7"
    std::string parent; // name of the parent (form, tab sheet); "" = the form
    int left = 0, top = 0;
    int width = 0, height = 0; // 0 = size to content (labels)
    Align align = Align::None;
    std::string text; // caption or text; a memo's lines joined by '\n'
    Font font;
    std::optional<Color> background; // unset: the parent's; for shapes, the fill
    bool visible = true; // for a tab sheet: whether its tab is shown
    bool readOnly = false;
    bool tabStop = true;
    Border border = Border::Normal;
    bool centered = false; // label text centred in its box
    bool transparent = false; // label paints no background
    // What a screen reader calls the control; "" = its own caption. Entry and
    // display fields carry the caption of the label beside them.
    std::string accessibleName;
    // Labels: every change of the caption is announced by a screen reader
    // (a connection text, a status line).
    bool announced = false;
    // Memos: only the newest (top) lines are kept; 0 = no bound.
    std::size_t maxLines = 0;
    // Shapes only.
    ShapeKind shape = ShapeKind::Ellipse;
    Color penColor = colors::Black;
    int penWidth = 1;
};

class Control {
public:
    virtual ~Control() = default;
    virtual void SetVisible(bool visible) = 0;
    virtual bool Visible() const = 0; // the control's own flag, not its parents'
};

class Label : public Control {
public:
    virtual void SetCaption(const std::string& text) = 0;
    virtual std::string Caption() const = 0;
    // The whole of what a short caption stands for: its tooltip, and what a
    // screen reader gives as its description. Empty: none.
    virtual void SetDescription(const std::string& text) = 0;
    virtual std::string Description() const = 0;
    // A free integer kept with the label.
    int Tag() const { return tag_; }
    void SetTag(int tag) { tag_ = tag; }

private:
    int tag_ = 0;
};

class Edit : public Control {
public:
    // An unchanged text leaves the field as it is, its selection included.
    virtual void SetText(const std::string& text) = 0;
    virtual std::string Text() const = 0;
    // Selects the whole text, so that what is typed next replaces it.
    virtual void SelectAll() = 0;
    // The operator pressed Enter (or the keypad's Enter) in the field. The
    // keyboard focus stays in the field.
    std::function<void()> OnEnter;
};

// A multi-line text the operator may edit. The program only puts lines on
// top and empties it; both must stay cheap however many lines it holds.
class Memo : public Control {
public:
    virtual void InsertLineAtTop(const std::string& line) = 0;
    // The same as inserting each line at the top in turn, from the last to
    // the first: `lines` ends up on top in the order given, lines[0] topmost.
    virtual void InsertLinesAtTop(const std::vector<std::string>& lines) = 0;
    virtual void Clear() = 0;
    virtual std::size_t LineCount() const = 0;
    virtual std::string Line(std::size_t index) const = 0; // 0 = top; "" past the end
};

class Button : public Control {
public:
    virtual void SetCaption(const std::string& text) = 0;
    virtual std::string Caption() const = 0;
    std::function<void()> OnClick;
};

class CheckBox : public Control {
public:
    virtual bool Checked() const = 0;
    virtual void SetChecked(bool checked) = 0; // does not raise OnClick
    std::function<void()> OnClick; // after the operator toggled it
};

class Panel : public Control {
public:
    virtual void SetCaption(const std::string& text) = 0;
};

class Shape : public Control {
public:
    virtual void SetBrushColor(Color color) = 0;
    virtual Color BrushColor() const = 0;
    // A lamp says in words what its colour shows.
    virtual void SetAccessibleName(const std::string& name) = 0;
    virtual std::string AccessibleName() const = 0;
};

class PageControl : public Control {
public:
    virtual int PageCount() const = 0;
    virtual void SetTabVisible(int index, bool visible) = 0;
    virtual bool TabVisible(int index) const = 0;
    // Ignored for a page whose tab is hidden.
    virtual void SetCurrentIndex(int index) = 0;
    virtual int CurrentIndex() const = 0;
};

class RepeatingTimer {
public:
    virtual ~RepeatingTimer() = default;
    virtual void SetEnabled(bool enabled) = 0; // enabling (re)starts the interval
    virtual bool Enabled() const = 0;
    std::function<void()> OnTimer; // repeats until disabled
};

class Form {
public:
    virtual ~Form() = default;

    virtual Panel& AddPanel(const ControlStyle& style) = 0;
    virtual Label& AddLabel(const ControlStyle& style) = 0;
    virtual Edit& AddEdit(const ControlStyle& style) = 0;
    virtual Memo& AddMemo(const ControlStyle& style) = 0;
    virtual Button& AddButton(const ControlStyle& style) = 0;
    virtual CheckBox& AddCheckBox(const ControlStyle& style) = 0;
    virtual Shape& AddShape(const ControlStyle& style) = 0;
    virtual PageControl& AddPageControl(const ControlStyle& style) = 0;
    // A page of the named page control; style.text is the tab's caption and
    // style.visible whether the tab is shown. Its name can parent controls.
    virtual void AddTabSheet(const std::string& pageControl, const ControlStyle& style) = 0;
    virtual RepeatingTimer& AddTimer(const std::string& name, unsigned intervalMs) = 0;

    // Outer size, frame included.
    virtual void SetSize(int width, int height) = 0;
    virtual int Width() const = 0;
    virtual int Height() const = 0;

    virtual void Show() = 0;
    // False while hidden, minimized, or unmapped by anyone.
    virtual bool IsVisibleToUser() const = 0;
    // Asks the window to close, as the operator's close button does.
    virtual void Close() = 0;
    // Asked before the window closes: true lets it close (and the program
    // end), false keeps it open.
    std::function<bool()> OnCloseQuery;

    // A key sequence in the portable text form "Ctrl+Shift+L".
    virtual void AddShortcut(const std::string& keys, std::function<void()> action) = 0;
    // Where the desktop has a notification area, now or once one appears (a
    // panel that starts after the program): an icon whose click hides and
    // shows the window, with a menu of Show or Hide, ReConnect (runs
    // `reconnect`) and Quit (closes the window as its close button does).
    // False while there is none.
    virtual bool InstallTrayToggle(const std::string& tooltip, std::function<void()> reconnect) = 0;
    // What the icon tells: its picture marks a connected receiver, and the
    // tooltip says in words what the picture shows.
    virtual void SetTrayState(bool connected, const std::string& tooltip) = 0;
};

class Toolkit {
public:
    virtual ~Toolkit() = default;
    // style: name, caption (text), place and outer size, background, font.
    virtual std::unique_ptr<Form> CreateForm(const ControlStyle& style) = 0;
};

} // namespace platform::ui
