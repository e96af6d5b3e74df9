#pragma once
// The probe of settool-probe, the test build of the program: the program as
// shipped, with its toolkit and dialogs wrapped so that a test can read the
// window's state and act as the operator would, through the same public
// toolkit interfaces the main window uses.
//
// Three environment variables switch it on, each naming a file:
//   SETTOOL_STATE_FILE    receives the state text, "name<TAB>key=value..."
//                         per form and per named control, rewritten (a
//                         private file, then a rename) when it changed;
//   SETTOOL_TEST_CONTROL  operator actions, one a line: click NAME,
//                         settext NAME TEXT, select PAGECONTROL INDEX,
//                         key SHORTCUT, hide, show, minimize, close, tray,
//                         traymenu CAPTION; and hold MS, which keeps the
//                         main thread from its events for MS milliseconds
//                         (at most kMaxHoldMs), as a long handler would;
//   SETTOOL_DIALOG_RECORD boxes are not shown; each is appended to it as
//                         "<kind>\t<None|Error>\t<escaped text>".
// A file that is not of the expected kind (or, where the system keeps
// owners, not the user's own) is refused with one line on standard error.
//
// The core here is portable; what only the window system can do (a real
// click, hiding, the tray, the channel's event-loop wiring) is the Native
// part, one per toolkit.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Application.h"
#include "platform/Dialogs.h"
#include "platform/Services.h"
#include "platform/Toolkit.h"
#include "platform/common/ErrorGuard.h"
#include "platform/common/FormRegistry.h"

namespace probe {

namespace ui = platform::ui;

// ---------------------------------------------------------------- text

// One line for a value: \\ \n \t \r escaped.
std::string EscapeLine(const std::string& text);

// The longest command line kept while its end has not arrived.
inline constexpr std::size_t kMaxCommandLength = 64 * 1024;
// The longest "hold": long enough for any wait of the program's, short
// enough that a typo cannot hang a test run.
inline constexpr unsigned kMaxHoldMs = 10000;
// A memo's top lines that its state line carries as "head", newest first:
// the log may hold 100,000 lines, and the state is written every tick.
inline constexpr std::size_t kMemoHeadLines = 64;

// Takes the complete lines (a CR before the LF dropped) out of what the
// control channel has delivered so far; the unfinished rest stays, unless it
// has grown past kMaxCommandLength, when it is dropped with a warning.
std::vector<std::string> TakeCommandLines(std::string& pending);

// ---------------------------------------------------------------- files

// What the probe does with the files a test names; one implementation per
// system (PosixFiles.cpp, win32/).
namespace files {
// Empty when `path` is absent or a file the state text may replace;
// otherwise why not, in a few words.
std::string CheckReplaceable(const std::string& path);
// Writes `data` to a private temporary file beside `path`, then renames it
// over `path`: a reader sees the old text or the new, and a link planted at
// `path` is replaced, never followed.
bool WriteByRename(const std::string& path, const std::string& data);
// Appends `line` to the file at `path` (created when absent); empty, or why
// the file was refused.
std::string Append(const std::string& path, const std::string& line);
} // namespace files

// ---------------------------------------------------------------- dialogs

// Appends a box to the record file as "<kind>\t<None|Error>\t<escaped
// text>"; a refused file costs a line on standard error that carries the box.
void RecordBox(const std::string& recordFile, const char* kind, platform::BoxIcon icon, const std::string& text);

// The boxes of the program under test. With a record file, each box is a
// line in it and nothing is shown, so a test never waits for a person; a
// refused file costs a line on standard error, and the box is still not
// shown. Without one, the real dialogs show it.
class RecordingDialogs final : public platform::Dialogs {
public:
    // `recordFile` empty: forward to `real`.
    RecordingDialogs(platform::Dialogs& real, std::string recordFile);

    void MessageBox(const std::string& text, platform::BoxIcon icon) override;
    void ShowMessage(const std::string& text) override;
    void ErrorBox(const std::string& text) override;

