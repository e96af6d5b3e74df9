/*
 * Answers for companion windows and the registry out of maps that the test fills and reads, and
 * wires all the fakes into one Services bundle. A registry key handed out holds no values: it
 * refers back to its FakeRegistry and looks its name up at each read, so later changes by the test
 * show through it, and the registry must outlive it.
 */
#include "tests/support/fake/FakeServices.h"

#include <algorithm>

#include "platform/ErrorText.h"
#include "platform/Errors.h"

namespace platform::fake {

MessageId FakeCompanionMessaging::RegisterWindowMessage(const std::string& name)
{
    registered.push_back(name);
    return IdOf(name);
}

// Registers nothing, so a test can work out the id of a message without adding to `registered`.
MessageId FakeCompanionMessaging::IdOf(const std::string& name) const
{
    // Stable per name, in the range registered messages use.
    std::uint32_t h = 2166136261u;
    // An FNV-1a hash; the unsigned product wraps by definition, so the result is the same on every
    // run.
    for (unsigned char c : name)
        h = (h ^ c) * 16777619u;
    // The remainder is at most 0x3FFE, so ids run from 0xC000 to 0xFFFE. Two names can in
    // principle share one.
    return 0xC000 + h % 0x3FFF;
}

// Both class and title must match exactly. With several matches the lowest handle wins, and 0
// means none.
WindowHandle FakeCompanionMessaging::FindWindow(const std::string& cls, const std::string& title)
{
    for (const auto& [h, ct] : windows)
        if (ct.first == cls && ct.second == title)
            return h;
    return 0;
}

bool FakeCompanionMessaging::PostMessage(WindowHandle window, MessageId m, std::uint32_t w, std::int32_t l)
{
    if (!windows.count(window))
        return false;
    posts.push_back({window, m, w, l});
    return true;
}

WindowHandle FakeCompanionMessaging::AddWindow(const std::string& cls, const std::string& title)
{
    // Handles only count up, so one that was removed is not given out again.
    const WindowHandle h = next_++;
    windows[h] = {cls, title};
    return h;
}

class FakeRegistryKey final : public RegistryKey {
public:
    FakeRegistryKey(const FakeRegistry& reg, std::string name) : reg_(reg), name_(std::move(name)) {}
    std::vector<std::string> ValueNames() const override
    {
        Check();
        std::vector<std::string> names;
        // at() throws std::out_of_range if the test has erased the key since it was opened.
        for (const auto& v : reg_.keys.at(name_))
            names.push_back(v.first);
        return names;
    }
    std::optional<RegValue> Value(const std::string& name) const override
    {
        Check();
        for (const auto& v : reg_.keys.at(name_))
            if (v.first == name)
                return v.second;
        return std::nullopt;
    }

private:
    // Asked at every read and not on opening, so a test can make a key fail after it was handed
    // out.
    void Check() const
    {
        if (reg_.failRead)
            throw RegistryError(*reg_.failRead);
    }
    const FakeRegistry& reg_;
    std::string name_;
};

// The path is appended as it stands, so it has to bring its own leading separator.
std::string FakeRegistry::KeyName(RegRoot root, const std::string& path)
{
    return (root == RegRoot::CurrentUser ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE") + path;
}

std::unique_ptr<RegistryKey> FakeRegistry::CreateKey(RegRoot root, const std::string& path)
{
    // Counted before the checks, so refused attempts are included.
    ++createCalls;
    if (failCreate || (root == RegRoot::LocalMachine && !administrator))
        return nullptr;
    const auto name = KeyName(root, path);
    keys[name]; // created when missing, untouched when present
    return std::make_unique<FakeRegistryKey>(*this, name);
}

std::unique_ptr<RegistryKey> FakeRegistry::OpenKey(RegRoot root, const std::string& path)
{
    // No access and a missing key both come back as nullptr; failCreate has no effect here.
    if (root == RegRoot::LocalMachine && !administrator)
        return nullptr;
    const auto name = KeyName(root, path);
    if (!keys.count(name))
        return nullptr;
    return std::make_unique<FakeRegistryKey>(*this, name);
}

FakeEnvironment::FakeEnvironment()
    : services_{toolkit,
                comm,
                clock,
                pump,
                dialogs,
                messaging,
                registry,
                shell,
                ports,
                LocaleFormats{},
                "/opt/settool/bin/settool"}
{
    // What reaches the world's error sink is recorded as an ErrorBox in `dialogs`. The sink holds
    // `this`, so the environment must stay where it was built.
    world.errorSink = [this](const std::exception& e) { dialogs.ErrorBox(StandardErrorText(e.what())); };
}

} // namespace platform::fake
