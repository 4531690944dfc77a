// The X connection and the shared segment kept between captures: what keeping them risks. A
// server restarted on the same number, a forked child, DISPLAY changed between calls, threads
// capturing while the server goes away, and what is left once the captures are over.
#include <gtest/gtest.h>

#include <dirent.h>
#include <limits.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_screenshot.h"
#include "platform/linux/display/display_backend.h"
#include "platform/linux/x11/x11_kept_connection.h"
#include "platform/linux/x11/x11_kept_connection_testing.h"
#include "platform/linux/x11/x11_watchdog_testing.h"
#include "tests/support/fake_x_server.h"
#include "tests/support/test_display.h"

namespace {

using testing_x11::PrivateServer;
using testing_x11::ServerFormat;
using testing_x11::ServerOptions;
using testing_x11::Wide;

// The clipboard steps come after the file is complete; the file is what these tests look at.
bool FileWritten(CaptureScreenshotError result)
{
    return result == NoError || result >= OpenClipboardError;
}

// Whether the file at `path` is a capture of the whole of the server's picture.
bool HoldsTheScreen(const std::string& path, const ServerFormat& format)
{
    const std::vector<uint8_t> file = testing_x11::ReadFileBytes(path);
    const std::vector<uint8_t> expected =
        testing_x11::ExpectedPixels(format, 0, 0, format.width, format.height);
    return file.size() == 54 + expected.size() &&
           std::equal(expected.begin(), expected.end(), file.begin() + 54);
}

// The whole screen into `path`: the file holds it.
::testing::AssertionResult CapturesTheScreen(const std::string& path, const ServerFormat& format)
{
    const CaptureScreenshotError result =
        CaptureScreenshot(Wide(path).c_str(), 0, 0, format.width, format.height);
    if (!FileWritten(result))
        return ::testing::AssertionFailure() << "result " << result;
    if (!HoldsTheScreen(path, format))
        return ::testing::AssertionFailure() << "the file does not hold the screen";
    return ::testing::AssertionSuccess();
}

// The kernel's names of the process's descriptors ("socket:[inode]", "/dev/null", ...).
std::multiset<std::string> Descriptors()
{
    std::multiset<std::string> names;
    for (const auto& [number, name] : testing_x11::DescriptorTargets(getpid()))
        if (name.rfind("/proc/", 0) != 0)
            names.insert(name);
    return names;
}

// What `after` holds that `before` does not.
std::vector<std::string> Added(const std::multiset<std::string>& before,
                               const std::multiset<std::string>& after)
{
    std::vector<std::string> added;
    std::multiset<std::string> left = before;
    for (const std::string& name : after) {
        const auto found = left.find(name);
        if (found == left.end())
            added.push_back(name);
        else
            left.erase(found);
    }
    return added;
}

// Mappings of capture segments in the process.
int Segments(const std::string& pid = "self")
{
    std::ifstream maps("/proc/" + pid + "/maps");
    int count = 0;
    for (std::string line; std::getline(maps, line);)
        count += line.find("memfd:screen capture") != std::string::npos;
    return count;
}

// The threads of the process.
int Threads()
{
    int count = 0;
    DIR* entries = opendir("/proc/self/task");
    while (const dirent* entry = entries ? readdir(entries) : nullptr)
        count += entry->d_name[0] != '.';
    if (entries)
        closedir(entries);
    return count;
}

void Sleep(int milliseconds)
{
    const timespec pause = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
}

// The display's number from its name, ":N".
int NumberOf(const PrivateServer& server)
{
    return std::stoi(server.Name().substr(1));
}

// A painted server on a number far above those that servers taking the first free one get,
// and spread by the process, so that no other server on the machine (another test's that
// restarts its own) takes it while this one is restarted.
bool StartOnHighNumber(PrivateServer* server, ServerOptions options, ServerFormat* format,
                       std::string* why)
{
    const int base = 1000 + static_cast<int>(getpid() % 4000) * 11;
    for (int i = 0; i < 20; ++i) {
        options.number = base + i * 7;
        if (testing_x11::StartPaintedServer(server, options, format, why))
            return true;
    }
    return false;
}

// A painted server on the number of one that has just gone (options.number). What the old
// one left (its socket, held on by a program it started; its lock file) can outlast it a
// little, so a start refused is tried again for a few seconds.
bool RestartOnItsNumber(PrivateServer* server, const ServerOptions& options, ServerFormat* format,
                        std::string* why)
{
    for (int tries = 0; tries < 20; ++tries) {
        if (testing_x11::StartPaintedServer(server, options, format, why))
            return true;
        Sleep(250);
    }
    return false;
}

class KeptConnection : public testing::Test {
protected:
    // What earlier tests of the process kept is not this test's.
    void SetUp() override { linux_platform::ReleaseKeptX11Connections(); }

