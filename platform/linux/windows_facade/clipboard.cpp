// The clipboard services the capture calls, by their Windows names, on the clipboard of the
// desktop the process is pointed at (clipboard_backend.h). On Wayland (WAYLAND_DISPLAY set)
// a compositor that offers wlroots' data control serves it; one that does not (GNOME) bridges
// XWayland's CLIPBOARD to its own clients, so there, as on X11, the X11 clipboard serves when
// DISPLAY is set. With neither, the clipboard cannot be opened.
#include <initializer_list>

#include "platform/linux/display/bitmap_handover.h"
#include "platform/linux/owner/clipboard_backend.h"
#include "platform/linux/process/environment.h"

namespace linux_platform {
namespace {

// The backend this thread's caller has open, or null, and what it reads of the environment
// until it closes the clipboard.
thread_local const ClipboardBackend* opened = nullptr;
thread_local EnvironmentHold openedEnvironment;

}  // namespace
}  // namespace linux_platform

using linux_platform::opened;
using linux_platform::openedEnvironment;

extern "C" {

BOOL OpenClipboard(HWND)
{
    if (opened)
        return TRUE;  // this caller has it open already
    openedEnvironment = linux_platform::HoldEnvironment();
    for (const linux_platform::ClipboardBackend* backend :
         {&linux_platform::WaylandClipboard(), &linux_platform::X11Clipboard()}) {
        const linux_platform::ClipboardOpening opening = backend->Open();
        if (opening == linux_platform::ClipboardOpening::Absent)
            continue;
        if (opening == linux_platform::ClipboardOpening::Failed)
            break;
        opened = backend;
        return TRUE;
    }
    openedEnvironment = linux_platform::EnvironmentHold();
    return FALSE;
}

BOOL EmptyClipboard(void)
{
    if (!opened)
        return FALSE;
    return opened->Empty() ? TRUE : FALSE;
}

HANDLE SetClipboardData(UINT format, HANDLE data)
{
    if (!opened || format != CF_BITMAP || !data)
        return nullptr;
    const auto bitmap = static_cast<HBITMAP>(data);
    if (!opened->Place(bitmap))
        return nullptr;
    linux_platform::ReleaseToClipboard(bitmap);
    return data;
}

BOOL CloseClipboard(void)
{
    if (!opened)
        return FALSE;
    opened->Close();
    opened = nullptr;
    openedEnvironment = linux_platform::EnvironmentHold();
    return TRUE;
}
}
