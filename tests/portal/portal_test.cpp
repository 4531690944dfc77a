// The desktop portal's screenshot as the display of a compositor without screencopy: a stub
// portal on a private session bus that each test starts, answering in every way a portal may,
// and a stand-in compositor that offers no screencopy, for the capture routine as a whole.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "capture/capture_screenshot.h"
#include "platform/linux/pixel_format.h"
#include "platform/linux/portal_screenshot.h"
#include "platform/linux/x11_wait.h"
#include "portal_png.h"
#include "tests/wayland/test_compositor.h"

extern char** environ;

namespace {

using linux_platform::DisplayConnection;
using linux_platform::DisplayScreen;
using linux_platform::kPortalBackend;
using linux_platform::PixelStorage;
using testing_portal::PortalPixel;
using testing_portal::WritePatternPng;
using testing_wayland::ScratchFolder;

// The stub's picture (portal_stub.cpp).
constexpr int kWidth = 67, kHeight = 41;

// A program of the test's own with its standard output on a pipe; ended and reaped once.
class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { Stop(); }

    // Starts `argv` with this process's environment plus `env` and waits for its first line.
    bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               std::string* line, std::string* why)
    {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            *why = "no pipe";
            return false;
        }
        std::vector<std::string> environment(env);
        for (char** entry = environ; *entry; ++entry)
            environment.push_back(*entry);
        std::vector<char*> args, envp;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        for (const std::string& e : environment)
            envp.push_back(const_cast<char*>(e.c_str()));
        args.push_back(nullptr);
        envp.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            execve(args[0], args.data(), envp.data());
            _exit(127);
        }
        close(out[1]);
        out_ = out[0];
        if (pid_ < 0) {
            *why = "no fork";
            return false;
        }
        // Generous: the machine may be busy with many other tests.
        const long long deadline = NowMs() + 60000;
        line->clear();
        for (;;) {
            pollfd entry = {out_, POLLIN, 0};
            const long long left = deadline - NowMs();
            if (left <= 0 || poll(&entry, 1, static_cast<int>(left)) <= 0) {
                *why = argv[0] + " printed no line within a minute";
                return false;
            }
            char c = 0;
            const ssize_t n = read(out_, &c, 1);
            if (n <= 0) {
                *why = argv[0] + " ended without a line";
                return false;
            }
            if (c == '\n')
                return true;
            *line += c;
        }
    }

    void Stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        pid_ = -1;
        if (out_ >= 0)
            close(out_);
        out_ = -1;
    }

    static long long NowMs()
    {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

// The variables set for the test, and put back as they were afterwards.
class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ~ScopedEnvironment()
    {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second.first)
                setenv(it->first.c_str(), it->second.second.c_str(), 1);
            else
                unsetenv(it->first.c_str());
        }
    }
    // Null `value`: unset.
    void Set(const std::string& name, const char* value)
    {
        const char* old = getenv(name.c_str());
        saved_.push_back({name, {old != nullptr, old ? old : ""}});
        if (value)
            setenv(name.c_str(), value, 1);
        else
            unsetenv(name.c_str());
    }

private:
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> saved_;
};

// A private session bus with the stub portal on it, answering as `mode` says; this process
// is pointed at it, and its temporary folder is the stub's folder, where portals write.
class StubPortal {
public:
    StubPortal() { mkdir(Shots().c_str(), 0700); }

    bool Start(const std::string& mode, const std::string& uri, std::string* why)
    {
        const std::string config = folder_ / "bus.conf";
        std::ofstream(config)
            << "<busconfig><type>session</type><listen>unix:path=" << (folder_ / "bus")
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
            << "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
            << "<allow own=\"*\"/></policy></busconfig>\n";
        std::string address;
        if (!bus_.Start(
                {"/usr/bin/dbus-daemon", "--nofork", "--print-address", "--config-file=" + config},
                {}, &address, why))
            return false;
        std::string ready;
        if (!stub_.Start({PORTAL_STUB, "portal", mode, Shots(), uri},
                         {"DBUS_SESSION_BUS_ADDRESS=" + address}, &ready, why))
            return false;
        environment_.Set("DBUS_SESSION_BUS_ADDRESS", address.c_str());
        environment_.Set("TMPDIR", Shots().c_str());
        return ready == "ready";
    }

