// The clipboard on X11: the CLIPBOARD selection, held and served by the owner program
// (clipboard_protocol.h). Opening takes the desktop-wide lock and reaches the running owner of
// the display, or starts one; emptying, placing and closing are the owner's to carry out, so
// that a paste that comes meanwhile waits for the image rather than finding none.
#include <stdlib.h>
#include <string.h>

#include "platform/linux/owner/clipboard_backend.h"
#include "platform/linux/owner/clipboard_lock.h"
#include "platform/linux/owner/clipboard_protocol.h"
#include "platform/linux/owner/owner_call.h"
#include "platform/linux/process/environment.h"

namespace linux_platform {
namespace {

class X11Backend final : public ClipboardBackend {
public:
    ClipboardOpening Open() const override;
};

const X11Backend kBackend;

}  // namespace

ClipboardOpening X11Backend::Open() const
{
    Held& clipboard = ThisThreads();
    const char* display = EnvironmentValue("DISPLAY");
    if (!display)
        return ClipboardOpening::Absent;
    if (strlen(display) >= 256)
        return ClipboardOpening::Failed;
    char key[256];
    char lockPath[4096 + 300];
    if (!ClipboardDisplayKey(display, key, sizeof key) ||
        !ClipboardKeyFile(key, "lock", lockPath, sizeof lockPath))
        return ClipboardOpening::Failed;
    ClipboardLock lock = TakeClipboardLockAt(lockPath);
    if (!lock.Valid())
        return ClipboardOpening::Failed;
    // Reached while the lock is held, with every wait bounded: an owner or a server that
    // never answers must not keep every other capture on this display away for long.
    if (!clipboard.call.Open(kX11Desktop, display, key))
        return ClipboardOpening::Failed;
    clipboard.lock = std::move(lock);
    return ClipboardOpening::Opened;
}

const ClipboardBackend& X11Clipboard()
{
    return kBackend;
}

}  // namespace linux_platform
