// The clipboard owner on X11: takes CLIPBOARD on the display when the capture that started it
// empties the clipboard, and serves the image it is handed until another client takes the
// clipboard or the display goes away. The next captures on the display reach it through its
// socket and hand it their images instead of starting another owner.
#include "platform/linux/owner/x11_owner.h"

#include <unistd.h>
#include <xcb/xcb.h>

#include "platform/linux/owner/clipboard_lock.h"
#include "platform/linux/owner/clipboard_protocol.h"
#include "platform/linux/owner/owner_service.h"
#include "platform/linux/owner/owner_socket.h"
#include "platform/linux/owner/png_maker.h"
#include "platform/linux/owner/x11_selection_pieces.h"
#include "platform/linux/owner/x11_selection_server.h"
#include "platform/linux/x11/x11_connect.h"
#include "platform/linux/x11/x11_watchdog.h"

namespace linux_platform {
namespace {

// The owner's connection, let go of once.
class OwnerConnection {
public:
    OwnerConnection(const char* displayName, int* screen)
        : connection_(X11ConnectWithLimit(displayName, screen))
    {
    }
    ~OwnerConnection() { X11Disconnect(connection_); }
    OwnerConnection(const OwnerConnection&) = delete;
    OwnerConnection& operator=(const OwnerConnection&) = delete;

    xcb_connection_t* Get() const { return connection_; }
    bool Failed() const { return xcb_connection_has_error(connection_) != 0; }

private:
    xcb_connection_t* connection_;
};

}  // namespace

int RunX11Owner(const char* displayName)
{
    // The starter exits at once, and the caller reaps it; the owner is its child, which the
    // system adopts, and which leads a session of its own so that the starter's terminal and
    // process group have no hold on it. It forks before it connects: the connection starts
    // the watchdog's thread, and a process with threads is not to be forked (a lock another
    // thread holds stays held in the child).
    const pid_t child = fork();
    if (child < 0)
        return 1;
    if (child > 0)
        _exit(0);
    setsid();

    // The caller's Hello waits on the channel until we are connected: its Welcome says that
    // the display can be reached. Gone without a word, we tell it that it cannot.
    OwnerBuild build;
    char key[256];
    if (!RunningProgramBuild(&build) || !ClipboardDisplayKey(displayName, key, sizeof key))
        return 1;
    int screenNumber = 0;
    OwnerConnection connection(displayName, &screenNumber);
    if (connection.Failed())
        return 1;
    ClipboardAtoms atoms = {};
    xcb_window_t window = XCB_NONE;
    {
        X11WaitScope bounded(connection.Get());
        xcb_screen_t* screen = ChosenScreen(connection.Get(), screenNumber);
        if (!screen || !InternClipboardAtoms(connection.Get(), &atoms))
            return 1;
        window = CreateClipboardWindow(connection.Get(), screen);
    }
    HeldEvents held;  // read while we waited for the server's time, not yet handled
    PngMaker png;
    X11SelectionServer server(connection.Get(), window, atoms, &held, &png);
    if (!server.Measure())
        return 1;
    OwnerService service(&server, &png, build, UniqueDescriptor(kChannelDescriptor),
                         [&key] { return ListenForCallers(key); });
    service.Run();
    return 0;  // the window goes with the connection, and the clipboard with it
}

}  // namespace linux_platform
