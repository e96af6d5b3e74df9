// The form and the toolkit: the form's window and its pages, the controls
// added to them, the window procedure and the edge layout.
#include "platform/win32/Win32Toolkit.h"
#include "platform/win32/Win32Controls.h"

#include <commctrl.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "platform/Errors.h"
#include "platform/common/EdgeStack.h"
#include "platform/common/ErrorGuard.h"
#include "platform/win32/Win32System.h"

namespace platform::win32 {

using namespace platform::ui;
using namespace detail;

namespace {

// Builds a form as a tree of Win32 windows and routes their messages back to C++ objects. Every
// form and tab sheet window runs ContainerProc and keeps a Container pointer in GWLP_USERDATA,
// while a control's window keeps an Item pointer in the same slot. An Add method checks the name,
// creates the child window, and has Keep take ownership, register the item and dock it if it is
// aligned. From then on a notification reaches the parent's procedure, which finds the Item from
// the control's handle and calls it. Sizes come in as 96-dpi figures and pass through Px, and the
// toolkit must outlive its forms, which use its fonts and unregister themselves with it.
constexpr const char* kPageClass = "SettoolPage";

// Sent to every top-level window when the shell's taskbar is (re)created,
// after which icons added before are gone.
UINT TaskbarCreatedMessage()
{
    // The system hands out one number per string for the whole session, so asking once and keeping
    // the answer is enough.
    static const UINT message = RegisterWindowMessageA("TaskbarCreated");
    return message;
}

void RegisterContainerClass(const char* name, WNDPROC proc)
{
    // A class can be registered only once per module, so a second form of the same name, or the
    // page class on a later form, finds it here and returns early. The procedure stays the one
    // given at the first registration.
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    if (GetClassInfoExA(GetModuleHandleA(nullptr), name, &wc))
        return;
    // No background brush is set: ContainerProc paints the background itself in WM_ERASEBKGND.
    wc = WNDCLASSEXA{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.hCursor = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
    // The program's own icon (resource 1) where the executable has one.
    wc.hIcon = LoadIconA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(1));
    if (!wc.hIcon)
        wc.hIcon = LoadIconA(nullptr, reinterpret_cast<LPCSTR>(IDI_APPLICATION));
    wc.lpszClassName = name;
    if (!RegisterClassExA(&wc))
        throw Error(std::string("Cannot register the window class ") + name);
}

// Only for windows of controls. A form or sheet window holds a Container pointer in this slot, and
// reading it as an Item would be wrong. A window that never had the slot set, such as the statics
// from NameNextControl, gives null, so callers must test the result.
Item* ItemOf(HWND hwnd) { return hwnd ? reinterpret_cast<Item*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA)) : nullptr; }
} // namespace

// ---------------------------------------------------------------- container

void Win32Form::Container::Relayout() const
{
    // Docks the aligned children in the order they were added. A hidden child still gets an entry,
    // with height 0, so that an index in the result matches the same index in edges.
    RECT client;
    GetClientRect(hwnd, &client);
    std::vector<platform::edges::Entry> stack;
    stack.reserve(edges.size());
    for (const Edge& e : edges) {
        const bool shown = OwnVisible(e.hwnd);
        int h = 0;
        if (shown && (e.align == Align::Top || e.align == Align::Bottom)) {
            RECT r;
            GetWindowRect(e.hwnd, &r);
            // A design height wins over the window's present one: 30 at 144 dpi gives 45 pixels.
            // With no design height the window keeps the height it has, which is already in
            // pixels.
            h = e.height > 0 ? (form ? form->Px(e.height) : e.height) : r.bottom - r.top;
        }
        stack.push_back({e.align, shown, h});
    }
    for (const platform::edges::Placement& p : platform::edges::Stack(stack, client.right, client.bottom)) {
        const Edge& e = edges[p.index];
        SetWindowPos(e.hwnd, nullptr, p.left, p.top, p.width, p.height, SWP_NOZORDER | SWP_NOACTIVATE);
        // A centred caption moves when the width changes; only the uncovered
        // strip would be painted again, leaving the old caption standing.
        if (e.align != Align::Client)
            InvalidateRect(e.hwnd, nullptr, TRUE);
    }
    // Runs after all children have been moved, so a page control lays out its pages from its final
    // size.
    if (form)
        for (const Edge& e : edges)
            form->OnResized(e.hwnd);
}

