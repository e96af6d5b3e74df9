#pragma once
// The window toolkit on plain Win32 controls: STATIC, EDIT, BUTTON and the
// common controls' tab control, each created at the place and size the
// layout gives (outer sizes, as Windows counts them). Handlers run inside the
// error guard; no error unwinds through a window procedure.
#include "platform/common/ErrorGuard.h"
#include "platform/common/FormRegistry.h"
#include "platform/win32/Win32Api.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "platform/Toolkit.h"

namespace platform::win32 {

class Win32Form;
class Win32Toolkit;

// The notification icon's part of the form's contract with the shell: the
// icon's id and the message its clicks come back to the form as (lParam the
// mouse message, WM_LBUTTONUP for a click).
inline constexpr UINT kTrayIconId = 1;
inline constexpr UINT kTrayCallbackMessage = WM_APP + 1;
// Set on the first form's window, the program's main window: a second start
// of the program finds the running copy's window by it, hidden or not.
inline constexpr const char* kMainWindowProperty = "SettoolMainWindow";
// The icon's menu items, as the WM_COMMAND (lParam 0) they send the form.
inline constexpr UINT kTrayShowHide = 0x7101;
inline constexpr UINT kTrayReConnect = 0x7102;
inline constexpr UINT kTrayQuit = 0x7103;

// A control of a form, told of the notifications its window sends its
// parent (the window's GWLP_USERDATA points to it).
class Item {
public:
    virtual ~Item() = default;
    // WM_COMMAND and WM_NOTIFY from the item's window.
    virtual void OnCommand(WORD) {}
    virtual void OnNotify(const NMHDR&) {}
    virtual HWND Window() const = 0;
    // WM_CTLCOLOR*: the brush to paint with, or null for the default.
    virtual HBRUSH OnColor(HDC) { return nullptr; }
    virtual void OnDraw(const DRAWITEMSTRUCT&) {}
    // The window's DPI changed: place and size again from the design's
    // 96-dpi figures, with the font made for the new DPI.
    virtual void Rescale() {}
};

// The DPI a window is shown at (GetDpiForWindow where the system has it,
// else the system's); 96 is the design's.
UINT WindowDpi(HWND hwnd);

class Win32Toolkit final : public ui::Toolkit {
public:
    explicit Win32Toolkit(ErrorGuard& guard);
    ~Win32Toolkit() override;

    std::unique_ptr<ui::Form> CreateForm(const ui::ControlStyle& style) override;

    // The first form's window: message boxes are owned by it.
    HWND MainWindow() const;
    ErrorGuard& Guard() const { return guard_; }

    // Shortcut keys, checked for every message taken from the queue before
    // it is dispatched. True when the message was a shortcut and is done.
    bool FilterMessage(const MSG& msg);
    // The dialog manager's keyboard handling (Space on a button, arrows)
    // for a message to one of the forms; true when it was handled there.
    bool DialogMessage(MSG& msg);

    // The font at the design's pixel height scaled to the DPI.
    HFONT Font(const ui::Font& font, UINT dpi = 96);

private:
    friend class Win32Form;
    void Unregister(Win32Form* form);

    ErrorGuard& guard_;
    std::vector<Win32Form*> forms_;
    std::map<std::tuple<std::string, int, bool, UINT>, HFONT> fonts_;
};

class PageControlItem;

class Win32Form final : public ui::Form {
public:
    Win32Form(Win32Toolkit& toolkit, const ui::ControlStyle& style);
    ~Win32Form() override;
    Win32Form(const Win32Form&) = delete;
    Win32Form& operator=(const Win32Form&) = delete;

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

    void SetSize(int width, int height) override;
    int Width() const override;
    int Height() const override;

    void Show() override;
    bool IsVisibleToUser() const override;
    void Close() override;

    void AddShortcut(const std::string& keys, std::function<void()> action) override;
    bool InstallTrayToggle(const std::string& tooltip, std::function<void()> reconnect) override;
    void SetTrayState(bool connected, const std::string& tooltip) override;

