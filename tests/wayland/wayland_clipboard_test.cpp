// The clipboard on Wayland: the selection of a private headless sway through wlroots' data
// control, read by wl-paste after the capturing process has exited; the owner program alone,
// with a reader of our own that stops reading; and a compositor without data control, where
// the X11 clipboard serves when DISPLAY is set and nothing does otherwise.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/display/display_testing.h"
#include "platform/linux/owner/clipboard_protocol.h"
#include "platform/win32.h"
#include "tests/support/clipboard_test_support.h"
#include "tests/support/owner_caller.h"
#include "tests/support/test_compositor.h"
#include "tests/support/test_display.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace {

using testing_wayland::kUser;
using testing_wayland::OutputOptions;
using testing_wayland::RunAsUser;
using testing_wayland::RunInChildAsUser;
using testing_wayland::RunResult;
using testing_wayland::TestCompositor;

constexpr int kNoError = 0;

std::string ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::string::size_type at = 0;
    while (at < text.size()) {
        const std::string::size_type end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// The Wayland owners serving the compositor at `socketPath`, found in /proc by program name
// and argument (the starter, until it exits, among them).
std::vector<pid_t> WaylandOwners(const std::string& socketPath)
{
    return clipboard_test::WaylandOwnerProcesses(socketPath);
}

bool AwaitOwnerCount(const std::string& socketPath, size_t count, int timeoutMs)
{
    return clipboard_test::AwaitWaylandOwnerCount(socketPath, count, timeoutMs);
}

void StartOrFail(TestCompositor* compositor, const std::vector<OutputOptions>& outputs)
{
    std::string why;
    ASSERT_TRUE(compositor->Start(outputs, &why)) << why;
}

// A capture through the capture program, run as the user, which has exited when this
// returns: its status, what it printed, and the whole file it wrote.
struct ProgramCapture {
    int status = -1;
    std::string printed;
    std::string file;
};

ProgramCapture Capture(const TestCompositor& compositor, int left, int top, int right, int bottom)
{
    static int serial = 0;
    const std::string path = compositor.OutFolder() + "/clip" + std::to_string(++serial) + ".bmp";
    const RunResult run = RunAsUser({CAPTURE_DEMO, path, std::to_string(left), std::to_string(top),
                                     std::to_string(right), std::to_string(bottom)},
                                    compositor.ClientEnvironment(), compositor.OutFolder());
    ProgramCapture capture;
    capture.status = run.status;
    capture.printed = run.output;
    capture.file = ReadFile(path);
    remove(path.c_str());
    return capture;
}

// wl-paste, as another client of the compositor's user: the selection's types, or its bytes
// in one of them.
RunResult Paste(const TestCompositor& compositor, const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv = {"/usr/bin/wl-paste"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunAsUser(argv, compositor.ClientEnvironment(), compositor.OutFolder());
}

// The image the selection offers must be the file's: image/bmp byte for byte, image/png the
// same pixels to an independent decoder.
void ExpectSelectionHolds(const TestCompositor& compositor, const std::string& file)
{
    const RunResult types = Paste(compositor, {"--list-types"});
    ASSERT_EQ(types.status, 0);
    std::vector<std::string> offered = Lines(types.output);
    std::sort(offered.begin(), offered.end());
    EXPECT_EQ(offered, (std::vector<std::string>{"image/bmp", "image/png"}));

    const RunResult bmp = Paste(compositor, {"--no-newline", "--type", "image/bmp"});
    EXPECT_EQ(bmp.status, 0);
    EXPECT_TRUE(bmp.output == file)
        << bmp.output.size() << " bytes pasted, the file has " << file.size();

    const RunResult png = Paste(compositor, {"--no-newline", "--type", "image/png"});
    EXPECT_EQ(png.status, 0);
    std::string mode;
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb;
    ASSERT_TRUE(clipboard_test::DecodePng(png.output, &mode, &width, &height, &rgb));
    EXPECT_EQ(mode, "RGB");
    const std::vector<uint8_t> bytes(file.begin(), file.end());
    EXPECT_TRUE(rgb == clipboard_test::RgbOfBitmapFile(bytes));
}

// A capture leaves the selection to an owner that serves it after the capture has exited,
// until the compositor ends: both types, the pixels as the screen shows them.
TEST(WaylandClipboard, ACaptureLeavesItsImageForOtherClients)
{
    TestCompositor compositor;
    ASSERT_NO_FATAL_FAILURE(StartOrFail(&compositor, {OutputOptions{}}));
    const ProgramCapture capture = Capture(compositor, 3, 5, 40, 30);
    ASSERT_EQ(capture.status, kNoError) << capture.printed;
    EXPECT_EQ(capture.printed, "NoError\n");
    ASSERT_GT(capture.file.size(), 54u);
    EXPECT_EQ(testing_wayland::FirstDifference(
                  compositor.ExpectedBitmap(3, 5, 40, 30),
                  std::vector<uint8_t>(capture.file.begin() + 54, capture.file.end()), 37, 25),
              "");
    EXPECT_TRUE(AwaitOwnerCount(compositor.SocketPath(), 1, 10000));
    ExpectSelectionHolds(compositor, capture.file);
    // The owner goes with the compositor.
    compositor.Stop();
    EXPECT_TRUE(AwaitOwnerCount(compositor.SocketPath(), 0, 30000));
}

// The owner of one capture serves the next ones, as on X11: the same process, each time with
// the image of the latest capture, of whatever size.
TEST(WaylandClipboard, LaterCapturesHandTheirImageToTheRunningOwner)
{
    TestCompositor compositor;
    ASSERT_NO_FATAL_FAILURE(StartOrFail(&compositor, {OutputOptions{}}));
    const ProgramCapture first = Capture(compositor, 0, 0, 64, 48);
    ASSERT_EQ(first.status, kNoError) << first.printed;
    ASSERT_TRUE(AwaitOwnerCount(compositor.SocketPath(), 1, 10000));
    const std::vector<pid_t> before = WaylandOwners(compositor.SocketPath());
    for (const auto& rectangle : {std::vector<int>{10, 20, 17, 29}, std::vector<int>{1, 2, 8, 9},
                                  std::vector<int>{0, 0, 64, 48}}) {
        const ProgramCapture next =
            Capture(compositor, rectangle[0], rectangle[1], rectangle[2], rectangle[3]);
        ASSERT_EQ(next.status, kNoError) << next.printed;
        EXPECT_EQ(WaylandOwners(compositor.SocketPath()), before);
        ExpectSelectionHolds(compositor, next.file);
    }
}

// The same through the module, from Debian's interpreter run as the user: after it has exited,
// the selection holds the file's image.
TEST(WaylandClipboardModule, ACaptureFromPythonLeavesItsImageAfterTheInterpreterExits)
{
#ifndef CAPTURE_MODULE_DIR
    GTEST_SKIP() << "the module is not built, or built with a sanitizer, which the interpreter "
                    "would have to preload";
#else
    TestCompositor compositor;
    ASSERT_NO_FATAL_FAILURE(StartOrFail(&compositor, {OutputOptions{}}));
    const std::string path = compositor.OutFolder() + "/from python.bmp";
    const char* script =
        "import sys\n"
        "sys.path.insert(0, sys.argv[1])\n"
        "from _CaptureScreenshot import lib\n"
        "print(lib.CaptureScreenshot(sys.argv[2], 2, 3, 50, 40))\n";
    const RunResult run = RunAsUser({"/usr/bin/python3", "-c", script, CAPTURE_MODULE_DIR, path},
                                    compositor.ClientEnvironment(), compositor.OutFolder());
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "0\n");
    const std::string file = ReadFile(path);
    ASSERT_EQ(file.size(), 54u + 48 * 37 * 4);
    EXPECT_EQ(testing_wayland::FirstDifference(compositor.ExpectedBitmap(2, 3, 50, 40),
                                               std::vector<uint8_t>(file.begin() + 54, file.end()),
                                               48, 37),
              "");
    ExpectSelectionHolds(compositor, file);
#endif
}

// Another client setting the selection ends the owner; that client's data is what is pasted.
TEST(WaylandClipboard, AnotherClientsCopyEndsTheOwner)
{
    TestCompositor compositor;
    ASSERT_NO_FATAL_FAILURE(StartOrFail(&compositor, {OutputOptions{}}));
    const ProgramCapture capture = Capture(compositor, 0, 0, 8, 8);
    ASSERT_EQ(capture.status, kNoError) << capture.printed;
    ASSERT_TRUE(AwaitOwnerCount(compositor.SocketPath(), 1, 10000));
    const RunResult copied =
        RunAsUser({"/bin/sh", "-c", "/usr/bin/wl-copy 'other data' >/dev/null 2>&1"},
                  compositor.ClientEnvironment(), compositor.OutFolder());
    ASSERT_EQ(copied.status, 0);
    EXPECT_TRUE(AwaitOwnerCount(compositor.SocketPath(), 0, 30000));
    EXPECT_EQ(Paste(compositor, {"--no-newline"}).output, "other data");
}

// A client of our own that asks for one type of the selection into a pipe and never reads it.
class StuckReader {
public:
    ~StuckReader()
    {
        if (offer_)
            zwlr_data_control_offer_v1_destroy(offer_);
        if (device_)
            zwlr_data_control_device_v1_destroy(device_);
        if (manager_)
            zwlr_data_control_manager_v1_destroy(manager_);
        if (seat_)
            wl_seat_destroy(seat_);
        if (registry_)
            wl_registry_destroy(registry_);
        if (display_)
            wl_display_disconnect(display_);
        if (pipe_ >= 0)
            close(pipe_);
    }

    // Asks for `type`; false, with the reason in `why`, when the request could not be made.
    bool Ask(const std::string& socketPath, const char* type, std::string* why)
    {
        display_ = wl_display_connect(socketPath.c_str());
        if (!display_) {
            *why = "cannot connect";
            return false;
        }
        registry_ = wl_display_get_registry(display_);
        wl_registry_add_listener(registry_, &kRegistry, this);
        wl_display_roundtrip(display_);
        if (!seat_ || !manager_) {
            *why = "no seat or no data control";
            return false;
        }
        device_ = zwlr_data_control_manager_v1_get_data_device(manager_, seat_);
        zwlr_data_control_device_v1_add_listener(device_, &kDevice, this);
        wl_display_roundtrip(display_);
        if (!offer_) {
            *why = "no selection offered";
            return false;
        }
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            *why = "no pipe";
            return false;
        }
        pipe_ = ends[0];
        zwlr_data_control_offer_v1_receive(offer_, type, ends[1]);
        const bool sent = wl_display_roundtrip(display_) >= 0;
        close(ends[1]);
        if (!sent)
            *why = "the request was not sent";
        return sent;
    }

    int Pipe() const { return pipe_; }

private:
    static void Global(void* data, wl_registry* registry, uint32_t name, const char* interface,
                       uint32_t)
    {
        auto* self = static_cast<StuckReader*>(data);
        if (strcmp(interface, wl_seat_interface.name) == 0 && !self->seat_)
            self->seat_ =
                static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
        if (strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0)
            self->manager_ = static_cast<zwlr_data_control_manager_v1*>(
                wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1));
    }
    static void GlobalRemoved(void*, wl_registry*, uint32_t) {}
    static void Offered(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {}
    static void Selection(void* data, zwlr_data_control_device_v1*,
                          zwlr_data_control_offer_v1* offer)
    {
        auto* self = static_cast<StuckReader*>(data);
        if (self->offer_ && self->offer_ != offer)
            zwlr_data_control_offer_v1_destroy(self->offer_);
        self->offer_ = offer;
    }
    static void Finished(void*, zwlr_data_control_device_v1*) {}

    static constexpr wl_registry_listener kRegistry = {Global, GlobalRemoved};
    static constexpr zwlr_data_control_device_v1_listener kDevice = {Offered, Selection, Finished,
                                                                     Selection};

    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_seat* seat_ = nullptr;
    zwlr_data_control_manager_v1* manager_ = nullptr;
    zwlr_data_control_device_v1* device_ = nullptr;
    zwlr_data_control_offer_v1* offer_ = nullptr;
    int pipe_ = -1;
};

