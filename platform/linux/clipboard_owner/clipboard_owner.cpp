// The clipboard owner on X11: takes CLIPBOARD on the display and serves the image it was
// handed (see clipboard_protocol.h) until another client takes the clipboard or the display
// goes away. The next capture on the display may instead hand it a new image through its
// socket, which it then serves in place of the old one.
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

#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/clipboard_owner/image_receiver.h"
#include "platform/linux/clipboard_owner/png_encoder.h"
#include "platform/linux/clipboard_owner/shared_copy.h"
#include "platform/linux/clipboard_owner/x11_owner.h"
#include "platform/linux/clipboard_shared/clipboard_protocol.h"
#include "platform/linux/clipboard_shared/clipboard_x11.h"
#include "platform/linux/clipboard_shared/owner_socket.h"

namespace linux_platform {
namespace {

// A transfer in pieces that has seen no progress for this long is dropped: its requestor
// is stuck or gone without its window going.
constexpr int64_t kStalledTransferMs = 5000;
// Time allowed for the server to answer while taking the clipboard.
constexpr int64_t kTakeTimeoutMs = 5000;
// A caller that sends nothing for this long has given up without closing its end.
constexpr int kImageIdleMs = 5000;

// What we serve: the image and, once asked for, its PNG. Shared with the transfers under way,
// which finish with what they started with when a new image replaces it.
struct Contents {
    Image image;
    std::vector<uint8_t> png;
    bool pngTried = false;
};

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
    std::shared_ptr<Contents> keep;  // what `data` points into
};

// The capture that talks to us on our socket (see clipboard_protocol.h).
struct Caller {
    UniqueDescriptor socket;
    uint8_t notice[5] = {};  // kEmptyingByte and the window, as they come in
    size_t got = 0;
    xcb_window_t taker = 0;  // set once the notice is whole
    bool waiting = false;    // we dropped our image for it and wait for its own
    int64_t deadline = 0;    // until then
};

struct Owner {
    xcb_connection_t* connection = nullptr;
    xcb_window_t window = 0;
    HeldEvents held;  // read while we waited for the server's time, not yet handled
    ClipboardAtoms atoms = {};
    xcb_timestamp_t since = 0;           // when we took the clipboard
    std::shared_ptr<Contents> contents;  // none once we have lost the clipboard
    size_t largestPiece = 0;             // property bytes that fit in one request
    std::vector<Transfer> transfers;
    bool lost = false;
    bool quit = false;  // a caller we served went away unanswered: the clipboard goes with us
    UniqueDescriptor listener;
    Caller caller;
    ImageMemory spare;   // the dropped image's memory: the caller's image may go into it
    SharedCopy copying;  // of `copied`, into shared memory
    std::shared_ptr<Contents> copied;  // kept whole until the copy is done
};

bool HasPng(const Image& image)
{
    return image.width > 0 && image.height > 0;
}

// Made on the first request only: most pastes want one format, and encoding costs time.
bool MakePng(Contents* contents)
{
    if (!contents->pngTried) {
        contents->pngTried = true;
        if (!HasPng(contents->image) || !EncodePng(contents->image.file + 54, contents->image.width,
                                                   contents->image.height, &contents->png))
            contents->png.clear();
    }
    return !contents->png.empty();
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
    const std::shared_ptr<Contents>& keep = owner->contents;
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
        Transfer{requestor, property, type, data, size, 0, MonotonicMilliseconds(), keep});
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
    Contents* contents = owner->contents.get();
    if (contents && !owner->lost && current && request->owner == owner->window &&
        request->selection == atoms.clipboard) {
        if (request->target == atoms.targets) {
            xcb_atom_t offered[4] = {atoms.targets, atoms.timestamp, atoms.bmp, atoms.png};
            const uint32_t count = HasPng(contents->image) ? 4 : 3;
            xcb_change_property(owner->connection, XCB_PROP_MODE_REPLACE, request->requestor,
                                property, XCB_ATOM_ATOM, 32, count, offered);
            served = true;
        } else if (request->target == atoms.timestamp) {
            xcb_change_property(owner->connection, XCB_PROP_MODE_REPLACE, request->requestor,
                                property, XCB_ATOM_INTEGER, 32, 1, &owner->since);
            served = true;
        } else if (request->target == atoms.bmp) {
            Deliver(owner, request->requestor, property, atoms.bmp, contents->image.file,
                    contents->image.size);
            served = true;
        } else if (request->target == atoms.png && MakePng(contents)) {
            Deliver(owner, request->requestor, property, atoms.png, contents->png.data(),
                    contents->png.size());
            served = true;
        }
    }
    NotifyRequestor(owner->connection, request, served ? property : XCB_NONE);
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

// Making, filling or freeing memory up to this size takes well under a millisecond: it is
// done at once. Larger memory is made or freed on a thread of its own, as that takes
// milliseconds (about 5 to free a 3840 x 2160 image in a memory file, 28 to make one), which
// a capture that follows at once would wait for.
constexpr size_t kHandledAtOnce = 4 << 20;

void ReleaseSoon(ImageMemory* memory)
{
    if (memory->size > kHandledAtOnce) {
        try {
            std::thread([held = std::move(*memory)]() mutable { held = ImageMemory(); }).detach();
            return;
        } catch (const std::system_error&) {
            // No thread to be had: freed here after all.
        }
    }
    *memory = ImageMemory();
}

void EndCall(Owner* owner)
{
    owner->caller = Caller();
    ReleaseSoon(&owner->spare);
}

bool Tell(Owner* owner, char byte)
{
    return send(owner->caller.socket.Get(), &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1;
}

xcb_window_t SelectionOwner(Owner* owner)
{
    xcb_get_selection_owner_reply_t* reply = xcb_get_selection_owner_reply(
        owner->connection, xcb_get_selection_owner(owner->connection, owner->atoms.clipboard),
        nullptr);
    const xcb_window_t current = reply ? reply->owner : XCB_NONE;
    free(reply);
    return current;
}

// The copy of `source` in shared memory takes its place, if we still serve it (transfers
// under way finish with the private one, which goes with the last of them).
void Replace(Owner* owner, const std::shared_ptr<Contents>& source, ImageMemory* copy)
{
    if (source != owner->contents) {
        ReleaseSoon(copy);
        return;
    }
    auto replaced = std::make_shared<Contents>();
    replaced->image.file = copy->bytes;
    replaced->image.size = source->image.size;
    replaced->image.width = source->image.width;
    replaced->image.height = source->image.height;
    replaced->image.storage = std::move(*copy);
    replaced->png = source->png;
    replaced->pngTried = source->pngTried;
    owner->contents = replaced;
}

// An image in private memory is copied into shared memory, a large one while we serve on
// (shared_copy.h).
void CopyToShared(Owner* owner)
{
    const std::shared_ptr<Contents> current = owner->contents;
    if (!current || current->image.storage.Shared())
        return;
    const Image& image = current->image;
    if (image.size <= kHandledAtOnce) {
        ImageMemory copy;
        if (MakeImageMemory(image.size, true, &copy)) {
            memcpy(copy.bytes, image.file, image.size);
            Replace(owner, current, &copy);
        }
    } else if (!owner->copying.Running() && owner->copying.Start(image.file, image.size)) {
        owner->copied = current;
    }
}

// The copy on its thread is done.
void AdoptCopy(Owner* owner)
{
    ImageMemory copy;
    const bool made = owner->copying.Finish(&copy);
    const std::shared_ptr<Contents> source = std::move(owner->copied);
    const bool stale = source != owner->contents;
    if (made)
        Replace(owner, source, &copy);
    if (stale)
        CopyToShared(owner);  // the image that came meanwhile
}

// Someone took the clipboard: our image is gone for new requests (transfers under way may
// finish). Only when it is the window our caller announced do we wait for its image; anyone
// else taking it ends us, as it always did.
void LoseClipboard(Owner* owner)
{
    // A copy that is done but not yet taken up is the memory the caller's image can go into.
    struct pollfd copied = {owner->copying.Done(), POLLIN, 0};
    if (copied.fd >= 0 && poll(&copied, 1, 0) == 1)
        AdoptCopy(owner);
    owner->lost = true;
    const std::shared_ptr<Contents> dropped = std::move(owner->contents);
    if (owner->copying.Running() && owner->copied == dropped)
        owner->copying.Cancel();  // not done in time for this caller: nobody wants it now
    Caller& caller = owner->caller;
    if (!caller.socket.Valid() || !caller.taker || caller.waiting)
        return;
    if (SelectionOwner(owner) != caller.taker || !Tell(owner, kDroppedByte)) {
        EndCall(owner);
        return;
    }
    caller.waiting = true;
    caller.deadline = MonotonicMilliseconds() + kImageIdleMs;
    // Its memory may take the caller's image unless a transfer under way still reads it.
    if (dropped && dropped.use_count() == 1) {
        owner->spare = std::move(dropped->image.storage);
        dropped->image = Image();
    }
}

// The caller's image, in full: served from now on, under a fresh claim on the clipboard.
void TakeNewImage(Owner* owner)
{
    auto contents = std::make_shared<Contents>();
    if (!ReceiveNextImage(owner->caller.socket.Get(), kImageIdleMs, &owner->spare,
                          &contents->image)) {
        EndCall(owner);
        return;
    }
    xcb_timestamp_t now = 0;
    const int64_t deadline = MonotonicMilliseconds() + kTakeTimeoutMs;
    if (!ServerTime(owner->connection, owner->window, owner->atoms.stamp, deadline, &owner->held,
                    &now) ||
        !TakeSelection(owner->connection, owner->window, owner->atoms.clipboard, now)) {
        EndCall(owner);
        return;
    }
    owner->since = now;
    owner->contents = contents;
    owner->lost = false;
    // A caller that no longer waits has reported failure: nobody expects this clipboard.
    owner->quit = !Tell(owner, kReadyByte);
    EndCall(owner);
    if (!owner->quit)
        CopyToShared(owner);
}

// The caller's socket is readable: the notice, the end of the connection, or its image.
void HearCaller(Owner* owner)
{
    Caller& caller = owner->caller;
    if (caller.waiting) {
        TakeNewImage(owner);
        return;
    }
    uint8_t byte = 0;
    uint8_t* into = caller.taker ? &byte : caller.notice + caller.got;
    const size_t room = caller.taker ? 1 : sizeof caller.notice - caller.got;
    const ssize_t got = recv(caller.socket.Get(), into, room, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    // Nothing else may come before we have dropped our image: anything else ends the call.
    if (got <= 0 || caller.taker || caller.notice[0] != kEmptyingByte) {
        EndCall(owner);
        return;
    }
    caller.got += static_cast<size_t>(got);
    if (caller.got < sizeof caller.notice)
        return;
    uint32_t window = 0;
    memcpy(&window, caller.notice + 1, sizeof window);
    caller.taker = window;
    if (!caller.taker || !Tell(owner, kAcceptedByte))
        EndCall(owner);
}

// A new caller replaces the one before: captures take turns under the lock, so the one
// before has given up.
void AcceptNewCaller(Owner* owner)
{
    UniqueDescriptor accepted = AcceptCaller(owner->listener.Get());
    if (!accepted.Valid())
        return;
    EndCall(owner);
    owner->caller.socket = std::move(accepted);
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
            LoseClipboard(owner);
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

// Serves while we hold the clipboard, while transfers under way finish, and while a caller
// that took the clipboard from us is about to hand over its image.
bool Done(const Owner& owner)
{
    return owner.quit || xcb_connection_has_error(owner.connection) ||
           (owner.lost && owner.transfers.empty() && !owner.caller.waiting);
}

void Serve(Owner* owner)
{
    xcb_connection_t* connection = owner->connection;
    for (;;) {
        while (xcb_generic_event_t* event = PollForEvent(connection, &owner->held)) {
            Handle(owner, event);
            free(event);
        }
        int64_t next = DropStalled(owner);
        if (owner->caller.waiting) {
            if (owner->caller.deadline <= MonotonicMilliseconds())
                EndCall(owner);  // it went quiet: we end unless we still serve transfers
            else if (next < 0 || owner->caller.deadline < next)
                next = owner->caller.deadline;
        }
        xcb_flush(connection);
        // Flushing may have read more events into the queue: poll() would not see those.
        if (xcb_generic_event_t* event = xcb_poll_for_queued_event(connection)) {
            Handle(owner, event);
            free(event);
            continue;
        }
        if (Done(*owner))
            return;
        const int64_t wait = next < 0 ? -1 : next - MonotonicMilliseconds() + 1;
        struct pollfd ready[4] = {{xcb_get_file_descriptor(connection), POLLIN, 0},
                                  {owner->listener.Get(), POLLIN, 0},
                                  {owner->caller.socket.Get(), POLLIN, 0},
                                  {owner->copying.Done(), POLLIN, 0}};
        // Negative descriptors are skipped.
        if (poll(ready, 4, wait < 0 ? -1 : static_cast<int>(wait)) <= 0)
            continue;
        if (ready[3].revents)
            AdoptCopy(owner);
        if (ready[2].revents)
            HearCaller(owner);
        if (ready[1].revents & POLLIN)
            AcceptNewCaller(owner);
    }
}

}  // namespace

int RunX11Owner(const char* displayName)
{
    Owner owner;
    int screenNumber = 0;
    owner.connection = xcb_connect(displayName, &screenNumber);
    if (xcb_connection_has_error(owner.connection))
        return 1;
    // The server answers while the image comes in.
    ClipboardAtomRequests atoms;
    RequestClipboardAtoms(owner.connection, &atoms);
    owner.contents = std::make_shared<Contents>();
    if (!ReceiveImage(kChannelDescriptor, kImageIdleMs, &owner.contents->image))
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
    if (!ServerTime(owner.connection, owner.window, owner.atoms.stamp, deadline, &owner.held,
                    &owner.since) ||
        !TakeSelection(owner.connection, owner.window, owner.atoms.clipboard, owner.since))
        return 1;
    // The starter waits for this process and goes on; the owner that serves is its child,
    // which the system adopts once this one has exited, and which leads a session of its
    // own so that the starter's terminal and process group have no hold on it. The child
    // listens for the next capture before it answers, so that the kernel names it, not this
    // process, to callers that connect (they kill it by that name if it stops answering).
    const pid_t server = fork();
    if (server < 0)
        return 1;  // the window goes with the connection, and the clipboard with it
    if (server > 0)
        _exit(0);  // the connection, the window and the image are the child's from here
    setsid();
    owner.listener = ListenForCallers(displayName);  // without it, we serve all the same
    // A starter that gave up waiting has closed its end: then nobody expects this clipboard,
    // and it goes with our window.
    if (send(kChannelDescriptor, &kReadyByte, 1, MSG_NOSIGNAL) != 1)
        return 1;
    close(kChannelDescriptor);

    CopyToShared(&owner);
    Serve(&owner);
    xcb_disconnect(owner.connection);
    return 0;
}

}  // namespace linux_platform
