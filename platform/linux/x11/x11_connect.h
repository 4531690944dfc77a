// Connecting to an X server with every step bounded: reaching the server, the Xauthority
// cookie, the setup exchange; and letting go of the connection again.
#pragma once

#include <memory>

#include <xcb/xcb.h>

#include "platform/linux/x11/x11_watchdog.h"

namespace linux_platform {

// Whether a child made by fork() alone gets the connection's socket. The layer's connections
// are closed in such a child (fork_guard.h); a program that connects and then forks to serve
// from the child keeps its own.
enum class InForkedChild { Closed, Kept };

// xcb_connect within one bound: reaching the server (the socket is made here, a non-blocking
// connect waited on with poll) and the setup exchange that follows end by `deadlineNs`
// (X11DeadlineFromNow; 0: one bound from now). The authorisation is looked up the way XCB
// does (MIT-MAGIC-COOKIE-1 from the Xauthority file). Null `displayName` means DISPLAY. Like
// xcb_connect, never returns null: check xcb_connection_has_error and free with X11Disconnect
// either way. Fails at once, rather than waiting without a bound, when the watchdog cannot be
// had (no thread, or no descriptor for it). Prints nothing.
xcb_connection_t* X11ConnectWithLimit(const char* displayName, int* screen,
                                      InForkedChild child = InForkedChild::Closed,
                                      long long deadlineNs = 0);

// xcb_disconnect for a connection X11ConnectWithLimit made: the socket is no longer marked
// for closing in a forked child once its number is free. No X11WaitScope may outlive it.
void X11Disconnect(xcb_connection_t* connection);

// A connection X11ConnectWithLimit made, let go of once.
struct X11Disconnecter {
    void operator()(xcb_connection_t* connection) const { X11Disconnect(connection); }
};
using UniqueX11Connection = std::unique_ptr<xcb_connection_t, X11Disconnecter>;

}  // namespace linux_platform
