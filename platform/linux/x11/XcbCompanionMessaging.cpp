#include "platform/linux/x11/XcbCompanionMessaging.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace platform::x11 {

namespace {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T> using XcbPtr = std::unique_ptr<T, FreeDeleter>;

// Other clients own the properties we read, so every read is bounded: a window
// with a megabyte title costs us no more than one with a short one.
constexpr std::uint32_t kMaxClassBytes = 8192;
constexpr std::uint32_t kMaxTitleBytes = 4096;
// The client list is any client's to write. A desktop manages far fewer
// windows than this; beyond it a list only makes every read of it dearer (each
// window it names costs a request), and whoever fills it with junk could as
// well have replaced it.
constexpr std::uint32_t kMaxClientListEntries = 1024;
// Windows whose end the index saw, for PostMessage to refuse without asking;
// only recent ones matter, as handles come from FindWindow just before.
constexpr std::size_t kMaxGoneRemembered = 64;
constexpr std::size_t kMaxUncheckedTargets = 64;

constexpr std::uint32_t kRootEvents = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;

// Sequence numbers wrap; of two close ones, the earlier.
bool SequenceBefore(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }

std::uint32_t LongsFor(std::size_t bytes) { return static_cast<std::uint32_t>(bytes / 4 + 1); }

xcb_atom_t Intern(xcb_connection_t* conn, xcb_intern_atom_cookie_t cookie)
{
    xcb_generic_error_t* error = nullptr;
    XcbPtr<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(conn, cookie, &error));
    std::free(error);
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

xcb_intern_atom_cookie_t InternRequest(xcb_connection_t* conn, std::string_view name)
{
    return xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(name.size()), name.data());
}

// Swallows the error of a checked request; true when there was none.
bool Succeeded(xcb_connection_t* conn, xcb_void_cookie_t cookie)
{
    xcb_generic_error_t* error = xcb_request_check(conn, cookie);
    if (!error)
        return true;
    std::free(error);
    return false;
}

void SetText(xcb_connection_t* conn, xcb_window_t window, xcb_atom_t property, xcb_atom_t type, std::string_view text)
{
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, window, property, type, 8, static_cast<std::uint32_t>(text.size()),
                        text.data());
}

// A property as the server gave it, or nothing when the window is gone.
class Property {
public:
    Property() = default;
    Property(xcb_connection_t* conn, xcb_get_property_cookie_t cookie)
    {
        xcb_generic_error_t* error = nullptr;
        reply_.reset(xcb_get_property_reply(conn, cookie, &error));
        std::free(error);
    }
    // False when the server answered with an error (the window is gone).
    bool Answered() const { return reply_ != nullptr; }
    bool Exists() const { return reply_ && reply_->type != XCB_ATOM_NONE; }
    bool Is(xcb_atom_t type, std::uint8_t format) const
    {
        return Exists() && reply_->type == type && reply_->format == format;
    }
    // True when the read stopped before the end of the value.
    bool Truncated() const { return reply_ && reply_->bytes_after != 0; }
    std::string_view Bytes() const
    {
        if (!Exists() || reply_->format != 8)
            return {};
        const int length = xcb_get_property_value_length(reply_.get());
        if (length <= 0)
            return {};
        return {static_cast<const char*>(xcb_get_property_value(reply_.get())), static_cast<std::size_t>(length)};
    }
    std::vector<std::uint32_t> Longs() const
    {
        if (!Exists() || reply_->format != 32)
            return {};
        const int length = xcb_get_property_value_length(reply_.get()) / 4;
        const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply_.get()));
        return length > 0 ? std::vector<std::uint32_t>(values, values + length) : std::vector<std::uint32_t>{};
    }

private:
    XcbPtr<xcb_get_property_reply_t> reply_;
};

xcb_get_property_cookie_t Read(xcb_connection_t* conn, xcb_window_t window, xcb_atom_t property, std::uint32_t longs)
{
    return xcb_get_property(conn, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, longs);
}

