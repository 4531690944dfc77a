// A memory segment shared with one X server through MIT-SHM: the server writes an image
// straight into it, so the pixels cross once and no reply buffer is allocated for them.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include "platform/linux/process/unique_mapping.h"

namespace linux_platform {

// Whether the server behind `xcb` can take a segment: a local socket (the segment's
// descriptor travels over it; XCB would drop a TCP connection that tried), and MIT-SHM (remote
// displays, containers and some servers leave it out) of at least version 1.2, the first that
// takes a descriptor. One round trip; call it inside an X11WaitScope.
bool X11SharedMemoryUsable(xcb_connection_t* xcb);

// Owns our mapping of the segment and its attachment to the server; move-only. The memory
// file's descriptor goes to the server as it is attached and is not kept here, sealed at its
// size first: a server that cut it would end the pixel read with SIGBUS. The mapping is not
// inherited by a forked child.
class X11SharedSegment {
public:
    X11SharedSegment() = default;
    X11SharedSegment(X11SharedSegment&& other) noexcept;
    X11SharedSegment& operator=(X11SharedSegment&& other) noexcept;
    X11SharedSegment(const X11SharedSegment&) = delete;
    X11SharedSegment& operator=(const X11SharedSegment&) = delete;
    // Unmaps only: the server's side goes with Release or with the connection.
    ~X11SharedSegment() = default;

    // Makes a memory file of `size` bytes, maps it and attaches it to the server, waiting for
    // the answer (inside the caller's X11WaitScope). False when any step fails; then nothing
    // is held, and the connection may be in error.
    bool Make(xcb_connection_t* xcb, size_t size);

    // Detaches it from the server (the request is sent, no answer awaited) and unmaps it.
    void Release(xcb_connection_t* xcb);

    // The same for a thread that must not wait on the server, when no other thread exchanges
    // on the connection: the detach is sent only when the socket takes it at once. Otherwise
    // only our mapping goes, and false says that the server holds the segment until the
    // connection closes.
    bool ReleaseAtOnce(xcb_connection_t* xcb);

    bool Valid() const { return map_.Valid(); }
    uint8_t* Bytes() const { return map_.Bytes(); }
    size_t Size() const { return map_.Length(); }
    xcb_shm_seg_t Id() const { return id_; }

private:
    UniqueMapping map_;
    xcb_shm_seg_t id_ = 0;
};

}  // namespace linux_platform
