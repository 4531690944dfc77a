// Captures of a private headless sway, through the capture program run as the compositor's
// user, compared with the wallpapers the test wrote and with grim's pictures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <wayland-client.h>

#include "tests/support/test_compositor.h"

namespace {

using testing_wayland::CaptureWithDemo;
using testing_wayland::DemoCapture;
using testing_wayland::FirstDifference;
using testing_wayland::OutputOptions;
using testing_wayland::TestCompositor;

constexpr int kNoError = 0;

struct Rectangle {
    const char* what;
    int left, top, right, bottom;
};

// Each rectangle captured must give the screen's expected pixels, and the capture succeed,
// its clipboard included (wayland_clipboard_test.cpp reads what it holds).
void ExpectCaptures(const TestCompositor& compositor, const std::vector<Rectangle>& rectangles)
{
    for (const Rectangle& r : rectangles) {
        SCOPED_TRACE(r.what);
        const DemoCapture capture = CaptureWithDemo(compositor, r.left, r.top, r.right, r.bottom);
        EXPECT_EQ(capture.status, kNoError) << capture.printed;
        EXPECT_EQ(capture.printed, "NoError\n");
        const int width = r.right - r.left, height = r.bottom - r.top;
        EXPECT_EQ(FirstDifference(compositor.ExpectedBitmap(r.left, r.top, r.right, r.bottom),
                                  capture.pixels, width, height),
                  "");
    }
}

// grim's picture of each output must be what the capture gives at that output's place.
void ExpectGrimAgrees(const TestCompositor& compositor, const std::vector<OutputOptions>& outputs)
{
    const DemoCapture capture =
        CaptureWithDemo(compositor, 0, 0, compositor.ScreenWidth(), compositor.ScreenHeight());
    ASSERT_FALSE(capture.pixels.empty());
    const int screenWidth = compositor.ScreenWidth(), screenHeight = compositor.ScreenHeight();
    for (size_t i = 0; i < outputs.size(); ++i) {
        SCOPED_TRACE("output " + std::to_string(i + 1));
        std::vector<uint32_t> grim;
        int width = 0, height = 0;
        std::string why;
        ASSERT_TRUE(compositor.Grim(i, &grim, &width, &height, &why)) << why;
        int differing = 0;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const int sx = outputs[i].screenX + x, sy = outputs[i].screenY + y;
                ASSERT_LT(sx, screenWidth);
                ASSERT_LT(sy, screenHeight);
                const uint8_t* p =
                    &capture.pixels[(static_cast<size_t>(screenHeight - 1 - sy) * screenWidth +
                                     static_cast<size_t>(sx)) *
                                    4];
                const uint32_t captured = uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
                differing += captured != grim[static_cast<size_t>(y) * width + x];
            }
        }
        EXPECT_EQ(differing, 0);
    }
}

void ExpectFormat(const TestCompositor& compositor, uint32_t expected)
{
    uint32_t format = 0;
    std::string why;
    ASSERT_TRUE(compositor.ScreencopyFormat(0, &format, &why)) << why;
    EXPECT_EQ(format, expected) << std::hex << "offered 0x" << format;
}

void StartOrFail(TestCompositor* compositor, const std::vector<OutputOptions>& outputs)
{
    std::string why;
    ASSERT_TRUE(compositor->Start(outputs, &why)) << why;
}

TEST(WaylandCapture, OneOutputGivesItsWallpaper)
{
    TestCompositor compositor;
    const std::vector<OutputOptions> outputs = {OutputOptions{}};
    ASSERT_NO_FATAL_FAILURE(StartOrFail(&compositor, outputs));
    ExpectCaptures(compositor, {{"the whole screen", 0, 0, 64, 48},
                                {"a small odd rectangle", 3, 5, 20, 18},
                                {"one pixel", 63, 47, 64, 48},
                                {"half outside", 40, 30, 90, 70},
                                {"above and left of the screen", -7, -3, 9, 11},
                                {"wholly outside", 100, 100, 111, 105}});
    ExpectGrimAgrees(compositor, outputs);
    ExpectFormat(compositor, WL_SHM_FORMAT_XRGB8888);
}

// Without a rectangle the capture program takes the whole screen of the compositor.
TEST(WaylandCapture, TheCaptureProgramTakesTheWholeScreenByDefault)
{
    TestCompositor compositor;
    OutputOptions second;
    second.width = 40;
    second.x = second.screenX = 64;
    ASSERT_NO_FATAL_FAILURE(StartOrFail(&compositor, {OutputOptions{}, second}));
    const DemoCapture capture = CaptureWithDemo(compositor);
    EXPECT_EQ(capture.printed, "NoError\n");
    EXPECT_EQ(FirstDifference(compositor.ExpectedBitmap(0, 0, 104, 48), capture.pixels, 104, 48),
              "");
}

