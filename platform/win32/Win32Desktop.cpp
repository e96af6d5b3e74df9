// The form on the desktop: its DPI and its place in the work area, the
// fonts, High Contrast's colours and the notification icon with its menu.
#include "platform/win32/Win32Toolkit.h"
#include "platform/win32/Win32Controls.h"

#include <shellapi.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "platform/common/WindowFit.h"

namespace platform::win32 {

using namespace platform::ui;
using namespace detail;

namespace {

Color SystemColor(int index)
{
    const COLORREF c = GetSysColor(index);
    return Color{GetRValue(c), GetGValue(c), GetBValue(c)};
}

// Functions of newer Windows versions, looked up so that the program still
// starts where they are missing.
template <class Fn> Fn User32Function(const char* name)
{
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("user32.dll"), name)));
}

} // namespace

namespace detail {

bool QueryHighContrast()
{
    HIGHCONTRASTA hc{};
    hc.cbSize = sizeof hc;
    return SystemParametersInfoA(SPI_GETHIGHCONTRAST, sizeof hc, &hc, 0) && (hc.dwFlags & HCF_HIGHCONTRASTON);
}
bool g_highContrast = false;

Color Pick(Color design, int systemIndex) { return g_highContrast ? SystemColor(systemIndex) : design; }

int SystemMetricForDpi(int index, UINT dpi)
{
    using Fn = int(WINAPI*)(int, UINT);
    static const Fn forDpi = User32Function<Fn>("GetSystemMetricsForDpi");
    return forDpi ? forDpi(index, dpi) : GetSystemMetrics(index);
}

TEXTMETRICA TextMetrics(HWND hwnd, HFONT font)
{
    TEXTMETRICA tm{};
    HDC dc = GetDC(hwnd);
    HGDIOBJ old = SelectObject(dc, font);
    GetTextMetricsA(dc, &tm);
    SelectObject(dc, old);
    ReleaseDC(hwnd, dc);
    return tm;
}

} // namespace detail

// ---------------------------------------------------------------- DPI

