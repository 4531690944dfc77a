// Captures a rectangle of the display to a bitmap file and prints the result's name.
//
//   capture_demo OUT.bmp [left top right bottom]   the whole screen when no rectangle is given
//   capture_demo --paint                           paints a test card on the screen
//
// The exit status is the result code (0 for NoError), 2 for a wrong command line.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <xcb/xcb.h>

#include <string>
#include <vector>

#include "capture/capture_screenshot.h"
#include "demo/screen_size.h"

namespace {

// Indexed by the numeric value of CaptureScreenshotError, so the order must match the enumeration
// exactly; a value added there needs a name here and a new bound in main, which checks against 12.
const char* const kResultNames[] = {
    "NoError",
    "CreateDCError",
    "CreateCompatibleDCError",
    "CreateCompatibleBitmapError",
    "SelectObjectError",
    "BitBltError",
    "GetObjectError",
    "GetDIBitsError",
    "CreateFileError",
    "OpenClipboardError",
    "EmptyClipboardError",
    "SetClipboardDataError",
};

// Writes to stderr, which leaves stdout for the result name alone, and hands back the status so
// that callers can return it directly.
int Usage()
{
    fprintf(stderr,
            "usage: capture_demo OUT.bmp [left top right bottom]\n"
            "       capture_demo --paint\n");
    return 2;
}

// Accepts a decimal number only if it reaches the end of the argument: strtol leaves `end` at the
// first character it could not use, so "12x" fails on the x. `value` is written only on success.
bool ParseInt(const char* text, int* value)
{
    char* end = nullptr;
    const long parsed = strtol(text, &end, 10);
    if (!*text || *end || parsed < INT32_MIN || parsed > INT32_MAX)
        return false;
    *value = static_cast<int>(parsed);
    return true;
}

// The command line's bytes as the wide path the capture takes: UTF-8, and every byte that is
// not part of valid UTF-8 as U+DC80 + byte, which the file layer turns back into that byte.
std::wstring WidePath(const char* bytes)
{
    std::wstring wide;
    const unsigned char* at = reinterpret_cast<const unsigned char*>(bytes);
    while (*at) {
        const unsigned char lead = *at;
        int length = 0;
        uint32_t c = 0;
        if (lead < 0x80) {
            length = 1;
            c = lead;
        } else if (lead >= 0xC2 && lead < 0xE0) {
            length = 2;
            c = lead & 0x1F;
        } else if (lead >= 0xE0 && lead < 0xF0) {
            length = 3;
            c = lead & 0x0F;
        } else if (lead >= 0xF0 && lead < 0xF5) {
            length = 4;
            c = lead & 0x07;
        }
        bool valid = length > 0;
        // The terminating NUL is no continuation byte, so a sequence cut short by the end of the
        // string stops the loop before anything beyond it is read. C3 A9 gives 3 << 6 | 0x29 =
        // 0xE9.
        for (int i = 1; valid && i < length; ++i) {
            valid = (at[i] & 0xC0) == 0x80;
            c = c << 6 | (at[i] & 0x3F);
        }
        // The smallest code point each length may encode, indexed by length: E0 80 80 decodes to
        // 0, below 0x800, and is refused as overlong. Surrogates are refused too, which keeps the
        // escapes below distinct from decoded characters.
        const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        valid = valid && c >= least[length] && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
        if (valid) {
            wide += static_cast<wchar_t>(c);
            at += length;
        } else {
            // A byte that lands here is at least 0x80, so FF becomes U+DCFF. Only that byte is
            // consumed and decoding resumes at the next one: E2 28 yields U+DCE2 and then an
            // opening parenthesis.
            wide += static_cast<wchar_t>(0xDC00 + lead);
            ++at;
        }
    }
    return wide;
}

// One 8-bit channel value under a mask of the screen's visual.
uint32_t Channel(uint32_t value, uint32_t mask)
{
    // __builtin_ctz has no defined result for 0, so an empty mask leaves first.
    if (!mask)
        return 0;
    const int shift = __builtin_ctz(mask);
    const uint32_t top = mask >> shift;
    // Scales 0 to 255 onto the mask's width, rounded to nearest: mask 0xF800 has shift 11 and top
    // 31, so 255 gives 31 and 128 gives (3968 + 127) / 255 = 16.
    return ((value * top + 127) / 255) << shift;
}

// A test card: colour ramps, grey steps and a fine checker pattern, so that a capture shows
// at a glance whether colours, order and edges came through.
void CardColour(int x, int y, int width, int height, uint32_t* r, uint32_t* g, uint32_t* b)
{
    // With y below height the band is 0 to 5; at height 600 each one is 100 rows. The ramp divides
    // by width - 1 so that the last column reaches 255.
    const int band = y * 6 / height;
    const uint32_t ramp = static_cast<uint32_t>(x * 255 / (width > 1 ? width - 1 : 1));
    *r = *g = *b = 0;
    switch (band) {
    case 0:
        *r = ramp;
        break;
    case 1:
        *g = ramp;
        break;
    case 2:
        *b = ramp;
        break;
    case 3:
        *r = *g = *b = static_cast<uint32_t>((x * 8 / width) * 255 / 7);
        break;
    // Squares of 4 x 4 pixels alternate between (255, 255, 128) and (0, 0, 255).
    case 4:
        *r = ((x / 4 + y / 4) & 1) ? 255 : 0;
        *g = *r;
        *b = 255 - *r / 2;
        break;
    default:
        *r = ramp;
        *g = static_cast<uint32_t>(y * 255 / height);
        *b = 255 - ramp;
        break;
    }
}

// Draws the card on the root window of the display's default screen, encoding each pixel in that
// screen's own format, and returns the exit status.
int Paint()
{
    int number = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &number);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        fprintf(stderr, "capture_demo: no display to paint on\n");
        return 1;
    }
    const xcb_setup_t* setup = xcb_get_setup(connection);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < number && it.rem; ++i)
        xcb_screen_next(&it);
    const xcb_screen_t* screen = it.data;

    // Depth does not settle the storage size (24-bit colour is commonly kept in 32 bits), so it is
    // looked up in the server's pixmap formats.
    int bitsPerPixel = 0;
    for (xcb_format_iterator_t f = xcb_setup_pixmap_formats_iterator(setup); f.rem;
         xcb_format_next(&f))
        if (f.data->depth == screen->root_depth)
            bitsPerPixel = f.data->bits_per_pixel;
    const xcb_visualtype_t* visual = nullptr;
    for (xcb_depth_iterator_t d = xcb_screen_allowed_depths_iterator(screen); d.rem;
         xcb_depth_next(&d))
        for (xcb_visualtype_iterator_t v = xcb_depth_visuals_iterator(d.data); v.rem;
             xcb_visualtype_next(&v))
            if (v.data->visual_id == screen->root_visual)
                visual = v.data;
    // Channel relies on the visual's colour masks, and the strips below are built from pixels of
    // whole bytes, two or four.
    if (!visual || visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR ||
        (bitsPerPixel != 16 && bitsPerPixel != 32)) {
        xcb_disconnect(connection);
        fprintf(stderr, "capture_demo: cannot paint in this screen's pixel format\n");
        return 1;
    }

    const int width = screen->width_in_pixels;
    const int height = screen->height_in_pixels;
    const size_t pixelBytes = static_cast<size_t>(bitsPerPixel) / 8;
    // Rows are padded to a multiple of 4 bytes: 1365 pixels of 2 bytes take 2730, rounded up to
    // 2732.
    const size_t rowBytes = (width * pixelBytes + 3) / 4 * 4;
    const bool msbFirst = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
    // Strips small enough for one request each.
    const size_t limit = static_cast<size_t>(xcb_get_maximum_request_length(connection)) * 4 - 64;
    const int stripRows =
        static_cast<int>(limit / rowBytes) > 0 ? static_cast<int>(limit / rowBytes) : 1;

    const xcb_gcontext_t gc = xcb_generate_id(connection);
    xcb_create_gc(connection, gc, screen->root, 0, nullptr);
    std::vector<uint8_t> strip;
    xcb_void_cookie_t last = {};
    for (int top = 0; top < height; top += stripRows) {
        const int rows = top + stripRows <= height ? stripRows : height - top;
        // Resizes the buffer for a shorter last strip and zeroes the row padding, which the pixel
        // loop does not write.
        strip.assign(rowBytes * rows, 0);
        for (int y = 0; y < rows; ++y) {
            for (int x = 0; x < width; ++x) {
                uint32_t r, g, b;
                CardColour(x, top + y, width, height, &r, &g, &b);
                const uint32_t value = Channel(r, visual->red_mask) |
                                       Channel(g, visual->green_mask) |
                                       Channel(b, visual->blue_mask);
                uint8_t* at = &strip[y * rowBytes + x * pixelBytes];
                for (size_t i = 0; i < pixelBytes; ++i) {
                    // In a 4-byte pixel the first byte takes shift 24 when the server wants the
                    // most significant byte first, else shift 0.
                    const size_t shift = 8 * (msbFirst ? pixelBytes - 1 - i : i);
                    at[i] = static_cast<uint8_t>(value >> shift);
                }
            }
        }
        last = xcb_put_image_checked(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, gc,
                                     static_cast<uint16_t>(width), static_cast<uint16_t>(rows), 0,
                                     static_cast<int16_t>(top), 0, screen->root_depth,
                                     static_cast<uint32_t>(strip.size()), strip.data());
    }
    // Waits until the server has handled the last strip. It takes a connection's requests in
    // order, so the earlier strips have been handled before the disconnect.
    xcb_generic_error_t* error = xcb_request_check(connection, last);
    const bool painted = !error && !xcb_connection_has_error(connection);
    free(error);
    xcb_free_gc(connection, gc);
    xcb_disconnect(connection);
    if (!painted) {
        fprintf(stderr, "capture_demo: painting failed\n");
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // Recognised only as the sole argument; followed by a rectangle, the same word is taken as a
    // file name.
    if (argc == 2 && strcmp(argv[1], "--paint") == 0)
        return Paint();
    if (argc != 2 && argc != 6)
        return Usage();

    int left = 0, top = 0, right = 0, bottom = 0;
    if (argc == 6) {
        if (!ParseInt(argv[2], &left) || !ParseInt(argv[3], &top) || !ParseInt(argv[4], &right) ||
            !ParseInt(argv[5], &bottom))
            return Usage();
    } else if (!ScreenSize(&right, &bottom)) {
        // No screen to measure: the capture itself reports why, with an empty rectangle.
        right = bottom = 0;
    }

    const std::wstring path = WidePath(argv[1]);
    const CaptureScreenshotError result = CaptureScreenshot(path.c_str(), left, top, right, bottom);
    const int code = static_cast<int>(result);
    printf("%s\n", code >= 0 && code < 12 ? kResultNames[code] : "unknown result");
    return code;
}
