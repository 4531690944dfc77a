// The graphics services' rules, which the capture relies on without looking: sizes a bitmap
// refuses, selection and deletion, the description, the formats the pixel read refuses and
// the bytes it may touch, the hand-over to the clipboard, and failing quietly without a
// display or after losing it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "capture/capture_screenshot.h"
#include "platform/linux/display/bitmap_handover.h"
#include "platform/linux/display/display_testing.h"
#include "tests/support/test_display.h"

extern char** environ;

namespace {

using testing_x11::ServerOptions;

class Graphics : public testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        ASSERT_TRUE(testing_x11::StartPaintedServer(&server_, ServerOptions(), &format_, &why))
            << why;
        display_ = CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr);
        ASSERT_NE(nullptr, display_);
        memory_ = CreateCompatibleDC(display_);
        ASSERT_NE(nullptr, memory_);
    }
    void TearDown() override
    {
        // Deleting the context lets go of the captured bitmap, which can then be deleted.
        if (memory_) {
            EXPECT_TRUE(DeleteDC(memory_));
        }
        if (captured_) {
            EXPECT_TRUE(DeleteObject(captured_));
        }
        if (display_) {
            EXPECT_TRUE(DeleteDC(display_));
        }
    }

    // A bitmap of the screen's top-left corner, selected into the memory context.
    HBITMAP Captured(int width, int height)
    {
        captured_ = CreateCompatibleBitmap(display_, width, height);
        EXPECT_NE(nullptr, captured_);
        stock_ = SelectObject(memory_, captured_);
        EXPECT_NE(nullptr, stock_);
        EXPECT_TRUE(BitBlt(memory_, 0, 0, width, height, display_, 0, 0, SRCCOPY));
        return captured_;
    }

    testing_x11::PrivateServer server_;
    testing_x11::ServerFormat format_;
    HDC display_ = nullptr;
    HDC memory_ = nullptr;
    HBITMAP captured_ = nullptr;
    HGDIOBJ stock_ = nullptr;
};

TEST_F(Graphics, BitmapSizesOutsideABitmapFileAreRefused)
{
    // The 32-bit pixels of the largest bitmap still fit 2^31 - 1 - 54 bytes.
    const int largest = (INT_MAX - 54) / 4;
    const struct {
        int width, height;
        bool made;
    } cases[] = {
        {-1, 5, false},
        {5, -1, false},
        {INT_MIN, 1, false},
        {-46341, -46341, false},
        {1, largest + 1, false},
        {largest + 1, 1, false},
        {65536, 8192, false},
        {46341, 46341, false},
        {1, largest, true},
        {largest, 1, true},
        {1, 1, true},
        // Byte sizes past 2^63, and the largest square below it.
        {INT_MAX, INT_MAX, false},
        {INT_MAX, (1 << 30) + 1, false},
        {1518500250, 1518500250, false},
        {1518500249, 1518500249, false},
    };
    for (const auto& c : cases) {
        HBITMAP bitmap = CreateCompatibleBitmap(display_, c.width, c.height);
        EXPECT_EQ(c.made, bitmap != nullptr) << c.width << " x " << c.height;
        if (bitmap) {
            EXPECT_TRUE(DeleteObject(bitmap));
        }
    }
    // Compatible with the display only; a memory context has no format of its own here.
    EXPECT_EQ(nullptr, CreateCompatibleBitmap(memory_, 4, 4));
}

