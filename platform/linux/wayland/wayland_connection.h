// A connection to a Wayland compositor with every wait on it bounded, and move-only owners for
// what a capture holds: the connection, the protocol objects, a memory file and its mapping.
// The bound is the one on X exchanges (x11_watchdog.h: X11WaitLimitMs, which tests can shorten),
// applied to each wait on its own unless the caller gives a deadline that several share.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <wayland-client.h>

#include <string>
#include <utility>

#include "platform/linux/process/unique_descriptor.h"
#include "platform/linux/process/unique_mapping.h"

namespace linux_platform {

// A protocol object, destroyed once with its interface's own destructor request.
template <typename T, void (*Destroy)(T*)>
class WaylandObject {
public:
    WaylandObject() = default;
    explicit WaylandObject(T* object) : object_(object) {}
    ~WaylandObject() { Reset(); }
    WaylandObject(WaylandObject&& other) noexcept : object_(std::exchange(other.object_, nullptr))
    {
    }
    WaylandObject& operator=(WaylandObject&& other) noexcept
    {
        if (this != &other) {
            Reset();
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    WaylandObject(const WaylandObject&) = delete;
    WaylandObject& operator=(const WaylandObject&) = delete;

    T* Get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    void Reset()
    {
        if (object_)
            Destroy(std::exchange(object_, nullptr));
    }

private:
    T* object_ = nullptr;
};

// The socket WAYLAND_DISPLAY names in the environment (environment.h): the variable's path, or
// its name in XDG_RUNTIME_DIR. False when it names none.
bool WaylandSocketPath(std::string* path);

// One bound from now, on MonotonicMilliseconds: the deadline of waits that share one bound.
long long WaylandDeadlineFromNow();

// The connection: disconnected (and its descriptor closed) once, by its owner.
class WaylandDisplay {
public:
    WaylandDisplay() = default;
    ~WaylandDisplay() { Reset(); }
    WaylandDisplay(WaylandDisplay&& other) noexcept
        : display_(std::exchange(other.display_, nullptr))
    {
    }
    WaylandDisplay& operator=(WaylandDisplay&& other) noexcept;
    WaylandDisplay(const WaylandDisplay&) = delete;
    WaylandDisplay& operator=(const WaylandDisplay&) = delete;

    // Connects to the compositor the environment names (environment.h): the descriptor
    // WAYLAND_SOCKET hands over, which no later connection gets, else the socket
    // WAYLAND_DISPLAY names (a path, or a name in XDG_RUNTIME_DIR). Reaching the socket is
    // bounded by the limit, or by `deadline`; a socket nobody listens on fails at once. False
    // when there is no connection; prints nothing.
    bool Connect();
    bool Connect(long long deadline);

    // The same through the socket WAYLAND_DISPLAY names alone, leaving a WAYLAND_SOCKET for
    // whoever it was meant for: a connection that another process can make again.
    bool ConnectByName();
    bool ConnectByName(long long deadline);

    wl_display* Get() const { return display_; }
    explicit operator bool() const { return display_ != nullptr; }
    void Reset();

    // Sends what is queued and dispatches events until `*done` is set, an error is set on the
    // connection, or the limit passes since the call (or `deadline` passes). True when `*done`
    // was set.
    bool DispatchUntil(const bool* done);
    bool DispatchUntil(const bool* done, long long deadline);

    // Waits until the compositor has handled every request sent so far and its events in
    // answer have been dispatched. False on error or when the limit (or `deadline`) passes.
    bool RoundTrip();
    bool RoundTrip(long long deadline);

    // Sends what is queued as far as the socket takes it at once, for a thread that must not
    // wait on the compositor; what is left goes with the next exchange.
    void FlushAtOnce();

private:
    // A socket connected to the compositor and marked for fork, which the library takes.
    bool Adopt(int socket);

    wl_display* display_ = nullptr;
};

// A fresh memory file of `size` bytes and its mapping, for a buffer the compositor writes;
// sealed at its size before it is handed over, so that the compositor cannot cut it under
// the pixel read.
struct SharedBuffer {
    UniqueDescriptor file;
    UniqueMapping mapping;
    // False, holding nothing, when either cannot be had.
    bool Make(size_t size);
};

}  // namespace linux_platform
