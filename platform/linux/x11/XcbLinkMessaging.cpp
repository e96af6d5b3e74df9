/*
 * Sends two-number messages between programs on one X display as format-32 ClientMessages, and
 * finds the windows they are meant for by class and title. The constructor creates an unmapped
 * link window that messages arrive at, and posts and searches both start from TopLevelWindows,
 * which asks the server anew on each call. Incoming events have to be fed to HandleEvent, by a
 * toolkit's event filter or by DispatchPending, and reach the hook from there. Requests are queued
 * in batches before the first reply is awaited, and their errors are collected on the spot. The
 * connection belongs to the caller, and Usable guards the entry points that talk to the server.
 */
#include "platform/linux/x11/XcbLinkMessaging.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace platform::x11 {

namespace {

// xcb allocates replies, errors and events with malloc, so they must go back through free and
// never through delete.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using XcbPtr = std::unique_ptr<T, FreeDeleter>;

// Other clients own the properties we read, so every read is bounded: a window
// with a megabyte title costs us no more than one with a short one.
constexpr std::uint32_t kMaxInstanceBytes = 4096;
// Counted in 32-bit units, the unit of a property read, so this allows 256 KiB. Entries past it
// are not seen, since TopLevelWindows uses a list that was cut short.
constexpr std::uint32_t kMaxClientListEntries = 65536;

// Property reads are measured in 4-byte units. The result covers more than the bytes asked for,
// even on an exact multiple: 4 bytes give 2 units (8 bytes), and 0 bytes give 1.
std::uint32_t LongsFor(std::size_t bytes) {
    return static_cast<std::uint32_t>(bytes / 4 + 1);
}

// Blocks until the reply is in. A failed request yields XCB_ATOM_NONE, which callers test for;
// freeing the error is harmless when it stayed null.
xcb_atom_t Intern(xcb_connection_t* conn, xcb_intern_atom_cookie_t cookie) {
    xcb_generic_error_t* error = nullptr;
    XcbPtr<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(conn, cookie, &error));
    std::free(error);
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// Only queues the request, so several can share one round trip. The 0 asks the server to create
// the atom if it is new. The length field has 16 bits, so callers must keep the name within 65535
// bytes.
xcb_intern_atom_cookie_t InternRequest(xcb_connection_t* conn, std::string_view name) {
    return xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(name.size()), name.data());
}

// Swallows the error of a checked request; true when there was none.
bool Succeeded(xcb_connection_t* conn, xcb_void_cookie_t cookie) {
    // Waits until the server has dealt with the request. Use it only with cookies of checked
    // requests; the errors of unchecked ones arrive in the event queue instead.
    xcb_generic_error_t* error = xcb_request_check(conn, cookie);
    if (!error)
        return true;
    std::free(error);
    return false;
}

void SetText(xcb_connection_t* conn, xcb_window_t window, xcb_atom_t property, xcb_atom_t type,
             std::string_view text) {
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, window, property, type, 8,
                        static_cast<std::uint32_t>(text.size()), text.data());
}

// A property as the server gave it, or nothing when the window is gone.
class Property {
public:
    Property() = default;
    Property(xcb_connection_t* conn, xcb_get_property_cookie_t cookie) {
        xcb_generic_error_t* error = nullptr;
        reply_.reset(xcb_get_property_reply(conn, cookie, &error));
        std::free(error);
    }
    // For a property that is not set the server still replies, with type None, so having a reply
    // is not enough.
    bool Exists() const { return reply_ && reply_->type != XCB_ATOM_NONE; }
    bool Is(xcb_atom_t type, std::uint8_t format) const {
        return Exists() && reply_->type == type && reply_->format == format;
    }
    // True when the read stopped before the end of the value.
    bool Truncated() const { return reply_ && reply_->bytes_after != 0; }
    // The view points into the reply and must not outlive this Property.
    std::string_view Bytes() const {
        if (!Exists() || reply_->format != 8)
            return {};
        const int length = xcb_get_property_value_length(reply_.get());
        if (length <= 0)
            return {};
        return {static_cast<const char*>(xcb_get_property_value(reply_.get())), static_cast<std::size_t>(length)};
    }
    std::vector<std::uint32_t> Longs() const {
        if (!Exists() || reply_->format != 32)
            return {};
        // The length comes in bytes, so 12 bytes are 3 values. The values are copied out, so the
        // result may outlive this Property.
        const int length = xcb_get_property_value_length(reply_.get()) / 4;
        const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply_.get()));
        return length > 0 ? std::vector<std::uint32_t>(values, values + length) : std::vector<std::uint32_t>{};
    }

