// The owners of descriptors and mappings: each closes or unmaps once, by whoever holds it
// last, and a forked child closes a marked descriptor only while it is still held.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

#include "platform/linux/process/fork_guard.h"
#include "platform/linux/process/unique_descriptor.h"
#include "platform/linux/process/unique_mapping.h"

namespace {

using linux_platform::ForkClosedDescriptor;
using linux_platform::UniqueDescriptor;
using linux_platform::UniqueMapping;

bool IsOpen(int descriptor)
{
    return fcntl(descriptor, F_GETFD) != -1;
}

bool IsMapped(void* start)
{
    unsigned char resident;
    return mincore(start, 1, &resident) == 0;
}

int OpenNull()
{
    return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

TEST(OwnersTest, ADescriptorIsClosedOnceByItsLastHolder)
{
    const int first = OpenNull();
    ASSERT_GE(first, 0);
    {
        UniqueDescriptor held(first);
        UniqueDescriptor moved(std::move(held));
        EXPECT_FALSE(held.Valid());
        UniqueDescriptor assigned;
        assigned = std::move(moved);
        EXPECT_TRUE(IsOpen(first)) << "a moved-from owner closed it";
        EXPECT_EQ(assigned.Get(), first);
    }
    EXPECT_FALSE(IsOpen(first));

    // Closed by Reset, the number is taken again by a descriptor of someone else's: the owner
    // must not close it a second time as it goes.
    {
        UniqueDescriptor held(OpenNull());
        const int number = held.Get();
        held.Reset();
        EXPECT_FALSE(IsOpen(number));
        const int reused = OpenNull();
        ASSERT_EQ(reused, number);
        held = UniqueDescriptor();
        EXPECT_TRUE(IsOpen(reused));
        close(reused);
    }

    // Released, it is the caller's and stays open; a replaced one is closed.
    const int kept = OpenNull();
    const int replaced = OpenNull();
    {
        UniqueDescriptor held(replaced);
        held.Reset(kept);
        EXPECT_FALSE(IsOpen(replaced));
        EXPECT_EQ(held.Release(), kept);
        EXPECT_FALSE(held.Valid());
    }
    EXPECT_TRUE(IsOpen(kept));
    close(kept);
}

// A marked descriptor's owner unmarks it as it closes: a child forked later must not close
// whatever has taken the number since.
TEST(OwnersTest, AForkClosedDescriptorIsUnmarkedAsItCloses)
{
    ForkClosedDescriptor marked(OpenNull());
    ASSERT_TRUE(marked.Valid());
    const int number = marked.Get();
    ASSERT_TRUE(linux_platform::MarkForkClosed(number));
    ForkClosedDescriptor moved = std::move(marked);
    moved.Reset();
    const int reused = OpenNull();
    ASSERT_EQ(reused, number);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(IsOpen(reused) ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child closed a descriptor that was never marked";
    close(reused);
}

TEST(OwnersTest, AMappingIsUnmappedOnceByItsLastHolder)
{
    const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* start = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(start, MAP_FAILED);
    {
        UniqueMapping held(start, size);
        UniqueMapping moved(std::move(held));
        EXPECT_FALSE(held.Valid());
        held = UniqueMapping();
        EXPECT_TRUE(IsMapped(start)) << "a moved-from owner unmapped it";
        EXPECT_EQ(moved.Bytes(), start);
    }
    EXPECT_FALSE(IsMapped(start));

    EXPECT_FALSE(UniqueMapping(MAP_FAILED, size).Valid()) << "a failed mmap holds nothing";

    void* kept = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(kept, MAP_FAILED);
    {
        UniqueMapping held(kept, size);
        EXPECT_EQ(held.Release(), kept);
    }
    EXPECT_TRUE(IsMapped(kept));
    munmap(kept, size);
}

}  // namespace