void Win32Form::OnResized(HWND hwnd)
{
    // Called for every docked control; the cast gives null for anything but a page control, and
    // nothing happens.
    if (auto* pages = dynamic_cast<PageControlItem*>(ItemOf(hwnd)))
        pages->Layout();
}

LRESULT CALLBACK Win32Form::ContainerProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    // The slot is filled only after CreateWindowExA returns, so messages sent during creation find
    // null here and take the default handling. A size set at creation therefore causes no
    // Relayout.
    auto* c = reinterpret_cast<Container*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
    if (!c)
        return DefWindowProcA(hwnd, msg, wParam, lParam);
    // Pages share this procedure with the form, so cases that concern the top-level window compare
    // hwnd with form->hwnd_ first.
    Win32Form* form = c->form;
    switch (msg) {
    case WM_COMMAND:
        // For a control, lParam is its window and the high word of wParam the notification code.
        // Routing goes by the handle, so control ids play no part.
        if (Item* item = ItemOf(reinterpret_cast<HWND>(lParam))) {
            item->OnCommand(HIWORD(wParam));
            return 0;
        }
        // Menu commands carry no window and a high word of 0; an accelerator would have 1 there.
        // This is how the tray menu's choices arrive.
        if (form && hwnd == form->hwnd_ && lParam == 0 && HIWORD(wParam) == 0) {
            form->OnTrayCommand(LOWORD(wParam));
            return 0;
        }
        break;
    case WM_NOTIFY: {
        const auto* n = reinterpret_cast<const NMHDR*>(lParam);
        // The result is 0 whether or not an item was found. For a tab control's question before a
        // page change, 0 means the change may go ahead.
        if (Item* item = n ? ItemOf(n->hwndFrom) : nullptr)
            item->OnNotify(*n);
        return 0;
    }
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORBTN:
        // A null brush from the item falls through to DefWindowProcA, which supplies the system's
        // colours.
        if (Item* item = ItemOf(reinterpret_cast<HWND>(lParam)))
            if (HBRUSH b = item->OnColor(reinterpret_cast<HDC>(wParam)))
                return reinterpret_cast<LRESULT>(b);
        break;
    case WM_DRAWITEM: {
        const auto* d = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
        if (Item* item = d ? ItemOf(d->hwndItem) : nullptr) {
            item->OnDraw(*d);
            return TRUE;
        }
        break;
    }
    // Returning 1 tells Windows the background is done. The class has no brush, so without this
    // case the old pixels would stay.
    case WM_ERASEBKGND: {
        RECT r;
        GetClientRect(hwnd, &r);
        FillSolid(reinterpret_cast<HDC>(wParam), r, Pick(c->background, COLOR_BTNFACE));
        return 1;
    }
    case WM_SIZE: c->Relayout(); return 0;
    case WM_DPICHANGED:
        if (form && hwnd == form->hwnd_) {
            // The new DPI is applied before the window is resized, because the resize sends
            // WM_SIZE and the Relayout it starts converts heights with Px.
            form->ApplyDpi(HIWORD(wParam));
            // The size and place Windows suggests keep the window on the
            // monitor it was moved to, at the same apparent size.
            const auto* r = reinterpret_cast<const RECT*>(lParam);
            if (r)
                SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                             SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        break;
    case WM_SETTINGCHANGE:
    case WM_SYSCOLORCHANGE:
        if (form && hwnd == form->hwnd_) {
            const bool highContrast = QueryHighContrast();
            // WM_SETTINGCHANGE arrives for many unrelated settings, so it repaints only when high
            // contrast was switched on or off. A colour change repaints regardless. Both messages
            // still go on to DefWindowProcA.
            if (highContrast != g_highContrast || msg == WM_SYSCOLORCHANGE) {
                g_highContrast = highContrast;
                RedrawWindow(hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_FRAME);
            }
        }
        break;
    case WM_ACTIVATE:
        if (form && hwnd == form->hwnd_) {
            // As a dialog does: the focus comes back where it was.
            if (LOWORD(wParam) == WA_INACTIVE) {
                // IsChild is false for the form window itself, so savedFocus_ is replaced only by
                // a control of this form.
                HWND focus = GetFocus();
                if (focus && IsChild(hwnd, focus))
                    form->savedFocus_ = focus;
            } else if (!HIWORD(wParam)) {
                // A nonzero high word means the window is minimised, where no control should take
                // the focus. Returning 0 afterwards keeps DefWindowProcA from putting the focus on
                // the form window itself.
                form->FocusFirst();
            }
            return 0;
        }
        break;
    case WM_SETFOCUS:
        if (form && hwnd == form->hwnd_) {
            form->FocusFirst();
            return 0;
        }
        break;
    case WM_TIMER:
        if (form && hwnd == form->hwnd_) {
            // The lookup also covers a WM_TIMER whose id is not in the map, which is dropped.
            if (auto it = form->timers_.find(static_cast<UINT_PTR>(wParam)); it != form->timers_.end())
                it->second->Tick();
            return 0;
        }
        break;
    case kTrayCallbackMessage:
        if (form && hwnd == form->hwnd_) {
            // As on other desktops, a click toggles; a double click is two.
            if (LOWORD(lParam) == WM_LBUTTONUP)
                form->toolkit_.Guard().Run([form] { form->ToggleFromTray(); });
            else if (LOWORD(lParam) == WM_RBUTTONUP)
                form->ShowTrayMenu();
            return 0;
        }
        break;
    case WM_CLOSE:
        if (form && hwnd == form->hwnd_) {
            // A refusal also ends in the return below: DefWindowProcA would answer WM_CLOSE by
            // destroying the window.
            if (form->QueryClose()) {
                // The window itself goes with the form object; the loop ends now.
                ShowWindow(hwnd, SW_HIDE);
                PostQuitMessage(0);
            }
            return 0;
        }
        break;
    default:
        // The message number is known only at run time, so it cannot be a case label. The icon is
        // added again only if one was asked for.
        if (form && hwnd == form->hwnd_ && msg == TaskbarCreatedMessage() && form->trayInstalled_) {
            form->AddTrayIcon();
            return 0;
        }
        break;
    }
    return DefWindowProcA(hwnd, msg, wParam, lParam);
}

