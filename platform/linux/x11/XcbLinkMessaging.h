#pragma once
// The suite's link message on X11: one ClientMessage type per registered name,
// carried between the programs' unmapped "TApplication" link windows.
#include "platform/LinkMessaging.h"

#include <xcb/xcb.h>

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

namespace platform::x11 {

class XcbLinkMessaging final : public platform::LinkMessaging {
public:
    // conn: an open connection (in the program, Qt's own; in tests and
    // companion-sim, their own), which stays owned by the caller and must
    // outlive this object. Creates the link window at once: an unmapped,
    // override-redirect child of the root with WM_CLASS "<appTitle>",
    // "TApplication" and WM_NAME/_NET_WM_NAME = appTitle.
    // Throws std::runtime_error when the connection is already broken or the
    // screen does not exist: without a window there is no link at all.
    XcbLinkMessaging(xcb_connection_t* conn, int screenNumber, const std::string& appTitle);
    ~XcbLinkMessaging() override;

    XcbLinkMessaging(const XcbLinkMessaging&) = delete;
    XcbLinkMessaging& operator=(const XcbLinkMessaging&) = delete;

    MessageId RegisterWindowMessage(const std::string& name) override;
    void PostToAll(MessageId message, std::uint32_t wParam, std::int32_t lParam) override;
    WindowHandle FindWindow(const std::string& windowClass, const std::string& title) override;
    bool PostMessage(WindowHandle window, MessageId message, std::uint32_t wParam, std::int32_t lParam) override;
    void SetForegroundWindow(WindowHandle window) override;
    void SetAppMessageHook(Hook hook) override;

    // Feed every event the connection delivers. A format-32 ClientMessage
    // addressed to the link window goes to the hook as (type, data32[0],
    // data32[1]) and true is returned; anything else, including the copies of
    // a post to everyone that reach the program's other windows, gives false.
    bool HandleEvent(const xcb_generic_event_t* event);
    // True for a copy of a registered message that reached another window of
    // this connection: the program's toolkit need not see it (it would only
    // log it as unknown).
    bool IsLinkMessageCopy(const xcb_generic_event_t* event) const;
    xcb_window_t LinkWindow() const { return linkWindow_; }
    // For a program without Qt: handle every queued event, without blocking.
    void DispatchPending();
    // For poll(); -1 once the connection is broken.
    int FileDescriptor() const;

private:
    struct Atoms {
        xcb_atom_t utf8String = XCB_ATOM_NONE;
        xcb_atom_t netWmName = XCB_ATOM_NONE;
        xcb_atom_t netClientList = XCB_ATOM_NONE;
        xcb_atom_t netSupportingWmCheck = XCB_ATOM_NONE;
        xcb_atom_t netActiveWindow = XCB_ATOM_NONE;
    };

    bool Usable() const;
    std::vector<xcb_window_t> TopLevelWindows();
    bool WindowManagerRunning();
    bool Send(xcb_window_t window, MessageId message, std::uint32_t wParam, std::int32_t lParam);

    xcb_connection_t* conn_;
    xcb_window_t root_ = XCB_WINDOW_NONE;
    xcb_window_t linkWindow_ = XCB_WINDOW_NONE;
    Atoms atoms_;
    std::unordered_set<xcb_atom_t> registered_;
    Hook hook_;
};

} // namespace platform::x11