    void TearDown() override
    {
        linux_platform::SetX11SegmentIdleForTests(0);
        linux_platform::SetX11WaitLimitForTests(0);
    }

    testing_x11::ScratchFolder folder_;
};

// The server ends, by itself or killed, and another starts on the same number with another
// screen size: the next capture reaches the new server and captures its whole screen.
TEST_F(KeptConnection, ACaptureAfterTheServerRestartedOnItsNumberSucceeds)
{
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed" : "stopped");
        PrivateServer first;
        ServerFormat format;
        std::string why;
        ASSERT_TRUE(StartOnHighNumber(&first, ServerOptions(), &format, &why)) << why;
        const std::string path = folder_ / "shot.bmp";
        // Twice: the second copy goes through the kept segment.
        ASSERT_TRUE(CapturesTheScreen(path, format));
        ASSERT_TRUE(CapturesTheScreen(path, format));

        ServerOptions again;
        again.number = NumberOf(first);
        again.width = 80;
        again.height = 60;
        if (killed)
            first.Kill();
        else
            first.Stop();
        PrivateServer second;
        ASSERT_TRUE(RestartOnItsNumber(&second, again, &format, &why)) << why;
        EXPECT_TRUE(CapturesTheScreen(path, format));
        EXPECT_TRUE(CapturesTheScreen(path, format));
        EXPECT_EQ(1, linux_platform::KeptX11Connections());
    }
}

// The child captures on a connection of its own, with none of the parent's descriptors or
// its segment; a display context the child inherited fails there rather than speak on the
// parent's connection. The parent's connection is the same one afterwards, and works.
TEST_F(KeptConnection, AForkedChildCapturesOnItsOwnConnection)
{
    PrivateServer server;
    ServerFormat format;
    std::string why;
    ASSERT_TRUE(testing_x11::StartPaintedServer(&server, ServerOptions(), &format, &why)) << why;
    const std::string path = folder_ / "parent.bmp";
    const std::multiset<std::string> before = Descriptors();
    ASSERT_TRUE(CapturesTheScreen(path, format));
    ASSERT_TRUE(CapturesTheScreen(path, format));
    const std::vector<std::string> kept = Added(before, Descriptors());
    ASSERT_EQ(1u, kept.size());
    ASSERT_EQ(1, Segments());

    HDC inherited = CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, inherited);
    const std::string childPath = folder_ / "child.bmp";
    const pid_t child = fork();
    if (child == 0) {
        // Exit codes: which check failed first.
        if (Descriptors().count(kept[0]) != 0)
            _exit(10);
        if (Segments() != 0)
            _exit(11);
        HDC memory = CreateCompatibleDC(inherited);
        HBITMAP bitmap = CreateCompatibleBitmap(inherited, 4, 4);
        HGDIOBJ stock = SelectObject(memory, bitmap);
        const bool copied = BitBlt(memory, 0, 0, 4, 4, inherited, 0, 0, SRCCOPY);
        SelectObject(memory, stock);
        DeleteObject(bitmap);
        DeleteDC(memory);
        DeleteDC(inherited);
        if (copied)
            _exit(12);
        for (int i = 0; i < 3; ++i)
            if (!CapturesTheScreen(childPath, format))
                _exit(13);
        if (linux_platform::KeptX11Connections() != 1 || Segments() != 1)
            _exit(14);
        _exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_TRUE(DeleteDC(inherited));

    EXPECT_TRUE(CapturesTheScreen(path, format));
    EXPECT_EQ(kept, Added(before, Descriptors()));
    EXPECT_EQ(1, Segments());
}

