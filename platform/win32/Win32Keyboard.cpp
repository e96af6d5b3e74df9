// The keyboard on a form: its shortcuts, Tab through the controls and the
// pages, Enter in a field, and where the focus goes and comes back to.
#include "platform/win32/Win32Toolkit.h"
#include "platform/win32/Win32Controls.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "platform/Errors.h"

namespace platform::win32 {

void Win32Form::AddShortcut(const std::string& keys, std::function<void()> action)
{
    Shortcut sc{false, false, false, 0, std::move(action)};
    std::size_t start = 0;
    bool ok = !keys.empty();
    while (ok && start <= keys.size()) {
        const std::size_t plus = keys.find('+', start);
        std::string part = keys.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
        for (char& ch : part)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        const bool last = plus == std::string::npos;
        if (!last && part == "ctrl") {
            sc.ctrl = true;
        } else if (!last && part == "shift") {
            sc.shift = true;
        } else if (!last && part == "alt") {
            sc.alt = true;
        } else if (last && part.size() == 1 && std::isalnum(static_cast<unsigned char>(part[0]))) {
            sc.key = static_cast<UINT>(std::toupper(static_cast<unsigned char>(part[0])));
        } else if (last && part.size() >= 2 && part.size() <= 3 && part[0] == 'f' &&
                   part.find_first_not_of("0123456789", 1) == std::string::npos && std::stoi(part.substr(1)) >= 1 &&
                   std::stoi(part.substr(1)) <= 24) {
            sc.key = static_cast<UINT>(VK_F1 + std::stoi(part.substr(1)) - 1);
        } else {
            ok = false;
        }
        if (last)
            break;
        start = plus + 1;
    }
    if (!ok || sc.key == 0)
        throw platform::Error("Unknown key sequence " + keys);
    shortcuts_[keys] = std::move(sc);
}

bool Win32Form::FilterMessage(const MSG& msg)
{
    if (msg.message != WM_KEYDOWN && msg.message != WM_SYSKEYDOWN)
        return false;
    if (msg.hwnd != hwnd_ && !IsChild(hwnd_, msg.hwnd))
        return false;
    const bool ctrl = GetKeyState(VK_CONTROL) < 0, shift = GetKeyState(VK_SHIFT) < 0, alt = GetKeyState(VK_MENU) < 0;
    for (auto& [keys, sc] : shortcuts_) {
        if (sc.key == msg.wParam && sc.ctrl == ctrl && sc.shift == shift && sc.alt == alt) {
            toolkit_.Guard().Run(sc.action);
            return true;
        }
    }
    if (msg.message != WM_KEYDOWN || alt)
        return false;
    if (msg.wParam == VK_TAB && ctrl) {
        // Through the pages whose tabs are shown: a hidden page stays hidden.
        for (const auto& e : registry_.Entries())
            if (PageControlItem* pages = e.handle.pages; pages && IsWindowVisible(pages->Window())) {
                toolkit_.Guard().Run([pages, shift] { pages->Step(shift ? -1 : +1); });
                return true;
            }
        return false;
    }
    // The dialog manager never stops on a tab control that holds its pages;
    // the order is kept here, where the tabs are a stop of their own.
    if (msg.wParam == VK_TAB)
        return MoveFocus(shift);
    if (msg.wParam == VK_RETURN) {
        // Looked up among the controls: the form's own window and its pages
        // keep a container, not an item, in their window data.
        HWND focus = GetFocus();
        Item* focused = nullptr;
        for (const auto& item : items_)
            if (focus && item->Window() == focus)
                focused = item.get();
        // Enter presses the focused push button, as Space does.
        if (!ctrl && !shift && dynamic_cast<ui::Button*>(focused)) {
            SendMessageA(focus, BM_CLICK, 0, 0);
            return true;
        }
        // A field that answers Enter takes it here, before the dialog
        // manager turns it into an IDOK command that nobody answers; the
        // focus stays where it is.
        if (auto* edit = dynamic_cast<EditItem*>(focused))
            return edit->PressEnter();
    }
    return false;
}

std::vector<HWND> Win32Form::TabStops() const
{
    std::vector<HWND> stops;
    for (const auto& item : items_) {
        HWND h = item->Window();
        if (h && h != hwnd_ && IsWindowVisible(h) && IsWindowEnabled(h) && (GetWindowLongA(h, GWL_STYLE) & WS_TABSTOP))
            stops.push_back(h);
    }
    return stops;
}

void Win32Form::Focus(HWND hwnd)
{
    SetFocus(hwnd);
    // Into a one-line field its text is selected, so what is typed replaces it.
    if (SendMessageA(hwnd, WM_GETDLGCODE, 0, 0) & DLGC_HASSETSEL)
        if (!(GetWindowLongA(hwnd, GWL_STYLE) & ES_MULTILINE))
            SendMessageA(hwnd, EM_SETSEL, 0, -1);
}

bool Win32Form::MoveFocus(bool backwards)
{
    const std::vector<HWND> stops = TabStops();
    if (stops.empty())
        return false;
    HWND focus = GetFocus();
    // The tab control holds its pages: a window inside a stop counts only
    // when no stop is the focused window itself.
    auto at = std::find(stops.begin(), stops.end(), focus);
    if (at == stops.end())
        at = std::find_if(stops.begin(), stops.end(), [&](HWND h) { return IsChild(h, focus); });
    std::size_t next;
    if (at == stops.end())
        next = backwards ? stops.size() - 1 : 0;
    else {
        const auto i = static_cast<std::size_t>(at - stops.begin());
        next = backwards ? (i + stops.size() - 1) % stops.size() : (i + 1) % stops.size();
    }
    Focus(stops[next]);
    return true;
}

void Win32Form::FocusFirst()
{
    if (savedFocus_ && IsWindow(savedFocus_) && IsWindowVisible(savedFocus_) && IsChild(hwnd_, savedFocus_)) {
        SetFocus(savedFocus_);
        return;
    }
    const std::vector<HWND> stops = TabStops();
    if (!stops.empty())
        Focus(stops.front());
}

void Win32Form::KeepFocusOnShownPage(HWND pageControl, HWND page)
{
    HWND focus = GetFocus();
    // Only a window that has the focus moves it; one not yet shown, or in
    // the background, keeps the operator's place for when it comes back.
    if (!focus || (focus != hwnd_ && !IsChild(hwnd_, focus))) {
        if (savedFocus_ && savedFocus_ != pageControl && !(page && IsChild(page, savedFocus_)))
            savedFocus_ = nullptr;
        return;
    }
    if (focus == pageControl || (page && IsChild(page, focus)))
        return;
    for (HWND h : TabStops())
        if (page && IsChild(page, h)) {
            Focus(h);
            return;
        }
    SetFocus(pageControl);
}

bool Win32Toolkit::FilterMessage(const MSG& msg)
{
    for (Win32Form* form : forms_)
        if (form->FilterMessage(msg))
            return true;
    return false;
}

bool Win32Toolkit::DialogMessage(MSG& msg)
{
    if (!msg.hwnd)
        return false;
    HWND root = GetAncestor(msg.hwnd, GA_ROOT);
    for (Win32Form* form : forms_)
        if (form->Window() == root)
            return IsDialogMessageA(root, &msg) != 0;
    return false;
}

} // namespace platform::win32
