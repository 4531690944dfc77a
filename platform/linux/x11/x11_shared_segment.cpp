#include "platform/linux/x11/x11_shared_segment.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "platform/linux/process/memory_file.h"
#include "platform/linux/process/unique_descriptor.h"

namespace linux_platform {

bool X11SharedMemoryUsable(xcb_connection_t* xcb)
{
    sockaddr_storage address = {};
    socklen_t length = sizeof address;
    const int fd = xcb_get_file_descriptor(xcb);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.ss_family != AF_UNIX)
        return false;
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(xcb, &xcb_shm_id);
    if (!extension || !extension->present)
        return false;
    xcb_generic_error_t* error = nullptr;
    xcb_shm_query_version_reply_t* version =
        xcb_shm_query_version_reply(xcb, xcb_shm_query_version(xcb), &error);
    const bool recent = version && (version->major_version > 1 ||
                                    (version->major_version == 1 && version->minor_version >= 2));
    free(version);
    free(error);
    return recent;
}

X11SharedSegment::X11SharedSegment(X11SharedSegment&& other) noexcept
    : map_(std::move(other.map_)), id_(std::exchange(other.id_, 0))
{
}

X11SharedSegment& X11SharedSegment::operator=(X11SharedSegment&& other) noexcept
{
    if (this != &other) {
        map_ = std::move(other.map_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

bool X11SharedSegment::Make(xcb_connection_t* xcb, size_t size)
{
    // None past the file size limit: the plain request serves such a process instead.
    UniqueDescriptor fd = MakeFixedSizeMemoryFile("screen capture", size);
    if (!fd.Valid())
        return false;
    // A forked child gets no copy: it could neither use the segment nor give it back.
    UniqueMapping map = MapSharedUnforked(fd.Get(), size);
    if (!map.Valid())
        return false;
    const xcb_shm_seg_t id = xcb_generate_id(xcb);
    if (id == static_cast<uint32_t>(-1))  // the connection is gone
        return false;
    // XCB takes the descriptor and closes it once sent.
    xcb_generic_error_t* error =
        xcb_request_check(xcb, xcb_shm_attach_fd_checked(xcb, id, fd.Release(), 0));
    const bool attached = !error && !xcb_connection_has_error(xcb);
    free(error);
    if (!attached)
        return false;
    map_ = std::move(map);
    id_ = id;
    return true;
}

void X11SharedSegment::Release(xcb_connection_t* xcb)
{
    if (!map_.Valid())
        return;
    if (xcb && !xcb_connection_has_error(xcb)) {
        xcb_shm_detach(xcb, id_);
        xcb_flush(xcb);
    }
    map_.Reset();
    id_ = 0;
}

bool X11SharedSegment::ReleaseAtOnce(xcb_connection_t* xcb)
{
    if (!map_.Valid())
        return true;
    // Every exchange ends with XCB's output written, so the detach is all there is to write;
    // a socket with room takes it without a wait.
    pollfd room = {xcb_get_file_descriptor(xcb), POLLOUT, 0};
    const bool writable = !xcb_connection_has_error(xcb) && poll(&room, 1, 0) == 1 &&
                          (room.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
    if (writable) {
        Release(xcb);
        return true;
    }
    map_.Reset();
    id_ = 0;
    return false;
}

}  // namespace linux_platform
