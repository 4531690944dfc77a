// The desktop portal's screenshot as the display of a compositor without screencopy: a stub
// portal on a private session bus that each test starts, answering in every way a portal may,
// and a stand-in compositor that offers no screencopy, for the capture routine as a whole.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <systemd/sd-bus.h>

#include "capture/capture_screenshot.h"
#include "platform/environment.h"
#include "platform/linux/display/pixel_format.h"
#include "platform/linux/portal/portal_screenshot.h"
#include "platform/linux/wayland/wayland_connection.h"
#include "platform/linux/x11/x11_watchdog_testing.h"
#include "tests/support/environment_reads.h"
#include "tests/support/portal_png.h"
#include "tests/support/test_compositor.h"

extern char** environ;

namespace {

using linux_platform::DisplayBackend;
using linux_platform::DisplayScreen;
using linux_platform::OpenPortalBackend;
using linux_platform::PixelStorage;
using testing_portal::PortalPixel;
using testing_portal::WritePatternPng;
using testing_wayland::ScratchFolder;

// The stub's picture (portal_stub.cpp).
constexpr int kWidth = 67, kHeight = 41;

long long NowMs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A program of the test's own, in a process group of its own with what it starts, its output
// in a log file; the group is ended and the program reaped once.
class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { Stop(); }

    // Starts `argv` with this process's environment plus `env`, or as the unprivileged user
    // with `env` alone.
    bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& log, bool asUser, std::string* why)
    {
        log_ = log;
        std::vector<std::string> environment(env);
        for (char** entry = environ; !asUser && *entry; ++entry)
            environment.push_back(*entry);
        std::vector<char*> args, envp;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        for (const std::string& e : environment)
            envp.push_back(const_cast<char*>(e.c_str()));
        args.push_back(nullptr);
        envp.push_back(nullptr);
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0) {
            *why = "cannot write " + log;
            return false;
        }
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            if (asUser && (setgroups(0, nullptr) != 0 ||
                           setresgid(testing_wayland::kUser, testing_wayland::kUser,
                                     testing_wayland::kUser) != 0 ||
                           setresuid(testing_wayland::kUser, testing_wayland::kUser,
                                     testing_wayland::kUser) != 0))
                _exit(126);
            const int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
            dup2(out, 1);
            dup2(out, 2);
            execve(args[0], args.data(), envp.data());
            _exit(127);
        }
        close(out);
        if (pid_ < 0) {
            *why = "no fork";
            return false;
        }
        setpgid(pid_, pid_);
        name_ = argv[0];
        return true;
    }

    // Waits until the log has a line holding `text`, which goes to `line`. Generous: the
    // machine may be busy with many other tests.
    bool WaitFor(const std::string& text, std::string* line, std::string* why)
    {
        for (const long long deadline = NowMs() + 60000; NowMs() < deadline;) {
            const std::string log = ReadText(log_);
            const size_t at = log.find(text);
            const size_t end = at == std::string::npos ? at : log.find('\n', at);
            if (end != std::string::npos) {
                const size_t begin = log.rfind('\n', at);
                *line = log.substr(begin == std::string::npos ? 0 : begin + 1,
                                   end - (begin == std::string::npos ? 0 : begin + 1));
                return true;
            }
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            usleep(20000);
        }
        *why = name_ + " did not print \"" + text + "\": " + ReadText(log_);
        return false;
    }

    void Stop()
    {
        if (pid_ <= 0)
            return;
        kill(-pid_, SIGTERM);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        // What it started and left behind, such as services the bus started.
        kill(-pid_, SIGKILL);
        while (waitpid(-pid_, nullptr, 0) > 0 || errno == EINTR) {
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    std::string log_;
    std::string name_;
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
        std::string address, ready;
        if (!bus_.Start(
                {"/usr/bin/dbus-daemon", "--nofork", "--print-address", "--config-file=" + config},
                {}, folder_ / "bus.log", false, why) ||
            !bus_.WaitFor("unix:path=", &address, why) ||
            !stub_.Start({PORTAL_STUB, "portal", mode, Shots(), uri},
                         {"DBUS_SESSION_BUS_ADDRESS=" + address}, folder_ / "stub.log", false,
                         why) ||
            !stub_.WaitFor("ready", &ready, why))
            return false;
        environment_.Set("DBUS_SESSION_BUS_ADDRESS", address.c_str());
        environment_.Set("TMPDIR", Shots().c_str());
        return true;
    }

    // Points this process at a compositor of its own that offers no screencopy, and at no X
    // display.
    bool WithoutScreencopy(std::string* why)
    {
        const std::string socket = folder_ / "wayland-0";
        std::string ready;
        if (!compositor_.Start({PORTAL_STUB, "compositor", socket}, {}, folder_ / "compositor.log",
                               false, why) ||
            !compositor_.WaitFor("ready", &ready, why))
            return false;
        environment_.Set("WAYLAND_DISPLAY", socket.c_str());
        environment_.Set("WAYLAND_SOCKET", nullptr);
        environment_.Set("DISPLAY", nullptr);
        return true;
    }

    // Waits until the stub has printed a line holding `text`, which goes to `line`.
    bool StubSaid(const std::string& text, std::string* line, std::string* why)
    {
        return stub_.WaitFor(text, line, why);
    }

    // The folder the stub writes its pictures in; its name needs percent-encoding in a URI.
    std::string Shots() const { return folder_ / "shots dir"; }
    const ScratchFolder& Folder() const { return folder_; }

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
    Child compositor_;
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
        std::unique_ptr<DisplayBackend> connection = OpenPortalBackend(&screen);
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
            ASSERT_TRUE(connection->Copy(r.x, r.y, r.width, r.height,
                                         linux_platform::CopyPath::SharedMemory, &storage, &used));
            EXPECT_EQ(Delivered(screen, storage, r.width, r.height),
                      Expected(r.x, r.y, r.width, r.height));
        }
        connection.reset();
    }
}