private:
    XcbPtr<xcb_get_property_reply_t> reply_;
};

// Accepts any type, so the value comes back with its real type and the caller has to check it with
// Is before trusting the contents. It only queues the request; the Property constructor waits for
// the reply.
xcb_get_property_cookie_t Read(xcb_connection_t* conn, xcb_window_t window, xcb_atom_t property,
                               std::uint32_t longs) {
    return xcb_get_property(conn, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, longs);
}

bool IsText(const Property& p, xcb_atom_t utf8) {
    return p.Is(XCB_ATOM_STRING, 8) || (utf8 != XCB_ATOM_NONE && p.Is(utf8, 8));
}

// WM_CLASS holds "instance\0class\0"; anything without the separator has no class.
bool ClassIs(const Property& wmClass, xcb_atom_t utf8, const std::string& wanted) {
    // A value cut short could end in the middle of the class, so it counts as no match.
    if (!IsText(wmClass, utf8) || wmClass.Truncated())
        return false;
    const std::string_view value = wmClass.Bytes();
    const std::size_t separator = value.find('\0');
    if (separator == std::string_view::npos)
        return false;
    // For "Foo\0TApplication\0" the separator is at 3, the rest starts at 4, and cutting at the
    // next NUL leaves "TApplication". Without a closing NUL the rest is taken whole.
    std::string_view cls = value.substr(separator + 1);
    cls = cls.substr(0, cls.find('\0'));
    return cls == wanted;
}

// A UTF-8 _NET_WM_NAME decides alone: when it differs from the wanted title, WM_NAME is not tried.
// WM_NAME counts only where the former is missing or of another type.
bool TitleIs(const Property& netWmName, const Property& wmName, xcb_atom_t utf8, const std::string& wanted) {
    const Property* name = nullptr;
    if (utf8 != XCB_ATOM_NONE && netWmName.Is(utf8, 8))
        name = &netWmName;
    else if (IsText(wmName, utf8))
        name = &wmName;
    // A window without a readable name matches only a search for the empty title.
    if (!name)
        return wanted.empty();
    return !name->Truncated() && name->Bytes() == wanted;
}

xcb_client_message_event_t ClientMessage(xcb_window_t window, xcb_atom_t type, std::uint32_t d0, std::uint32_t d1,
                                         std::uint32_t d2 = 0) {
    xcb_client_message_event_t event;
    // Clears the sequence and the unused data words too, since the whole 32-byte event is sent to
    // another program.
    std::memset(&event, 0, sizeof event);
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = type;
    event.data.data32[0] = d0;
    event.data.data32[1] = d1;
    event.data.data32[2] = d2;
    return event;
}

// X window ids have 32 bits and 0 means none. A larger handle is refused, as cutting it down could
// name some other window. On false the output is left unset, so callers must not read it.
bool ToWindow(WindowHandle handle, xcb_window_t& window) {
    if (handle == 0 || handle > 0xFFFFFFFFu)
        return false;
    window = static_cast<xcb_window_t>(handle);
    return true;
}

} // namespace