    bool Recording() const { return !file_.empty(); }
    const std::string& File() const { return file_; }
    // Appends one record line; used for boxes that reach the screen anyway.
    void Record(const char* kind, platform::BoxIcon icon, const std::string& text);

private:
    platform::Dialogs& real_;
    std::string file_;
};

// ---------------------------------------------------------------- native

// What only the window system can do, one implementation per toolkit. The
// forms it is handed are the real ones.
class Native {
public:
    virtual ~Native() = default;
    // Around each real CreateForm and Add* call, with the new thing's name.
    virtual void Creating(const std::string& name) { (void)name; }
    virtual void Created() {}
    // The real click of the named button or check box of `form`; false when
    // it has no such control that can be clicked.
    virtual bool Click(ui::Form& form, const std::string& name) = 0;
    virtual void Hide(ui::Form& form) = 0;
    virtual void Minimize(ui::Form& form) = 0;
    // A click on the notification icon, as the desktop delivers it; false
    // when the form has none.
    virtual bool ClickTray(ui::Form& form) = 0;
    // The item of the notification icon's menu with this caption, chosen as
    // the operator would; false when the menu has none.
    virtual bool ChooseTrayItem(ui::Form& form, const std::string& caption) = 0;
    // The caption the control shows, where the toolkit interface has no
    // reader for it (panels, check boxes); nullopt: not known here.
    virtual std::optional<std::string> Caption(ui::Form& form, const std::string& name)
    {
        (void)form;
        (void)name;
        return std::nullopt;
    }
    // Appends "\tkey=value" pairs the toolkit alone knows of a form: at
    // least visible (whether the window is shown at all).
    virtual void DescribeForm(ui::Form& form, std::string& out) = 0;
    // The form's outer size as the state text gives it; Windows counts the
    // screen's pixels at the window's DPI, where the form gives the design's.
    virtual std::pair<int, int> OuterSize(ui::Form& form) { return {form.Width(), form.Height()}; }
    // Whole lines added after the forms' (open boxes, layout checks).
    virtual std::string ExtraLines() { return {}; }
};

class Probe;

// The native part for this build's toolkit; it wires the probe to the event
// loop (the state file's tick, the control channel) from `controlFile`.
std::unique_ptr<Native> MakeNative(Probe& probe, const std::string& controlFile);

// ---------------------------------------------------------------- forms

using platform::forms::Kind;

// What the probe finds a named thing of a form by. Captions: what a panel,
// a check box or a tab sheet was made with (a panel's as last set), which
// the toolkit gives no way to read back.
struct Named {
    ui::Control* control = nullptr; // null for tab sheets and timers
    ui::RepeatingTimer* timer = nullptr;
    std::string caption;
};
using Entry = platform::forms::FormRegistry<Named>::Entry;

class ProbeToolkit;

// A real form, forwarded call for call; it remembers every control by name
// (the real control is what the program gets), tab sheets and shortcuts.
class ProbeForm final : public ui::Form {
public:
    ProbeForm(ProbeToolkit& toolkit, std::unique_ptr<ui::Form> real, const ui::ControlStyle& style);
    ~ProbeForm() override;

    ui::Panel& AddPanel(const ui::ControlStyle& style) override;
    ui::Label& AddLabel(const ui::ControlStyle& style) override;
    ui::Edit& AddEdit(const ui::ControlStyle& style) override;
    ui::Memo& AddMemo(const ui::ControlStyle& style) override;
    ui::Button& AddButton(const ui::ControlStyle& style) override;
    ui::CheckBox& AddCheckBox(const ui::ControlStyle& style) override;
    ui::Shape& AddShape(const ui::ControlStyle& style) override;
    ui::PageControl& AddPageControl(const ui::ControlStyle& style) override;
    void AddTabSheet(const std::string& pageControl, const ui::ControlStyle& style) override;
    ui::RepeatingTimer& AddTimer(const std::string& name, unsigned intervalMs) override;

    void SetSize(int width, int height) override { real_->SetSize(width, height); }
    int Width() const override { return real_->Width(); }
    int Height() const override { return real_->Height(); }
    void Show() override { real_->Show(); }
    bool IsVisibleToUser() const override { return real_->IsVisibleToUser(); }
    void Close() override { real_->Close(); }

    void AddShortcut(const std::string& keys, std::function<void()> action) override;
    bool InstallTrayToggle(const std::string& tooltip, std::function<void()> reconnect) override
    {
        return real_->InstallTrayToggle(tooltip, std::move(reconnect));
    }
    void SetTrayState(bool connected, const std::string& tooltip) override { real_->SetTrayState(connected, tooltip); }

