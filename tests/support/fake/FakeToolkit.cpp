#include "tests/support/fake/FakeToolkit.h"

namespace platform::ui::fake {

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
    if (!visible && form && form->focus == style.name)
        form->focus.clear();
}

void FakePageControl::SetCurrentIndex(int i)
{
    if (!TabVisible(i))
        return;
    // The focus on a page turned away from goes where the toolkit puts it,
    // out of that page.
    if (form && i != current && !form->focus.empty()) {
        const auto focused = form->controls.find(form->focus);
        const std::string sheet = focused == form->controls.end() ? std::string() : focused->second->style.parent;
        for (std::size_t p = 0; p < pages.size(); ++p)
            if (static_cast<int>(p) != i && pages[p].style.name == sheet)
                form->focus.clear();
    }
    current = i;
}

void FakeTimer::SetEnabled(bool enabled)
{
    enabled_ = enabled;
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
        Arm(token);
        if (OnTimer)
            OnTimer();
    });
}

FakeForm::FakeForm(platform::fake::FakeWorld& world, ControlStyle s)
    : style(std::move(s)), width(style.width), height(style.height), world_(world)
{
}

void FakeForm::AddTabSheet(const std::string& pageControl, const ControlStyle& s)
{
    auto& pc = Get<FakePageControl>(pageControl);
    pc.pages.push_back({s, s.visible});
    sheets[s.name] = s;
}

RepeatingTimer& FakeForm::AddTimer(const std::string& name, unsigned intervalMs)
{
    auto t = std::make_unique<FakeTimer>(world_, name, intervalMs);
    auto& ref = *t;
    timers[name] = std::move(t);
    return ref;
}

void FakeForm::Close()
{
    if (closed)
        return;
    if (!OnCloseQuery || OnCloseQuery())
        closed = true;
}

void FakeForm::Click(const std::string& name)
{
    world_.Post([this, name] {
        auto it = controls.find(name);
        if (it == controls.end())
            return;
        if (auto* b = dynamic_cast<FakeButton*>(it->second.get()); b && b->OnClick)
            b->OnClick();
        if (auto* c = dynamic_cast<FakeCheckBox*>(it->second.get())) {
            c->checked = !c->checked;
            if (c->OnClick)
                c->OnClick();
        }
    });
    world_.RunUntil(world_.Now());
}

void FakeForm::PressEnter(const std::string& name)
{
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
    if (it != shortcuts.end())
        it->second();
}

std::unique_ptr<Form> FakeToolkit::CreateForm(const ControlStyle& style)
{
    auto f = std::make_unique<FakeForm>(world_, style);
    lastForm = f.get();
    return f;
}

} // namespace platform::ui::fake