// As Windows answers it, an empty size, whatever the other side, gets the shared one-pixel
// bitmap that every memory context starts with (and a negative one none, above).
TEST_F(Graphics, AnEmptySizeGetsTheSharedBitmap)
{
    HBITMAP probe = CreateCompatibleBitmap(display_, 1, 1);
    ASSERT_NE(nullptr, probe);
    const HGDIOBJ stock = SelectObject(memory_, probe);
    ASSERT_EQ(static_cast<HGDIOBJ>(probe), SelectObject(memory_, stock));
    ASSERT_TRUE(DeleteObject(probe));
    for (const auto& size : {std::make_pair(0, 5), std::make_pair(5, 0), std::make_pair(0, 0),
                             std::make_pair(INT_MIN, 0), std::make_pair(0, -3)}) {
        EXPECT_EQ(stock, CreateCompatibleBitmap(display_, size.first, size.second))
            << size.first << " x " << size.second;
    }
    // A copy of nothing succeeds onto the shared bitmap too, and changes nothing; the shared
    // bitmap reads as one black pixel and is nobody's to delete.
    EXPECT_TRUE(BitBlt(memory_, 0, 0, 0, 5, display_, 3, 3, SRCCOPY));
    BITMAPINFOHEADER info = {sizeof info, 1, 1, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    uint32_t pixel = 0xDEADBEEF;
    ASSERT_EQ(1, GetDIBits(display_, static_cast<HBITMAP>(stock), 0, 1, &pixel,
                           reinterpret_cast<LPBITMAPINFO>(&info), DIB_RGB_COLORS));
    EXPECT_EQ(0u, pixel);
    EXPECT_FALSE(DeleteObject(stock));
}

TEST_F(Graphics, SelectionSwapsSurfacesAndKeepsSelectedBitmapsAlive)
{
    HBITMAP bitmap = CreateCompatibleBitmap(display_, 8, 4);
    ASSERT_NE(nullptr, bitmap);
    const HGDIOBJ stock = SelectObject(memory_, bitmap);
    ASSERT_NE(nullptr, stock);
    ASSERT_NE(static_cast<HGDIOBJ>(bitmap), stock);
    BITMAP description = {};
    ASSERT_EQ(static_cast<int>(sizeof description),
              GetObjectW(stock, sizeof description, &description));
    EXPECT_EQ(1, description.bmWidth);
    EXPECT_EQ(1, description.bmHeight);

    // Selected: not to be deleted, nor selected into a second context.
    EXPECT_FALSE(DeleteObject(bitmap));
    HDC other = CreateCompatibleDC(display_);
    EXPECT_EQ(nullptr, SelectObject(other, bitmap));
    EXPECT_TRUE(BitBlt(memory_, 0, 0, 8, 4, display_, 0, 0, SRCCOPY)) << "the bitmap was kept";

    EXPECT_EQ(static_cast<HGDIOBJ>(bitmap), SelectObject(memory_, stock));
    EXPECT_FALSE(DeleteObject(stock)) << "the stock bitmap is the platform's";
    EXPECT_EQ(stock, SelectObject(other, bitmap)) << "free again, so another context may take it";
    EXPECT_EQ(static_cast<HGDIOBJ>(bitmap), SelectObject(other, stock));
    EXPECT_TRUE(DeleteObject(bitmap));
    EXPECT_TRUE(DeleteDC(other));
}

TEST_F(Graphics, DeletingAContextLetsGoOfItsBitmap)
{
    HDC other = CreateCompatibleDC(display_);
    HBITMAP bitmap = CreateCompatibleBitmap(display_, 3, 3);
    ASSERT_NE(nullptr, SelectObject(other, bitmap));
    EXPECT_FALSE(DeleteObject(bitmap));
    EXPECT_TRUE(DeleteDC(other));
    EXPECT_TRUE(DeleteObject(bitmap));
}

TEST_F(Graphics, TheDescriptionNeedsRoomForTheWholeRecord)
{
    HBITMAP bitmap = CreateCompatibleBitmap(display_, 7, 3);
    BITMAP description;
    memset(&description, 0xAB, sizeof description);
    EXPECT_EQ(0, GetObjectW(bitmap, sizeof description - 1, &description));
    EXPECT_EQ(0, GetObjectW(bitmap, sizeof description, nullptr));
    EXPECT_EQ(0, GetObjectW(display_, sizeof description, &description)) << "not a bitmap";
    BITMAP untouched;
    memset(&untouched, 0xAB, sizeof untouched);
    EXPECT_EQ(0, memcmp(&untouched, &description, sizeof description));

    ASSERT_EQ(static_cast<int>(sizeof description),
              GetObjectW(bitmap, sizeof description + 8, &description));
    EXPECT_EQ(7, description.bmWidth);
    EXPECT_EQ(3, description.bmHeight);
    EXPECT_EQ(28, description.bmWidthBytes);
    EXPECT_EQ(1, description.bmPlanes);
    EXPECT_EQ(32, description.bmBitsPixel);
    EXPECT_TRUE(DeleteObject(bitmap));
}

TEST_F(Graphics, TheBlockCopyRefusesWhatItDoesNotDo)
{
    HBITMAP bitmap = CreateCompatibleBitmap(display_, 4, 4);
    EXPECT_FALSE(BitBlt(memory_, 0, 0, 4, 4, display_, 0, 0, SRCCOPY)) << "only the stock bitmap";
    const HGDIOBJ stock = SelectObject(memory_, bitmap);
    HDC second = CreateCompatibleDC(display_);
    const struct {
        const char* what;
        HDC destination;
        int width, height;
        HDC source;
        DWORD rop;
    } refused[] = {
        {"inverting copy", memory_, 4, 4, display_, 0x00330008},
        {"blackness", memory_, 4, 4, display_, 0x00000042},
        {"mirrored width", memory_, -4, 4, display_, SRCCOPY},
        {"mirrored height", memory_, 4, -4, display_, SRCCOPY},
        {"memory as the source", memory_, 4, 4, second, SRCCOPY},
        {"display as the destination", display_, 4, 4, display_, SRCCOPY},
        {"no source", memory_, 4, 4, nullptr, SRCCOPY},
    };
    for (const auto& r : refused)
        EXPECT_FALSE(BitBlt(r.destination, 0, 0, r.width, r.height, r.source, 0, 0, r.rop))
            << r.what;
    SelectObject(memory_, stock);
    DeleteObject(bitmap);
    DeleteDC(second);
}

TEST_F(Graphics, TheBlockCopyPlacesAndClipsLikeTheScreen)
{
    // Placed at (2, 1) in the bitmap, from (5, 6) on the screen; the rest stays black.
    HBITMAP bitmap = CreateCompatibleBitmap(display_, 6, 4);
    const HGDIOBJ stock = SelectObject(memory_, bitmap);
    ASSERT_TRUE(BitBlt(memory_, 2, 1, 10, 10, display_, 5, 6, SRCCOPY));
    BITMAPINFO info = testing_x11::PixelReadInfo(6, 4);
    std::vector<uint8_t> pixels(6 * 4 * 4, 0xEE);
    ASSERT_EQ(4, GetDIBits(display_, bitmap, 0, 4, pixels.data(), &info, DIB_RGB_COLORS));
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 6; ++x) {
            const uint8_t* at = &pixels[((3 - y) * 6 + x) * 4];
            const uint32_t seen = at[0] | at[1] << 8 | at[2] << 16 | uint32_t{at[3]} << 24;
            const uint32_t expected =
                x >= 2 && y >= 1 ? testing_x11::ExpectedPixel(format_, x + 3, y + 5) : 0;
            EXPECT_EQ(expected, seen) << "at " << x << ", " << y;
        }
    }
    SelectObject(memory_, stock);
    DeleteObject(bitmap);
}

