// The bitmap file the capture writes, byte for byte, and what happens when writing it fails.
#include <gtest/gtest.h>

#include <stdint.h>

#include <ostream>
#include <string>
#include <vector>

#include "capture/bitmap_file.h"
#include "capture/capture_screenshot.h"
#include "platform/scripted/scripted_platform.h"

namespace {

using scripted::Op;

const wchar_t kPath[] = L"out.bmp";

uint32_t U32(const std::vector<uint8_t>& b, size_t at)
{
    return b.at(at) | b.at(at + 1) << 8 | b.at(at + 2) << 16 | uint32_t(b.at(at + 3)) << 24;
}
uint16_t U16(const std::vector<uint8_t>& b, size_t at)
{
    return static_cast<uint16_t>(b.at(at) | b.at(at + 1) << 8);
}

std::vector<uint8_t> Capture(const scripted::Script& script, int left, int top, int right,
                             int bottom, CaptureScreenshotError expected = NoError)
{
    scripted::Reset(script);
    EXPECT_EQ(expected, CaptureScreenshot(kPath, left, top, right, bottom));
    for (const std::string& problem : scripted::Problems())
        ADD_FAILURE() << problem;
    const auto file = scripted::Files().find(kPath);
    return file == scripted::Files().end() ? std::vector<uint8_t>() : file->second.bytes;
}

// The 4 bytes the file holds for display pixel (x, y): blue, green, red, zero.
std::vector<uint8_t> PixelBytes(int x, int y)
{
    const uint32_t value = scripted::DisplayPattern(x, y);
    return {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), 0};
}

struct HeaderCase {
    int width, height;
    uint32_t fileSize;
};

void PrintTo(const HeaderCase& c, std::ostream* out)
{
    *out << c.width << "x" << c.height;
}

class HeaderTest : public testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderTest, LaysOutBothHeadersLittleEndian)
{
    const HeaderCase& c = GetParam();
    scripted::Script script;
    script.pixelReadFillsSizeImage = false;
    const std::vector<uint8_t> file = Capture(script, 0, 0, c.width, c.height);

    ASSERT_EQ(c.fileSize, file.size());
    EXPECT_EQ('B', file[0]);
    EXPECT_EQ('M', file[1]);
    EXPECT_EQ(c.fileSize, U32(file, 2));
    EXPECT_EQ(0u, U32(file, 6));  // both reserved words
    EXPECT_EQ(54u, U32(file, 10));
    EXPECT_EQ(40u, U32(file, 14));
    EXPECT_EQ(uint32_t(c.width), U32(file, 18));
    EXPECT_EQ(uint32_t(c.height), U32(file, 22));
    EXPECT_EQ(1u, U16(file, 26));
    EXPECT_EQ(32u, U16(file, 28));
    for (size_t field = 30; field < 54; field += 4)
        EXPECT_EQ(0u, U32(file, field)) << "at offset " << field;
}

INSTANTIATE_TEST_SUITE_P(Sizes, HeaderTest,
                         testing::Values(HeaderCase{1, 1, 58}, HeaderCase{3, 2, 78},
                                         HeaderCase{8, 6, 54 + 8 * 6 * 4}),
                         [](const testing::TestParamInfo<HeaderCase>& info) {
                             return std::to_string(info.param.width) + "x" +
                                    std::to_string(info.param.height);
                         });

TEST(BitmapFile, StoresRowsBottomUpAsBlueGreenRedZero)
{
    const std::vector<uint8_t> file = Capture(scripted::Script(), 2, 3, 5, 5);
    ASSERT_EQ(78u, file.size());
    std::vector<uint8_t> expected;
    for (int y : {4, 3})  // the lower row first
        for (int x = 2; x < 5; ++x)
            for (uint8_t byte : PixelBytes(x, y))
                expected.push_back(byte);
    EXPECT_EQ(expected, std::vector<uint8_t>(file.begin() + 54, file.end()));
}

TEST(BitmapFile, BlackWhereTheRectangleLeavesTheDisplay)
{
    scripted::Script script;  // the display is 8 x 6
    const std::vector<uint8_t> file = Capture(script, 7, -1, 9, 1);
    ASSERT_EQ(54u + 16, file.size());
    const std::vector<uint8_t> pixels(file.begin() + 54, file.end());
    const std::vector<uint8_t> inside = PixelBytes(7, 0);
    // Bottom row (y = 0): inside, then outside; top row (y = -1): outside.
    const std::vector<uint8_t> expected = {inside[0], inside[1], inside[2], 0, 0, 0, 0, 0,
                                           0,         0,         0,         0, 0, 0, 0, 0};
    EXPECT_EQ(expected, pixels);
}

// The headers describe the bitmap the platform made, whatever size was asked for; such a
// bitmap is not the one asked for, and stays off the clipboard.
TEST(BitmapFile, DescribesTheBitmapNotTheRequest)
{
    scripted::Script script;
    script.describeOtherSize = true;
    script.describedWidth = 2;
    script.describedHeight = 1;
    const std::vector<uint8_t> file = Capture(script, 0, 0, 5, 4, SetClipboardDataError);
    EXPECT_EQ(0u, scripted::CountOf(Op::SetClipboardData));
    ASSERT_EQ(54u + 8, file.size());
    EXPECT_EQ(62u, U32(file, 2));
    EXPECT_EQ(2u, U32(file, 18));
    EXPECT_EQ(1u, U32(file, 22));
    EXPECT_EQ(8u, scripted::Calls().at(6).args.at(1));  // GlobalAlloc of 2 x 1 x 4 bytes
    EXPECT_EQ(1u, scripted::Calls().at(8).args.at(3));  // GetDIBits of 1 row
}