    // The folder the stub writes its pictures in; its name needs percent-encoding in a URI.
    std::string Shots() const { return folder_ / "shots dir"; }
    const ScratchFolder& Folder() const { return folder_; }
    ScopedEnvironment& Environment() { return environment_; }

    std::vector<std::string> FilesLeft() const
    {
        std::vector<std::string> names;
        struct CloseDir {
            void operator()(DIR* dir) const { closedir(dir); }
        };
        std::unique_ptr<DIR, CloseDir> dir(opendir(Shots().c_str()));
        while (dirent* entry = dir ? readdir(dir.get()) : nullptr)
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                names.push_back(entry->d_name);
        return names;
    }

private:
    ScratchFolder folder_;
    Child bus_;
    Child stub_;  // ends with the bus, and is stopped before it
    ScopedEnvironment environment_;
};

// The pattern's pixels of the rectangle, as 0x00RRGGBB.
std::vector<uint32_t> Expected(int x, int y, int width, int height)
{
    std::vector<uint32_t> pixels;
    for (int row = y; row < y + height; ++row)
        for (int column = x; column < x + width; ++column)
            pixels.push_back(PortalPixel(column, row));
    return pixels;
}

// What the backend delivered, through the layer's conversion, as 0x00RRGGBB.
std::vector<uint32_t> Delivered(const DisplayScreen& screen, const PixelStorage& storage, int width,
                                int height)
{
    std::vector<uint8_t> tight(static_cast<size_t>(width) * height * 4);
    linux_platform::ConvertRows(screen.format, storage.bytes,
                                static_cast<ptrdiff_t>(storage.stride), width, height,
                                tight.data());
    std::vector<uint32_t> pixels;
    for (size_t i = 0; i < tight.size(); i += 4)
        pixels.push_back(uint32_t{tight[i + 2]} << 16 | uint32_t{tight[i + 1]} << 8 | tight[i]);
    return pixels;
}

struct Rectangle {
    int x, y, width, height;
};

TEST(PortalBackend, ThePictureIsCutPixelExactAndItsFileRemoved)
{
    for (const char* mode : {"rgba", "rgb"}) {
        SCOPED_TRACE(mode);
        StubPortal portal;
        std::string why;
        ASSERT_TRUE(portal.Start(mode, "", &why)) << why;
        DisplayScreen screen;
        DisplayConnection* connection = kPortalBackend.open(&screen);
        ASSERT_NE(connection, nullptr);
        EXPECT_EQ(screen.width, kWidth);
        EXPECT_EQ(screen.height, kHeight);
        ASSERT_TRUE(linux_platform::IsSupported(screen.format));
        EXPECT_EQ(portal.FilesLeft(), std::vector<std::string>());

        const Rectangle rectangles[] = {{0, 0, kWidth, kHeight},
                                        {13, 7, 5, 3},
                                        {kWidth - 1, kHeight - 1, 1, 1},
                                        {0, 20, kWidth, 1},
                                        {40, 0, 1, kHeight}};
        for (const Rectangle& r : rectangles) {
            SCOPED_TRACE(testing::Message()
                         << r.x << "," << r.y << " " << r.width << "x" << r.height);
            PixelStorage storage;
            linux_platform::CopyPath used;
            ASSERT_TRUE(kPortalBackend.copy(connection, r.x, r.y, r.width, r.height,
                                            kPortalBackend.defaultPath, &storage, &used));
            EXPECT_EQ(Delivered(screen, storage, r.width, r.height),
                      Expected(r.x, r.y, r.width, r.height));
            linux_platform::ReleaseStorage(&storage);
        }
        kPortalBackend.close(connection);
    }
}

