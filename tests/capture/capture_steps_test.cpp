// The capture routine's steps, results and releases, against the scripted platform.
#include <gtest/gtest.h>

#include <stdint.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/capture_screenshot.h"
#include "platform/scripted/scripted_platform.h"

namespace {

using scripted::Op;

const wchar_t kPath[] = L"shot.bmp";

// Every step of a capture that goes through, in order.
const std::vector<Op> kSteps = {
    Op::CreateDCW,
    Op::CreateCompatibleDC,
    Op::CreateCompatibleBitmap,
    Op::SelectObject,
    Op::BitBlt,
    Op::GetObjectW,
    Op::GlobalAlloc,
    Op::GlobalLock,
    Op::GetDIBits,
    Op::CreateFileW,
    Op::WriteFile,
    Op::WriteFile,
    Op::WriteFile,
    Op::GetFileType,
    Op::CloseHandle,
    Op::OpenClipboard,
    Op::EmptyClipboard,
    Op::SetClipboardData,
    Op::CloseClipboard,
};

std::vector<Op> Concat(std::vector<Op> head, const std::vector<Op>& tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// The steps up to and including the first call of `op`.
std::vector<Op> StepsThrough(Op op)
{
    const auto last = std::find(kSteps.begin(), kSteps.end(), op);
    return std::vector<Op>(kSteps.begin(), last + 1);
}

std::string Describe(const std::vector<Op>& ops)
{
    std::string text;
    for (Op op : ops)
        text += std::string(text.empty() ? "" : " ") + scripted::Name(op);
    return text;
}

std::string Describe(const std::vector<std::string>& problems)
{
    std::string text;
    for (const std::string& problem : problems)
        text += problem + "\n";
    return text;
}

const scripted::Call& FirstCall(Op op)
{
    for (const scripted::Call& call : scripted::Calls())
        if (call.op == op)
            return call;
    throw std::runtime_error(std::string("no call of ") + scripted::Name(op));
}

// Releases after the pixel buffer exists: unlock, free, put the displaced surface back,
// delete the bitmap, the memory context, the display context.
const std::vector<Op> kReleaseAll = {Op::GlobalUnlock, Op::GlobalFree, Op::SelectObject,
                                     Op::DeleteObject, Op::DeleteDC,   Op::DeleteDC};
const std::vector<Op> kReleaseSelected = {Op::SelectObject, Op::DeleteObject, Op::DeleteDC,
                                          Op::DeleteDC};

struct FailingStep {
    Op failing;
    CaptureScreenshotError expected;
    std::vector<Op> releases;  // what runs after the failing call
    bool fileComplete;
    size_t clipboardOpenings;
};

void PrintTo(const FailingStep& step, std::ostream* out)
{
    *out << scripted::Name(step.failing);
}

class FailingStepTest : public testing::TestWithParam<FailingStep> {};

TEST_P(FailingStepTest, StopsAndReleasesWhatItHolds)
{
    const FailingStep& step = GetParam();
    scripted::Script script;
    script.failing = {step.failing};
    scripted::Reset(script);
    scripted::PutOnClipboardElsewhere();

    EXPECT_EQ(step.expected, CaptureScreenshot(kPath, 1, 1, 4, 3));

    const std::vector<Op> expected = Concat(StepsThrough(step.failing), step.releases);
    EXPECT_EQ(Describe(expected), Describe(scripted::Ops()));
    EXPECT_EQ("", Describe(scripted::Problems()));
    EXPECT_EQ(0u, scripted::CountOf(Op::DeleteFileW));

    const auto file = scripted::Files().find(kPath);
    EXPECT_EQ(step.fileComplete, file != scripted::Files().end());
    if (step.fileComplete) {
        EXPECT_EQ(54u + 3 * 2 * 4, file->second.bytes.size());
    }
    EXPECT_EQ(step.clipboardOpenings, scripted::ClipboardOpenings());
    EXPECT_FALSE(scripted::ClipboardIsOpen());
    EXPECT_FALSE(scripted::ClipboardBitmap());
    // Only a successful emptying takes away what another program put there.
    EXPECT_EQ(step.expected < SetClipboardDataError, scripted::ClipboardHoldsOtherContent());
}

const FailingStep kFailingSteps[] = {
    {Op::CreateDCW, CreateDCError, {}, false, 0},
    {Op::CreateCompatibleDC, CreateCompatibleDCError, {Op::DeleteDC}, false, 0},
    {Op::CreateCompatibleBitmap,
     CreateCompatibleBitmapError,
     {Op::DeleteDC, Op::DeleteDC},
     false,
     0},
    {Op::SelectObject, SelectObjectError, {Op::DeleteObject, Op::DeleteDC, Op::DeleteDC}, false, 0},
    {Op::BitBlt, BitBltError, kReleaseSelected, false, 0},
    {Op::GetObjectW, GetObjectError, kReleaseSelected, false, 0},
    // Neither a missing buffer nor a missing lock is read or written through, unlocked or
    // freed when it was never obtained.
    {Op::GlobalAlloc, GetDIBitsError, kReleaseSelected, false, 0},
    {Op::GlobalLock, GetDIBitsError, Concat({Op::GlobalFree}, kReleaseSelected), false, 0},
    {Op::GetDIBits, GetDIBitsError, kReleaseAll, false, 0},
    {Op::CreateFileW, CreateFileError, kReleaseAll, false, 0},
    {Op::OpenClipboard, OpenClipboardError, kReleaseAll, true, 0},
    {Op::EmptyClipboard, EmptyClipboardError, Concat({Op::CloseClipboard}, kReleaseAll), true, 1},
    {Op::SetClipboardData, SetClipboardDataError, Concat({Op::CloseClipboard}, kReleaseAll), true,
     1},
};

INSTANTIATE_TEST_SUITE_P(EachStep, FailingStepTest, testing::ValuesIn(kFailingSteps),
                         [](const testing::TestParamInfo<FailingStep>& info) {
                             return std::string(scripted::Name(info.param.failing));
                         });

TEST(Capture, SucceedsAndLeavesTheBitmapToTheClipboard)
{
    scripted::Reset();
    scripted::PutOnClipboardElsewhere();

    ASSERT_EQ(NoError, CaptureScreenshot(kPath, 2, 1, 5, 3));

    // No DeleteObject: the clipboard owns the bitmap, and the memory context let go of it.
    const std::vector<Op> expected = Concat(
        kSteps, {Op::GlobalUnlock, Op::GlobalFree, Op::SelectObject, Op::DeleteDC, Op::DeleteDC});
    EXPECT_EQ(Describe(expected), Describe(scripted::Ops()));
    EXPECT_EQ("", Describe(scripted::Problems()));
    EXPECT_FALSE(scripted::ClipboardIsOpen());
    EXPECT_FALSE(scripted::ClipboardHoldsOtherContent());
    const scripted::Call& placed = FirstCall(Op::SetClipboardData);
    EXPECT_EQ(uintptr_t(CF_BITMAP), placed.args[0]);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(scripted::ClipboardBitmap()), placed.args[1]);
    EXPECT_EQ(placed.args[1], scripted::Calls()[3].args[1]);  // the bitmap that was selected
    EXPECT_NE(0u, reinterpret_cast<uintptr_t>(scripted::ClipboardBitmap()));
    EXPECT_EQ(2 * 4 * 3 + 54u, scripted::Files().at(kPath).bytes.size());
}

TEST(Capture, PassesTheArgumentsEachStepNeeds)
{
    scripted::Reset();
    ASSERT_EQ(NoError, CaptureScreenshot(kPath, -3, 7, 2, 11));

    const scripted::Call& display = FirstCall(Op::CreateDCW);
    EXPECT_EQ(L"DISPLAY", display.text);
    EXPECT_EQ((std::vector<uintptr_t>{display.args[0], 0, 0, 0}), display.args);

    const scripted::Call& memory = FirstCall(Op::CreateCompatibleDC);
    const scripted::Call& bitmap = FirstCall(Op::CreateCompatibleBitmap);
    const scripted::Call& blit = FirstCall(Op::BitBlt);
    const uintptr_t displayDc = memory.args[0];
    // Compatible with the display, not with the memory context.
    EXPECT_EQ((std::vector<uintptr_t>{displayDc, 5, 4}), bitmap.args);
    const uintptr_t memoryDc = FirstCall(Op::SelectObject).args[0];
    EXPECT_EQ((std::vector<uintptr_t>{memoryDc, 0, 0, 5, 4, displayDc, uintptr_t(-3), 7, SRCCOPY}),
              blit.args);

    const scripted::Call& describe = FirstCall(Op::GetObjectW);
    EXPECT_EQ(sizeof(BITMAP), describe.args[1]);

    const scripted::Call& alloc = FirstCall(Op::GlobalAlloc);
    EXPECT_EQ((std::vector<uintptr_t>{0x42, 5 * 4 * 4}), alloc.args);

    const scripted::Call& read = FirstCall(Op::GetDIBits);
    EXPECT_EQ(displayDc, read.args[0]);
    EXPECT_EQ(0u, read.args[2]);  // from row 0
    EXPECT_EQ(4u, read.args[3]);  // all rows
    EXPECT_EQ(uintptr_t(DIB_RGB_COLORS), read.args[6]);

    const scripted::Call& create = FirstCall(Op::CreateFileW);
    EXPECT_EQ(kPath, create.text);
    EXPECT_EQ((std::vector<uintptr_t>{create.args[0], GENERIC_WRITE, 0, 0, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, 0}),
              create.args);
    EXPECT_EQ(0u, FirstCall(Op::OpenClipboard).args[0]);
}

// Widths and heights are the coordinates' differences as 32-bit values wrap; the extreme
// ones reach the platform as such instead of overflowing in the routine.
TEST(Capture, WrapsTheSizeOfExtremeRectangles)
{
    const int min = std::numeric_limits<int>::min();
    const int max = std::numeric_limits<int>::max();
    struct Case {
        int left, top, right, bottom;
        int width, height;
    } cases[] = {
        {min, min, max, max, -1, -1}, {max, max, min, min, 1, 1}, {0, 0, min, min, min, min},
        {-1, -1, max, max, min, min}, {5, 9, 2, 3, -3, -6},       {4, 4, 4, 4, 0, 0},
    };
    for (const Case& c : cases) {
        scripted::Reset();
        const CaptureScreenshotError result =
            CaptureScreenshot(kPath, c.left, c.top, c.right, c.bottom);
        const scripted::Call& made = FirstCall(Op::CreateCompatibleBitmap);
        EXPECT_EQ(static_cast<uintptr_t>(c.width), made.args[1]) << c.left << " " << c.right;
        EXPECT_EQ(static_cast<uintptr_t>(c.height), made.args[2]) << c.top << " " << c.bottom;
        // For an empty size the platform hands out its shared bitmap, which is not the one
        // asked for and stays off the clipboard; for a negative one it makes none.
        EXPECT_EQ(c.width == 0 || c.height == 0 ? SetClipboardDataError
                  : c.width > 0 && c.height > 0 ? NoError
                                                : CreateCompatibleBitmapError,
                  result)
            << c.width << " x " << c.height;
        EXPECT_EQ("", Describe(scripted::Problems()));
    }
}

// Of a zero width or height the platform makes no bitmap but hands out its shared one-pixel
// one. The file describes that; the clipboard is emptied as by any capture but never given
// it, or its next emptying would delete the platform's shared bitmap.
TEST(Capture, KeepsABitmapOfAnotherSizeThanAskedOffTheClipboard)
{
    const struct {
        int left, top, right, bottom;
    } cases[] = {{4, 2, 4, 5}, {2, 4, 5, 4}, {3, 3, 3, 3}, {6, 2, 6, -4}};
    for (const auto& c : cases) {
        const std::string where =
            std::to_string(c.right - c.left) + " x " + std::to_string(c.bottom - c.top);
        scripted::Reset();
        scripted::PutOnClipboardElsewhere();
        EXPECT_EQ(SetClipboardDataError, CaptureScreenshot(kPath, c.left, c.top, c.right, c.bottom))
            << where;

        std::vector<Op> steps = kSteps;
        steps.erase(std::find(steps.begin(), steps.end(), Op::SetClipboardData));
        EXPECT_EQ(Describe(Concat(steps, kReleaseAll)), Describe(scripted::Ops())) << where;
        EXPECT_EQ("", Describe(scripted::Problems())) << where;
        EXPECT_FALSE(scripted::ClipboardHoldsOtherContent()) << where;
        EXPECT_FALSE(scripted::ClipboardBitmap()) << where;
        // One black pixel.
        const std::vector<uint8_t>& file = scripted::Files().at(kPath).bytes;
        ASSERT_EQ(58u, file.size()) << where;
        EXPECT_EQ(std::vector<uint8_t>(4, 0), std::vector<uint8_t>(file.begin() + 54, file.end()))
            << where;
    }
}

// A negative width or height gets no bitmap: nothing is written and the clipboard keeps what
// it held.
TEST(Capture, RefusesANegativeSize)
{
    const struct {
        int left, top, right, bottom;
    } cases[] = {{6, 2, 3, 4}, {2, 5, 4, 2}, {5, 4, 2, 1}};
    for (const auto& c : cases) {
        const std::string where =
            std::to_string(c.right - c.left) + " x " + std::to_string(c.bottom - c.top);
        scripted::Reset();
        scripted::PutOnClipboardElsewhere();
        EXPECT_EQ(CreateCompatibleBitmapError,
                  CaptureScreenshot(kPath, c.left, c.top, c.right, c.bottom))
            << where;
        EXPECT_EQ(Describe(Concat(StepsThrough(Op::CreateCompatibleBitmap),
                                  {Op::DeleteDC, Op::DeleteDC})),
                  Describe(scripted::Ops()))
            << where;
        EXPECT_EQ("", Describe(scripted::Problems())) << where;
        EXPECT_TRUE(scripted::ClipboardHoldsOtherContent()) << where;
        EXPECT_TRUE(scripted::Files().empty()) << where;
    }
}

TEST(Capture, ReplacesAnExistingFile)
{
    scripted::Reset();
    scripted::PutFile(kPath, std::vector<uint8_t>(1000, 0xEE));
    ASSERT_EQ(NoError, CaptureScreenshot(kPath, 0, 0, 1, 1));
    EXPECT_EQ(58u, scripted::Files().at(kPath).bytes.size());
}

// Failures of the releases do not change the result, and nothing is released twice.
TEST(Capture, IgnoresFailingReleases)
{
    scripted::Script script;
    script.failing = {Op::GlobalUnlock, Op::GlobalFree, Op::DeleteObject, Op::DeleteDC,
                      Op::CloseClipboard};
    scripted::Reset(script);
    EXPECT_EQ(NoError, CaptureScreenshot(kPath, 0, 0, 2, 2));
    for (Op op : {Op::GlobalUnlock, Op::GlobalFree, Op::SelectObject})
        EXPECT_EQ(op == Op::SelectObject ? 2u : 1u, scripted::CountOf(op)) << scripted::Name(op);
    EXPECT_EQ(2u, scripted::CountOf(Op::DeleteDC));
}

}  // namespace
