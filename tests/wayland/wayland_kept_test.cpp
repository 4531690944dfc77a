// The compositor connection and pool kept between captures: what keeping them risks. Outputs
// added, moved, turned or rescaled between captures, a compositor restarted at its socket or
// another one put there, a copy given up while the compositor holds its buffer, a forked child,
// threads capturing at once, the environment's copy, and the pool given back when idle. Each
// capture runs in a child, as the compositor's user where it is a headless sway.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/environment.h"
#include "platform/linux/display/display_backend.h"
#include "platform/linux/process/environment.h"
#include "platform/linux/wayland/wayland_kept_connection_testing.h"
#include "platform/linux/x11/x11_watchdog_testing.h"
#include "tests/support/environment_reads.h"
#include "tests/support/test_compositor.h"
#include "tests/support/test_display.h"

namespace {

using linux_platform::DisplayBackend;
using linux_platform::DisplayScreen;
using linux_platform::PixelStorage;
using testing_wayland::OutputOptions;
using testing_wayland::RunInChildAsUser;
using testing_wayland::StubCompositor;
using testing_wayland::TestCompositor;

// The sockets this process holds: each descriptor's number and its socket's inode.
std::map<int, std::string> SocketDescriptors()
{
    std::map<int, std::string> sockets;
    for (const auto& [number, name] : testing_x11::DescriptorTargets(getpid()))
        if (name.rfind("socket:", 0) == 0)
            sockets[number] = name;
    return sockets;
}

// The same by inode alone: the compositor connections among them.
std::set<std::string> Sockets()
{
    std::set<std::string> sockets;
    for (const auto& socket : SocketDescriptors())
        sockets.insert(socket.second);
    return sockets;
}

// A backend opened as a display context opens it, on the environment's copy in force.
std::unique_ptr<DisplayBackend> Open(DisplayScreen* screen)
{
    const linux_platform::EnvironmentHold hold = linux_platform::HoldEnvironment();
    return linux_platform::OpenWaylandBackend(screen);
}

// The screen as a connection made now describes it, the kept one left alone.
DisplayScreen FreshScreen()
{
    linux_platform::SetWaylandKeepingForBenchmarks(false);
    DisplayScreen screen;
    Open(&screen);
    linux_platform::SetWaylandKeepingForBenchmarks(true);
    return screen;
}

// Copies the rectangle through `backend`; 0 when it holds what the compositor shows there.
int CopyMatches(DisplayBackend* backend, const TestCompositor& compositor, int left, int top,
                int right, int bottom, PixelStorage* kept = nullptr)
{
    PixelStorage pixels;
    linux_platform::CopyPath used;
    if (!backend->Copy(left, top, right - left, bottom - top,
                       linux_platform::CopyPath::SharedMemory, &pixels, &used))
        return 1;
    for (int y = top; y < bottom; ++y) {
        const uint32_t* row = reinterpret_cast<const uint32_t*>(
            pixels.bytes + static_cast<size_t>(y - top) * pixels.stride);
        for (int x = left; x < right; ++x)
            if ((row[x - left] & 0xFFFFFFu) != compositor.ExpectedPixel(x, y))
                return 2;
    }
    if (kept)
        *kept = std::move(pixels);
    return 0;
}

// The whole screen through a display backend opened now; 0 when it matches.
int CapturesTheScreen(const TestCompositor& compositor)
{
    DisplayScreen screen;
    std::unique_ptr<DisplayBackend> backend = Open(&screen);
    if (!backend || screen.width != compositor.ScreenWidth() ||
        screen.height != compositor.ScreenHeight())
        return 10;
    return CopyMatches(backend.get(), compositor, 0, 0, screen.width, screen.height);
}

// One byte each way between the test and its child, bounded: the child says it is ready for
// the next step and waits until the test has taken it.
bool Say(int fd)
{
    const char byte = 1;
    return write(fd, &byte, 1) == 1;
}

bool Hear(int fd)
{
    pollfd entry = {fd, POLLIN, 0};
    char byte = 0;
    return poll(&entry, 1, 60000) == 1 && read(fd, &byte, 1) == 1;
}

class WaylandKept : public testing::Test {
protected:
    void Start(const std::vector<OutputOptions>& outputs)
    {
        std::string why;
        ASSERT_TRUE(compositor_.Start(outputs, &why)) << why;
    }

