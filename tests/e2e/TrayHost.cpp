// tray-host: a notification area for the tests, as small as the desktop's
// protocol allows. It takes the _NET_SYSTEM_TRAY_S<screen> selection, tells
// the clients on the root window that a tray manager is there (MANAGER), and
// embeds each icon that asks to be docked into a strip at the top right of
// the screen, printing "dock <window>" on standard output. It runs until it
// is killed; "ready" on standard error says it owns the selection.
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr std::uint32_t kRequestDock = 0; // SYSTEM_TRAY_REQUEST_DOCK
constexpr std::uint32_t kEmbeddedNotify = 0; // XEMBED_EMBEDDED_NOTIFY
constexpr int kIconSide = 22;
// With 22 pixel icons set 24 apart from x = 2, five fit: the fifth starts at 98 and ends at 120.
constexpr int kStripWidth = 120;

// Creates the atom if the server doesn't have it yet, waiting for the reply on each call. A failed
// request gives XCB_ATOM_NONE.
xcb_atom_t Atom(xcb_connection_t* conn, const std::string& name)
{
    const auto cookie = xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(name.size()), name.c_str());
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(xcb_intern_atom_reply(conn, cookie, nullptr),
                                                                         &std::free);
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// Fills four of the five 32-bit data words; the fifth stays zero from the value initialisation.
// The meaning of d0 to d3 depends on `type`, so each caller orders them by its own protocol.
xcb_client_message_event_t Message(xcb_window_t window, xcb_atom_t type, std::uint32_t d0, std::uint32_t d1,
                                   std::uint32_t d2, std::uint32_t d3)
{
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = type;
    event.data.data32[0] = d0;
    event.data.data32[1] = d1;
    event.data.data32[2] = d2;
    event.data.data32[3] = d3;
    return event;
}

} // namespace

int main()
{
    int screenNumber = 0;
    xcb_connection_t* conn = xcb_connect(nullptr, &screenNumber);
    // xcb_connect hands back a connection object even on failure, so the error has to be asked
    // for.
    if (xcb_connection_has_error(conn)) {
        std::fprintf(stderr, "tray-host: no X server\n");
        return 1;
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    for (int i = 0; i < screenNumber; ++i)
        xcb_screen_next(&it);
    const xcb_screen_t* screen = it.data;

    const xcb_atom_t selection = Atom(conn, "_NET_SYSTEM_TRAY_S" + std::to_string(screenNumber));
    const xcb_atom_t opcode = Atom(conn, "_NET_SYSTEM_TRAY_OPCODE");
    const xcb_atom_t orientation = Atom(conn, "_NET_SYSTEM_TRAY_ORIENTATION");
    const xcb_atom_t manager = Atom(conn, "MANAGER");
    const xcb_atom_t xembed = Atom(conn, "_XEMBED");

    // A visible strip, so that a screenshot shows what was docked.
    const xcb_window_t strip = xcb_generate_id(conn);
    // The values must follow the order of their mask bits, lowest first: back pixel,
    // override-redirect, event mask. Override-redirect keeps a window manager from moving or
    // framing the strip.
    const std::uint32_t values[] = {0x303030u, 1u, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY};
    xcb_create_window(conn, XCB_COPY_FROM_PARENT, strip, screen->root, screen->width_in_pixels - kStripWidth, 0,
                      kStripWidth, kIconSide + 4, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    const std::uint32_t horizontal = 0;
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, strip, orientation, XCB_ATOM_CARDINAL, 32, 1, &horizontal);
    xcb_map_window(conn, strip);

    // Setting the owner brings no reply, so the owner is read back. Clients send their dock
    // requests to the window that owns the selection, which is why the strip must be it before
    // anything is announced.
    xcb_set_selection_owner(conn, strip, selection, XCB_CURRENT_TIME);
    std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> owner(
        xcb_get_selection_owner_reply(conn, xcb_get_selection_owner(conn, selection), nullptr), &std::free);
    if (!owner || owner->owner != strip) {
        std::fprintf(stderr, "tray-host: another tray owns the selection\n");
        return 1;
    }
    const auto announce = Message(screen->root, manager, XCB_CURRENT_TIME, selection, strip, 0);
    xcb_send_event(conn, 0, screen->root, XCB_EVENT_MASK_STRUCTURE_NOTIFY, reinterpret_cast<const char*>(&announce));
    // xcb buffers requests, so the announcement has to be flushed before "ready" tells a waiting
    // test to go on.
    xcb_flush(conn);
    std::fprintf(stderr, "ready\n");
    std::fflush(stderr);

    int docked = 0;
    // The wait returns null once the connection breaks, which ends the loop. Each event is
    // allocated by xcb and freed at the bottom.
    while (xcb_generic_event_t* event = xcb_wait_for_event(conn)) {
        // Events sent by another client carry the top bit: a client message, 33, arrives as 161,
        // and 161 & 0x7f is 33 again.
        if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
            const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event);
            // Word 0 is a timestamp, word 1 the request and word 2 the icon's window; other
            // requests are ignored.
            if (message->type == opcode && message->format == 32 && message->data.data32[1] == kRequestDock) {
                const xcb_window_t icon = message->data.data32[2];
                xcb_reparent_window(conn, icon, strip, static_cast<std::int16_t>(2 + docked * (kIconSide + 2)), 2);
                const std::uint32_t size[] = {kIconSide, kIconSide};
                xcb_configure_window(conn, icon, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
                xcb_map_window(conn, icon);
                // The strip goes in the fourth word as the embedder; the zero fifth word is the
                // XEMBED version.
                const auto notify = Message(icon, xembed, XCB_CURRENT_TIME, kEmbeddedNotify, 0, strip);
                xcb_send_event(conn, 0, icon, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
                xcb_flush(conn);
                ++docked;
                std::printf("dock %u\n", icon);
                // Standard output is fully buffered on a pipe, so without this a test waiting for
                // the "dock" line would not see it in time.
                std::fflush(stdout);
            }
        }
        std::free(event);
    }
    return 0;
}
