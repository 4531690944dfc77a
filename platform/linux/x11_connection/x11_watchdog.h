// Bounded waits on an X server. XCB waits without limit: for the connection setup reply, for
// every reply and request check, and for room in the socket when it writes. A server that
// accepts and never answers, or one that is frozen, would hold the caller forever. A scope
// here bounds every wait on one socket by one limit; past it the connection is treated as
// lost. The Wayland backend bounds its waits by the same limit.
#pragma once

#include <xcb/xcb.h>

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
// ends past the limit shuts the socket itself if the watchdog has not yet, so that the next
// exchange does not wait again. When the watchdog thread cannot be started the socket is shut
// at once: the exchange fails rather than waiting without a bound. One watchdog thread serves
// every scope in the process; a scope costs a mutex and no system call in the common case.
// Hold a SigpipeGuard too: writes to the shut socket fail with EPIPE. A scope must end before
// its socket is closed: the watchdog would otherwise shut whatever has taken the number.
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

    // True once the socket was shut: the limit passed, or the watchdog could not be had.
    bool Expired() const;

private:
    void Arm(int socket, long long deadlineNs);

    // Kept in the watchdog's list while the scope lives; touched under its lock only.
    int socket_ = -1;
    long long deadlineNs_ = 0;  // CLOCK_MONOTONIC
    bool expired_ = false;
    bool listed_ = false;
    unsigned generation_ = 0;  // the watchdog's, which a fork renews
    X11WaitScope* next_ = nullptr;
    X11WaitScope* previous_ = nullptr;
    friend struct X11Watchdog;
};

}  // namespace linux_platform