    TestCompositor compositor_;
    int status_ = -1;
};

// One connection serves every capture in a row; its pool goes once it has gone unused for the
// idle delay, and the connection stays and serves on.
TEST_F(WaylandKept, OneConnectionServesEveryCaptureAndItsPoolGoesWhenIdle)
{
    ASSERT_NO_FATAL_FAILURE(Start({OutputOptions{}}));
    const TestCompositor& compositor = compositor_;
    const int status = RunInChildAsUser(
        [&compositor] {
            linux_platform::SetWaylandPoolIdleForTests(300);
            const std::set<std::string> before = Sockets();
            if (CapturesTheScreen(compositor) != 0)
                return 1;
            const std::set<std::string> kept = Sockets();
            if (kept.size() != before.size() + 1)
                return 2;
            for (int i = 0; i < 5; ++i)
                if (CapturesTheScreen(compositor) != 0 || Sockets() != kept)
                    return 3;
            if (linux_platform::KeptWaylandConnections() != 1 || !linux_platform::KeptWaylandPool())
                return 4;
            for (int i = 0; i < 300 && linux_platform::KeptWaylandPool(); ++i)
                usleep(10000);
            if (linux_platform::KeptWaylandPool())
                return 5;
            if (CapturesTheScreen(compositor) != 0 || Sockets() != kept)
                return 6;
            linux_platform::ReleaseKeptWaylandConnections();
            return Sockets() == before ? 0 : 7;
        },
        compositor_.ClientEnvironment());
    EXPECT_EQ(status, 0) << "(1/3/6: a capture, 2/3/6: the connections, 4: nothing kept, "
                            "5: the pool stayed, 7: the connection stayed)";
}

// Every change of an output between captures reaches the kept connection (sway 1.7 keeps a
// disabled headless output's global, so a removal is not among them): the screen it
// describes at the next capture is the one a connection made then describes, and it copies.
TEST_F(WaylandKept, AnOutputAddedMovedTurnedOrRescaledIsDescribedAgain)
{
    OutputOptions second;
    second.x = 64;
    second.screenX = 64;
    ASSERT_NO_FATAL_FAILURE(Start({OutputOptions{}, second}));
    const std::vector<std::string> changes = {
        "output HEADLESS-2 pos 0 48", "output HEADLESS-1 scale 2", "output HEADLESS-2 transform 90",
        "create_output", "output HEADLESS-1 mode 80x60"};
    int channel[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel), 0);
    const size_t steps = changes.size();
    const int child = channel[1];
    std::thread captures([&] {
        status_ = RunInChildAsUser(
            [child, steps] {
                DisplayScreen kept;
                std::unique_ptr<DisplayBackend> backend = Open(&kept);
                if (!backend)
                    return 1;
                backend.reset();
                for (size_t step = 0; step < steps; ++step) {
                    if (!Say(child) || !Hear(child))
                        return 2;
                    // The compositor applies some changes after it answers swaymsg.
                    DisplayScreen fresh = FreshScreen();
                    for (int i = 0;
                         i < 200 && fresh.width == kept.width && fresh.height == kept.height; ++i) {
                        usleep(10000);
                        fresh = FreshScreen();
                    }
                    if (fresh.width == kept.width && fresh.height == kept.height)
                        return 30 + static_cast<int>(step);
                    backend = Open(&kept);
                    if (!backend || kept.width != fresh.width || kept.height != fresh.height)
                        return 10 + static_cast<int>(step);
                    PixelStorage pixels;
                    linux_platform::CopyPath used;
                    if (!backend->Copy(0, 0, kept.width, kept.height,
                                       linux_platform::CopyPath::SharedMemory, &pixels, &used))
                        return 20 + static_cast<int>(step);
                    backend.reset();
                }
                return linux_platform::KeptWaylandConnections() == 1 ? 0 : 4;
            },
            compositor_.ClientEnvironment());
        close(child);
    });
    for (const std::string& change : changes) {
        if (!Hear(channel[0]))
            break;
        std::string why;
        EXPECT_TRUE(compositor_.Command(change, &why)) << why;
        Say(channel[0]);
    }
    captures.join();
    close(channel[0]);
    EXPECT_EQ(status_, 0) << "(3x: change x did not show, 1x: step x described another screen, "
                             "2x: step x did not copy)";
}