// Bytes waiting in a pipe.
int Waiting(int pipe)
{
    int count = 0;
    return ioctl(pipe, FIONREAD, &count) == 0 ? count : -1;
}

// A whole call to a new Wayland owner: true once the image is committed.
bool HandToOwner(const TestCompositor& compositor, const std::vector<uint8_t>& file)
{
    clipboard_test::OwnerCaller caller;
    return caller.Start(linux_platform::kWaylandDesktop, compositor.SocketPath()) &&
           caller.Hello() && caller.Empty() &&
           caller.Image(file) == clipboard_test::OwnerCaller::Answer::Placed && caller.Commit();
}

// The owner program on its own, handed a bitmap far larger than a pipe holds: a reader that
// stops reading holds up neither a paste of the same type nor one of the other, and is
// dropped in the end, its pipe closed short of the whole.
TEST(WaylandClipboardOwner, AReaderThatStopsReadingHoldsUpNoOther)
{
    TestCompositor compositor;
    ASSERT_NO_FATAL_FAILURE(StartOrFail(&compositor, {OutputOptions{}}));
    const std::vector<uint8_t> file = clipboard_test::PatternBitmapFile(700, 500, 3);
    ASSERT_TRUE(HandToOwner(compositor, file));

    StuckReader stuck;
    std::string why;
    ASSERT_TRUE(stuck.Ask(compositor.SocketPath(), "image/bmp", &why)) << why;
    // Full: the owner's next write to it finds no room.
    const int capacity = fcntl(stuck.Pipe(), F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    ASSERT_LT(static_cast<size_t>(capacity), file.size());
    const int64_t deadline = clipboard_test::Now() + 30000;
    while (Waiting(stuck.Pipe()) < capacity && clipboard_test::Now() < deadline)
        usleep(10000);
    ASSERT_EQ(Waiting(stuck.Pipe()), capacity);

    // Two more at once, beside the stuck one.
    RunResult png;
    std::thread pngReader([&] {
        png = Paste(compositor, {"--no-newline", "--type", "image/png"});
    });
    const RunResult bmp = Paste(compositor, {"--no-newline", "--type", "image/bmp"});
    pngReader.join();
    EXPECT_EQ(bmp.status, 0);
    EXPECT_TRUE(bmp.output == std::string(file.begin(), file.end()))
        << bmp.output.size() << " bytes pasted of " << file.size();
    std::string mode;
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb;
    ASSERT_TRUE(clipboard_test::DecodePng(png.output, &mode, &width, &height, &rgb));
    EXPECT_EQ(width, 700u);
    EXPECT_EQ(height, 500u);
    EXPECT_TRUE(rgb == clipboard_test::RgbOfBitmapFile(file));

    // Left unread, the stuck pipe is closed by the owner in the end, short of the whole.
    pollfd closed = {stuck.Pipe(), 0, 0};
    ASSERT_EQ(poll(&closed, 1, 60000), 1);
    EXPECT_TRUE(closed.revents & POLLHUP);
    std::string got;
    char buffer[65536];
    for (;;) {
        pollfd entry = {stuck.Pipe(), POLLIN, 0};
        if (poll(&entry, 1, 0) <= 0)
            break;
        const ssize_t n = read(stuck.Pipe(), buffer, sizeof buffer);
        if (n <= 0)
            break;
        got.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_LT(got.size(), file.size());
    EXPECT_EQ(got,
              std::string(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(got.size())));
}

// The screen, copied into a bitmap of a memory context, as the capture does.
struct CopiedScreen {
    HDC screen = nullptr;
    HDC memory = nullptr;
    HBITMAP bitmap = nullptr;
    HGDIOBJ before = nullptr;
    ~CopiedScreen()
    {
        if (memory) {
            SelectObject(memory, before);
            DeleteDC(memory);
        }
        if (bitmap)
            DeleteObject(bitmap);
        if (screen)
            DeleteDC(screen);
    }
    bool Make(int width, int height)
    {
        screen = CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr);
        memory = screen ? CreateCompatibleDC(screen) : nullptr;
        bitmap = memory ? CreateCompatibleBitmap(screen, width, height) : nullptr;
        before = bitmap ? SelectObject(memory, bitmap) : nullptr;
        return before && BitBlt(memory, 0, 0, width, height, screen, 0, 0, SRCCOPY);
    }
};

// What comes through a pipe until its end, or until `deadline`; false when the end did not
// come by then.
bool ReadToEnd(int pipe, int64_t deadline, std::string* got)
{
    char buffer[65536];
    for (;;) {
        const int64_t left = deadline - clipboard_test::Now();
        pollfd entry = {pipe, POLLIN, 0};
        if (left <= 0 || poll(&entry, 1, static_cast<int>(left)) <= 0)
            return false;
        const ssize_t n = read(pipe, buffer, sizeof buffer);
        if (n == 0)
            return true;
        if (n < 0)
            return false;
        got->append(buffer, static_cast<size_t>(n));
    }
}

// A paste that comes while a capture holds the clipboard, between EmptyClipboard and
// CloseClipboard, gets the capture's image once the capture has closed it: the selection is
// never without an offer meanwhile. So on the first capture, and on one after another's.
TEST(WaylandClipboard, APasteWhileACaptureHoldsTheClipboardGetsItsImage)
{
    TestCompositor compositor;
    ASSERT_NO_FATAL_FAILURE(StartOrFail(&compositor, {OutputOptions{}}));
    const std::string socket = compositor.SocketPath();
    for (const bool before : {false, true}) {
        SCOPED_TRACE(before ? "after a capture" : "the first capture");
        if (before) {
            ASSERT_EQ(Capture(compositor, 0, 0, 8, 8).status, kNoError);
        }
        const int outcome = RunInChildAsUser(
            [socket] {
                CopiedScreen copied;
                if (!copied.Make(40, 30))
                    return 1;
                const std::vector<uint8_t> read =
                    testing_x11::BitmapFileOf(copied.screen, copied.bitmap, 40, 30);
                const std::string file(read.begin(), read.end());
                if (file.empty() || !OpenClipboard(nullptr) || !EmptyClipboard())
                    return 2;
                StuckReader reader;
                std::string why;
                if (!reader.Ask(socket, "image/bmp", &why))
                    return 3;  // nothing offered while the capture holds the clipboard
                if (!SetClipboardData(CF_BITMAP, copied.bitmap))
                    return 4;
                copied.bitmap = nullptr;  // the clipboard's
                CloseClipboard();
                std::string got;
                if (!ReadToEnd(reader.Pipe(), clipboard_test::Now() + 20000, &got))
                    return 5;
                return got == file ? 0 : 6;
            },
            compositor.ClientEnvironment());
        EXPECT_EQ(outcome, 0) << "1: no bitmap, 2: not opened, 3: no offer while held, "
                                 "4: not placed, 5: no end to the paste, 6: another image";
    }
}

// A capture that empties the clipboard and never closes it holds a paste no longer than the
// owner's bound; it is then refused (no bytes), and never waits without end.
TEST(WaylandClipboard, APasteIsHeldNoLongerThanTheBoundWhenACaptureNeverCloses)
{
    TestCompositor compositor;
    ASSERT_NO_FATAL_FAILURE(StartOrFail(&compositor, {OutputOptions{}}));
    ASSERT_EQ(Capture(compositor, 0, 0, 8, 8).status, kNoError);
    const std::string socket = compositor.SocketPath();
    const int outcome = RunInChildAsUser(
        [socket] {
            if (!OpenClipboard(nullptr) || !EmptyClipboard())
                return 2;
            StuckReader reader;
            std::string why;
            if (!reader.Ask(socket, "image/bmp", &why))
                return 3;
            const int64_t asked = clipboard_test::Now();
            std::string got;
            // The owner's hold limit is 5 s (clipboard_protocol.h).
            if (!ReadToEnd(reader.Pipe(), asked + 8000, &got))
                return 5;
            return got.empty() ? 0 : 6;
        },
        compositor.ClientEnvironment());
    EXPECT_EQ(outcome, 0) << "2: not opened, 3: no offer while held, 5: held past the bound, "
                             "6: the old image";
}

// A WAYLAND_SOCKET left in the caller's environment, for a client it has yet to start, names a
// descriptor the owner does not have (or has as its channel): the owner connects to the
// socket it was given all the same.
TEST(WaylandClipboardOwner, ConnectsToItsSocketWhateverWaylandSocketSays)
{
    TestCompositor compositor;
    ASSERT_NO_FATAL_FAILURE(StartOrFail(&compositor, {OutputOptions{}}));
    const std::vector<uint8_t> file = clipboard_test::PatternBitmapFile(5, 4, 1);
    for (const char* named : {"3", "9"}) {
        SCOPED_TRACE(std::string("WAYLAND_SOCKET=") + named);
        setenv("WAYLAND_SOCKET", named, 1);
        clipboard_test::OwnerCaller caller;
        const bool launched =
            caller.Start(linux_platform::kWaylandDesktop, compositor.SocketPath());
        unsetenv("WAYLAND_SOCKET");
        ASSERT_TRUE(launched);
        EXPECT_TRUE(caller.Hello() && caller.Empty() &&
                    caller.Image(file) == clipboard_test::OwnerCaller::Answer::Placed &&
                    caller.Commit());
        caller.End();
        EXPECT_TRUE(Paste(compositor, {"--no-newline", "--type", "image/bmp"}).output ==
                    std::string(file.begin(), file.end()));
    }
}

// The environment of this process set to exactly these variables, and put back.
class Environment {
public:
    Environment(std::initializer_list<std::pair<const char*, std::string>> values)
    {
        for (const char* name : {"WAYLAND_DISPLAY", "WAYLAND_SOCKET", "DISPLAY", "XDG_RUNTIME_DIR"})
            Save(name);
        for (const auto& value : values)
            if (!value.second.empty())
                setenv(value.first, value.second.c_str(), 1);
    }
    ~Environment()
    {
        for (const auto& saved : saved_) {
            if (saved.set)
                setenv(saved.name, saved.value.c_str(), 1);
            else
                unsetenv(saved.name);
        }
    }

private:
    struct Saved {
        const char* name;
        bool set;
        std::string value;
    };
    void Save(const char* name)
    {
        const char* value = getenv(name);
        saved_.push_back({name, value != nullptr, value ? value : ""});
        unsetenv(name);
    }
    std::vector<Saved> saved_;
};

// The clipboard a caller opens: the compositor's through data control where it offers it,
// DISPLAY or not; without it X11's when DISPLAY is set (GNOME bridges XWayland's CLIPBOARD to
// its own clients), and none otherwise. The one that serves is read, the other finds nothing.
TEST(WaylandClipboardChoice, TheClipboardFollowsWhatTheCompositorOffers)
{
    testing_x11::PrivateServer server;
    testing_x11::ServerFormat format;
    std::string why;
    ASSERT_TRUE(
        testing_x11::StartPaintedServer(&server, testing_x11::ServerOptions{}, &format, &why))
        << why;
    const std::string display = server.Name();
    testing_x11::ScratchFolder folder;
    const std::string bareSocket = folder / "bare-wayland";
    testing_wayland::StubCompositor bare;
    ASSERT_TRUE(bare.Start(bareSocket, testing_wayland::StubCompositor::Kind::Bare, &why)) << why;
    TestCompositor sway;
    ASSERT_NO_FATAL_FAILURE(StartOrFail(&sway, {OutputOptions{}}));

    enum class Serves { None, X11, Wayland };
    const struct {
        const char* what;
        std::string wayland;
        bool withDisplay;
        Serves serves;
    } cases[] = {// The X owner of the last case would serve on in any after it.
                 {"data control, no DISPLAY", sway.SocketPath(), false, Serves::Wayland},
                 {"data control, DISPLAY", sway.SocketPath(), true, Serves::Wayland},
                 {"no data control, no DISPLAY", bareSocket, false, Serves::None},
                 {"no data control, DISPLAY", bareSocket, true, Serves::X11}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A copy of the X screen's corner, made before the compositor is named.
        CopiedScreen copied;
        {
            Environment x11({{"DISPLAY", display}});
            ASSERT_TRUE(copied.Make(20, 10));
        }
        Environment environment(
            {{"WAYLAND_DISPLAY", c.wayland}, {"DISPLAY", c.withDisplay ? display : std::string()}});
        if (c.serves == Serves::None) {
            EXPECT_FALSE(OpenClipboard(nullptr));
            EXPECT_FALSE(CloseClipboard());
            continue;
        }
        ASSERT_TRUE(OpenClipboard(nullptr));
        EXPECT_TRUE(EmptyClipboard());
        if (SetClipboardData(CF_BITMAP, copied.bitmap))
            copied.bitmap = nullptr;  // the clipboard's, as on Windows
        EXPECT_EQ(copied.bitmap, nullptr);
        EXPECT_TRUE(CloseClipboard());

        const clipboard_test::Outcome x11 = clipboard_test::ReadClipboard("image/bmp", 10000);
        const RunResult wayland = Paste(sway, {"--no-newline", "--type", "image/bmp"});
        const std::string& pasted = c.serves == Serves::X11 ? x11.output : wayland.output;
        EXPECT_EQ(x11.finished && x11.status == 0, c.serves == Serves::X11);
        EXPECT_EQ(wayland.status == 0, c.serves == Serves::Wayland);
        ASSERT_EQ(pasted.size(), 54u + 20 * 10 * 4);
        EXPECT_EQ(std::vector<uint8_t>(pasted.begin() + 54, pasted.end()),
                  testing_x11::ExpectedPixels(format, 0, 0, 20, 10));
        // No selection is left for the next case.
        const RunResult cleared =
            RunAsUser({"/usr/bin/wl-copy", "--clear"}, sway.ClientEnvironment(), sway.OutFolder());
        EXPECT_EQ(cleared.status, 0);
    }
}

// Two names of one compositor, a name in the runtime folder and the socket's path, share its
// lock: while one caller has the clipboard open, a caller through the other name cannot open
// it; once it is closed, that caller can.
TEST(WaylandClipboardChoice, TwoNamesOfOneCompositorShareItsLock)
{
    TestCompositor compositor;
    ASSERT_NO_FATAL_FAILURE(StartOrFail(&compositor, {OutputOptions{}}));
    std::vector<std::string> environment = compositor.ClientEnvironment();
    const std::string path = compositor.SocketPath();
    const int outcome = RunInChildAsUser(
        [path] {
            if (!OpenClipboard(nullptr))
                return 1;
            int other = -1;
            std::thread([&] {
                setenv("WAYLAND_DISPLAY", path.c_str(), 1);
                other = OpenClipboard(nullptr) ? 2 : 0;
            }).join();
            if (other != 0)
                return other;
            CloseClipboard();
            std::thread([&] { other = OpenClipboard(nullptr) && CloseClipboard() ? 0 : 3; }).join();
            return other;
        },
        environment);
    EXPECT_EQ(outcome, 0) << "1: the first open failed, 2: the second name opened it too, "
                             "3: it could not be opened once closed";
}

}  // namespace
