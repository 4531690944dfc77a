// Hundreds of captures in one process: descriptors, mappings and resident memory come back
// to where they were, on either copy path.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "capture/capture_screenshot.h"
#include "platform/linux/display/display_testing.h"
#include "tests/support/test_display.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// From the sanitizer runtime (its header does not come with every compiler package).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

struct Usage {
    int descriptors = 0;
    int mappings = 0;
    int segments = 0;  // mappings of shared segments: the display's kept one at most
    long residentKiB = 0;
    size_t heapBytes = 0;  // in the sanitizer build: heap in use, quarantine not counted
};

Usage Measure()
{
    Usage usage;
    if (DIR* fds = opendir("/proc/self/fd")) {
        while (readdir(fds))
            ++usage.descriptors;
        closedir(fds);
    }
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        ++usage.mappings;
        usage.segments += line.find("memfd:screen capture") != std::string::npos;
    }
    std::ifstream status("/proc/self/status");
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0)
            usage.residentKiB = std::stol(line.substr(6));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    usage.heapBytes = __sanitizer_get_current_allocated_bytes();
#endif
    return usage;
}

// Pixels per capture: 512 x 384 x 4 bytes, 768 KiB, so that a capture that kept its bitmap,
// its buffer or its segment would add hundreds of MiB over the run.
constexpr int kWidth = 512;
constexpr int kHeight = 384;
constexpr int kRounds = 300;

// The tolerance on resident memory. Measured over repeated runs of this test: no growth at
// all after the warm-up rounds. Half a MiB leaves room for noise and stays below the 768 KiB
// that even a single capture's pixels would add.
constexpr long kResidentSlackKiB = 512;

// In the sanitizer builds the runtime maps regions of its own as it goes (and the address
// sanitizer keeps freed memory in a quarantine), so resident memory and the mapping count
// say nothing there; the heap in use does (measured: the same before and after), and the
// address sanitizer's leak check at exit covers the rest.
constexpr size_t kHeapSlackBytes = 64 * 1024;

class Soak : public testing::Test {
protected:
    void SetUp() override
    {
        testing_x11::ServerOptions options;
        options.width = kWidth;
        options.height = kHeight;
        std::string why;
        ASSERT_TRUE(testing_x11::StartPaintedServer(&server_, options, &format_, &why)) << why;
    }

    void ExpectBackWhereItWas(const Usage& before, const Usage& after)
    {
        EXPECT_EQ(before.descriptors, after.descriptors);
        // The one segment kept for the display's connection, and no other.
        EXPECT_EQ(1, before.segments);
        EXPECT_EQ(1, after.segments);
        if (kSanitized) {
            EXPECT_LE(after.heapBytes, before.heapBytes + kHeapSlackBytes)
                << "the heap grew from " << before.heapBytes << " bytes";
            return;
        }
        EXPECT_EQ(before.mappings, after.mappings);
        EXPECT_LE(after.residentKiB, before.residentKiB + kResidentSlackKiB)
            << "resident memory grew from " << before.residentKiB << " KiB";
    }

    testing_x11::PrivateServer server_;
    testing_x11::ServerFormat format_;
    testing_x11::ScratchFolder folder_;
};

TEST_F(Soak, CapturesLeaveNothingBehind)
{
    const std::wstring path = testing_x11::Wide(folder_ / "soak.bmp");
    const std::vector<uint8_t> expected =
        testing_x11::ExpectedPixels(format_, 0, 0, kWidth, kHeight);
    auto capture = [&] {
        const CaptureScreenshotError result =
            CaptureScreenshot(path.c_str(), 0, 0, kWidth, kHeight);
        // Nothing else uses the private server's clipboard, so every handover must go
        // through: the owners it starts and the pixels it gives up are part of the soak.
        return result == NoError;
    };
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(capture());
    const Usage before = Measure();
    int failed = 0;
    for (int i = 0; i < kRounds; ++i)
        failed += !capture();
    const Usage after = Measure();
    EXPECT_EQ(0, failed);
    const std::vector<uint8_t> file = testing_x11::ReadFileBytes(folder_ / "soak.bmp");
    EXPECT_TRUE(file.size() == 54 + expected.size() &&
                std::equal(expected.begin(), expected.end(), file.begin() + 54));
    ExpectBackWhereItWas(before, after);
}

// Through the kept segment, lent to each round's bitmap and given back with it.
TEST_F(Soak, SharedSegmentsLeaveNothingBehind)
{
    auto round = [] {
        HDC display = CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr);
        if (!display)
            return false;
        linux_platform::PreferCopyPath(display, linux_platform::CopyPath::SharedMemory);
        HDC memory = CreateCompatibleDC(display);
        HBITMAP bitmap = CreateCompatibleBitmap(display, kWidth, kHeight);
        HGDIOBJ stock = SelectObject(memory, bitmap);
        bool ok = BitBlt(memory, 0, 0, kWidth, kHeight, display, 0, 0, SRCCOPY);
        linux_platform::CopyPath used = linux_platform::CopyPath::Reply;
        ok = ok && linux_platform::LastCopyPath(display, &used) &&
             used == linux_platform::CopyPath::SharedMemory;
        SelectObject(memory, stock);
        DeleteObject(bitmap);
        DeleteDC(memory);
        DeleteDC(display);
        return ok;
    };
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(round());
    const Usage before = Measure();
    int failed = 0;
    for (int i = 0; i < kRounds; ++i)
        failed += !round();
    const Usage after = Measure();
    EXPECT_EQ(0, failed);
    ExpectBackWhereItWas(before, after);
}

}  // namespace