// A copy given up at the bound while the compositor holds the buffer it was asked to fill: the
// compositor may write into it yet, so neither the connection nor its pool serve again, and
// the next capture connects afresh once the compositor answers again.
TEST_F(WaylandKept, ACopyGivenUpLeavesItsPoolToNoLaterCapture)
{
    ASSERT_NO_FATAL_FAILURE(Start({OutputOptions{}}));
    const TestCompositor& compositor = compositor_;
    const pid_t sway = compositor_.Pid();
    const int status = RunInChildAsUser(
        [&compositor, sway] {
            if (CapturesTheScreen(compositor) != 0)
                return 1;
            const std::set<std::string> kept = Sockets();
            DisplayScreen screen;
            std::unique_ptr<DisplayBackend> backend = Open(&screen);
            if (!backend)
                return 2;
            linux_platform::SetX11WaitLimitForTests(300);
            kill(sway, SIGSTOP);
            PixelStorage pixels;
            linux_platform::CopyPath used;
            const bool copied =
                backend->Copy(0, 0, screen.width, screen.height,
                              linux_platform::CopyPath::SharedMemory, &pixels, &used);
            kill(sway, SIGCONT);
            linux_platform::SetX11WaitLimitForTests(0);
            if (copied)
                return 3;
            backend.reset();
            if (CapturesTheScreen(compositor) != 0)
                return 4;
            // The given-up connection is closed, and another kept in its place.
            const std::set<std::string> now = Sockets();
            if (now.size() != kept.size() || now == kept)
                return 5;
            return linux_platform::KeptWaylandConnections() == 1 ? 0 : 6;
        },
        compositor_.ClientEnvironment());
    kill(sway, SIGCONT);  // whatever became of the child
    EXPECT_EQ(status, 0) << "(3: the copy did not wait, 4: the next capture, 5: the same "
                            "connection served on, or both stayed)";
}

// Pixels that are the pool's memory stay as they were while a later copy of the same output
// goes on: that copy takes memory of its own.
TEST_F(WaylandKept, PixelsInThePoolAreNotWrittenByTheNextCopy)
{
    ASSERT_NO_FATAL_FAILURE(Start({OutputOptions{}}));
    const TestCompositor& compositor = compositor_;
    const int status = RunInChildAsUser(
        [&compositor] {
            DisplayScreen screen;
            std::unique_ptr<DisplayBackend> backend = Open(&screen);
            PixelStorage first, second;
            if (!backend || CopyMatches(backend.get(), compositor, 0, 0, 32, 24, &first) != 0 ||
                CopyMatches(backend.get(), compositor, 8, 8, 40, 32, &second) != 0)
                return 1;
            const uint8_t* a = first.bytes;
            const uint8_t* b = second.bytes;
            if (a < b + 24 * second.stride && b < a + 24 * first.stride)
                return 2;
            for (int y = 0; y < 24; ++y) {
                const uint32_t* row = reinterpret_cast<const uint32_t*>(a + y * first.stride);
                for (int x = 0; x < 32; ++x)
                    if ((row[x] & 0xFFFFFFu) != compositor.ExpectedPixel(x, y))
                        return 3;
            }
            return 0;
        },
        compositor_.ClientEnvironment());
    EXPECT_EQ(status, 0) << "(1: a copy, 2: both in one memory, 3: the first was written)";
}

