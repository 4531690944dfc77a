// The clipboard on X11: the CLIPBOARD selection. Opening takes the desktop-wide lock and a
// connection of our own; emptying takes the selection with a window of that connection, so
// that the previous owner lets its contents go; placing a bitmap hands its file bytes to
// the owner process, which serves them after we return and after this process has exited.
// The owner of the previous capture, if it still runs, is told beforehand that we are the
// ones emptying: it drops its image and takes the new one, which saves starting a process;
// when it holds shared memory of the new image's size, the pixels are written straight into
// that memory rather than sent (clipboard_protocol.h).
//
// Each thread has its own open clipboard, as each caller holds the lock on its own.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <xcb/xcb.h>

#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <utility>

#include "platform/linux/display/bitmap_handover.h"

#include "platform/linux/clipboard/clipboard_spawn.h"
#include "platform/linux/clipboard/running_owner.h"
#include "platform/linux/clipboard_shared/clipboard_lock.h"
#include "platform/linux/clipboard_shared/clipboard_protocol.h"
#include "platform/linux/clipboard_shared/clipboard_x11.h"
#include "platform/linux/clipboard_shared/image_memory.h"
#include "platform/linux/posix/sigpipe_guard.h"
#include "platform/linux/x11_connection/x11_connect.h"
#include "platform/win32.h"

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

