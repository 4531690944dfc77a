#include "platform/linux/x11_connection/x11_watchdog.h"

#include "platform/linux/x11_connection/x11_watchdog_testing.h"

#include <X11/Xauth.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "platform/linux/posix/background_thread.h"
#include "platform/linux/posix/clock.h"
#include "platform/linux/posix/fork_guard.h"
#include "platform/linux/posix/sigpipe_guard.h"

namespace linux_platform {

namespace {

std::atomic<int> testLimitMs{0};

constexpr long long kNever = INT64_MAX;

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
    return MonotonicNanoseconds() + X11WaitLimitMs() * 1000000LL;
}

// The scopes of the whole process in one list, and a thread that sleeps until the earliest
// of their deadlines. It is told about a new scope only when it sleeps without a deadline or
// the new one comes first; with one fixed limit that is once per idle period, so a scope
// costs two uncontended lock operations.
struct X11Watchdog {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t wake;
    X11WaitScope* scopes = nullptr;
    bool running = false;
    long long sleepingUntil = 0;  // kNever: sleeping without a deadline
    unsigned generation = 0;      // a forked child starts a new one

    static X11Watchdog& Get();
    static void* Run(void*);
    static void AfterFork();
    void InitWake();
    bool Start();
};

void X11Watchdog::InitWake()
{
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&wake, &attributes);
    pthread_condattr_destroy(&attributes);
}

X11Watchdog& X11Watchdog::Get()
{
    static X11Watchdog* watchdog = [] {
        static X11Watchdog instance;
        instance.InitWake();
        // The thread does not survive a fork; the child's first scope starts its own.
        pthread_atfork(nullptr, nullptr, AfterFork);
        return &instance;
    }();
    return *watchdog;
}

void X11Watchdog::AfterFork()
{
    X11Watchdog& watchdog = Get();
    watchdog.lock = PTHREAD_MUTEX_INITIALIZER;
    watchdog.InitWake();
    watchdog.scopes = nullptr;
    watchdog.running = false;
    watchdog.sleepingUntil = 0;
    ++watchdog.generation;
}

void* X11Watchdog::Run(void*)
{
    X11Watchdog& watchdog = Get();
    pthread_mutex_lock(&watchdog.lock);
    for (;;) {
        const long long now = MonotonicNanoseconds();
        long long earliest = kNever;
        for (X11WaitScope* scope = watchdog.scopes; scope; scope = scope->next_) {
            if (scope->expired_)
                continue;
            if (scope->deadlineNs_ <= now) {
                // Under the lock: the scope's owner cannot have closed the socket yet.
                shutdown(scope->socket_, SHUT_RDWR);
                scope->expired_ = true;
            } else if (scope->deadlineNs_ < earliest) {
                earliest = scope->deadlineNs_;
            }
        }
        watchdog.sleepingUntil = earliest;
        if (earliest == kNever) {
            pthread_cond_wait(&watchdog.wake, &watchdog.lock);
        } else {
            const timespec until = {static_cast<time_t>(earliest / 1000000000),
                                    static_cast<long>(earliest % 1000000000)};
            pthread_cond_timedwait(&watchdog.wake, &watchdog.lock, &until);
        }
    }
    return nullptr;
}

bool X11Watchdog::Start()
{
    if (running)
        return true;
    running = StartBackgroundThread(Run, nullptr);
    sleepingUntil = 0;  // not yet waiting: it scans the list before it sleeps
    return running;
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
    X11Watchdog& watchdog = X11Watchdog::Get();
    deadlineNs_ = deadlineNs;
    socket_ = socket;
    pthread_mutex_lock(&watchdog.lock);
    if (!watchdog.Start()) {
        // Nothing would end the wait: the exchange fails now instead.
        shutdown(socket, SHUT_RDWR);
        expired_ = true;
    } else {
        listed_ = true;
        generation_ = watchdog.generation;
        next_ = watchdog.scopes;
        if (next_)
            next_->previous_ = this;
        watchdog.scopes = this;
        if (deadlineNs_ < watchdog.sleepingUntil)
            pthread_cond_signal(&watchdog.wake);
    }
    pthread_mutex_unlock(&watchdog.lock);
}

X11WaitScope::~X11WaitScope()
{
    if (!listed_)
        return;
    X11Watchdog& watchdog = X11Watchdog::Get();
    pthread_mutex_lock(&watchdog.lock);
    // After a fork the list is the child's own, without this scope.
    if (generation_ == watchdog.generation) {
        if (previous_)
            previous_->next_ = next_;
        else
            watchdog.scopes = next_;
        if (next_)
            next_->previous_ = previous_;
        // The watchdog may not have woken yet; past the limit the connection is lost all the
        // same, and a later exchange must not wait on it again.
        if (!expired_ && MonotonicNanoseconds() >= deadlineNs_) {
            shutdown(socket_, SHUT_RDWR);
            expired_ = true;
        }
    }
    pthread_mutex_unlock(&watchdog.lock);
}

bool X11WaitScope::Expired() const
{
    if (socket_ < 0)
        return false;
    X11Watchdog& watchdog = X11Watchdog::Get();
    pthread_mutex_lock(&watchdog.lock);
    const bool expired = expired_;
    pthread_mutex_unlock(&watchdog.lock);
    return expired;
}

}  // namespace linux_platform
