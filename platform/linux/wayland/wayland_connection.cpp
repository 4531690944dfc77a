#include "platform/linux/wayland/wayland_connection.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "platform/linux/process/clock.h"
#include "platform/linux/process/environment.h"
#include "platform/linux/process/fork_guard.h"
#include "platform/linux/process/memory_file.h"
#include "platform/linux/x11/x11_watchdog.h"

namespace linux_platform {
namespace {

// Waits for `events` on `fd` until `deadline`; false when it passed or the wait failed.
bool WaitFor(int fd, short events, long long deadline)
{
    for (;;) {
        const long long left = deadline - MonotonicMilliseconds();
        if (left <= 0)
            return false;
        pollfd entry = {fd, events, 0};
        const int ready = poll(&entry, 1, static_cast<int>(left));
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

// The socket WAYLAND_DISPLAY names, connected. A listener whose queue is full is tried again
// until the deadline; one that is not there fails at once.
ForkClosedDescriptor ConnectSocket(long long deadline)
{
    std::string path;
    if (!WaylandSocketPath(&path))
        return ForkClosedDescriptor();
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return ForkClosedDescriptor();
    memcpy(address.sun_path, path.c_str(), path.size() + 1);

    // Marked for fork as it is made, as every descriptor of the layer is: a child forked by
    // another thread meanwhile must not keep the connection.
    ForkClosedDescriptor fd(MakeForkClosed(
        [] { return socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }));
    if (!fd.Valid())
        return fd;
    for (;;) {
        if (connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            break;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN || MonotonicMilliseconds() >= deadline)
            return ForkClosedDescriptor();
        poll(nullptr, 0, 5);
    }
    // The library expects a blocking socket; it never blocks on it by itself.
    const int flags = fcntl(fd.Get(), F_GETFL);
    if (flags < 0 || fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        fd.Reset();
    return fd;
}

// Sends what is queued, waiting for room in the socket until the deadline.
bool Flush(wl_display* display, long long deadline)
{
    while (wl_display_flush(display) < 0) {
        if (errno != EAGAIN || !WaitFor(wl_display_get_fd(display), POLLOUT, deadline))
            return false;
    }
    return true;
}

void SetDone(void* data, wl_callback*, uint32_t)
{
    *static_cast<bool*>(data) = true;
}
const wl_callback_listener kSyncListener = {SetDone};

}  // namespace

bool WaylandSocketPath(std::string* path)
{
    const char* name = EnvironmentValue("WAYLAND_DISPLAY");
    if (!name || !*name)
        return false;
    if (name[0] == '/') {
        *path = name;
        return true;
    }
    const char* runtime = EnvironmentValue("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime)
        return false;
    *path = std::string(runtime) + "/" + name;
    return true;
}

long long WaylandDeadlineFromNow()
{
    return MonotonicMilliseconds() + X11WaitLimitMs();
}

WaylandDisplay& WaylandDisplay::operator=(WaylandDisplay&& other) noexcept
{
    if (this != &other) {
        Reset();
        display_ = std::exchange(other.display_, nullptr);
    }
    return *this;
}

bool WaylandDisplay::Connect()
{
    return Connect(WaylandDeadlineFromNow());
}

bool WaylandDisplay::Connect(long long deadline)
{
    const char* handed = EnvironmentValue("WAYLAND_SOCKET");
    if (!handed || !*handed)
        return ConnectByName(deadline);
    Reset();
    // A descriptor connected already: nothing to wait for. Taken here rather than by the
    // library, which would read the variable and unset it itself while the host may be
    // changing the environment.
    const int socket = TakeHandedWaylandSocket();
    if (socket < 0)
        return false;
    MarkForkClosed(socket);
    return Adopt(socket);
}

bool WaylandDisplay::ConnectByName()
{
    return ConnectByName(WaylandDeadlineFromNow());
}

bool WaylandDisplay::ConnectByName(long long deadline)
{
    Reset();
    ForkClosedDescriptor fd = ConnectSocket(deadline);
    if (!fd.Valid())
        return false;
    return Adopt(fd.Release());
}

bool WaylandDisplay::Adopt(int socket)
{
    // The display's from now on, still marked: the library closes it when it fails, and so
    // nothing here may close that number again.
    display_ = wl_display_connect_to_fd(socket);
    if (!display_)
        UnmarkForkClosed(socket);
    return display_ != nullptr;
}

void WaylandDisplay::Reset()
{
    if (!display_)
        return;
    UnmarkForkClosed(wl_display_get_fd(display_));
    wl_display_disconnect(std::exchange(display_, nullptr));
}

bool WaylandDisplay::DispatchUntil(const bool* done)
{
    return DispatchUntil(done, WaylandDeadlineFromNow());
}

bool WaylandDisplay::DispatchUntil(const bool* done, long long deadline)
{
    if (!display_)
        return false;
    const int fd = wl_display_get_fd(display_);
    while (!*done) {
        if (wl_display_get_error(display_) != 0)
            return false;
        if (wl_display_prepare_read(display_) != 0) {
            if (wl_display_dispatch_pending(display_) < 0)
                return false;
            continue;
        }
        if (!Flush(display_, deadline) || !WaitFor(fd, POLLIN, deadline)) {
            wl_display_cancel_read(display_);
            return false;
        }
        if (wl_display_read_events(display_) < 0 || wl_display_dispatch_pending(display_) < 0)
            return false;
    }
    return true;
}

bool WaylandDisplay::RoundTrip()
{
    return RoundTrip(WaylandDeadlineFromNow());
}

bool WaylandDisplay::RoundTrip(long long deadline)
{
    if (!display_)
        return false;
    bool done = false;
    WaylandObject<wl_callback, wl_callback_destroy> callback(wl_display_sync(display_));
    if (!callback || wl_callback_add_listener(callback.Get(), &kSyncListener, &done) != 0)
        return false;
    return DispatchUntil(&done, deadline);
}

void WaylandDisplay::FlushAtOnce()
{
    // The library sends without waiting (MSG_DONTWAIT): a full socket keeps the rest queued.
    if (display_)
        wl_display_flush(display_);
}

bool SharedBuffer::Make(size_t size)
{
    mapping.Reset();
    file = MakeFixedSizeMemoryFile("screen capture", size);
    if (file.Valid())
        mapping = UniqueMapping(
            mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, file.Get(), 0), size);
    if (!mapping.Valid())
        file.Reset();
    return mapping.Valid();
}

}  // namespace linux_platform
