// The floor: the least a capture to a 32-bit bitmap file can do on X11. A fresh connection,
// one image request, one flip of the row order into a reused buffer, one write of headers
// and pixels, disconnect. No clipboard, so it is a bound for us, not a peer.
#include <fcntl.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bitmap_headers.h"
#include "bench/worker_loop.h"

namespace {

int Fail(std::string* error, const char* what)
{
    *error = what;
    return 1;
}

// 32 bits per pixel at the screen's depth, or the reply cannot be copied row by row.
bool ThirtyTwoBitsPerPixel(const xcb_setup_t* setup, uint8_t depth)
{
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
        if (it.data->depth == depth)
            return it.data->bits_per_pixel == 32;
    }
    return false;
}

int CaptureFloor(const std::string& path, bench::Rect rect, std::string* error)
{
    // One buffer per thread, kept from capture to capture: its pages are faulted in once.
    thread_local std::vector<uint8_t> file;

    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(bench::ThreadDisplay(), &screenNumber);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return Fail(error, "cannot connect");
    }
    const xcb_setup_t* setup = xcb_get_setup(connection);
    auto screens = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screenNumber && screens.rem; ++i)
        xcb_screen_next(&screens);
    const xcb_screen_t* screen = screens.data;
    if (!ThirtyTwoBitsPerPixel(setup, screen->root_depth)) {
        xcb_disconnect(connection);
        return Fail(error, "screen is not 32 bits per pixel");
    }

    xcb_get_image_reply_t* reply = xcb_get_image_reply(
        connection,
        xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root,
                      static_cast<int16_t>(rect.x), static_cast<int16_t>(rect.y),
                      static_cast<uint16_t>(rect.width), static_cast<uint16_t>(rect.height), ~0u),
        nullptr);
    const size_t row = static_cast<size_t>(rect.width) * 4;
    const size_t pixels = row * static_cast<size_t>(rect.height);
    if (!reply || static_cast<size_t>(xcb_get_image_data_length(reply)) < pixels) {
        std::free(reply);
        xcb_disconnect(connection);
        return Fail(error, "image request failed");
    }

    if (file.size() < bench::kBitmapHeaders + pixels)
        file.resize(bench::kBitmapHeaders + pixels);
    bench::PutBitmapHeaders(file.data(), static_cast<uint32_t>(rect.width), rect.height);
    const uint8_t* top = xcb_get_image_data(reply);
    uint8_t* bottom = file.data() + bench::kBitmapHeaders + pixels;
    for (int y = 0; y < rect.height; ++y)
        std::memcpy(bottom - row * static_cast<size_t>(y + 1), top + row * static_cast<size_t>(y),
                    row);
    std::free(reply);

    int result = 0;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        result = Fail(error, "cannot create the file");
    } else {
        const ssize_t wrote = ::write(fd, file.data(), bench::kBitmapHeaders + pixels);
        if (wrote != static_cast<ssize_t>(bench::kBitmapHeaders + pixels))
            result = Fail(error, "short write");
        if (::close(fd) != 0)
            result = Fail(error, "close failed");
    }
    xcb_disconnect(connection);
    return result;
}

}  // namespace

int main()
{
    return bench::RunWorker(CaptureFloor, nullptr);
}
