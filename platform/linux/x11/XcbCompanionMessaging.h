#pragma once
// The suite's link message on X11: one ClientMessage type per registered name,
// carried between the programs' unmapped "TApplication" link windows.
#include "platform/CompanionMessaging.h"

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace platform::x11 {

class XcbCompanionMessaging final : public platform::CompanionMessaging {
public:
    // conn: an open connection (in the program, Qt's own; in tests and
    // companion-sim, their own), which stays owned by the caller and must
    // outlive this object. Creates the link window at once: an unmapped,
    // override-redirect child of the root with WM_CLASS "<appTitle>",
    // "TApplication" and WM_NAME/_NET_WM_NAME = appTitle.
    // Throws std::runtime_error when the connection is already broken or the
    // screen does not exist: without a window there is no link at all.
    XcbCompanionMessaging(xcb_connection_t* conn, int screenNumber, const std::string& appTitle);
    ~XcbCompanionMessaging() override;

    XcbCompanionMessaging(const XcbCompanionMessaging&) = delete;
    XcbCompanionMessaging& operator=(const XcbCompanionMessaging&) = delete;

    MessageId RegisterWindowMessage(const std::string& name) override;
    void PostToAll(MessageId message, std::uint32_t wParam, std::int32_t lParam) override;
    WindowHandle FindWindow(const std::string& windowClass, const std::string& title) override;
    bool PostMessage(WindowHandle window, MessageId message, std::uint32_t wParam, std::int32_t lParam) override;
    void SetForegroundWindow(WindowHandle window) override;
    void SetAppMessageHook(Hook hook) override;

    // FindWindow answers from an index of the top-level windows that the
    // first search builds and that the connection's events keep true from
    // then on, so between two rounds of the event loop it asks the server
    // nothing. To learn of those events it adds SubstructureNotify and
    // PropertyChange to this connection's mask on the root, and PropertyChange
    // on each top-level window; whatever the connection had selected stays.
    // Names longer than 4 KiB are never matched.
    //
    // A search that finds nothing still looks at the server again when the
    // index was last read from it longer ago than this: a window may have
    // appeared whose events still wait in the queue behind the handler that
    // searches (or behind the setting sequence's blocking waits). A whole new read
    // for any other reason (events the index cannot place) waits as long.
    //
    // Other clients decide what the root's client list holds, and any of them
    // may rewrite it at will: only its first entries count (far more than a
    // desktop manages); a change to it costs one read of the list and a look
    // at the windows it newly names; windows it names that do not exist are
    // dropped together in one pass and not looked for again while it keeps
    // naming them. Events another client sent (rather than the server) say
    // nothing about the windows and are not followed.
    void SetMissRecheckInterval(std::chrono::milliseconds interval) { missRecheck_ = interval; }

    // PostMessage to a known window writes to the server at once unless a
    // scheduler is set: then its first post asks the scheduler to run a
    // flush later (the program: once the event being handled is done), and
    // the posts until then leave in one write. A forwarded chunk of key
    // records would otherwise cost one system call per record. The flush
    // does nothing once this object is gone.
    using FlushScheduler = std::function<void(std::function<void()> flush)>;
    void SetFlushScheduler(FlushScheduler scheduler) { flushScheduler_ = std::move(scheduler); }

    // Feed every event the connection delivers, in order. A format-32
    // ClientMessage addressed to the link window goes to the hook as (type,
    // data32[0], data32[1]) and true is returned. True also for what only this
    // object caused and the toolkit must not see: the BadWindow errors of
    // PostMessage's unchecked sends, and the root's substructure events when
    // the connection had not selected them itself (a toolkit may take a
    // ConfigureNotify on the root for a screen change). Anything else,
    // including the copies of a post to everyone that reach the program's
    // other windows and every PropertyNotify, gives false.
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

    // What the index knows of one top-level window.
    struct Entry {
        bool rootChild = false;
        bool listed = false; // named by the window manager's client list
        bool needsSelect = true; // PropertyChange not yet ensured on it
        bool stale = true; // names not read since they last changed
        bool hasClass = false;
        bool titleUnreadable = false;
        bool hasTitle = false;
        std::string windowClass;
        std::string title;
    };
    // Unchecked sends to one window whose errors may still come back.
    struct UncheckedSends {
        xcb_window_t window;
        std::uint32_t first, last;
    };

    bool Usable() const;
    std::vector<xcb_window_t> TopLevelWindows();
    bool SelectRootEvents();
    void Rebuild();
    bool RereadDue() const;
    void TakeClientList(const std::vector<xcb_window_t>& listed);
    void ReadClientList();
    void Refresh();
    WindowHandle Scan(const std::string& windowClass, const std::string& title);
    void Forget(xcb_window_t window, bool gone);
    void ForgetVanished(const std::vector<xcb_window_t>& windows);
    void RememberGone(xcb_window_t window);
    bool KnownGone(xcb_window_t window) const;
    void BecameRootChild(xcb_window_t window);
    void Restack(xcb_window_t window, xcb_window_t sibling);
    bool FromBeforeSnapshot(std::uint32_t sequence) const;
    bool HandleStructure(const xcb_generic_event_t* event);
    void HandleProperty(const xcb_property_notify_event_t* event, std::uint32_t sequence);
    bool HandleError(const xcb_generic_error_t* error);
    bool WindowManagerRunning();
    bool Send(xcb_window_t window, MessageId message, std::uint32_t wParam, std::int32_t lParam);
    void FlushSoon();

    xcb_connection_t* conn_;
    xcb_window_t root_ = XCB_WINDOW_NONE;
    xcb_window_t linkWindow_ = XCB_WINDOW_NONE;
    Atoms atoms_;
    std::unordered_set<xcb_atom_t> registered_;
    Hook hook_;

    bool rootSelected_ = false;
    std::uint32_t rootMaskAdded_ = 0;
    bool built_ = false;
    bool rebuildNeeded_ = false;
    bool listChanged_ = false;
    bool anyStale_ = false;
    bool orderDirty_ = true;
    std::uint32_t snapshotSequence_ = 0;
    std::uint32_t listSequence_ = 0;
    std::unordered_map<xcb_window_t, Entry> entries_;
    std::vector<xcb_window_t> stack_; // children of the root, bottom to top
    std::vector<xcb_window_t> listed_; // the client list, in its order
    std::unordered_set<xcb_window_t> absent_; // named by the client list, yet no window
    std::vector<std::pair<xcb_window_t, const Entry*>> order_;
    std::vector<xcb_window_t> gone_;
    std::vector<UncheckedSends> unchecked_;
    std::chrono::steady_clock::time_point readAt_;
    std::chrono::milliseconds missRecheck_{100};
    FlushScheduler flushScheduler_;
    bool flushPending_ = false;
    std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

} // namespace platform::x11
