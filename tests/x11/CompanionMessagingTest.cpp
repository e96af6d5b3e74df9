/*
 * Runs two XcbCompanionMessaging objects, "Alpha" and "Bravo", against a real X server and checks
 * how they find windows, post messages and bring windows to the front. Each has its own
 * connection, as two separate programs would, and a third connection plays foreign windows and
 * reads back the server's state. Messages travel through the server into a connection's event
 * queue, and the hooks set in SetUp record them in seenA and seenB. A test therefore has to drain
 * the receiving queue, with Deliver or HandleQueued, before it looks at those lists.
 */
#include "platform/linux/x11/XcbCompanionMessaging.h"
#include "XTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using platform::MessageId;
using platform::x11::XcbCompanionMessaging;

namespace {

const std::string kLinkName = "ZUV - link test message";

struct Received {
    MessageId message;
    std::uint32_t wParam;
    std::int32_t lParam;
    bool operator==(const Received&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it when a comparison fails, in place
// of a dump of raw bytes.
void PrintTo(const Received& r, std::ostream* os)
{
    *os << "{" << r.message << ", " << r.wParam << ", " << r.lParam << "}";
}

// Two programs, each with its own connection and link window, and a bare
// connection for everybody else's windows.
class LinkTest : public ::testing::Test {
protected:
    // A failed assertion here is fatal, so GoogleTest skips the test body and the pointers left
    // null are not used.
    void SetUp() override
    {
        ASSERT_TRUE(ca.Ok() && cb.Ok() && raw.Ok()) << "no X display to connect to (run under xvfb-run -s -noreset)";
        a = std::make_unique<XcbCompanionMessaging>(ca.get(), ca.ScreenNumber(), "Alpha");
        b = std::make_unique<XcbCompanionMessaging>(cb.get(), cb.ScreenNumber(), "Bravo");
        // Only Alpha registers the name here; tests that need Bravo to know it register it there
        // themselves.
        link = a->RegisterWindowMessage(kLinkName);
        a->SetAppMessageHook([this](MessageId m, std::uint32_t w, std::int32_t l) { seenA.push_back({m, w, l}); });
        b->SetAppMessageHook([this](MessageId m, std::uint32_t w, std::int32_t l) { seenB.push_back({m, w, l}); });
    }

    // Everything sent before this call has reached the program's hook.
    static void Deliver(xtest::Connection& c, XcbCompanionMessaging& m)
    {
        c.Sync();
        m.DispatchPending();
    }

    // Feeds the queued events by hand; returns how many the object took.
    static int HandleQueued(xtest::Connection& c, XcbCompanionMessaging& m, int* clientMessages = nullptr,
                            int* errors = nullptr)
    {
        c.Sync();
        int handled = 0;
        while (xcb_generic_event_t* e = xcb_poll_for_event(c.get())) {
            // The top bit of response_type marks an event sent by another client. Without the mask
            // a client message (33) would read as 161 and not be counted.
            if (clientMessages && (e->response_type & 0x7F) == XCB_CLIENT_MESSAGE)
                ++*clientMessages;
            // XCB delivers an error that no request collected as an event of type 0.
            if (errors && e->response_type == 0)
                ++*errors;
            handled += m.HandleEvent(e) ? 1 : 0;
            // The event stays the caller's: HandleEvent only looks at it, and XCB allocates it
            // with malloc.
            std::free(e);
        }
        return handled;
    }

    // Asks over the third connection, so the queues of the two programs stay as they are. No reply
    // counts as no focus.
    xcb_window_t Focus()
    {
        auto* reply = xcb_get_input_focus_reply(raw.get(), xcb_get_input_focus(raw.get()), nullptr);
        const xcb_window_t focus = reply ? reply->focus : xcb_window_t{XCB_WINDOW_NONE};
        std::free(reply);
        return focus;
    }

    // The server lists children from bottom to top, so the last one is the topmost window.
    std::vector<xcb_window_t> RootChildren()
    {
        std::vector<xcb_window_t> out;
        auto* reply = xcb_query_tree_reply(raw.get(), xcb_query_tree(raw.get(), raw.Root()), nullptr);
        if (reply) {
            // The children lie inside the reply's own memory and must be copied before it is
            // freed.
            const xcb_window_t* children = xcb_query_tree_children(reply);
            out.assign(children, children + xcb_query_tree_children_length(reply));
            std::free(reply);
        }
        return out;
    }

    // A window of another program that calls itself "TApplication" / title.
    xcb_window_t Companion(const std::string& title, xcb_window_t parent = XCB_WINDOW_NONE)
    {
        const xcb_window_t w = raw.Window(parent);
        // WM_CLASS holds two strings, instance and class, each closed by a NUL: 1 + 1 + 12 + 1 =
        // 15 bytes. The length is given because a plain literal would end at the first NUL.
        raw.SetText(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, std::string("x\0TApplication\0", 15));
        raw.SetText(w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, title);
        return w;
    }

    // Members are destroyed in reverse order, so the connections must stand before the objects
    // that were built on their pointers.
    xtest::Connection ca, cb, raw;
    std::unique_ptr<XcbCompanionMessaging> a, b;
    MessageId link = 0;
    std::vector<Received> seenA, seenB;
};

// Ids are compared across two connections, as two programs would have to agree on them. One extra
// space makes another name, and an empty name gives 0.
TEST_F(LinkTest, SameNameGivesSameIdInEveryProgram)
{
    EXPECT_NE(link, 0u);
    EXPECT_EQ(b->RegisterWindowMessage(kLinkName), link);
    EXPECT_NE(b->RegisterWindowMessage(kLinkName + " "), link);
    EXPECT_EQ(a->RegisterWindowMessage(""), 0u);
}

TEST_F(LinkTest, PostToAllReachesEveryHookOnceWithParametersIntact)
{
    // Program B's other top-level window, as Qt's main window would be: its
    // copy of the post is not a second delivery.
    const xcb_window_t mainWindow = cb.Window(XCB_WINDOW_NONE, true);
    ASSERT_NE(mainWindow, XCB_WINDOW_NONE);

    // The first value has its top bit set and the second is negative, so a conversion that loses
    // the sign or width would show.
    a->PostToAll(link, 0x80000000u, -12345);

    int clientMessages = 0;
    // Two messages reach Bravo's connection, one for the link window and one for the main window,
    // but only the first is taken and passed to the hook.
    EXPECT_EQ(HandleQueued(cb, *b, &clientMessages), 1);
    EXPECT_EQ(clientMessages, 2);
    const std::vector<Received> expected{{link, 0x80000000u, -12345}};
    EXPECT_EQ(seenB, expected);
    Deliver(ca, *a);
    EXPECT_EQ(seenA, expected) << "the sender's own link window is a top-level window too";
}

TEST_F(LinkTest, ClientListOfWindowManagerIsSearchedAndPostedToOnce)
{
    // Under a reparenting manager a client sits inside a frame; only the
    // root's client list names it. The list also repeats B's link window and
    // names a window that does not exist.
    const xcb_window_t frame = raw.Window();
    const xcb_window_t client = Companion("Nested", frame);
    const xcb_atom_t clientList = raw.Atom("_NET_CLIENT_LIST");
    xtest::RootPropertyGuard guard(raw, clientList);
    raw.SetWindows(raw.Root(), clientList, {b->LinkWindow(), client, 0x1FFFFFF0u, client});

    // The client is a child of the frame and not of the root, so only the list can lead to it.
    EXPECT_EQ(a->FindWindow("TApplication", "Nested"), client);
    a->PostToAll(link, 7, 8);

    int toClient = 0;
    for (const auto& m : raw.ClientMessages())
        toClient += m.window == client ? 1 : 0;
    // The list names the client twice, yet one post must bring it one message.
    EXPECT_EQ(toClient, 1);
    Deliver(cb, *b);
    // Bravo's link window is both a child of the root and an entry in the list, and still gets a
    // single copy.
    EXPECT_EQ(seenB, (std::vector<Received>{{link, 7, 8}}));

    // Anyone may write the root's properties: a list of the wrong type is no list.
    raw.SetProperty(raw.Root(), clientList, XCB_ATOM_CARDINAL, 32, &client, 1);
    Deliver(ca, *a);
    // With the list rejected the nested client can no longer be reached, and 0 stands for no
    // window found.
    EXPECT_EQ(a->FindWindow("TApplication", "Nested"), 0u);
}

TEST_F(LinkTest, FindWindowMatchesClassPartAndWholeTitle)
{
    // A window below the top level is never found, whatever it is called.
    const xcb_window_t parent = raw.Window();
    // No client list is set here, so nothing leads the search below the root's own children.
    Companion("Inner", parent);

    const struct {
        const char* windowClass;
        const char* title;
        xcb_window_t expected;
    } cases[] = {
        {"TApplication", "Bravo", b->LinkWindow()}, // unmapped, still found
        {"TApplication", "Alpha", a->LinkWindow()},
        {"TApplication", "Brav", 0},
        {"TApplication", "Bravoo", 0},
        {"TApplication", "bravo", 0},
        {"Bravo", "Bravo", 0}, // the instance part is not the class
        {"TApplicatio", "Bravo", 0},
        {"", "Bravo", 0},
        {"TApplication", "Inner", 0},
    };
    // Class and title must both match in full and in case: "Brav", "Bravoo" and "bravo" all miss
    // "Bravo".
    for (const auto& c : cases)
        EXPECT_EQ(a->FindWindow(c.windowClass, c.title), c.expected) << c.windowClass << " / " << c.title;
}

TEST_F(LinkTest, FindWindowCopesWithHostileProperties)
{
    const xcb_atom_t utf8 = raw.Atom("UTF8_STRING");
    const xcb_atom_t netWmName = raw.Atom("_NET_WM_NAME");
    const std::string goodClass("x\0TApplication\0", 15);

    // Malformed class properties, found by nobody.
    const xcb_window_t format32 = raw.Window();
    // Four items of 32 bits are 16 bytes: the 15 of the class text and the NUL that std::string
    // keeps behind it. The bytes would fit, only the format is wrong.
    raw.SetProperty(format32, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 32, goodClass.data(), 4);
    raw.SetText(format32, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, "Fmt32");
    const xcb_window_t noSeparator = raw.Window();
    // Without a NUL there is an instance part but no class part to compare.
    raw.SetText(noSeparator, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, "TApplication");
    raw.SetText(noSeparator, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, "NoSep");
    const xcb_window_t integerClass = raw.Window();
    raw.SetText(integerClass, XCB_ATOM_WM_CLASS, XCB_ATOM_INTEGER, goodClass);
    raw.SetText(integerClass, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, "IntType");
    // A megabyte title that starts like a real one.
    const xcb_window_t huge = raw.Window();
    raw.SetText(huge, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, goodClass);
    // The title is 4 + 1,048,576 bytes long. A search for "Huge" must not match just because the
    // beginning agrees.
    raw.SetText(huge, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, "Huge" + std::string(1 << 20, 'x'));

    // Acceptable oddities, found after the search has passed the ones above.
    const xcb_window_t noTrailingNul = raw.Window();
    // 1 + 1 + 12 = 14 bytes: the class text ends with the property instead of a NUL, which is
    // accepted.
    raw.SetText(noTrailingNul, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, std::string("x\0TApplication", 14));
    raw.SetText(noTrailingNul, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, "NoTrail");
    const xcb_window_t wrongNetName = Companion("Fallback");
    // _NET_WM_NAME has to be of type UTF8_STRING; with type STRING it is ignored and WM_NAME
    // counts.
    raw.SetText(wrongNetName, netWmName, XCB_ATOM_STRING, "Wrong");
    const xcb_window_t netName = Companion("Old");
    raw.SetText(netName, netWmName, utf8, "Net");

    const struct {
        const char* title;
        xcb_window_t expected;
    } cases[] = {
        {"Fmt32", 0},
        {"NoSep", 0},
        {"IntType", 0},
        {"Huge", 0},
        {"NoTrail", noTrailingNul},
        {"Wrong", 0},
        {"Fallback", wrongNetName}, // a mistyped _NET_WM_NAME is no name
        {"Old", 0},
        {"Net", netName}, // a proper one wins over WM_NAME
    };
    for (const auto& c : cases)
        EXPECT_EQ(a->FindWindow("TApplication", c.title), c.expected) << c.title;
    EXPECT_EQ(xcb_connection_has_error(ca.get()), 0);
}

TEST_F(LinkTest, PostMessageToVanishedWindowFailsQuietly)
{
    const xcb_window_t gone = raw.Window();
    xcb_destroy_window(raw.get(), gone);
    // Requests on different connections have no fixed order, so the destruction must be complete
    // before Alpha posts to the window.
    raw.Sync();

    EXPECT_TRUE(a->PostMessage(b->LinkWindow(), link, 1, 2));
    EXPECT_FALSE(a->PostMessage(gone, link, 3, 4));
    EXPECT_FALSE(a->PostMessage(0, link, 5, 6));
    // The low 32 bits are Bravo's real link window. If the handle were cut to 32 bits, the message
    // {7, 8} would arrive there and show up in seenB.
    EXPECT_FALSE(a->PostMessage((std::uint64_t{1} << 32) | b->LinkWindow(), link, 7, 8));
    // A post after the three refused ones shows that the connection still works.
    EXPECT_TRUE(a->PostMessage(b->LinkWindow(), link, 9, 10));

    EXPECT_EQ(xcb_connection_has_error(ca.get()), 0);
    int errors = 0;
    // PostMessage has to collect the error for the vanished window itself; otherwise it would turn
    // up in this queue.
    HandleQueued(ca, *a, nullptr, &errors);
    EXPECT_EQ(errors, 0) << "an X error reached the event queue, where Qt would report it";
    Deliver(cb, *b);
    EXPECT_EQ(seenB, (std::vector<Received>{{link, 1, 2}, {link, 9, 10}}));
}

TEST_F(LinkTest, LinkWindowPassesOnlyFormat32MessagesAsTheyAre)
{
    const xcb_atom_t other = raw.Atom("ZUV - some other message");
    raw.SendClientMessage(a->LinkWindow(), link, 8, 1, 2);
    raw.SendClientMessage(a->LinkWindow(), link, 16, 3, 4);
    // An atom made on another connection arrives as the message id unchanged, and a type the
    // object never registered is passed on too.
    raw.SendClientMessage(a->LinkWindow(), other, 32, 5, 6);
    raw.SendClientMessage(a->LinkWindow(), link, 32, 7, static_cast<std::uint32_t>(-8));

    // The messages of format 8 and 16 are not taken; the two of format 32 are. The -8 travels as
    // an unsigned word and comes out signed again.
    EXPECT_EQ(HandleQueued(ca, *a), 2);
    EXPECT_EQ(seenA, (std::vector<Received>{{other, 5, 6}, {link, 7, -8}}));
    EXPECT_FALSE(a->HandleEvent(nullptr));
}

TEST_F(LinkTest, SetForegroundWithoutWindowManagerRaisesAndFocuses)
{
    const xcb_window_t target = raw.Window(XCB_WINDOW_NONE, true);
    // Created and mapped later, this window lies above the target, so the target can only become
    // topmost by being raised.
    const xcb_window_t cover = raw.Window(XCB_WINDOW_NONE, true);
    // If the target had the focus already, the check after the call would prove nothing.
    ASSERT_NE(Focus(), target);

    a->SetForegroundWindow(target);
    raw.Sync();
    EXPECT_EQ(Focus(), target);
    const auto children = RootChildren();
    ASSERT_FALSE(children.empty());
    EXPECT_EQ(children.back(), target) << "not raised above " << cover;

    // An unmapped window cannot take the focus, a gone one cannot take
    // anything: neither may hurt the connection.
    a->SetForegroundWindow(b->LinkWindow());
    xcb_destroy_window(raw.get(), cover);
    raw.Sync();
    a->SetForegroundWindow(cover);
    a->SetForegroundWindow(0);
    EXPECT_EQ(xcb_connection_has_error(ca.get()), 0);
    // Neither the unmapped window, the destroyed one nor 0 may take the focus away from the
    // target.
    EXPECT_EQ(Focus(), target);
    int errors = 0;
    HandleQueued(ca, *a, nullptr, &errors);
    EXPECT_EQ(errors, 0);
}

TEST_F(LinkTest, SetForegroundAsksARunningWindowManager)
{
    // A minimal manager: the check window naming itself, and the root's
    // substructure redirect that receives _NET_ACTIVE_WINDOW requests.
    xtest::Connection wm;
    ASSERT_TRUE(wm.Ok());
    const xcb_atom_t wmCheck = wm.Atom("_NET_SUPPORTING_WM_CHECK");
    const xcb_atom_t activeWindow = wm.Atom("_NET_ACTIVE_WINDOW");
    xtest::RootPropertyGuard guard(raw, wmCheck);
    const xcb_window_t check = wm.Window();
    // By the EWMH convention the root names the check window and that window names itself, which
    // tells a live manager from a stale property.
    wm.SetWindows(check, wmCheck, {check});
    wm.SetWindows(wm.Root(), wmCheck, {check});
    // Once the redirect is selected, mapping a top-level window from another connection only sends
    // the manager a request, and this one would stay unmapped.
    const xcb_window_t target = raw.Window(XCB_WINDOW_NONE, true); // mapped before the manager takes over
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT;
    // The server grants this mask on the root to one client at a time, so the assertion fails if a
    // real window manager is running.
    ASSERT_EQ(xcb_request_check(wm.get(),
                                xcb_change_window_attributes_checked(wm.get(), wm.Root(), XCB_CW_EVENT_MASK, &mask)),
              nullptr);

    a->SetForegroundWindow(target);
    const auto messages = wm.ClientMessages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].type, activeWindow);
    EXPECT_EQ(messages[0].window, target);
    EXPECT_EQ(messages[0].format, 32);
    // The first data word of _NET_ACTIVE_WINDOW tells the manager what kind of source the request
    // comes from.
    EXPECT_EQ(messages[0].data.data32[0], 2u);
    EXPECT_NE(Focus(), target) << "the manager decides, not us";

