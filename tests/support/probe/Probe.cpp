/*
 * Lets a test watch and steer the program's windows from outside. BuildProbed puts a Probe between
 * the program and its services when the settings ask for one. Forms then come from ProbeToolkit as
 * ProbeForms, which leave the creation of controls to the real form and keep a registry of them.
 * Feed turns incoming bytes into commands for Execute, and Flush writes the text that StateText
 * builds from the registry to the state file. Message boxes go to a record file while recording is
 * on.
 */
#include "tests/support/probe/Probe.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace probe {

// ---------------------------------------------------------------- text

std::string EscapeLine(const std::string& text)
{
    // The backslash is escaped too, so the result can be undone: a real newline becomes a
    // backslash and n, while a typed backslash and n becomes two backslashes and n. Raw tabs and
    // newlines stay free to separate fields and lines.
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out;
}

// Moves the complete lines out of pending and leaves the unfinished tail for the next call. From
// "click A", a carriage return, a newline and "hi" it returns "click A" and keeps "hi".
std::vector<std::string> TakeCommandLines(std::string& pending)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = pending.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(std::move(line));
    }
    pending.erase(0, start);
    // Only the tail is left to measure here. Without a limit, input that never sends a newline
    // would grow the buffer without end.
    if (pending.size() > kMaxCommandLength) {
        std::fprintf(stderr, "settool: test control line too long, dropped\n");
        std::fflush(stderr);
        pending.clear();
    }
    return lines;
}

namespace {

void Key(std::string& out, const char* key, const std::string& value)
{
    out += '\t';
    out += key;
    out += '=';
    out += EscapeLine(value);
}

void Key(std::string& out, const char* key, long long value) { Key(out, key, std::to_string(value)); }

std::string HexColor(ui::Color c)
{
    // Room for the hash sign, six digits and the terminator: 255, 128, 0 gives "#ff8000".
    char buf[8];
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c.r, c.g, c.b);
    return buf;
}

std::string Env(const char* name)
{
    const char* v = std::getenv(name);
    // An unset variable and an empty one give the same result, so either leaves a setting off.
    return v ? std::string(v) : std::string();
}

} // namespace

// ---------------------------------------------------------------- dialogs

RecordingDialogs::RecordingDialogs(platform::Dialogs& real, std::string recordFile)
    : real_(real), file_(std::move(recordFile))
{
}

void RecordBox(const std::string& recordFile, const char* kind, platform::BoxIcon icon, const std::string& text)
{
    // An error box saying "No port" becomes the fields ErrorBox, Error and No port with tabs
    // between them. Escaping the text keeps one box on one line.
    const std::string line = std::string(kind) + '\t' + (icon == platform::BoxIcon::Error ? "Error" : "None") +
        '\t' + EscapeLine(text) + '\n';
    const std::string why = files::Append(recordFile, line);
    // If the file is refused, the box still reaches standard error, so its text is not lost. The
    // line brings its own newline, which is why the format has none.
    if (!why.empty()) {
        std::fprintf(stderr, "settool: test dialog record %s refused: %s; the box was: %s", recordFile.c_str(),
                     why.c_str(), line.c_str());
        std::fflush(stderr);
    }
}

void RecordingDialogs::Record(const char* kind, platform::BoxIcon icon, const std::string& text)
{
    RecordBox(file_, kind, icon, text);
}

void RecordingDialogs::MessageBox(const std::string& text, platform::BoxIcon icon)
{
    // While recording, nothing is shown and the call returns at once, so no one has to dismiss a
    // box. The other two methods follow the same pattern.
    if (Recording())
        Record("MessageBox", icon, text);
    else
        real_.MessageBox(text, icon);
}

void RecordingDialogs::ShowMessage(const std::string& text)
{
    if (Recording())
        Record("ShowMessage", platform::BoxIcon::None, text);
    else
        real_.ShowMessage(text);
}

void RecordingDialogs::ErrorBox(const std::string& text)
{
    if (Recording())
        Record("ErrorBox", platform::BoxIcon::Error, text);
    else
        real_.ErrorBox(text);
}