    // The notification icon's menu as it would open now, by command; its
    // tooltip and picture as the shell was given them.
    std::vector<std::pair<UINT, std::string>> TrayMenuItems() const;
    const std::string& TrayTip() const { return trayTip_; }
    HICON TrayIcon() const { return trayIcon_; }

    HWND Window() const { return hwnd_; }
    Win32Toolkit& Toolkit() const { return toolkit_; }

    bool FilterMessage(const MSG& msg);

    // The controls Tab reaches now, in the order it reaches them: the order
    // they were added in, the page control's tabs before the shown page's
    // controls; only what is shown, enabled and a tab stop.
    std::vector<HWND> TabStops() const;
    // After the shown page changed: focus left outside it (or on a page now
    // hidden) moves to the page's first control, or to the tabs when it has
    // none. Focus on the tabs or already on the page stays.
    void KeepFocusOnShownPage(HWND pageControl, HWND page);

    // A window that holds controls: the form's client area or a tab sheet.
    struct Container {
        HWND hwnd = nullptr;
        ui::Color background;
        struct Edge {
            HWND hwnd;
            ui::Align align;
            int height;
            Item* item;
        };
        std::vector<Edge> edges;
        Win32Form* form = nullptr;
        void Relayout() const;
    };
    // Pages follow their tab control's size.
    void OnResized(HWND hwnd);

    // A design figure (96 dpi) in the window's pixels.
    int Px(int designPixels) const { return MulDiv(designPixels, static_cast<int>(dpi_), 96); }
    UINT Dpi() const { return dpi_; }
    HFONT FontFor(const ui::Font& font) { return toolkit_.Font(font, dpi_); }
    // Every control again at the new DPI; the window's own size is the
    // caller's (WM_DPICHANGED suggests one).
    void ApplyDpi(UINT dpi);
    // Fits the window into the work area of the monitor it is on
    // (platform/common/WindowFit.h).
    void KeepInWorkArea();

private:
    static LRESULT CALLBACK ContainerProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
    bool QueryClose();
    bool MoveFocus(bool backwards);
    void NameNextControl(const ui::ControlStyle& s, Container& parent);
    void FocusFirst();
    void Focus(HWND hwnd);
    // The notification icon: (re)added when installed and when the shell's
    // taskbar is created again; removed when the form goes.
    bool AddTrayIcon();
    void RemoveTrayIcon();
    void ToggleFromTray();
    void ShowTrayMenu();
    void OnTrayCommand(UINT command);
    // The picture at the notification area's size for the window's DPI.
    void MakeTrayIcon();
    Container& ParentFor(const ui::ControlStyle& style);
    HWND CreateChild(const char* cls, DWORD style, DWORD exStyle, const ui::ControlStyle& s, Container& parent);
    template <class T>
    T& Keep(forms::Kind kind, std::unique_ptr<T> item, HWND hwnd, const ui::ControlStyle& s, Container& parent);

    struct Shortcut {
        bool ctrl, shift, alt;
        UINT key;
        std::function<void()> action;
    };

    Win32Toolkit& toolkit_;
    HWND hwnd_ = nullptr;
    std::vector<std::unique_ptr<Container>> containers_; // the form's client area first, then the sheets
    // A container (the form, a sheet); a page control's item.
    struct Named {
        Container* container = nullptr;
        PageControlItem* pages = nullptr;
    };
    forms::FormRegistry<Named> registry_;
    std::vector<std::unique_ptr<Item>> items_; // the controls, in the order added
    std::map<std::string, Shortcut> shortcuts_;
    std::map<UINT_PTR, std::unique_ptr<class TimerItem>> timers_;
    UINT_PTR nextTimerId_ = 1;
    int nextControlId_ = 100;
    std::string trayTip_;
    bool trayInstalled_ = false; // asked for; the icon itself may wait for the shell
    bool trayShown_ = false; // the shell holds the icon now
    bool trayConnected_ = false;
    HICON trayIcon_ = nullptr; // owned
    std::function<void()> trayReconnect_;
    UINT dpi_ = 96;
    ui::Font formFont_;
    HWND savedFocus_ = nullptr; // where the focus was when the window was last active
};

} // namespace platform::win32
