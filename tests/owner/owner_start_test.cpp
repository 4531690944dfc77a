// The process started for a new clipboard owner, when it overstays: it is ended once its
// time is up and reaped, through the descriptor that pins it (pidfd), never by its number,
// which the kernel may give another process once it has gone (a caller that ignores SIGCHLD
// has it reaped without a wait).
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/linux/owner/clipboard_spawn.h"
#include "platform/linux/process/clock.h"

namespace {

pid_t endedByNumber = 0;

}  // namespace

// Every kill() of the layer's comes here first.
extern "C" int kill(pid_t pid, int signal)
{
    if (signal == SIGKILL)
        endedByNumber = pid;
    return static_cast<int>(syscall(SYS_kill, pid, signal));
}

namespace {

TEST(OwnerStart, AStarterThatOverstaysIsEndedThroughItsPidfd)
{
    linux_platform::OwnerLaunch launch;
    ASSERT_TRUE(linux_platform::LaunchOwnerProgram("clipboard_lingering_owner", "x11", "unused",
                                                   200, &launch));
    const pid_t starter = launch.starter;
    ASSERT_GT(starter, 0);
    linux_platform::ReapStarter(starter, linux_platform::MonotonicMilliseconds() + 200);
    // Ended and reaped: no such child any more.
    EXPECT_EQ(waitpid(starter, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_NE(endedByNumber, starter) << "ended by its number";
}

}  // namespace