// ---------------------------------------------------------------- forms

namespace {

// Tells the native part of one real CreateForm or Add* call, however it ends.
class Around {
public:
    Around(Native& native, const std::string& name) : native_(native) { native_.Creating(name); }
    ~Around() { native_.Created(); }
    // A copy would report Created a second time for one Creating.
    Around(const Around&) = delete;
    Around& operator=(const Around&) = delete;

private:
    Native& native_;
};

} // namespace

std::unique_ptr<ui::Form> ProbeToolkit::CreateForm(const ui::ControlStyle& style)
{
    std::unique_ptr<ui::Form> real;
    {
        // The inner block ends the creation notice as soon as the real form exists, before the
        // wrapper is built around it.
        Around around(native_, style.name);
        real = real_.CreateForm(style);
    }
    return std::make_unique<ProbeForm>(*this, std::move(real), style);
}

// The toolkit keeps a plain pointer to the form, and the close query's lambda captures it, so the
// object must stay at one address. The lambda looks up OnCloseQuery when it is called: the program
// may set it at a later time, and while it is unset closing is allowed.
ProbeForm::ProbeForm(ProbeToolkit& toolkit, std::unique_ptr<ui::Form> real, const ui::ControlStyle& style)
    : toolkit_(toolkit), real_(std::move(real)), name_(style.name), caption_(style.text), registry_(style.name, {})
{
    toolkit_.forms_.push_back(this);
    // The program sets the query on the form it was given; the real form
    // asks its own.
    real_->OnCloseQuery = [this] { return OnCloseQuery ? OnCloseQuery() : true; };
}

ProbeForm::~ProbeForm()
{
    auto& forms = toolkit_.forms_;
    // The form leaves the list before its members are destroyed, so StateText and Execute cannot
    // reach it through the list with its real form gone. The toolkit must therefore outlive its
    // forms.
    forms.erase(std::remove(forms.begin(), forms.end(), this), forms.end());
}

// Runs the real Add call through add, then registers the control under its name, kind and initial
// caption. If add throws, the registry is left untouched. The kind passed here must match T,
// because PagesOf, StateText and Execute choose their static_cast by it.
template <class T, class Add> T& ProbeForm::Track(const ui::ControlStyle& style, Kind kind, Add add)
{
    T* control = nullptr;
    {
        Around around(toolkit_.native_, style.name);
        control = &add();
    }
    // The real form has refused what the registry would.
    registry_.Add(style, kind, {control, nullptr, style.text});
    return *control;
}

ui::Panel& ProbeForm::AddPanel(const ui::ControlStyle& s)
{
    return Track<ui::Panel>(s, Kind::Panel, [&]() -> ui::Panel& { return real_->AddPanel(s); });
}
ui::Label& ProbeForm::AddLabel(const ui::ControlStyle& s)
{
    return Track<ui::Label>(s, Kind::Label, [&]() -> ui::Label& { return real_->AddLabel(s); });
}
ui::Edit& ProbeForm::AddEdit(const ui::ControlStyle& s)
{
    return Track<ui::Edit>(s, Kind::Edit, [&]() -> ui::Edit& { return real_->AddEdit(s); });
}
ui::Memo& ProbeForm::AddMemo(const ui::ControlStyle& s)
{
    return Track<ui::Memo>(s, Kind::Memo, [&]() -> ui::Memo& { return real_->AddMemo(s); });
}
ui::Button& ProbeForm::AddButton(const ui::ControlStyle& s)
{
    return Track<ui::Button>(s, Kind::Button, [&]() -> ui::Button& { return real_->AddButton(s); });
}
ui::CheckBox& ProbeForm::AddCheckBox(const ui::ControlStyle& s)
{
    return Track<ui::CheckBox>(s, Kind::CheckBox, [&]() -> ui::CheckBox& { return real_->AddCheckBox(s); });
}
ui::Shape& ProbeForm::AddShape(const ui::ControlStyle& s)
{
    return Track<ui::Shape>(s, Kind::Shape, [&]() -> ui::Shape& { return real_->AddShape(s); });
}
ui::PageControl& ProbeForm::AddPageControl(const ui::ControlStyle& s)
{
    return Track<ui::PageControl>(s, Kind::PageControl,
                                  [&]() -> ui::PageControl& { return real_->AddPageControl(s); });
}