void Win32Form::ApplyDpi(UINT dpi)
{
    if (dpi == 0 || dpi == dpi_)
        return;
    dpi_ = dpi;
    SendMessageA(hwnd_, WM_SETFONT, reinterpret_cast<WPARAM>(FontFor(formFont_)), FALSE);
    for (std::size_t i = 1; i < containers_.size(); ++i) // the sheets
        SendMessageA(containers_[i]->hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(FontFor(formFont_)), FALSE);
    for (const auto& item : items_)
        item->Rescale();
    for (const auto& c : containers_)
        c->Relayout();
    if (trayShown_) {
        MakeTrayIcon(); // the icon at the new size
        AddTrayIcon();
    }
    RedrawWindow(hwnd_, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

void Win32Form::KeepInWorkArea()
{
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    if (!GetMonitorInfoA(MonitorFromWindow(hwnd_, MONITOR_DEFAULTTONEAREST), &mi))
        return;
    const RECT work = mi.rcWork;
    RECT r;
    GetWindowRect(hwnd_, &r);
    const auto rect = [](const RECT& x) {
        return fit::Rect{static_cast<int>(x.left), static_cast<int>(x.top), static_cast<int>(x.right - x.left),
                         static_cast<int>(x.bottom - x.top)};
    };
    const fit::Rect outer = rect(r);
    const fit::Rect inside = fit::Inside(outer, rect(work));
    if (inside != outer)
        SetWindowPos(hwnd_, nullptr, inside.left, inside.top, inside.width, inside.height,
                     SWP_NOZORDER | SWP_NOACTIVATE);
}

UINT WindowDpi(HWND hwnd)
{
    using Fn = UINT(WINAPI*)(HWND);
    static const Fn forWindow = User32Function<Fn>("GetDpiForWindow");
    if (forWindow && hwnd)
        if (const UINT dpi = forWindow(hwnd))
            return dpi;
    HDC dc = GetDC(nullptr);
    const int dpi = dc ? GetDeviceCaps(dc, LOGPIXELSY) : 96;
    if (dc)
        ReleaseDC(nullptr, dc);
    return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

// ---------------------------------------------------------------- fonts

HFONT Win32Toolkit::Font(const ui::Font& font, UINT dpi)
{
    const auto key = std::make_tuple(font.family, font.pixelHeight, font.bold, dpi);
    if (auto it = fonts_.find(key); it != fonts_.end())
        return it->second;
    const int height = std::max(1, MulDiv(std::max(1, font.pixelHeight), static_cast<int>(dpi), 96));
    auto make = [&](DWORD precision, const char* family) {
        return CreateFontA(-height, 0, 0, 0, font.bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                           precision, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_SWISS, family);
    };
    HFONT f = make(OUT_DEFAULT_PRECIS, font.family.c_str());
    // A bitmap face ("MS Sans Serif") comes in a few sizes only: where the
    // nearest is clearly off (large text, a high DPI), its scalable
    // successor draws the size asked for.
    if (f) {
        const TEXTMETRICA tm = TextMetrics(nullptr, f);
        const int got = static_cast<int>(tm.tmHeight - tm.tmInternalLeading);
        if (!(tm.tmPitchAndFamily & (TMPF_TRUETYPE | TMPF_VECTOR)) && std::abs(got - height) > 1 + height / 10) {
            if (HFONT scalable = make(OUT_TT_PRECIS, "Microsoft Sans Serif")) {
                DeleteObject(f);
                f = scalable;
            }
        }
    }
    if (!f)
        f = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    fonts_[key] = f;
    return f;
}

// ---------------------------------------------------------------- tray

bool Win32Form::InstallTrayToggle(const std::string& tooltip, std::function<void()> reconnect)
{
    if (trayTip_.empty())
        trayTip_ = tooltip;
    trayReconnect_ = std::move(reconnect);
    trayInstalled_ = true;
    if (!trayIcon_)
        MakeTrayIcon();
    // Without a shell yet the icon comes with the taskbar's creation.
    return AddTrayIcon();
}

void Win32Form::SetTrayState(bool connected, const std::string& tooltip)
{
    const bool changed = connected != trayConnected_;
    trayConnected_ = connected;
    trayTip_ = tooltip;
    if (!trayInstalled_)
        return;
    if (changed || !trayIcon_)
        MakeTrayIcon();
    if (trayShown_)
        AddTrayIcon();
}

void Win32Form::MakeTrayIcon()
{
    const int side = SystemMetricForDpi(SM_CXSMICON, dpi_);
    // The program's own icon at the small size the notification area draws,
    // for the window's DPI: the icon file holds sizes up to 256.
    auto program = static_cast<HICON>(
        LoadImageA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(1), IMAGE_ICON, side, side, LR_SHARED));
    if (!program)
        program = LoadIconA(nullptr, reinterpret_cast<LPCSTR>(IDI_APPLICATION));
    // Its pixels, with the lamp's dot put in the lower right corner by hand:
    // GDI's drawing would leave the dot's alpha at nothing.
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = side;
    bi.bmiHeader.biHeight = -side; // top-down
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HDC screen = GetDC(nullptr);
    HBITMAP color = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    ReleaseDC(nullptr, screen);
    if (!color)
        return;
    auto* px = static_cast<std::uint32_t*>(bits);
    std::fill_n(px, side * side, 0u);
    ICONINFO info{};
    if (GetIconInfo(program, &info)) {
        HDC dc = CreateCompatibleDC(nullptr);
        std::vector<std::uint32_t> source(static_cast<std::size_t>(side) * side);
        std::vector<std::uint32_t> mask(source.size());
        if (info.hbmColor && GetDIBits(dc, info.hbmColor, 0, side, source.data(), &bi, DIB_RGB_COLORS) == side) {
            bool anyAlpha = false;
            for (std::uint32_t p : source)
                anyAlpha = anyAlpha || (p >> 24) != 0;
            // An icon without alpha says what is transparent in its mask.
            const bool haveMask =
                !anyAlpha && info.hbmMask && GetDIBits(dc, info.hbmMask, 0, side, mask.data(), &bi, DIB_RGB_COLORS);
            for (std::size_t i = 0; i < source.size(); ++i)
                px[i] = anyAlpha ? source[i] : (haveMask && (mask[i] & 0xFFFFFFu) ? 0u : (source[i] | 0xFF000000u));
        }
        DeleteDC(dc);
        if (info.hbmColor)
            DeleteObject(info.hbmColor);
        if (info.hbmMask)
            DeleteObject(info.hbmMask);
    }
    // A dot of some two fifths of the side, ringed in white, in the lamp's colour.
    const Color fill = trayConnected_ ? colors::Green : colors::Red;
    const double radius = side * 0.21, ring = std::max(1.0, side / 16.0);
    const double centre = side - radius - 0.5;
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            const double dx = x + 0.5 - centre, dy = y + 0.5 - centre;
            const double d = std::sqrt(dx * dx + dy * dy);
            if (d > radius)
                continue;
            const Color c = d > radius - ring ? colors::White : fill;
            px[y * side + x] = 0xFF000000u | (std::uint32_t{c.r} << 16) | (std::uint32_t{c.g} << 8) | c.b;
        }
    }
    HBITMAP maskBitmap = CreateBitmap(side, side, 1, 1, nullptr);
    ICONINFO made{};
    made.fIcon = TRUE;
    made.hbmColor = color;
    made.hbmMask = maskBitmap;
    HICON icon = CreateIconIndirect(&made);
    DeleteObject(color);
    DeleteObject(maskBitmap);
    if (!icon)
        return;
    if (trayIcon_)
        DestroyIcon(trayIcon_);
    trayIcon_ = icon;
}

