/*
 * Keeps a form and its controls in memory and imitates the behaviour the window logic can notice:
 * focus lost on hiding or page turning, repeating timers, clicks and the close query. Controls,
 * sheets and timers are entered by name in the form's registry, and the test's lookups go through
 * it. Clicks, Enter and timer ticks are posted to FakeWorld and run there in virtual time, while
 * shortcuts and Close act directly within the call.
 */
#include "tests/support/fake/FakeToolkit.h"

namespace platform::ui::fake {

// Splits the initial text at newlines: "a\nb" gives two lines and "a\n" just one, while an empty
// line in the middle is kept. The bound on lines then applies as it does to later inserts.
FakeMemo::FakeMemo(ControlStyle s) : ControlOn(std::move(s))
{
    std::string line;
    for (char c : style.text) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty())
        lines.push_back(line);
    KeepBound();
}

void FakePageControl::SetTabVisible(int i, bool v)
{
    if (i >= 0 && i < PageCount())
        pages[static_cast<std::size_t>(i)].tabVisible = v;
}

bool FakePageControl::TabVisible(int i) const
{
    return i >= 0 && i < PageCount() && pages[static_cast<std::size_t>(i)].tabVisible;
}

void FakeControlBase::SetVisibleCore(bool visible)
{
    shown = visible;
    // `form` is null until the form has added the control.
    if (!visible && form && form->focus == style.name)
        form->focus.clear();
}

void FakePageControl::SetCurrentIndex(int i)
{
    // A hidden or nonexistent page is ignored and the current one stays.
    if (!TabVisible(i))
        return;
    // The focus on a page turned away from goes where the toolkit puts it,
    // out of that page.
    if (form && i != current && !form->focus.empty()) {
        // The focused control's direct parent, compared below with the names of the other sheets;
        // focus on the page being turned to is kept.
        const std::string sheet = form->Has(form->focus) ? form->Control(form->focus).style.parent : std::string();
        for (std::size_t p = 0; p < pages.size(); ++p)
            if (static_cast<int>(p) != i && pages[p].style.name == sheet)
                form->focus.clear();
    }
    current = i;
}

void FakeTimer::SetEnabled(bool enabled)
{
    enabled_ = enabled;
    // A new token makes ticks already posted stale, so enabling again restarts the interval. With
    // 100 ms, enabled at 0 and again at 60, the tick due at 100 finds another token and does
    // nothing; the next one comes at 160.
    const auto token = ++token_;
    if (enabled)
        Arm(token);
}

void FakeTimer::Arm(std::uint64_t token)
{
    // Each tick posts the next one afresh: a closure holding a pointer to
    // itself would never be freed.
    world_.PostAt(world_.Now() + interval, [this, token] {
        if (!enabled_ || token != token_)
            return;
        ++ticks;
        // Armed before the handler runs, so a handler that disables the timer also cancels this
        // next tick.
        Arm(token);
        if (OnTimer)
            OnTimer();
    });
}

// `s` has been moved from by the time the other members are set, so they read `style`, which is
// declared ahead of them.
FakeForm::FakeForm(platform::fake::FakeWorld& world, ControlStyle s)
    : style(std::move(s)), width(style.width), height(style.height), registry_(style.name, {}), world_(world)
{
}

void FakeForm::AddTabSheet(const std::string& pageControl, const ControlStyle& s)
{
    auto& pc = static_cast<FakePageControl&>(*registry_.PageControlFor(pageControl, s.name).handle.control);
    // The name is checked before `pages` is touched, and the sheet then goes into both `pages` and
    // the registry.
    registry_.CheckNew(s.name);
    pc.pages.push_back({s, s.visible});
    registry_.AddTabSheet(pageControl, s.name, {});
}

RepeatingTimer& FakeForm::AddTimer(const std::string& name, unsigned intervalMs)
{
    registry_.CheckNew(name);
    auto t = std::make_unique<FakeTimer>(world_, name, intervalMs);
    auto& ref = *t;
    timers_.push_back(std::move(t));
    registry_.AddTimer(name, {nullptr, &ref});
    return ref;
}

// Throws for a tab sheet as well, although Has answers true for it: sheets are registered without
// a control.
FakeControlBase& FakeForm::Control(const std::string& name) const
{
    const auto* e = registry_.Find(name);
    if (!e || !e->handle.control)
        throw std::out_of_range("no control " + name);
    return *e->handle.control;
}

FakeTimer& FakeForm::Timer(const std::string& name) const
{
    const auto* e = registry_.Find(name);
    if (!e || !e->handle.timer)
        throw std::out_of_range("no timer " + name);
    return *e->handle.timer;
}

bool FakeForm::Has(const std::string& name) const
{
    const auto* e = registry_.Find(name);
    return e && e->kind != forms::Kind::Timer;
}

std::vector<std::string> FakeForm::Order() const
{
    std::vector<std::string> names;
    for (const auto& e : registry_.Entries())
        if (forms::IsControl(e.kind))
            names.push_back(e.name);
    return names;
}

// OnCloseQuery can refuse by returning false, and then a later Close asks again. Once closed, it
// is not asked any more.
void FakeForm::Close()
{
    if (closed)
        return;
    if (!OnCloseQuery || OnCloseQuery())
        closed = true;
}

void FakeForm::Click(const std::string& name)
{
    // The name is looked up when the click runs, not when it is posted.
    world_.Post([this, name] {
        if (!Has(name))
            return;
        if (auto* b = dynamic_cast<FakeButton*>(&Control(name)); b && b->OnClick)
            b->OnClick();
        if (auto* c = dynamic_cast<FakeCheckBox*>(&Control(name))) {
            // Flipped before OnClick, so the handler sees the new state.
            c->checked = !c->checked;
            if (c->OnClick)
                c->OnClick();
        }
    });
    // Runs what is due by now, so the click has taken effect when Click returns.
    world_.RunUntil(world_.Now());
}

void FakeForm::PressEnter(const std::string& name)
{
    // Throws at once when the name is missing or is not an edit field, before the focus moves.
    auto& edit = Get<FakeEdit>(name);
    focus = name;
    world_.Post([&edit] {
        if (edit.OnEnter)
            edit.OnEnter();
    });
    world_.RunUntil(world_.Now());
}

void FakeForm::PressShortcut(const std::string& keys)
{
    auto it = shortcuts.find(keys);
    // Runs inside the call and not through the world, so an exception from the action goes
    // straight to the test. Unknown keys do nothing.
    if (it != shortcuts.end())
        it->second();
}

std::unique_ptr<Form> FakeToolkit::CreateForm(const ControlStyle& style)
{
    auto f = std::make_unique<FakeForm>(world_, style);
    // The caller owns the form; this remembers only the latest one and is not cleared when that
    // form is destroyed.
    lastForm = f.get();
    return f;
}

} // namespace platform::ui::fake