// A second copy into part of a bitmap overwrites just that part, whichever path brought the
// pixels of the first.
TEST_F(Graphics, ALaterCopyOverwritesPartOfTheBitmap)
{
    for (const auto path :
         {linux_platform::CopyPath::Reply, linux_platform::CopyPath::SharedMemory}) {
        ASSERT_TRUE(linux_platform::PreferCopyPath(display_, path));
        HBITMAP bitmap = CreateCompatibleBitmap(display_, 8, 6);
        const HGDIOBJ stock = SelectObject(memory_, bitmap);
        ASSERT_TRUE(BitBlt(memory_, 0, 0, 8, 6, display_, 0, 0, SRCCOPY));
        linux_platform::CopyPath used = linux_platform::CopyPath::Reply;
        ASSERT_TRUE(linux_platform::LastCopyPath(display_, &used));
        EXPECT_EQ(path, used);
        // (2, 1) to (5, 3) from (20, 30) on the screen.
        ASSERT_TRUE(BitBlt(memory_, 2, 1, 3, 2, display_, 20, 30, SRCCOPY));
        BITMAPINFO info = testing_x11::PixelReadInfo(8, 6);
        std::vector<uint8_t> pixels(8 * 6 * 4);
        ASSERT_EQ(6, GetDIBits(display_, bitmap, 0, 6, pixels.data(), &info, DIB_RGB_COLORS));
        for (int y = 0; y < 6; ++y) {
            for (int x = 0; x < 8; ++x) {
                const uint8_t* at = &pixels[((5 - y) * 8 + x) * 4];
                const uint32_t seen = at[0] | at[1] << 8 | at[2] << 16 | uint32_t{at[3]} << 24;
                const bool moved = x >= 2 && x < 5 && y >= 1 && y < 3;
                const uint32_t expected = moved
                                              ? testing_x11::ExpectedPixel(format_, x + 18, y + 29)
                                              : testing_x11::ExpectedPixel(format_, x, y);
                EXPECT_EQ(expected, seen) << "at " << x << ", " << y;
            }
        }
        SelectObject(memory_, stock);
        EXPECT_TRUE(DeleteObject(bitmap));
    }
}

