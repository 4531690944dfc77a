// The owner's life on an X display (clipboard_protocol.h): from the image on the channel to
// the end of serving. Returns the process's exit status.
#pragma once

namespace linux_platform {

int RunX11Owner(const char* displayName);

}  // namespace linux_platform
