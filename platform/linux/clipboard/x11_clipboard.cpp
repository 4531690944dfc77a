// The clipboard on X11: the CLIPBOARD selection. Opening takes the desktop-wide lock and a
// connection of our own; emptying takes the selection with a window of that connection, so
// that the previous owner lets its contents go; placing a bitmap hands its file bytes to
// the owner process, which serves them after we return and after this process has exited.
// The owner of the previous capture, if it still runs, is told beforehand that we are the
// ones emptying: it drops its image and takes the new one, which saves starting a process;
// when it holds shared memory of the new image's size, the pixels are written straight into
// that memory rather than sent (clipboard_protocol.h).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <xcb/xcb.h>

#include <utility>

#include "platform/linux/clipboard/bitmap_transfer.h"
#include "platform/linux/clipboard/clipboard_backend.h"
#include "platform/linux/clipboard/clipboard_spawn.h"
#include "platform/linux/clipboard/running_owner.h"
#include "platform/linux/clipboard_shared/clipboard_lock.h"
#include "platform/linux/clipboard_shared/clipboard_protocol.h"
#include "platform/linux/clipboard_shared/clipboard_x11.h"
#include "platform/linux/posix/environment.h"
#include "platform/linux/posix/sigpipe_guard.h"
#include "platform/linux/x11_connection/x11_connect.h"

namespace linux_platform {
namespace {

// The wait for the server's time is an exchange like any other, with no bound of its own
// shorter than the call's: a server that stops answering then leaves the connection lost
// (X11WaitScope), and the calls after this one do not wait on it again.
constexpr int kServerTimeoutMs = kX11WaitLimitMs;
// The bound on the wait for the owner's confirmation.
constexpr int kOwnerTimeoutMs = 5000;

// The clipboard's exchanges with the server are bounded as the display's are: past the limit
// the connection counts as lost and the step fails.
struct BoundedExchange {
    explicit BoundedExchange(xcb_connection_t* connection) : scope(connection) {}
    SigpipeGuard guard;
    X11WaitScope scope;
};

struct OpenClipboardState {
    ClipboardLock lock;
    char display[256] = {};  // as the lock was taken for it, and as the owner gets it
    xcb_connection_t* connection = nullptr;
    int screenNumber = 0;
    xcb_window_t window = 0;  // made when the clipboard is first emptied
    ClipboardAtoms atoms = {};
    RunningOwner running;  // the previous capture's owner, once it has dropped its image

    ~OpenClipboardState() { Close(); }

    bool IsOpen() const { return lock.Valid(); }

    // Our window owned CLIPBOARD for a moment (from emptying until the owner process took
    // it, or until now): a client that asked it then waits for an answer that would never
    // come once the window is gone. It is told no, and asks the owner of the day again.
    void RefusePendingRequests()
    {
        if (!window)
            return;
        // A round trip: every event the server sent before it has arrived.
        free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
        bool refused = false;
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
            if ((event->response_type & 0x7f) == XCB_SELECTION_REQUEST) {
                NotifyRequestor(connection,
                                reinterpret_cast<const xcb_selection_request_event_t*>(event),
                                XCB_NONE);
                refused = true;
            }
            free(event);
        }
        // Another round trip before the connection goes: the server may drop requests it
        // has not handled when a client hangs up.
        if (refused)
            free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    }

