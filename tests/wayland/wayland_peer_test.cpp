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

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "capture/capture_screenshot.h"
#include "platform/environment.h"
#include "platform/win32.h"
#include "tests/support/environment_reads.h"
#include "tests/support/test_compositor.h"
#include "tests/support/test_display.h"

extern char** environ;

// The library's connect, through a stand-in that can fail it or fork at that moment.
// Atomic: the stand-in serves every test of the program, some with threads connecting at once.
enum class AtConnect { Pass, Fail, Fork };
std::atomic<AtConnect> atConnect{AtConnect::Pass};
int failedSocket = -1;  // Fail: the number another descriptor took once the library closed it
int forkedStatus = -1;  // Fork: the child's status, 0 when it did not hold the socket

extern "C" wl_display* wl_display_connect_to_fd(int fd)
{
    using Connect = wl_display* (*)(int);
    static const Connect real =
        reinterpret_cast<Connect>(dlsym(RTLD_NEXT, "wl_display_connect_to_fd"));
    const AtConnect now = atConnect.exchange(AtConnect::Pass);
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

// A child's status: exited with 0, or how it ended otherwise, and what its exit code means.
::testing::AssertionResult ExitedCleanly(int status, const char* codes = "")
{
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                   : "exit " + std::to_string(WEXITSTATUS(status)))
           << " " << codes;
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

// A stand-in compositor of the test's own; the captures run in children pointed at it.
class WaylandPeer : public testing::Test {
protected:
    void Start(StubCompositor::Kind kind)
    {
        std::string why;
        ASSERT_TRUE(compositor_.Start(socket_, kind, &why)) << why;
    }

    // `body` in a child pointed at the compositor (and at no X display, so no clipboard: the
    // file is complete before that step fails); its exit status.
    template <typename Body>
    int InChild(Body body) const
    {
        const pid_t child = fork();
        if (child == 0) {
            setenv("WAYLAND_DISPLAY", socket_.c_str(), 1);
            unsetenv("WAYLAND_SOCKET");
            unsetenv("DISPLAY");
            _exit(body());
        }
        int status = -1;
        if (child < 0 || waitpid(child, &status, 0) != child)
            return -1;
        return status;
    }

    CaptureScreenshotError Capture(int left, int top, int right, int bottom) const
    {
        return CaptureScreenshot(testing_x11::Wide(path_).c_str(), left, top, right, bottom);
    }

    // Whether the capture's file holds the rectangle of the stub's one output.
    bool HoldsThePicture(int left, int top, int right, int bottom) const
    {
        std::vector<uint8_t> expected;
        for (int y = bottom - 1; y >= top; --y)
            for (int x = left; x < right; ++x) {
                const uint32_t rgb = testing_wayland::PatternPixel(0, x, y);
                expected.insert(expected.end(),
                                {static_cast<uint8_t>(rgb), static_cast<uint8_t>(rgb >> 8),
                                 static_cast<uint8_t>(rgb >> 16), 0});
            }
        const std::vector<uint8_t> file = testing_x11::ReadFileBytes(path_);
        return file.size() == 54 + expected.size() &&
               std::equal(expected.begin(), expected.end(), file.begin() + 54);
    }

    testing_x11::ScratchFolder folder_;
    const std::string socket_ = folder_ / "wayland-0";
    const std::string path_ = folder_ / "shot.bmp";
    StubCompositor compositor_;
};

TEST_F(WaylandPeer, ACompositorThatShrinksTheBufferEndsNoCapture)
{
    ASSERT_NO_FATAL_FAILURE(Start(StubCompositor::Kind::Shrinking));
    struct Case {
        int left, top, right, bottom;
    };
    const Case cases[] = {{0, 0, StubCompositor::kShrinkingWidth, StubCompositor::kShrinkingHeight},
                          {5, 7, 30, 21}};
    const int status = InChild([&] {
        for (int i = 0; i < 2; ++i) {
            const Case& c = cases[i];
            if (Capture(c.left, c.top, c.right, c.bottom) != OpenClipboardError)
                return 10 + i;
            if (!HoldsThePicture(c.left, c.top, c.right, c.bottom))
                return 20 + i;
        }
        return 0;
    });
    EXPECT_TRUE(ExitedCleanly(status, "(1x: case x's code, 2x: its file)"));
}

TEST_F(WaylandPeer, AFileSizeLimitBelowTheBufferEndsNoCapture)
{
    ASSERT_NO_FATAL_FAILURE(Start(StubCompositor::Kind::Shrinking));
    const int status = InChild([&] {
        const rlimit limit = {1024, 1024};  // the buffer is 64 x 48 x 4 bytes
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 2;
        return Capture(0, 0, 64, 48) == BitBltError ? 0 : 1;
    });
    EXPECT_TRUE(ExitedCleanly(status));
}

// A connection the library refuses: it has closed the socket, and a descriptor that took the
// number meanwhile is left alone. One forked while the socket is being connected holds none
// of it.
TEST_F(WaylandPeer, TheSocketIsClosedOnceAndNeverForked)
{
    ASSERT_NO_FATAL_FAILURE(Start(StubCompositor::Kind::Bare));
    const int failed = InChild([] {
        atConnect = AtConnect::Fail;
        if (CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr) || failedSocket < 0)
            return 2;
        return fcntl(failedSocket, F_GETFD) >= 0 ? 0 : 1;
    });
    EXPECT_TRUE(ExitedCleanly(failed, "(1: the other descriptor was closed)"));
    const int forked = InChild([] {
        atConnect = AtConnect::Fork;
        HDC display = CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr);
        if (display)
            DeleteDC(display);
        return forkedStatus < 0 ? 2 : WIFEXITED(forkedStatus) ? WEXITSTATUS(forkedStatus) : 3;
    });
    EXPECT_TRUE(ExitedCleanly(forked, "(1: the forked child held the socket)"));
}

// A descriptor that WAYLAND_SOCKET hands over is taken with the copy of the environment: the
// variable is gone from the environment at once, as the compositor's library would unset it
// as it connects, but while the caller still holds its lock. It serves that capture alone,
// which reads no variable but from its copy; the library reads WAYLAND_DEBUG as it sets up
// the connection, which nothing can hand it instead.
TEST_F(WaylandPeer, AHandedSocketServesOneCaptureAndLeavesTheEnvironment)
{
    ASSERT_NO_FATAL_FAILURE(Start(StubCompositor::Kind::Shrinking));
    const int status = InChild([&] {
        unsetenv("WAYLAND_DISPLAY");
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_.c_str());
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
            if (Capture(0, 0, 8, 8) != OpenClipboardError)
                return 4;
            read = reads.Names();
        }
        if (!HoldsThePicture(0, 0, 8, 8))
            return 5;
        read.erase("WAYLAND_DEBUG");
        if (!read.empty())
            return 6;
        // Closed with the capture's connection; the next capture has no compositor named.
        if (fcntl(handed, F_GETFD) >= 0)
            return 7;
        return Capture(0, 0, 8, 8) == CreateDCError ? 0 : 8;
    });
    EXPECT_TRUE(ExitedCleanly(status,
                              "(3: still set, 4/5: the capture, 6: other reads, 7: "
                              "still open, 8: a second capture)"));
}

}  // namespace
