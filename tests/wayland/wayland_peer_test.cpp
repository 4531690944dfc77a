// A compositor that misbehaves with what a capture hands it. The buffer's memory file cut to
// nothing before the frame is ready would end the pixel read with SIGBUS: the capture must
// live and write the compositor's picture. And under a file size limit below the buffer,
// sizing its memory file would raise SIGXFSZ. Each capture runs in a child, so that a fault
// shows as its status.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "capture/capture_screenshot.h"
#include "test_compositor.h"
#include "tests/platform_linux/test_display.h"

namespace {

using testing_wayland::StubCompositor;

std::string Described(int status)
{
    return WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                               : "exit " + std::to_string(WEXITSTATUS(status));
}

// `body` in a child pointed at the compositor at `socket` (and no X display, so no clipboard:
// the file is complete before that step fails); its exit status.
template <typename Body>
int InChild(const std::string& socket, Body body)
{
    const pid_t child = fork();
    if (child == 0) {
        setenv("WAYLAND_DISPLAY", socket.c_str(), 1);
        unsetenv("WAYLAND_SOCKET");
        unsetenv("DISPLAY");
        _exit(body());
    }
    int status = -1;
    if (child < 0 || waitpid(child, &status, 0) != child)
        return -1;
    return status;
}

// The pixel data of a bitmap file of the rectangle, inside the stub's one output.
std::vector<uint8_t> Expected(int left, int top, int right, int bottom)
{
    std::vector<uint8_t> pixels;
    for (int y = bottom - 1; y >= top; --y)
        for (int x = left; x < right; ++x) {
            const uint32_t rgb = testing_wayland::PatternPixel(0, x, y);
            pixels.insert(pixels.end(), {static_cast<uint8_t>(rgb), static_cast<uint8_t>(rgb >> 8),
                                         static_cast<uint8_t>(rgb >> 16), 0});
        }
    return pixels;
}

TEST(WaylandPeer, ACompositorThatShrinksTheBufferEndsNoCapture)
{
    testing_x11::ScratchFolder folder;
    StubCompositor compositor;
    std::string why;
    const std::string socket = folder / "wayland-0";
    ASSERT_TRUE(compositor.Start(socket, StubCompositor::Kind::Shrinking, &why)) << why;
    struct Case {
        int left, top, right, bottom;
    };
    const Case cases[] = {{0, 0, StubCompositor::kShrinkingWidth, StubCompositor::kShrinkingHeight},
                          {5, 7, 30, 21}};
    const std::string path = folder / "shot.bmp";
    const int status = InChild(socket, [&] {
        // Exit codes: which case failed, and how.
        for (int i = 0; i < 2; ++i) {
            const Case& c = cases[i];
            if (CaptureScreenshot(testing_x11::Wide(path).c_str(), c.left, c.top, c.right,
                                  c.bottom) != OpenClipboardError)
                return 10 + i;
            const std::vector<uint8_t> expected = Expected(c.left, c.top, c.right, c.bottom);
            const std::vector<uint8_t> file = testing_x11::ReadFileBytes(path);
            if (file.size() != 54 + expected.size() ||
                !std::equal(expected.begin(), expected.end(), file.begin() + 54))
                return 20 + i;
        }
        return 0;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Described(status);
}

TEST(WaylandPeer, AFileSizeLimitBelowTheBufferEndsNoCapture)
{
    testing_x11::ScratchFolder folder;
    StubCompositor compositor;
    std::string why;
    const std::string socket = folder / "wayland-0";
    ASSERT_TRUE(compositor.Start(socket, StubCompositor::Kind::Shrinking, &why)) << why;
    const std::string path = folder / "shot.bmp";
    const int status = InChild(socket, [&] {
        const rlimit limit = {1024, 1024};  // the buffer is 64 x 48 x 4 bytes
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 2;
        return CaptureScreenshot(testing_x11::Wide(path).c_str(), 0, 0, 64, 48) == BitBltError ? 0
                                                                                               : 1;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Described(status);
}

}  // namespace