TEST_F(Graphics, ThePixelReadRefusesOtherLayouts)
{
    HBITMAP bitmap = Captured(5, 3);
    struct Case {
        const char* what;
        void (*change)(BITMAPINFOHEADER*);
    };
    const Case refused[] = {
        {"24 bits a pixel", [](BITMAPINFOHEADER* h) { h->biBitCount = 24; }},
        {"16 bits a pixel", [](BITMAPINFOHEADER* h) { h->biBitCount = 16; }},
        {"bit fields", [](BITMAPINFOHEADER* h) { h->biCompression = 3; }},
        {"run-length coded", [](BITMAPINFOHEADER* h) { h->biCompression = 1; }},
        {"top row first", [](BITMAPINFOHEADER* h) { h->biHeight = -h->biHeight; }},
        {"another width", [](BITMAPINFOHEADER* h) { h->biWidth = 4; }},
        {"another height", [](BITMAPINFOHEADER* h) { h->biHeight = 4; }},
        {"two planes", [](BITMAPINFOHEADER* h) { h->biPlanes = 2; }},
        {"a short header", [](BITMAPINFOHEADER* h) { h->biSize = 12; }},
    };
    for (const Case& c : refused) {
        BITMAPINFO info = testing_x11::PixelReadInfo(5, 3);
        c.change(&info.bmiHeader);
        std::vector<uint8_t> pixels(5 * 3 * 4, 0xEE);
        EXPECT_EQ(0, GetDIBits(display_, bitmap, 0, 3, pixels.data(), &info, DIB_RGB_COLORS))
            << c.what;
        EXPECT_EQ(std::vector<uint8_t>(pixels.size(), 0xEE), pixels) << c.what;
    }
    BITMAPINFO info = testing_x11::PixelReadInfo(5, 3);
    std::vector<uint8_t> pixels(5 * 3 * 4);
    EXPECT_EQ(0, GetDIBits(display_, bitmap, 0, 3, pixels.data(), &info, 1)) << "palette indices";
    EXPECT_EQ(0, GetDIBits(display_, bitmap, 0, 3, nullptr, &info, DIB_RGB_COLORS));
    EXPECT_EQ(0, GetDIBits(display_, bitmap, 3, 1, pixels.data(), &info, DIB_RGB_COLORS))
        << "no such row";
}