// ---------------------------------------------------------------- form

namespace {
// Makes the container of the form's client area before its window exists. The constructor needs it
// in the initialiser list because registry_ is built with a pointer to it.
std::vector<std::unique_ptr<Win32Form::Container>> ClientArea()
{
    std::vector<std::unique_ptr<Win32Form::Container>> containers;
    containers.push_back(std::make_unique<Win32Form::Container>());
    return containers;
}
} // namespace

// containers_ must stay declared before registry_ in the class: members are initialised in
// declaration order, and the registry takes the address of the first container.
Win32Form::Win32Form(Win32Toolkit& toolkit, const ControlStyle& style)
    : toolkit_(toolkit), containers_(ClientArea()), registry_(style.name, {containers_.front().get()})
{
    // Forms are registered as "T" + their name, as the classic desktop names them.
    const std::string cls = "T" + (style.name.empty() ? std::string("Form") : style.name);
    RegisterContainerClass(cls.c_str(), ContainerProc);
    RegisterContainerClass(kPageClass, ContainerProc);

    Container* c = containers_.front().get();
    c->background = style.background.value_or(colors::BtnFace);
    c->form = this;
    // The window is created with unscaled figures because its DPI can be asked for only once it
    // exists; the correction follows below.
    hwnd_ = CreateWindowExA(WS_EX_CONTROLPARENT, cls.c_str(), style.text.c_str(), WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN,
                            style.left, style.top, style.width > 0 ? style.width : CW_USEDEFAULT,
                            style.height > 0 ? style.height : CW_USEDEFAULT, nullptr, nullptr,
                            GetModuleHandleA(nullptr), nullptr);
    if (!hwnd_)
        throw Error("Cannot create the window " + style.name + " (error " + std::to_string(GetLastError()) + ")");
    c->hwnd = hwnd_;
    SetWindowLongPtrA(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(c));
    // The design's place and size are 96-dpi figures, as is every control's.
    dpi_ = WindowDpi(hwnd_);
    // A 400 by 300 design at 144 dpi becomes 600 by 450 pixels. A form without both sizes was
    // given a default by Windows, which is left alone.
    if (dpi_ != 96 && style.width > 0 && style.height > 0)
        SetWindowPos(hwnd_, nullptr, Px(style.left), Px(style.top), Px(style.width), Px(style.height),
                     SWP_NOZORDER | SWP_NOACTIVATE);
    formFont_ = style.font;
    SendMessageA(hwnd_, WM_SETFONT, reinterpret_cast<WPARAM>(FontFor(style.font)), FALSE);
    KeepInWorkArea();
}

