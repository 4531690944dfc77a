#include "platform/linux/x11/x11_watchdog.h"

#include <sys/socket.h>

#include "platform/linux/process/clock.h"
#include "platform/linux/x11/x11_watchdog_testing.h"

namespace linux_platform {

namespace {

std::atomic<int> testLimitMs{0};

}  // namespace

int X11WaitLimitMs()
{
    const int shortened = testLimitMs.load(std::memory_order_relaxed);
    return shortened > 0 ? shortened : kX11WaitLimitMs;
}

void SetX11WaitLimitForTests(int milliseconds)
{
    testLimitMs.store(milliseconds > 0 ? milliseconds : 0, std::memory_order_relaxed);
}

long long X11DeadlineFromNow()
{
    return MonotonicNanoseconds() + NanosecondsOf(X11WaitLimitMs());
}

// On the timer thread, or on the scope's own once the timer is disarmed: the owner cannot have
// closed the socket yet, as it ends the scope first.
void X11WaitScope::Shutter::ShutNow()
{
    shutdown(socket, SHUT_RDWR);
    shut_.store(true);
}

X11WaitScope::X11WaitScope(xcb_connection_t* connection)
    : X11WaitScope(connection, X11DeadlineFromNow())
{
}

X11WaitScope::X11WaitScope(int socket) : X11WaitScope(socket, X11DeadlineFromNow()) {}

X11WaitScope::X11WaitScope(xcb_connection_t* connection, long long deadlineNs)
{
    Arm(connection ? xcb_get_file_descriptor(connection) : -1, deadlineNs);
}

X11WaitScope::X11WaitScope(int socket, long long deadlineNs)
{
    Arm(socket, deadlineNs);
}

void X11WaitScope::Arm(int socket, long long deadlineNs)
{
    if (socket < 0)
        return;
    shutter_.socket = socket;
    deadlineNs_ = deadlineNs;
    // Nothing would end the wait: the exchange fails now instead.
    if (!shutter_.Arm(deadlineNs))
        shutter_.ShutNow();
}

X11WaitScope::~X11WaitScope()
{
    if (shutter_.socket < 0)
        return;
    shutter_.Disarm();
    // The timer may not have fired yet; past the limit the connection is lost all the same, and
    // a later exchange must not wait on it again.
    if (!shutter_.Shut() && MonotonicNanoseconds() >= deadlineNs_)
        shutter_.ShutNow();
}

}  // namespace linux_platform