bool IsText(const Property& p, xcb_atom_t utf8)
{
    return p.Is(XCB_ATOM_STRING, 8) || (utf8 != XCB_ATOM_NONE && p.Is(utf8, 8));
}

// WM_CLASS holds "instance\0class\0"; anything without the separator has no class.
bool ClassOf(const Property& wmClass, xcb_atom_t utf8, std::string& cls)
{
    if (!IsText(wmClass, utf8) || wmClass.Truncated())
        return false;
    const std::string_view value = wmClass.Bytes();
    const std::size_t separator = value.find('\0');
    if (separator == std::string_view::npos)
        return false;
    std::string_view part = value.substr(separator + 1);
    cls.assign(part.substr(0, part.find('\0')));
    return true;
}

xcb_client_message_event_t ClientMessage(xcb_window_t window, xcb_atom_t type, std::uint32_t d0, std::uint32_t d1,
                                         std::uint32_t d2 = 0)
{
    xcb_client_message_event_t event;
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

// Only a list of the proper type counts: anyone may write the root's properties.
std::vector<xcb_window_t> ListedWindows(const Property& clients)
{
    std::vector<xcb_window_t> listed;
    if (clients.Is(XCB_ATOM_WINDOW, 32))
        for (std::uint32_t w : clients.Longs())
            if (w != XCB_WINDOW_NONE)
                listed.push_back(w);
    return listed;
}

// The root's children in stacking order, and the window manager's client
// list. Both are asked for before either is waited on: one round trip.
struct RootWindows {
    std::uint32_t treeSequence = 0;
    std::vector<xcb_window_t> children;
    std::vector<xcb_window_t> listed;
};

RootWindows ReadRootWindows(xcb_connection_t* conn, xcb_window_t root, xcb_atom_t clientList,
                            std::uint32_t maxListEntries)
{
    RootWindows result;
    const auto treeCookie = xcb_query_tree(conn, root);
    const auto listCookie = Read(conn, root, clientList, maxListEntries);
    result.treeSequence = treeCookie.sequence;
    xcb_generic_error_t* error = nullptr;
    XcbPtr<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(conn, treeCookie, &error));
    std::free(error);
    if (tree) {
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        result.children.assign(children, children + xcb_query_tree_children_length(tree.get()));
    }
    result.listed = ListedWindows(Property(conn, listCookie));
    return result;
}

bool ToWindow(WindowHandle handle, xcb_window_t& window)
{
    if (handle == 0 || handle > 0xFFFFFFFFu)
        return false;
    window = static_cast<xcb_window_t>(handle);
    return true;
}

} // namespace

XcbCompanionMessaging::XcbCompanionMessaging(xcb_connection_t* conn, int screenNumber, const std::string& appTitle) : conn_(conn)
{
    if (!Usable())
        throw std::runtime_error("No usable X connection for the link window");
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    for (int i = 0; it.rem > 0 && i < screenNumber; ++i)
        xcb_screen_next(&it);
    if (screenNumber < 0 || it.rem <= 0)
        throw std::runtime_error("X screen " + std::to_string(screenNumber) + " does not exist");
    root_ = it.data->root;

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
    const auto created = xcb_create_window_checked(conn_, 0, window, root_, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                                                   XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT, &overrideRedirect);
    if (!Succeeded(conn_, created))
        throw std::runtime_error("Cannot create the link window");
    linkWindow_ = window;

    std::string wmClass = appTitle;
    wmClass.push_back('\0');
    wmClass += "TApplication";
    wmClass.push_back('\0');
    SetText(conn_, linkWindow_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, wmClass);
    SetText(conn_, linkWindow_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, appTitle);
    if (atoms_.netWmName != XCB_ATOM_NONE && atoms_.utf8String != XCB_ATOM_NONE)
        SetText(conn_, linkWindow_, atoms_.netWmName, atoms_.utf8String, appTitle);
    xcb_flush(conn_);
}