XcbLinkMessaging::XcbLinkMessaging(xcb_connection_t* conn, int screenNumber, const std::string& appTitle)
    : conn_(conn) {
    if (!Usable())
        throw std::runtime_error("No usable X connection for the link window");
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    for (int i = 0; it.rem > 0 && i < screenNumber; ++i)
        xcb_screen_next(&it);
    // A number past the end runs the iterator out: with one screen, asking for screen 1 takes one
    // step and leaves rem at 0. A negative number never enters the loop, so it needs its own test.
    if (screenNumber < 0 || it.rem <= 0)
        throw std::runtime_error("X screen " + std::to_string(screenNumber) + " does not exist");
    root_ = it.data->root;

    // All five requests go out before the first reply is awaited, which makes this one round trip
    // instead of five.
    const auto utf8 = InternRequest(conn_, "UTF8_STRING");
    const auto netWmName = InternRequest(conn_, "_NET_WM_NAME");
    const auto clientList = InternRequest(conn_, "_NET_CLIENT_LIST");
    const auto wmCheck = InternRequest(conn_, "_NET_SUPPORTING_WM_CHECK");
    const auto activeWindow = InternRequest(conn_, "_NET_ACTIVE_WINDOW");
    atoms_.utf8String = Intern(conn_, utf8);
    atoms_.netWmName = Intern(conn_, netWmName);
    atoms_.netClientList = Intern(conn_, clientList);
    atoms_.netSupportingWmCheck = Intern(conn_, wmCheck);
    atoms_.netActiveWindow = Intern(conn_, activeWindow);

    // Override-redirect keeps the window a child of the root under any window
    // manager, so posts to everyone and searches by class and title find it.
    const xcb_window_t window = xcb_generate_id(conn_);
    const std::uint32_t overrideRedirect = 1;
    // An input-only window must have depth 0 and border width 0, or the server refuses it. It is
    // never mapped, yet it can hold properties and receive messages.
    const auto created = xcb_create_window_checked(conn_, 0, window, root_, 0, 0, 1, 1, 0,
                                                   XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                                                   XCB_CW_OVERRIDE_REDIRECT, &overrideRedirect);
    if (!Succeeded(conn_, created))
        throw std::runtime_error("Cannot create the link window");
    // Set only once the server has confirmed the window; the destructor and HandleEvent take
    // XCB_WINDOW_NONE to mean there is none.
    linkWindow_ = window;

    std::string wmClass = appTitle;
    // The NULs are pushed one by one because appending a C string stops at its first NUL.
    wmClass.push_back('\0');
    wmClass += "TApplication";
    wmClass.push_back('\0');
    SetText(conn_, linkWindow_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, wmClass);
    SetText(conn_, linkWindow_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, appTitle);
    if (atoms_.netWmName != XCB_ATOM_NONE && atoms_.utf8String != XCB_ATOM_NONE)
        SetText(conn_, linkWindow_, atoms_.netWmName, atoms_.utf8String, appTitle);
    // The property requests are merely buffered until now, and other programs could not find the
    // window by name before they are sent.
    xcb_flush(conn_);
}

XcbLinkMessaging::~XcbLinkMessaging() {
    if (Usable() && linkWindow_ != XCB_WINDOW_NONE) {
        Succeeded(conn_, xcb_destroy_window_checked(conn_, linkWindow_));
        xcb_flush(conn_);
    }
}

// An xcb connection error is permanent, so once this is false it stays false. A connection can
// break during any wait, which is why some methods ask again after one.
bool XcbLinkMessaging::Usable() const {
    return conn_ && xcb_connection_has_error(conn_) == 0;
}

MessageId XcbLinkMessaging::RegisterWindowMessage(const std::string& name) {
    // The request's length field is 16 bits wide: 65536 bytes would wrap to 0.
    if (!Usable() || name.empty() || name.size() > 0xFFFF)
        return 0;
    // The id is the atom itself, so programs on the same server that register the same name get
    // the same number.
    const MessageId id = Intern(conn_, InternRequest(conn_, name));
    if (id != 0)
        registered_.insert(id);
    return id;
}

// Lists the root's children from bottom to top, then the client list's windows not yet seen. The
// second source is needed because a window manager may put a program's window inside a frame, and
// then it is no longer a child of the root. The order matters to FindWindow, which returns the
// first match.
std::vector<xcb_window_t> XcbLinkMessaging::TopLevelWindows() {
    std::vector<xcb_window_t> windows;
    if (!Usable())
        return windows;
    const auto treeCookie = xcb_query_tree(conn_, root_);
    const auto listCookie = Read(conn_, root_, atoms_.netClientList, kMaxClientListEntries);

    std::unordered_set<xcb_window_t> seen;
    auto add = [&](xcb_window_t w) {
        // Dropping duplicates keeps PostToAll from delivering a message twice to a window that
        // both sources name.
        if (w != XCB_WINDOW_NONE && seen.insert(w).second)
            windows.push_back(w);
    };
    xcb_generic_error_t* error = nullptr;
    XcbPtr<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(conn_, treeCookie, &error));
    std::free(error);
    if (tree) {
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        const int count = xcb_query_tree_children_length(tree.get());
        for (int i = 0; i < count; ++i)
            add(children[i]);
    }
    // Only a list of the proper type counts: anyone may write the root's properties.
    const Property clients(conn_, listCookie);
    if (clients.Is(XCB_ATOM_WINDOW, 32))
        for (std::uint32_t w : clients.Longs())
            add(w);
    return windows;
}

