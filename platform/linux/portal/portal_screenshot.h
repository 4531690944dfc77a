// The display backend for Wayland compositors without screencopy (GNOME's, KDE's): the
// desktop portal's Screenshot call on the session bus, without asking the user. Opening takes
// the screenshot, since only the picture tells the screen's size, and keeps it decoded; each
// copy is cut from it, so one capture costs one screenshot and its pixels are of one moment.
// Every wait on the bus is bounded by the layer's limit (x11_watchdog.h: X11WaitLimitMs).
#pragma once

#include "platform/linux/display/display_backend.h"

namespace linux_platform {

// Null when sd-bus or libspng cannot be loaded (they are loaded at the first
// open, so that nothing else needs them), the bus cannot be reached, the portal refuses or
// does not answer within the limit, or its file is not a regular file of the user's that
// decodes as a PNG. The file is removed once it has been decoded, when it lies where portals
// write (the temporary folder, XDG_RUNTIME_DIR, the pictures folder or without one the home
// folder), under a name that folder did not hold before the request, and has no other name.
std::unique_ptr<DisplayBackend> OpenPortalBackend(DisplayScreen* screen);

}  // namespace linux_platform