XcbCompanionMessaging::~XcbCompanionMessaging()
{
    if (flushPending_ && Usable())
        xcb_flush(conn_);
    if (Usable() && rootMaskAdded_ != 0) {
        XcbPtr<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, root_), nullptr));
        if (attributes) {
            const std::uint32_t mask = attributes->your_event_mask & ~rootMaskAdded_;
            Succeeded(conn_, xcb_change_window_attributes_checked(conn_, root_, XCB_CW_EVENT_MASK, &mask));
        }
    }
    if (Usable() && linkWindow_ != XCB_WINDOW_NONE) {
        Succeeded(conn_, xcb_destroy_window_checked(conn_, linkWindow_));
        xcb_flush(conn_);
    }
}

bool XcbCompanionMessaging::Usable() const { return conn_ && xcb_connection_has_error(conn_) == 0; }

MessageId XcbCompanionMessaging::RegisterWindowMessage(const std::string& name)
{
    if (!Usable() || name.empty() || name.size() > 0xFFFF)
        return 0;
    const MessageId id = Intern(conn_, InternRequest(conn_, name));
    if (id != 0)
        registered_.insert(id);
    return id;
}

std::vector<xcb_window_t> XcbCompanionMessaging::TopLevelWindows()
{
    std::vector<xcb_window_t> windows;
    if (!Usable())
        return windows;
    const RootWindows root = ReadRootWindows(conn_, root_, atoms_.netClientList, kMaxClientListEntries);
    std::unordered_set<xcb_window_t> seen;
    for (const auto* list : {&root.children, &root.listed})
        for (xcb_window_t w : *list)
            if (w != XCB_WINDOW_NONE && seen.insert(w).second)
                windows.push_back(w);
    return windows;
}

bool XcbCompanionMessaging::Send(xcb_window_t window, MessageId message, std::uint32_t wParam, std::int32_t lParam)
{
    const auto event = ClientMessage(window, message, wParam, static_cast<std::uint32_t>(lParam));
    const auto cookie =
        xcb_send_event_checked(conn_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    return Succeeded(conn_, cookie);
}

void XcbCompanionMessaging::PostToAll(MessageId message, std::uint32_t wParam, std::int32_t lParam)
{
    const auto windows = TopLevelWindows();
    if (!Usable())
        return;
    // Queue every send before checking any, so a long window list costs one
    // round trip; windows that vanished meanwhile just report BadWindow.
    std::vector<xcb_void_cookie_t> cookies;
    cookies.reserve(windows.size());
    for (xcb_window_t w : windows) {
        const auto event = ClientMessage(w, message, wParam, static_cast<std::uint32_t>(lParam));
        cookies.push_back(
            xcb_send_event_checked(conn_, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event)));
    }
    xcb_flush(conn_);
    for (const auto& cookie : cookies)
        Succeeded(conn_, cookie);
}

bool XcbCompanionMessaging::SelectRootEvents()
{
    xcb_generic_error_t* error = nullptr;
    XcbPtr<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, root_), &error));
    std::free(error);
    if (!attributes)
        return false;
    // The connection may be the toolkit's, with its own mask on the root:
    // add to it, and remember what was added to take it back later.
    const std::uint32_t mask = attributes->your_event_mask | kRootEvents;
    if (mask != attributes->your_event_mask &&
        !Succeeded(conn_, xcb_change_window_attributes_checked(conn_, root_, XCB_CW_EVENT_MASK, &mask)))
        return false;
    rootMaskAdded_ = kRootEvents & ~attributes->your_event_mask;
    rootSelected_ = true;
    return true;
}

void XcbCompanionMessaging::Rebuild()
{
    entries_.clear();
    stack_.clear();
    listed_.clear();
    orderDirty_ = true;
    anyStale_ = false;
    readAt_ = std::chrono::steady_clock::now();
    // Selecting first: whatever changes after the reads below is reported.
    if (!rootSelected_ && !SelectRootEvents()) {
        built_ = false;
        return;
    }
    built_ = true;
    rebuildNeeded_ = false;
    listChanged_ = false;

    const RootWindows root = ReadRootWindows(conn_, root_, atoms_.netClientList, kMaxClientListEntries);
    snapshotSequence_ = root.treeSequence;
    listSequence_ = root.treeSequence;
    for (xcb_window_t w : root.children) {
        Entry& entry = entries_[w];
        if (!entry.rootChild) {
            entry.rootChild = true;
            stack_.push_back(w);
        }
    }
    TakeClientList(root.listed);
    for (const auto& [window, entry] : entries_)
        std::erase(gone_, window);
    anyStale_ = !entries_.empty();
    Refresh();
}

