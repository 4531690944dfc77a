// The owner program on Wayland: serves the image a capture handed it (as on X11, see
// clipboard_protocol.h) as the selection of a compositor that offers wlroots' data control.
// It is started with one argument, the path of the compositor's socket, and otherwise as the
// X11 owner is: the image on kChannelDescriptor, kReadyByte back once the selection is ours
// and the serving process has been forked off. It takes no next image: the next capture
// empties the selection, which ends it, and starts an owner of its own.
#pragma once

namespace linux_platform {

constexpr const char kWaylandClipboardOwnerName[] = "_CaptureScreenshot-wayland-clipboard-owner";

// The owner's life on the compositor at `socketPath`: from the image on the channel to the end
// of serving. Returns the process's exit status.
int RunWaylandOwner(const char* socketPath);

}  // namespace linux_platform
