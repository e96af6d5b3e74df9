#pragma once
// The window toolkit without a window system: every control keeps its style
// and state in memory, so tests read layout and state by control name.
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/Toolkit.h"
#include "platform/common/ControlBase.h"
#include "platform/common/FormRegistry.h"
#include "tests/support/fake/FakeWorld.h"

namespace platform::ui::fake {

class FakeForm;

class FakeControlBase {
public:
    explicit FakeControlBase(ControlStyle style) : style(std::move(style)), shown(this->style.visible) {}
    virtual ~FakeControlBase() = default;
    ControlStyle style; // as created
    bool shown;
    FakeForm* form = nullptr; // set when added

protected:
    // A control that hides takes the keyboard focus with it, as in the real toolkits.
    void SetVisibleCore(bool visible);
    bool VisibleCore() const { return shown; }
};

class FakeLabel final : public ControlOn<Label, FakeControlBase> {
public:
    using ControlOn::ControlOn;
    void SetCaption(const std::string& t) override { caption = t; }
    std::string Caption() const override { return caption; }
    void SetDescription(const std::string& t) override { description = t; }
    std::string Description() const override { return description; }
    std::string caption = style.text;
    std::string description;
};

class FakeEdit final : public ControlOn<Edit, FakeControlBase> {
public:
    using ControlOn::ControlOn;
    // A new text replaces the selection; an unchanged one keeps it, as in
    // the real toolkits.
    void SetText(const std::string& t) override
    {
        if (t == text)
            return;
        text = t;
        selected = false;
    }
    std::string Text() const override { return text; }
    void SelectAll() override { selected = true; }
    // --- test side
    // The operator's typing: the field then holds `typed` and nothing is selected.
    void Type(const std::string& typed)
    {
        text = typed;
        selected = false;
    }
    std::string text = style.text;
    bool selected = false; // the whole text
};

class FakeMemo final : public ControlOn<Memo, FakeControlBase> {
public:
    explicit FakeMemo(ControlStyle s);
    void InsertLineAtTop(const std::string& line) override
    {
        lines.push_front(line);
        KeepBound();
    }
    void InsertLinesAtTop(const std::vector<std::string>& batch) override
    {
        lines.insert(lines.begin(), batch.begin(), batch.end());
        KeepBound();
    }
    void Clear() override { lines.clear(); }
    std::size_t LineCount() const override { return lines.size(); }
    std::string Line(std::size_t i) const override { return i < lines.size() ? lines[i] : std::string(); }
    std::deque<std::string> lines;

private:
    // The oldest lines are at the bottom; they go first.
    void KeepBound()
    {
        if (style.maxLines > 0 && lines.size() > style.maxLines)
            lines.resize(style.maxLines);
    }
};

class FakeButton final : public ControlOn<Button, FakeControlBase> {
public:
    using ControlOn::ControlOn;
    void SetCaption(const std::string& t) override { caption = t; }
    std::string Caption() const override { return caption; }
    std::string caption = style.text;
};

class FakeCheckBox final : public ControlOn<CheckBox, FakeControlBase> {
public:
    using ControlOn::ControlOn;
    bool Checked() const override { return checked; }
    void SetChecked(bool c) override { checked = c; }
    bool checked = false;
};

class FakePanel final : public ControlOn<Panel, FakeControlBase> {
public:
    using ControlOn::ControlOn;
    void SetCaption(const std::string& t) override { caption = t; }
    std::string caption = style.text;
};

class FakeShape final : public ControlOn<Shape, FakeControlBase> {
public:
    using ControlOn::ControlOn;
    void SetBrushColor(Color c) override { brush = c; }
    Color BrushColor() const override { return brush; }
    void SetAccessibleName(const std::string& n) override { accessibleName = n; }
    std::string AccessibleName() const override { return accessibleName; }
    Color brush = style.background.value_or(colors::White);
    std::string accessibleName = style.accessibleName;
};

class FakePageControl final : public ControlOn<PageControl, FakeControlBase> {
public:
    using ControlOn::ControlOn;
    int PageCount() const override { return static_cast<int>(pages.size()); }
    void SetTabVisible(int i, bool v) override;
    bool TabVisible(int i) const override;
    void SetCurrentIndex(int i) override;
    int CurrentIndex() const override { return current; }
    struct Page {
        ControlStyle style;
        bool tabVisible;
    };
    std::vector<Page> pages;
    int current = 0;
};

class FakeTimer final : public RepeatingTimer {
public:
    FakeTimer(platform::fake::FakeWorld& world, std::string name, unsigned interval)
        : name(std::move(name)), interval(interval), world_(world)
    {
    }
    void SetEnabled(bool enabled) override;
    bool Enabled() const override { return enabled_; }
    const std::string name;
    const unsigned interval;
    int ticks = 0;

private:
    void Arm(std::uint64_t token);