bool XcbCompanionMessaging::RereadDue() const { return std::chrono::steady_clock::now() - readAt_ >= missRecheck_; }

// The windows the list names, in its order, become the listed ones; those it
// no longer names and that are not children of the root leave the index.
// Names the server already said were no window are not looked for again while
// the list keeps them: rewriting it unchanged costs a hostile client more than
// it costs us.
void XcbCompanionMessaging::TakeClientList(const std::vector<xcb_window_t>& listed)
{
    for (xcb_window_t w : listed_)
        if (const auto it = entries_.find(w); it != entries_.end())
            it->second.listed = false;
    listed_.clear();
    std::unordered_set<xcb_window_t> stillAbsent;
    for (xcb_window_t w : listed) {
        if (absent_.count(w) != 0 && entries_.count(w) == 0) {
            stillAbsent.insert(w);
            continue;
        }
        Entry& entry = entries_[w];
        if (entry.listed)
            continue;
        entry.listed = true;
        listed_.push_back(w);
        anyStale_ = anyStale_ || entry.stale || entry.needsSelect;
    }
    absent_ = std::move(stillAbsent);
    std::erase_if(entries_, [](const auto& item) { return !item.second.rootChild && !item.second.listed; });
    orderDirty_ = true;
}

// A window manager rewrites the list whenever it takes on or lets go of a
// window: the names of the windows already known stay as they are.
void XcbCompanionMessaging::ReadClientList()
{
    listChanged_ = false;
    const auto cookie = Read(conn_, root_, atoms_.netClientList, kMaxClientListEntries);
    listSequence_ = cookie.sequence;
    TakeClientList(ListedWindows(Property(conn_, cookie)));
}

void XcbCompanionMessaging::Refresh()
{
    anyStale_ = false;
    std::vector<xcb_window_t> selecting;
    std::vector<xcb_window_t> reading;
    for (const auto& [window, entry] : entries_) {
        if (entry.needsSelect)
            selecting.push_back(window);
        if (entry.needsSelect || entry.stale)
            reading.push_back(window);
    }
    if (reading.empty())
        return;

    std::vector<xcb_get_window_attributes_cookie_t> attributeCookies;
    attributeCookies.reserve(selecting.size());
    for (xcb_window_t w : selecting)
        attributeCookies.push_back(xcb_get_window_attributes(conn_, w));
    std::vector<xcb_void_cookie_t> selections;
    std::vector<xcb_window_t> vanished;
    for (std::size_t i = 0; i < selecting.size(); ++i) {
        xcb_generic_error_t* error = nullptr;
        XcbPtr<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(conn_, attributeCookies[i], &error));
        std::free(error);
        if (!attributes) {
            vanished.push_back(selecting[i]);
            continue;
        }
        entries_[selecting[i]].needsSelect = false;
        // Again added to, never replaced: it may be one of the toolkit's windows.
        if (!(attributes->your_event_mask & XCB_EVENT_MASK_PROPERTY_CHANGE)) {
            const std::uint32_t mask = attributes->your_event_mask | XCB_EVENT_MASK_PROPERTY_CHANGE;
            selections.push_back(xcb_change_window_attributes_checked(conn_, selecting[i], XCB_CW_EVENT_MASK, &mask));
        }
    }

    ForgetVanished(vanished);
    vanished.clear();

    // Read after selecting, so a change in between is reported, not lost.
    struct Pending {
        xcb_window_t window;
        xcb_get_property_cookie_t wmClass, netWmName, wmName;
    };
    std::vector<Pending> pending;
    pending.reserve(reading.size());
    for (xcb_window_t w : reading) {
        if (entries_.count(w) == 0)
            continue;
        pending.push_back({w, Read(conn_, w, XCB_ATOM_WM_CLASS, LongsFor(kMaxClassBytes)),
                           Read(conn_, w, atoms_.netWmName, LongsFor(kMaxTitleBytes)),
                           Read(conn_, w, XCB_ATOM_WM_NAME, LongsFor(kMaxTitleBytes))});
    }
    for (const Pending& p : pending) {
        const Property wmClass(conn_, p.wmClass);
        const Property netWmName(conn_, p.netWmName);
        const Property wmName(conn_, p.wmName);
        if (!wmClass.Answered() && !wmName.Answered()) {
            vanished.push_back(p.window);
            continue;
        }
        Entry& entry = entries_[p.window];
        entry.stale = false;
        entry.hasClass = ClassOf(wmClass, atoms_.utf8String, entry.windowClass);
        const Property* name = nullptr;
        if (atoms_.utf8String != XCB_ATOM_NONE && netWmName.Is(atoms_.utf8String, 8))
            name = &netWmName;
        else if (IsText(wmName, atoms_.utf8String))
            name = &wmName;
        entry.hasTitle = name != nullptr;
        entry.titleUnreadable = name && name->Truncated();
        entry.title.assign(name && !entry.titleUnreadable ? name->Bytes() : std::string_view{});
    }
    ForgetVanished(vanished);
    for (const auto& cookie : selections)
        Succeeded(conn_, cookie);
}