TEST_F(Graphics, ThePixelReadWritesOnlyTheRowsAskedFor)
{
    const int width = 5, height = 6;
    HBITMAP bitmap = Captured(width, height);
    const size_t row = width * 4;
    BITMAPINFO info = testing_x11::PixelReadInfo(width, height);
    std::vector<uint8_t> whole(row * height);
    ASSERT_EQ(height, GetDIBits(display_, bitmap, 0, height, whole.data(), &info, DIB_RGB_COLORS));
    EXPECT_EQ(row * height, info.bmiHeader.biSizeImage);
    EXPECT_TRUE(whole == testing_x11::ExpectedPixels(format_, 0, 0, width, height));

    // Rows 2 and 3 from the bottom, then everything from row 4 on (only 2 are left).
    for (const auto& ask : {std::pair<UINT, UINT>{2, 2}, std::pair<UINT, UINT>{4, 10}}) {
        const UINT given = std::min<UINT>(ask.second, height - ask.first);
        std::vector<uint8_t> part(row * ask.second + 16, 0xEE);
        EXPECT_EQ(static_cast<int>(given), GetDIBits(display_, bitmap, ask.first, ask.second,
                                                     part.data(), &info, DIB_RGB_COLORS));
        EXPECT_TRUE(std::equal(whole.begin() + ask.first * row,
                               whole.begin() + (ask.first + given) * row, part.begin()));
        EXPECT_TRUE(std::all_of(part.begin() + given * row, part.end(), [](uint8_t b) {
            return b == 0xEE;
        })) << "written past the rows given";
    }
}

TEST_F(Graphics, ANewBitmapReadsBlack)
{
    HBITMAP bitmap = CreateCompatibleBitmap(display_, 3, 2);
    BITMAPINFO info = testing_x11::PixelReadInfo(3, 2);
    std::vector<uint8_t> pixels(3 * 2 * 4, 0xEE);
    EXPECT_EQ(2, GetDIBits(display_, bitmap, 0, 2, pixels.data(), &info, DIB_RGB_COLORS));
    EXPECT_EQ(std::vector<uint8_t>(pixels.size(), 0), pixels);
    DeleteObject(bitmap);
}

TEST_F(Graphics, TheClipboardHandOver)
{
    const int width = 9, height = 4;
    HBITMAP bitmap = Captured(width, height);
    LONG w = 0, h = 0;
    ASSERT_TRUE(linux_platform::DescribeBitmap(bitmap, &w, &h));
    EXPECT_EQ(width, w);
    EXPECT_EQ(height, h);
    BITMAPINFO info = testing_x11::PixelReadInfo(width, height);
    std::vector<uint8_t> read(width * height * 4), handed(width * height * 4 + 4, 0xEE);
    ASSERT_EQ(height, GetDIBits(display_, bitmap, 0, height, read.data(), &info, DIB_RGB_COLORS));
    ASSERT_TRUE(linux_platform::ReadBitmapPixels(bitmap, 0, height, handed.data()));
    EXPECT_TRUE(std::equal(read.begin(), read.end(), handed.begin()));
    EXPECT_EQ(0xEE, handed[read.size()]) << "written past the bitmap";
    // A range of rows, counted from the bottom, is that part of the whole.
    std::vector<uint8_t> part(width * 2 * 4 + 4, 0xEE);
    ASSERT_TRUE(linux_platform::ReadBitmapPixels(bitmap, 1, 2, part.data()));
    EXPECT_TRUE(std::equal(read.begin() + width * 4, read.begin() + width * 3 * 4, part.begin()));
    EXPECT_EQ(0xEE, part[width * 2 * 4]) << "written past the rows asked for";
    for (const auto& range :
         {std::make_pair(-1, 1), std::make_pair(3, 2), std::make_pair(0, 5), std::make_pair(2, -1)})
        EXPECT_FALSE(
            linux_platform::ReadBitmapPixels(bitmap, range.first, range.second, part.data()))
            << range.first << " + " << range.second;

    // Taken: the pixels are gone, the handle lives on while the context has it selected.
    linux_platform::ReleaseToClipboard(bitmap);
    EXPECT_TRUE(linux_platform::DescribeBitmap(bitmap, &w, &h));
    EXPECT_FALSE(linux_platform::ReadBitmapPixels(bitmap, 0, height, handed.data()));
    EXPECT_EQ(0, GetDIBits(display_, bitmap, 0, height, read.data(), &info, DIB_RGB_COLORS));
    EXPECT_FALSE(DeleteObject(bitmap));
    EXPECT_FALSE(BitBlt(memory_, 0, 0, 1, 1, display_, 0, 0, SRCCOPY)) << "nothing to copy into";
    HDC other = CreateCompatibleDC(display_);
    EXPECT_EQ(nullptr, SelectObject(other, bitmap));
    EXPECT_TRUE(DeleteDC(other));

    // Letting go of it frees the object (the sanitizer build would report it otherwise).
    EXPECT_EQ(static_cast<HGDIOBJ>(bitmap), SelectObject(memory_, stock_));
    captured_ = nullptr;
}

