// The owner's life on a Wayland compositor that offers wlroots' data control
// (clipboard_protocol.h): the seat's selection served by WaylandSelectionServer, driven by the
// owner's service. Returns the process's exit status.
#pragma once

namespace linux_platform {

// On the compositor whose socket is at `socketPath`.
int RunWaylandOwner(const char* socketPath);

}  // namespace linux_platform