Win32Form::~Win32Form()
{
    // The destructor's body runs before any member is destroyed, so items_, containers_ and
    // timers_ are still alive while the windows are taken down.
    toolkit_.Unregister(this);
    for (auto& [id, timer] : timers_)
        timer->SetEnabled(false);
    // The shell keeps an icon whose window is gone until the mouse passes it.
    RemoveTrayIcon();
    if (trayIcon_)
        DestroyIcon(trayIcon_);
    // A window's properties must be removed before it is destroyed. On a form that never had this
    // one the call does nothing.
    RemovePropA(hwnd_, kMainWindowProperty);
    // The windows go first: their procedures refer to the items and containers.
    DestroyWindow(hwnd_);
}

Win32Form::Container& Win32Form::ParentFor(const ControlStyle& style)
{
    // Checked before the caller creates anything, so a name refused here leaves no stray window
    // behind.
    registry_.CheckNew(style.name);
    return *registry_.ParentOf(style).container;
}

HWND Win32Form::CreateChild(const char* cls, DWORD style, DWORD exStyle, const ControlStyle& s, Container& parent)
{
    if (s.visible)
        style |= WS_VISIBLE;
    if (s.tabStop)
        style |= WS_TABSTOP;
    // A size of zero or less becomes one design pixel.
    const int w = Px(s.width > 0 ? s.width : 1);
    const int h = Px(s.height > 0 ? s.height : 1);
    HWND hwnd = CreateWindowExA(exStyle, cls, "", WS_CHILD | style, Px(s.left), Px(s.top), w, h, parent.hwnd,
                                reinterpret_cast<HMENU>(static_cast<INT_PTR>(nextControlId_++)),
                                GetModuleHandleA(nullptr), nullptr);
    if (!hwnd)
        throw Error("Cannot create the control " + s.name + " (error " + std::to_string(GetLastError()) + ")");
    SendMessageA(hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(FontFor(s.font)), FALSE);
    return hwnd;
}

template <class T>
T& Win32Form::Keep(forms::Kind kind, std::unique_ptr<T> item, HWND hwnd, const ControlStyle& s, Container& parent)
{
    // The reference stays valid for the form's life: items_ holds pointers, so growing the vector
    // moves those and not the objects.
    T& ref = *item;
    // The cast to Item* has to come first. An item class may have several bases, and its Item part
    // may then lie at another address than the object; ItemOf reads the slot back as exactly an
    // Item*.
    SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(static_cast<Item*>(&ref)));
    items_.push_back(std::move(item));
    Named named;
    // Only page controls need a handle in the registry, for AddTabSheet to find them by name;
    // other kinds are added with an empty one.
    if constexpr (std::is_same_v<T, PageControlItem>)
        named.pages = &ref;
    registry_.Add(s, kind, named);
    if (s.align != Align::None) {
        // The height stored is the design's, not pixels, so Relayout can scale it again after a
        // DPI change. Since edges grows in call order, the order of the Add calls decides how the
        // docked controls stack.
        parent.edges.push_back({hwnd, s.align, s.height, &ref});
        parent.Relayout();
    }
    return ref;
}

namespace {
// FlatSingle gives a thin line, Normal the sunken edge from EditExBorder, and other values no
// border at all.
DWORD EditBorder(Border b) { return b == Border::FlatSingle ? WS_BORDER : 0; }
DWORD EditExBorder(Border b) { return b == Border::Normal ? WS_EX_CLIENTEDGE : 0; }
// What takes no keyboard input is never a tab stop.
ControlStyle Untabbed(ControlStyle s)
{
    s.tabStop = false;
    return s;
}
} // namespace