// A copy holds the picture's rows themselves: each stays whole after the backend has gone and
// after the copies made before it were given back, in whatever order (the address sanitizer
// sees a read of memory freed too early).
TEST(PortalBackend, EveryCopyOutlivesTheBackendAndTheOtherCopies)
{
    StubPortal portal;
    std::string why;
    ASSERT_TRUE(portal.Start("rgba", "", &why)) << why;
    DisplayScreen screen;
    std::unique_ptr<DisplayBackend> connection = OpenPortalBackend(&screen);
    ASSERT_NE(connection, nullptr);
    const Rectangle rectangles[] = {
        {0, 0, kWidth, kHeight}, {13, 7, 5, 3}, {0, 20, kWidth, 1}, {kWidth - 2, 3, 2, 9}};
    std::vector<PixelStorage> copies(std::size(rectangles));
    for (size_t i = 0; i < copies.size(); ++i) {
        const Rectangle& r = rectangles[i];
        linux_platform::CopyPath used;
        ASSERT_TRUE(connection->Copy(r.x, r.y, r.width, r.height,
                                     linux_platform::CopyPath::SharedMemory, &copies[i], &used));
    }
    connection.reset();
    for (size_t first : {size_t{0}, copies.size() - 1}) {
        copies[first].Reset();
        for (size_t i = 0; i < copies.size(); ++i) {
            if (!copies[i].bytes)
                continue;
            const Rectangle& r = rectangles[i];
            SCOPED_TRACE(testing::Message()
                         << r.x << "," << r.y << " " << r.width << "x" << r.height);
            EXPECT_EQ(Delivered(screen, copies[i], r.width, r.height),
                      Expected(r.x, r.y, r.width, r.height));
        }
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
        const long long start = NowMs();
        DisplayScreen screen;
        EXPECT_EQ(OpenPortalBackend(&screen), nullptr);
        const long long took = NowMs() - start;
        if (strcmp(mode, "silent") == 0) {
            EXPECT_GE(took, kLimitMs);
        }
        // A bound, not a timing: far past the limit would be a wait without one.
        EXPECT_LT(took, kLimitMs + 60000);
    }
    linux_platform::SetX11WaitLimitForTests(0);
}

