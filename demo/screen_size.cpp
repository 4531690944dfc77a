/*
 * Finds the size of the screen a capture will read, from the Wayland backend when a compositor is
 * named, else from the X server's default screen. A compositor that cannot be opened means
 * failure, with no fallback to X.
 */
#include "demo/screen_size.h"

#include <xcb/xcb.h>

#include "platform/linux/display/display_backend.h"

bool ScreenSize(int* width, int* height)
{
    // Where a compositor is named, the capture reads it, whatever DISPLAY says.
    if (linux_platform::WaylandNamed()) {
        linux_platform::DisplayScreen screen;
        if (!linux_platform::OpenWaylandBackend(&screen))
            return false;
        *width = screen.width;
        *height = screen.height;
        return true;
    }
    int number = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &number);
    bool found = false;
    if (!xcb_connection_has_error(connection)) {
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
        for (int i = 0; it.rem; xcb_screen_next(&it), ++i) {
            if (i == number) {
                *width = it.data->width_in_pixels;
                *height = it.data->height_in_pixels;
                found = true;
            }
        }
    }
    // xcb_connect returns an object even when connecting fails, so both outcomes release it here.
    xcb_disconnect(connection);
    return found;
}