// A server frozen between captures costs the next one bound, as in a fresh process: the check
// that the kept connection still answers and the connection made afresh after it share the
// call's deadline, rather than wait out one each.
TEST_F(KeptConnection, AFrozenServerCostsOneBoundOnAKeptConnection)
{
    constexpr int kLimitMs = 1500;
    linux_platform::SetX11WaitLimitForTests(kLimitMs);
    PrivateServer server;
    ServerFormat format;
    std::string why;
    ASSERT_TRUE(testing_x11::StartPaintedServer(&server, ServerOptions(), &format, &why)) << why;
    const std::string path = folder_ / "shot.bmp";
    ASSERT_TRUE(CapturesTheScreen(path, format));
    ASSERT_TRUE(CapturesTheScreen(path, format));
    ASSERT_EQ(1, linux_platform::KeptX11Connections());

    kill(server.Pid(), SIGSTOP);
    linux_platform::DisplayScreen screen;
    timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    std::unique_ptr<linux_platform::DisplayBackend> connection =
        linux_platform::OpenX11Backend(&screen, server.Name().c_str());
    clock_gettime(CLOCK_MONOTONIC, &end);
    kill(server.Pid(), SIGCONT);
    const double tookMs = (end.tv_sec - start.tv_sec) * 1e3 + (end.tv_nsec - start.tv_nsec) / 1e6;
    EXPECT_EQ(nullptr, connection);
    connection.reset();
    // Two bounds would be 2 * kLimitMs; the margin is for a busy machine.
    EXPECT_LT(tookMs, kLimitMs * 1.5);
    EXPECT_TRUE(CapturesTheScreen(path, format));
}

// A server that cuts the segment's memory file to nothing before it answers a shared-memory
// image request (any local user can serve a display number nobody has taken) would leave the
// pixel read faulting on pages that are gone. The capture must live and write the server's
// picture, in a child so that a fault shows as its status.
TEST_F(KeptConnection, AServerThatShrinksTheSegmentEndsNoCapture)
{
    using testing_x11::ShrinkingXServer;
    ShrinkingXServer server;
    ASSERT_TRUE(server.Start());
    setenv("DISPLAY", server.Name(), 1);
    std::vector<uint8_t> expected;
    for (int y = ShrinkingXServer::kHeight - 1; y >= 0; --y)
        for (int x = 0; x < ShrinkingXServer::kWidth; ++x) {
            const uint32_t rgb = ShrinkingXServer::Pixel(x, y);
            expected.insert(expected.end(),
                            {static_cast<uint8_t>(rgb), static_cast<uint8_t>(rgb >> 8),
                             static_cast<uint8_t>(rgb >> 16), 0});
        }
    const std::string path = folder_ / "shot.bmp";
    const pid_t child = fork();
    if (child == 0) {
        // Exit codes: which capture failed, and how.
        for (int i = 0; i < 3; ++i) {
            if (!FileWritten(CaptureScreenshot(Wide(path).c_str(), 0, 0, ShrinkingXServer::kWidth,
                                               ShrinkingXServer::kHeight)))
                _exit(10 + i);
            const std::vector<uint8_t> file = testing_x11::ReadFileBytes(path);
            if (file.size() != 54 + expected.size() ||
                !std::equal(expected.begin(), expected.end(), file.begin() + 54))
                _exit(20 + i);
        }
        _exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                : "exit " + std::to_string(WEXITSTATUS(status)));
    EXPECT_EQ(0, server.Shrunk());
    EXPECT_GE(server.Refused(), 1) << "no capture went through the segment";
}

// Captures follow DISPLAY from call to call, to and fro between two servers.
TEST_F(KeptConnection, DisplayChangedBetweenCallsIsHonoured)
{
    PrivateServer small, large;
    ServerFormat smallFormat, largeFormat;
    ServerOptions options;
    std::string why;
    ASSERT_TRUE(testing_x11::StartPaintedServer(&small, options, &smallFormat, &why)) << why;
    options.width = 96;
    options.height = 72;
    ASSERT_TRUE(testing_x11::StartPaintedServer(&large, options, &largeFormat, &why)) << why;
    const std::string path = folder_ / "shot.bmp";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        setenv("DISPLAY", small.Name().c_str(), 1);
        EXPECT_TRUE(CapturesTheScreen(path, smallFormat));
        setenv("DISPLAY", large.Name().c_str(), 1);
        EXPECT_TRUE(CapturesTheScreen(path, largeFormat));
    }
    EXPECT_EQ(2, linux_platform::KeptX11Connections());
    unsetenv("DISPLAY");
    EXPECT_EQ(CreateDCError, CaptureScreenshot(Wide(path).c_str(), 0, 0, 4, 4));
}

