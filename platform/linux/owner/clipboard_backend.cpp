/*
 * Passes emptying, placing and closing on to the call and lock that the calling thread holds.
 */
#include "platform/linux/owner/clipboard_backend.h"

namespace linux_platform {

ClipboardBackend::Held& ClipboardBackend::ThisThreads()
{
    thread_local Held held;
    return held;
}

bool ClipboardBackend::Empty() const
{
    return ThisThreads().call.Empty();
}

bool ClipboardBackend::Place(HBITMAP bitmap) const
{
    return ThisThreads().call.Place(bitmap);
}

void ClipboardBackend::Close() const
{
    Held& held = ThisThreads();
    // Before the lock goes, so that the next caller finds this call ended.
    held.call.End();
    held.lock.Reset();
}

}  // namespace linux_platform
