// The clipboard on a Wayland compositor that offers wlroots' data control: the seat's
// selection, which needs no window and no focus, held and served by the owner program
// (clipboard_protocol.h), as on X11. Opening takes the desktop-wide lock, named by the socket
// the compositor listens on, so that every name of one compositor shares it, and reaches the
// running owner of the compositor; without one, it reaches the compositor to learn that it
// offers data control, and starts an owner. Emptying, placing and closing are the owner's to
// carry out, so that a paste that comes meanwhile waits for the image rather than finding none.
// The owner serves after we return and after this process has exited.
//
// A compositor without data control (GNOME) has no such clipboard here: then the X11 one
// serves, when DISPLAY is set. So does a process given only WAYLAND_SOCKET, a connection
// that no owner process could make again.
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <string>

#include "platform/linux/owner/clipboard_backend.h"
#include "platform/linux/owner/clipboard_lock.h"
#include "platform/linux/owner/clipboard_protocol.h"
#include "platform/linux/owner/data_control_device.h"
#include "platform/linux/owner/owner_call.h"
#include "platform/linux/process/environment.h"
#include "platform/linux/process/sigpipe_guard.h"
#include "platform/linux/wayland/wayland_connection.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace linux_platform {
namespace {

// What Open needs of the compositor: whether it offers data control, and where it listens.
struct Compositor {
    WaylandDisplay display;
    DataControlGlobals globals;
};

// The path of the compositor's socket that WAYLAND_DISPLAY names, with every link and dot
// resolved: one path for every name of one compositor.
bool NamedSocketPath(std::string* path)
{
    const char* name = EnvironmentValue("WAYLAND_DISPLAY");
    const char* runtime = EnvironmentValue("XDG_RUNTIME_DIR");
    if (!name || !*name)
        return false;
    std::string named;
    if (name[0] == '/')
        named = name;
    else if (runtime && runtime[0] == '/')
        named = std::string(runtime) + "/" + name;
    else
        return false;
    char resolved[PATH_MAX];
    if (!realpath(named.c_str(), resolved))
        return false;
    *path = resolved;
    return true;
}

// The same for the compositor we reached, as the kernel tells it of our connection; else the
// one WAYLAND_DISPLAY names.
bool ConnectedSocketPath(const WaylandDisplay& display, std::string* path)
{
    sockaddr_un address = {};
    socklen_t length = sizeof address;
    char resolved[PATH_MAX];
    if (getpeername(wl_display_get_fd(display.Get()), reinterpret_cast<sockaddr*>(&address),
                    &length) == 0 &&
        length > offsetof(sockaddr_un, sun_path) && address.sun_path[0] == '/') {
        const size_t size = length - offsetof(sockaddr_un, sun_path);
        const std::string bound(address.sun_path, strnlen(address.sun_path, size));
        if (realpath(bound.c_str(), resolved)) {
            *path = resolved;
            return true;
        }
    }
    return NamedSocketPath(path);
}

// The lock of the compositor's clipboard, and the call prepared for it; false when either
// cannot be had.
bool Lock(const std::string& socketPath, char* key, size_t size, ClipboardLock* lock,
          OwnerCall* call)
{
    char lockPath[4096 + 64];
    if (!WaylandClipboardKey(socketPath.c_str(), key, size) ||
        !ClipboardKeyFile(key, "lock", lockPath, sizeof lockPath))
        return false;
    *lock = TakeClipboardLockAt(lockPath);
    return lock->Valid() && call->Prepare(kWaylandDesktop, socketPath.c_str(), key);
}

class WaylandBackend final : public ClipboardBackend {
public:
    ClipboardOpening Open() const override;
};

const WaylandBackend kBackend;

}  // namespace

ClipboardOpening WaylandBackend::Open() const
{
    Held& clipboard = ThisThreads();
    const char* named = EnvironmentValue("WAYLAND_DISPLAY");
    if (!named || !*named)
        return ClipboardOpening::Absent;
    SigpipeGuard guard;
    // A running owner of ours serves this compositor through its data control: no connection
    // of our own is needed to know that it offers some.
    std::string socketPath;
    char key[64];
    ClipboardLock lock;
    if (NamedSocketPath(&socketPath)) {
        if (!Lock(socketPath, key, sizeof key, &lock, &clipboard.call))
            return ClipboardOpening::Failed;
        if (clipboard.call.Reach()) {
            clipboard.lock = std::move(lock);
            return ClipboardOpening::Opened;
        }
    }
    Compositor compositor;
    // A compositor that cannot be reached is not replaced by another desktop's clipboard, as
    // the display is not.
    if (!compositor.display.ConnectByName())
        return ClipboardOpening::Failed;
    if (!compositor.globals.Listen(compositor.display.Get()) || !compositor.display.RoundTrip())
        return ClipboardOpening::Failed;
    if (!compositor.globals.Found())
        return ClipboardOpening::Absent;
    std::string connected;
    if (!ConnectedSocketPath(compositor.display, &connected))
        return ClipboardOpening::Failed;
    if ((!lock.Valid() || connected != socketPath) &&
        !Lock(connected, key, sizeof key, &lock, &clipboard.call))
        return ClipboardOpening::Failed;
    if (!clipboard.call.Start())
        return ClipboardOpening::Failed;
    clipboard.lock = std::move(lock);
    return ClipboardOpening::Opened;
}

const ClipboardBackend& WaylandClipboard()
{
    return kBackend;
}

}  // namespace linux_platform
