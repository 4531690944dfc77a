// The display backend for X11 servers, through XCB (which, unlike Xlib, never prints), on
// the connection kept for the display (x11_kept_connection.h).
#include <stdint.h>
#include <stdlib.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <mutex>
#include <new>
#include <utility>

#include "platform/linux/display/display_backend.h"
#include "platform/linux/process/sigpipe_guard.h"
#include "platform/linux/x11/x11_kept_connection.h"
#include "platform/linux/x11/x11_watchdog.h"

namespace linux_platform {
namespace {

// A display context's hold on the kept connection, and what it was told of the screen.
struct X11Connection {
    X11ConnectionUse use;
    size_t frameBytes = 0;  // the whole screen's pixels: what a segment for any copy holds
};

enum class Outcome { Copied, Unavailable, Failed };

// Through the connection's kept segment, which the server fills; the segment becomes the
// bitmap's storage, lent to it until the bitmap lets go, so the pixels cross from the server
// once and no memory is made for them. Unavailable when another copy has the segment or it
// cannot be had; the plain request serves then.
Outcome CopyShared(const X11Connection& connection, int x, int y, int width, int height,
                   size_t stride, PixelStorage* out)
{
    const X11ConnectionUse& use = connection.use;
    xcb_connection_t* xcb = use.Xcb();
    const size_t size = stride * static_cast<size_t>(height);
    uint8_t* bytes = nullptr;
    uint32_t segment = 0;
    void* token = nullptr;
    if (!use.LendSegment(size > connection.frameBytes ? size : connection.frameBytes, &bytes,
                         &segment, &token))
        return xcb_connection_has_error(xcb) ? Outcome::Failed : Outcome::Unavailable;
    PixelStorage lent;
    lent.bytes = bytes;
    lent.stride = stride;
    lent.block = token;
    lent.release = ReturnX11Segment;

    xcb_generic_error_t* error = nullptr;
    xcb_shm_get_image_reply_t* reply = xcb_shm_get_image_reply(
        xcb,
        xcb_shm_get_image(xcb, use.Root().window, static_cast<int16_t>(x), static_cast<int16_t>(y),
                          static_cast<uint16_t>(width), static_cast<uint16_t>(height), ~0u,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, segment, 0),
        &error);
    const bool complete =
        !error && reply && reply->depth == use.Root().depth && reply->size >= size;
    free(error);
    free(reply);
    if (xcb_connection_has_error(xcb))
        return Outcome::Failed;
    if (!complete)
        return Outcome::Unavailable;
    *out = std::move(lent);
    return Outcome::Copied;
}

// The plain image request: the reply XCB read becomes the bitmap's storage as it is.
bool CopyByRequest(const X11Connection& connection, int x, int y, int width, int height,
                   size_t stride, PixelStorage* out)
{
    const X11ConnectionUse& use = connection.use;
    xcb_connection_t* xcb = use.Xcb();
    const xcb_get_image_cookie_t cookie = xcb_get_image(
        xcb, XCB_IMAGE_FORMAT_Z_PIXMAP, use.Root().window, static_cast<int16_t>(x),
        static_cast<int16_t>(y), static_cast<uint16_t>(width), static_cast<uint16_t>(height), ~0u);
    xcb_generic_error_t* error = nullptr;
    xcb_get_image_reply_t* reply = xcb_get_image_reply(xcb, cookie, &error);
    // The data's length from the reply's own field, in 4-byte units: XCB's accessor gives it
    // as an int, which a reply past 2 GiB would overflow.
    const bool complete = !error && reply && reply->depth == use.Root().depth &&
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

bool CopyOn(const X11Connection& connection, int x, int y, int width, int height,
            CopyPath preferred, PixelStorage* out, CopyPath* used)
{
    const size_t stride = RowBytes(connection.use.Root().format, width);
    if (stride == 0)
        return false;
    xcb_connection_t* xcb = connection.use.Xcb();
    const std::lock_guard<std::mutex> exchange(connection.use.Exchange());
    if (xcb_connection_has_error(xcb))
        return false;
    // Every wait below (the extension query, the replies, the request checks) ends within
    // the limit; a server that does not answer by then leaves the connection in error.
    X11WaitScope bounded(xcb);
    // A connection's first copy, which in a fresh process is often its only one, goes by
    // request: a new segment costs more than the reply it would save.
    const bool first = connection.use.FirstCopy();
    const bool shared =
        preferred == CopyPath::SharedMemory || (preferred == CopyPath::Either && !first);
    if (shared && connection.use.SharedMemoryUsable()) {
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
    if (xcb_connection_has_error(xcb) ||
        !CopyByRequest(connection, x, y, width, height, stride, out))
        return false;
    *used = CopyPath::Reply;
    return true;
}

class X11Backend final : public DisplayBackend {
public:
    explicit X11Backend(X11Connection connection) : connection_(std::move(connection)) {}

    const char* Name() const override { return "X11"; }

    // The kept segment once the connection has copied before, the plain request for its first
    // copy (docs/design.md, "The X11 copy", has the figures): the server writes into memory
    // that is already ours, where the reply is read through the socket into memory made for
    // it.
    CopyPath DefaultPath() const override { return CopyPath::Either; }

    bool Copy(int x, int y, int width, int height, CopyPath preferred, PixelStorage* out,
              CopyPath* used) override
    {
        *out = PixelStorage();
        // The request carries 16-bit coordinates; the root window never reaches past them. A
        // context inherited through fork() holds the parent's connection, which is not ours.
        if (!connection_.use.Usable() || width <= 0 || height <= 0 || x < 0 || y < 0 ||
            x > INT16_MAX || y > INT16_MAX || width > UINT16_MAX || height > UINT16_MAX)
            return false;
        SigpipeGuard guard;
        if (CopyOn(connection_, x, y, width, height, preferred, out, used))
            return true;
        // Whatever went wrong, the next display context connects afresh.
        connection_.use.Fail();
        return false;
    }

private:
    X11Connection connection_;
};

}  // namespace

std::unique_ptr<DisplayBackend> OpenX11Backend(DisplayScreen* screen, const char* displayName)
{
    DisplayScreen described;
    X11Connection connection;
    connection.use = UseX11Display(displayName, &described.width, &described.height);
    if (!connection.use.Valid())
        return nullptr;
    described.format = connection.use.Root().format;
    connection.frameBytes =
        RowBytes(described.format, described.width) * static_cast<size_t>(described.height);
    std::unique_ptr<DisplayBackend> backend(new (std::nothrow) X11Backend(std::move(connection)));
    if (backend)
        *screen = described;
    return backend;
}

}  // namespace linux_platform