TEST_F(Graphics, ABitmapTakenWhileNotSelectedGoesAtOnce)
{
    HBITMAP bitmap = Captured(3, 3);
    EXPECT_EQ(static_cast<HGDIOBJ>(bitmap), SelectObject(memory_, stock_));
    linux_platform::ReleaseToClipboard(bitmap);  // freed here, or the sanitizer build reports it
    captured_ = nullptr;
}

// Every call refuses a handle that names no object: one whose object was deleted (its memory
// freed, which the address sanitizer build would see read), also after a new object of its kind
// took its place, and values that were never handles, such as the address of memory that faults
// when read. None of them touches a live object. Live handles of another kind are refused too.
TEST_F(Graphics, StaleForeignAndWrongKindHandlesAreRefused)
{
    HBITMAP bitmap = Captured(4, 4);
    HBITMAP goneBitmap = CreateCompatibleBitmap(display_, 4, 4);
    ASSERT_TRUE(DeleteObject(goneBitmap));
    HBITMAP successor = CreateCompatibleBitmap(display_, 4, 4);  // made where the gone one was
    ASSERT_NE(nullptr, successor);
    HDC goneMemory = CreateCompatibleDC(display_);
    ASSERT_TRUE(DeleteDC(goneMemory));
    HDC goneDisplay = CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr);
    ASSERT_TRUE(DeleteDC(goneDisplay));
    void* unreadable = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, unreadable);

    const struct {
        const char* what;
        void* handle;
    } nothing[] = {
        {"a deleted bitmap", goneBitmap},
        {"a deleted memory context", goneMemory},
        {"a deleted display context", goneDisplay},
        {"null", nullptr},
        {"all bits set", reinterpret_cast<void*>(~uintptr_t{0})},
        {"an unreadable address", unreadable},
        {"an unreadable address inside", static_cast<char*>(unreadable) + 1000},
        {"small numbers", reinterpret_cast<void*>(uintptr_t{1})},
        {"a live bitmap's neighbour",
         reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(bitmap) + 16)},
    };
    BITMAPINFO info = testing_x11::PixelReadInfo(4, 4);
    std::vector<uint8_t> pixels(4 * 4 * 4);
    for (const auto& n : nothing) {
        SCOPED_TRACE(n.what);
        HDC dc = static_cast<HDC>(n.handle);
        HBITMAP asBitmap = static_cast<HBITMAP>(n.handle);
        EXPECT_FALSE(DeleteObject(n.handle));
        EXPECT_FALSE(DeleteDC(dc));
        EXPECT_EQ(nullptr, SelectObject(memory_, n.handle));
        EXPECT_EQ(nullptr, SelectObject(dc, successor));
        EXPECT_EQ(nullptr, CreateCompatibleDC(dc));
        EXPECT_EQ(nullptr, CreateCompatibleBitmap(dc, 4, 4));
        EXPECT_FALSE(BitBlt(dc, 0, 0, 4, 4, display_, 0, 0, SRCCOPY));
        EXPECT_FALSE(BitBlt(memory_, 0, 0, 4, 4, dc, 0, 0, SRCCOPY));
        BITMAP description;
        EXPECT_EQ(0, GetObjectW(n.handle, sizeof description, &description));
        EXPECT_EQ(0, GetDIBits(dc, bitmap, 0, 4, pixels.data(), &info, DIB_RGB_COLORS));
        EXPECT_EQ(0, GetDIBits(display_, asBitmap, 0, 4, pixels.data(), &info, DIB_RGB_COLORS));
        LONG width = 0, height = 0;
        EXPECT_FALSE(linux_platform::DescribeBitmap(asBitmap, &width, &height));
        EXPECT_FALSE(linux_platform::ReadBitmapPixels(asBitmap, 0, 4, pixels.data()));
        linux_platform::ReleaseToClipboard(asBitmap);
    }

    // Another kind's live handle: a context is no bitmap, a bitmap no context.
    HDC bitmapAsContext = reinterpret_cast<HDC>(bitmap);
    EXPECT_EQ(nullptr, CreateCompatibleDC(bitmapAsContext));
    EXPECT_EQ(nullptr, CreateCompatibleBitmap(bitmapAsContext, 4, 4));
    EXPECT_FALSE(BitBlt(bitmapAsContext, 0, 0, 4, 4, display_, 0, 0, SRCCOPY));
    EXPECT_FALSE(DeleteDC(bitmapAsContext));
    EXPECT_EQ(nullptr, SelectObject(memory_, display_));
    EXPECT_EQ(nullptr, SelectObject(memory_, memory_));
    EXPECT_FALSE(DeleteObject(display_));
    EXPECT_FALSE(DeleteObject(memory_));
    EXPECT_EQ(nullptr, CreateCompatibleBitmap(memory_, 4, 4));
    LONG width = 0, height = 0;
    EXPECT_FALSE(
        linux_platform::DescribeBitmap(reinterpret_cast<HBITMAP>(display_), &width, &height));

    // The live objects are as they were: the bitmap still copies and reads, the successor is
    // still there to delete, and the contexts still work.
    EXPECT_TRUE(BitBlt(memory_, 0, 0, 4, 4, display_, 0, 0, SRCCOPY));
    EXPECT_EQ(4, GetDIBits(display_, bitmap, 0, 4, pixels.data(), &info, DIB_RGB_COLORS));
    EXPECT_TRUE(pixels == testing_x11::ExpectedPixels(format_, 0, 0, 4, 4));
    EXPECT_TRUE(DeleteObject(successor));
    munmap(unreadable, 4096);
}