    void Close()
    {
        // An owner still waiting for an image gets none, and exits.
        LetGo(&running);
        // Our window goes with the connection; if it still owns CLIPBOARD, the clipboard is
        // left empty. The bound on the last exchanges ends before the socket is closed.
        if (connection) {
            {
                BoundedExchange bounded(connection);
                RefusePendingRequests();
            }
            X11Disconnect(connection);
        }
        connection = nullptr;
        window = 0;
        lock.Reset();
    }
};

thread_local OpenClipboardState clipboard;

bool MakeWindow(OpenClipboardState* state)
{
    if (!state->window) {
        xcb_screen_t* screen = ChosenScreen(state->connection, state->screenNumber);
        if (!screen || !InternClipboardAtoms(state->connection, &state->atoms))
            return false;
        state->window = CreateClipboardWindow(state->connection, screen);
    }
    return true;
}

// Makes our window the owner of CLIPBOARD; the owner before gets SelectionClear and drops
// what it held.
bool TakeClipboard(OpenClipboardState* state)
{
    if (!MakeWindow(state))
        return false;
    xcb_timestamp_t now = 0;
    const int64_t deadline = MonotonicMilliseconds() + kServerTimeoutMs;
    HeldEvents held;
    const bool taken =
        ServerTime(state->connection, state->window, state->atoms.stamp, deadline, &held, &now) &&
        TakeSelection(state->connection, state->window, state->atoms.clipboard, now);
    // Requests that came meanwhile are for our window (it may hold CLIPBOARD from an earlier
    // take), which has no image to give: refused, lest their clients wait for ever.
    RefuseHeldRequests(state->connection, &held);
    return taken;
}

// Empties the clipboard. The owner of the previous capture, if it answers, is told first that
// it is us taking the clipboard, and confirms afterwards that it has dropped its image: from
// then on it waits for ours. An owner that does not answer is killed: either way, once this
// returns, the old image is served no more.
bool EmptyOpenClipboard(OpenClipboardState* state)
{
    if (!MakeWindow(state))
        return false;
    if (!state->running.Reached())
        AnnounceEmptying(state->display, state->window,
                         MonotonicMilliseconds() + RunningOwnerAnswerLimitMs(), &state->running);
    // With no owner to take the image and no descriptors to start one, what the clipboard
    // holds stays there.
    if (!state->running.Reached() && !OwnerChannelFits())
        return false;
    if (!TakeClipboard(state)) {
        LetGo(&state->running);  // it keeps the clipboard it still holds
        return false;
    }
    if (state->running.Reached())
        AwaitDropped(&state->running, MonotonicMilliseconds() + RunningOwnerAnswerLimitMs());
    return true;
}

// Hands them to the running owner, which has dropped its image for us: after the headers it
// says where the pixels go, into its memory or through the socket (clipboard_protocol.h).
OwnerStart PlaceBitmap(HBITMAP bitmap, const BitmapShape& shape, OwnerLaunch* launch)
{
    char way = 0;
    UniqueDescriptor memory;
    OwnerStart answer = OwnerStart::Refused;
    if (SendHeaders(shape, launch))
        answer = AwaitOwnerByte(launch->channel.Get(), launch->deadline, &way, &memory);
    bool placed = false;
    if (answer == OwnerStart::Confirmed && way == kMemoryByte && memory.Valid()) {
        placed =
            WritePixels(bitmap, shape, std::move(memory)) && SendToOwner(launch, &kWrittenByte, 1);
    } else if (answer == OwnerStart::Confirmed && way == kStreamByte && !memory.Valid()) {
        placed = SendPixels(bitmap, shape, launch);
    } else {
        memory.Reset();
    }
    if (!placed) {
        launch->failed = true;
        launch->late = launch->late || answer == OwnerStart::TimedOut;
    }
    return FinishClipboardOwner(launch);
}

// The running owner that dropped its image for us takes the new one; failing that (it went
// away or is too slow), it is killed and a new owner is started.
OwnerStart HandToOwner(OpenClipboardState* state, HBITMAP bitmap)
{
    BitmapShape shape;
    if (!MeasureBitmap(bitmap, &shape))
        return OwnerStart::Refused;  // the running owner waits on for a bitmap
    if (state->running.Reached()) {
        OwnerLaunch launch;
        launch.channel = std::move(state->running.channel);  // closed by the handover
        launch.deadline = MonotonicMilliseconds() + kOwnerTimeoutMs;
        const OwnerStart reused = PlaceBitmap(bitmap, shape, &launch);
        if (reused == OwnerStart::Confirmed) {
            LetGo(&state->running);
            return reused;
        }
        // Whatever it got, it shall not take the clipboard after we have given up on it.
        StopOwner(&state->running);
    }
    OwnerLaunch launch;
    if (!LaunchClipboardOwner(state->display, kOwnerTimeoutMs, &launch))
        return OwnerStart::Refused;
    return SendBitmap(bitmap, shape, &launch);
}

ClipboardOpening Open()
{
    const char* display = EnvironmentValue("DISPLAY");
    if (!display)
        return ClipboardOpening::Absent;
    if (strlen(display) >= sizeof clipboard.display)
        return ClipboardOpening::Failed;
    ClipboardLock lock(TakeClipboardLock(display));
    if (!lock.Valid())
        return ClipboardOpening::Failed;
    // Connected while the lock is held: a server that never answers must not keep every
    // other capture on this display away from the clipboard.
    int screenNumber = 0;
    xcb_connection_t* connection = X11ConnectWithLimit(display, &screenNumber);
    if (xcb_connection_has_error(connection)) {
        X11Disconnect(connection);
        return ClipboardOpening::Failed;
    }
    clipboard.lock = std::move(lock);
    strcpy(clipboard.display, display);
    clipboard.connection = connection;
    clipboard.screenNumber = screenNumber;
    clipboard.window = 0;
    return ClipboardOpening::Opened;
}

bool Empty()
{
    BoundedExchange bounded(clipboard.connection);
    return EmptyOpenClipboard(&clipboard);
}

bool Place(HBITMAP bitmap)
{
    BoundedExchange bounded(clipboard.connection);
    const OwnerStart start = HandToOwner(&clipboard, bitmap);
    if (start == OwnerStart::TimedOut) {
        // An owner that answers late could still take the clipboard after we report failure;
        // taking it back now, with a later time than any it can have, leaves it empty.
        TakeClipboard(&clipboard);
    }
    return start == OwnerStart::Confirmed;
}

void Close()
{
    clipboard.Close();
}

}  // namespace

const ClipboardBackend kX11Clipboard = {"X11", Open, Empty, Place, Close};

}  // namespace linux_platform
