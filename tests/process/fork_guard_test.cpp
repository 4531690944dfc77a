// Descriptors marked as the parent's own: closed in a child made by fork alone, kept in the
// parent and in a program started with posix_spawn, and made afresh when a fork may have
// copied them before they were marked.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/linux/process/fork_guard.h"

using namespace linux_platform;

namespace {

bool IsOpen(int descriptor)
{
    return fcntl(descriptor, F_GETFD) != -1 || errno != EBADF;
}

// Forks a child that runs `check` and exits with its answer; true when it said yes.
template <typename Check>
bool ChildFinds(Check check)
{
    const pid_t child = fork();
    if (child == 0)
        _exit(check() ? 0 : 1);
    int status = -1;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

class ForkGuardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(pipe2(marked_, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(plain_, O_CLOEXEC), 0);
        ASSERT_TRUE(MarkForkClosed(marked_[0]));
        ASSERT_TRUE(MarkForkClosed(marked_[1]));
    }
    void TearDown() override
    {
        CloseForkClosed(marked_[0]);
        CloseForkClosed(marked_[1]);
        close(plain_[0]);
        close(plain_[1]);
    }

    int marked_[2] = {-1, -1};
    int plain_[2] = {-1, -1};
};

TEST_F(ForkGuardTest, MarkedDescriptorsAreClosedInAForkedChildOnly)
{
    EXPECT_TRUE(ChildFinds([&] { return !IsOpen(marked_[0]) && !IsOpen(marked_[1]); }));
    EXPECT_TRUE(ChildFinds([&] { return IsOpen(plain_[0]) && IsOpen(plain_[1]); }));
    EXPECT_TRUE(IsOpen(marked_[0]) && IsOpen(marked_[1]));

    // Unmarked, a descriptor is inherited as any other.
    UnmarkForkClosed(marked_[0]);
    EXPECT_TRUE(ChildFinds([&] { return IsOpen(marked_[0]) && !IsOpen(marked_[1]); }));
}

// posix_spawn runs no fork handlers, so a marked descriptor reaches the started program
// through its file actions.
TEST_F(ForkGuardTest, AProgramStartedWithPosixSpawnGetsAMarkedDescriptor)
{
    posix_spawn_file_actions_t actions;
    ASSERT_EQ(posix_spawn_file_actions_init(&actions), 0);
    ASSERT_EQ(posix_spawn_file_actions_adddup2(&actions, marked_[1], 3), 0);
    const char* argv[] = {"/bin/sh", "-c", "echo spawned >&3", nullptr};
    pid_t child = -1;
    ASSERT_EQ(posix_spawn(&child, argv[0], &actions, nullptr, const_cast<char**>(argv), nullptr),
              0);
    posix_spawn_file_actions_destroy(&actions);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    char said[16] = {};
    EXPECT_EQ(read(marked_[0], said, sizeof said - 1), 8);
    EXPECT_STREQ(said, "spawned\n");
}

TEST_F(ForkGuardTest, AWatchSeesAForkBegunSinceAndAChildStartsUndisturbed)
{
    const ForkWatch before;
    EXPECT_TRUE(before.Undisturbed());
    EXPECT_TRUE(ChildFinds([] { return ForkWatch().Undisturbed(); }));
    EXPECT_FALSE(before.Undisturbed());
    EXPECT_TRUE(ForkWatch().Undisturbed());
}

// A fork between the making and the marking, as another thread may make it: that child holds
// the first descriptor unmarked, so it is closed and made again; the one kept is marked.
TEST_F(ForkGuardTest, ADescriptorAForkMayHaveCopiedUnmarkedIsMadeAgain)
{
    int made = 0;
    bool firstCopied = false;
    const int descriptor = MakeForkClosed([&] {
        const int fresh = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (++made == 1)
            firstCopied = ChildFinds([fresh] { return IsOpen(fresh); });
        return fresh;
    });
    ASSERT_GE(descriptor, 0);
    EXPECT_TRUE(firstCopied);
    EXPECT_EQ(made, 2);
    EXPECT_TRUE(ChildFinds([descriptor] { return !IsOpen(descriptor); }));
    CloseForkClosed(descriptor);
}

}  // namespace
