// What the graphics services need of a display server: one interface, one file per kind of
// server behind it. A display context opens the backend of the kind the environment names
// and keeps it; bitmaps never see a backend, only the pixels it delivered.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <utility>

#include "platform/linux/display/pixel_format.h"

namespace linux_platform {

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

// A PixelStorage's release for a block from malloc.
inline void FreeBlock(void* block, size_t)
{
    free(block);
}

// How pixels travel from the server: in the reply on the connection, or through memory
// shared with the server. `Either` leaves the choice to the backend copy by copy; the path
// a copy took is always one of the other two.
enum class CopyPath { Reply, SharedMemory, Either };

struct DisplayScreen {
    int width = 0;
    int height = 0;
    PixelFormat format;  // one the conversion supports
};

// A display context's connection to one display server, of one kind: what it copies the
// screen through. Made by the kind's opener below, closed when it goes.
class DisplayBackend {
public:
    DisplayBackend() = default;
    DisplayBackend(const DisplayBackend&) = delete;
    DisplayBackend& operator=(const DisplayBackend&) = delete;
    virtual ~DisplayBackend() = default;

    // The kind's name, for the tests' and the timing program's reports.
    virtual const char* Name() const = 0;

    // The path a copy takes unless a caller asks for the other one.
    virtual CopyPath DefaultPath() const = 0;

    // Copies the rectangle, which lies inside the screen, into `out` in the screen's format
    // with RowBytes(format, width) bytes a row. Tries `preferred` first and reports the path
    // that delivered in `used`. False on any error, a lost connection included; then `out`
    // holds nothing.
    virtual bool Copy(int x, int y, int width, int height, CopyPath preferred, PixelStorage* out,
                      CopyPath* used) = 0;
};

// Each opener connects to the display the process is pointed at and describes its screen in
// `screen`. Null when there is none, it cannot be reached, or its pixels are in a format the
// conversion does not handle. Prints nothing.

// An X server, through XCB: the one `displayName` names, DISPLAY's when null (threads of one
// process can capture different displays at once).
std::unique_ptr<DisplayBackend> OpenX11Backend(DisplayScreen* screen,
                                               const char* displayName = nullptr);

// A compositor: wlroots' screencopy where it offers it, else the desktop portal
// (portal_screenshot.h). In a build for X11 alone (CAPTURE_WAYLAND off), never one.
std::unique_ptr<DisplayBackend> OpenWaylandBackend(DisplayScreen* screen);

// Whether the environment points the process at a compositor: WAYLAND_DISPLAY or
// WAYLAND_SOCKET set and not empty. Such a process captures through OpenWaylandBackend alone.
bool WaylandNamed();

}  // namespace linux_platform