// Threads capture in a loop while the server is frozen (each exchange then ends at the
// watchdog's bound), killed, and started again on its number: no capture hangs or crashes,
// and every thread captures the new server's screen once it is there.
TEST_F(KeptConnection, ThreadsCaptureWhileTheServerGoesAwayAndComesBack)
{
    linux_platform::SetX11WaitLimitForTests(300);
    PrivateServer server;
    ServerFormat format;
    std::string why;
    ASSERT_TRUE(StartOnHighNumber(&server, ServerOptions(), &format, &why)) << why;
    ServerOptions again;
    again.number = NumberOf(server);
    again.width = 72;
    again.height = 40;

    constexpr int kThreads = 4;
    std::atomic<bool> stop{false};
    std::atomic<int> phase{0};  // 0 first server, 1 frozen or gone, 2 the new server
    std::atomic<const ServerFormat*> current{&format};
    std::atomic<int> failed[kThreads] = {};
    std::atomic<int> capturedNew[kThreads] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            const std::string path = folder_ / ("thread" + std::to_string(i) + ".bmp");
            while (!stop.load()) {
                const int seen = phase.load();
                const ServerFormat* screen = current.load();
                const CaptureScreenshotError result =
                    CaptureScreenshot(Wide(path).c_str(), 0, 0, screen->width, screen->height);
                if (!FileWritten(result)) {
                    failed[i].fetch_add(1);
                } else if (seen == 2 && phase.load() == 2 && HoldsTheScreen(path, *screen)) {
                    capturedNew[i].fetch_add(1);
                }
            }
        });
    }
    Sleep(200);
    kill(server.Pid(), SIGSTOP);
    phase.store(1);
    Sleep(700);
    server.Kill();
    ServerFormat newFormat;
    const bool restarted = RestartOnItsNumber(&server, again, &newFormat, &why);
    if (restarted) {
        current.store(&newFormat);
        phase.store(2);
    }
    for (int waited = 0; restarted && waited < 10000; waited += 50) {
        bool all = true;
        for (const auto& count : capturedNew)
            all = all && count.load() > 0;
        if (all)
            break;
        Sleep(50);
    }
    stop.store(true);
    for (std::thread& thread : threads)
        thread.join();
    ASSERT_TRUE(restarted) << why;
    int failures = 0;
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_GT(capturedNew[i].load(), 0) << "thread " << i << " never captured the new screen";
        failures += failed[i].load();
    }
    // The frozen and the missing server failed some captures; that is what was tried.
    EXPECT_GT(failures, 0);
}

// Whether `pixels`, a copy of the whole screen, hold the painted pattern.
bool HoldsThePattern(const linux_platform::DisplayScreen& screen,
                     const linux_platform::PixelStorage& pixels, const ServerFormat& format)
{
    std::vector<uint8_t> read(static_cast<size_t>(screen.width) * screen.height * 4);
    linux_platform::ConvertRows(screen.format, pixels.bytes + (screen.height - 1) * pixels.stride,
                                -static_cast<ptrdiff_t>(pixels.stride), screen.width, screen.height,
                                read.data());
    return read == testing_x11::ExpectedPixels(format, 0, 0, format.width, format.height);
}

// Copies of the whole screen of `name` through the X11 backend, as a display context makes
// them, until `stop`; false at the first that fails or differs from the painted pattern.
bool CopyUntil(const std::string& name, const ServerFormat& format, const std::atomic<bool>& stop,
               int* copies)
{
    using namespace linux_platform;
    while (!stop.load()) {
        DisplayScreen screen;
        std::unique_ptr<DisplayBackend> connection = OpenX11Backend(&screen, name.c_str());
        if (!connection)
            return false;
        PixelStorage pixels;
        CopyPath used = CopyPath::Reply;
        const bool copied = connection->Copy(0, 0, screen.width, screen.height,
                                             connection->DefaultPath(), &pixels, &used) &&
                            HoldsThePattern(screen, pixels, format);
        pixels.Reset();
        connection.reset();
        if (!copied)
            return false;
        ++*copies;
    }
    return true;
}