// A request that is not answered within the limit is closed, lest the portal keep asking the
// user (GNOME's shows its dialog until then).
TEST(PortalBackend, AnUnansweredRequestIsClosed)
{
    linux_platform::SetX11WaitLimitForTests(1000);
    StubPortal portal;
    std::string why, line;
    ASSERT_TRUE(portal.Start("silent", "", &why)) << why;
    DisplayScreen screen;
    EXPECT_EQ(OpenPortalBackend(&screen), nullptr);
    EXPECT_TRUE(portal.StubSaid("closed /org/freedesktop/portal/desktop/request/", &line, &why))
        << why;
    EXPECT_NE(line.find("/capture" + std::to_string(getpid()) + "_"), std::string::npos) << line;
    linux_platform::SetX11WaitLimitForTests(0);
}

// No bus where the address points, and a bus that takes the connection and never answers.
TEST(PortalBackend, NoBusOrASilentOneFails)
{
    constexpr int kLimitMs = 1500;
    linux_platform::SetX11WaitLimitForTests(kLimitMs);
    ScratchFolder folder;
    ScopedEnvironment environment;
    const std::string nobody = "unix:path=" + (folder / "none");
    environment.Set("DBUS_SESSION_BUS_ADDRESS", nobody.c_str());
    DisplayScreen screen;
    EXPECT_EQ(OpenPortalBackend(&screen), nullptr);

    const std::string path = folder / "silent";
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const linux_platform::UniqueDescriptor listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(listener.Get(), 0);
    ASSERT_EQ(bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener.Get(), 4), 0);
    const std::string silent = "unix:path=" + path;
    environment.Set("DBUS_SESSION_BUS_ADDRESS", silent.c_str());
    const long long start = NowMs();
    EXPECT_EQ(OpenPortalBackend(&screen), nullptr);
    const long long took = NowMs() - start;
    EXPECT_GE(took, kLimitMs);
    EXPECT_LT(took, kLimitMs + 60000);  // a bound, not a timing
    linux_platform::SetX11WaitLimitForTests(0);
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
        std::unique_ptr<DisplayBackend> connection = OpenPortalBackend(&screen);
        EXPECT_EQ(connection != nullptr, c.opens);
        if (connection) {
            EXPECT_EQ(screen.width, 4);
            connection.reset();
        }
        struct stat after;
        ASSERT_EQ(lstat(kept.c_str(), &after), 0) << "the file is gone";
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(after.st_mode, before.st_mode);
    }
}

// The portals write into the pictures folder; when the user's folder list names none, GNOME's
// writes into the home folder and KDE's into its Pictures folder. A picture the portal makes
// there is taken and removed like one in the temporary folder.
TEST(PortalBackend, PicturesMadeInThePicturesFolderAreRemoved)
{
    struct Case {
        const char* what;
        const char* list;  // user-dirs.dirs; null: none
        const char* folder;
    };
    const Case cases[] = {
        {"the folder the list names",
         "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_PICTURES_DIR=\"$HOME/Bilder\"\n", "Bilder"},
        {"the home folder, without a list", nullptr, ""},
        {"the home folder's Pictures, without a list", nullptr, "Pictures"},
        {"the home folder's Pictures, with a list naming none",
         "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", "Pictures"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StubPortal portal;
        const std::string home = portal.Folder() / "home";
        const std::string folder = c.folder[0] ? home + "/" + c.folder : home;
        ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((home + "/.config").c_str(), 0700), 0);
        if (c.folder[0]) {
            ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        }
        if (c.list)
            std::ofstream(home + "/.config/user-dirs.dirs") << c.list;
        const std::string picture = folder + "/Screenshot.png";
        std::string why;
        ASSERT_TRUE(portal.Start("made", picture, &why)) << why;
        ScopedEnvironment environment;
        environment.Set("HOME", home.c_str());
        environment.Set("XDG_CONFIG_HOME", nullptr);
        DisplayScreen screen;
        std::unique_ptr<DisplayBackend> connection = OpenPortalBackend(&screen);
        ASSERT_NE(connection, nullptr);
        EXPECT_EQ(screen.width, kWidth);
        connection.reset();
        EXPECT_NE(access(picture.c_str(), F_OK), 0) << "the picture is still there";
    }
}

