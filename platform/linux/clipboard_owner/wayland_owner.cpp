// The clipboard owner on Wayland: sets the seat's selection through wlroots' data control to
// a source that offers the image it was handed, as image/bmp (the file's bytes) and image/png,
// and serves it until another client sets the selection (the source is cancelled) or the
// compositor goes away. Each paste gets a descriptor to write into: every one is written
// without blocking, as it takes the bytes, so that a reader that stops reading holds up no
// other; one that takes nothing for a while is dropped.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wayland-client.h>

#include <utility>
#include <vector>

#include "platform/linux/clipboard/data_control_device.h"
#include "platform/linux/clipboard_owner/image_receiver.h"
#include "platform/linux/clipboard_owner/png_encoder.h"
#include "platform/linux/clipboard_owner/wayland_owner.h"
#include "platform/linux/clipboard_shared/clipboard_protocol.h"
#include "platform/linux/posix/clock.h"
#include "platform/linux/posix/unique_descriptor.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace linux_platform {
namespace {

// A paste that has taken nothing for this long is dropped: its reader is stuck or gone.
constexpr int64_t kStalledTransferMs = 5000;
// A caller that sends nothing for this long has given up without closing its end.
constexpr int kImageIdleMs = 5000;
// Written at a time, so that one paste does not keep the loop from the others for long.
constexpr size_t kPieceBytes = 1 << 20;

constexpr char kBmpType[] = "image/bmp";
constexpr char kPngType[] = "image/png";

using Registry = WaylandObject<wl_registry, wl_registry_destroy>;
using Seat = WaylandObject<wl_seat, wl_seat_destroy>;
using Manager = WaylandObject<zwlr_data_control_manager_v1, zwlr_data_control_manager_v1_destroy>;
using Source = WaylandObject<zwlr_data_control_source_v1, zwlr_data_control_source_v1_destroy>;

// The compositor's connection: disconnected once, by its owner. The library's own connect:
// this process is nobody's caller, and the caller that started it bounds its start.
struct Connection {
    wl_display* display = nullptr;
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection()
    {
        if (display)
            wl_display_disconnect(display);
    }
};

// A paste under way: the rest of the bytes go into the reader's descriptor as it takes them.
struct Transfer {
    UniqueDescriptor fd;
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t sent = 0;
    int64_t lastProgress = 0;
};

struct Owner {
    Image image;
    std::vector<uint8_t> png;
    bool pngTried = false;
    std::vector<Transfer> transfers;
    bool cancelled = false;  // another client set the selection
};

// Made on the first request only: most pastes want one format, and encoding costs time.
bool MakePng(Owner* owner)
{
    if (!owner->pngTried) {
        owner->pngTried = true;
        if (!EncodePng(owner->image.file + 54, owner->image.width, owner->image.height,
                       &owner->png))
            owner->png.clear();
    }
    return !owner->png.empty();
}

// Writes what the reader takes now; false once the transfer is over (done, or the reader went).
bool Pump(Transfer* transfer)
{
    while (transfer->sent < transfer->size) {
        const size_t left = transfer->size - transfer->sent;
        const ssize_t written = write(transfer->fd.Get(), transfer->data + transfer->sent,
                                      left < kPieceBytes ? left : kPieceBytes);
        if (written > 0) {
            transfer->sent += static_cast<size_t>(written);
            transfer->lastProgress = MonotonicMilliseconds();
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        return written < 0 && errno == EAGAIN;
    }
    return false;
}

void Send(void* data, zwlr_data_control_source_v1*, const char* type, int32_t fd)
{
    auto* owner = static_cast<Owner*>(data);
    UniqueDescriptor reader(fd);
    Transfer transfer;
    if (strcmp(type, kBmpType) == 0) {
        transfer.data = owner->image.file;
        transfer.size = owner->image.size;
    } else if (strcmp(type, kPngType) == 0 && owner->image.width > 0 && owner->image.height > 0 &&
               MakePng(owner)) {
        transfer.data = owner->png.data();
        transfer.size = owner->png.size();
    } else {
        return;  // closed at once: nothing of that type
    }
    const int flags = fcntl(reader.Get(), F_GETFL);
    if (flags < 0 || fcntl(reader.Get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return;
    transfer.fd = std::move(reader);
    transfer.lastProgress = MonotonicMilliseconds();
    if (Pump(&transfer))
        owner->transfers.push_back(std::move(transfer));
}

void Cancelled(void* data, zwlr_data_control_source_v1*)
{
    static_cast<Owner*>(data)->cancelled = true;
}

const zwlr_data_control_source_v1_listener kSourceListener = {Send, Cancelled};

struct Globals {
    Seat seat;
    Manager manager;
};

void Global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t)
{
    auto* globals = static_cast<Globals*>(data);
    if (!globals->seat && strcmp(interface, wl_seat_interface.name) == 0)
        globals->seat =
            Seat(static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1)));
    else if (!globals->manager &&
             strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0)
        globals->manager = Manager(static_cast<zwlr_data_control_manager_v1*>(
            wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1)));
}
void GlobalRemoved(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener = {Global, GlobalRemoved};

// Drops the pastes that took nothing for too long; the time the next one is due, or -1.
int64_t DropStalled(Owner* owner)
{
    const int64_t now = MonotonicMilliseconds();
    int64_t next = -1;
    for (size_t i = owner->transfers.size(); i-- > 0;) {
        const int64_t due = owner->transfers[i].lastProgress + kStalledTransferMs;
        if (due <= now) {
            owner->transfers.erase(owner->transfers.begin() + static_cast<std::ptrdiff_t>(i));
        } else if (next < 0 || due < next) {
            next = due;
        }
    }
    return next;
}

// Serves until the selection is another's and the pastes under way are done, or the
// compositor is gone.
void Serve(wl_display* display, Owner* owner, const DataControlDevice& device)
{
    const int connection = wl_display_get_fd(display);
    for (;;) {
        while (wl_display_prepare_read(display) != 0) {
            if (wl_display_dispatch_pending(display) < 0)
                return;
        }
        bool unsent = false;
        if (wl_display_flush(display) < 0) {
            unsent = errno == EAGAIN;
            if (!unsent) {
                wl_display_cancel_read(display);
                return;
            }
        }
        const int64_t next = DropStalled(owner);
        if ((owner->cancelled || device.Finished()) && owner->transfers.empty()) {
            wl_display_cancel_read(display);
            return;
        }
        std::vector<pollfd> ready;
        ready.push_back({connection, static_cast<short>(POLLIN | (unsent ? POLLOUT : 0)), 0});
        for (const Transfer& transfer : owner->transfers)
            ready.push_back({transfer.fd.Get(), POLLOUT, 0});
        // A paste that fell due since it was looked at is waited for not at all: -1 would be
        // for ever.
        const int64_t left = next - MonotonicMilliseconds() + 1;
        const int wait = next < 0 ? -1 : left < 0 ? 0 : static_cast<int>(left);
        const int polled = poll(ready.data(), ready.size(), wait);
        if (polled < 0 && errno != EINTR) {
            wl_display_cancel_read(display);
            return;
        }
        if (polled > 0 && (ready[0].revents & (POLLIN | POLLERR | POLLHUP))) {
            if (wl_display_read_events(display) < 0)
                return;
        } else {
            wl_display_cancel_read(display);
        }
        // The pastes polled are the first ones: those that came with the events just read
        // come after them, and were written to as they came.
        const size_t polledTransfers = ready.size() - 1;
        for (size_t i = polledTransfers; i-- > 0;) {
            if (ready[i + 1].revents && !Pump(&owner->transfers[i]))
                owner->transfers.erase(owner->transfers.begin() + static_cast<std::ptrdiff_t>(i));
        }
        if (wl_display_dispatch_pending(display) < 0)
            return;
    }
}

}  // namespace