// Display contexts open at once on one display, as threads capturing at once hold them, share
// its one kept connection, and each copy that is under way while the others are has a segment
// of its own, up to four: a copy that found the one segment lent would take the plain request,
// through the socket, and a context that found the connection in use a connection of its own.
// Past four, a copy takes the plain request. Once the copies are over, the segments go after
// their idle delay and the connection stays.
TEST_F(KeptConnection, CopiesAtOnceEachHaveASegmentOnTheOneConnection)
{
    using namespace linux_platform;
    PrivateServer server;
    ServerFormat format;
    std::string why;
    ASSERT_TRUE(testing_x11::StartPaintedServer(&server, ServerOptions(), &format, &why)) << why;
    SetX11SegmentIdleForTests(200);
    const std::multiset<std::string> before = Descriptors();
    // The connection's first copy goes by request, whatever follows.
    ASSERT_TRUE(CapturesTheScreen(folder_ / "first.bmp", format));

    constexpr int kAtOnce = 5;
    std::unique_ptr<DisplayBackend> connections[kAtOnce];
    PixelStorage copies[kAtOnce];
    CopyPath used[kAtOnce] = {};
    for (int i = 0; i < kAtOnce; ++i) {
        SCOPED_TRACE("copy " + std::to_string(i));
        DisplayScreen screen;
        connections[i] = OpenX11Backend(&screen, nullptr);
        ASSERT_NE(nullptr, connections[i]);
        used[i] = CopyPath::Either;
        ASSERT_TRUE(connections[i]->Copy(0, 0, screen.width, screen.height,
                                         connections[i]->DefaultPath(), &copies[i], &used[i]));
        EXPECT_TRUE(HoldsThePattern(screen, copies[i], format));
    }
    const std::vector<std::string> added = Added(before, Descriptors());
    EXPECT_EQ(1u, added.size());
    EXPECT_EQ(4, Segments());
    for (int i = 0; i < kAtOnce; ++i) {
        EXPECT_EQ(i < 4 ? CopyPath::SharedMemory : CopyPath::Reply, used[i]) << "copy " << i;
        copies[i].Reset();
        connections[i].reset();
    }
    EXPECT_EQ(1, KeptX11Connections());

    for (int waited = 0; Segments() != 0 && waited < 5000; waited += 50)
        Sleep(50);
    EXPECT_EQ(0, Segments());
    EXPECT_EQ(added, Added(before, Descriptors()));
}

// Threads copy one display in a loop while another thread's copy of a second display waits on
// that frozen server until the watchdog's bound: the first display's copies all succeed, and
// the frozen one's fails within the bound and fails its connection alone.
TEST_F(KeptConnection, ThreadsCopyWhileAnotherThreadsServerIsFrozen)
{
    linux_platform::SetX11WaitLimitForTests(300);
    PrivateServer live, frozen;
    ServerFormat liveFormat, frozenFormat;
    std::string why;
    ASSERT_TRUE(testing_x11::StartPaintedServer(&live, ServerOptions(), &liveFormat, &why)) << why;
    ASSERT_TRUE(testing_x11::StartPaintedServer(&frozen, ServerOptions(), &frozenFormat, &why))
        << why;

    std::atomic<bool> stop{false};
    constexpr int kThreads = 3;
    int copies[kThreads] = {};
    bool succeeded[kThreads] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back(
            [&, i] { succeeded[i] = CopyUntil(live.Name(), liveFormat, stop, &copies[i]); });

    using namespace linux_platform;
    DisplayScreen screen;
    std::unique_ptr<DisplayBackend> connection = OpenX11Backend(&screen, frozen.Name().c_str());
    EXPECT_NE(nullptr, connection);
    bool copied = true;
    double tookMs = 0;
    if (connection) {
        kill(frozen.Pid(), SIGSTOP);
        PixelStorage pixels;
        CopyPath used = CopyPath::Reply;
        timespec start, end;
        clock_gettime(CLOCK_MONOTONIC, &start);
        copied = connection->Copy(0, 0, screen.width, screen.height, connection->DefaultPath(),
                                  &pixels, &used);
        clock_gettime(CLOCK_MONOTONIC, &end);
        tookMs = (end.tv_sec - start.tv_sec) * 1e3 + (end.tv_nsec - start.tv_nsec) / 1e6;
        connection.reset();
    }
    Sleep(200);
    stop.store(true);
    for (std::thread& thread : threads)
        thread.join();
    kill(frozen.Pid(), SIGCONT);

    EXPECT_FALSE(copied);
    EXPECT_LT(tookMs, 3000);
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_TRUE(succeeded[i]) << "thread " << i << " after " << copies[i] << " copies";
        EXPECT_GT(copies[i], 0);
    }
    // The frozen display's connection was failed and closed; the live one's is kept.
    EXPECT_EQ(1, linux_platform::KeptX11Connections());
}

