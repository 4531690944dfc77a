// The compositor connection kept between captures, as the X11 side keeps its connection
// (x11_kept_connection.h): one, to the socket named last, reused by later calls, with one pool
// of memory that the compositor writes frames into (wayland_shm_pool.h). Connecting, binding the
// globals, describing the outputs and above all a fresh memory file for each frame cost more
// than the frame itself; a capture uses what is kept and keeps nothing of its own.
//
// Each use first asks the kept connection whether it still answers and still describes the
// screen (StillDescribed: one round trip), within the bound of the call, which a connection made
// afresh after it shares: a compositor that ended or was restarted fails it at once, one that
// added, removed, rescaled or turned an output has said so meanwhile, and a socket file that is
// another one now (another compositor at the name) is told by its identity. Any of those, or
// any failure on the connection, gives the connection to no later use; it is closed once its
// last use ends, and the use connects afresh.
//
// Safe with threads: the kept connection serves one use at a time, and a use that finds it in
// use has a connection of its own, closed when it ends; the pool is lent to one copy at a time,
// and a copy that finds it lent makes a buffer of its own. Safe across fork: a child made by
// fork() alone has no descriptor of the parent's connection (fork_guard.h) nor a mapping of its
// pool, and its first use connects afresh (the registry is a part of the process runtime,
// process_runtime.h). A descriptor handed over in WAYLAND_SOCKET serves one capture and is never
// kept. A pool unused for a while is given back, by a timer on the runtime's thread; the
// connection goes with the process.
#pragma once

#include <stddef.h>

#include "platform/linux/wayland/wayland_compositor.h"
#include "platform/linux/wayland/wayland_shm_pool.h"

namespace linux_platform {

struct WaylandKeptConnection;

// One use of a compositor connection, kept or the use's own: while it lives, the connection
// stays open. Move-only.
class WaylandConnectionUse {
public:
    WaylandConnectionUse() = default;
    WaylandConnectionUse(WaylandConnectionUse&& other) noexcept;
    WaylandConnectionUse& operator=(WaylandConnectionUse&& other) noexcept;
    WaylandConnectionUse(const WaylandConnectionUse&) = delete;
    WaylandConnectionUse& operator=(const WaylandConnectionUse&) = delete;
    ~WaylandConnectionUse() { Reset(); }

    void Reset();
    bool Valid() const { return kept_ != nullptr; }

    // False in a child made by fork() from the process that made the use: the connection is
    // the parent's, and its socket's number may mean something else here.
    bool Usable() const;

    WaylandCompositor& Compositor() const;

    // Gives the connection to no later use; it is closed once the last use ends.
    void Fail() const;

    // Lends the kept connection's pool, made now if need be, to one copy. Null when it is lent
    // already or cannot be had, and for a connection that is not kept. A lent pool keeps the
    // connection open and is given back with ReturnWaylandPool(`*token`, 0), which fits
    // PixelStorage's release.
    WaylandShmPool* LendPool(void** token) const;

private:
    friend WaylandConnectionUse UseWaylandCompositor(long long, bool*);
    WaylandKeptConnection* kept_ = nullptr;
};

// A connection to the compositor the environment names, described (its screen in
// Compositor().screen), every wait ending by `deadline`: the kept one when it still serves,
// else one made now. Invalid when there is none, or the compositor offers no screencopy; then
// `*withoutScreencopy` tells the latter. Prints nothing.
WaylandConnectionUse UseWaylandCompositor(long long deadline, bool* withoutScreencopy);

void ReturnWaylandPool(void* token, size_t);

}  // namespace linux_platform
