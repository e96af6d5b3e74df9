/*
 * Lets a test act as a separate X client that creates windows, writes their properties and
 * exchanges client messages through plain xcb calls. Callers check Ok() first, since the root
 * window comes from the screen found while connecting. The calls that change something on the
 * server end in a round trip, so their effect is in place before another connection is asked about
 * it. A guard takes root properties away again through the same connection.
 */
#pragma once
// Raw X helpers for the link tests: a bare connection plays the windows of
// other programs, including badly behaved ones.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace xtest {

class Connection {
public:
    Connection()
    {
        // xcb_connect reports failure through the connection's error state, not a null pointer. On
        // failure screen_ stays null, which Ok() tests.
        conn_ = xcb_connect(nullptr, &screenNumber_);
        if (xcb_connection_has_error(conn_))
            return;
        // The setup data lists the screens one after another, so the wanted one is reached by
        // stepping screenNumber_ times.
        auto it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
        for (int i = 0; i < screenNumber_; ++i)
            xcb_screen_next(&it);
        screen_ = it.data;
    }
    // Disconnecting also makes the server destroy the windows this connection created.
    ~Connection() { xcb_disconnect(conn_); }
    // A copy would disconnect the same connection twice.
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool Ok() const { return screen_ != nullptr && xcb_connection_has_error(conn_) == 0; }
    xcb_connection_t* get() const { return conn_; }
    int ScreenNumber() const { return screenNumber_; }
    xcb_window_t Root() const { return screen_->root; }

    // The 0 asks the server to create the atom if it does not exist yet.
    xcb_atom_t Atom(std::string_view name)
    {
        auto cookie = xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(name.size()), name.data());
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
            xcb_intern_atom_reply(conn_, cookie, nullptr), &std::free);
        return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    }

    // XCB_WINDOW_NONE is 0 and selects the root as parent.
    xcb_window_t Window(xcb_window_t parent = XCB_WINDOW_NONE, bool map = false)
    {
        const xcb_window_t w = xcb_generate_id(conn_);
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, w, parent ? parent : Root(), 0, 0, 10, 10, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
        if (map)
            xcb_map_window(conn_, w);
        Sync();
        return w;
    }

    // `units` counts elements of `format` bits, not bytes: three window ids at format 32 are 3
    // units, though they take 12 bytes.
    void SetProperty(xcb_window_t w, xcb_atom_t property, xcb_atom_t type, std::uint8_t format, const void* data,
                     std::uint32_t units)
    {
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, property, type, format, units, data);
        Sync();
    }
    // The length comes from the view, so zero bytes inside the text, as WM_CLASS needs, are kept.
    void SetText(xcb_window_t w, xcb_atom_t property, xcb_atom_t type, std::string_view text)
    {
        SetProperty(w, property, type, 8, text.data(), static_cast<std::uint32_t>(text.size()));
    }
    void SetWindows(xcb_window_t w, xcb_atom_t property, const std::vector<xcb_window_t>& windows)
    {
        SetProperty(w, property, XCB_ATOM_WINDOW, 32, windows.data(), static_cast<std::uint32_t>(windows.size()));
    }
    void DeleteProperty(xcb_window_t w, xcb_atom_t property)
    {
        xcb_delete_property(conn_, w, property);
        Sync();
    }

    // A round trip: every event the server generated for this connection
    // before it is then in the connection's queue.
    void Sync() { std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

    // Queued client messages, after a round trip.
    std::vector<xcb_client_message_event_t> ClientMessages()
    {
        // Empties the whole queue: events of other kinds are thrown away.
        Sync();
        std::vector<xcb_client_message_event_t> out;
        while (xcb_generic_event_t* e = xcb_poll_for_event(conn_)) {
            // The top bit marks events sent by a client, so it is masked off before comparing.
            if ((e->response_type & 0x7F) == XCB_CLIENT_MESSAGE)
                out.push_back(*reinterpret_cast<xcb_client_message_event_t*>(e));
            std::free(e);
        }
        return out;
    }

    void SendClientMessage(xcb_window_t target, xcb_atom_t type, std::uint8_t format, std::uint32_t d0,
                           std::uint32_t d1)
    {
        xcb_client_message_event_t event;
        std::memset(&event, 0, sizeof event);
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = format;
        event.window = target;
        event.type = type;
        event.data.data32[0] = d0;
        event.data.data32[1] = d1;
        // With an empty event mask the server delivers the event to the client that created the
        // target window.
        xcb_send_event(conn_, 0, target, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
        Sync();
    }

private:
    xcb_connection_t* conn_ = nullptr;
    int screenNumber_ = 0;
    xcb_screen_t* screen_ = nullptr;
};

// Removes a root property when the test ends: every test shares one server.
class RootPropertyGuard {
public:
    // Keeps a reference, so the connection must outlive the guard.
    RootPropertyGuard(Connection& c, xcb_atom_t property) : c_(c), property_(property) {}
    ~RootPropertyGuard() { c_.DeleteProperty(c_.Root(), property_); }

private:
    Connection& c_;
    xcb_atom_t property_;
};

} // namespace xtest
