// The clipboard on a Wayland compositor that offers wlroots' data control: the seat's
// selection, which needs no window and no focus, held and served by the owner program
// (clipboard_protocol.h). Opening reaches the compositor to learn that it offers data control,
// takes the desktop-wide lock, named by the socket the compositor listens on, so that every
// name of one compositor shares it, and starts an owner; emptying, placing and closing are the
// owner's to carry out, so that a paste that comes meanwhile waits for the image rather than
// finding none. The owner serves after we return and after this process has exited.
//
// A compositor without data control (GNOME) has no such clipboard here: then the X11 one
// serves, when DISPLAY is set. So does a process given only WAYLAND_SOCKET, a connection
// that no owner process could make again.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <string>

#include "platform/linux/clipboard/clipboard_backend.h"
#include "platform/linux/clipboard/owner_call.h"
#include "platform/linux/clipboard_shared/clipboard_lock.h"
#include "platform/linux/clipboard_shared/clipboard_protocol.h"
#include "platform/linux/display/wayland_connection.h"
#include "platform/linux/posix/environment.h"
#include "platform/linux/posix/sigpipe_guard.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace linux_platform {
namespace {

using Registry = WaylandObject<wl_registry, wl_registry_destroy>;
using Seat = WaylandObject<wl_seat, wl_seat_destroy>;
using Manager = WaylandObject<zwlr_data_control_manager_v1, zwlr_data_control_manager_v1_destroy>;

// What Open needs of the compositor: whether it offers data control, and where it listens.
struct Compositor {
    WaylandDisplay display;
    Registry registry;
    Seat seat;  // the first the compositor names
    Manager manager;
};

struct OpenClipboardState {
    ClipboardLock lock;
    OwnerCall call;

    void Close()
    {
        call.End();
        lock.Reset();
    }
};

thread_local OpenClipboardState clipboard;

void Global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t)
{
    auto* state = static_cast<Compositor*>(data);
    // Version 1 of each has all we use.
    if (!state->seat && strcmp(interface, wl_seat_interface.name) == 0)
        state->seat =
            Seat(static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1)));
    else if (!state->manager && strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0)
        state->manager = Manager(static_cast<zwlr_data_control_manager_v1*>(
            wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1)));
}
void GlobalRemoved(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener = {Global, GlobalRemoved};

// The path the compositor's socket is bound to, as the kernel tells it of our connection:
// one path however the compositor was named to us. Else the one WAYLAND_DISPLAY gives.
bool SocketPath(const WaylandDisplay& display, std::string* path)
{
    sockaddr_un address = {};
    socklen_t length = sizeof address;
    if (getpeername(wl_display_get_fd(display.Get()), reinterpret_cast<sockaddr*>(&address),
                    &length) == 0 &&
        length > offsetof(sockaddr_un, sun_path) && address.sun_path[0] == '/') {
        const size_t size = length - offsetof(sockaddr_un, sun_path);
        *path = std::string(address.sun_path, strnlen(address.sun_path, size));
        return true;
    }
    const char* name = EnvironmentValue("WAYLAND_DISPLAY");
    const char* runtime = EnvironmentValue("XDG_RUNTIME_DIR");
    if (!name || !*name)
        return false;
    if (name[0] == '/')
        *path = name;
    else if (runtime && runtime[0] == '/')
        *path = std::string(runtime) + "/" + name;
    else
        return false;
    return true;
}

// The lock file for the compositor at `socketPath`, in the directory of the X11 locks, under
// a name made from a hash of the path (which may be longer than a file name can be).
bool LockPath(const std::string& socketPath, char* path, size_t size)
{
    char directory[4096];
    if (!ClipboardLockDirectory(directory, sizeof directory))
        return false;
    uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (const char c : socketPath) {
        hash ^= static_cast<uint8_t>(c);
        hash *= 1099511628211ull;
    }
    const int length = snprintf(path, size, "%s/capture-clipboard-wayland-%016llx.lock", directory,
                                static_cast<unsigned long long>(hash));
    return length >= 0 && static_cast<size_t>(length) < size;
}

ClipboardOpening Open()
{
    const char* named = EnvironmentValue("WAYLAND_DISPLAY");
    if (!named || !*named)
        return ClipboardOpening::Absent;
    SigpipeGuard guard;
    Compositor compositor;
    // A compositor that cannot be reached is not replaced by another desktop's clipboard, as
    // the display is not.
    if (!compositor.display.ConnectByName())
        return ClipboardOpening::Failed;
    compositor.registry = Registry(wl_display_get_registry(compositor.display.Get()));
    if (!compositor.registry ||
        wl_registry_add_listener(compositor.registry.Get(), &kRegistryListener, &compositor) != 0 ||
        !compositor.display.RoundTrip())
        return ClipboardOpening::Failed;
    if (!compositor.seat || !compositor.manager)
        return ClipboardOpening::Absent;
    std::string socketPath;
    char lockPath[4096 + 64];
    if (!SocketPath(compositor.display, &socketPath) ||
        !LockPath(socketPath, lockPath, sizeof lockPath))
        return ClipboardOpening::Failed;
    ClipboardLock lock(TakeClipboardLockAt(lockPath));
    if (!lock.Valid() ||
        !clipboard.call.Open(kWaylandClipboardOwnerName, socketPath.c_str(), nullptr))
        return ClipboardOpening::Failed;
    clipboard.lock = std::move(lock);
    return ClipboardOpening::Opened;
}

bool Empty()
{
    return clipboard.call.Empty();
}

bool Place(HBITMAP bitmap)
{
    return clipboard.call.Place(bitmap);
}

void Close()
{
    clipboard.Close();
}

}  // namespace

const ClipboardBackend kWaylandClipboard = {"Wayland", Open, Empty, Place, Close};

}  // namespace linux_platform
