/*
 * Records what the program asks of its dialogs, companion windows, registry, shell and port
 * watcher, and lets a test play the other side: deliver a message, report a port, refuse a key or
 * act while a box is open. The records are public containers in call order, to be read after the
 * fact. FakeEnvironment builds the fakes around a single FakeWorld, so timers, the serial port and
 * the dialogs share one virtual time, and hands them to the program as one Services.
 */
#pragma once
// Recorders and in-memory stand-ins for the remaining services, and one
// environment that bundles every fake for a test of the whole window logic.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Services.h"
#include "tests/support/fake/FakeSerialPort.h"
#include "tests/support/fake/FakeToolkit.h"
#include "tests/support/fake/FakeWorld.h"

namespace platform::fake {

// No call waits for an operator: each box is recorded with its virtual time and the call returns.
class FakeDialogs final : public Dialogs {
public:
    struct Box {
        std::string kind; // "MessageBox", "ShowMessage", "ErrorBox"
        BoxIcon icon;
        std::string text;
        std::uint64_t time;
    };
    explicit FakeDialogs(FakeWorld& world) : world_(world) {}
    void MessageBox(const std::string& text, BoxIcon icon) override
    {
        boxes.push_back({"MessageBox", icon, text, world_.Now()});
        // The box is passed as a reference into `boxes`, good only until another box is recorded;
        // a callback that may cause one should copy what it needs first. ShowMessage and ErrorBox
        // do not run it.
        if (whileOpen)
            whileOpen(boxes.back());
    }
    void ShowMessage(const std::string& text) override
    {
        boxes.push_back({"ShowMessage", BoxIcon::None, text, world_.Now()});
    }
    void ErrorBox(const std::string& text) override
    {
        boxes.push_back({"ErrorBox", BoxIcon::Error, text, world_.Now()});
    }
    std::vector<Box> boxes;
    // Runs while a message box is open, before it is dismissed.
    std::function<void(const Box&)> whileOpen;

private:
    FakeWorld& world_;
};

class FakeCompanionMessaging final : public CompanionMessaging {
public:
    struct Post {
        WindowHandle target; // 0: everyone
        MessageId message;
        std::uint32_t wParam;
        std::int32_t lParam;
    };
    MessageId RegisterWindowMessage(const std::string& name) override;
    void PostToAll(MessageId m, std::uint32_t w, std::int32_t l) override { posts.push_back({0, m, w, l}); }
    WindowHandle FindWindow(const std::string& cls, const std::string& title) override;
    bool PostMessage(WindowHandle window, MessageId m, std::uint32_t w, std::int32_t l) override;
    void SetForegroundWindow(WindowHandle window) override { foreground.push_back(window); }
    void SetAppMessageHook(Hook hook) override { hook_ = std::move(hook); }

    // --- test side ---
    // A message reaching the program's link window.
    void Deliver(MessageId m, std::uint32_t w, std::int32_t l)
    {
        // Without a hook the message is dropped silently; HasHook tells the two cases apart.
        if (hook_)
            hook_(m, w, l);
    }
    bool HasHook() const { return static_cast<bool>(hook_); }
    WindowHandle AddWindow(const std::string& cls, const std::string& title);
    void RemoveWindow(WindowHandle window) { windows.erase(window); }
    MessageId IdOf(const std::string& name) const;

    // Class and title by handle. Entries decide what FindWindow finds and whether PostMessage
    // succeeds.
    std::map<WindowHandle, std::pair<std::string, std::string>> windows;
    std::vector<Post> posts;
    std::vector<WindowHandle> foreground;
    std::vector<std::string> registered;

private:
    Hook hook_;
    // Starts above 0, which stands for "everyone" in a Post and for "not found" in FindWindow.
    WindowHandle next_ = 0x100;
};

// Defined in the .cpp only, since callers see it just as a RegistryKey.
class FakeRegistryKey;

class FakeRegistry final : public Registry {
public:
    using Values = std::vector<std::pair<std::string, RegValue>>;
    std::unique_ptr<RegistryKey> CreateKey(RegRoot root, const std::string& path) override;
    std::unique_ptr<RegistryKey> OpenKey(RegRoot root, const std::string& path) override;

    // --- test side ---
    static std::string KeyName(RegRoot root, const std::string& path);
    // Values by full key name, as KeyName builds it. An entry with no values is a key that exists
    // and is empty; no entry means OpenKey finds nothing.
    std::map<std::string, Values> keys;
    // While false, CreateKey and OpenKey both return nullptr for LocalMachine, even when the key
    // is in `keys`.
    bool administrator = false; // full access to HKEY_LOCAL_MACHINE
    bool failCreate = false; // CreateKey can neither create nor open: nullptr
    std::optional<std::string> failRead; // reading values raises this message
    int createCalls = 0;
};

class FakeShell final : public Shell {
public:
    bool Execute(const std::string& file, const std::string& parameter) override
    {
        // Recorded whether or not the run is to succeed.
        runs.push_back({file, parameter});
        if (onExecute)
            onExecute(file, parameter);
        // Read after onExecute, so the callback can still decide the result of this very call.
        return succeeds;
    }
    struct Run {
        std::string file, parameter;
    };
    std::vector<Run> runs;
    bool succeeds = true;
    std::function<void(const std::string&, const std::string&)> onExecute;
};

class FakePortWatcher final : public PortWatcher {
public:
    // --- test side ---
    void Appear(int comNumber) { ReportAppeared(comNumber); }
};

// Every service, faked, wired to one virtual world.
struct FakeEnvironment {
    FakeEnvironment();
    Services& services() { return services_; }
    // Valid only between CreateForm and the end of that form: the toolkit keeps a bare pointer,
    // null before the first form, and does not own what it points to.
    ui::fake::FakeForm& form() const { return *toolkit.lastForm; }

    // Declared first because the fakes below take a reference to it, so it is built before them
    // and destroyed after them.
    FakeWorld world;
    FakeClock clock{world};
    FakeEventPump pump{world};
    ui::fake::FakeToolkit toolkit{world};
    FakeSerialPort comm{world};
    FakeDialogs dialogs{world};
    FakeCompanionMessaging messaging;
    FakeRegistry registry;
    FakeShell shell;
    FakePortWatcher ports;

private:
    // Last, because it is put together from the members above.
    Services services_;
};

} // namespace platform::fake
