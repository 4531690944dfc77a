// The caller's side of the clipboard owner that serves the previous capture: reaching it, so
// that the next image goes to it instead of to a newly started owner (see
// clipboard_protocol.h). Every wait is bounded; an owner that does not answer in time is
// killed, so that it can neither serve the old image later nor take the clipboard late.
#pragma once

#include <stdint.h>

#include "platform/linux/posix/unique_descriptor.h"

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

// Tells the running owner of the display that `window` is about to take CLIPBOARD, and waits
// until it has accepted or `deadline` (monotonic milliseconds) has passed. False, with nothing
// kept, when no owner of ours runs, or it did not answer in time (then it is killed).
bool AnnounceEmptying(const char* displayName, uint32_t window, int64_t deadline,
                      RunningOwner* owner);

// Once the window has taken CLIPBOARD: waits until the owner has dropped its image. False,
// with the owner killed, when it did not say so in time.
bool AwaitDropped(RunningOwner* owner, int64_t deadline);

// Gives up the connection without a word: an owner that has lost the clipboard and gets no
// image exits by itself.
void LetGo(RunningOwner* owner);

// Kills the owner, waits a bounded time until it is gone, and lets go.
void StopOwner(RunningOwner* owner);

}  // namespace linux_platform