bool XcbLinkMessaging::Send(xcb_window_t window, MessageId message, std::uint32_t wParam, std::int32_t lParam) {
    const auto event = ClientMessage(window, message, wParam, static_cast<std::uint32_t>(lParam));
    // With an empty event mask the server delivers to the client that created the window, whatever
    // events it selected. Success means the server accepted the send, not that the program has
    // handled the message.
    const auto cookie = xcb_send_event_checked(conn_, 0, window, XCB_EVENT_MASK_NO_EVENT,
                                               reinterpret_cast<const char*>(&event));
    return Succeeded(conn_, cookie);
}

void XcbLinkMessaging::PostToAll(MessageId message, std::uint32_t wParam, std::int32_t lParam) {
    // The list includes this object's own link window, a child of the root, so the sender's hook
    // receives the post as well.
    const auto windows = TopLevelWindows();
    if (!Usable())
        return;
    // Queue every send before checking any, so a long window list costs one
    // round trip; windows that vanished meanwhile just report BadWindow.
    std::vector<xcb_void_cookie_t> cookies;
    cookies.reserve(windows.size());
    for (xcb_window_t w : windows) {
        const auto event = ClientMessage(w, message, wParam, static_cast<std::uint32_t>(lParam));
        cookies.push_back(xcb_send_event_checked(conn_, 0, w, XCB_EVENT_MASK_NO_EVENT,
                                                 reinterpret_cast<const char*>(&event)));
    }
    xcb_flush(conn_);
    // The outcomes are ignored but still collected, as xcb keeps the error of a checked request
    // until it is asked for.
    for (const auto& cookie : cookies)
        Succeeded(conn_, cookie);
}

WindowHandle XcbLinkMessaging::FindWindow(const std::string& windowClass, const std::string& title) {
    const auto windows = TopLevelWindows();
    if (!Usable() || windows.empty())
        return 0;
    // One more byte than the title tells a longer name from an exact match.
    const std::uint32_t titleLongs = LongsFor(title.size() + 1);
    // Room for the longest accepted instance name, the class and both NULs. For "TApplication"
    // that is 4096 + 12 + 2 = 4110 bytes, read as 1028 units or 4112 bytes. A longer instance name
    // may leave the value cut short, and ClassIs then rejects it.
    const std::uint32_t classLongs = LongsFor(kMaxInstanceBytes + windowClass.size() + 2);
    struct Pending {
        xcb_get_property_cookie_t wmClass, netWmName, wmName;
    };
    std::vector<Pending> pending;
    pending.reserve(windows.size());
    for (xcb_window_t w : windows)
        pending.push_back({Read(conn_, w, XCB_ATOM_WM_CLASS, classLongs),
                           Read(conn_, w, atoms_.netWmName, titleLongs),
                           Read(conn_, w, XCB_ATOM_WM_NAME, titleLongs)});

    WindowHandle found = 0;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        // The loop goes on after a match because the remaining replies are already on their way;
        // undiscarded, they would pile up inside xcb.
        if (found != 0) {
            xcb_discard_reply(conn_, pending[i].wmClass.sequence);
            xcb_discard_reply(conn_, pending[i].netWmName.sequence);
            xcb_discard_reply(conn_, pending[i].wmName.sequence);
            continue;
        }
        const Property wmClass(conn_, pending[i].wmClass);
        const Property netWmName(conn_, pending[i].netWmName);
        const Property wmName(conn_, pending[i].wmName);
        if (ClassIs(wmClass, atoms_.utf8String, windowClass) &&
            TitleIs(netWmName, wmName, atoms_.utf8String, title))
            found = windows[i];
    }
    return found;
}

bool XcbLinkMessaging::PostMessage(WindowHandle window, MessageId message, std::uint32_t wParam,
                                   std::int32_t lParam) {
    xcb_window_t target;
    if (!Usable() || !ToWindow(window, target))
        return false;
    return Send(target, message, wParam, lParam);
}