// A child made by fork() alone has none of the parent's connection: its first capture connects
// afresh, a display context it inherited copies nothing, and the parent's connection serves on.
TEST_F(WaylandKept, AForkedChildConnectsAfresh)
{
    ASSERT_NO_FATAL_FAILURE(Start({OutputOptions{}}));
    const TestCompositor& compositor = compositor_;
    const int status = RunInChildAsUser(
        [&compositor] {
            DisplayScreen screen;
            std::unique_ptr<DisplayBackend> inherited = Open(&screen);
            if (!inherited || CopyMatches(inherited.get(), compositor, 0, 0, 8, 8) != 0)
                return 1;
            const std::set<std::string> parents = Sockets();
            const std::map<int, std::string> numbers = SocketDescriptors();
            const pid_t child = fork();
            if (child == 0) {
                for (const std::string& socket : Sockets())
                    if (parents.count(socket))
                        _exit(2);
                if (linux_platform::KeptWaylandConnections() != 0)
                    _exit(4);
                // The parent's socket numbers taken by a socket of the child's own, which the
                // inherited context must not write to.
                int mine[2];
                if (socketpair(AF_UNIX, SOCK_STREAM, 0, mine) != 0)
                    _exit(5);
                for (const auto& socket : numbers)
                    if (fcntl(socket.first, F_GETFD) < 0)
                        dup2(mine[0], socket.first);
                if (CopyMatches(inherited.get(), compositor, 0, 0, 8, 8) != 1)
                    _exit(3);
                pollfd written = {mine[1], POLLIN, 0};
                if (poll(&written, 1, 100) != 0)
                    _exit(3);
                if (CapturesTheScreen(compositor) != 0 ||
                    linux_platform::KeptWaylandConnections() != 1)
                    _exit(4);
                _exit(0);
            }
            int childStatus = -1;
            if (child < 0 || waitpid(child, &childStatus, 0) != child)
                return 5;
            if (!WIFEXITED(childStatus) || WEXITSTATUS(childStatus) != 0)
                return WIFEXITED(childStatus) ? WEXITSTATUS(childStatus) : 6;
            inherited.reset();
            return CapturesTheScreen(compositor) == 0 && Sockets() == parents ? 0 : 7;
        },
        compositor_.ClientEnvironment());
    EXPECT_EQ(status, 0)
        << "(2: the child holds the parent's socket, 3: its inherited context "
           "copied or wrote, 4: the parent's kept or its own capture, 7: the parent's after it)";
}

// Threads capturing at once each get the screen; one that finds the kept connection busy
// makes its own and closes it, so the kept one is all that is left afterwards.
TEST_F(WaylandKept, ThreadsCapturingAtOnceLeaveOneConnection)
{
    ASSERT_NO_FATAL_FAILURE(Start({OutputOptions{}}));
    const TestCompositor& compositor = compositor_;
    const int status = RunInChildAsUser(
        [&compositor] {
            const std::set<std::string> before = Sockets();
            {
                // A context open on the kept connection, and another one opened meanwhile.
                DisplayScreen screen;
                std::unique_ptr<DisplayBackend> first = Open(&screen);
                const size_t kept = Sockets().size();
                std::unique_ptr<DisplayBackend> second = Open(&screen);
                if (!first || !second || Sockets().size() != kept + 1)
                    return 4;
                if (CopyMatches(first.get(), compositor, 0, 0, 8, 8) != 0 ||
                    CopyMatches(second.get(), compositor, 0, 0, 8, 8) != 0)
                    return 5;
            }
            std::atomic<int> failed{0};
            std::vector<std::thread> threads;
            for (int t = 0; t < 4; ++t)
                threads.emplace_back([&] {
                    for (int i = 0; i < 10; ++i)
                        if (CapturesTheScreen(compositor) != 0)
                            failed.fetch_add(1);
                });
            for (std::thread& thread : threads)
                thread.join();
            if (failed.load() != 0)
                return 1;
            if (linux_platform::KeptWaylandConnections() != 1 ||
                Sockets().size() != before.size() + 1)
                return 2;
            return CapturesTheScreen(compositor) == 0 ? 0 : 3;
        },
        compositor_.ClientEnvironment());
    EXPECT_EQ(status, 0) << "(1: a capture, 2: the connections left, 3: a capture after, 4: "
                            "the busy connection shared, 5: a copy of the two)";
}