void ProbeForm::AddTabSheet(const std::string& pageControl, const ui::ControlStyle& style)
{
    {
        Around around(toolkit_.native_, style.name);
        real_->AddTabSheet(pageControl, style);
    }
    // A tab sheet has no control pointer of its own; its state is read from the page control that
    // holds it.
    registry_.AddTabSheet(pageControl, style.name, {nullptr, nullptr, style.text});
}

// Finds the page control through the sheet's parent name. The result is null when that name is
// missing or belongs to another kind, so callers must check it.
ui::PageControl* ProbeForm::PagesOf(const Entry& sheet) const
{
    const Entry* pages = Find(sheet.parent);
    return pages && pages->kind == Kind::PageControl ? static_cast<ui::PageControl*>(pages->handle.control) : nullptr;
}

ui::RepeatingTimer& ProbeForm::AddTimer(const std::string& name, unsigned intervalMs)
{
    ui::RepeatingTimer& timer = real_->AddTimer(name, intervalMs);
    // A timer is registered with a timer pointer and no control, so code that handles entries must
    // look at the kind before it uses handle.control.
    registry_.AddTimer(name, {nullptr, &timer, {}});
    return timer;
}

void ProbeForm::AddShortcut(const std::string& keys, std::function<void()> action)
{
    // The real form gets its copy first; moving the action into the map before this call would
    // leave nothing to hand over. Adding the same keys again replaces the action in the map.
    real_->AddShortcut(keys, action);
    shortcuts_[keys] = std::move(action);
}

