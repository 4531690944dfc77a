// The display backend for X11 servers, through XCB (which, unlike Xlib, never prints).
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <new>

#include "platform/linux/display/display_backend.h"
#include "platform/linux/posix/sigpipe_guard.h"
#include "platform/linux/posix/unique_descriptor.h"
#include "platform/linux/posix/unique_mapping.h"
#include "platform/linux/x11_connection/x11_connect.h"

namespace linux_platform {
namespace {

struct X11Connection {
    xcb_connection_t* xcb = nullptr;
    xcb_window_t root = 0;
    uint8_t depth = 0;
    PixelFormat format;
    bool sharedMemoryChecked = false;
    bool sharedMemoryUsable = false;
};

X11Connection* Of(DisplayConnection* connection)
{
    return reinterpret_cast<X11Connection*>(connection);
}

// The pixel layout of the root window, from the connection setup: the pixmap format of the
// root depth gives the pixel size and row padding, the root visual the channel masks.
bool RootFormat(const xcb_setup_t* setup, const xcb_screen_t* screen, PixelFormat* format)
{
    bool found = false;
    for (xcb_format_iterator_t it = xcb_setup_pixmap_formats_iterator(setup); it.rem;
         xcb_format_next(&it)) {
        if (it.data->depth == screen->root_depth) {
            format->bitsPerPixel = it.data->bits_per_pixel;
            format->scanlinePad = it.data->scanline_pad;
            found = true;
        }
    }
    if (!found)
        return false;
    format->msbFirst = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;

    for (xcb_depth_iterator_t depths = xcb_screen_allowed_depths_iterator(screen); depths.rem;
         xcb_depth_next(&depths)) {
        if (depths.data->depth != screen->root_depth)
            continue;
        for (xcb_visualtype_iterator_t visuals = xcb_depth_visuals_iterator(depths.data);
             visuals.rem; xcb_visualtype_next(&visuals)) {
            const xcb_visualtype_t* visual = visuals.data;
            if (visual->visual_id != screen->root_visual)
                continue;
            // Colour-mapped visuals would need the colormap read back; not handled.
            if (visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR)
                return false;
            format->redMask = visual->red_mask;
            format->greenMask = visual->green_mask;
            format->blueMask = visual->blue_mask;
            return IsSupported(*format);
        }
    }
    return false;
}

DisplayConnection* Open(DisplayScreen* out)
{
    SigpipeGuard guard;
    int screenNumber = 0;
    xcb_connection_t* xcb = X11ConnectWithLimit(nullptr, &screenNumber);
    if (xcb_connection_has_error(xcb)) {
        X11Disconnect(xcb);
        return nullptr;
    }
    const xcb_setup_t* setup = xcb_get_setup(xcb);
    const xcb_screen_t* screen = nullptr;
    int index = 0;
    for (xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup); it.rem;
         xcb_screen_next(&it), ++index)
        if (index == screenNumber)
            screen = it.data;

    DisplayScreen described;
    X11Connection* connection = nullptr;
    if (screen && RootFormat(setup, screen, &described.format))
        connection = new (std::nothrow) X11Connection;
    if (!connection) {
        X11Disconnect(xcb);
        return nullptr;
    }
    connection->xcb = xcb;
    connection->root = screen->root;
    connection->depth = screen->root_depth;
    connection->format = described.format;
    described.width = screen->width_in_pixels;
    described.height = screen->height_in_pixels;
    *out = described;
    return reinterpret_cast<DisplayConnection*>(connection);
}

void Close(DisplayConnection* handle)
{
    X11Connection* connection = Of(handle);
    if (!connection)
        return;
    X11Disconnect(connection->xcb);
    delete connection;
}

void FreeBlock(void* block, size_t)
{
    free(block);
}
void UnmapBlock(void* block, size_t size)
{
    munmap(block, size);
}

// Shared memory needs three things, and the plain request serves wherever one is missing:
// a local socket (the segment's descriptor travels over it; XCB would drop a TCP connection
// that tried), and a server offering MIT-SHM (remote displays, containers and some servers
// leave it out) of at least version 1.2, the first that takes a descriptor.
bool SharedMemoryUsable(X11Connection* connection)
{
    if (connection->sharedMemoryChecked)
        return connection->sharedMemoryUsable;
    connection->sharedMemoryChecked = true;

    sockaddr_storage address = {};
    socklen_t length = sizeof address;
    const int fd = xcb_get_file_descriptor(connection->xcb);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.ss_family != AF_UNIX)
        return false;

    const xcb_query_extension_reply_t* extension =
        xcb_get_extension_data(connection->xcb, &xcb_shm_id);
    if (!extension || !extension->present)
        return false;
    xcb_generic_error_t* error = nullptr;
    xcb_shm_query_version_reply_t* version = xcb_shm_query_version_reply(
        connection->xcb, xcb_shm_query_version(connection->xcb), &error);
    const bool recent = version && (version->major_version > 1 ||
                                    (version->major_version == 1 && version->minor_version >= 2));
    free(version);
    free(error);
    connection->sharedMemoryUsable = recent;
    return recent;
}

enum class Outcome { Copied, Unavailable, Failed };

