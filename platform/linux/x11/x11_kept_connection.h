// X connections kept between captures: one per display name, reused by later calls, each with
// the shared segments that the server writes images into, one for each copy under way on it
// (at most four). Opening a connection and making a segment cost more than the copy itself; a
// capture uses what is kept and keeps nothing of its own.
//
// Safe with threads: one thread at a time exchanges requests on a connection (the server
// serves its image requests one at a time anyway, and XCB's waits for replies on a connection
// that fails while several threads wait on it can leave them waiting for ever). Uses at once
// share the connection, whose exchanges are short while the server writes into a segment: a
// segment is lent to one copy at a time, a copy that finds every made one lent has one made
// while fewer than four are, and past them takes the plain request. Safe across fork: a child
// made by fork() alone has no descriptor of the parent's connection (fork_guard.h) nor a
// mapping of its segments, and its first use makes a connection of its own (the registry is a
// part of the process runtime, process_runtime.h). A connection that fails in any way (an
// error, the watchdog's bound, its server gone or reset) is given to no later use and closed
// once its last use ends; the next use connects afresh. A segment unused for a while is given
// back, by a timer on the runtime's thread; the connections go with the process.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <xcb/xcb.h>

#include <mutex>

#include "platform/linux/display/pixel_format.h"

namespace linux_platform {

struct X11KeptConnection;

// The root window of the screen the display name picks.
struct X11Root {
    xcb_window_t window = 0;
    uint8_t depth = 0;
    PixelFormat format;  // one the conversion supports
};

// One use of a kept connection: while it lives, the connection stays open. Move-only.
class X11ConnectionUse {
public:
    X11ConnectionUse() = default;
    X11ConnectionUse(X11ConnectionUse&& other) noexcept;
    X11ConnectionUse& operator=(X11ConnectionUse&& other) noexcept;
    X11ConnectionUse(const X11ConnectionUse&) = delete;
    X11ConnectionUse& operator=(const X11ConnectionUse&) = delete;
    ~X11ConnectionUse() { Reset(); }

    void Reset();
    bool Valid() const { return kept_ != nullptr; }

    // False in a child made by fork() from the process that made the use: the connection is
    // the parent's, and its socket's number may mean something else here.
    bool Usable() const;

    xcb_connection_t* Xcb() const;
    const X11Root& Root() const;

    // Held around every exchange on the connection, the waits within the X11WaitScope it
    // encloses; a thread waits for it at most one bound.
    std::mutex& Exchange() const;

    // Whether the server takes shared segments (asked once per connection; inside an
    // X11WaitScope).
    bool SharedMemoryUsable() const;

    // True for the connection's first copy only: whether one was made on it before.
    bool FirstCopy() const;

    // Gives the connection to no later use; it is closed once the last use ends.
    void Fail() const;

    // Lends one of the connection's segments, of at least `size` bytes, made or grown now if
    // need be (inside an X11WaitScope). False when every one it may have is lent, or none can
    // be had. A lent segment keeps the connection open and is given back with
    // ReturnX11Segment(`*token`, 0), which fits PixelStorage's release.
    bool LendSegment(size_t size, uint8_t** bytes, uint32_t* segment, void** token) const;

private:
    friend X11ConnectionUse UseX11Display(const char*, int*, int*);
    X11KeptConnection* kept_ = nullptr;
};

// The kept connection to the display `name` names (DISPLAY when null), and the size of its
// root window now. A connection is made when none is kept for the name or the kept one has
// failed or its server is gone. Invalid when the display cannot be reached, or its root's
// pixels are in a format the conversion does not handle. Every exchange is bounded
// (x11_watchdog.h). Prints nothing.
X11ConnectionUse UseX11Display(const char* name, int* width, int* height);

void ReturnX11Segment(void* token, size_t);

}  // namespace linux_platform
