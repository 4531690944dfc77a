// The memory a clipboard image lives in: the same bytes through the capture's mapping and the
// owner's, and neither side maps anything that the other could cut short under it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "platform/linux/owner/image_memory.h"

namespace {

using linux_platform::ForkClosedDescriptor;
using linux_platform::ImageMemory;
using linux_platform::MakeImageMemory;
using linux_platform::MapImageMemory;

// Checks that two mappings of one memory file share their bytes, and that a descriptor is refused
// when its file is too small, could still change size or is of the wrong sort. The first test
// makes, maps, writes, drops and moves the memory; the second hands descriptors to MapImageMemory,
// which takes each one over and closes it on refusal. The size, 1,228,854 bytes, is 300 pages of
// 4096 plus 54 bytes, so the last page is only partly filled.
constexpr size_t kSize = 54 + 640 * 480 * 4;

TEST(ImageMemoryTest, TheCaptureWritesIntoTheOwnersBytes)
{
    ImageMemory owner;
    ASSERT_TRUE(MakeImageMemory(kSize, &owner));
    ASSERT_TRUE(owner.fd.Valid());
    ImageMemory capture;
    ASSERT_TRUE(MapImageMemory(ForkClosedDescriptor(dup(owner.fd.Get())), kSize, true, &capture));
    ASSERT_EQ(capture.Size(), kSize);
    // Steps of 4093 land in each of the first 300 pages of 4096 bytes, ending at offset 1,227,900;
    // the 54 bytes past those pages are reached only by the separate write to the last byte.
    for (size_t i = 0; i < kSize; i += 4093)
        capture.Bytes()[i] = static_cast<uint8_t>(i * 7 + 1);
    capture.Bytes()[kSize - 1] = 0xA5;
    capture = ImageMemory();
    for (size_t i = 0; i < kSize; i += 4093)
        ASSERT_EQ(owner.Bytes()[i], static_cast<uint8_t>(i * 7 + 1)) << i;
    EXPECT_EQ(owner.Bytes()[kSize - 1], 0xA5);
    // Nobody resizes it: a file cut short under a mapping ends its writer with SIGBUS.
    EXPECT_NE(ftruncate(owner.fd.Get(), 4096), 0);
    EXPECT_NE(ftruncate(owner.fd.Get(), kSize * 2), 0);
    // Moved, it is given back once, by its new holder.
    const int file = owner.fd.Get();
    ImageMemory moved = std::move(owner);
    EXPECT_EQ(owner.Bytes(), nullptr);
    EXPECT_FALSE(owner.fd.Valid());
    EXPECT_EQ(moved.Bytes()[kSize - 1], 0xA5);
    moved = ImageMemory();
    // The number was noted before the move emptied owner, and it is checked before anything else
    // could be opened under it.
    EXPECT_EQ(fcntl(file, F_GETFD), -1) << "the memory file is closed";
}

int MemoryFile(size_t size, unsigned seals)
{
    const int fd = memfd_create("test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    // The size comes before the seals: F_SEAL_GROW would stop a new, empty file from being given
    // its length.
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0 ||
        (seals && fcntl(fd, F_ADD_SEALS, seals) != 0)) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

TEST(ImageMemoryTest, MemoryThatCouldChangeSizeOrIsNoMemoryFileIsNotMapped)
{
    char path[] = "/tmp/image-memory-test-XXXXXX";
    const int plain = mkstemp(path);
    ASSERT_GE(plain, 0);
    unlink(path);
    // The full length, so that size cannot be the reason this file is refused.
    ASSERT_EQ(ftruncate(plain, static_cast<off_t>(kSize)), 0);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const struct {
        const char* what;
        int fd;
    } refused[] = {
        {"not sealed", MemoryFile(kSize, 0)},
        {"free to grow", MemoryFile(kSize, F_SEAL_SHRINK)},
        {"free to shrink", MemoryFile(kSize, F_SEAL_GROW)},
        {"smaller", MemoryFile(kSize - 1, F_SEAL_SHRINK | F_SEAL_GROW)},
        {"empty", MemoryFile(0, F_SEAL_SHRINK | F_SEAL_GROW)},
        {"sealed against writing", MemoryFile(kSize, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE)},
        {"a plain file", plain},
        {"a pipe", ends[1]},
        {"no descriptor", -1},
    };
    for (const auto& r : refused) {
        ImageMemory memory;
        EXPECT_FALSE(MapImageMemory(ForkClosedDescriptor(r.fd), kSize, false, &memory)) << r.what;
        EXPECT_EQ(memory.Bytes(), nullptr) << r.what;
        if (r.fd >= 0) {
            EXPECT_EQ(fcntl(r.fd, F_GETFD), -1) << r.what << ": left open";
        }
    }
    close(ends[0]);

    // The size asked for is a minimum: files of 1,228,854 and 1,232,950 bytes both satisfy a
    // request for 1,228,854.
    for (const size_t size : {kSize, kSize + 4096}) {
        ImageMemory memory;
        EXPECT_TRUE(
            MapImageMemory(ForkClosedDescriptor(MemoryFile(size, F_SEAL_SHRINK | F_SEAL_GROW)),
                           kSize, false, &memory))
            << "a memory file sealed at " << size << " bytes";
        EXPECT_EQ(memory.Size(), size) << "mapped whole";
    }
}

}  // namespace