// Through a fresh memfd segment that the server fills; the mapping becomes the bitmap's
// storage, so the pixels cross from the server once. Unavailable when the segment cannot be
// made or the server will not take it; the plain request may still serve then.
Outcome CopyShared(X11Connection* connection, int x, int y, int width, int height, size_t stride,
                   PixelStorage* out)
{
    xcb_connection_t* xcb = connection->xcb;
    const size_t size = stride * static_cast<size_t>(height);
    UniqueDescriptor fd(memfd_create("screen capture", MFD_CLOEXEC));
    if (!fd.Valid() || ftruncate(fd.Get(), static_cast<off_t>(size)) != 0)
        return Outcome::Unavailable;
    // Writable too: a later copy of part of the bitmap lands in the same storage.
    UniqueMapping map(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.Get(), 0), size);
    if (!map.Valid())
        return Outcome::Unavailable;
    const xcb_shm_seg_t segment = xcb_generate_id(xcb);
    if (segment == static_cast<uint32_t>(-1))  // the connection is gone
        return Outcome::Failed;

    // XCB takes the descriptor and closes it once sent. The three requests go out together
    // and cost one round trip; the segment is detached at once, the mapping stays ours.
    const xcb_void_cookie_t attach = xcb_shm_attach_fd_checked(xcb, segment, fd.Release(), 0);
    const xcb_shm_get_image_cookie_t image =
        xcb_shm_get_image(xcb, connection->root, static_cast<int16_t>(x), static_cast<int16_t>(y),
                          static_cast<uint16_t>(width), static_cast<uint16_t>(height), ~0u,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, segment, 0);
    const xcb_void_cookie_t detach = xcb_shm_detach_checked(xcb, segment);

    xcb_generic_error_t* attachError = xcb_request_check(xcb, attach);
    xcb_generic_error_t* imageError = nullptr;
    xcb_shm_get_image_reply_t* reply = xcb_shm_get_image_reply(xcb, image, &imageError);
    xcb_generic_error_t* detachError = xcb_request_check(xcb, detach);

    Outcome outcome = Outcome::Copied;
    if (xcb_connection_has_error(xcb))
        outcome = Outcome::Failed;
    else if (attachError || imageError || !reply || reply->depth != connection->depth ||
             reply->size < size)
        outcome = Outcome::Unavailable;
    // A failed detach is left alone: the segment goes with the connection, which the display
    // context closes, and the pixels are complete.
    free(attachError);
    free(imageError);
    free(reply);
    free(detachError);

    if (outcome != Outcome::Copied)
        return outcome;
    out->bytes = map.Bytes();
    out->stride = stride;
    out->block = map.Release();
    out->blockSize = size;
    out->release = UnmapBlock;
    return Outcome::Copied;
}

// The plain image request: the reply XCB read becomes the bitmap's storage as it is.
bool CopyByRequest(X11Connection* connection, int x, int y, int width, int height, size_t stride,
                   PixelStorage* out)
{
    xcb_connection_t* xcb = connection->xcb;
    const xcb_get_image_cookie_t cookie = xcb_get_image(
        xcb, XCB_IMAGE_FORMAT_Z_PIXMAP, connection->root, static_cast<int16_t>(x),
        static_cast<int16_t>(y), static_cast<uint16_t>(width), static_cast<uint16_t>(height), ~0u);
    xcb_generic_error_t* error = nullptr;
    xcb_get_image_reply_t* reply = xcb_get_image_reply(xcb, cookie, &error);
    // The data's length from the reply's own field, in 4-byte units: XCB's accessor gives it
    // as an int, which a reply past 2 GiB would overflow.
    const bool complete = !error && reply && reply->depth == connection->depth &&
                          uint64_t{reply->length} * 4 >=
                              static_cast<uint64_t>(stride) * static_cast<uint64_t>(height);
    free(error);
    if (!complete) {
        free(reply);
        return false;
    }
    out->bytes = xcb_get_image_data(reply);
    out->stride = stride;
    out->block = reply;
    out->blockSize = 0;
    out->release = FreeBlock;
    return true;
}

bool Copy(DisplayConnection* handle, int x, int y, int width, int height, CopyPath preferred,
          PixelStorage* out, CopyPath* used)
{
    X11Connection* connection = Of(handle);
    *out = PixelStorage();
    // The request carries 16-bit coordinates; the root window never reaches past them.
    if (!connection || width <= 0 || height <= 0 || x < 0 || y < 0 || x > INT16_MAX ||
        y > INT16_MAX || width > UINT16_MAX || height > UINT16_MAX)
        return false;
    const size_t stride = RowBytes(connection->format, width);
    if (stride == 0)
        return false;

    SigpipeGuard guard;
    if (xcb_connection_has_error(connection->xcb))
        return false;
    // Every wait below (the extension query, the replies, the request checks) ends within
    // the limit; a server that does not answer by then leaves the connection in error.
    X11WaitScope bounded(connection->xcb);
    if (preferred == CopyPath::SharedMemory && SharedMemoryUsable(connection)) {
        switch (CopyShared(connection, x, y, width, height, stride, out)) {
        case Outcome::Copied:
            *used = CopyPath::SharedMemory;
            return true;
        case Outcome::Failed:
            return false;
        case Outcome::Unavailable:
            break;
        }
    }
    if (xcb_connection_has_error(connection->xcb))
        return false;
    if (!CopyByRequest(connection, x, y, width, height, stride, out))
        return false;
    *used = CopyPath::Reply;
    return true;
}

}  // namespace

// The plain request is the default (docs/design.md, "The X11 copy", has the figures of
// demo/x11_copy_timing): a segment used again would win, but a capture keeps nothing between
// calls, so each one pays for a new segment, and the server's page faults while filling it
// and the unmapping cost more than the socket transfer they save. Shared memory stays a
// tested path for callers that ask for it.
const DisplayBackend kX11Backend = {"X11", CopyPath::Reply, Open, Copy, Close};

}  // namespace linux_platform
