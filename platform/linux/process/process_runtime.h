// The layer's state for the whole process, in one runtime made on first use: one thread for
// every deadline (timers: the bound on each exchange with a server, the idle time of a kept
// segment), the table of descriptors closed in a forked child (fork_guard.h), and the parts
// that other services keep for the process (the graphics handles' table, the kept X
// connections, the frame store), each with its lock. Nothing of it is made before a capture needs
// it.
//
// How fork, threads and exit meet, in one place:
// - Threads. The runtime's one thread of its own is the timer thread, started by the first
//   timer armed and never ended: it sleeps until the earliest deadline and runs the timers that
//   are due, one at a time, with no lock of the runtime's held. A timer's Fire must not block on
//   anything a capture may hold for long (every other deadline waits behind it); the layer's
//   fire shuts a socket, gives a segment back only when the server can take the request at
//   once, or zeroes the frames that came free (frame_store.h), taking the store's lock only
//   between frames. Disarming waits for a Fire that is running, so a timer's owner may free what
//   the Fire touches as soon as Disarm returns. Lock order: a part's lock, then the timers'; nobody
//   waits for a Fire while holding a part's lock.
// - fork(). One set of handlers for the whole layer, registered as the code is loaded so that
//   every fork is counted (ForkWatch), also one under way while the runtime is first made; they
//   do nothing else until it is. Before a fork they take every part's lock and the timers' lock,
//   so that a child finds each as it was between two calls, and release them after it in both
//   processes. In the child, with its one thread and before its own code runs: every descriptor in
//   the fork-closed table is closed, the timers are forgotten (no thread, nothing armed: the
//   child's first timer starts a thread of its own), and each part forgets what is the parent's
//   (the kept connections: a child's first capture connects afresh) or keeps what stays valid
//   (the handles). A child made by posix_spawn runs no handlers; O_CLOEXEC covers it.
// - exit. Nothing is torn down: the runtime is never destroyed, so the timer thread and threads
//   still capturing while the process exits find everything as it was, and the kernel closes the
//   descriptors and the mappings (the X server lets go of a segment with its connection). No
//   static destructor of the layer runs at exit.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <new>

namespace linux_platform {

// One deadline on the timer thread; Disarmed when it goes. Not copied or moved: the runtime
// holds its address while it is armed.
class Timer {
public:
    Timer() = default;
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Fire runs once on the timer thread at `deadlineNs` (MonotonicNanoseconds), or at once if
    // that has passed, unless the timer is armed again or disarmed first. Moves the deadline of
    // an armed timer. False when no timer thread can be had: then nothing fires.
    bool Arm(int64_t deadlineNs);

    // Once it returns, Fire neither runs nor will run until the timer is armed again. Called
    // from the timer's own Fire, it does not wait for that.
    void Disarm();

protected:
    // Derived classes disarm in their own destructor, before what Fire touches goes.
    ~Timer();

private:
    // On the timer thread, with no lock of the runtime's held.
    virtual void Fire() = 0;

    friend struct TimerThread;
    int64_t deadlineNs_ = 0;
    unsigned generation_ = 0;  // the timer thread's when armed; a forked child starts anew
    bool listed_ = false;
    Timer* next_ = nullptr;
    Timer* previous_ = nullptr;
};

// State another service keeps for the whole process, held by the runtime for the fork
// handlers. Made on first use and never destroyed.
class RuntimePart {
public:
    // Before a fork: takes the part's lock. After it, in the parent and in the child: releases
    // it.
    virtual void LockForFork() = 0;
    virtual void UnlockAfterFork() = 0;
    // In the child, its one thread, once the lock is free again: makes the part the child's own.
    virtual void AfterForkInChild() = 0;

protected:
    ~RuntimePart() = default;
};

// A part whose state one mutex guards. The mutex is taken around every fork, so that a child
// finds the state as it was between two uses; PartLock holds it for a scope.
class LockedPart : public RuntimePart {
public:
    void LockForFork() final { pthread_mutex_lock(&mutex); }
    void UnlockAfterFork() final { pthread_mutex_unlock(&mutex); }

    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;

protected:
    ~LockedPart() = default;
};

class PartLock {
public:
    explicit PartLock(LockedPart& part) : mutex_(&part.mutex) { pthread_mutex_lock(mutex_); }
    ~PartLock()
    {
        if (held_)
            pthread_mutex_unlock(mutex_);
    }
    PartLock(const PartLock&) = delete;
    PartLock& operator=(const PartLock&) = delete;

    // Lets the mutex go for a stretch of work, and takes it again.
    void Unlock()
    {
        pthread_mutex_unlock(mutex_);
        held_ = false;
    }
    void Lock()
    {
        pthread_mutex_lock(mutex_);
        held_ = true;
    }
    // Waits on `condition`, the mutex let go meanwhile.
    void Wait(pthread_cond_t* condition) { pthread_cond_wait(condition, mutex_); }

private:
    pthread_mutex_t* mutex_;
    bool held_ = true;
};

// Hands `part` to the runtime, once per part, at the part's first use: from then on every fork
// runs its handlers. The runtime has room for every part of the layer's; one more is a fault of
// the layer's own, which ends the process rather than leave a part unguarded across a fork.
void JoinRuntime(RuntimePart* part);

// Makes a T of static storage the first time it is asked for, and the same one ever after,
// never destroyed: a part, or any state of the process that must outlive every thread. Safe on
// several threads, and across a fork during the making (the child makes its own).
template <typename T>
T& MadeOnce()
{
    alignas(T) static unsigned char storage[sizeof(T)];
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] { new (storage) T; });
    return *std::launder(reinterpret_cast<T*>(storage));
}

}  // namespace linux_platform