void Put16(uint8_t* at, uint16_t value)
{
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

void Put32(uint8_t* at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The two headers of the bitmap file the capture writes for this size, byte for byte: the
// info header as the pixel read leaves it, which fills in the pixel size.
void PutBitmapHeaders(uint8_t* file, uint32_t width, uint32_t height, uint32_t size)
{
    memset(file, 0, 54);
    file[0] = 'B';
    file[1] = 'M';
    Put32(file + 2, size);
    Put32(file + 10, 54);
    Put32(file + 14, 40);
    Put32(file + 18, width);
    Put32(file + 22, height);  // positive: bottom row first
    Put16(file + 26, 1);
    Put16(file + 28, 32);
    Put32(file + 34, size - 54);
    // Compression, resolution and colour counts stay zero.
}

// Rows go to the owner a slice at a time, converted into one small buffer that stays in the
// cache: no frame-sized block of our own to fault in and zero, and the owner reads one slice
// while the next is converted.
constexpr size_t kSliceBytes = 256 * 1024;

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

// What goes to the owner for a bitmap: its file's size, and the rows sent at a time.
struct BitmapShape {
    LONG width = 0;
    LONG height = 0;
    uint64_t rowBytes = 0;
    uint64_t size = 0;
    LONG sliceRows = 0;
};

// False for anything but a live bitmap whose file the header can describe.
bool MeasureBitmap(HBITMAP bitmap, BitmapShape* shape)
{
    if (!DescribeBitmap(bitmap, &shape->width, &shape->height) || shape->width < 0 ||
        shape->height < 0)
        return false;
    shape->rowBytes = static_cast<uint64_t>(shape->width) * 4;
    shape->size = shape->rowBytes * static_cast<uint64_t>(shape->height) + 54;
    shape->sliceRows =
        static_cast<LONG>(shape->rowBytes > kSliceBytes ? 1 : kSliceBytes / shape->rowBytes);
    return shape->size <= INT32_MAX;  // the file header holds the size in 32 bits
}

// The bitmap's pixels through the socket, a slice at a time.
bool SendPixels(HBITMAP bitmap, const BitmapShape& shape, OwnerLaunch* launch)
{
    const size_t rowBytes = static_cast<size_t>(shape.rowBytes);
    std::unique_ptr<uint8_t[]> slice(new (std::nothrow)
                                         uint8_t[rowBytes * static_cast<size_t>(shape.sliceRows)]);
    bool sent = slice != nullptr;
    for (LONG row = 0; sent && row < shape.height; row += shape.sliceRows) {
        const LONG rows =
            shape.sliceRows < shape.height - row ? shape.sliceRows : shape.height - row;
        sent = ReadBitmapPixels(bitmap, row, rows, slice.get()) &&
               SendToOwner(launch, slice.get(), rowBytes * static_cast<size_t>(rows));
    }
    return sent;
}

// The bitmap's pixels straight into the owner's memory file `memory` (which is closed here),
// converted as they are written.
bool WritePixels(HBITMAP bitmap, const BitmapShape& shape, UniqueDescriptor memory)
{
    const size_t size = static_cast<size_t>(shape.size);
    const UniqueMapping file = MapOwnersImageMemory(memory.Get(), size);
    memory.Reset();
    return file.Valid() && ReadBitmapPixels(bitmap, 0, shape.height, file.Bytes() + 54);
}

bool SendHeaders(const BitmapShape& shape, OwnerLaunch* launch)
{
    uint8_t headers[54];
    PutBitmapHeaders(headers, static_cast<uint32_t>(shape.width),
                     static_cast<uint32_t>(shape.height), static_cast<uint32_t>(shape.size));
    return SendToOwner(launch, headers, sizeof headers);
}

// Hands the bitmap's file bytes to an owner just started. The headers go first, so that the
// owner can make room for the pixels while they are read; the socket's buffer holds most of
// a 1080p frame, so the owner's start-up overlaps the pixel read.
OwnerStart SendBitmap(HBITMAP bitmap, const BitmapShape& shape, OwnerLaunch* launch)
{
    if (!SendHeaders(shape, launch) || !SendPixels(bitmap, shape, launch))
        launch->failed = true;  // the owner sees the stream end short, and gives up
    return FinishClipboardOwner(launch);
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

}  // namespace
}  // namespace linux_platform

using linux_platform::BoundedExchange;
using linux_platform::clipboard;

extern "C" {

BOOL OpenClipboard(HWND)
{
    if (clipboard.IsOpen())
        return TRUE;  // this caller has it open already
    const char* display = getenv("DISPLAY");
    if (!display || strlen(display) >= sizeof clipboard.display)
        return FALSE;
    linux_platform::ClipboardLock lock(linux_platform::TakeClipboardLock(display));
    if (!lock.Valid())
        return FALSE;
    // Connected while the lock is held: a server that never answers must not keep every
    // other capture on this display away from the clipboard.
    int screenNumber = 0;
    xcb_connection_t* connection = linux_platform::X11ConnectWithLimit(display, &screenNumber);
    if (xcb_connection_has_error(connection)) {
        linux_platform::X11Disconnect(connection);
        return FALSE;
    }
    clipboard.lock = std::move(lock);
    strcpy(clipboard.display, display);
    clipboard.connection = connection;
    clipboard.screenNumber = screenNumber;
    clipboard.window = 0;
    return TRUE;
}

BOOL EmptyClipboard(void)
{
    if (!clipboard.IsOpen())
        return FALSE;
    BoundedExchange bounded(clipboard.connection);
    return linux_platform::EmptyOpenClipboard(&clipboard) ? TRUE : FALSE;
}

HANDLE SetClipboardData(UINT format, HANDLE data)
{
    if (!clipboard.IsOpen() || format != CF_BITMAP || !data)
        return nullptr;
    const auto bitmap = static_cast<HBITMAP>(data);
    BoundedExchange bounded(clipboard.connection);
    const linux_platform::OwnerStart start = linux_platform::HandToOwner(&clipboard, bitmap);
    if (start == linux_platform::OwnerStart::TimedOut) {
        // An owner that answers late could still take the clipboard after we report failure;
        // taking it back now, with a later time than any it can have, leaves it empty.
        linux_platform::TakeClipboard(&clipboard);
    }
    if (start != linux_platform::OwnerStart::Confirmed)
        return nullptr;
    linux_platform::ReleaseToClipboard(bitmap);
    return data;
}

BOOL CloseClipboard(void)
{
    if (!clipboard.IsOpen())
        return FALSE;
    clipboard.Close();
    return TRUE;
}
}