// The kept connection is of the compositor that the environment's copy names: a capture reads
// no variable but from its copy, and one whose copy names another compositor captures that one.
TEST_F(WaylandKept, TheCopyOfTheEnvironmentNamesTheCompositor)
{
    ASSERT_NO_FATAL_FAILURE(Start({OutputOptions{}}));
    TestCompositor other;
    OutputOptions larger;
    larger.width = 80;
    larger.height = 60;
    std::string why;
    ASSERT_TRUE(other.Start({larger}, &why)) << why;
    const TestCompositor& compositor = compositor_;
    const TestCompositor& second = other;
    const std::string otherPath = other.SocketPath();
    const int status = RunInChildAsUser(
        [&compositor, &second, otherPath] {
            if (CapturesTheScreen(compositor) != 0)
                return 1;
            std::set<std::string> read;
            {
                const testing_x11::EnvironmentReads reads;
                TakeEnvironmentForCapture();
                // Changed after the copy was taken: not seen by this capture.
                setenv("WAYLAND_DISPLAY", otherPath.c_str(), 1);
                if (CapturesTheScreen(compositor) != 0)
                    return 2;
                read = reads.Names();
            }
            read.erase("WAYLAND_DEBUG");
            if (!read.empty())
                return 3;
            TakeEnvironmentForCapture();
            return CapturesTheScreen(second) == 0 ? 0 : 4;
        },
        compositor_.ClientEnvironment());
    EXPECT_EQ(status, 0) << "(1/2: a capture of the first, 3: other reads, 4: of the second)";
}

// A stand-in compositor restarted at the same socket path, and another one put at the path
// while the first still runs: neither is served by the connection kept from before.
TEST(WaylandKeptPeer, ACompositorRestartedOrReplacedAtItsSocketIsConnectedAfresh)
{
    testing_x11::ScratchFolder folder;
    const std::string socket = folder / "wayland-0";
    const pid_t child = fork();
    if (child == 0) {
        setenv("WAYLAND_DISPLAY", socket.c_str(), 1);
        unsetenv("WAYLAND_SOCKET");
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        const auto copies = [] {
            DisplayScreen screen;
            std::unique_ptr<DisplayBackend> backend = Open(&screen);
            PixelStorage pixels;
            linux_platform::CopyPath used;
            return backend && backend->Copy(0, 0, 8, 8, linux_platform::CopyPath::SharedMemory,
                                            &pixels, &used);
        };
        std::string why;
        std::unique_ptr<StubCompositor> first(new StubCompositor);
        if (!first->Start(socket, StubCompositor::Kind::Shrinking, &why) || !copies())
            _exit(1);
        first.reset();
        unlink(socket.c_str());
        StubCompositor restarted;
        if (!restarted.Start(socket, StubCompositor::Kind::Shrinking, &why) || !copies())
            _exit(2);
        // The running one's socket file is moved aside, and one without screencopy takes its
        // name: a capture finds no screencopy there.
        if (rename(socket.c_str(), (socket + "-moved").c_str()) != 0)
            _exit(3);
        StubCompositor replacing;
        if (!replacing.Start(socket, StubCompositor::Kind::Bare, &why))
            _exit(3);
        _exit(copies() ? 4 : 0);
    }
    int status = -1;
    ASSERT_GT(child, 0);
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "(1: the first, 2: after the restart, 4: the replaced "
                                         "compositor served)";
}

}  // namespace