WindowHandle XcbCompanionMessaging::Scan(const std::string& windowClass, const std::string& title)
{
    if (orderDirty_) {
        order_.clear();
        for (xcb_window_t w : stack_)
            order_.emplace_back(w, &entries_.at(w));
        for (xcb_window_t w : listed_) {
            const Entry& entry = entries_.at(w);
            if (!entry.rootChild)
                order_.emplace_back(w, &entry);
        }
        orderDirty_ = false;
    }
    for (const auto& [window, entry] : order_) {
        if (!entry->hasClass || entry->windowClass != windowClass)
            continue;
        const bool titleMatches = entry->hasTitle ? !entry->titleUnreadable && entry->title == title : title.empty();
        if (titleMatches)
            return window;
    }
    return 0;
}

WindowHandle XcbCompanionMessaging::FindWindow(const std::string& windowClass, const std::string& title)
{
    if (!Usable())
        return 0;
    // Every call may come with a forwarded key press: what it asks of the
    // server must not grow with what other clients do between two calls.
    if (!built_ || (rebuildNeeded_ && RereadDue())) {
        Rebuild();
    } else {
        if (listChanged_)
            ReadClientList();
        if (anyStale_)
            Refresh();
    }
    if (!Usable())
        return 0;
    WindowHandle found = Scan(windowClass, title);
    if (found == 0 && RereadDue()) {
        Rebuild();
        found = Usable() ? Scan(windowClass, title) : 0;
    }
    return found;
}

void XcbCompanionMessaging::Forget(xcb_window_t window, bool gone)
{
    const auto it = entries_.find(window);
    if (it != entries_.end()) {
        if (it->second.rootChild)
            std::erase(stack_, window);
        if (it->second.listed)
            std::erase(listed_, window);
        entries_.erase(it);
        orderDirty_ = true;
    }
    if (gone)
        RememberGone(window);
}

// Many at once: one pass over the stacking order and the list, not one for
// each window (a client list may name a thousand windows that do not exist).
void XcbCompanionMessaging::ForgetVanished(const std::vector<xcb_window_t>& windows)
{
    if (windows.empty())
        return;
    for (xcb_window_t w : windows) {
        if (const auto it = entries_.find(w); it != entries_.end()) {
            if (it->second.listed)
                absent_.insert(w);
            entries_.erase(it);
        }
        RememberGone(w);
    }
    const auto unknown = [this](xcb_window_t w) { return entries_.count(w) == 0; };
    std::erase_if(stack_, unknown);
    std::erase_if(listed_, unknown);
    orderDirty_ = true;
}