Panel& Win32Form::AddPanel(const ControlStyle& s)
{
    Container& parent = ParentFor(s);
    // SS_NOPREFIX shows an ampersand as it is instead of underlining the next letter, and
    // SS_CENTERIMAGE centres the caption vertically.
    HWND hwnd = CreateChild("STATIC", SS_CENTER | SS_CENTERIMAGE | SS_NOPREFIX,
                            s.border == Border::Normal ? WS_EX_STATICEDGE : 0, Untabbed(s), parent);
    SetWindowTextA(hwnd, s.text.c_str());
    return Keep(forms::Kind::Panel, std::make_unique<PanelItem>(hwnd, s, parent), hwnd, s, parent);
}

Label& Win32Form::AddLabel(const ControlStyle& s)
{
    Container& parent = ParentFor(s);
    HWND hwnd = CreateChild("STATIC", (s.centered ? SS_CENTER : SS_LEFT) | SS_NOPREFIX, 0, Untabbed(s), parent);
    return Keep(forms::Kind::Label, std::make_unique<LabelItem>(hwnd, s, parent, FontFor(s.font)), hwnd, s, parent);
}

void Win32Form::NameNextControl(const ControlStyle& s, Container& parent)
{
    // A screen reader names a field after the static just before it in the
    // z-order (and tab order). Where the label beside the field is not that
    // static, or says something else, a static of no size carries the name.
    if (s.accessibleName.empty())
        return;
    // GW_CHILD gives the top of the z-order and GW_HWNDLAST its end, the sibling the next control
    // will follow.
    HWND last = GetWindow(parent.hwnd, GW_CHILD);
    if (last)
        last = GetWindow(last, GW_HWNDLAST);
    if (last) {
        char cls[16] = {};
        GetClassNameA(last, cls, sizeof cls);
        std::string text = WindowText(last);
        // Blanks at the ends don't count, so " Port " matches "Port". For a text of blanks alone
        // the first erase clears it, and the second then gets npos + 1, which is 0, and erases
        // nothing.
        text.erase(0, text.find_first_not_of(' '));
        text.erase(text.find_last_not_of(' ') + 1);
        // The style bit tells whether the label itself is shown. IsWindowVisible would also be
        // false while the form or its page is still hidden, as it is during building.
        if (lstrcmpiA(cls, "Static") == 0 && (GetWindowLongA(last, GWL_STYLE) & WS_VISIBLE) && text == s.accessibleName)
            return;
    }
    // This static has no Item and is not kept in items_; it goes when its parent window is
    // destroyed.
    CreateWindowExA(0, "STATIC", s.accessibleName.c_str(), WS_CHILD | WS_VISIBLE | SS_NOPREFIX, Px(s.left), Px(s.top),
                    0, 0, parent.hwnd, nullptr, GetModuleHandleA(nullptr), nullptr);
}

Edit& Win32Form::AddEdit(const ControlStyle& s)
{
    Container& parent = ParentFor(s);
    // Has to come before CreateChild: the name works only if its static precedes the field in the
    // z-order.
    NameNextControl(s, parent);
    HWND hwnd = CreateChild("EDIT", ES_AUTOHSCROLL | ES_LEFT | (s.readOnly ? ES_READONLY : 0) | EditBorder(s.border),
                            EditExBorder(s.border), s, parent);
    auto& edit = Keep(forms::Kind::Edit, std::make_unique<EditItem>(hwnd, s, parent, toolkit_.Guard()), hwnd, s, parent);
    edit.Fit(FontFor(s.font));
    return edit;
}

Memo& Win32Form::AddMemo(const ControlStyle& s)
{
    Container& parent = ParentFor(s);
    NameNextControl(s, parent);
    // A memo with a line limit is the exception to the wrapping described below: with maxLines
    // above 0 it gets ES_AUTOHSCROLL.
    HWND hwnd = CreateChild("EDIT",
                            // No ES_AUTOHSCROLL: it turns word wrap off, and a memo's
                            // lines wrap at the box's edge rather than run past it (the
                            // hint's three fill their box to a few pixels).
                            ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN | (s.readOnly ? ES_READONLY : 0) |
                                (s.maxLines > 0 ? ES_AUTOHSCROLL : 0) | EditBorder(s.border),
                            EditExBorder(s.border), s, parent);
    return Keep(forms::Kind::Memo, std::make_unique<MemoItem>(hwnd, s, parent), hwnd, s, parent);
}

