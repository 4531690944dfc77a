// The clipboard owner: takes CLIPBOARD on the display named by its argument and serves the
// image it was handed (see clipboard_protocol.h) until another client takes the clipboard or
// the display goes away. Prints nothing, keeps none of its starter's descriptors.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <dirent.h>

#include <vector>

#include "platform/linux/clipboard_helper/image_receiver.h"
#include "platform/linux/clipboard_helper/png_encoder.h"
#include "platform/linux/clipboard_protocol.h"
#include "platform/linux/clipboard_x11.h"

namespace linux_platform {
namespace {

// A transfer in pieces that has seen no progress for this long is dropped: its requestor
// is stuck or gone without its window going.
constexpr int64_t kStalledTransferMs = 5000;
// Time allowed for the server to answer while taking the clipboard.
constexpr int64_t kTakeTimeoutMs = 5000;
// A caller that sends nothing for this long has given up without closing its end.
constexpr int kImageIdleMs = 5000;

// A transfer with the INCR protocol: the requestor deletes the property each time it has
// read a piece, and we write the next one; a piece of length zero ends it.
struct Transfer {
    xcb_window_t requestor;
    xcb_atom_t property;
    xcb_atom_t type;
    const uint8_t* data;
    size_t size;
    size_t sent;
    int64_t lastProgress;
};

struct Owner {
    xcb_connection_t* connection = nullptr;
    xcb_window_t window = 0;
    ClipboardAtoms atoms = {};
    xcb_timestamp_t since = 0;  // when we took the clipboard
    Image image;
    std::vector<uint8_t> png;
    bool pngTried = false;
    size_t largestPiece = 0;  // property bytes that fit in one request
    std::vector<Transfer> transfers;
    bool lost = false;
};

void CloseInheritedDescriptors()
{
    if (close_range(kChannelDescriptor + 1, ~0U, 0) == 0)
        return;
    // Kernels before 5.9: sweep what is open.
    DIR* open = opendir("/proc/self/fd");
    if (!open)
        return;
    const int own = dirfd(open);
    std::vector<int> found;
    while (const dirent* entry = readdir(open)) {
        const int descriptor = atoi(entry->d_name);
        if (descriptor > kChannelDescriptor && descriptor != own)
            found.push_back(descriptor);
    }
    closedir(open);
    for (int descriptor : found)
        close(descriptor);
}

bool HasPng(const Image& image)
{
    return image.width > 0 && image.height > 0;
}

// Made on the first request only: most pastes want one format, and encoding costs time.
bool MakePng(Owner* owner)
{
    if (!owner->pngTried) {
        owner->pngTried = true;
        if (!HasPng(owner->image) || !EncodePng(owner->image.file + 54, owner->image.width,
                                                owner->image.height, &owner->png))
            owner->png.clear();
    }
    return !owner->png.empty();
}

void WatchRequestor(Owner* owner, xcb_window_t requestor, bool watch)
{
    const uint32_t events =
        watch ? XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY : 0;
    xcb_change_window_attributes(owner->connection, requestor, XCB_CW_EVENT_MASK, &events);
}

// Drops transfer `index`; the requestor's window is no longer watched once none is left
// for it (unless the window is gone anyway).
void Drop(Owner* owner, size_t index, bool windowGone)
{
    const xcb_window_t requestor = owner->transfers[index].requestor;
    owner->transfers.erase(owner->transfers.begin() + static_cast<std::ptrdiff_t>(index));
    if (windowGone)
        return;
    for (const Transfer& transfer : owner->transfers) {
        if (transfer.requestor == requestor)
            return;
    }
    WatchRequestor(owner, requestor, false);
}

// Puts `data` into the requestor's property at once, or starts a transfer in pieces when it
// does not fit in one request.
void Deliver(Owner* owner, xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type,
             const uint8_t* data, size_t size)
{
    if (size <= owner->largestPiece) {
        xcb_change_property(owner->connection, XCB_PROP_MODE_REPLACE, requestor, property, type, 8,
                            static_cast<uint32_t>(size), data);
        return;
    }
    // A new request for the same property replaces a transfer still under way there.
    for (size_t i = 0; i < owner->transfers.size(); ++i) {
        if (owner->transfers[i].requestor == requestor &&
            owner->transfers[i].property == property) {
            owner->transfers.erase(owner->transfers.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
    // Watch before the requestor can see the INCR property, or its first deletion is missed.
    WatchRequestor(owner, requestor, true);
    const uint32_t lowerBound = static_cast<uint32_t>(size);
    xcb_change_property(owner->connection, XCB_PROP_MODE_REPLACE, requestor, property,
                        owner->atoms.incr, 32, 1, &lowerBound);
    owner->transfers.push_back(
        Transfer{requestor, property, type, data, size, 0, MonotonicMilliseconds()});
}

void Answer(Owner* owner, const xcb_selection_request_event_t* request)
{
    const ClipboardAtoms& atoms = owner->atoms;
    // Clients from before the conventions name no property: the target serves as one.
    const xcb_atom_t property = request->property != XCB_NONE ? request->property : request->target;
    // A request made before we took the clipboard is for an earlier owner. Server times wrap
    // after 49 days, hence the signed difference.
    const bool current = request->time == XCB_CURRENT_TIME ||
                         static_cast<int32_t>(request->time - owner->since) >= 0;
    bool served = false;
    if (!owner->lost && current && request->owner == owner->window &&
        request->selection == atoms.clipboard) {
        if (request->target == atoms.targets) {
            xcb_atom_t offered[4] = {atoms.targets, atoms.timestamp, atoms.bmp, atoms.png};
            const uint32_t count = HasPng(owner->image) ? 4 : 3;
            xcb_change_property(owner->connection, XCB_PROP_MODE_REPLACE, request->requestor,
                                property, XCB_ATOM_ATOM, 32, count, offered);
            served = true;
        } else if (request->target == atoms.timestamp) {
            xcb_change_property(owner->connection, XCB_PROP_MODE_REPLACE, request->requestor,
                                property, XCB_ATOM_INTEGER, 32, 1, &owner->since);
            served = true;
        } else if (request->target == atoms.bmp) {
            Deliver(owner, request->requestor, property, atoms.bmp, owner->image.file,
                    owner->image.size);
            served = true;
        } else if (request->target == atoms.png && MakePng(owner)) {
            Deliver(owner, request->requestor, property, atoms.png, owner->png.data(),
                    owner->png.size());
            served = true;
        }
    }
    xcb_selection_notify_event_t notice = {};
    notice.response_type = XCB_SELECTION_NOTIFY;
    notice.time = request->time;
    notice.requestor = request->requestor;
    notice.selection = request->selection;
    notice.target = request->target;
    notice.property = served ? property : XCB_NONE;
    xcb_send_event(owner->connection, 0, request->requestor, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&notice));
}

// The requestor deleted a property: if it is one of our transfers, the next piece goes in.
void Continue(Owner* owner, const xcb_property_notify_event_t* notice)
{
    if (notice->state != XCB_PROPERTY_DELETE)
        return;  // our own writes
    for (size_t i = 0; i < owner->transfers.size(); ++i) {
        Transfer& transfer = owner->transfers[i];
        if (transfer.requestor != notice->window || transfer.property != notice->atom)
            continue;
        const size_t left = transfer.size - transfer.sent;
        const size_t piece = left < owner->largestPiece ? left : owner->largestPiece;
        xcb_change_property(owner->connection, XCB_PROP_MODE_REPLACE, transfer.requestor,
                            transfer.property, transfer.type, 8, static_cast<uint32_t>(piece),
                            transfer.data + transfer.sent);
        transfer.sent += piece;
        transfer.lastProgress = MonotonicMilliseconds();
        if (piece == 0)  // the empty piece that ends the transfer is written
            Drop(owner, i, false);
        return;
    }
}

void Forget(Owner* owner, xcb_window_t gone)
{
    for (size_t i = owner->transfers.size(); i-- > 0;) {
        if (owner->transfers[i].requestor == gone)
            Drop(owner, i, true);
    }
}

void Handle(Owner* owner, const xcb_generic_event_t* event)
{
    switch (event->response_type & 0x7f) {
    case XCB_SELECTION_REQUEST:
        Answer(owner, reinterpret_cast<const xcb_selection_request_event_t*>(event));
        break;
    case XCB_PROPERTY_NOTIFY:
        Continue(owner, reinterpret_cast<const xcb_property_notify_event_t*>(event));
        break;
    case XCB_DESTROY_NOTIFY:
        Forget(owner, reinterpret_cast<const xcb_destroy_notify_event_t*>(event)->window);
        break;
    case XCB_SELECTION_CLEAR: {
        const auto* clear = reinterpret_cast<const xcb_selection_clear_event_t*>(event);
        if (clear->owner == owner->window && clear->selection == owner->atoms.clipboard)
            owner->lost = true;  // transfers under way may still finish
        break;
    }
    default:
        break;  // errors about requestors that went away, and events we do not use
    }
}

int64_t DropStalled(Owner* owner)
{
    const int64_t now = MonotonicMilliseconds();
    int64_t next = -1;
    for (size_t i = owner->transfers.size(); i-- > 0;) {
        const int64_t due = owner->transfers[i].lastProgress + kStalledTransferMs;
        if (due <= now) {
            Drop(owner, i, false);
        } else if (next < 0 || due < next) {
            next = due;
        }
    }
    return next;
}

void Serve(Owner* owner)
{
    xcb_connection_t* connection = owner->connection;
    const int socket = xcb_get_file_descriptor(connection);
    for (;;) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
            Handle(owner, event);
            free(event);
        }
        const int64_t next = DropStalled(owner);
        xcb_flush(connection);
        // Flushing may have read more events into the queue: poll() would not see those.
        if (xcb_generic_event_t* event = xcb_poll_for_queued_event(connection)) {
            Handle(owner, event);
            free(event);
            continue;
        }
        if (xcb_connection_has_error(connection) || (owner->lost && owner->transfers.empty()))
            return;
        const int64_t wait = next < 0 ? -1 : next - MonotonicMilliseconds() + 1;
        struct pollfd readable = {socket, POLLIN, 0};
        poll(&readable, 1, wait < 0 ? -1 : static_cast<int>(wait));
    }
}

int Run(const char* displayName)
{
    Owner owner;
    int screenNumber = 0;
    owner.connection = xcb_connect(displayName, &screenNumber);
    if (xcb_connection_has_error(owner.connection))
        return 1;
    // The server answers while the image comes in.
    ClipboardAtomRequests atoms;
    RequestClipboardAtoms(owner.connection, &atoms);
    if (!ReceiveImage(kChannelDescriptor, kImageIdleMs, &owner.image))
        return 1;

    xcb_screen_t* screen = ChosenScreen(owner.connection, screenNumber);
    if (!screen || !CollectClipboardAtoms(owner.connection, atoms, &owner.atoms))
        return 1;
    // In units of four bytes, with BIG-REQUESTS if the server has it. A ChangeProperty
    // request spends 24 bytes on itself, 28 in the long form.
    const size_t requestBytes =
        static_cast<size_t>(xcb_get_maximum_request_length(owner.connection)) * 4;
    if (requestBytes < 1024)
        return 1;
    owner.largestPiece = (requestBytes - 32) & ~static_cast<size_t>(3);

    owner.window = CreateClipboardWindow(owner.connection, screen);
    const int64_t deadline = MonotonicMilliseconds() + kTakeTimeoutMs;
    if (!ServerTime(owner.connection, owner.window, owner.atoms.stamp, deadline, &owner.since) ||
        !TakeSelection(owner.connection, owner.window, owner.atoms.clipboard, owner.since))
        return 1;
    // The starter waits for this process and goes on; the owner that serves is its child,
    // which the system adopts once this one has exited, and which leads a session of its
    // own so that the starter's terminal and process group have no hold on it. Forking only
    // now keeps the child's start off the caller's wait: the connection, the window and the
    // image are the child's from here, and this process ends without touching them.
    const pid_t server = fork();
    if (server < 0)
        return 1;  // the window goes with the connection, and the clipboard with it
    if (server > 0) {
        // A starter that gave up waiting has closed its end: then nobody expects this
        // clipboard, and the child goes with its window, which leaves the clipboard empty.
        if (send(kChannelDescriptor, &kReadyByte, 1, MSG_NOSIGNAL) != 1)
            kill(server, SIGKILL);
        _exit(0);
    }
    close(kChannelDescriptor);
    setsid();

    Serve(&owner);
    xcb_disconnect(owner.connection);
    ReleaseImage(&owner.image);
    return 0;
}

}  // namespace
}  // namespace linux_platform

int main(int argc, char** argv)
{
    linux_platform::CloseInheritedDescriptors();
    if (argc != 2)
        return 2;
    // Writing the confirmation to a starter that is gone must fail, not end us.
    signal(SIGPIPE, SIG_IGN);
    if (chdir("/") != 0)
        return 1;
    return linux_platform::Run(argv[1]);
}