// Each refusal fails the open within the limit; nothing is left open (the sanitizers check).
TEST(PortalBackend, RefusalsAndSilenceFailWithinTheLimit)
{
    constexpr int kLimitMs = 1500;
    linux_platform::SetX11WaitLimitForTests(kLimitMs);
    for (const char* mode : {"code1", "code2", "silent"}) {
        SCOPED_TRACE(mode);
        StubPortal portal;
        std::string why;
        ASSERT_TRUE(portal.Start(mode, "", &why)) << why;
        const long long start = Child::NowMs();
        DisplayScreen screen;
        EXPECT_EQ(kPortalBackend.open(&screen), nullptr);
        const long long took = Child::NowMs() - start;
        if (strcmp(mode, "silent") == 0) {
            EXPECT_GE(took, kLimitMs);
        }
        // A bound, not a timing: far past the limit would be a wait without one.
        EXPECT_LT(took, kLimitMs + 60000);
    }
    linux_platform::SetX11WaitLimitForTests(0);
}

// No bus at all: the address names nothing.
TEST(PortalBackend, NoBusFailsAtOnce)
{
    ScratchFolder folder;
    ScopedEnvironment environment;
    const std::string address = "unix:path=" + (folder / "none");
    environment.Set("DBUS_SESSION_BUS_ADDRESS", address.c_str());
    DisplayScreen screen;
    EXPECT_EQ(kPortalBackend.open(&screen), nullptr);
}