int RunWaylandOwner(const char* socketPath)
{
    // The library takes a WAYLAND_SOCKET over the name it is given: one in the environment
    // was meant for another client, and its number here is nothing, or the channel.
    unsetenv("WAYLAND_SOCKET");
    Connection connection;
    connection.display = wl_display_connect(socketPath);
    if (!connection.display)
        return 1;
    wl_display* display = connection.display;
    Owner owner;
    if (!ReceiveImage(kChannelDescriptor, kImageIdleMs, &owner.image))
        return 1;
    Globals globals;
    Registry registry(wl_display_get_registry(display));
    if (!registry || wl_registry_add_listener(registry.Get(), &kRegistryListener, &globals) != 0 ||
        wl_display_roundtrip(display) < 0 || !globals.seat || !globals.manager)
        return 1;
    DataControlDevice device;
    Source source(zwlr_data_control_manager_v1_create_data_source(globals.manager.Get()));
    if (!device.Make(globals.manager.Get(), globals.seat.Get()) || !source ||
        zwlr_data_control_source_v1_add_listener(source.Get(), &kSourceListener, &owner) != 0)
        return 1;
    // An image with no pixels has no PNG.
    if (owner.image.width > 0 && owner.image.height > 0)
        zwlr_data_control_source_v1_offer(source.Get(), kPngType);
    zwlr_data_control_source_v1_offer(source.Get(), kBmpType);
    zwlr_data_control_device_v1_set_selection(device.Get(), source.Get());
    // Once the compositor has handled it, the selection is ours, unless another client set
    // one after it already.
    if (wl_display_roundtrip(display) < 0 || owner.cancelled || device.Finished())
        return 1;
    // As on X11 (RunX11Owner): the starter exits, and the owner that serves is its child, in
    // a session of its own. Requests that came meanwhile wait on the connection for the child.
    const pid_t server = fork();
    if (server < 0)
        return 1;  // the source goes with the connection, and the selection with it
    if (server > 0)
        _exit(0);
    setsid();
    // A starter that gave up waiting has closed its end: then nobody expects this clipboard,
    // and it goes with our source.
    if (send(kChannelDescriptor, &kReadyByte, 1, MSG_NOSIGNAL) != 1)
        return 1;
    close(kChannelDescriptor);
    Serve(display, &owner, device);
    return 0;
}

}  // namespace linux_platform