// Without a display everything fails quietly at the first step.

struct DemoRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the demo with DISPLAY as given (null: unset) and collects what it prints.
DemoRun RunDemo(const char* display, const std::vector<std::string>& arguments)
{
    std::vector<std::string> environment;
    for (char** at = environ; *at; ++at)
        if (strncmp(*at, "DISPLAY=", 8) != 0)
            environment.push_back(*at);
    if (display)
        environment.push_back(std::string("DISPLAY=") + display);
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(&entry[0]);
    envp.push_back(nullptr);
    std::vector<std::string> args = {CAPTURE_DEMO};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);

    int out[2], err[2];
    DemoRun run;
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, CAPTURE_DEMO, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* into[2] = {&run.out, &run.err};
    int open = spawned == 0 ? 2 : 0;
    while (open > 0 && poll(fds, 2, 60000) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !fds[i].revents)
                continue;
            char buffer[512];
            const ssize_t count = read(fds[i].fd, buffer, sizeof buffer);
            if (count > 0) {
                into[i]->append(buffer, static_cast<size_t>(count));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (pollfd& fd : fds)
        if (fd.fd >= 0)
            close(fd.fd);
    if (spawned == 0)
        waitpid(pid, &run.status, 0);
    return run;
}

TEST(NoDisplay, TheDisplayContextIsRefusedSilently)
{
    testing_x11::ScratchFolder folder;
    const std::string path = folder / "none.bmp";
    // Unset, empty, and naming a display nobody serves: far above the numbers servers pick
    // for themselves (the lowest free one), and checked to have no socket.
    std::string gone;
    for (int number = 59000; gone.empty(); ++number)
        if (access(("/tmp/.X11-unix/X" + std::to_string(number)).c_str(), F_OK) != 0)
            gone = ":" + std::to_string(number);

    for (const char* display : {static_cast<const char*>(nullptr), gone.c_str(), ""}) {
        SCOPED_TRACE(display ? display : "DISPLAY unset");
        if (display)
            setenv("DISPLAY", display, 1);
        else
            unsetenv("DISPLAY");
        EXPECT_EQ(nullptr, CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr));
        EXPECT_EQ(CreateDCError, CaptureScreenshot(testing_x11::Wide(path).c_str(), 0, 0, 4, 4));

        const DemoRun run = RunDemo(display, {path, "0", "0", "4", "4"});
        ASSERT_TRUE(WIFEXITED(run.status));
        EXPECT_EQ(static_cast<int>(CreateDCError), WEXITSTATUS(run.status));
        EXPECT_EQ("CreateDCError\n", run.out);
        EXPECT_EQ("", run.err) << "nothing may be printed";
        // The whole screen, whose size cannot be known without a display, fails the same way.
        const DemoRun whole = RunDemo(display, {path});
        EXPECT_EQ("CreateDCError\n", whole.out);
        EXPECT_EQ("", whole.err);
        EXPECT_NE(0, access(path.c_str(), F_OK));
    }
}

