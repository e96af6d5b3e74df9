#pragma once
// One line of the real program's test control channel, acted on as the
// operator would: click NAME, settext NAME TEXT, select PAGECONTROL INDEX,
// key SHORTCUT, hide, show, minimize, close, tray (a click on the
// notification icon). Shared by the toolkits: each
// gives MainForm(), Forms(), Guard(), and forms whose Find(name) gives items
// with Click(), SetTextCommand(text) and SelectCommand(index).
#include <cstdio>
#include <string>
#include <vector>

#include "platform/common/ErrorGuard.h"

namespace platform {

// The longest command line kept while its end has not arrived.
inline constexpr std::size_t kMaxCommandLength = 64 * 1024;

// Takes the complete lines (a CR before the LF dropped) out of what the
// control channel has delivered so far; the unfinished rest stays, unless it
// has grown past kMaxCommandLength, when it is dropped with a warning.
inline std::vector<std::string> TakeCommandLines(std::string& pending)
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
    if (pending.size() > kMaxCommandLength) {
        std::fprintf(stderr, "settool: test control line too long, dropped\n");
        pending.clear();
    }
    return lines;
}

template <class Toolkit> void ExecuteProbeCommand(const std::string& command, Toolkit& toolkit)
{
    const std::size_t sp = command.find(' ');
    const std::string verb = command.substr(0, sp);
    const std::string rest = sp == std::string::npos ? std::string() : command.substr(sp + 1);
    if (verb.empty())
        return;

    auto* form = toolkit.MainForm();
    auto find = [&](const std::string& name) {
        for (auto* f : toolkit.Forms())
            if (auto* item = f->Find(name))
                return item;
        return decltype(form->Find(name)){nullptr};
    };
    auto complain = [&](const char* why) {
        std::fprintf(stderr, "settool: test control \"%s\": %s\n", command.c_str(), why);
        std::fflush(stderr);
    };
    // "NAME REST" of a command that names a control.
    const std::size_t sp2 = rest.find(' ');
    const std::string name = rest.substr(0, sp2);
    const std::string argument = sp2 == std::string::npos ? std::string() : rest.substr(sp2 + 1);

    ErrorGuard& guard = toolkit.Guard();
    if (verb == "click") {
        auto* item = find(rest);
        if (!item)
            return complain("no such control");
        guard.Run([&] {
            if (!item->Click())
                complain("not clickable");
        });
    } else if (verb == "settext") {
        auto* item = find(name);
        if (!item)
            return complain("no such control");
        guard.Run([&] {
            if (!item->SetTextCommand(argument))
                complain("has no text");
        });
    } else if (verb == "select") {
        auto* item = find(name);
        if (!item)
            return complain("no such control");
        if (argument.empty() || argument.size() > 3 || argument.find_first_not_of("0123456789") != std::string::npos)
            return complain("needs a page number");
        guard.Run([&] {
            if (!item->SelectCommand(std::stoi(argument)))
                complain("no such shown page");
        });
    } else if (!form) {
        complain("no window");
    } else if (verb == "hide") {
        guard.Run([&] { form->Hide(); });
    } else if (verb == "show") {
        guard.Run([&] { form->Show(); });
    } else if (verb == "minimize") {
        guard.Run([&] { form->Minimize(); });
    } else if (verb == "tray") {
        guard.Run([&] {
            if (!form->ClickTray())
                complain("no notification icon");
        });
    } else if (verb == "close") {
        guard.Run([&] { form->Close(); });
    } else if (verb == "key") {
        if (!form->PressShortcut(rest))
            complain("no such shortcut");
    } else {
        complain("unknown command");
    }
}

} // namespace platform