// A portal that names a file the capture must not take: refused (or, for a picture of ours
// outside the portals' folders or with a second name, read and left), and the file as it was.
TEST(PortalBackend, FilesNotTheUsersOwnAreLeftAlone)
{
    struct Case {
        const char* what;
        bool opens;
    };
    const Case cases[] = {
        {"a symbolic link to a picture of ours", false},
        {"a picture of another user's", false},
        {"a FIFO", false},
        {"a folder", false},
        {"a file that is no PNG", false},
        {"a URI of another scheme", false},
        {"a URI with a NUL in it", false},
        {"a picture of ours outside the portals' folders", true},
        {"a picture of ours with a second name", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string what = c.what;
        StubPortal portal;  // started once the file is in place
        const std::string outside = portal.Folder() / "elsewhere.png";
        const std::string named = portal.Shots() + "/named.png";
        std::string uri = "file://" + named, kept = named;
        if (what == "a symbolic link to a picture of ours") {
            ASSERT_TRUE(WritePatternPng(outside, 4, 4, true));
            ASSERT_EQ(symlink(outside.c_str(), named.c_str()), 0);
            kept = outside;
        } else if (what == "a picture of another user's") {
            if (geteuid() != 0) {
                printf("skipped: %s needs root, to give the file to another user\n", c.what);
                continue;
            }
            ASSERT_TRUE(WritePatternPng(named, 4, 4, true));
            ASSERT_EQ(chown(named.c_str(), testing_wayland::kUser, testing_wayland::kUser), 0);
        } else if (what == "a FIFO") {
            ASSERT_EQ(mkfifo(named.c_str(), 0600), 0);
        } else if (what == "a folder") {
            ASSERT_EQ(mkdir(named.c_str(), 0700), 0);
        } else if (what == "a file that is no PNG") {
            std::ofstream(named) << "not a picture";
        } else if (what == "a URI of another scheme") {
            ASSERT_TRUE(WritePatternPng(named, 4, 4, true));
            uri = "http://localhost" + named;
        } else if (what == "a URI with a NUL in it") {
            ASSERT_TRUE(WritePatternPng(named, 4, 4, true));
            uri = "file://" + named + "%00.txt";
        } else if (what == "a picture of ours outside the portals' folders") {
            ASSERT_TRUE(WritePatternPng(outside, 4, 4, true));
            uri = "file://" + outside;
            kept = outside;
        } else if (what == "a picture of ours with a second name") {
            ASSERT_TRUE(WritePatternPng(outside, 4, 4, true));
            ASSERT_EQ(link(outside.c_str(), named.c_str()), 0);
        }
        struct stat before;
        ASSERT_EQ(lstat(kept.c_str(), &before), 0);
        std::string why;
        ASSERT_TRUE(portal.Start("uri", uri, &why)) << why;
        DisplayScreen screen;
        DisplayConnection* connection = kPortalBackend.open(&screen);
        EXPECT_EQ(connection != nullptr, c.opens);
        if (connection) {
            EXPECT_EQ(screen.width, 4);
            kPortalBackend.close(connection);
        }
        struct stat after;
        ASSERT_EQ(lstat(kept.c_str(), &after), 0) << "the file is gone";
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(after.st_mode, before.st_mode);
    }
}

// The capture routine on a compositor without screencopy: the portal's picture, black where
// the rectangle leaves it, in the file; a refusal is CreateDCError, since the screen is
// known only from the picture.
TEST(PortalCapture, ACompositorWithoutScreencopyIsCapturedThroughThePortal)
{
    StubPortal portal;
    std::string why, ready;
    ASSERT_TRUE(portal.Start("rgba", "", &why)) << why;
    Child compositor;
    const std::string socket = portal.Folder() / "wayland-0";
    ASSERT_TRUE(compositor.Start({PORTAL_STUB, "compositor", socket}, {}, &ready, &why)) << why;
    ASSERT_EQ(ready, "ready");
    ScopedEnvironment& environment = portal.Environment();
    environment.Set("WAYLAND_DISPLAY", socket.c_str());
    environment.Set("WAYLAND_SOCKET", nullptr);
    environment.Set("DISPLAY", nullptr);

    struct Case {
        int left, top, right, bottom;
    };
    const Case cases[] = {{0, 0, kWidth, kHeight},
                          {11, 5, 18, 8},
                          {kWidth / 2, -kHeight / 2, kWidth + kWidth / 2, kHeight / 2},
                          {-3, kHeight - 2, 2, kHeight + 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.left << "," << c.top << " - " << c.right << "," << c.bottom);
        const std::string path = portal.Folder() / "capture.bmp";
        const std::wstring wide(path.begin(), path.end());
        // No clipboard without DISPLAY: the file is complete before that step fails.
        EXPECT_EQ(CaptureScreenshot(wide.c_str(), c.left, c.top, c.right, c.bottom),
                  OpenClipboardError);
        std::ifstream in(path, std::ios::binary);
        const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
        const int width = c.right - c.left, height = c.bottom - c.top;
        std::vector<uint8_t> expected;
        for (int y = c.bottom - 1; y >= c.top; --y) {
            for (int x = c.left; x < c.right; ++x) {
                const bool shown = x >= 0 && y >= 0 && x < kWidth && y < kHeight;
                const uint32_t rgb = shown ? PortalPixel(x, y) : 0;
                expected.insert(expected.end(),
                                {static_cast<uint8_t>(rgb), static_cast<uint8_t>(rgb >> 8),
                                 static_cast<uint8_t>(rgb >> 16), 0});
            }
        }
        ASSERT_EQ(file.size(), 54 + static_cast<size_t>(width) * height * 4);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), file.begin() + 54));
    }
    EXPECT_EQ(portal.FilesLeft(), std::vector<std::string>());
}

TEST(PortalCapture, ARefusalIsCreateDCError)
{
    StubPortal portal;
    std::string why, ready;
    ASSERT_TRUE(portal.Start("code1", "", &why)) << why;
    Child compositor;
    const std::string socket = portal.Folder() / "wayland-0";
    ASSERT_TRUE(compositor.Start({PORTAL_STUB, "compositor", socket}, {}, &ready, &why)) << why;
    ScopedEnvironment& environment = portal.Environment();
    environment.Set("WAYLAND_DISPLAY", socket.c_str());
    environment.Set("WAYLAND_SOCKET", nullptr);
    environment.Set("DISPLAY", nullptr);
    const std::string path = portal.Folder() / "capture.bmp";
    const std::wstring wide(path.begin(), path.end());
    EXPECT_EQ(CaptureScreenshot(wide.c_str(), 0, 0, 10, 10), CreateDCError);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

}  // namespace