// A file that was there before the request is the user's, whatever the portal says of it:
// read when it is a picture, and left as it was. The same holds for a name the portal writes
// again, as KDE's does for two requests in one second; a name that was free before each
// request is the portal's, and goes each time.
TEST(PortalBackend, OnlyAPictureThatCameForTheRequestIsRemoved)
{
    struct Case {
        const char* what;
        const char* mode;  // the stub's
        const char* name;  // below the home folder
        bool before;       // there before the request, dated 2001
        int requests;
    };
    const Case cases[] = {
        {"an older picture in the pictures folder", "uri", "Pictures/holiday.png", true, 1},
        {"an older picture in the home folder", "uri", "notes.png", true, 1},
        {"a name written again over an older picture", "made", "Pictures/Screenshot.png", true, 1},
        {"one name made for two requests in a row", "made", "Pictures/Screenshot.png", false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StubPortal portal;
        const std::string home = portal.Folder() / "home";
        ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((home + "/Pictures").c_str(), 0700), 0);
        const std::string path = home + "/" + c.name;
        struct stat before = {};
        if (c.before) {
            ASSERT_TRUE(WritePatternPng(path, 5, 3, false));
            const timespec old[2] = {{978350400, 0}, {978350400, 0}};  // 2001-01-01
            ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
            ASSERT_EQ(lstat(path.c_str(), &before), 0);
        }
        std::string why;
        const bool made = strcmp(c.mode, "made") == 0;
        ASSERT_TRUE(portal.Start(c.mode, made ? path : "file://" + path, &why)) << why;
        ScopedEnvironment environment;
        environment.Set("HOME", home.c_str());
        environment.Set("XDG_CONFIG_HOME", nullptr);
        for (int request = 0; request < c.requests; ++request) {
            DisplayScreen screen;
            std::unique_ptr<DisplayBackend> connection = OpenPortalBackend(&screen);
            ASSERT_NE(connection, nullptr);
            EXPECT_EQ(screen.width, made ? kWidth : 5);
            connection.reset();
            struct stat after;
            if (!c.before) {
                EXPECT_NE(lstat(path.c_str(), &after), 0) << "request " << request;
                continue;
            }
            if (lstat(path.c_str(), &after) != 0) {
                ADD_FAILURE() << "the user's file is gone";
                break;
            }
            EXPECT_EQ(after.st_ino, before.st_ino);
            if (!made) {
                EXPECT_EQ(after.st_size, before.st_size);
                EXPECT_EQ(after.st_mtime, before.st_mtime);
            }
        }
    }
}

// The most memory the process has held so far, in bytes.
long long PeakMemory()
{
    rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss * 1024LL;
}

