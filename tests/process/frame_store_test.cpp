// Frames on their own: memory files sealed at their size with a page of room, zero for a block,
// the same memory again for the next block of a size, never while lent out, and let go when
// too many or idle; a forked child starts without the parent's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include "platform/linux/process/clock.h"
#include "platform/linux/process/frame_store.h"
#include "tests/support/test_display.h"

namespace {

using linux_platform::kFrameRoom;

constexpr size_t kSize = 3 << 20;  // a screen's worth: kept once unused

// The inodes of the frames this process has mapped.
std::set<unsigned long> MappedFrames()
{
    std::set<unsigned long> found;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        unsigned long inode = 0;
        if (line.find("/memfd:capture-frame") != std::string::npos &&
            sscanf(line.c_str(), "%*x-%*x %*s %*s %*s %lu", &inode) == 1)
            found.insert(inode);
    }
    return found;
}

bool AllZero(const uint8_t* bytes, size_t size)
{
    for (size_t i = 0; i < size; i += 4093)
        if (bytes[i] != 0)
            return false;
    return bytes[size - 1] == 0;
}

// One more than the kept frames stays while the timer thread zeroes it, and goes after: waits
// (a while at most) until no more than the kept ones are mapped.
void AwaitKeptFramesSettled()
{
    const int64_t settled = linux_platform::MonotonicMilliseconds() + 2000;
    while (MappedFrames().size() > static_cast<size_t>(linux_platform::kKeptFrames) &&
           linux_platform::MonotonicMilliseconds() < settled)
        usleep(10000);
}

// Lets go of every frame kept: more than the store keeps, taken and released.
void Flush()
{
    uint8_t* taken[linux_platform::kKeptFrames + 1];
    for (uint8_t*& frame : taken)
        frame = linux_platform::TakeFrameToLend(kSize + 4096 * 7);
    for (uint8_t* frame : taken)
        linux_platform::ReleaseFrame(frame);
    for (uint8_t*& frame : taken)
        frame = linux_platform::TakeFrameToLend(kSize + 4096 * 9);
    for (uint8_t* frame : taken)
        linux_platform::ReleaseFrame(frame);
    AwaitKeptFramesSettled();
}

