// The window index behind FindWindow and PostMessage: it follows the server
// through the events the program's loop hands over, and between two rounds of
// the loop it answers without asking the server anything.
#include "platform/linux/x11/XcbCompanionMessaging.h"
#include "XTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using platform::MessageId;
using platform::x11::XcbCompanionMessaging;

namespace {

const std::string kClass = "TApplication";

// Sequence number of a throw-away request: the difference of two marks, less
// one, is how many requests were sent in between.
std::uint32_t Mark(xcb_connection_t* c)
{
    const auto cookie = xcb_get_input_focus(c);
    xcb_discard_reply(c, cookie.sequence);
    return cookie.sequence;
}

std::uint32_t EventMask(xtest::Connection& c, xcb_window_t w)
{
    auto* reply = xcb_get_window_attributes_reply(c.get(), xcb_get_window_attributes(c.get(), w), nullptr);
    const std::uint32_t mask = reply ? reply->your_event_mask : 0;
    std::free(reply);
    return mask;
}

void SelectEvents(xtest::Connection& c, xcb_window_t w, std::uint32_t mask)
{
    xcb_change_window_attributes(c.get(), w, XCB_CW_EVENT_MASK, &mask);
    c.Sync();
}

class WindowIndexTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(ct.Ok() && other.Ok()) << "no X display to connect to (run under xvfb-run -s -noreset)";
        tool = std::make_unique<XcbCompanionMessaging>(ct.get(), ct.ScreenNumber(), "Settool");
        link = tool->RegisterWindowMessage("ZUV - window index test");
    }

    // One round of the program's loop: whatever the server has sent so far
    // is handled.
    void Dispatch()
    {
        ct.Sync();
        tool->DispatchPending();
    }

    // Another program's window that calls itself "TApplication" / title.
    xcb_window_t Companion(const std::string& title, const std::string& cls = kClass)
    {
        const xcb_window_t w = other.Window();
        SetClass(w, cls);
        other.SetText(w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, title);
        return w;
    }
    void SetClass(xcb_window_t w, const std::string& cls)
    {
        other.SetText(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, "x" + std::string(1, '\0') + cls + '\0');
    }

    xtest::Connection ct, other;
    std::unique_ptr<XcbCompanionMessaging> tool;
    MessageId link = 0;
};