// Files of 1 to 2 MB that take gigabytes or seconds to decode: a header declaring 23170 x
// 23170 pixels, black, and one pixel with a comment of 2^31 letters, both over 2 GB inflated,
// are refused at once and without that memory. Black, 11585 x 11585 at 16 bits a channel,
// within the bound on pixels, is a gigabyte of samples that takes seconds to decode: with a
// limit far shorter, the open ends at the limit.
TEST(PortalBackend, APngThatInflatesToGigabytesOrDecodesPastTheLimitIsRefused)
{
    enum class Kind { Pixels, Comment, Slow };
    const struct {
        const char* what;
        Kind kind;
        int limitMs;
        int graceMs;  // past the limit
        bool small;   // taken without its memory
    } cases[] = {
        {"pixels", Kind::Pixels, 3000, 0, true},
        {"a comment", Kind::Comment, 3000, 0, true},
        {"a slow decode", Kind::Slow, 500, 1500, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        linux_platform::SetX11WaitLimitForTests(c.limitMs);
        StubPortal portal;
        const std::string png = portal.Shots() + "/large.png";
        ASSERT_TRUE(c.kind == Kind::Comment ? testing_portal::WriteLongCommentPng(png, 1ull << 31)
                    : c.kind == Kind::Pixels
                        ? testing_portal::WriteBlackPng(png, 23170, 23170, 8)
                        : testing_portal::WriteBlackPng(png, 11585, 11585, 16));
        struct stat file;
        ASSERT_EQ(stat(png.c_str(), &file), 0);
        ASSERT_LT(file.st_size, 4 << 20);
        std::string why;
        ASSERT_TRUE(portal.Start("uri", "file://" + png, &why)) << why;
        const long long peak = PeakMemory(), start = NowMs();
        DisplayScreen screen;
        std::unique_ptr<DisplayBackend> connection = OpenPortalBackend(&screen);
        const long long took = NowMs() - start;
        EXPECT_EQ(connection, nullptr);
        connection.reset();
        // A bound, not a timing: the whole decode takes several times this even unsanitized.
        EXPECT_LT(took, c.limitMs + c.graceMs) << "the decode went past the limit";
        if (c.small) {
            EXPECT_LT(PeakMemory() - peak, 256LL << 20) << "what it inflates to was taken";
        }
    }
    linux_platform::SetX11WaitLimitForTests(0);
}

// The decode goes row by row; an interlaced picture's passes each fill in part of the rows.
TEST(PortalBackend, AnInterlacedPictureIsDecodedPixelExact)
{
    StubPortal portal;
    const std::string interlaced = portal.Shots() + "/interlaced.png";
    ASSERT_TRUE(WritePatternPng(interlaced, kWidth, kHeight, true, true));
    std::string why;
    ASSERT_TRUE(portal.Start("uri", "file://" + interlaced, &why)) << why;
    DisplayScreen screen;
    std::unique_ptr<DisplayBackend> connection = OpenPortalBackend(&screen);
    ASSERT_NE(connection, nullptr);
    PixelStorage storage;
    linux_platform::CopyPath used;
    EXPECT_TRUE(connection->Copy(0, 0, kWidth, kHeight, linux_platform::CopyPath::SharedMemory,
                                 &storage, &used));
    EXPECT_EQ(Delivered(screen, storage, kWidth, kHeight), Expected(0, 0, kWidth, kHeight));
    connection.reset();
}

// The capture routine on a compositor without screencopy: the portal's picture, black where
// the rectangle leaves it, in the file; a refusal is CreateDCError, since the screen is
// known only from the picture. Once also through the capture program, which, unlike this
// test, does not link the portal's libraries but loads them.
TEST(PortalCapture, ACompositorWithoutScreencopyIsCapturedThroughThePortal)
{
    StubPortal portal;
    std::string why;
    ASSERT_TRUE(portal.Start("rgba", "", &why) && portal.WithoutScreencopy(&why)) << why;

    struct Case {
        int left, top, right, bottom;
        bool program;
    };
    const Case cases[] = {{0, 0, kWidth, kHeight, false},
                          {11, 5, 18, 8, false},
                          {kWidth / 2, -kHeight / 2, kWidth + kWidth / 2, kHeight / 2, false},
                          {-3, kHeight - 2, 2, kHeight + 1, false},
                          {-1, 2, kWidth - 3, kHeight + 2, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.left << "," << c.top << " - " << c.right << ","
                                        << c.bottom << (c.program ? " by the program" : ""));
        const std::string path = portal.Folder() / "capture.bmp";
        const std::wstring wide(path.begin(), path.end());
        // No clipboard without DISPLAY: the file is complete before that step fails.
        if (c.program) {
            Child program;
            std::string printed;
            ASSERT_TRUE(
                program.Start({CAPTURE_DEMO, path, std::to_string(c.left), std::to_string(c.top),
                               std::to_string(c.right), std::to_string(c.bottom)},
                              {}, portal.Folder() / "program.log", false, &why) &&
                program.WaitFor("Error", &printed, &why))
                << why;
            EXPECT_EQ(printed, "OpenClipboardError");
        } else {
            EXPECT_EQ(CaptureScreenshot(wide.c_str(), c.left, c.top, c.right, c.bottom),
                      OpenClipboardError);
        }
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
    std::string why;
    ASSERT_TRUE(portal.Start("code1", "", &why) && portal.WithoutScreencopy(&why)) << why;
    const std::string path = portal.Folder() / "capture.bmp";
    const std::wstring wide(path.begin(), path.end());
    EXPECT_EQ(CaptureScreenshot(wide.c_str(), 0, 0, 10, 10), CreateDCError);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

// Through the portal too, a capture reads no variable but from its copy of the environment
// (platform/environment.h): sd-bus is given the bus's address rather than read it, and the
// folders the portal may write in come from the copy. The compositor's library reads
// WAYLAND_DEBUG as it connects, which nothing can hand it instead (wayland_peer_test.cpp).
TEST(PortalCapture, TheCaptureReadsNoVariableButFromItsCopy)
{
    StubPortal portal;
    std::string why;
    ASSERT_TRUE(portal.Start("rgba", "", &why) && portal.WithoutScreencopy(&why)) << why;
    const std::string path = portal.Folder() / "capture.bmp";
    const std::wstring wide(path.begin(), path.end());
    for (const bool announced : {true, false}) {
        SCOPED_TRACE(announced ? "copy taken before" : "copy taken as the capture starts");
        std::set<std::string> read;
        {
            const testing_x11::EnvironmentReads reads;
            if (announced)
                TakeEnvironmentForCapture();
            EXPECT_EQ(CaptureScreenshot(wide.c_str(), 0, 0, kWidth, kHeight), OpenClipboardError);
            read = reads.Names();
        }
        read.erase("WAYLAND_DEBUG");
        EXPECT_EQ(read, std::set<std::string>());
    }
}

}  // namespace

namespace {

// A session bus of the user's at RUNTIME/bus, whose services get `env`; its address is added
// to `env`.
bool StartSessionBus(Child* bus, const std::string& runtime, const std::string& logs,
                     std::vector<std::string>* env, std::string* why)
{
    std::string address;
    if (!bus->Start({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address",
                     "--address=unix:path=" + runtime + "/bus"},
                    *env, logs + "/bus.log", true, why) ||
        !bus->WaitFor("unix:path=", &address, why))
        return false;
    env->push_back("DBUS_SESSION_BUS_ADDRESS=" + address.substr(0, address.find(',')));
    return true;
}

// The portal, as the user, once it serves the Screenshot call.
bool StartPortal(Child* portal, const std::vector<std::string>& env, const std::string& logs,
                 std::string* why)
{
    std::string line;
    if (!portal->Start({"/usr/libexec/xdg-desktop-portal", "-v"}, env, logs + "/portal.log", true,
                       why) ||
        !portal->WaitFor("org.freedesktop.portal.Desktop acquired", &line, why))
        return false;
    const std::string log = ReadText(logs + "/portal.log");
    if (log.find("providing portal org.freedesktop.portal.Screenshot") == std::string::npos) {
        *why = "the portal offers no screenshot: " + log;
        return false;
    }
    return true;
}

// Whether a program needed is missing, or the test cannot change users; says which.
bool Missing(const std::vector<const char*>& programs, std::string* why)
{
    for (const char* program : programs) {
        if (access(program, X_OK) != 0) {
            *why = std::string(program) + " is not installed (scripts/packages/tests/wayland.txt)";
            return true;
        }
    }
    if (geteuid() != 0) {
        *why = "needs root, to run the compositor and the portal as another user";
        return true;
    }
    return false;
}

// The real portal on the tests' headless sway, everything run as the compositor's user:
// a private session bus (whose services it starts get the same environment), PipeWire, the
// wlroots portal backend and the portal. The screenshot is the wallpaper, pixel for pixel.
TEST(RealPortal, TheScreenshotOfSwayIsItsWallpaper)
{
    std::string why;
    if (Missing({"/usr/bin/dbus-daemon", "/usr/bin/pipewire", "/usr/libexec/xdg-desktop-portal",
                 "/usr/libexec/xdg-desktop-portal-wlr", "/usr/libexec/xdg-desktop-portal-gtk",
                 "/usr/bin/grim"},
                &why))
        GTEST_SKIP() << why;
    testing_wayland::TestCompositor compositor;
    ASSERT_TRUE(compositor.Start({testing_wayland::OutputOptions()}, &why)) << why;
    const std::string& logs = compositor.OutFolder();
    std::vector<std::string> env = compositor.ClientEnvironment();
    std::string runtime;
    for (const std::string& entry : env)
        if (entry.rfind("XDG_RUNTIME_DIR=", 0) == 0)
            runtime = entry.substr(16);
    ASSERT_FALSE(runtime.empty());
    // The wlroots backend serves the screenshot; this version of the portal offers it only
    // beside an access dialog, which the GTK backend has (for sandboxed callers alone).
    env.insert(env.end(), {"XDG_CURRENT_DESKTOP=sway:GNOME", "NO_AT_BRIDGE=1", "GTK_A11Y=none"});

    Child bus, pipewire, backend, portal;
    std::string line;
    ASSERT_TRUE(StartSessionBus(&bus, runtime, logs, &env, &why)) << why;
    ASSERT_TRUE(pipewire.Start({"/usr/bin/pipewire"}, env, logs + "/pipewire.log", true, &why))
        << why;
    for (const long long deadline = NowMs() + 60000;
         access((runtime + "/pipewire-0").c_str(), F_OK) != 0 && NowMs() < deadline;)
        usleep(20000);
    ASSERT_TRUE(backend.Start({"/usr/libexec/xdg-desktop-portal-wlr", "-l", "DEBUG"}, env,
                              logs + "/wlr.log", true, &why) &&
                backend.WaitFor("dbus: connected", &line, &why))
        << why;
    ASSERT_TRUE(StartPortal(&portal, env, logs, &why)) << why;

    const int width = compositor.ScreenWidth(), height = compositor.ScreenHeight();
    const int status = testing_wayland::RunInChildAsUser(
        [&] {
            // The portal reads the caller's /proc entry to tell whether it is sandboxed; a
            // process that changed its user is not readable by that user until it says so.
            prctl(PR_SET_DUMPABLE, 1);
            // The first call starts the portal's helpers: a generous limit.
            linux_platform::SetX11WaitLimitForTests(60000);
            DisplayScreen screen;
            std::unique_ptr<DisplayBackend> connection = OpenPortalBackend(&screen);
            if (!connection)
                return 10;
            PixelStorage storage;
            linux_platform::CopyPath used;
            const bool copied =
                screen.width == width && screen.height == height &&
                connection->Copy(0, 0, width, height, linux_platform::CopyPath::SharedMemory,
                                 &storage, &used);
            connection.reset();
            if (!copied)
                return 11;
            std::vector<uint32_t> expected;
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x)
                    expected.push_back(compositor.ExpectedPixel(x, y));
            const bool same = Delivered(screen, storage, width, height) == expected;
            return same ? 0 : 12;
        },
        env);
    EXPECT_EQ(status, 0) << "10: no screen, 11: no copy, 12: other pixels; the portal's log: "
                         << ReadText(logs + "/portal.log") << ReadText(logs + "/wlr.log");
    // The wlroots backend's file, which the capture removed.
    struct stat left;
    EXPECT_NE(lstat("/tmp/out.png", &left), 0);
}

}  // namespace

namespace {

// Lets the caller take screenshots without being asked, as the user's choice in the portal's
// dialog would; run as the user.
bool GrantScreenshots()
{
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0)
        return false;
    const int r =
        sd_bus_call_method(bus, "org.freedesktop.impl.portal.PermissionStore",
                           "/org/freedesktop/impl/portal/PermissionStore",
                           "org.freedesktop.impl.portal.PermissionStore", "SetPermission", nullptr,
                           nullptr, "sbssas", "screenshot", 1, "screenshot", "", 1, "yes");
    sd_bus_close_unref(bus);
    return r >= 0;
}

// GNOME Shell with no screen of its own (headless, one virtual monitor), the portal and
// GNOME's backend for it, all as the user on a private session bus; the shell also wants a
// system bus, a private one here. The portal asks the user before the first screenshot of a
// caller it has no permission for: that capture fails at the limit, and its request is closed
// at the portal (a bus monitor as the user sees the call; the dialog stays nonetheless, since
// the portal does not pass the Close on to the shell, which takes none from anyone else).
// Once the permission is stored, the screenshot has the monitor's size and its file in the
// home folder is removed.
TEST(RealPortal, GnomeShellAsksFirstThenGivesItsScreen)
{
    std::string why;
    if (Missing({"/usr/bin/dbus-daemon", "/usr/bin/dbus-update-activation-environment",
                 "/usr/bin/dbus-monitor", "/usr/bin/gnome-shell", "/usr/libexec/xdg-desktop-portal",
                 "/usr/libexec/xdg-desktop-portal-gnome"},
                &why))
        GTEST_SKIP() << why;
    ScratchFolder folder;
    const std::string runtime = folder / "run", home = folder / "home", logs = folder / "logs";
    for (const std::string& made : {runtime, home, logs})
        ASSERT_TRUE(mkdir(made.c_str(), 0700) == 0 &&
                    chown(made.c_str(), testing_wayland::kUser, testing_wayland::kUser) == 0);
    const std::string config = folder / "system-bus.conf";
    std::ofstream(config) << "<busconfig><type>system</type><listen>unix:path=" << runtime
                          << "/system_bus</listen><auth>EXTERNAL</auth>"
                          << "<policy context=\"default\"><allow user=\"*\"/>"
                          << "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                          << "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    ASSERT_EQ(chmod(config.c_str(), 0644), 0);
    std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + runtime,
                                    "HOME=" + home,
                                    "PATH=/usr/bin:/bin",
                                    "XDG_CURRENT_DESKTOP=GNOME",
                                    "XDG_SESSION_TYPE=wayland",
                                    "NO_AT_BRIDGE=1",
                                    "GTK_A11Y=none",
                                    "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + runtime + "/system_bus"};

    Child systemBus, bus, shell, portal;
    std::string line;
    ASSERT_TRUE(systemBus.Start({"/usr/bin/dbus-daemon", "--nofork", "--print-address",
                                 "--config-file=" + config},
                                env, logs + "/system-bus.log", true, &why) &&
                systemBus.WaitFor("unix:path=", &line, &why))
        << why;
    ASSERT_TRUE(StartSessionBus(&bus, runtime, logs, &env, &why)) << why;
    ASSERT_TRUE(shell.Start({"/usr/bin/gnome-shell", "--headless", "--wayland", "--no-x11",
                             "--virtual-monitor", "320x240"},
                            env, logs + "/shell.log", true, &why) &&
                shell.WaitFor("Using Wayland display name '", &line, &why) &&
                shell.WaitFor("GNOME Shell started", &line, &why))
        << why;
    const std::string log = ReadText(logs + "/shell.log");
    const size_t name = log.find("Using Wayland display name '") + 28;
    env.push_back("WAYLAND_DISPLAY=" + log.substr(name, log.find('\'', name) - name));
    // GNOME's backend is started by the bus when the portal first calls it: with the display.
    const testing_wayland::RunResult updated = testing_wayland::RunAsUser(
        {"/usr/bin/dbus-update-activation-environment", env.back()}, env, home);
    ASSERT_EQ(updated.status, 0) << updated.output;
    ASSERT_TRUE(StartPortal(&portal, env, logs, &why)) << why;
    Child monitor;
    ASSERT_TRUE(monitor.Start({"/usr/bin/dbus-monitor",
                               "type='method_call',interface='org.freedesktop.portal.Request',"
                               "member='Close'"},
                              env, logs + "/monitor.log", true, &why) &&
                monitor.WaitFor("member=NameLost", &line, &why))
        << why;

    const int status = testing_wayland::RunInChildAsUser(
        [&] {
            prctl(PR_SET_DUMPABLE, 1);  // see TheScreenshotOfSwayIsItsWallpaper
            DisplayScreen screen;
            linux_platform::SetX11WaitLimitForTests(3000);
            if (OpenPortalBackend(&screen))
                return 10;
            if (!GrantScreenshots())
                return 11;
            linux_platform::SetX11WaitLimitForTests(60000);
            std::unique_ptr<DisplayBackend> connection = OpenPortalBackend(&screen);
            if (!connection)
                return 12;
            connection.reset();
            return screen.width == 320 && screen.height == 240 ? 0 : 13;
        },
        env);
    EXPECT_EQ(status, 0) << "10: taken without asking, 11: no permission stored, 12: no "
                            "screen once allowed, 13: another size; the portal's log: "
                         << ReadText(logs + "/portal.log");
    EXPECT_NE(access((home + "/Screenshot.png").c_str(), F_OK), 0) << "the file is left";
    EXPECT_TRUE(monitor.WaitFor("member=Close", &line, &why)) << why;
    EXPECT_NE(line.find("path=/org/freedesktop/portal/desktop/request/"), std::string::npos)
        << line;
}

}  // namespace