TEST(FrameStore, AFrameIsASealedMemoryFileWithRoomAndIsZeroWhenTaken)
{
    uint8_t* frame = linux_platform::TakeFrameToLend(kSize);
    ASSERT_NE(frame, nullptr);
    const uint64_t id = linux_platform::FrameOf(frame, kSize);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(linux_platform::FrameOf(frame, kSize - 1), 0u) << "only the whole frame";
    EXPECT_EQ(linux_platform::FrameOf(frame + 4096, kSize - 4096), 0u);
    int file = -1;
    uint64_t offset = 0;
    ASSERT_TRUE(linux_platform::LendFrame(id, &file, &offset));
    EXPECT_EQ(offset, kFrameRoom);
    struct stat status;
    ASSERT_EQ(fstat(file, &status), 0);
    EXPECT_EQ(static_cast<size_t>(status.st_size), kFrameRoom + kSize);
    EXPECT_EQ(status.st_ino, testing_x11::MemoryFileAt(frame));
    const int seals = fcntl(file, F_GET_SEALS);
    EXPECT_EQ(seals & (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL),
              F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
    EXPECT_TRUE(AllZero(frame, kSize));
    // The borrower sees what is written here.
    frame[kSize - 1] = 0x5A;
    uint8_t last = 0;
    EXPECT_EQ(pread(file, &last, 1, static_cast<off_t>(kFrameRoom + kSize - 1)), 1);
    EXPECT_EQ(last, 0x5A);
    EXPECT_TRUE(linux_platform::ReleaseFrame(frame));
    EXPECT_FALSE(linux_platform::ReleaseFrame(frame)) << "released twice";
    EXPECT_EQ(linux_platform::FrameOf(frame, kSize), 0u) << "no longer in use";
    linux_platform::GiveBackFrame(linux_platform::ForkClosedDescriptor(dup(file)));
    Flush();
}

TEST(FrameStore, TheNextBlockOfASizeGetsTheKeptFrameZeroedButNeverOneLentOut)
{
    Flush();
    EXPECT_EQ(linux_platform::TakeKeptFrame(kSize), nullptr) << "none of the size is kept";
    uint8_t* first = linux_platform::TakeFrameToLend(kSize);
    ASSERT_NE(first, nullptr);
    const unsigned long inode = testing_x11::MemoryFileAt(first);
    memset(first, 0xAB, kSize);
    ASSERT_TRUE(linux_platform::ReleaseFrame(first));
    uint8_t* again = linux_platform::TakeKeptFrame(kSize);
    ASSERT_EQ(again, first) << "the kept frame of the size";
    EXPECT_TRUE(AllZero(again, kSize));

    // Lent out, it stays the borrower's until given back, released here or not.
    int file = -1;
    uint64_t offset = 0;
    ASSERT_TRUE(linux_platform::LendFrame(linux_platform::FrameOf(again, kSize), &file, &offset));
    const int borrowed = dup(file);
    ASSERT_TRUE(linux_platform::ReleaseFrame(again));
    EXPECT_EQ(linux_platform::TakeKeptFrame(kSize), nullptr) << "a lent frame taken again";
    linux_platform::GiveBackFrame(linux_platform::ForkClosedDescriptor(borrowed));

    // A size lent out before is lent again: the kept frame is left for the next block, and a
    // fresh one lent, so that the two take turns.
    uint8_t* lent = linux_platform::TakeFrameToLend(kSize);
    ASSERT_NE(lent, nullptr);
    EXPECT_NE(testing_x11::MemoryFileAt(lent), inode);
    uint8_t* block = linux_platform::TakeKeptFrame(kSize);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(testing_x11::MemoryFileAt(block), inode);
    linux_platform::ReleaseFrame(block);
    linux_platform::ReleaseFrame(lent);
    Flush();
}

TEST(FrameStore, FewFramesAreKeptAndNoneForLongOrOfASmallSize)
{
    Flush();
    const std::set<unsigned long> before = MappedFrames();
    uint8_t* small = linux_platform::TakeFrameToLend(64 * 64 * 4);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(MappedFrames().size(), before.size() + 1);
    linux_platform::ReleaseFrame(small);
    EXPECT_EQ(MappedFrames(), before) << "a small frame is let go at once";

    uint8_t* taken[linux_platform::kKeptFrames + 2];
    for (size_t i = 0; i < sizeof taken / sizeof taken[0]; ++i)
        taken[i] = linux_platform::TakeFrameToLend(kSize + 4096 * i);
    for (uint8_t* frame : taken)
        linux_platform::ReleaseFrame(frame);
    // Flushed before: these are the only ones kept.
    AwaitKeptFramesSettled();
    EXPECT_EQ(MappedFrames().size(), static_cast<size_t>(linux_platform::kKeptFrames));
    const int64_t deadline =
        linux_platform::MonotonicMilliseconds() + linux_platform::kFrameIdleMs + 5000;
    while (!MappedFrames().empty() && linux_platform::MonotonicMilliseconds() < deadline)
        usleep(50000);
    EXPECT_TRUE(MappedFrames().empty()) << "idle frames are let go";
}

TEST(FrameStore, AMemoryFileHandedBackIsKeptWhenItHasAFramesLayout)
{
    Flush();
    const auto memoryFile = [](size_t size, unsigned seals) {
        const int file = memfd_create("capture-frame", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (file < 0 || ftruncate(file, static_cast<off_t>(size)) != 0 ||
            fcntl(file, F_ADD_SEALS, seals) != 0)
            ADD_FAILURE() << "no memory file";
        return file;
    };
    const unsigned fixed = F_SEAL_SHRINK | F_SEAL_GROW;
    const int foreign = memoryFile(kFrameRoom + kSize, fixed);
    struct stat status;
    ASSERT_EQ(fstat(foreign, &status), 0);
    linux_platform::GiveBackFrame(linux_platform::ForkClosedDescriptor(foreign));
    uint8_t* adopted = linux_platform::TakeKeptFrame(kSize);
    ASSERT_NE(adopted, nullptr);
    EXPECT_EQ(testing_x11::MemoryFileAt(adopted), status.st_ino);
    linux_platform::ReleaseFrame(adopted);
    Flush();
    const std::set<unsigned long> before = MappedFrames();
    for (const auto& [size, seals] : {std::make_pair(kFrameRoom + kSize, unsigned{F_SEAL_GROW}),
                                      std::make_pair(size_t{100}, fixed)}) {
        const int refused = memoryFile(size, seals);
        linux_platform::GiveBackFrame(linux_platform::ForkClosedDescriptor(refused));
        EXPECT_EQ(fcntl(refused, F_GETFD), -1) << "left open";
    }
    EXPECT_EQ(MappedFrames(), before);
}

// A child made by fork alone has none of the parent's frames, frees a block it inherited
// without touching it, and makes frames of its own; under a file size limit below a frame it
// gets none, rather than SIGXFSZ.
TEST(FrameStore, AForkedChildStartsWithoutTheParentsFramesAndHeedsTheFileSizeLimit)
{
    uint8_t* parents = linux_platform::TakeFrameToLend(kSize);
    ASSERT_NE(parents, nullptr);
    const unsigned long inode = testing_x11::MemoryFileAt(parents);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (linux_platform::ReleaseFrame(parents) || !MappedFrames().empty())
            _exit(1);
        uint8_t* own = linux_platform::TakeFrameToLend(kSize);
        if (!own || testing_x11::MemoryFileAt(own) == inode || !AllZero(own, kSize) ||
            !linux_platform::ReleaseFrame(own))
            _exit(2);
        const rlimit limit = {kSize, kSize};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0 || linux_platform::TakeFrameToLend(kSize * 2))
            _exit(3);
        _exit(0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_TRUE(linux_platform::ReleaseFrame(parents));
    Flush();
}

}  // namespace
