// Captures of a private Xvfb, checked byte for byte against the pattern the test painted:
// through the real capture routine into real files, at several depths, with and without
// the server's shared-memory extension, and through the shared segment where it is offered.
#include <gtest/gtest.h>

#include <limits.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "capture/capture_screenshot.h"
#include "platform/linux/display/display_testing.h"
#include "tests/support/test_display.h"

namespace {

using linux_platform::CopyPath;
using testing_x11::ExpectedPixels;
using testing_x11::ReadFileBytes;
using testing_x11::ScratchFolder;
using testing_x11::ServerFormat;
using testing_x11::ServerOptions;
using testing_x11::Wide;

// The clipboard steps come after the file is complete; whatever they report, the file is
// what these tests look at.
bool FileWritten(CaptureScreenshotError result)
{
    return result == NoError || result >= OpenClipboardError;
}

uint32_t Le32(const std::vector<uint8_t>& bytes, size_t at)
{
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | uint32_t{bytes[at + 3]} << 24;
}

// The file's headers describe the rectangle, and its pixels are the expected ones.
void ExpectCaptureFile(const std::string& path, const ServerFormat& format, int left, int top,
                       int right, int bottom)
{
    const std::vector<uint8_t> file = ReadFileBytes(path);
    const int width = right - left, height = bottom - top;
    const size_t pixelBytes = static_cast<size_t>(width) * height * 4;
    ASSERT_EQ(54 + pixelBytes, file.size());
    EXPECT_EQ('B', file[0]);
    EXPECT_EQ('M', file[1]);
    EXPECT_EQ(54 + pixelBytes, Le32(file, 2));
    EXPECT_EQ(54u, Le32(file, 10));
    EXPECT_EQ(static_cast<uint32_t>(width), Le32(file, 18));
    EXPECT_EQ(static_cast<uint32_t>(height), Le32(file, 22));
    EXPECT_EQ(1, file[26] | file[27] << 8);   // planes
    EXPECT_EQ(32, file[28] | file[29] << 8);  // bits a pixel
    const std::vector<uint8_t> pixels(file.begin() + 54, file.end());
    EXPECT_TRUE(pixels == ExpectedPixels(format, left, top, right, bottom))
        << "the pixels differ from the painted pattern";
}

struct ScreenCase {
    int depth;
    bool sharedMemory;
};

void PrintTo(const ScreenCase& c, std::ostream* out)
{
    *out << "depth " << c.depth << (c.sharedMemory ? " with" : " without") << " MIT-SHM";
}

std::string CaseName(const testing::TestParamInfo<ScreenCase>& info)
{
    return "depth" + std::to_string(info.param.depth) +
           (info.param.sharedMemory ? "_with_shm" : "_without_shm");
}

class ScreenCapture : public testing::TestWithParam<ScreenCase> {
protected:
    void SetUp() override
    {
        ServerOptions options;
        options.width = 61;  // odd, so that 16-bit rows carry padding
        options.height = 37;
        options.depth = GetParam().depth;
        options.sharedMemory = GetParam().sharedMemory;
        std::string why;
        ASSERT_TRUE(testing_x11::StartPaintedServer(&server_, options, &format_, &why)) << why;
        ASSERT_EQ(options.depth, format_.depth);
    }

    testing_x11::PrivateServer server_;
    ServerFormat format_;
    ScratchFolder folder_;
};

struct Region {
    const char* what;
    int left, top, right, bottom;
};

TEST_P(ScreenCapture, FilesHoldThePaintedPixels)
{
    const int w = format_.width, h = format_.height;
    const Region regions[] = {
        {"the whole screen", 0, 0, w, h},
        {"3 x 2 at an odd offset", 7, 5, 10, 7},
        {"one pixel in the far corner", w - 1, h - 1, w, h},
        {"half outside to the right and below", w - 8, h - 5, w + 8, h + 5},
        {"half outside to the left and above", -6, -3, 6, 3},
        {"around the whole screen", -2, -3, w + 4, h + 1},
        {"wholly outside", w + 10, 0, w + 14, 3},
    };
    for (const Region& region : regions) {
        SCOPED_TRACE(region.what);
        const std::string path = folder_ / "shot.bmp";
        const CaptureScreenshotError result = CaptureScreenshot(
            Wide(path).c_str(), region.left, region.top, region.right, region.bottom);
        ASSERT_TRUE(FileWritten(result)) << "result " << result;
        ExpectCaptureFile(path, format_, region.left, region.top, region.right, region.bottom);
    }
}

// The same pixels through the shared segment where the server offers one, and through the
// plain request, found by the real detection, where it does not.
TEST_P(ScreenCapture, SharedMemoryGivesTheSameBytesWhereOffered)
{
    const int w = format_.width, h = format_.height;
    const Region regions[] = {
        {"the whole screen", 0, 0, w, h},
        {"3 x 2 at an odd offset", 7, 5, 10, 7},
        {"half outside", w - 8, h - 5, w + 8, h + 5},
    };
    for (const Region& region : regions) {
        SCOPED_TRACE(region.what);
        const int width = region.right - region.left, height = region.bottom - region.top;
        HDC display = CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr);
        ASSERT_NE(nullptr, display);
        ASSERT_TRUE(linux_platform::PreferCopyPath(display, CopyPath::SharedMemory));
        HDC memory = CreateCompatibleDC(display);
        HBITMAP bitmap = CreateCompatibleBitmap(display, width, height);
        HGDIOBJ stock = SelectObject(memory, bitmap);
        ASSERT_TRUE(BitBlt(memory, 0, 0, width, height, display, region.left, region.top, SRCCOPY));
        CopyPath used = CopyPath::Reply;
        ASSERT_TRUE(linux_platform::LastCopyPath(display, &used));
        EXPECT_EQ(GetParam().sharedMemory ? CopyPath::SharedMemory : CopyPath::Reply, used);

        BITMAPINFO info = testing_x11::PixelReadInfo(width, height);
        std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
        EXPECT_EQ(height, GetDIBits(display, bitmap, 0, static_cast<UINT>(height), pixels.data(),
                                    &info, DIB_RGB_COLORS));
        EXPECT_TRUE(pixels ==
                    ExpectedPixels(format_, region.left, region.top, region.right, region.bottom));

        SelectObject(memory, stock);
        EXPECT_TRUE(DeleteObject(bitmap));
        EXPECT_TRUE(DeleteDC(memory));
        EXPECT_TRUE(DeleteDC(display));
    }
}