const std::function<void()>* ProbeForm::Shortcut(const std::string& keys) const
{
    const auto it = shortcuts_.find(keys);
    return it == shortcuts_.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------- probe

Settings Settings::FromEnvironment()
{
    return Settings{Env("SETTOOL_STATE_FILE"), Env("SETTOOL_TEST_CONTROL"), Env("SETTOOL_DIALOG_RECORD")};
}

namespace {

// A state file that is there but may not be replaced is refused once, at
// the start, and never written.
Settings Checked(Settings settings)
{
    if (!settings.stateFile.empty()) {
        if (const std::string why = files::CheckReplaceable(settings.stateFile); !why.empty()) {
            std::fprintf(stderr, "settool: test state file %s refused: %s\n", settings.stateFile.c_str(),
                         why.c_str());
            std::fflush(stderr);
            // Flush takes an empty path to mean that no state is wanted, so clearing it here turns
            // off all later writes.
            settings.stateFile.clear();
        }
    }
    return settings;
}

} // namespace

Probe::Probe(platform::Services& real, Settings settings) : Probe(real, std::move(settings), nullptr) {}

// The initialisers build on each other: native_ needs the checked settings_, toolkit_ needs
// native_, and services_ needs toolkit_ and dialogs_. Members are initialised in the order the
// class declares them, so the declarations must keep to this order. A null native means that
// MakeNative supplies one. The program gets the probe's toolkit and dialogs, while its other
// services are passed on from real.
Probe::Probe(platform::Services& real, Settings settings, std::unique_ptr<Native> native)
    : settings_(Checked(std::move(settings))),
      dialogs_(std::make_unique<RecordingDialogs>(real.dialogs, settings_.recordFile)),
      native_(native ? std::move(native) : MakeNative(*this, settings_.controlFile)),
      toolkit_(std::make_unique<ProbeToolkit>(real.toolkit, *native_)),
      services_(std::make_unique<platform::Services>(platform::Services{
          *toolkit_, real.comm, real.clock, real.pump, *dialogs_, real.messaging, real.registry, real.shell, real.ports,
          real.locale, real.exePath})),
      guard_(*dialogs_)
{
}

Probe::~Probe() = default;

// Writes one line for each form, followed by one for each of its registered entries: the name,
// then key=value fields, each after a tab. A visible edit named Port holding "COM3" gives Port,
// text=COM3 and visible=1. Values pass through EscapeLine, so a text with line breaks cannot split
// its line.
std::string Probe::StateText()
{
    std::string out;
    for (ProbeForm* form : toolkit_->Forms()) {
        ui::Form& real = form->Real();
        out += form->Name();
        Key(out, "text", form->Caption());
        native_->DescribeForm(real, out);
        const auto [width, height] = native_->OuterSize(real);
        Key(out, "width", width);
        Key(out, "height", height);
        Key(out, "shown", real.IsVisibleToUser());
        out += '\n';
        for (const Entry& e : form->Entries()) {
            out += e.name;
            switch (e.kind) {
            case Kind::Label: {
                const auto& label = static_cast<const ui::Label&>(*e.handle.control);
                Key(out, "text", label.Caption());
                Key(out, "description", label.Description());
                Key(out, "visible", label.Visible());
                Key(out, "tag", label.Tag());
                break;
            }
            case Kind::Edit: {
                const auto& edit = static_cast<const ui::Edit&>(*e.handle.control);
                Key(out, "text", edit.Text());
                Key(out, "visible", edit.Visible());
                break;
            }
            case Kind::Memo: {
                const auto& memo = static_cast<const ui::Memo&>(*e.handle.control);
                Key(out, "visible", memo.Visible());
                Key(out, "lines", static_cast<long long>(memo.LineCount()));
                Key(out, "top", memo.Line(0));
                // Joins at most kMemoHeadLines lines with newlines, which Key then escapes: the
                // lines "a" and "b" appear as a, a backslash, n and b.
                std::string head;
                for (std::size_t i = 0; i < std::min(memo.LineCount(), kMemoHeadLines); ++i)
                    head += (i ? "\n" : "") + memo.Line(i);
                Key(out, "head", head);
                break;
            }
            case Kind::Button: {
                const auto& button = static_cast<const ui::Button&>(*e.handle.control);
                Key(out, "text", button.Caption());
                Key(out, "visible", button.Visible());
                break;
            }
            case Kind::CheckBox: {
                const auto& box = static_cast<const ui::CheckBox&>(*e.handle.control);
                // The native part's caption is preferred; when it has none to give, the caption
                // kept in the registry is used.
                Key(out, "text", native_->Caption(real, e.name).value_or(e.handle.caption));
                Key(out, "visible", box.Visible());
                Key(out, "checked", box.Checked());
                break;
            }
            case Kind::Panel:
                Key(out, "text", native_->Caption(real, e.name).value_or(e.handle.caption));
                Key(out, "visible", e.handle.control->Visible());
                break;
            case Kind::Shape: {
                const auto& shape = static_cast<const ui::Shape&>(*e.handle.control);
                Key(out, "name", shape.AccessibleName());
                Key(out, "visible", shape.Visible());
                Key(out, "color", HexColor(shape.BrushColor()));
                break;
            }
            case Kind::PageControl: {
                const auto& pages = static_cast<const ui::PageControl&>(*e.handle.control);
                // One digit for each page, in page order: three pages with the middle tab hidden
                // give "101".
                std::string mask;
                for (int i = 0; i < pages.PageCount(); ++i)
                    mask += pages.TabVisible(i) ? '1' : '0';
                Key(out, "visible", pages.Visible());
                Key(out, "tabs", mask);
                Key(out, "current", pages.CurrentIndex());
                break;
            }
            case Kind::TabSheet:
                Key(out, "text", e.handle.caption);
                // The sheet's index picks its tab in the parent page control. Without such a
                // parent the visible field is left out.
                if (ui::PageControl* pages = form->PagesOf(e))
                    Key(out, "visible", pages->TabVisible(e.index));
                break;
            case Kind::Timer: Key(out, "enabled", e.handle.timer->Enabled()); break;
            }
            out += '\n';
        }
    }
    return out + native_->ExtraLines();
}

void Probe::Flush()
{
    if (settings_.stateFile.empty())
        return;
    std::string state = StateText();
    // An unchanged state is not written again. The written_ flag is needed as well, because
    // lastState_ starts out empty and a first state that is also empty must still create the file.
    if (written_ && state == lastState_)
        return;
    if (!files::WriteByRename(settings_.stateFile, state))
        return; // the next tick tries again
    // Remembered only after a successful write; set any earlier, the comparison above would
    // suppress the retry.
    lastState_ = std::move(state);
    written_ = true;
}

void Probe::Feed(const char* data, std::size_t size)
{
    // A chunk may end in the middle of a command, so the bytes are collected in pending_ until a
    // newline completes it.
    pending_.append(data, size);
    // The complete lines have already left pending_ when the first command runs, so bytes that
    // arrive during a command do not disturb this loop. Flushing after each command lets the file
    // show its effect before the next one starts.
    for (const std::string& line : TakeCommandLines(pending_)) {
        Execute(line);
        Flush();
    }
}

void Probe::Complain(const std::string& command, const char* why)
{
    std::fprintf(stderr, "settool: test control \"%s\": %s\n", command.c_str(), why);
    std::fflush(stderr);
}

void Probe::Execute(const std::string& command)
{
    // Only the first space ends the verb, and the next one ends the name. "settext Note a b" gives
    // the verb settext, the name Note and the argument "a b", with its inner space kept.
    const std::size_t sp = command.find(' ');
    const std::string verb = command.substr(0, sp);
    const std::string rest = sp == std::string::npos ? std::string() : command.substr(sp + 1);
    if (verb.empty())
        return;
    // "NAME REST" of a command that names a control.
    const std::size_t sp2 = rest.find(' ');
    const std::string name = rest.substr(0, sp2);
    const std::string argument = sp2 == std::string::npos ? std::string() : rest.substr(sp2 + 1);

    const auto& forms = toolkit_->Forms();
    // Forms are listed in order of creation and leave the list when destroyed, so the main form is
    // the oldest one still alive.
    ProbeForm* main = forms.empty() ? nullptr : forms.front();
    struct Found {
        ProbeForm* form = nullptr;
        const Entry* entry = nullptr;
    };
    // Searches the forms from oldest to newest, so the first match wins if two forms use the same
    // name.
    auto find = [&](const std::string& what) {
        for (ProbeForm* f : forms)
            if (const Entry* e = f->Find(what))
                return Found{f, e};
        return Found{};
    };
    auto complain = [&](const char* why) { Complain(command, why); };

    if (verb == "click") {
        const Found found = find(rest);
        if (!found.entry)
            return complain("no such control");
        guard_.Run([&] {
            if (!native_->Click(found.form->Real(), rest))
                complain("not clickable");
        });
    } else if (verb == "settext") {
        const Found found = find(name);
        if (!found.entry)
            return complain("no such control");
        guard_.Run([&] {
            // This is null for timers and tab sheets. They fall through to the default case, which
            // complains without touching the pointer.
            ui::Control* c = found.entry->handle.control;
            switch (found.entry->kind) {
            case Kind::Edit: static_cast<ui::Edit*>(c)->SetText(argument); break;
            case Kind::Label: static_cast<ui::Label*>(c)->SetCaption(argument); break;
            case Kind::Panel:
                static_cast<ui::Panel*>(c)->SetCaption(argument);
                // Keeps the registry's caption in step, since StateText falls back on it when the
                // native part gives none.
                found.form->HandleOf(name)->caption = argument;
                break;
            case Kind::Memo: {
                // The whole text, as typed over: one line, since a command is one.
                auto* memo = static_cast<ui::Memo*>(c);
                memo->Clear();
                // An empty argument leaves the memo with no inserted line instead of one blank
                // line.
                if (!argument.empty())
                    memo->InsertLineAtTop(argument);
                break;
            }
            default: complain("has no text");
            }
        });
    } else if (verb == "select") {
        const Found found = find(name);
        if (!found.entry)
            return complain("no such control");
        // At most three digits are accepted, so std::stoi below cannot overflow or throw; a minus
        // sign is refused as a non-digit.
        if (argument.empty() || argument.size() > 3 || argument.find_first_not_of("0123456789") != std::string::npos)
            return complain("needs a page number");
        guard_.Run([&] {
            const int index = std::stoi(argument);
            // Any other kind gives null, and the check below then stops before it asks for a tab.
            auto* pages = found.entry->kind == Kind::PageControl ? static_cast<ui::PageControl*>(found.entry->handle.control)
                                                                  : nullptr;
            // The operator can click only a tab that is shown.
            if (!pages || !pages->TabVisible(index))
                return complain("no such shown page");
            pages->SetCurrentIndex(index);
        });
    } else if (verb == "hold") {
        // Five digits at most keep std::stol in range. Text that is not a number becomes 0, so
        // "abc", "0" and "99999" all end in the same complaint.
        const bool digits =
            !rest.empty() && rest.size() <= 5 && rest.find_first_not_of("0123456789") == std::string::npos;
        const long ms = digits ? std::stol(rest) : 0;
        if (ms < 1 || ms > static_cast<long>(kMaxHoldMs))
            return complain("needs milliseconds, 1 to 10000");
        // The program's own plain wait, as the setting sequence makes it.
        services_->clock.Sleep(static_cast<unsigned>(ms));
    } else if (!main) {
        // The verbs below this branch work on the main form, so it has to come before them. The
        // verbs above do not need it: hold works with no window open. Without a form, an unknown
        // verb gets this answer too.
        complain("no window");
    } else if (verb == "hide") {
        guard_.Run([&] { native_->Hide(main->Real()); });
    } else if (verb == "show") {
        guard_.Run([&] { main->Real().Show(); });
    } else if (verb == "minimize") {
        guard_.Run([&] { native_->Minimize(main->Real()); });
    } else if (verb == "tray") {
        guard_.Run([&] {
            if (!native_->ClickTray(main->Real()))
                complain("no notification icon");
        });
    } else if (verb == "traymenu") {
        guard_.Run([&] {
            // The whole rest is passed on, so an item's text may contain spaces.
            if (!native_->ChooseTrayItem(main->Real(), rest))
                complain("no such item in the notification icon's menu");
        });
    } else if (verb == "close") {
        // The real form's close query leads back to the one the program set on its ProbeForm.
        guard_.Run([&] { main->Real().Close(); });
    } else if (verb == "key") {
        const std::function<void()>* action = main->Shortcut(rest);
        if (!action)
            return complain("no such shortcut");
        // As the keys would: the action inside the guard.
        guard_.Run(*action);
    } else {
        complain("unknown command");
    }
}

// ---------------------------------------------------------------- window

ProbedWindow::ProbedWindow(std::unique_ptr<Probe> probe,
                           const std::function<std::unique_ptr<platform::MainWindow>(platform::Services&)>& build)
    : probe_(std::move(probe)), window_(build(probe_->Services()))
{
    // A null result from build becomes an exception, so a constructed ProbedWindow starts out with
    // a window. The initialiser above reads the member probe_, as the parameter has been moved
    // from by then; probe_ must therefore be declared before window_.
    if (!window_)
        throw std::runtime_error("The main window could not be created");
}

// The window goes first, while the probe is still alive: a ProbeForm destroyed with it removes
// itself from the toolkit's list, and the probe owns that toolkit.
ProbedWindow::~ProbedWindow() { window_.reset(); }

platform::StartOptions TestStartOptions()
{
    platform::StartOptions options;
    // Only the exact value "1" turns this on; an unset variable leaves it false.
    options.oneCopy = Env("SETTOOL_ONE_COPY") == "1";
    return options;
}

std::unique_ptr<platform::MainWindow>
BuildProbed(platform::Services& services,
            const std::function<std::unique_ptr<platform::MainWindow>(platform::Services&)>& build)
{
    Settings settings = Settings::FromEnvironment();
    // With no setting given, the program is built on the real services and no probe is created.
    if (!settings.Any())
        return build(services);
    return std::make_unique<ProbedWindow>(std::make_unique<Probe>(services, std::move(settings)), build);
}

} // namespace probe