TEST(BitmapFile, ZeroesTheInfoHeaderBeforeThePixelReadAndWritesItAsItStandsAfter)
{
    const std::vector<uint8_t> file = Capture(scripted::Script(), 0, 0, 3, 2);
    const BITMAPINFOHEADER seen = scripted::InfoAtPixelRead();
    EXPECT_EQ(40u, seen.biSize);
    EXPECT_EQ(3, seen.biWidth);
    EXPECT_EQ(2, seen.biHeight);
    EXPECT_EQ(1, seen.biPlanes);
    EXPECT_EQ(32, seen.biBitCount);
    EXPECT_EQ(0u, seen.biCompression);
    EXPECT_EQ(0u, seen.biSizeImage);
    EXPECT_EQ(0, seen.biXPelsPerMeter);
    EXPECT_EQ(0, seen.biYPelsPerMeter);
    EXPECT_EQ(0u, seen.biClrUsed);
    EXPECT_EQ(0u, seen.biClrImportant);
    EXPECT_EQ(24u, U32(file, 34));  // filled in by this platform's pixel read
}

// Sizes whose pixel data or file size would not fit in 32 bits are refused before any
// allocation, and the releases are those of a failed pixel read without a buffer.
TEST(BitmapFile, RefusesSizesThatDoNotFit)
{
    struct Case {
        LONG width, height;
    } cases[] = {
        {65536, 65536},           {3, -2}, {-3, 2}, {1 << 26, 1},  // width x 32 overflows
        {256999, 2089},  // S = 2^31 - 4 fits, S + 54 does not
        {0x7FFFFFFF, 0x7FFFFFFF},
    };
    for (const Case& c : cases) {
        scripted::Script script;
        script.describeOtherSize = true;
        script.describedWidth = c.width;
        script.describedHeight = c.height;
        const std::vector<uint8_t> file = Capture(script, 0, 0, 2, 2, GetDIBitsError);
        EXPECT_TRUE(file.empty());
        EXPECT_EQ(0u, scripted::CountOf(Op::GlobalAlloc)) << c.width << " x " << c.height;
        EXPECT_EQ(0u, scripted::CountOf(Op::GetDIBits));
        EXPECT_EQ(1u, scripted::CountOf(Op::DeleteObject));
    }
}

TEST(BitmapFile, AcceptsTheLargestSizesThatFit)
{
    BITMAP description = {};
    BITMAPINFOHEADER info = {};
    LONG size = 0;
    description.bmWidth = (1 << 26) - 1;  // the widest row whose bit count fits
    description.bmHeight = 7;
    EXPECT_TRUE(PrepareBitmapInfo(description, &info, &size));
    EXPECT_EQ(((1 << 26) - 1) * 4 * 7, size);
    description.bmWidth = 1;
    description.bmHeight = (INT32_MAX - 54) / 4;
    EXPECT_TRUE(PrepareBitmapInfo(description, &info, &size));
    EXPECT_EQ(description.bmHeight * 4, size);
    description.bmHeight += 1;
    EXPECT_FALSE(PrepareBitmapInfo(description, &info, &size));
}

struct WriteFailure {
    const char* name;
    int failingWrite;
    int shortWrite;
    bool failingClose;
};

void PrintTo(const WriteFailure& failure, std::ostream* out)
{
    *out << failure.name;
}

class WriteFailureTest : public testing::TestWithParam<WriteFailure> {};

// An incomplete file is reported as a file that could not be made, removed, and the
// clipboard is left alone.
TEST_P(WriteFailureTest, RemovesTheFileAndLeavesTheClipboardAlone)
{
    const WriteFailure& failure = GetParam();
    scripted::Script script;
    script.failingWrite = failure.failingWrite;
    script.shortWrite = failure.shortWrite;
    script.failingClose = failure.failingClose;
    const std::vector<uint8_t> file = Capture(script, 0, 0, 3, 2, CreateFileError);

    EXPECT_TRUE(file.empty());
    EXPECT_EQ(0u, scripted::Files().count(kPath));
    EXPECT_EQ(1u, scripted::CountOf(Op::CloseHandle));
    EXPECT_EQ(1u, scripted::CountOf(Op::DeleteFileW));
    EXPECT_EQ(0u, scripted::ClipboardOpenings());
    EXPECT_EQ(1u, scripted::CountOf(Op::DeleteObject));
}

INSTANTIATE_TEST_SUITE_P(Writes, WriteFailureTest,
                         testing::Values(WriteFailure{"FirstWriteFails", 1, 0, false},
                                         WriteFailure{"SecondWriteFails", 2, 0, false},
                                         WriteFailure{"PixelsWriteShort", 0, 3, false},
                                         WriteFailure{"CloseFails", 0, 0, true}),
                         [](const testing::TestParamInfo<WriteFailure>& info) {
                             return std::string(info.param.name);
                         });

// A device at the path (a character device that refuses writes, like /dev/full) is not
// ours to remove.
TEST(BitmapFile, LeavesADeviceThatRefusedTheBytes)
{
    scripted::Reset();
    scripted::PutDevice(kPath);
    EXPECT_EQ(CreateFileError, CaptureScreenshot(kPath, 0, 0, 2, 2));
    EXPECT_EQ(1u, scripted::Files().count(kPath));
    EXPECT_TRUE(scripted::Files().at(kPath).device);
    EXPECT_EQ(0u, scripted::CountOf(Op::DeleteFileW));
    EXPECT_EQ(1u, scripted::CountOf(Op::CloseHandle));
    EXPECT_EQ(0u, scripted::ClipboardOpenings());
    EXPECT_TRUE(scripted::Problems().empty());
}

}  // namespace
