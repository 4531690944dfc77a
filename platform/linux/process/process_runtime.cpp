#include "platform/linux/process/process_runtime.h"

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "platform/linux/process/background_thread.h"
#include "platform/linux/process/clock.h"
#include "platform/linux/process/fork_guard.h"

namespace linux_platform {

// The timers of the whole process in one list, and the thread that sleeps until the earliest
// of their deadlines. It is told about a timer only when it sleeps without a deadline or the
// new one comes first; with one fixed bound per exchange that is once per idle period, so
// arming and disarming cost two uncontended lock operations.
struct TimerThread {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t wake;   // a deadline earlier than the thread sleeps until
    pthread_cond_t fired;  // a Fire has ended
    Timer* timers = nullptr;
    Timer* firing = nullptr;
    pthread_t thread{};  // set by the thread itself, before it fires anything
    bool running = false;
    int64_t sleepingUntil = 0;  // INT64_MAX: without a deadline
    unsigned generation = 1;    // a forked child starts the next one

    TimerThread() { InitConditions(); }

    void InitConditions()
    {
        pthread_condattr_t attributes;
        pthread_condattr_init(&attributes);
        pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
        pthread_cond_init(&wake, &attributes);
        pthread_cond_init(&fired, &attributes);
        pthread_condattr_destroy(&attributes);
    }

    // Under the lock.
    bool Start()
    {
        if (running)
            return true;
        running = StartBackgroundThread(Run, this);
        sleepingUntil = 0;  // not yet waiting: it scans the list before it sleeps
        return running;
    }

    void Unlist(Timer* timer)
    {
        if (timer->previous_)
            timer->previous_->next_ = timer->next_;
        else
            timers = timer->next_;
        if (timer->next_)
            timer->next_->previous_ = timer->previous_;
        timer->next_ = timer->previous_ = nullptr;
        timer->listed_ = false;
    }

    static void* Run(void* argument)
    {
        TimerThread& self = *static_cast<TimerThread*>(argument);
        pthread_mutex_lock(&self.lock);
        self.thread = pthread_self();
        for (;;) {
            const int64_t now = MonotonicNanoseconds();
            int64_t earliest = INT64_MAX;
            Timer* due = nullptr;
            for (Timer* timer = self.timers; timer && !due; timer = timer->next_) {
                if (timer->deadlineNs_ <= now)
                    due = timer;
                else if (timer->deadlineNs_ < earliest)
                    earliest = timer->deadlineNs_;
            }
            if (due) {
                self.Unlist(due);
                self.firing = due;
                pthread_mutex_unlock(&self.lock);
                due->Fire();
                pthread_mutex_lock(&self.lock);
                self.firing = nullptr;
                pthread_cond_broadcast(&self.fired);
                continue;
            }
            self.sleepingUntil = earliest;
            if (earliest == INT64_MAX) {
                pthread_cond_wait(&self.wake, &self.lock);
            } else {
                const timespec until = {static_cast<time_t>(earliest / 1000000000),
                                        static_cast<long>(earliest % 1000000000)};
                pthread_cond_timedwait(&self.wake, &self.lock, &until);
            }
        }
        return nullptr;
    }

    // In a forked child, which has no timer thread: nothing is armed, and the first timer armed
    // starts a thread of the child's own. The parent's thread may have waited on the conditions.
    void AfterForkInChild()
    {
        InitConditions();
        timers = nullptr;
        firing = nullptr;
        running = false;
        sleepingUntil = 0;
        ++generation;
    }
};

namespace {

// A capture holds a handful of descriptors at a time; every thread capturing at once adds as
// many again. A full table only costs the protection, never the capture.
constexpr int kForkClosedSlots = 1024;

// Forks that keep coming for this many tries would keep a descriptor from ever being made.
constexpr int kAttempts = 64;

// Room for every part of the layer's.
constexpr int kParts = 8;

// Forks begun and ended in this process, counted from the code's load on, before the runtime
// is made: a fork under way while the first descriptor is made is counted too.
std::atomic<uint64_t> forksBegun{0};
std::atomic<uint64_t> forksEnded{0};

// The runtime once it is made, for the fork handlers, which must not make it.
struct ProcessRuntime;
std::atomic<ProcessRuntime*> made{nullptr};

struct ProcessRuntime {
    ProcessRuntime()
    {
        for (std::atomic<int>& slot : forkClosed)
            slot.store(-1, std::memory_order_relaxed);
        made.store(this, std::memory_order_release);
    }

