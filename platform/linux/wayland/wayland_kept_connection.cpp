#include "platform/linux/wayland/wayland_kept_connection.h"

#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <new>
#include <string>
#include <utility>

#include "platform/linux/process/clock.h"
#include "platform/linux/process/environment.h"
#include "platform/linux/process/process_runtime.h"
#include "platform/linux/wayland/wayland_kept_connection_testing.h"

namespace linux_platform {

// Gives the kept connection's pool back once it has gone unused for the idle delay: a timer on
// the process runtime's thread, which must not wait on the compositor (process_runtime.h).
class PoolReaper final : public Timer {
public:
    explicit PoolReaper(WaylandKeptConnection* kept) : kept_(kept) {}
    ~PoolReaper() { Disarm(); }

private:
    void Fire() override;
    WaylandKeptConnection* kept_;
};

struct WaylandKeptConnection {
    std::string path;  // the socket's; empty for a descriptor handed over
    dev_t device = 0;  // the socket file's identity as it was connected
    ino_t inode = 0;
    WaylandCompositor compositor;
    WaylandShmPool pool;      // after the compositor: its objects go before the connection
    unsigned generation = 0;  // the registry's when it was made
    // Under the registry's lock from here on.
    int uses = 0;
    bool listed = false;  // a failed one is listed no more, and never again
    // The pool is touched by whoever has it lent, outside the lock; by nobody otherwise.
    bool lent = false;
    int64_t idleSinceMs = 0;
    PoolReaper reaper{this};  // last: disarmed before anything it touches goes
};

namespace {

// A pool unused this long is given back, so that a process that captured once does not hold a
// frame of memory for each output, and the compositor a mapping of it, for the rest of its life.
constexpr int kPoolIdleMs = 5000;

std::atomic<int> testIdleMs{0};
std::atomic<bool> keeping{true};

int PoolIdleMs()
{
    const int shortened = testIdleMs.load(std::memory_order_relaxed);
    return shortened > 0 ? shortened : kPoolIdleMs;
}

// The registry of the kept connection: a part of the process runtime (process_runtime.h), made
// at the first use, for the life of the process.
struct Registry final : LockedPart {
    Registry() { JoinRuntime(this); }

    // A forked child starts a registry of its own and leaves the parent's record alone: its
    // socket is closed in the child, its number may be reused, its pool is not mapped here, and
    // its reaper is the parent's timer.
    void AfterForkInChild() override
    {
        listed = nullptr;
        generation.fetch_add(1);
    }