TEST_F(WindowIndexTest, FollowsWindowsCreatedRenamedMovedAndDestroyed)
{
    // Every answer must come from the index, never from a second look.
    tool->SetMissRecheckInterval(std::chrono::hours(1));
    const xcb_atom_t utf8 = other.Atom("UTF8_STRING");
    const xcb_atom_t netWmName = other.Atom("_NET_WM_NAME");
    EXPECT_EQ(tool->FindWindow(kClass, "One"), 0u);

    const xcb_window_t one = Companion("One");
    Dispatch();
    EXPECT_EQ(tool->FindWindow(kClass, "One"), one) << "created after the index";

    other.SetText(one, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, "Uno");
    Dispatch();
    EXPECT_EQ(tool->FindWindow(kClass, "One"), 0u);
    EXPECT_EQ(tool->FindWindow(kClass, "Uno"), one);

    other.SetText(one, netWmName, utf8, "Net");
    Dispatch();
    EXPECT_EQ(tool->FindWindow(kClass, "Uno"), 0u) << "_NET_WM_NAME wins over WM_NAME";
    EXPECT_EQ(tool->FindWindow(kClass, "Net"), one);
    other.DeleteProperty(one, netWmName);
    Dispatch();
    EXPECT_EQ(tool->FindWindow(kClass, "Uno"), one);

    SetClass(one, "Other");
    Dispatch();
    EXPECT_EQ(tool->FindWindow(kClass, "Uno"), 0u);
    EXPECT_EQ(tool->FindWindow("Other", "Uno"), one);
    SetClass(one, kClass);

    // Below the top level it is nobody's to find; back at the root it is.
    const xcb_window_t frame = other.Window();
    xcb_reparent_window(other.get(), one, frame, 0, 0);
    other.Sync();
    Dispatch();
    EXPECT_EQ(tool->FindWindow(kClass, "Uno"), 0u);
    xcb_reparent_window(other.get(), one, other.Root(), 0, 0);
    other.Sync();
    Dispatch();
    EXPECT_EQ(tool->FindWindow(kClass, "Uno"), one);

    // Of two windows alike the lowest in the stacking order is first, as the
    // server lists them; raising it hands the first place to the other.
    const xcb_window_t twin = Companion("Uno");
    Dispatch();
    EXPECT_EQ(tool->FindWindow(kClass, "Uno"), one);
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(other.get(), one, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    other.Sync();
    Dispatch();
    EXPECT_EQ(tool->FindWindow(kClass, "Uno"), twin);
    // Circulating moves only mapped windows that overlap.
    xcb_map_window(other.get(), one);
    xcb_map_window(other.get(), twin);
    xcb_circulate_window(other.get(), XCB_CIRCULATE_LOWER_HIGHEST, other.Root());
    other.Sync();
    Dispatch();
    EXPECT_EQ(tool->FindWindow(kClass, "Uno"), one) << "circulated to the bottom";

    // A window manager's client list names a window inside a frame.
    const xcb_window_t client = Companion("Listed");
    xcb_reparent_window(other.get(), client, frame, 0, 0);
    const xcb_atom_t clientList = other.Atom("_NET_CLIENT_LIST");
    xtest::RootPropertyGuard guard(other, clientList);
    other.SetWindows(other.Root(), clientList, {client});
    Dispatch();
    EXPECT_EQ(tool->FindWindow(kClass, "Listed"), client);
    other.SetWindows(other.Root(), clientList, {});
    Dispatch();
    EXPECT_EQ(tool->FindWindow(kClass, "Listed"), 0u);

    xcb_destroy_window(other.get(), one);
    other.Sync();
    Dispatch();
    EXPECT_EQ(tool->FindWindow(kClass, "Uno"), twin);
    const std::uint32_t before = Mark(ct.get());
    EXPECT_FALSE(tool->PostMessage(one, link, 1, 2));
    EXPECT_EQ(Mark(ct.get()) - before - 1, 0u) << "the index knows it is gone: no need to ask";
    EXPECT_EQ(xcb_connection_has_error(ct.get()), 0);
}

TEST_F(WindowIndexTest, SteadyStateAsksTheServerNothing)
{
    const xcb_window_t companion = Companion("Vaskolin");
    ASSERT_EQ(tool->FindWindow(kClass, "Vaskolin"), companion);
    Dispatch();

    // The program's key handler: many searches between two rounds of the loop.
    std::uint32_t before = Mark(ct.get());
    for (int i = 0; i < 170; ++i)
        ASSERT_EQ(tool->FindWindow(kClass, "Vaskolin"), companion);
    EXPECT_EQ(Mark(ct.get()) - before - 1, 0u);
    before = Mark(ct.get());
    for (int i = 0; i < 170; ++i)
        ASSERT_EQ(tool->FindWindow(kClass, "Drelmox"), 0u);
    EXPECT_LE(Mark(ct.get()) - before - 1, 20u) << "a miss looks again at most once in a while";
    before = Mark(ct.get());
    EXPECT_TRUE(tool->PostMessage(companion, link, 1, 2));
    EXPECT_EQ(Mark(ct.get()) - before - 1, 1u) << "the send and nothing else";

    // A long run of pairs: each costs one request, the send, and no lookup.
    constexpr int kPairs = 10000;
    before = Mark(ct.get());
    for (int i = 0; i < kPairs; ++i)
        tool->PostMessage(tool->FindWindow(kClass, "Vaskolin"), link, static_cast<std::uint32_t>(i), 7);
    EXPECT_EQ(Mark(ct.get()) - before - 1, static_cast<std::uint32_t>(kPairs));

    ct.Sync();
    const auto received = other.ClientMessages();
    ASSERT_EQ(received.size(), 1u + kPairs) << "unchecked posts must still all arrive";
    EXPECT_EQ(received.back().data.data32[0], static_cast<std::uint32_t>(kPairs - 1));
    EXPECT_EQ(received.back().type, link);
}

TEST_F(WindowIndexTest, HostileClientListCostsABoundedLookAndPressesStillArrive)
{
    // The program's forwarded press: Vaskolin first, then Drelmox, which is
    // the one running; every press misses once.
    tool->SetMissRecheckInterval(std::chrono::hours(1));
    const auto press = [&](std::uint32_t handset) {
        EXPECT_EQ(tool->FindWindow(kClass, "Vaskolin"), 0u);
        return tool->PostMessage(tool->FindWindow(kClass, "Drelmox"), link, handset, 66);
    };
    const xcb_window_t drelmox = Companion("Drelmox");
    const xcb_window_t framed = Companion("Framed");
    const xcb_window_t frame = other.Window();
    xcb_reparent_window(other.get(), framed, frame, 0, 0);
    other.Sync();
    ASSERT_EQ(tool->FindWindow(kClass, "Drelmox"), drelmox);
    Dispatch();

    // 65536 names of windows that do not exist, with a real one among them.
    std::vector<xcb_window_t> junk;
    for (xcb_window_t w = 0x7F000000u; junk.size() < 65536; ++w)
        junk.push_back(w);
    const xcb_atom_t clientList = other.Atom("_NET_CLIENT_LIST");
    xtest::RootPropertyGuard guard(other, clientList);
    for (const std::size_t at : {std::size_t{10}, std::size_t{60000}}) {
        SCOPED_TRACE(at);
        std::vector<xcb_window_t> list = junk;
        list[at] = framed;
        for (int round = 0; round < 3; ++round) {
            // Rewritten before every press, as a hostile client may.
            other.SetWindows(other.Root(), clientList, list);
            Dispatch();
            const std::uint32_t before = Mark(ct.get());
            EXPECT_TRUE(press(static_cast<std::uint32_t>(round)));
            EXPECT_LE(Mark(ct.get()) - before - 1, 1100u) << "a request for every window the list names";
        }
        // Unchanged, it costs nothing more: the send alone.
        const std::uint32_t before = Mark(ct.get());
        EXPECT_TRUE(press(9));
        EXPECT_EQ(Mark(ct.get()) - before - 1, 1u);
        EXPECT_EQ(tool->FindWindow(kClass, "Framed"), at < 1024 ? framed : 0u) << "only the list's head counts";
    }
    ct.Sync();
    EXPECT_EQ(other.ClientMessages().size(), 8u);

    // A window manager's change: the new window is looked at, the known ones
    // are not read again.
    other.SetWindows(other.Root(), clientList, {drelmox, framed});
    Dispatch();
    std::uint32_t before = Mark(ct.get());
    EXPECT_EQ(tool->FindWindow(kClass, "Framed"), framed);
    EXPECT_LE(Mark(ct.get()) - before - 1, 6u) << "the list and the new window, no more";
    before = Mark(ct.get());
    EXPECT_TRUE(press(10));
    EXPECT_EQ(Mark(ct.get()) - before - 1, 1u);
    EXPECT_EQ(xcb_connection_has_error(ct.get()), 0);
}

TEST_F(WindowIndexTest, EventsAnotherClientSentAreNotTakenForTheServers)
{
    tool->SetMissRecheckInterval(std::chrono::hours(1));
    const xcb_window_t companion = Companion("Vaskolin");
    ASSERT_EQ(tool->FindWindow(kClass, "Vaskolin"), companion);
    Dispatch();

    // Each sent to the root, where the index listens for the server's word.
    xcb_destroy_notify_event_t destroyed{};
    destroyed.response_type = XCB_DESTROY_NOTIFY;
    destroyed.event = other.Root();
    destroyed.window = companion;
    xcb_create_notify_event_t created{};
    created.response_type = XCB_CREATE_NOTIFY;
    created.parent = other.Root();
    created.window = 0x7F000001u;
    xcb_configure_notify_event_t moved{};
    moved.response_type = XCB_CONFIGURE_NOTIFY;
    moved.event = other.Root();
    moved.window = 0x7F000002u;
    xcb_property_notify_event_t listChanged{};
    listChanged.response_type = XCB_PROPERTY_NOTIFY;
    listChanged.window = other.Root();
    listChanged.atom = other.Atom("_NET_CLIENT_LIST");
    const struct {
        const char* what;
        const void* event;
        std::uint32_t mask;
    } cases[] = {
        {"the companion's end", &destroyed, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY},
        {"a window that is not there", &created, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY},
        {"an unknown window moved", &moved, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY},
        {"a change of the client list", &listChanged, XCB_EVENT_MASK_PROPERTY_CHANGE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        xcb_send_event(other.get(), 0, other.Root(), c.mask, static_cast<const char*>(c.event));
        other.Sync();
        Dispatch();
        const std::uint32_t before = Mark(ct.get());
        EXPECT_EQ(tool->FindWindow(kClass, "Vaskolin"), companion);
        EXPECT_TRUE(tool->PostMessage(companion, link, 1, 2));
        EXPECT_EQ(Mark(ct.get()) - before - 1, 1u) << "the index looked at the server again";
    }
}

TEST_F(WindowIndexTest, DeferredPostsLeaveInOneGoWhenTheScheduledFlushRuns)
{
    const xcb_window_t companion = Companion("Vaskolin");
    ASSERT_EQ(tool->FindWindow(kClass, "Vaskolin"), companion);
    Dispatch();
    std::vector<std::function<void()>> scheduled;
    tool->SetFlushScheduler([&](std::function<void()> flush) { scheduled.push_back(std::move(flush)); });

    // A chunk's worth of forwarded presses: one flush asked for, none written.
    for (std::uint32_t i = 0; i < 170; ++i)
        ASSERT_TRUE(tool->PostMessage(companion, link, i, 7));
    ASSERT_EQ(scheduled.size(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(other.ClientMessages().empty()) << "posts left before the handler was done";

    scheduled.front()();
    ct.Sync();
    auto received = other.ClientMessages();
    ASSERT_EQ(received.size(), 170u);
    for (std::uint32_t i = 0; i < 170; ++i)
        EXPECT_EQ(received[i].data.data32[0], i) << "out of order";

    // The next post asks again; a link that is gone by the time its flush
    // runs has written its posts already, and the late flush does nothing.
    ASSERT_TRUE(tool->PostMessage(companion, link, 500, 7));
    ASSERT_EQ(scheduled.size(), 2u);
    tool.reset();
    scheduled.back()();
    received = other.ClientMessages();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].data.data32[0], 500u);
    EXPECT_EQ(xcb_connection_has_error(ct.get()), 0);
}

TEST_F(WindowIndexTest, WindowStartedWhileTheLoopWasBlockedIsFoundAfterAWhile)
{
    // The program starts a companion, sleeps without handling events, then
    // looks for it.
    tool->SetMissRecheckInterval(std::chrono::milliseconds(50));
    EXPECT_EQ(tool->FindWindow(kClass, "Late"), 0u);
    const xcb_window_t late = Companion("Late");
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(tool->FindWindow(kClass, "Late"), late);
}

TEST_F(WindowIndexTest, ErrorsOfPostsToVanishedWindowsStopHere)
{
    const xcb_window_t target = Companion("Gone");
    ASSERT_EQ(tool->FindWindow(kClass, "Gone"), target);
    Dispatch();
    xcb_destroy_window(other.get(), target);
    other.Sync();

    // Its end not yet handled, the post goes out unasked and fails later.
    EXPECT_TRUE(tool->PostMessage(target, link, 1, 2));
    // The toolkit's own failed send must still reach the toolkit.
    const xcb_window_t bogus = 0x1FFFFFF0u;
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = bogus;
    xcb_send_event(ct.get(), 0, bogus, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    ct.Sync();

    int oursTaken = 0, othersPassed = 0;
    while (xcb_generic_event_t* e = xcb_poll_for_event(ct.get())) {
        const bool taken = tool->HandleEvent(e);
        if (e->response_type == 0) {
            const auto* error = reinterpret_cast<const xcb_generic_error_t*>(e);
            if (error->resource_id == target)
                oursTaken += taken ? 1 : 0;
            else if (error->resource_id == bogus)
                othersPassed += taken ? 0 : 1;
        }
        std::free(e);
    }
    EXPECT_EQ(oursTaken, 1);
    EXPECT_EQ(othersPassed, 1);

    const std::uint32_t before = Mark(ct.get());
    EXPECT_FALSE(tool->PostMessage(target, link, 3, 4));
    EXPECT_EQ(Mark(ct.get()) - before - 1, 0u);
    EXPECT_EQ(tool->FindWindow(kClass, "Gone"), 0u);
    EXPECT_EQ(xcb_connection_has_error(ct.get()), 0);
}

TEST_F(WindowIndexTest, EventMasksAreAddedToAndRootIsRestored)
{
    // The toolkit's own choices on its connection stay; a root child's
    // structure events reach it only when it asked for them itself.
    const xcb_window_t probe = Companion("Probe");
    const struct {
        std::uint32_t rootMask;
        bool structureEventsTaken;
    } cases[] = {
        {XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_ENTER_WINDOW, true},
        {XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rootMask);
        xtest::Connection own;
        ASSERT_TRUE(own.Ok());
        SelectEvents(own, own.Root(), c.rootMask);
        SelectEvents(own, probe, XCB_EVENT_MASK_STRUCTURE_NOTIFY);
        {
            XcbCompanionMessaging link(own.get(), own.ScreenNumber(), "Own");
            ASSERT_EQ(link.FindWindow(kClass, "Probe"), probe);
            EXPECT_EQ(EventMask(own, own.Root()),
                      c.rootMask | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE);
            EXPECT_EQ(EventMask(own, probe), XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE);

            const xcb_window_t fresh = other.Window();
            xcb_destroy_window(other.get(), fresh);
            other.Sync();
            own.Sync();
            int structure = 0, taken = 0;
            while (xcb_generic_event_t* e = xcb_poll_for_event(own.get())) {
                const auto type = e->response_type & 0x7F;
                const auto* about = reinterpret_cast<const xcb_destroy_notify_event_t*>(e);
                if ((type == XCB_CREATE_NOTIFY || type == XCB_DESTROY_NOTIFY) && about->window == fresh) {
                    ++structure;
                    taken += link.HandleEvent(e) ? 1 : 0;
                }
                std::free(e);
            }
            EXPECT_EQ(structure, 2);
            EXPECT_EQ(taken, c.structureEventsTaken ? 2 : 0);
        }
        EXPECT_EQ(EventMask(own, own.Root()), c.rootMask);
    }
}

} // namespace
