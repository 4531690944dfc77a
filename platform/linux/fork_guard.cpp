#include "platform/linux/fork_guard.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace linux_platform {
namespace {

// A capture holds a handful of descriptors at a time; every thread capturing at once adds as
// many again. A full table only costs the protection, never the capture.
constexpr int kSlots = 256;
std::atomic<int> slots[kSlots];
pthread_once_t installed = PTHREAD_ONCE_INIT;

// Runs in the child only, with one thread; close() is async-signal-safe.
void CloseMarkedInChild()
{
    for (std::atomic<int>& slot : slots) {
        const int descriptor = slot.exchange(-1, std::memory_order_relaxed);
        if (descriptor >= 0)
            close(descriptor);
    }
}

void Install()
{
    for (std::atomic<int>& slot : slots)
        slot.store(-1, std::memory_order_relaxed);
    pthread_atfork(nullptr, nullptr, CloseMarkedInChild);
}

}  // namespace

bool MarkForkClosed(int descriptor)
{
    if (descriptor < 0)
        return false;
    pthread_once(&installed, Install);
    for (std::atomic<int>& slot : slots) {
        int empty = -1;
        if (slot.compare_exchange_strong(empty, descriptor, std::memory_order_acq_rel))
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
        if (slot.compare_exchange_strong(marked, -1, std::memory_order_acq_rel))
            return;
    }
}

}  // namespace linux_platform