Button& Win32Form::AddButton(const ControlStyle& s)
{
    Container& parent = ParentFor(s);
    // An owner-drawn button is painted through WM_DRAWITEM and the item's OnDraw. The window text
    // is set all the same, as that is where a screen reader takes a button's name from.
    HWND hwnd = CreateChild("BUTTON", BS_OWNERDRAW, 0, s, parent);
    SetWindowTextA(hwnd, s.text.c_str());
    return Keep(forms::Kind::Button, std::make_unique<ButtonItem>(hwnd, s, parent, toolkit_.Guard()), hwnd, s, parent);
}

CheckBox& Win32Form::AddCheckBox(const ControlStyle& s)
{
    Container& parent = ParentFor(s);
    // BS_AUTOCHECKBOX makes the control change its own tick on a click, before the parent hears of
    // it.
    HWND hwnd = CreateChild("BUTTON", BS_AUTOCHECKBOX, 0, s, parent);
    SetWindowTextA(hwnd, s.text.c_str());
    return Keep(forms::Kind::CheckBox, std::make_unique<CheckBoxItem>(hwnd, s, parent, toolkit_.Guard()), hwnd, s, parent);
}

Shape& Win32Form::AddShape(const ControlStyle& s)
{
    Container& parent = ParentFor(s);
    HWND hwnd = CreateChild("STATIC", SS_OWNERDRAW, 0, Untabbed(s), parent);
    auto& shape = Keep(forms::Kind::Shape, std::make_unique<ShapeItem>(hwnd, s, parent), hwnd, s, parent);
    shape.SetAccessibleName(s.accessibleName);
    return shape;
}

PageControl& Win32Form::AddPageControl(const ControlStyle& s)
{
    Container& parent = ParentFor(s);
    // A control parent: the dialog manager looks into its pages.
    HWND hwnd = CreateChild(WC_TABCONTROLA, WS_CLIPCHILDREN | WS_CLIPSIBLINGS | TCS_OWNERDRAWFIXED, WS_EX_CONTROLPARENT,
                            s, parent);
    // The strip beside the tabs is the control's own background: the
    // design's face too, not the colour scheme's.
    SetWindowSubclass(
        hwnd,
        [](HWND h, UINT msg, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR) -> LRESULT {
            if (msg == WM_ERASEBKGND) {
                RECT r;
                GetClientRect(h, &r);
                FillSolid(reinterpret_cast<HDC>(wParam), r, Pick(colors::BtnFace, COLOR_BTNFACE));
                return 1;
            }
            return DefSubclassProc(h, msg, wParam, lParam);
        },
        1, 0);
    return Keep(forms::Kind::PageControl, std::make_unique<PageControlItem>(hwnd, s, parent), hwnd, s, parent);
}

void Win32Form::AddTabSheet(const std::string& pageControl, const ControlStyle& s)
{
    // A sheet is a child of the tab control's window, not of a container, so it skips ParentFor
    // and Keep and does its own name check and registration.
    PageControlItem& pages = *registry_.PageControlFor(pageControl, s.name).handle.pages;
    registry_.CheckNew(s.name);
    auto c = std::make_unique<Container>();
    // A sheet without a colour of its own takes the form's.
    c->background = s.background.value_or(containers_.front()->background);
    c->form = this;
    // Starts hidden and one pixel in size; AddPage hands it to the page control, which lays out
    // its pages.
    c->hwnd = CreateWindowExA(WS_EX_CONTROLPARENT, kPageClass, s.name.c_str(), WS_CHILD | WS_CLIPSIBLINGS, 0, 0, 1, 1,
                              pages.Hwnd(), nullptr, GetModuleHandleA(nullptr), nullptr);
    if (!c->hwnd)
        throw Error("Cannot create the tab sheet " + s.name);
    SetWindowLongPtrA(c->hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(c.get()));
    SendMessageA(c->hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(FontFor(s.font)), FALSE);
    // The window's slot, the registry and the page control all keep this raw pointer. It stays
    // good while containers_ grows, because the vector moves only the owning pointers.
    Container* raw = c.get();
    containers_.push_back(std::move(c));
    registry_.AddTabSheet(pageControl, s.name, {raw, nullptr});
    pages.AddPage(s.name, s.text, s.visible, raw);
}