void XcbCompanionMessaging::RememberGone(xcb_window_t window)
{
    if (KnownGone(window))
        return;
    if (gone_.size() >= kMaxGoneRemembered)
        gone_.erase(gone_.begin());
    gone_.push_back(window);
}

bool XcbCompanionMessaging::KnownGone(xcb_window_t window) const
{
    return std::find(gone_.begin(), gone_.end(), window) != gone_.end();
}

void XcbCompanionMessaging::BecameRootChild(xcb_window_t window)
{
    Entry& entry = entries_[window];
    if (entry.rootChild) {
        // Already one by our account: the index went wrong somewhere.
        rebuildNeeded_ = true;
        return;
    }
    entry.rootChild = true;
    absent_.erase(window);
    // A new window, or one brought back, goes on top of its siblings.
    stack_.push_back(window);
    anyStale_ = anyStale_ || entry.stale || entry.needsSelect;
    std::erase(gone_, window);
    orderDirty_ = true;
}

void XcbCompanionMessaging::Restack(xcb_window_t window, xcb_window_t sibling)
{
    auto it = std::find(stack_.begin(), stack_.end(), window);
    if (it == stack_.end()) {
        rebuildNeeded_ = true;
        return;
    }
    if (sibling == XCB_WINDOW_NONE) {
        if (it != stack_.begin()) {
            stack_.erase(it);
            stack_.insert(stack_.begin(), window);
            orderDirty_ = true;
        }
        return;
    }
    auto below = std::find(stack_.begin(), stack_.end(), sibling);
    if (below == stack_.end()) {
        rebuildNeeded_ = true;
        return;
    }
    if (below + 1 == it)
        return;
    stack_.erase(it);
    below = std::find(stack_.begin(), stack_.end(), sibling);
    stack_.insert(below + 1, window);
    orderDirty_ = true;
}

// The last read of the server already shows what such an event reports.
bool XcbCompanionMessaging::FromBeforeSnapshot(std::uint32_t sequence) const
{
    return SequenceBefore(sequence, snapshotSequence_);
}

