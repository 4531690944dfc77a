// Waiting for the server's time on a connection that other events reach meanwhile: none of
// them may be lost, as the owner's transfers and the pastes it holds depend on them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>

#include "platform/linux/owner/x11_selection_pieces.h"
#include "tests/support/clipboard_test_support.h"
#include "tests/support/x_requestor.h"

using namespace clipboard_test;
using namespace linux_platform;

namespace {

xcb_atom_t TargetOf(const xcb_generic_event_t* event)
{
    if (!event || (event->response_type & 0x7f) != XCB_SELECTION_REQUEST)
        return XCB_NONE;
    return reinterpret_cast<const xcb_selection_request_event_t*>(event)->target;
}

TEST(ServerTimeTest, KeepsTheRequestsThatComeMeanwhileInOrder)
{
    PrivateDisplay display(320, 240);
    ASSERT_TRUE(display.Started());
    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(display.Name().c_str(), &screenNumber);
    const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> owned(connection,
                                                                             xcb_disconnect);
    ASSERT_FALSE(xcb_connection_has_error(connection));
    ClipboardAtoms atoms;
    ASSERT_TRUE(InternClipboardAtoms(connection, &atoms));
    const xcb_window_t window =
        CreateClipboardWindow(connection, ChosenScreen(connection, screenNumber));
    HeldEvents held;
    xcb_timestamp_t taken = 0;
    ASSERT_TRUE(ServerTime(connection, window, atoms.stamp, MonotonicMilliseconds() + 10000, &held,
                           &taken));
    ASSERT_TRUE(TakeSelection(connection, window, atoms.clipboard, taken));

    // Two requests reach the window before the notice that the next wait is for.
    Requestor reader(display.Name());
    reader.Ask("TARGETS");
    reader.Ask("image/png");
    reader.Sync();
    xcb_timestamp_t later = 0;
    ASSERT_TRUE(ServerTime(connection, window, atoms.stamp, MonotonicMilliseconds() + 10000, &held,
                           &later));
    EXPECT_GE(later, taken);
    xcb_generic_event_t* first = held.Next();
    xcb_generic_event_t* second = held.Next();
    EXPECT_EQ(TargetOf(first), reader.Atom("TARGETS"));
    EXPECT_EQ(TargetOf(second), reader.Atom("image/png"));
    EXPECT_EQ(held.Next(), nullptr);

    // Still answerable: the reader hears no to both.
    for (xcb_generic_event_t* request : {first, second}) {
        NotifyRequestor(connection, reinterpret_cast<xcb_selection_request_event_t*>(request),
                        XCB_NONE);
        free(request);
    }
    xcb_flush(connection);
    for (int i = 0; i < 2; ++i) {
        bool answered = false;
        EXPECT_FALSE(reader.AwaitAnswer(&answered));
        EXPECT_TRUE(answered) << "request " << i;
    }
}

}  // namespace