TEST(NoDisplay, OnlyTheWholeDisplayByNameOpens)
{
    testing_x11::PrivateServer server;
    std::string why;
    ASSERT_TRUE(server.Start(ServerOptions(), &why)) << why;
    HDC display = CreateDCW(L"display", nullptr, nullptr, nullptr);
    EXPECT_NE(nullptr, display) << "the name is not case-sensitive";
    DeleteDC(display);
    EXPECT_EQ(nullptr, CreateDCW(L"PRINTER", nullptr, nullptr, nullptr));
    EXPECT_EQ(nullptr, CreateDCW(L"DISPLAY2", nullptr, nullptr, nullptr));
    EXPECT_EQ(nullptr, CreateDCW(nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(nullptr, CreateDCW(L"DISPLAY", L"\\\\.\\DISPLAY1", nullptr, nullptr))
        << "single monitors are not offered";
}

// A colour-mapped screen has no fixed pixel values to convert: refused when opened.
TEST(NoDisplay, AScreenWithAColourMapIsRefused)
{
    testing_x11::PrivateServer server;
    ServerOptions options;
    options.depth = 8;
    std::string why;
    ASSERT_TRUE(server.Start(options, &why)) << why;
    EXPECT_EQ(nullptr, CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr));
}

// The server goes away between two requests: the copy fails, nothing crashes (a write to
// the dead socket would raise SIGPIPE, which ends a process by default), and the context
// can still be deleted.
TEST(LostDisplay, CopiesFailAndContextsStillGo)
{
    signal(SIGPIPE, SIG_DFL);
    for (const bool sharedMemory : {false, true}) {
        SCOPED_TRACE(sharedMemory ? "shared memory" : "plain request");
        testing_x11::PrivateServer server;
        std::string why;
        ASSERT_TRUE(server.Start(ServerOptions(), &why)) << why;
        HDC display = CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr);
        ASSERT_NE(nullptr, display);
        if (sharedMemory)
            linux_platform::PreferCopyPath(display, linux_platform::CopyPath::SharedMemory);
        HDC memory = CreateCompatibleDC(display);
        HBITMAP bitmap = CreateCompatibleBitmap(display, 16, 16);
        const HGDIOBJ stock = SelectObject(memory, bitmap);
        ASSERT_TRUE(BitBlt(memory, 0, 0, 16, 16, display, 0, 0, SRCCOPY));

        server.Kill();
        for (int i = 0; i < 3; ++i)
            EXPECT_FALSE(BitBlt(memory, 0, 0, 16, 16, display, 0, 0, SRCCOPY));
        // What was copied before stays readable.
        BITMAPINFO info = testing_x11::PixelReadInfo(16, 16);
        std::vector<uint8_t> pixels(16 * 16 * 4);
        EXPECT_EQ(16, GetDIBits(display, bitmap, 0, 16, pixels.data(), &info, DIB_RGB_COLORS));
        SelectObject(memory, stock);
        EXPECT_TRUE(DeleteObject(bitmap));
        EXPECT_TRUE(DeleteDC(memory));
        EXPECT_TRUE(DeleteDC(display));
    }
}

}  // namespace