ui::RepeatingTimer& Win32Form::AddTimer(const std::string& name, unsigned intervalMs)
{
    registry_.CheckNew(name);
    // Ids start at 1 and are never reused within a form. The same id is the key ContainerProc
    // looks up when WM_TIMER arrives.
    const UINT_PTR id = nextTimerId_++;
    auto timer = std::make_unique<TimerItem>(hwnd_, id, intervalMs, toolkit_.Guard());
    TimerItem& ref = *timer;
    timers_[id] = std::move(timer);
    registry_.AddTimer(name, {});
    return ref;
}

void Win32Form::SetSize(int width, int height)
{
    // The layout's sizes are outer sizes, caption and border included, in
    // 96-dpi figures.
    SetWindowPos(hwnd_, nullptr, 0, 0, Px(std::max(0, width)), Px(std::max(0, height)),
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    KeepInWorkArea();
}

int Win32Form::Width() const
{
    RECT r;
    GetWindowRect(hwnd_, &r);
    // The reverse of Px: 600 pixels at 144 dpi are reported as 400. Both directions round, so a
    // value read back can differ slightly from the one set.
    return MulDiv(r.right - r.left, 96, static_cast<int>(dpi_));
}

int Win32Form::Height() const
{
    RECT r;
    GetWindowRect(hwnd_, &r);
    return MulDiv(r.bottom - r.top, 96, static_cast<int>(dpi_));
}

void Win32Form::Show()
{
    KeepInWorkArea();
    // SW_SHOW would leave a minimised window minimised, hence the restore.
    ShowWindow(hwnd_, IsIconic(hwnd_) ? SW_RESTORE : SW_SHOW);
    UpdateWindow(hwnd_);
    SetForegroundWindow(hwnd_);
    // Activation puts the focus on a control; the window itself holds it
    // only when it was already active.
    if (GetFocus() == hwnd_)
        FocusFirst();
}

// Windows counts a minimised window as visible, so both tests are needed.
bool Win32Form::IsVisibleToUser() const { return IsWindowVisible(hwnd_) && !IsIconic(hwnd_); }

// Takes the same path as the title bar's close button. SendMessageA returns only after
// ContainerProc has asked QueryClose and acted on the answer.
void Win32Form::Close() { SendMessageA(hwnd_, WM_CLOSE, 0, 0); }

bool Win32Form::QueryClose()
{
    // Stays false if the handler throws before the assignment. A form with no handler closes
    // without asking.
    bool allow = false;
    // An error in the query keeps the window open, as a refusal would.
    toolkit_.Guard().Run([&] { allow = OnCloseQuery ? OnCloseQuery() : true; });
    return allow;
}

// ---------------------------------------------------------------- toolkit

Win32Toolkit::Win32Toolkit(ErrorGuard& guard) : guard_(guard)
{
    // The tab control's class must be registered before AddPageControl can create one.
    INITCOMMONCONTROLSEX icc{sizeof(INITCOMMONCONTROLSEX), ICC_TAB_CLASSES | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&icc);
    g_highContrast = QueryHighContrast();
}

Win32Toolkit::~Win32Toolkit()
{
    // The toolkit owns each font it has cached, and controls hold only the handles, so the forms
    // must be gone before this runs.
    for (auto& [key, font] : fonts_)
        DeleteObject(font);
}

std::unique_ptr<Form> Win32Toolkit::CreateForm(const ControlStyle& style)
{
    // The caller owns the form. forms_ keeps a plain pointer, which the form's destructor takes
    // out again through Unregister.
    auto form = std::make_unique<Win32Form>(*this, style);
    // Tested before the form is added to the list, so the mark goes on a form created while no
    // other is registered.
    if (forms_.empty())
        SetPropA(form->Window(), kMainWindowProperty, reinterpret_cast<HANDLE>(1));
    forms_.push_back(form.get());
    return form;
}

void Win32Toolkit::Unregister(Win32Form* form)
{
    forms_.erase(std::remove(forms_.begin(), forms_.end(), form), forms_.end());
}

// Null before the first form is created and after the last has gone, so callers must be ready for
// no owner window.
HWND Win32Toolkit::MainWindow() const { return forms_.empty() ? nullptr : forms_.front()->Window(); }

} // namespace platform::win32
