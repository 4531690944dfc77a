// What the graphics services need of a display server: one interface, one file per kind of
// server behind it. A display context picks the first backend that reaches a display when
// it is opened and keeps it; bitmaps never see a backend, only the pixels it delivered.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <utility>

#include "platform/linux/display/pixel_format.h"

namespace linux_platform {

// A backend's own connection record, opaque to everyone else.
struct DisplayConnection;

// Pixels a backend delivered, in the screen's format, with what gives their memory back:
// given back once, when the storage goes or is reset; move-only.
struct PixelStorage {
    PixelStorage() = default;
    PixelStorage(PixelStorage&& other) noexcept { *this = std::move(other); }
    PixelStorage& operator=(PixelStorage&& other) noexcept
    {
        if (this != &other) {
            Reset();
            bytes = std::exchange(other.bytes, nullptr);
            stride = std::exchange(other.stride, 0);
            block = std::exchange(other.block, nullptr);
            blockSize = std::exchange(other.blockSize, 0);
            release = std::exchange(other.release, nullptr);
        }
        return *this;
    }
    ~PixelStorage() { Reset(); }

    void Reset()
    {
        if (release)
            release(block, blockSize);
        bytes = nullptr;
        stride = 0;
        block = nullptr;
        blockSize = 0;
        release = nullptr;
    }

    uint8_t* bytes = nullptr;  // the first row; null: nothing held
    size_t stride = 0;         // bytes from one row to the next
    void* block = nullptr;     // what `release` gives back
    size_t blockSize = 0;
    void (*release)(void* block, size_t blockSize) = nullptr;
};

// How pixels travel from the server: in the reply on the connection, or through memory
// shared with the server. `Either` leaves the choice to the backend copy by copy; the path
// a copy took is always one of the other two.
enum class CopyPath { Reply, SharedMemory, Either };

struct DisplayScreen {
    int width = 0;
    int height = 0;
    PixelFormat format;  // one the conversion supports
};

struct DisplayBackend {
    const char* name;

    // The path a copy takes unless a caller asks for the other one.
    CopyPath defaultPath;

    // Opens a connection of its own to the display the process is pointed at and describes
    // its screen. Null when there is none, it cannot be reached, or its pixels are in a
    // format the conversion does not handle. Prints nothing.
    DisplayConnection* (*open)(DisplayScreen* screen);

    // Copies the rectangle, which lies inside the screen, into `out` in the screen's format
    // with RowBytes(format, width) bytes a row. Tries `preferred` first and reports the path
    // that delivered in `used`. False on any error, a lost connection included; then `out`
    // holds nothing.
    bool (*copy)(DisplayConnection* connection, int x, int y, int width, int height,
                 CopyPath preferred, PixelStorage* out, CopyPath* used);

    void (*close)(DisplayConnection* connection);
};

extern const DisplayBackend kX11Backend;

// wayland_screencopy.h; in a build for X11 alone (CAPTURE_WAYLAND off) one that opens nothing.
extern const DisplayBackend kWaylandBackend;

// Whether the environment points the process at a compositor: WAYLAND_DISPLAY or
// WAYLAND_SOCKET set and not empty. Such a process captures through kWaylandBackend alone.
bool WaylandNamed();

// For tests: kX11Backend's open, on the display `name` names rather than DISPLAY's, so that
// threads of one process can capture different displays at once.
DisplayConnection* OpenX11DisplayForTests(const char* name, DisplayScreen* screen);

}  // namespace linux_platform
