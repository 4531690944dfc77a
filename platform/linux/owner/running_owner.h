// The caller's hold on the running owner of a display, reached through its socket: the
// connection and a pidfd of the process, so that one that does not answer in time is killed
// for sure, and neither serves the old image later nor takes the clipboard late.
#pragma once

#include <stdint.h>

#include "platform/linux/process/unique_descriptor.h"

namespace linux_platform {

// A running owner that takes longer than this to answer is replaced by a new one. Starting
// one is cheap, but an owner busy serving a paste, or slowed by a loaded machine, still
// answers well within this limit; replacing it then would be needless churn.
constexpr int kRunningOwnerAnswerLimitMs = 1000;

// The limit in force: kRunningOwnerAnswerLimitMs unless a test changed it.
int RunningOwnerAnswerLimitMs();

// For tests only: the limit for the captures that start after this call (a test that expects
// the same owner to serve capture after capture on a loaded machine gives it longer); 0 or
// less restores kRunningOwnerAnswerLimitMs.
void SetRunningOwnerAnswerLimitForTests(int milliseconds);

struct RunningOwner {
    // Both marked for fork (fork_guard.h): a child made by fork alone keeps neither.
    ForkClosedDescriptor channel;  // our connection to its socket
    ForkClosedDescriptor process;  // a pidfd of the owner: kills it for sure, whatever its pid
                                   // becomes

    bool Reached() const { return channel.Valid(); }
};

// Connects to the running owner of the clipboard with `key` (clipboard_lock.h), and pins its
// process. False, with nothing
// kept, when no owner of ours runs, or it cannot be pinned (without a sure way to stop it, an
// owner is not worth the risk: a new one replaces it).
bool ReachRunningOwner(const char* key, RunningOwner* owner);

// Gives up the connection without a word.
void LetGo(RunningOwner* owner);

// Kills the owner, waits a bounded time until it is gone, and lets go.
void StopOwner(RunningOwner* owner);

}  // namespace linux_platform