    WaylandKeptConnection* listed = nullptr;
    std::atomic<unsigned> generation{0};
};

Registry& Kept()
{
    return MadeOnce<Registry>();
}

unsigned Generation()
{
    return Kept().generation.load();
}

class Locked : public PartLock {
public:
    Locked() : PartLock(Kept()) {}
};

// Under the lock.
void Unlist(WaylandKeptConnection* kept)
{
    if (Kept().listed == kept)
        Kept().listed = nullptr;
    kept->listed = false;
}

// Ends one use; the last one of a connection no later use may have closes it, with its pool
// and every object on it.
void EndUse(WaylandKeptConnection* kept)
{
    bool close = false;
    {
        Locked held;
        if (kept->generation != Generation())
            return;
        close = --kept->uses == 0 && !kept->listed;
    }
    if (close)
        delete kept;
}

// Lists a connection made now in place of the one listed, unless that one is in use (by
// another thread, which made it meanwhile or uses it for another socket): then the new one
// stays unlisted and closes with its use. Under the lock; returns the connection it displaced,
// to be closed outside it.
WaylandKeptConnection* List(WaylandKeptConnection* kept)
{
    WaylandKeptConnection* current = Kept().listed;
    if (current && current->uses > 0)
        return nullptr;
    if (current)
        current->listed = false;
    Kept().listed = kept;
    kept->listed = true;
    return current;
}

bool SameFile(const WaylandKeptConnection* kept, const struct stat& file)
{
    return kept->device == file.st_dev && kept->inode == file.st_ino;
}

}  // namespace

// On the timer thread. The pool is given back only while nobody has it lent; destroying its
// objects queues requests, sent now as far as the socket takes them at once and otherwise with
// the connection's next exchange.
void PoolReaper::Fire()
{
    WaylandKeptConnection* kept = kept_;
    {
        Locked held;
        if (!kept->listed || kept->lent || !kept->pool.Valid())
            return;  // watched again once it is given back, or it goes with its connection
        const int64_t due = kept->idleSinceMs + PoolIdleMs();
        if (MonotonicMilliseconds() < due) {
            Arm(NanosecondsOf(due));
            return;
        }
        kept->lent = true;
        ++kept->uses;
    }
    kept->pool.Reset();
    kept->compositor.display.FlushAtOnce();
    {
        Locked held;
        kept->lent = false;
    }
    EndUse(kept);  // the last that touches the connection, which may go here
}

WaylandConnectionUse::WaylandConnectionUse(WaylandConnectionUse&& other) noexcept
    : kept_(std::exchange(other.kept_, nullptr))
{
}

WaylandConnectionUse& WaylandConnectionUse::operator=(WaylandConnectionUse&& other) noexcept
{
    if (this != &other) {
        Reset();
        kept_ = std::exchange(other.kept_, nullptr);
    }
    return *this;
}

void WaylandConnectionUse::Reset()
{
    if (kept_)
        EndUse(std::exchange(kept_, nullptr));
}

bool WaylandConnectionUse::Usable() const
{
    return kept_ && kept_->generation == Generation();
}

WaylandCompositor& WaylandConnectionUse::Compositor() const
{
    return kept_->compositor;
}

void WaylandConnectionUse::Fail() const
{
    Locked held;
    if (kept_->generation != Generation())
        return;
    if (kept_->listed)
        Unlist(kept_);
}

WaylandShmPool* WaylandConnectionUse::LendPool(void** token) const
{
    {
        Locked held;
        // A connection of the use's own copies into a buffer of the frame's size, as no later
        // copy would use a pool made for every output.
        if (kept_->lent || !kept_->listed)
            return nullptr;
        kept_->lent = true;
        ++kept_->uses;
    }
    WaylandShmPool& pool = kept_->pool;
    if (!pool.Valid() && !pool.Make(kept_->compositor.shm.Get(), kept_->compositor.outputs)) {
        ReturnWaylandPool(kept_, 0);
        return nullptr;
    }
    *token = kept_;
    return &pool;
}

void ReturnWaylandPool(void* token, size_t)
{
    WaylandKeptConnection* kept = static_cast<WaylandKeptConnection*>(token);
    {
        Locked held;
        if (kept->generation != Generation())
            return;
        kept->lent = false;
        kept->idleSinceMs = MonotonicMilliseconds();
        // Without a timer thread the pool goes with its connection, or with the process.
        if (kept->pool.Valid() && kept->listed)
            kept->reaper.Arm(NanosecondsOf(kept->idleSinceMs + PoolIdleMs()));
    }
    EndUse(kept);
}

WaylandConnectionUse UseWaylandCompositor(long long deadline, bool* withoutScreencopy)
{
    *withoutScreencopy = false;
    WaylandConnectionUse use;
    // A descriptor handed over serves this capture alone; a socket by name is kept, by its path
    // and its file: another compositor at the name is another file.
    const char* handed = EnvironmentValue("WAYLAND_SOCKET");
    const bool byName = !handed || !*handed;
    std::string path;
    struct stat file = {};
    if (byName && !WaylandSocketPath(&path))
        return use;
    const bool keep =
        byName && keeping.load(std::memory_order_relaxed) && stat(path.c_str(), &file) == 0;

    WaylandKeptConnection* found = nullptr;
    bool busy = false;
    {
        Locked held;
        WaylandKeptConnection* listed = Kept().listed;
        if (keep && listed && listed->path == path) {
            // Threads capturing at once would queue on one connection: a use that finds it
            // taken has a connection of its own, closed when it ends.
            if (listed->uses > 0) {
                busy = true;
            } else {
                found = listed;
                ++found->uses;
            }
        }
    }
    if (found) {
        use.kept_ = found;
        if (SameFile(found, file) && StillDescribed(&found->compositor, deadline))
            return use;
        use.Fail();
        use.Reset();
    }

    WaylandKeptConnection* made = new (std::nothrow) WaylandKeptConnection;
    if (!made)
        return use;
    made->path = path;
    made->device = file.st_dev;
    made->inode = file.st_ino;
    const CompositorOpened opened = OpenCompositor(&made->compositor, deadline);
    if (opened != CompositorOpened::Described) {
        *withoutScreencopy = opened == CompositorOpened::WithoutScreencopy;
        delete made;
        return use;
    }
    WaylandKeptConnection* displaced = nullptr;
    {
        Locked held;
        made->generation = Generation();
        made->uses = 1;
        // A screen described without an output still being set up would not hear of it.
        if (keep && !busy && made->compositor.whole)
            displaced = List(made);
    }
    delete displaced;
    use.kept_ = made;
    return use;
}

void SetWaylandPoolIdleForTests(int milliseconds)
{
    testIdleMs.store(milliseconds > 0 ? milliseconds : 0, std::memory_order_relaxed);
}

void SetWaylandKeepingForBenchmarks(bool keep)
{
    keeping.store(keep, std::memory_order_relaxed);
}

int KeptWaylandConnections()
{
    Locked held;
    return Kept().listed != nullptr;
}

bool KeptWaylandPool()
{
    Locked held;
    const WaylandKeptConnection* kept = Kept().listed;
    // Nobody touches a pool that is not lent; one lent is there, or being made or given back.
    return kept && (kept->lent || kept->pool.Valid());
}

void ReleaseKeptWaylandConnections()
{
    WaylandKeptConnection* unused = nullptr;
    {
        Locked held;
        WaylandKeptConnection* kept = Kept().listed;
        if (kept && kept->uses == 0) {
            Unlist(kept);
            unused = kept;
        }
    }
    delete unused;
}

}  // namespace linux_platform
