// A compositor that misbehaves with what a capture hands it. The buffer's memory file cut to
// nothing before the frame is ready would end the pixel read with SIGBUS: the capture must
// live and write the compositor's picture. And under a file size limit below the buffer,
// sizing its memory file would raise SIGXFSZ. Each capture runs in a child, so that a fault
// shows as its status. And the connection's socket: closed once when the library fails it,
// and never kept by a child forked while it is being connected.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-client.h>

#include <set>
#include <string>
#include <vector>

#include "capture/capture_screenshot.h"
#include "platform/environment.h"
#include "platform/win32.h"
#include "test_compositor.h"
#include "tests/platform_linux/environment_reads.h"
#include "tests/platform_linux/test_display.h"

extern char** environ;

// The library's connect, through a stand-in that can fail it or fork at that moment.
enum class AtConnect { Pass, Fail, Fork };
AtConnect atConnect = AtConnect::Pass;
int failedSocket = -1;  // Fail: the number another descriptor took once the library closed it
int forkedStatus = -1;  // Fork: the child's status, 0 when it did not hold the socket

extern "C" wl_display* wl_display_connect_to_fd(int fd)
{
    using Connect = wl_display* (*)(int);
    static const Connect real =
        reinterpret_cast<Connect>(dlsym(RTLD_NEXT, "wl_display_connect_to_fd"));
    const AtConnect now = atConnect;
    atConnect = AtConnect::Pass;
    if (now == AtConnect::Fail) {
        // What the library does when it fails; then another thread's descriptor takes the number.
        close(fd);
        const int other = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (other != fd) {
            dup2(other, fd);
            close(other);
        }
        failedSocket = fd;
        return nullptr;
    }
    if (now == AtConnect::Fork) {
        struct stat socket;
        fstat(fd, &socket);
        const pid_t child = fork();
        if (child == 0) {
            struct stat held;
            _exit(fstat(fd, &held) == 0 && held.st_ino == socket.st_ino ? 1 : 0);
        }
        if (child > 0)
            waitpid(child, &forkedStatus, 0);
    }
    return real(fd);
}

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

// A connection the library refuses: it has closed the socket, and a descriptor that took the
// number meanwhile is left alone. One forked while the socket is being connected holds none
// of it.
TEST(WaylandPeer, TheSocketIsClosedOnceAndNeverForked)
{
    testing_x11::ScratchFolder folder;
    StubCompositor compositor;
    std::string why;
    const std::string socket = folder / "wayland-0";
    ASSERT_TRUE(compositor.Start(socket, StubCompositor::Kind::Bare, &why)) << why;
    const int failed = InChild(socket, [] {
        atConnect = AtConnect::Fail;
        if (CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr) || failedSocket < 0)
            return 2;
        return fcntl(failedSocket, F_GETFD) >= 0 ? 0 : 1;
    });
    EXPECT_TRUE(WIFEXITED(failed) && WEXITSTATUS(failed) == 0)
        << Described(failed) << " (1: the other descriptor was closed)";
    const int forked = InChild(socket, [] {
        atConnect = AtConnect::Fork;
        HDC display = CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr);
        if (display)
            DeleteDC(display);
        return forkedStatus < 0 ? 2 : WIFEXITED(forkedStatus) ? WEXITSTATUS(forkedStatus) : 3;
    });
    EXPECT_TRUE(WIFEXITED(forked) && WEXITSTATUS(forked) == 0)
        << Described(forked) << " (1: the forked child held the socket)";
}

// Whether the environment has the variable, looked up without getenv.
bool InEnvironment(const char* name)
{
    const size_t length = strlen(name);
    for (char** entry = environ; *entry; ++entry)
        if (strncmp(*entry, name, length) == 0 && (*entry)[length] == '=')
            return true;
    return false;
}

// A descriptor that WAYLAND_SOCKET hands over is taken with the copy of the environment: the
// variable is gone from the environment at once, as the compositor's library would unset it
// as it connects, but while the caller still holds its lock. It serves that capture alone,
// which reads no variable but from its copy; the library reads WAYLAND_DEBUG as it sets up
// the connection, which nothing can hand it instead.
TEST(WaylandPeer, AHandedSocketServesOneCaptureAndLeavesTheEnvironment)
{
    testing_x11::ScratchFolder folder;
    StubCompositor compositor;
    std::string why;
    const std::string socket = folder / "wayland-0";
    ASSERT_TRUE(compositor.Start(socket, StubCompositor::Kind::Shrinking, &why)) << why;
    const std::string path = folder / "shot.bmp";
    const int status = InChild(socket, [&] {
        unsetenv("WAYLAND_DISPLAY");
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
        const int handed = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (handed < 0 || connect(handed, reinterpret_cast<sockaddr*>(&address), sizeof address))
            return 2;
        setenv("WAYLAND_SOCKET", std::to_string(handed).c_str(), 1);
        std::set<std::string> read;
        {
            const testing_x11::EnvironmentReads reads;
            TakeEnvironmentForCapture();
            if (InEnvironment("WAYLAND_SOCKET"))
                return 3;
            if (CaptureScreenshot(testing_x11::Wide(path).c_str(), 0, 0, 8, 8) !=
                OpenClipboardError)
                return 4;
            read = reads.Names();
        }
        const std::vector<uint8_t> expected = Expected(0, 0, 8, 8);
        const std::vector<uint8_t> file = testing_x11::ReadFileBytes(path);
        if (file.size() != 54 + expected.size() ||
            !std::equal(expected.begin(), expected.end(), file.begin() + 54))
            return 5;
        read.erase("WAYLAND_DEBUG");
        if (!read.empty())
            return 6;
        // Closed with the capture's connection; the next capture has no compositor named.
        if (fcntl(handed, F_GETFD) >= 0)
            return 7;
        return CaptureScreenshot(testing_x11::Wide(path).c_str(), 0, 0, 8, 8) == CreateDCError ? 0
                                                                                               : 8;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Described(status);
}

}  // namespace