// Threads whose copies are under way on the one shared connection when its server freezes:
// the copy that waits on the server ends at the bound and fails the connection, and those
// queued behind it then end at once, so that none waits a bound for each copy ahead of it.
TEST_F(KeptConnection, CopiesQueuedOnAFrozenServersConnectionEndWithinAboutOneBound)
{
    constexpr int kBoundMs = 500;
    linux_platform::SetX11WaitLimitForTests(kBoundMs);
    PrivateServer server;
    ServerFormat format;
    std::string why;
    ASSERT_TRUE(testing_x11::StartPaintedServer(&server, ServerOptions(), &format, &why)) << why;
    ASSERT_TRUE(CapturesTheScreen(folder_ / "first.bmp", format));

    using namespace linux_platform;
    constexpr int kThreads = 4;
    std::unique_ptr<DisplayBackend> connections[kThreads];
    DisplayScreen screens[kThreads];
    for (int i = 0; i < kThreads; ++i) {
        connections[i] = OpenX11Backend(&screens[i], nullptr);
        ASSERT_NE(nullptr, connections[i]) << "context " << i;
    }
    EXPECT_EQ(1, KeptX11Connections());
    kill(server.Pid(), SIGSTOP);
    bool copied[kThreads] = {};
    double tookMs[kThreads] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            PixelStorage pixels;
            CopyPath used = CopyPath::Either;
            timespec start, end;
            clock_gettime(CLOCK_MONOTONIC, &start);
            copied[i] = connections[i]->Copy(0, 0, screens[i].width, screens[i].height,
                                             CopyPath::Either, &pixels, &used);
            clock_gettime(CLOCK_MONOTONIC, &end);
            tookMs[i] = (end.tv_sec - start.tv_sec) * 1e3 + (end.tv_nsec - start.tv_nsec) / 1e6;
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    kill(server.Pid(), SIGCONT);
    for (std::unique_ptr<DisplayBackend>& connection : connections)
        connection.reset();

    for (int i = 0; i < kThreads; ++i) {
        EXPECT_FALSE(copied[i]) << "thread " << i;
        // One bound and the machine's slack; a bound for each copy ahead would reach four.
        EXPECT_LT(tookMs[i], 2.0 * kBoundMs) << "thread " << i;
    }
    EXPECT_EQ(0, KeptX11Connections());
    EXPECT_TRUE(CapturesTheScreen(folder_ / "after.bmp", format));
}

// One copy of a corner of the screen through the graphics services, as a capture makes it.
bool CopiesACorner()
{
    HDC display = CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr);
    HDC memory = CreateCompatibleDC(display);
    HBITMAP bitmap = CreateCompatibleBitmap(display, 16, 16);
    const HGDIOBJ stock = SelectObject(memory, bitmap);
    const bool copied = stock && BitBlt(memory, 0, 0, 16, 16, display, 0, 0, SRCCOPY);
    SelectObject(memory, stock);
    DeleteObject(bitmap);
    DeleteDC(memory);
    DeleteDC(display);
    return copied;
}