bool XcbLinkMessaging::WindowManagerRunning() {
    if (atoms_.netSupportingWmCheck == XCB_ATOM_NONE)
        return false;
    const Property onRoot(conn_, Read(conn_, root_, atoms_.netSupportingWmCheck, 1));
    if (!onRoot.Is(XCB_ATOM_WINDOW, 32) || onRoot.Longs().empty())
        return false;
    // A manager that died leaves the root's property behind; its check window
    // naming itself is what shows it still runs.
    const xcb_window_t check = onRoot.Longs().front();
    // If the check window is gone, the read fails and the property counts as missing, which gives
    // false.
    const Property onCheck(conn_, Read(conn_, check, atoms_.netSupportingWmCheck, 1));
    return onCheck.Is(XCB_ATOM_WINDOW, 32) && !onCheck.Longs().empty() && onCheck.Longs().front() == check;
}

void XcbLinkMessaging::SetForegroundWindow(WindowHandle window) {
    xcb_window_t target;
    if (!Usable() || !ToWindow(window, target))
        return;
    if (WindowManagerRunning()) {
        constexpr std::uint32_t kSourcePager = 2;
        // The message names the target window but is sent to the root, where the window manager
        // listens through the substructure masks. Source 2 marks the request as a pager's, which
        // managers treat as the user's own wish.
        const auto event = ClientMessage(target, atoms_.netActiveWindow, kSourcePager, XCB_CURRENT_TIME);
        Succeeded(conn_, xcb_send_event_checked(conn_, 0, root_,
                                                XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY |
                                                    XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                                                reinterpret_cast<const char*>(&event)));
        return;
    }
    // With no manager to ask, the window is raised and focused directly. The two requests are
    // checked separately, so a refused raise does not stop the focus.
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    const auto raised = xcb_configure_window_checked(conn_, target, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    // Focusing an unmapped window is a BadMatch; like any other refusal here it
    // leaves things as they were.
    const auto focused =
        xcb_set_input_focus_checked(conn_, XCB_INPUT_FOCUS_POINTER_ROOT, target, XCB_CURRENT_TIME);
    xcb_flush(conn_);
    Succeeded(conn_, raised);
    Succeeded(conn_, focused);
}

void XcbLinkMessaging::SetAppMessageHook(Hook hook) {
    hook_ = std::move(hook);
}

bool XcbLinkMessaging::HandleEvent(const xcb_generic_event_t* event) {
    // The top bit marks events made by a client's send request, as these messages are: type 33
    // arrives as 161, and the mask turns it back into 33.
    if (!event || (event->response_type & 0x7F) != XCB_CLIENT_MESSAGE)
        return false;
    const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event);
    if (message->window != linkWindow_ || linkWindow_ == XCB_WINDOW_NONE || message->format != 32)
        return false;
    // Without a hook the message is dropped, yet still reported as handled. The cast restores the
    // sign that Send removed: -1 travels as 0xFFFFFFFF and comes out as -1.
    if (hook_)
        hook_(message->type, message->data.data32[0], static_cast<std::int32_t>(message->data.data32[1]));
    return true;
}

bool XcbLinkMessaging::IsLinkMessageCopy(const xcb_generic_event_t* event) const {
    if (!event || (event->response_type & 0x7F) != XCB_CLIENT_MESSAGE)
        return false;
    const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event);
    // Only types registered through this object count, so other programs' client messages still
    // reach the toolkit.
    return message->window != linkWindow_ && message->format == 32 && registered_.count(message->type) > 0;
}

void XcbLinkMessaging::DispatchPending() {
    while (Usable()) {
        XcbPtr<xcb_generic_event_t> event(xcb_poll_for_event(conn_));
        if (!event)
            break;
        // The result is ignored and the event freed, so events not meant for the link window are
        // lost here. A connection shared with a toolkit must feed HandleEvent instead.
        HandleEvent(event.get());
    }
}

int XcbLinkMessaging::FileDescriptor() const {
    // The descriptor stays the connection's and must not be closed. Waiting for a reply can move
    // events into xcb's own queue, where poll does not see them, so call DispatchPending before
    // sleeping on it.
    return Usable() ? xcb_get_file_descriptor(conn_) : -1;
}

} // namespace platform::x11