    platform::fake::FakeWorld& world_;
    bool enabled_ = false;
    std::uint64_t token_ = 0;
};

class FakeForm final : public Form {
public:
    FakeForm(platform::fake::FakeWorld& world, ControlStyle style);

    Panel& AddPanel(const ControlStyle& s) override { return Add<FakePanel>(forms::Kind::Panel, s); }
    Label& AddLabel(const ControlStyle& s) override { return Add<FakeLabel>(forms::Kind::Label, s); }
    Edit& AddEdit(const ControlStyle& s) override { return Add<FakeEdit>(forms::Kind::Edit, s); }
    Memo& AddMemo(const ControlStyle& s) override { return Add<FakeMemo>(forms::Kind::Memo, s); }
    Button& AddButton(const ControlStyle& s) override { return Add<FakeButton>(forms::Kind::Button, s); }
    CheckBox& AddCheckBox(const ControlStyle& s) override { return Add<FakeCheckBox>(forms::Kind::CheckBox, s); }
    Shape& AddShape(const ControlStyle& s) override { return Add<FakeShape>(forms::Kind::Shape, s); }
    PageControl& AddPageControl(const ControlStyle& s) override { return Add<FakePageControl>(forms::Kind::PageControl, s); }
    void AddTabSheet(const std::string& pageControl, const ControlStyle& s) override;
    RepeatingTimer& AddTimer(const std::string& name, unsigned intervalMs) override;

    void SetSize(int w, int h) override { width = w, height = h; }
    int Width() const override { return width; }
    int Height() const override { return height; }
    void Show() override { shown = true; }
    bool IsVisibleToUser() const override { return shown && !hiddenByUser; }
    void Close() override;
    void AddShortcut(const std::string& keys, std::function<void()> action) override
    {
        shortcuts[keys] = std::move(action);
    }
    bool InstallTrayToggle(const std::string& tooltip, std::function<void()> reconnect) override
    {
        trayTip = tooltip;
        trayReconnect = std::move(reconnect);
        return trayAvailable;
    }
    void SetTrayState(bool connected, const std::string& tooltip) override
    {
        trayConnected = connected;
        trayTip = tooltip;
    }

    // --- test side ---
    template <class T> T& Get(const std::string& name) const
    {
        auto* c = dynamic_cast<T*>(&Control(name));
        if (!c)
            throw std::out_of_range("control " + name + " has another kind");
        return *c;
    }
    FakeControlBase& Control(const std::string& name) const;
    FakeTimer& Timer(const std::string& name) const;
    // A control or a tab sheet of that name.
    bool Has(const std::string& name) const;
    // The named controls, in the order made.
    std::vector<std::string> Order() const;
    // Runs the control's click as the event loop would: errors go to the error box.
    void Click(const std::string& name);
    void PressShortcut(const std::string& keys);
    // Enter in the named field, which has the keyboard focus then, as the
    // event loop delivers it.
    void PressEnter(const std::string& name);

    ControlStyle style;
    int width, height;
    bool shown = false;
    bool hiddenByUser = false; // minimized or hidden by the operator
    bool closed = false;
    bool trayAvailable = false;
    // The icon's state and its menu's ReConnect, as the form was given them.
    bool trayConnected = false;
    std::string trayTip;
    std::function<void()> trayReconnect;
    std::map<std::string, std::function<void()>> shortcuts;
    // The control that has the keyboard focus; "" when none has. Only what
    // moves it in the real toolkits too moves it here: a press in a field,
    // the control hiding, its page turned away from.
    std::string focus;

private:
    template <class T> T& Add(forms::Kind kind, const ControlStyle& s)
    {
        registry_.CheckNew(s.name);
        registry_.ParentOf(s);
        auto c = std::make_unique<T>(s);
        c->form = this;
        T& ref = *c;
        registry_.Add(s, kind, {&ref, nullptr});
        controls_.push_back(std::move(c));
        return ref;
    }
    struct Named {
        FakeControlBase* control = nullptr;
        FakeTimer* timer = nullptr;
    };
    forms::FormRegistry<Named> registry_;
    std::vector<std::unique_ptr<FakeControlBase>> controls_;
    std::vector<std::unique_ptr<FakeTimer>> timers_;
    platform::fake::FakeWorld& world_;
};

class FakeToolkit final : public Toolkit {
public:
    explicit FakeToolkit(platform::fake::FakeWorld& world) : world_(world) {}
    std::unique_ptr<Form> CreateForm(const ControlStyle& style) override;
    FakeForm* lastForm = nullptr;

private:
    platform::fake::FakeWorld& world_;
};

} // namespace platform::ui::fake
