// Which display a display context opens, and that no wait on a compositor lasts past the limit.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/linux/display/display_testing.h"
#include "platform/linux/x11/x11_watchdog_testing.h"
#include "platform/win32.h"
#include "tests/support/test_compositor.h"
#include "tests/support/test_display.h"

namespace {

using testing_wayland::OutputOptions;
using testing_wayland::RunInChildAsUser;
using testing_wayland::ScratchFolder;
using testing_wayland::TestCompositor;

// The environment of this process set to exactly these display variables, and put back.
class DisplayEnvironment {
public:
    DisplayEnvironment(const char* wayland, const char* display, const char* runtime = nullptr)
    {
        for (const char* name : kNames) {
            const char* value = getenv(name);
            saved_.push_back(value ? std::make_pair(true, std::string(value))
                                   : std::make_pair(false, std::string()));
            unsetenv(name);
        }
        if (wayland)
            setenv("WAYLAND_DISPLAY", wayland, 1);
        if (display)
            setenv("DISPLAY", display, 1);
        if (runtime)
            setenv("XDG_RUNTIME_DIR", runtime, 1);
    }
    ~DisplayEnvironment()
    {
        for (size_t i = 0; i < saved_.size(); ++i) {
            if (saved_[i].first)
                setenv(kNames[i], saved_[i].second.c_str(), 1);
            else
                unsetenv(kNames[i]);
        }
    }

private:
    static constexpr const char* kNames[] = {"WAYLAND_DISPLAY", "WAYLAND_SOCKET", "DISPLAY",
                                             "XDG_RUNTIME_DIR"};
    std::vector<std::pair<bool, std::string>> saved_;
};

// The name of the backend a display context opens on, "none" when it opens none.
std::string OpenedBackend()
{
    HDC dc = CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr);
    if (!dc)
        return "none";
    const std::string name = linux_platform::DisplayBackendName(dc);
    DeleteDC(dc);
    return name;
}

long long NowMs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// Whether the process is stopped by a signal (its state in /proc is T).
bool Stopped(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t name = text.rfind(')');
    return name != std::string::npos && name + 2 < text.size() && text[name + 2] == 'T';
}