bool XcbCompanionMessaging::PostMessage(WindowHandle window, MessageId message, std::uint32_t wParam, std::int32_t lParam)
{
    xcb_window_t target;
    if (!Usable() || !ToWindow(window, target))
        return false;
    if (built_) {
        if (entries_.count(target) != 0) {
            // A live top-level window by the index: no need to wait for the
            // server's word. If it vanished meanwhile, HandleEvent takes the
            // error so that nobody reports it.
            const auto event = ClientMessage(target, message, wParam, static_cast<std::uint32_t>(lParam));
            const auto cookie =
                xcb_send_event(conn_, 0, target, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
            auto sends = std::find_if(unchecked_.begin(), unchecked_.end(),
                                      [&](const UncheckedSends& u) { return u.window == target; });
            if (sends != unchecked_.end()) {
                sends->last = cookie.sequence;
            } else {
                if (unchecked_.size() >= kMaxUncheckedTargets)
                    unchecked_.erase(unchecked_.begin());
                unchecked_.push_back({target, cookie.sequence, cookie.sequence});
            }
            FlushSoon();
            return true;
        }
        if (KnownGone(target))
            return false;
    }
    return Send(target, message, wParam, lParam);
}

void XcbCompanionMessaging::FlushSoon()
{
    if (!flushScheduler_) {
        xcb_flush(conn_);
        return;
    }
    if (flushPending_)
        return;
    flushPending_ = true;
    flushScheduler_([this, alive = std::weak_ptr<const bool>(alive_)] {
        if (alive.expired())
            return;
        flushPending_ = false;
        if (Usable())
            xcb_flush(conn_);
    });
}

bool XcbCompanionMessaging::WindowManagerRunning()
{
    if (atoms_.netSupportingWmCheck == XCB_ATOM_NONE)
        return false;
    const Property onRoot(conn_, Read(conn_, root_, atoms_.netSupportingWmCheck, 1));
    if (!onRoot.Is(XCB_ATOM_WINDOW, 32) || onRoot.Longs().empty())
        return false;
    // A manager that died leaves the root's property behind; its check window
    // naming itself is what shows it still runs.
    const xcb_window_t check = onRoot.Longs().front();
    const Property onCheck(conn_, Read(conn_, check, atoms_.netSupportingWmCheck, 1));
    return onCheck.Is(XCB_ATOM_WINDOW, 32) && !onCheck.Longs().empty() && onCheck.Longs().front() == check;
}

void XcbCompanionMessaging::SetForegroundWindow(WindowHandle window)
{
    xcb_window_t target;
    if (!Usable() || !ToWindow(window, target))
        return;
    if (WindowManagerRunning()) {
        constexpr std::uint32_t kSourcePager = 2;
        const auto event = ClientMessage(target, atoms_.netActiveWindow, kSourcePager, XCB_CURRENT_TIME);
        Succeeded(conn_,
                  xcb_send_event_checked(conn_, 0, root_,
                                         XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                                         reinterpret_cast<const char*>(&event)));
        return;
    }
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    const auto raised = xcb_configure_window_checked(conn_, target, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    // Focusing an unmapped window is a BadMatch; like any other refusal here it
    // leaves things as they were.
    const auto focused = xcb_set_input_focus_checked(conn_, XCB_INPUT_FOCUS_POINTER_ROOT, target, XCB_CURRENT_TIME);
    xcb_flush(conn_);
    Succeeded(conn_, raised);
    Succeeded(conn_, focused);
}

void XcbCompanionMessaging::SetAppMessageHook(Hook hook) { hook_ = std::move(hook); }

bool XcbCompanionMessaging::HandleEvent(const xcb_generic_event_t* event)
{
    if (!event)
        return false;
    if (event->response_type == 0)
        return HandleError(reinterpret_cast<const xcb_generic_error_t*>(event));
    // Every send before this event was answered by now: no error can follow.
    std::erase_if(unchecked_, [&](const UncheckedSends& u) { return SequenceBefore(u.last, event->full_sequence); });

    switch (event->response_type & 0x7F) {
    case XCB_CLIENT_MESSAGE: {
        const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event);
        if (message->window != linkWindow_ || linkWindow_ == XCB_WINDOW_NONE || message->format != 32)
            return false;
        if (hook_)
            hook_(message->type, message->data.data32[0], static_cast<std::int32_t>(message->data.data32[1]));
        return true;
    }
    case XCB_PROPERTY_NOTIFY:
        HandleProperty(reinterpret_cast<const xcb_property_notify_event_t*>(event), event->full_sequence);
        return false;
    case XCB_CREATE_NOTIFY:
    case XCB_DESTROY_NOTIFY:
    case XCB_REPARENT_NOTIFY:
    case XCB_CONFIGURE_NOTIFY:
    case XCB_CIRCULATE_NOTIFY:
    case XCB_MAP_NOTIFY:
    case XCB_UNMAP_NOTIFY:
    case XCB_GRAVITY_NOTIFY: return HandleStructure(event);
    default: return false;
    }
}

bool XcbCompanionMessaging::HandleStructure(const xcb_generic_event_t* event)
{
    const auto type = event->response_type & 0x7F;
    // These events all name the window they were reported on, then the one
    // they are about, in the same two places.
    static_assert(offsetof(xcb_create_notify_event_t, parent) == offsetof(xcb_configure_notify_event_t, event));
    static_assert(offsetof(xcb_create_notify_event_t, window) == offsetof(xcb_configure_notify_event_t, window));
    const auto* common = reinterpret_cast<const xcb_configure_notify_event_t*>(event);
    const xcb_window_t reportedOn = common->event;
    const xcb_window_t window = common->window;
    // Any client may send such an event to the root: only the server's own
    // tell what happened to the windows.
    const bool sent = (event->response_type & 0x80) != 0;

    // Reported on the root or, for the toolkit's own windows, on themselves.
    if (type == XCB_DESTROY_NOTIFY && !sent && entries_.count(window) != 0)
        Forget(window, true);

    const bool aboutRootChild = reportedOn == root_ && window != root_;
    if (!aboutRootChild)
        return false;
    if (built_ && !sent && !FromBeforeSnapshot(event->full_sequence)) {
        switch (type) {
        case XCB_CREATE_NOTIFY: BecameRootChild(window); break;
        case XCB_REPARENT_NOTIFY: {
            const auto* reparent = reinterpret_cast<const xcb_reparent_notify_event_t*>(event);
            if (reparent->parent == root_) {
                BecameRootChild(window);
            } else if (const auto it = entries_.find(window); it != entries_.end()) {
                // Gone below the top level, yet alive: perhaps into a frame,
                // where only the client list still names it.
                std::erase(stack_, window);
                orderDirty_ = true;
                if (it->second.listed)
                    it->second.rootChild = false;
                else
                    entries_.erase(it);
            }
            break;
        }
        case XCB_CONFIGURE_NOTIFY:
            Restack(window, reinterpret_cast<const xcb_configure_notify_event_t*>(event)->above_sibling);
            break;
        case XCB_CIRCULATE_NOTIFY: {
            const auto place = reinterpret_cast<const xcb_circulate_notify_event_t*>(event)->place;
            if (std::find(stack_.begin(), stack_.end(), window) == stack_.end()) {
                rebuildNeeded_ = true;
            } else if (place == XCB_PLACE_ON_TOP) {
                std::erase(stack_, window);
                stack_.push_back(window);
                orderDirty_ = true;
            } else {
                Restack(window, XCB_WINDOW_NONE);
            }
            break;
        }
        default: // mapping and gravity leave the index as it is
            break;
        }
    }
    // The toolkit asked for none of these unless it had selected them itself.
    return (rootMaskAdded_ & XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY) != 0;
}

void XcbCompanionMessaging::HandleProperty(const xcb_property_notify_event_t* event, std::uint32_t sequence)
{
    if (!built_ || FromBeforeSnapshot(sequence) || (event->response_type & 0x80) != 0)
        return;
    if (event->window == root_) {
        if (event->atom == atoms_.netClientList && atoms_.netClientList != XCB_ATOM_NONE &&
            !SequenceBefore(sequence, listSequence_))
            listChanged_ = true;
        return;
    }
    if (event->atom != XCB_ATOM_WM_CLASS && event->atom != XCB_ATOM_WM_NAME &&
        (event->atom != atoms_.netWmName || event->atom == XCB_ATOM_NONE))
        return;
    const auto it = entries_.find(event->window);
    if (it == entries_.end())
        return;
    it->second.stale = true;
    anyStale_ = true;
}

bool XcbCompanionMessaging::HandleError(const xcb_generic_error_t* error)
{
    std::erase_if(unchecked_, [&](const UncheckedSends& u) { return SequenceBefore(u.last, error->full_sequence); });
    if (error->error_code != XCB_WINDOW || error->major_code != XCB_SEND_EVENT)
        return false;
    const auto it = std::find_if(unchecked_.begin(), unchecked_.end(), [&](const UncheckedSends& u) {
        return u.window == error->resource_id && !SequenceBefore(error->full_sequence, u.first);
    });
    if (it == unchecked_.end())
        return false;
    Forget(it->window, true);
    return true;
}

bool XcbCompanionMessaging::IsLinkMessageCopy(const xcb_generic_event_t* event) const
{
    if (!event || (event->response_type & 0x7F) != XCB_CLIENT_MESSAGE)
        return false;
    const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event);
    return message->window != linkWindow_ && message->format == 32 && registered_.count(message->type) > 0;
}

void XcbCompanionMessaging::DispatchPending()
{
    while (Usable()) {
        XcbPtr<xcb_generic_event_t> event(xcb_poll_for_event(conn_));
        if (!event)
            break;
        HandleEvent(event.get());
    }
}

int XcbCompanionMessaging::FileDescriptor() const { return Usable() ? xcb_get_file_descriptor(conn_) : -1; }

} // namespace platform::x11