bool Win32Form::AddTrayIcon()
{
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd_;
    nid.uID = kTrayIconId;
    nid.uFlags = NIF_ICON | NIF_MESSAGE | NIF_TIP;
    nid.uCallbackMessage = kTrayCallbackMessage;
    nid.hIcon = trayIcon_ ? trayIcon_ : LoadIconA(nullptr, reinterpret_cast<LPCSTR>(IDI_APPLICATION));
    // The tip is UTF-8 (it has a dash in it); the shell's wide form shows it
    // whatever the system's code page.
    const int n = MultiByteToWideChar(CP_UTF8, 0, trayTip_.data(), static_cast<int>(trayTip_.size()), nid.szTip,
                                      static_cast<int>(std::size(nid.szTip)) - 1);
    nid.szTip[std::max(0, n)] = L'\0';
    // Adding an icon the shell already holds fails: it is then updated.
    trayShown_ = Shell_NotifyIconW(NIM_ADD, &nid) || Shell_NotifyIconW(NIM_MODIFY, &nid);
    return trayShown_;
}

void Win32Form::RemoveTrayIcon()
{
    if (!trayShown_)
        return;
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd_;
    nid.uID = kTrayIconId;
    Shell_NotifyIconW(NIM_DELETE, &nid);
    trayShown_ = false;
}

void Win32Form::ToggleFromTray()
{
    if (IsVisibleToUser())
        ShowWindow(hwnd_, SW_HIDE);
    else
        Show();
}

std::vector<std::pair<UINT, std::string>> Win32Form::TrayMenuItems() const
{
    return {{kTrayShowHide, IsVisibleToUser() ? "Hide" : "Show"}, {kTrayReConnect, "ReConnect"}, {kTrayQuit, "Quit"}};
}

void Win32Form::ShowTrayMenu()
{
    HMENU menu = CreatePopupMenu();
    if (!menu)
        return;
    for (const auto& [command, caption] : TrayMenuItems())
        AppendMenuA(menu, MF_STRING, command, caption.c_str());
    POINT at{};
    GetCursorPos(&at);
    // Without the window in front, the menu would stay open after a click
    // elsewhere; the message after it lets it close at once.
    SetForegroundWindow(hwnd_);
    TrackPopupMenu(menu, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, 0, hwnd_, nullptr);
    PostMessageA(hwnd_, WM_NULL, 0, 0);
    DestroyMenu(menu);
}

void Win32Form::OnTrayCommand(UINT command)
{
    switch (command) {
    case kTrayShowHide: toolkit_.Guard().Run([this] { ToggleFromTray(); }); break;
    case kTrayReConnect:
        toolkit_.Guard().Run([this] {
            if (trayReconnect_)
                trayReconnect_();
        });
        break;
    // As the window's close button: the close query runs, and the receiver
    // is released before the program ends.
    case kTrayQuit: Close(); break;
    default: break;
    }
}

} // namespace platform::win32