// The tests' paths are short enough for a socket address.
sockaddr_un UnixAddress(const std::string& path)
{
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// A socket file that nobody listens on any more: connecting to it is refused.
std::string DeadSocket(const ScratchFolder& folder)
{
    const std::string path = folder / "dead-wayland";
    const sockaddr_un address = UnixAddress(path);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    close(fd);
    return path;
}

TEST(WaylandChoice, NeitherVariableOpensNothing)
{
    DisplayEnvironment environment(nullptr, nullptr);
    EXPECT_EQ(OpenedBackend(), "none");
}

// With WAYLAND_DISPLAY naming a socket nobody listens on, the context fails at once and does
// not fall back to the X server that DISPLAY names, which works.
TEST(WaylandChoice, ADeadCompositorIsNotReplacedByX11)
{
    testing_x11::PrivateServer server;
    std::string why;
    ASSERT_TRUE(server.Start(testing_x11::ServerOptions{}, &why)) << why;
    const std::string display = server.Name();
    ScratchFolder folder;
    const std::string dead = DeadSocket(folder);
    {
        DisplayEnvironment environment(nullptr, display.c_str());
        ASSERT_EQ(OpenedBackend(), "X11");
    }
    // A wait for a compositor that is not there would take the whole limit; set far beyond
    // any slowness of a loaded machine, a refusal comes long before it.
    linux_platform::SetX11WaitLimitForTests(600000);
    const struct {
        const char* what;
        std::string wayland;
        const char* runtime;
    } cases[] = {{"a path", dead, nullptr},
                 {"a name in the runtime folder", "dead-wayland", folder.Path().c_str()},
                 {"a socket that is not there", folder / "none", nullptr},
                 {"a name without a runtime folder", "wayland-0", nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DisplayEnvironment environment(c.wayland.c_str(), display.c_str(), c.runtime);
        const long long start = NowMs();
        EXPECT_EQ(OpenedBackend(), "none");
        EXPECT_LT(NowMs() - start, 300000);
    }
    linux_platform::SetX11WaitLimitForTests(0);
}

// A socket that takes the connection and never answers: opening gives up at the limit.
TEST(WaylandChoice, ASilentCompositorIsGivenUpAtTheLimit)
{
    ScratchFolder folder;
    const std::string path = folder / "silent-wayland";
    const sockaddr_un address = UnixAddress(path);
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    DisplayEnvironment environment(path.c_str(), nullptr);
    linux_platform::SetX11WaitLimitForTests(300);
    EXPECT_EQ(OpenedBackend(), "none");
    linux_platform::SetX11WaitLimitForTests(0);
    close(listener);
}

// A compositor wins over DISPLAY (XWayland's root window cannot be read), named by a socket
// name in the runtime folder, by its path or by a connected descriptor; a copy from one that
// stops answering fails at the limit instead of waiting for it.
TEST(WaylandChoice, ACompositorWinsOverDisplayAndItsWaitsAreBounded)
{
    testing_x11::PrivateServer server;
    std::string why;
    ASSERT_TRUE(server.Start(testing_x11::ServerOptions{}, &why)) << why;
    const std::string display = server.Name();
    TestCompositor compositor;
    ASSERT_TRUE(compositor.Start({OutputOptions{}}, &why)) << why;
    std::vector<std::string> env = compositor.ClientEnvironment();
    env.push_back("DISPLAY=" + display);
    EXPECT_EQ(RunInChildAsUser([] { return OpenedBackend() == "Wayland" ? 0 : 1; }, env), 0);

    for (std::string& entry : env) {
        if (entry.rfind("WAYLAND_DISPLAY=", 0) == 0)
            entry = "WAYLAND_DISPLAY=" + compositor.SocketPath();
    }
    EXPECT_EQ(RunInChildAsUser([] { return OpenedBackend() == "Wayland" ? 0 : 1; }, env), 0);

    // A descriptor already connected, handed over in WAYLAND_SOCKET.
    const std::string socketPath = compositor.SocketPath();
    EXPECT_EQ(
        RunInChildAsUser(
            [socketPath] {
                const sockaddr_un address = UnixAddress(socketPath);
                const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
                if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
                    return 2;
                unsetenv("WAYLAND_DISPLAY");
                setenv("WAYLAND_SOCKET", std::to_string(fd).c_str(), 1);
                return OpenedBackend() == "Wayland" ? 0 : 1;
            },
            env),
        0);

    const pid_t compositorPid = compositor.Pid();
    const int stopped = RunInChildAsUser(
        [compositorPid] {
            HDC screen = CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr);
            if (!screen)
                return 1;
            HDC memory = CreateCompatibleDC(screen);
            HBITMAP bitmap = CreateCompatibleBitmap(screen, 8, 8);
            if (!memory || !bitmap || !SelectObject(memory, bitmap) ||
                !BitBlt(memory, 0, 0, 8, 8, screen, 0, 0, SRCCOPY))
                return 2;  // a working compositor must serve first
            linux_platform::SetX11WaitLimitForTests(300);
            kill(compositorPid, SIGSTOP);
            for (int i = 0; i < 2000 && !Stopped(compositorPid); ++i)
                usleep(5000);
            const BOOL copied = BitBlt(memory, 0, 0, 8, 8, screen, 0, 0, SRCCOPY);
            kill(compositorPid, SIGCONT);
            DeleteDC(memory);
            DeleteObject(bitmap);
            DeleteDC(screen);
            return copied ? 3 : 0;
        },
        env);
    kill(compositorPid, SIGCONT);  // whatever became of the child
    EXPECT_EQ(stopped, 0);
}

}  // namespace
