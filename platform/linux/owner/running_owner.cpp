#include "platform/linux/owner/running_owner.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "platform/linux/owner/owner_socket.h"
#include "platform/linux/process/clock.h"
#include "platform/linux/process/fork_guard.h"

namespace linux_platform {

namespace {

std::atomic<int> testAnswerLimitMs{0};

}  // namespace

int RunningOwnerAnswerLimitMs()
{
    const int changed = testAnswerLimitMs.load(std::memory_order_relaxed);
    return changed > 0 ? changed : kRunningOwnerAnswerLimitMs;
}

void SetRunningOwnerAnswerLimitForTests(int milliseconds)
{
    testAnswerLimitMs.store(milliseconds > 0 ? milliseconds : 0, std::memory_order_relaxed);
}

namespace {

// A killed process is gone at once unless the kernel is stuck in a call for it.
constexpr int kDeathTimeoutMs = 1000;

// A pidfd for the process at the other end of `channel`. The pid names that process only
// while it lives: it does as long as the connection is still up after the pidfd is made,
// since the owner alone holds its listening socket and the connection ends with it.
ForkClosedDescriptor PinPeer(int channel, pid_t pid)
{
    ForkClosedDescriptor process(
        MakeForkClosed([pid] { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }));
    struct pollfd up = {channel, 0, 0};  // hang-ups and errors are reported regardless
    if (process.Valid() && poll(&up, 1, 0) != 0)
        process.Reset();
    return process;
}

}  // namespace

bool ReachRunningOwner(const char* key, RunningOwner* owner)
{
    *owner = RunningOwner();
    pid_t pid = -1;
    owner->channel = ConnectToOwner(key, &pid);
    if (!owner->channel.Valid())
        return false;
    owner->process = PinPeer(owner->channel.Get(), pid);
    if (!owner->process.Valid()) {
        LetGo(owner);
        return false;
    }
    return true;
}

void LetGo(RunningOwner* owner)
{
    owner->channel.Reset();
    owner->process.Reset();
}

void StopOwner(RunningOwner* owner)
{
    if (owner->process.Valid() &&
        syscall(SYS_pidfd_send_signal, owner->process.Get(), SIGKILL, nullptr, 0) == 0) {
        // Readable once the process has exited; it is not our child, so nothing to reap.
        const int64_t deadline = MonotonicMilliseconds() + kDeathTimeoutMs;
        for (;;) {
            const int64_t left = deadline - MonotonicMilliseconds();
            struct pollfd gone = {owner->process.Get(), POLLIN, 0};
            if (left <= 0 || poll(&gone, 1, static_cast<int>(left)) != -1 || errno != EINTR)
                break;
        }
    }
    LetGo(owner);
}

}  // namespace linux_platform