// Unless asked otherwise, a connection's first copy takes the plain request and every later
// one, in later display contexts too, the connection's kept segment where the server takes
// one. Each copy has a bitmap of its own: one that still holds the segment leaves the next
// copy the plain request.
TEST_P(ScreenCapture, TheDefaultPathIsTheKeptSegmentAfterTheFirstCopy)
{
    for (int context = 0; context < 2; ++context) {
        HDC display = CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr);
        ASSERT_NE(nullptr, display);
        EXPECT_STREQ("X11", linux_platform::DisplayBackendName(display));
        HDC memory = CreateCompatibleDC(display);
        for (int copy = 0; copy < 2; ++copy) {
            SCOPED_TRACE("context " + std::to_string(context) + ", copy " + std::to_string(copy));
            HBITMAP bitmap = CreateCompatibleBitmap(display, 4, 4);
            HGDIOBJ stock = SelectObject(memory, bitmap);
            ASSERT_TRUE(BitBlt(memory, 0, 0, 4, 4, display, 1, 1, SRCCOPY));
            CopyPath used = CopyPath::Either;
            ASSERT_TRUE(linux_platform::LastCopyPath(display, &used));
            const bool first = context == 0 && copy == 0;
            EXPECT_EQ(GetParam().sharedMemory && !first ? CopyPath::SharedMemory : CopyPath::Reply,
                      used);
            SelectObject(memory, stock);
            DeleteObject(bitmap);
        }
        DeleteDC(memory);
        DeleteDC(display);
    }
}

INSTANTIATE_TEST_SUITE_P(Screens, ScreenCapture,
                         testing::Values(ScreenCase{24, true}, ScreenCase{24, false},
                                         ScreenCase{16, true}, ScreenCase{16, false},
                                         ScreenCase{15, true}, ScreenCase{30, false}),
                         CaseName);

class OneScreen : public testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        ASSERT_TRUE(testing_x11::StartPaintedServer(&server_, ServerOptions(), &format_, &why))
            << why;
    }

    testing_x11::PrivateServer server_;
    ServerFormat format_;
    ScratchFolder folder_;
};

// Each capture opens its own connection, so captures on several threads at once stay out of
// each other's way; only the clipboard is one for all of them.
TEST_F(OneScreen, CapturesOnSeveralThreadsAtOnce)
{
    constexpr int kThreads = 6;
    constexpr int kRounds = 5;
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                const int left = t * 3 + round, top = t + round * 2;
                const std::string path =
                    folder_ / ("thread" + std::to_string(t) + "_" + std::to_string(round));
                const CaptureScreenshotError result =
                    CaptureScreenshot(Wide(path).c_str(), left, top, left + 20, top + 9);
                const std::vector<uint8_t> file = ReadFileBytes(path);
                const std::vector<uint8_t> expected =
                    ExpectedPixels(format_, left, top, left + 20, top + 9);
                if (!FileWritten(result) || file.size() != 54 + expected.size() ||
                    memcmp(file.data() + 54, expected.data(), expected.size()) != 0)
                    ++failures[t];
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(0, failures[t]) << "thread " << t;
}

// A size the bitmap refuses ends the capture before any file is made. Most of the huge ones
// are past 2^63 bytes at 32 bits a pixel, so a size counted in signed 64 bits overflows.
// (An empty one gets the shared one-pixel bitmap: tests/binding's tables of cases have it.)
TEST_F(OneScreen, InvertedOrHugeRectanglesAreRefusedBeforeTheFile)
{
    const Region regions[] = {
        {"inverted", 10, 10, 5, 5},
        {"inverted width", 10, 5, 5, 10},
        {"too large for a bitmap file", 0, 0, 40000, 40000},
        {"largest square", 0, 0, INT_MAX, INT_MAX},
        {"largest width, 2^30 + 1 rows", 0, 0, INT_MAX, (1 << 30) + 1},
        {"largest square around the origin", -(1 << 30), -(1 << 30), (1 << 30) - 1, (1 << 30) - 1},
        {"largest square left of and above the screen", INT_MIN, INT_MIN, -1, -1},
        {"smallest square past 2^63 bytes", 0, 0, 1518500250, 1518500250},
        {"largest square below 2^63 bytes", 0, 0, 1518500249, 1518500249},
    };
    for (const Region& region : regions) {
        SCOPED_TRACE(region.what);
        const std::string path = folder_ / "refused.bmp";
        EXPECT_EQ(CreateCompatibleBitmapError,
                  CaptureScreenshot(Wide(path).c_str(), region.left, region.top, region.right,
                                    region.bottom));
        EXPECT_NE(0, access(path.c_str(), F_OK));
    }
}

}  // namespace