// The second output is smaller and lower: the part of the bounding box beside it, above and
// below, lies in no output and is black.
TEST(WaylandCapture, TwoOutputsMakeOneScreen)
{
    TestCompositor compositor;
    OutputOptions second;
    second.width = 40;
    second.height = 30;
    second.x = 64;
    second.y = 10;
    second.screenX = 64;
    second.screenY = 10;
    const std::vector<OutputOptions> outputs = {OutputOptions{}, second};
    ASSERT_NO_FATAL_FAILURE(StartOrFail(&compositor, outputs));
    ASSERT_EQ(compositor.ScreenWidth(), 104);
    ExpectCaptures(compositor, {{"the whole screen", 0, 0, 104, 48},
                                {"across both", 50, 5, 80, 30},
                                {"in no output", 70, 0, 90, 10},
                                {"across both and out", 60, 20, 120, 60}});
    ExpectGrimAgrees(compositor, outputs);
}

// An output at scale 2 gives its mode's pixels, not its logical size's; beside one at scale
// 1 it starts right where that one ends.
TEST(WaylandCapture, ScaledOutputGivesItsPhysicalPixels)
{
    TestCompositor compositor;
    OutputOptions scaled;
    scaled.scale = "2";
    scaled.x = 64;  // logical: the first output's width
    scaled.screenX = 64;
    const std::vector<OutputOptions> outputs = {OutputOptions{}, scaled};
    ASSERT_NO_FATAL_FAILURE(StartOrFail(&compositor, outputs));
    ExpectCaptures(compositor, {{"the whole screen", 0, 0, 128, 48},
                                {"across both", 60, 10, 70, 40},
                                {"from odd pixels of the scaled one", 65, 3, 99, 27},
                                {"one pixel of the scaled one", 127, 47, 128, 48}});
    ExpectGrimAgrees(compositor, outputs);
}

// At scale 1.5 the compositor rounds a region's edges; the capture still gives each of the
// output's pixels at its place, beside an output at scale 1 that starts where it ends.
TEST(WaylandCapture, FractionallyScaledOutputGivesItsPhysicalPixels)
{
    TestCompositor compositor;
    OutputOptions fractional;
    fractional.width = 60;  // 40 x 32 in the layout
    fractional.scale = "1.5";
    OutputOptions beside;
    beside.x = 40;
    beside.screenX = 60;
    const std::vector<OutputOptions> outputs = {fractional, beside};
    ASSERT_NO_FATAL_FAILURE(StartOrFail(&compositor, outputs));
    ASSERT_EQ(compositor.ScreenWidth(), 124);
    ExpectCaptures(compositor, {{"the whole screen", 0, 0, 124, 48},
                                {"an odd piece", 7, 5, 31, 29},
                                {"one row", 0, 17, 60, 18},
                                {"across both", 31, 9, 77, 44}});
    ExpectGrimAgrees(compositor, outputs);
}

// Outputs turned and mirrored every way, side by side: each shows its wallpaper upright.
TEST(WaylandCapture, TurnedOutputsShowTheirPicturesUpright)
{
    TestCompositor compositor;
    std::vector<OutputOptions> outputs;
    int x = 0;
    for (const char* transform :
         {"90", "180", "270", "flipped", "flipped-90", "flipped-180", "flipped-270"}) {
        OutputOptions o;
        o.transform = transform;
        o.x = o.screenX = x;
        x += testing_wayland::Sideways(transform) ? o.height : o.width;
        outputs.push_back(o);
    }
    ASSERT_NO_FATAL_FAILURE(StartOrFail(&compositor, outputs));
    ASSERT_EQ(compositor.ScreenWidth(), 4 * 48 + 3 * 64);
    ASSERT_EQ(compositor.ScreenHeight(), 64);
    ExpectCaptures(compositor, {{"the whole screen", 0, 0, x, 64},
                                {"an odd piece of each", 5, 7, x - 3, 50},
                                {"a corner of the quarter turn", 41, 57, 48, 64},
                                {"across the three-quarter turn", 100, 1, 170, 60},
                                {"inside the mirrored quarter turn", 260, 3, 290, 61}});
    ExpectGrimAgrees(compositor, outputs);
}

// Rendering in 10 bits a channel, the compositor hands out 10-bit buffers; the capture
// gives the wallpaper's 8 bits back.
TEST(WaylandCapture, TenBitOutputGivesTheSamePixels)
{
    TestCompositor compositor;
    OutputOptions deep;
    deep.renderBitDepth = 10;
    const std::vector<OutputOptions> outputs = {deep};
    ASSERT_NO_FATAL_FAILURE(StartOrFail(&compositor, outputs));
    ExpectCaptures(compositor,
                   {{"the whole screen", 0, 0, 64, 48}, {"a small odd rectangle", 9, 2, 30, 41}});
    ExpectGrimAgrees(compositor, outputs);
    ExpectFormat(compositor, WL_SHM_FORMAT_XRGB2101010);
}

}  // namespace
