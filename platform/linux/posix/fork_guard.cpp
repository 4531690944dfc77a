#include "platform/linux/posix/fork_guard.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace linux_platform {
namespace {

// A capture holds a handful of descriptors at a time; every thread capturing at once adds as
// many again. A full table only costs the protection, never the capture.
constexpr int kSlots = 1024;
std::atomic<int> slots[kSlots];
// Forks begun and ended in this process, counted by the handlers around fork().
std::atomic<uint64_t> forksBegun{0};
std::atomic<uint64_t> forksEnded{0};
pthread_once_t installed = PTHREAD_ONCE_INIT;

// Forks that keep coming for this many tries would keep a descriptor from ever being made.
constexpr int kAttempts = 64;

void CountBegun()
{
    forksBegun.fetch_add(1);
}

void CountEnded()
{
    forksEnded.fetch_add(1);
}

// Runs in the child only, with one thread; close() is async-signal-safe.
void CloseMarkedInChild()
{
    for (std::atomic<int>& slot : slots) {
        const int descriptor = slot.load(std::memory_order_relaxed);
        if (descriptor >= 0) {
            slot.store(-1, std::memory_order_relaxed);
            close(descriptor);
        }
    }
    CountEnded();
}

void Install()
{
    for (std::atomic<int>& slot : slots)
        slot.store(-1, std::memory_order_relaxed);
    pthread_atfork(CountBegun, CountEnded, CloseMarkedInChild);
}

// In place as the code is loaded, so that no fork goes uncounted, not even one under way
// while the first descriptor is made.
struct InstalledAtLoad {
    InstalledAtLoad() { pthread_once(&installed, Install); }
} installedAtLoad;

}  // namespace

bool MarkForkClosed(int descriptor)
{
    if (descriptor < 0)
        return false;
    pthread_once(&installed, Install);
    // Read before written: a scan of plain loads costs little; only a likely slot is claimed.
    for (std::atomic<int>& slot : slots) {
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
    pthread_once(&installed, Install);
    for (std::atomic<int>& slot : slots) {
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
    pthread_once(&installed, Install);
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
