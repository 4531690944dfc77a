// Bounded waits on an X server. XCB waits without limit: for the connection setup reply, for
// every reply and request check, and for room in the socket when it writes. A server that
// accepts and never answers, or one that is frozen, would hold the caller forever. A scope
// here bounds every wait on one socket by one limit; past it the connection is treated as
// lost. The Wayland backend bounds its waits by the same limit.
#pragma once

#include <xcb/xcb.h>

#include <atomic>

#include "platform/linux/process/process_runtime.h"

namespace linux_platform {

// The longest any one bounded exchange may take: far more than a full 4K image from a busy
// local server or a slow remote one needs, so it never cuts off a server that is working,
// and still ends the wait on one that is not.
constexpr int kX11WaitLimitMs = 10000;

// The limit in force: kX11WaitLimitMs unless a test shortened it (x11_watchdog_testing.h).
int X11WaitLimitMs();

// One bound from now, on the monotonic clock in nanoseconds: the deadline of a call whose
// exchanges share one bound.
long long X11DeadlineFromNow();

// While one lives, the connection's socket is shut down once the limit has passed since it
// was made: whatever XCB call is blocked then (a reply, a request check, a flush, the setup)
// returns, and the connection is in error from then on; freeing it still works. A scope that
// ends past the limit shuts the socket itself if its timer has not yet, so that the next
// exchange does not wait again. The bound is a timer on the process runtime's one timer thread
// (process_runtime.h); when that thread cannot be started the socket is shut at once: the
// exchange fails rather than waiting without a bound. A scope costs two uncontended locks and no
// system call in the common case. Hold a SigpipeGuard too: writes to the shut socket fail with
// EPIPE. A scope must end before its socket is closed: its timer would otherwise shut whatever has
// taken the number.
class X11WaitScope {
public:
    explicit X11WaitScope(xcb_connection_t* connection);
    explicit X11WaitScope(int socket);
    // Bounded by `deadlineNs` (X11DeadlineFromNow) instead, shared with other exchanges.
    X11WaitScope(xcb_connection_t* connection, long long deadlineNs);
    X11WaitScope(int socket, long long deadlineNs);
    ~X11WaitScope();
    X11WaitScope(const X11WaitScope&) = delete;
    X11WaitScope& operator=(const X11WaitScope&) = delete;

    // True once the socket was shut: the limit passed, or the timer could not be had.
    bool Expired() const { return shutter_.Shut(); }

private:
    // Shuts the socket at the deadline.
    class Shutter final : public Timer {
    public:
        ~Shutter() { Disarm(); }
        void ShutNow();
        bool Shut() const { return shut_.load(); }
        int socket = -1;

    private:
        void Fire() override { ShutNow(); }
        std::atomic<bool> shut_{false};
    };

    void Arm(int socket, long long deadlineNs);

    Shutter shutter_;
    long long deadlineNs_ = 0;  // CLOCK_MONOTONIC
};

}  // namespace linux_platform
