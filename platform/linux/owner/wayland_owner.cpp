// The clipboard owner on Wayland: sets the seat's selection through wlroots' data control when
// the capture that started it empties the clipboard, and serves the image it is handed until
// another client sets the selection or the compositor goes away. The next captures on the
// compositor reach it through its socket and hand it their images instead of starting another
// owner.
#include "platform/linux/owner/wayland_owner.h"

#include <stdlib.h>
#include <unistd.h>
#include <wayland-client.h>

#include "platform/linux/owner/clipboard_lock.h"
#include "platform/linux/owner/clipboard_protocol.h"
#include "platform/linux/owner/data_control_device.h"
#include "platform/linux/owner/owner_service.h"
#include "platform/linux/owner/owner_socket.h"
#include "platform/linux/owner/png_maker.h"
#include "platform/linux/owner/wayland_selection_server.h"
#include "platform/linux/wayland/wayland_connection.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace linux_platform {
namespace {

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

}  // namespace

int RunWaylandOwner(const char* socketPath)
{
    // The library takes a WAYLAND_SOCKET over the name it is given: one in the environment
    // was meant for another client, and its number here is nothing, or the channel.
    unsetenv("WAYLAND_SOCKET");
    OwnerBuild build;
    char key[64];
    if (!RunningProgramBuild(&build) || !WaylandClipboardKey(socketPath, key, sizeof key))
        return 1;
    Connection connection;
    connection.display = wl_display_connect(socketPath);
    if (!connection.display)
        return 1;
    wl_display* display = connection.display;
    DataControlGlobals globals;
    if (!globals.Listen(display) || wl_display_roundtrip(display) < 0 || !globals.Found())
        return 1;
    // As on X11 (RunX11Owner): the starter exits, and the owner that serves is its child, in
    // a session of its own. No thread runs yet.
    const pid_t server = fork();
    if (server < 0)
        return 1;
    if (server > 0)
        _exit(0);
    setsid();
    PngMaker png;
    WaylandSelectionServer selection(display, globals.manager.Get(), globals.seat.Get(), &png);
    if (!selection.Start())
        return 1;
    OwnerService service(&selection, &png, build, UniqueDescriptor(kChannelDescriptor),
                         [&key] { return ListenForCallers(key); });
    service.Run();
    return 0;  // the source goes with the connection, and the selection with it
}

}  // namespace linux_platform