// Every exchange's bound and the kept segment's idle time are timers on one thread: a process
// that has captured, and whose segment waits to be given back or has been, has one thread of the
// layer's beside its own.
TEST_F(KeptConnection, OneThreadServesTheExchangesBoundsAndTheSegmentsIdleTime)
{
    PrivateServer server;
    ServerFormat format;
    std::string why;
    ASSERT_TRUE(testing_x11::StartPaintedServer(&server, ServerOptions(), &format, &why)) << why;
    linux_platform::SetX11SegmentIdleForTests(300);
    // A child has the one thread that forked it, whatever threads the test process has.
    const pid_t child = fork();
    if (child == 0) {
        // A thread made and ended first: the thread sanitizer's runtime starts one of its own
        // with a child's first thread.
        std::thread([] {}).join();
        const int own = Threads();
        // The second copy goes through the segment, which then waits for its idle time.
        if (!CopiesACorner() || !CopiesACorner() || Segments() != 1)
            _exit(10);
        if (Threads() != own + 1)
            _exit(20 + Threads() - own);
        for (int waited = 0; Segments() != 0 && waited < 5000; waited += 50)
            Sleep(50);
        if (Segments() != 0)
            _exit(11);
        _exit(Threads() == own + 1 ? 0 : 30 + Threads() - own);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "exit " << (WIFEXITED(status) ? WEXITSTATUS(status) : -status)
        << " (2x, 3x: x threads of the layer's; 10, 11: no copy, or the segment stayed)";
}

// Under a file size limit below the screen's frame, captures of small rectangles still work:
// the kept segment would be a memory file of the frame's size, and sizing one past the limit
// raises SIGXFSZ, which ends the process; the plain request serves instead.
TEST_F(KeptConnection, AFileSizeLimitBelowTheFrameEndsNoCapture)
{
    PrivateServer server;
    ServerFormat format;
    std::string why;
    ASSERT_TRUE(testing_x11::StartPaintedServer(&server, ServerOptions(), &format, &why)) << why;
    const std::string path = folder_ / "small.bmp";
    const pid_t child = fork();
    if (child == 0) {
        const rlimit limit = {1024, 1024};  // the frame is 64 x 48 x 4 bytes
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(2);
        for (int i = 0; i < 3; ++i)
            if (!FileWritten(CaptureScreenshot(Wide(path).c_str(), 0, 0, 8, 8)))
                _exit(1);
        _exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(54u + 8 * 8 * 4, testing_x11::ReadFileBytes(path).size());
}

// Once the captures are over, the process holds the one kept connection and nothing else
// of theirs; the segment goes after its idle delay, the connection when the kept ones are
// released (as at exit). A child forked after the captures holds neither.
TEST_F(KeptConnection, NothingIsLeftButTheKeptConnection)
{
    PrivateServer server;
    ServerFormat format;
    std::string why;
    ASSERT_TRUE(testing_x11::StartPaintedServer(&server, ServerOptions(), &format, &why)) << why;
    linux_platform::SetX11SegmentIdleForTests(200);
    const std::multiset<std::string> before = Descriptors();
    ASSERT_EQ(0, Segments());
    const std::string path = folder_ / "shot.bmp";
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(CapturesTheScreen(path, format));

    const std::vector<std::string> added = Added(before, Descriptors());
    ASSERT_EQ(1u, added.size());
    EXPECT_EQ(0u, added[0].rfind("socket:", 0)) << added[0];
    EXPECT_EQ(1, Segments());

    const pid_t child = fork();
    if (child == 0) {
        const std::vector<std::string> inherited = Added(before, Descriptors());
        _exit(inherited.empty() && Segments() == 0 ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child kept something";

    for (int waited = 0; Segments() != 0 && waited < 5000; waited += 50)
        Sleep(50);
    EXPECT_EQ(0, Segments());
    EXPECT_EQ(added, Added(before, Descriptors()));
    // The connection outlived its segment and still captures, through a new one.
    EXPECT_TRUE(CapturesTheScreen(path, format));
    EXPECT_TRUE(CapturesTheScreen(path, format));
    EXPECT_EQ(1, Segments());

    linux_platform::ReleaseKeptX11Connections();
    EXPECT_TRUE(Added(before, Descriptors()).empty());
    EXPECT_EQ(0, Segments());
    EXPECT_EQ(0, linux_platform::KeptX11Connections());
}

}  // namespace