    std::atomic<int> forkClosed[kForkClosedSlots];
    TimerThread timers;
    pthread_mutex_t joining = PTHREAD_MUTEX_INITIALIZER;
    RuntimePart* parts[kParts] = {};
    std::atomic<int> partCount{0};
};

ProcessRuntime& Runtime()
{
    return MadeOnce<ProcessRuntime>();
}

// What the forking thread locked before the fork, for its handlers after it (in the child, the
// copy of that thread).
thread_local ProcessRuntime* lockedForFork = nullptr;
thread_local int partsLockedForFork = 0;

void BeforeFork()
{
    forksBegun.fetch_add(1);
    ProcessRuntime* runtime = made.load(std::memory_order_acquire);
    lockedForFork = runtime;
    if (!runtime)
        return;
    // No part joins meanwhile: the child gets every part it knows of as it was.
    pthread_mutex_lock(&runtime->joining);
    partsLockedForFork = runtime->partCount.load(std::memory_order_acquire);
    for (int i = 0; i < partsLockedForFork; ++i)
        runtime->parts[i]->LockForFork();
    pthread_mutex_lock(&runtime->timers.lock);
}

// Releases what BeforeFork took, in the parent and in the child alike (the child's one thread
// is the copy of the one that took it).
void UnlockAfterFork()
{
    if (ProcessRuntime* runtime = lockedForFork) {
        pthread_mutex_unlock(&runtime->timers.lock);
        for (int i = partsLockedForFork - 1; i >= 0; --i)
            runtime->parts[i]->UnlockAfterFork();
        pthread_mutex_unlock(&runtime->joining);
    }
}

void AfterForkInParent()
{
    UnlockAfterFork();
    forksEnded.fetch_add(1);
}

// The child's one thread, before its own code runs; close() is async-signal-safe. A runtime
// made after the fork's handlers began is handled all the same: its memory came with the fork,
// and nothing of it was in use yet but the descriptors marked.
void AfterForkInChild()
{
    UnlockAfterFork();
    if (ProcessRuntime* runtime = made.load(std::memory_order_acquire)) {
        for (std::atomic<int>& slot : runtime->forkClosed) {
            const int descriptor = slot.load(std::memory_order_relaxed);
            if (descriptor >= 0) {
                slot.store(-1, std::memory_order_relaxed);
                close(descriptor);
            }
        }
        runtime->timers.AfterForkInChild();
        const int parts = runtime->partCount.load(std::memory_order_acquire);
        for (int i = 0; i < parts; ++i)
            runtime->parts[i]->AfterForkInChild();
    }
    forksEnded.fetch_add(1);
}

// The one registration, as the code is loaded; it has nothing to undo at exit.
struct RegisteredAtLoad {
    RegisteredAtLoad() { pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild); }
} registeredAtLoad;

}  // namespace

bool Timer::Arm(int64_t deadlineNs)
{
    TimerThread& thread = Runtime().timers;
    pthread_mutex_lock(&thread.lock);
    const bool started = thread.Start();
    if (started) {
        if (listed_ && generation_ == thread.generation)
            thread.Unlist(this);
        deadlineNs_ = deadlineNs;
        generation_ = thread.generation;
        listed_ = true;
        previous_ = nullptr;
        next_ = thread.timers;
        if (next_)
            next_->previous_ = this;
        thread.timers = this;
        if (deadlineNs < thread.sleepingUntil)
            pthread_cond_signal(&thread.wake);
    }
    pthread_mutex_unlock(&thread.lock);
    return started;
}

void Timer::Disarm()
{
    if (generation_ == 0)
        return;  // never armed
    TimerThread& thread = Runtime().timers;
    pthread_mutex_lock(&thread.lock);
    // A timer armed before a fork is in the parent's list, not in the child's.
    if (generation_ == thread.generation) {
        if (listed_)
            thread.Unlist(this);
        while (thread.firing == this && !pthread_equal(thread.thread, pthread_self()))
            pthread_cond_wait(&thread.fired, &thread.lock);
    }
    listed_ = false;
    pthread_mutex_unlock(&thread.lock);
}

Timer::~Timer()
{
    Disarm();
}

void JoinRuntime(RuntimePart* part)
{
    ProcessRuntime& runtime = Runtime();
    pthread_mutex_lock(&runtime.joining);
    const int count = runtime.partCount.load(std::memory_order_relaxed);
    if (count == kParts)
        abort();
    runtime.parts[count] = part;
    runtime.partCount.store(count + 1, std::memory_order_release);
    pthread_mutex_unlock(&runtime.joining);
}

// The fork-closed table (fork_guard.h).

bool MarkForkClosed(int descriptor)
{
    if (descriptor < 0)
        return false;
    // Read before written: a scan of plain loads costs little; only a likely slot is claimed.
    for (std::atomic<int>& slot : Runtime().forkClosed) {
        int empty = -1;
        if (slot.load(std::memory_order_relaxed) == -1 &&
            slot.compare_exchange_strong(empty, descriptor))
            return true;
    }
    return false;
}

void UnmarkForkClosed(int descriptor)
{
    if (descriptor < 0)
        return;
    for (std::atomic<int>& slot : Runtime().forkClosed) {
        int marked = descriptor;
        if (slot.load(std::memory_order_relaxed) == descriptor &&
            slot.compare_exchange_strong(marked, -1))
            return;
    }
}

void CloseForkClosed(int descriptor)
{
    if (descriptor < 0)
        return;
    UnmarkForkClosed(descriptor);
    close(descriptor);
}

// Ended first, then begun: equal counts mean that every fork begun by the second read had
// ended by the first.
ForkWatch::ForkWatch()
{
    const uint64_t ended = forksEnded.load();
    begun_ = forksBegun.load();
    quiet_ = ended == begun_;
}

// A fork that copied a descriptor before it was marked had begun before the mark: the mark
// comes before this read, so the count read here includes that fork.
bool ForkWatch::Undisturbed() const
{
    return quiet_ && forksBegun.load() == begun_;
}

bool KeepForkClosed(const int* descriptors, int count, const ForkWatch& watch, int attempt)
{
    bool marked = true;
    for (int i = 0; i < count; ++i)
        marked = MarkForkClosed(descriptors[i]) && marked;
    if (!marked || watch.Undisturbed() || attempt >= kAttempts)
        return true;
    for (int i = 0; i < count; ++i)
        CloseForkClosed(descriptors[i]);
    return false;
}

}  // namespace linux_platform
