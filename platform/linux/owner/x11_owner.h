// The owner's life on an X display (clipboard_protocol.h): CLIPBOARD served by
// X11SelectionServer, driven by the owner's service. Returns the process's exit status.
#pragma once

namespace linux_platform {

int RunX11Owner(const char* displayName);

}  // namespace linux_platform