    // A manager that died leaves the root's property naming a gone window.
    xcb_destroy_window(wm.get(), check);
    // The window must be gone on the server before Alpha, on its own connection, looks at the
    // property again.
    wm.Sync();
    a->SetForegroundWindow(target);
    raw.Sync();
    // No request goes to the dead manager; the target gets the focus directly, as it does when no
    // manager runs.
    EXPECT_TRUE(wm.ClientMessages().empty());
    EXPECT_EQ(Focus(), target);
}

} // namespace

namespace {

// Three client messages reach Bravo: the link message at its link window, the same at its main
// window, and a foreign one at the main window. HandleEvent must take the first, IsLinkMessageCopy
// must recognise the second, and neither may claim the third.
TEST_F(LinkTest, CopiesToTheProgramsOtherWindowsAreRecognisedAsCopies)
{
    const xcb_window_t mainWindow = cb.Window(XCB_WINDOW_NONE, true);
    ASSERT_NE(mainWindow, XCB_WINDOW_NONE);
    ASSERT_EQ(b->RegisterWindowMessage(kLinkName), link);
    const xcb_atom_t other = raw.Atom("ZUV - some other message");
    a->PostToAll(link, 1, 3001);
    raw.SendClientMessage(mainWindow, other, 32, 5, 6);

    cb.Sync();
    int handled = 0, copies = 0;
    while (xcb_generic_event_t* e = xcb_poll_for_event(cb.get())) {
        // Each event is offered to both methods before it is freed, so a message that was both
        // handled and called a copy would raise the second count to 2.
        handled += b->HandleEvent(e) ? 1 : 0;
        copies += b->IsLinkMessageCopy(e) ? 1 : 0;
        std::free(e);
    }
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(copies, 1) << "only the link message's copy to the main window, not a foreign message";
    EXPECT_FALSE(b->IsLinkMessageCopy(nullptr));
}

} // namespace
