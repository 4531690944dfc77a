// Puts a picture on the root window of $DISPLAY, as its background so that it stays after we
// disconnect (the server must run with -noreset), and writes what a capture of the whole
// screen must then contain to the bitmap file named by the first argument.
//
// The picture is bench/pattern.h's.
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/bitmap_headers.h"
#include "bench/pattern.h"

namespace {

bool WriteExpected(const char* path, const std::vector<uint32_t>& image, int width, int height)
{
    uint8_t headers[bench::kBitmapHeaders];
    bench::PutBitmapHeaders(headers, static_cast<uint32_t>(width), height);
    FILE* file = std::fopen(path, "wb");
    if (!file)
        return false;
    bool ok = std::fwrite(headers, sizeof headers, 1, file) == 1;
    for (int y = height - 1; ok && y >= 0; --y)  // bottom row first
        ok = std::fwrite(image.data() + static_cast<size_t>(y) * static_cast<size_t>(width),
                         static_cast<size_t>(width) * 4, 1, file) == 1;
    return std::fclose(file) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s EXPECTED.bmp\n", argv[0]);
        return 2;
    }
    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(connection)) {
        std::fprintf(stderr, "cannot connect to the display\n");
        return 1;
    }
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber && screens.rem; ++i)
        xcb_screen_next(&screens);
    const xcb_screen_t* screen = screens.data;
    if (screen->root_depth != 24) {
        std::fprintf(stderr, "the picture is made for a depth of 24, not %d\n", screen->root_depth);
        return 1;
    }
    const int width = screen->width_in_pixels;
    const int height = screen->height_in_pixels;
    std::vector<uint32_t> image(static_cast<size_t>(width) * static_cast<size_t>(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] =
                PatternPixel(static_cast<uint32_t>(x), static_cast<uint32_t>(y));

    const xcb_pixmap_t pixmap = xcb_generate_id(connection);
    xcb_create_pixmap(connection, screen->root_depth, pixmap, screen->root,
                      static_cast<uint16_t>(width), static_cast<uint16_t>(height));
    const xcb_gcontext_t gc = xcb_generate_id(connection);
    xcb_create_gc(connection, gc, pixmap, 0, nullptr);
    // Bands of rows that fit in one request, with room for the request's own header.
    const size_t maximum = static_cast<size_t>(xcb_get_maximum_request_length(connection)) * 4;
    const size_t row = static_cast<size_t>(width) * 4;
    const int band = static_cast<int>((maximum - 64) / row);
    for (int y = 0; y < height; y += band) {
        const int rows = y + band <= height ? band : height - y;
        xcb_put_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc,
                      static_cast<uint16_t>(width), static_cast<uint16_t>(rows), 0,
                      static_cast<int16_t>(y), 0, screen->root_depth,
                      static_cast<uint32_t>(row * static_cast<size_t>(rows)),
                      reinterpret_cast<const uint8_t*>(
                          image.data() + static_cast<size_t>(y) * static_cast<size_t>(width)));
    }
    const uint32_t background = pixmap;
    xcb_change_window_attributes(connection, screen->root, XCB_CW_BACK_PIXMAP, &background);
    xcb_clear_area(connection, 0, screen->root, 0, 0, 0, 0);
    // The root keeps its own reference to the background.
    xcb_free_pixmap(connection, pixmap);
    xcb_free_gc(connection, gc);
    // A round trip, so that everything above has been done before we report success.
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    const bool broken = xcb_connection_has_error(connection) != 0;
    xcb_disconnect(connection);
    if (broken) {
        std::fprintf(stderr, "the display closed the connection while painting\n");
        return 1;
    }
    if (!WriteExpected(argv[1], image, width, height)) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
