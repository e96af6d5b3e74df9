#pragma once
// What a form knows by name, the same in every toolkit (Qt, Win32, the
// in-memory one of the tests and the probe over either): each name once,
// whether a control, a tab sheet, a timer or the form itself; what may parent
// a control (the form, under "" or its own name, and every named tab sheet);
// the page control each sheet is in and its place there. A layout one toolkit
// refuses is refused by all, with the same words.
//
// A toolkit asks CheckNew() and ParentOf() (or PageControlFor()) before it
// makes the native thing, then records it with Add(); `Handle` is whatever
// the toolkit finds its things by. Nameless things are made but not
// recorded: nothing can name them later.
#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Toolkit.h"

namespace platform::forms {

enum class Kind { Panel, Label, Edit, Memo, Button, CheckBox, Shape, PageControl, TabSheet, Timer };

inline bool IsControl(Kind kind) { return kind != Kind::TabSheet && kind != Kind::Timer; }

template <class Handle> class FormRegistry {
public:
    struct Entry {
        std::string name;
        Kind kind;
        // Controls: the form ("") or a tab sheet; tab sheets: their page control.
        std::string parent;
        int index = 0; // tab sheets: their place among the page control's sheets
        Handle handle{};
    };

    FormRegistry(std::string formName, Handle form) : formName_(std::move(formName)), form_(std::move(form)) {}

    // Throws std::logic_error when `name` is taken by anything of the form.
    void CheckNew(const std::string& name) const
    {
        if (!name.empty() && (name == formName_ || byName_.count(name)))
            throw std::logic_error("duplicate control name " + name);
    }

    // Where a control with this style goes; throws std::logic_error when its
    // parent names neither the form nor a tab sheet.
    const Handle& ParentOf(const ui::ControlStyle& style) const
    {
        if (style.parent.empty() || style.parent == formName_)
            return form_;
        const Entry* sheet = Find(style.parent);
        if (!sheet || sheet->kind != Kind::TabSheet)
            throw std::logic_error("control " + style.name + ": no parent named " + style.parent);
        return sheet->handle;
    }

    // The page control a new tab sheet goes in; throws std::logic_error when
    // `pageControl` names none.
    const Entry& PageControlFor(const std::string& pageControl, const std::string& sheet) const
    {
        const Entry* pages = Find(pageControl);
        if (!pages || pages->kind != Kind::PageControl)
            throw std::logic_error("tab sheet " + sheet + ": no page control named " + pageControl);
        return *pages;
    }

    // A control made after the checks above.
    void Add(const ui::ControlStyle& style, Kind kind, Handle handle)
    {
        Record({style.name, kind, style.parent == formName_ ? std::string() : style.parent, 0, std::move(handle)});
    }
    // A tab sheet made in `pageControl`; its place there counts nameless
    // sheets as well.
    void AddTabSheet(const std::string& pageControl, const std::string& name, Handle handle)
    {
        PageControlFor(pageControl, name);
        const int index = sheetCounts_[pageControl]++;
        Record({name, Kind::TabSheet, pageControl, index, std::move(handle)});
    }
    void AddTimer(const std::string& name, Handle handle) { Record({name, Kind::Timer, {}, 0, std::move(handle)}); }

    const Entry* Find(const std::string& name) const
    {
        const auto it = byName_.find(name);
        return it == byName_.end() ? nullptr : &entries_[it->second];
    }
    // To change what the toolkit keeps of a named thing; null for no such.
    Handle* HandleOf(const std::string& name)
    {
        const auto it = byName_.find(name);
        return it == byName_.end() ? nullptr : &entries_[it->second].handle;
    }
    // The named things, in the order added.
    const std::vector<Entry>& Entries() const { return entries_; }

private:
    void Record(Entry entry)
    {
        if (entry.name.empty())
            return;
        CheckNew(entry.name);
        byName_[entry.name] = entries_.size();
        entries_.push_back(std::move(entry));
    }

    std::string formName_;
    Handle form_;
    std::vector<Entry> entries_;
    std::map<std::string, std::size_t> byName_;
    std::map<std::string, int> sheetCounts_;
};

} // namespace platform::forms