    const std::string& Name() const { return name_; }
    const std::string& Caption() const { return caption_; }
    ui::Form& Real() { return *real_; }
    const std::vector<Entry>& Entries() const { return registry_.Entries(); }
    const Entry* Find(const std::string& name) const { return registry_.Find(name); }
    // A named thing's handle, to change what the probe keeps of it.
    Named* HandleOf(const std::string& name) { return registry_.HandleOf(name); }
    // The page control a tab sheet is in.
    ui::PageControl* PagesOf(const Entry& sheet) const;
    // The action of the shortcut with these keys, or null.
    const std::function<void()>* Shortcut(const std::string& keys) const;

private:
    template <class T, class Add> T& Track(const ui::ControlStyle& style, Kind kind, Add add);

    ProbeToolkit& toolkit_;
    std::unique_ptr<ui::Form> real_;
    std::string name_;
    std::string caption_;
    platform::forms::FormRegistry<Named> registry_;
    std::map<std::string, std::function<void()>> shortcuts_;
};

// The real toolkit, whose forms are ProbeForms.
class ProbeToolkit final : public ui::Toolkit {
public:
    ProbeToolkit(ui::Toolkit& real, Native& native) : real_(real), native_(native) {}
    std::unique_ptr<ui::Form> CreateForm(const ui::ControlStyle& style) override;

    // Forms alive, in the order made; the first is the main window.
    const std::vector<ProbeForm*>& Forms() const { return forms_; }

private:
    friend class ProbeForm;
    ui::Toolkit& real_;
    Native& native_;
    std::vector<ProbeForm*> forms_;
};

// ---------------------------------------------------------------- probe

struct Settings {
    std::string stateFile, controlFile, recordFile;
    // From SETTOOL_STATE_FILE, SETTOOL_TEST_CONTROL, SETTOOL_DIALOG_RECORD.
    static Settings FromEnvironment();
    bool Any() const { return !stateFile.empty() || !controlFile.empty() || !recordFile.empty(); }
};

class Probe {
public:
    // `real`: the program's services, which outlive the probe. The native
    // part is made here with MakeNative(), or given (tests).
    Probe(platform::Services& real, Settings settings);
    Probe(platform::Services& real, Settings settings, std::unique_ptr<Native> native);
    ~Probe();
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    // The services to build the window on: toolkit and dialogs wrapped.
    platform::Services& Services() { return *services_; }
    ProbeToolkit& Toolkit() { return *toolkit_; }
    RecordingDialogs& Dialogs() { return *dialogs_; }

    // One line per form and per named control, then the native extras.
    std::string StateText();
    // Writes the state file when the state changed since the last write.
    void Flush();
    // Bytes read from the control channel: each complete line is run.
    void Feed(const char* data, std::size_t size);
    // Runs one command line.
    void Execute(const std::string& command);

private:
    void Complain(const std::string& command, const char* why);

    Settings settings_;
    std::unique_ptr<RecordingDialogs> dialogs_;
    std::unique_ptr<Native> native_;
    std::unique_ptr<ProbeToolkit> toolkit_;
    std::unique_ptr<platform::Services> services_;
    platform::ErrorGuard guard_;
    std::string lastState_;
    bool written_ = false;
    std::string pending_;
};

// The main window built on a probe: the window goes first, then the probe.
class ProbedWindow final : public platform::MainWindow {
public:
    ProbedWindow(std::unique_ptr<Probe> probe,
                 const std::function<std::unique_ptr<platform::MainWindow>(platform::Services&)>& build);
    ~ProbedWindow() override;
    bool ShowOnStart() const override { return window_->ShowOnStart(); }
    ui::Form& Window() override { return window_->Window(); }

private:
    std::unique_ptr<Probe> probe_;
    std::unique_ptr<platform::MainWindow> window_;
};

// How a test build starts: the tests start many copies at once, so it keeps
// to one copy a session only when SETTOOL_ONE_COPY=1 asks it to.
platform::StartOptions TestStartOptions();

// Builds the window with `build`, on a probe when any variable asks for one.
std::unique_ptr<platform::MainWindow>
BuildProbed(platform::Services& services,
            const std::function<std::unique_ptr<platform::MainWindow>(platform::Services&)>& build);

} // namespace probe
