// A display that does not answer must not hold a capture: a listener that takes the
// connection and says nothing, and a real server frozen before or after the display context
// was made, also when the process has no thread or descriptor to spare for the watchdog.
// Each ends within the (shortened) wait limit, prints nothing and leaves no descriptor
// behind; the clipboard's calls after one that ran out wait no more. The connection made here
// must also find the Xauthority cookie, from many threads at once.
#include <gtest/gtest.h>

#include <X11/Xauth.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/display/display_testing.h"
#include "platform/linux/owner/owner_call.h"
#include "platform/linux/process/unique_descriptor.h"
#include "platform/linux/x11/x11_watchdog_testing.h"
#include "platform/win32.h"
#include "tests/support/fake_x_server.h"
#include "tests/support/test_display.h"

namespace {

using linux_platform::CopyPath;
using linux_platform::SetX11WaitLimitForTests;
using linux_platform::UniqueDescriptor;

constexpr int kShortLimitMs = 300;
// Well under the shipped limit: a call that took this long was not ended by the short one.
constexpr double kEndedByShortLimitMs = 5000;

int OpenDescriptors()
{
    return static_cast<int>(testing_x11::DescriptorTargets(getpid()).size());
}

double Milliseconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// Whatever the process writes to its standard output and error meanwhile.
class OutputCatcher {
public:
    OutputCatcher()
    {
        fflush(stdout);
        fflush(stderr);
        char path[] = "/tmp/x11_wait_output.XXXXXX";
        file_ = mkstemp(path);
        unlink(path);
        saved_[0] = dup(1);
        saved_[1] = dup(2);
        dup2(file_, 1);
        dup2(file_, 2);
    }
    // Restores both streams and returns what was written.
    std::string Finish()
    {
        fflush(stdout);
        fflush(stderr);
        dup2(saved_[0], 1);
        dup2(saved_[1], 2);
        close(saved_[0]);
        close(saved_[1]);
        std::string text;
        char buffer[256];
        ssize_t got;
        lseek(file_, 0, SEEK_SET);
        while ((got = read(file_, buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<size_t>(got));
        close(file_);
        return text;
    }

private:
    int file_ = -1;
    int saved_[2] = {-1, -1};
};

// An environment variable as it was, put back at the end.
class SavedVariable {
public:
    explicit SavedVariable(const char* name) : name_(name)
    {
        const char* now = getenv(name);
        had_ = now != nullptr;
        if (now)
            old_ = now;
    }
    ~SavedVariable()
    {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }
    SavedVariable(const SavedVariable&) = delete;
    SavedVariable& operator=(const SavedVariable&) = delete;

private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};

// The wait limit set for the test's length, the shipped one again afterwards.
class LimitForTest {
public:
    explicit LimitForTest(int milliseconds) { SetX11WaitLimitForTests(milliseconds); }
    ~LimitForTest() { SetX11WaitLimitForTests(0); }
    LimitForTest(const LimitForTest&) = delete;
    LimitForTest& operator=(const LimitForTest&) = delete;
};

class ShortLimit : public testing::Test {
protected:
    LimitForTest limit_{kShortLimitMs};
    SavedVariable display_{"DISPLAY"};
};

// A server that takes connections (the kernel completes them) and never sends a byte, on
// the first free display number from 150 on.
using testing_x11::Listener;

struct SilentServer {
    int fd = -1;
    int number = -1;
    ~SilentServer()
    {
        if (fd >= 0)
            close(fd);
    }
    bool Listen(Listener kind)
    {
        fd = testing_x11::ListenOnFreeDisplay(kind, &number);
        return fd >= 0;
    }
};

class SilentDisplay : public ShortLimit, public testing::WithParamInterface<Listener> {};

TEST_P(SilentDisplay, CreateDcGivesUpQuietly)
{
    SilentServer server;
    ASSERT_TRUE(server.Listen(GetParam()));
    const std::string name =
        (GetParam() == Listener::Tcp ? "127.0.0.1:" : ":") + std::to_string(server.number);
    setenv("DISPLAY", name.c_str(), 1);

    const int descriptors = OpenDescriptors();
    OutputCatcher output;
    const double start = Milliseconds();
    HDC display = CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr);
    const double took = Milliseconds() - start;
    const std::string printed = output.Finish();
    EXPECT_EQ(nullptr, display);
    if (display)
        DeleteDC(display);
    EXPECT_LT(took, kEndedByShortLimitMs);
    EXPECT_EQ("", printed);
    EXPECT_EQ(descriptors, OpenDescriptors());
}

INSTANTIATE_TEST_SUITE_P(Listeners, SilentDisplay,
                         testing::Values(Listener::Tcp, Listener::AbstractLocal),
                         [](const testing::TestParamInfo<Listener>& info) {
                             return std::string(info.param == Listener::Tcp ? "tcp"
                                                                            : "abstract_local");
                         });

// A real server stopped with SIGSTOP: before the display context is made (the setup is
// never answered) or after (the copy's replies are not), on either copy path.
struct FrozenCase {
    const char* name;
    bool frozenBeforeOpen;
    CopyPath path;
};

class FrozenServer : public ShortLimit, public testing::WithParamInterface<FrozenCase> {};

TEST_P(FrozenServer, CallsFailWithinTheLimitAndCleanUp)
{
    const int descriptors = OpenDescriptors();
    {
        testing_x11::PrivateServer server;
        std::string why;
        ASSERT_TRUE(server.Start(testing_x11::ServerOptions(), &why)) << why;
        OutputCatcher output;
        HDC display = nullptr;
        double took = 0;
        if (GetParam().frozenBeforeOpen) {
            kill(server.Pid(), SIGSTOP);
            const double start = Milliseconds();
            display = CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr);
            took = Milliseconds() - start;
            EXPECT_EQ(nullptr, display);
        } else {
            display = CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr);
            EXPECT_NE(nullptr, display);
            kill(server.Pid(), SIGSTOP);
        }
        if (display) {
            linux_platform::PreferCopyPath(display, GetParam().path);
            HDC memory = CreateCompatibleDC(display);
            HBITMAP bitmap = CreateCompatibleBitmap(display, 64, 48);
            HGDIOBJ stock = SelectObject(memory, bitmap);
            const double start = Milliseconds();
            EXPECT_FALSE(BitBlt(memory, 0, 0, 64, 48, display, 0, 0, SRCCOPY));
            took = Milliseconds() - start;
            // The connection is lost now: the next copy fails at once, with no wait.
            EXPECT_FALSE(BitBlt(memory, 0, 0, 8, 8, display, 0, 0, SRCCOPY));
            SelectObject(memory, stock);
            EXPECT_TRUE(DeleteObject(bitmap));
            EXPECT_TRUE(DeleteDC(memory));
            EXPECT_TRUE(DeleteDC(display));
        }
        EXPECT_LT(took, kEndedByShortLimitMs);
        EXPECT_EQ("", output.Finish());
        kill(server.Pid(), SIGCONT);
        server.Stop();
    }
    EXPECT_EQ(descriptors, OpenDescriptors());
}

INSTANTIATE_TEST_SUITE_P(
    Stages, FrozenServer,
    testing::Values(FrozenCase{"before_open", true, CopyPath::Reply},
                    FrozenCase{"after_open_request", false, CopyPath::Reply},
                    FrozenCase{"after_open_shared_memory", false, CopyPath::SharedMemory}),
    [](const testing::TestParamInfo<FrozenCase>& info) { return std::string(info.param.name); });

// Runs `body` in a child made by fork and returns its exit status, or kStillWaiting when it
// had not ended within `capMs` (it is killed then). `tookMs`: from the fork to its end.
constexpr int kStillWaiting = -1;

int StatusOfChild(const std::function<int()>& body, double capMs, double* tookMs)
{
    const double start = Milliseconds();
    const pid_t child = fork();
    if (child == 0)
        _exit(body());
    if (child < 0)
        return kStillWaiting;
    int status = 0;
    while (waitpid(child, &status, WNOHANG) != child) {
        if (Milliseconds() - start > capMs) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            *tookMs = Milliseconds() - start;
            return kStillWaiting;
        }
        usleep(2000);
    }
    *tookMs = Milliseconds() - start;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// What the watchdog needs and a child of the test can be left without: a thread, or the one
// descriptor besides the socket it watches during the setup.
enum class Shortage { Thread, Descriptor };

struct ShortageCase {
    const char* name;
    Shortage what;
};

// Exit statuses of the child below.
enum ChildOutcome { kRefused = 0, kConnected = 1, kNotExhausted = 2 };

// Leaves this process without a thread or with exactly one free descriptor; false when it
// cannot.
bool Exhaust(Shortage what)
{
    if (what == Shortage::Thread) {
        // Root is exempt from the process limit: as root, the child becomes another user too.
        const rlimit none = {0, 0};
        if (setrlimit(RLIMIT_NPROC, &none) != 0 ||
            (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)))
            return false;
        pthread_t thread;
        const auto nothing = [](void*) -> void* { return nullptr; };
        return pthread_create(&thread, nullptr, nothing, nullptr) != 0;
    }
    // Every descriptor up to a limit just above those open, but the last one.
    rlimit limit = {};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(OpenDescriptors() + 64);
    if (limit.rlim_cur > limit.rlim_max || setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    int last = -1;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        last = fd;
    return errno == EMFILE && last >= 0 && close(last) == 0;
}

class FrozenServerWithoutWatchdog : public ShortLimit,
                                    public testing::WithParamInterface<ShortageCase> {};

TEST_P(FrozenServerWithoutWatchdog, CreateDcFailsWithinTheLimit)
{
    testing_x11::PrivateServer server;
    std::string why;
    ASSERT_TRUE(server.Start(testing_x11::ServerOptions(), &why)) << why;
    kill(server.Pid(), SIGSTOP);
    const Shortage what = GetParam().what;
    double took = 0;
    const int status = StatusOfChild(
        [what] {
            if (!Exhaust(what))
                return kNotExhausted;
            return CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr) ? kConnected : kRefused;
        },
        2 * kEndedByShortLimitMs, &took);
    kill(server.Pid(), SIGCONT);
    ASSERT_NE(kNotExhausted, status) << "the child could not be left without it";
    EXPECT_EQ(kRefused, status) << (status == kStillWaiting ? "still waiting" : "");
    EXPECT_LT(took, kEndedByShortLimitMs);
}

INSTANTIATE_TEST_SUITE_P(Shortages, FrozenServerWithoutWatchdog,
                         testing::Values(ShortageCase{"no_thread", Shortage::Thread},
                                         ShortageCase{"one_free_descriptor", Shortage::Descriptor}),
                         [](const testing::TestParamInfo<ShortageCase>& info) {
                             return std::string(info.param.name);
                         });

// A server that stops once the clipboard is open: the owner that holds it waits on the server
// within its own bound, and the capture waits for the owner within one bound of its own; the
// calls after that do not wait again.
TEST(ClipboardOnFrozenServer, CallsShareOneLimit)
{
    SavedVariable display("DISPLAY");
    testing_x11::PrivateServer server;
    std::string why;
    ASSERT_TRUE(server.Start(testing_x11::ServerOptions(), &why)) << why;
    ASSERT_TRUE(OpenClipboard(nullptr));
    kill(server.Pid(), SIGSTOP);
    const double start = Milliseconds();
    EXPECT_FALSE(EmptyClipboard());
    EXPECT_EQ(SetClipboardData(CF_BITMAP, nullptr), nullptr);
    EXPECT_TRUE(CloseClipboard());
    const double took = Milliseconds() - start;
    kill(server.Pid(), SIGCONT);
    EXPECT_LT(took, linux_platform::kStartedOwnerAnswerLimitMs + 2500);
}

// The numbers of this process's open sockets.
std::set<int> SocketDescriptors()
{
    std::set<int> sockets;
    for (const auto& [number, name] : testing_x11::DescriptorTargets(getpid()))
        if (name.rfind("socket:", 0) == 0)
            sockets.insert(number);
    return sockets;
}

void HoldUp(int)
{
    const timespec pause = {0, 50 * 1000000};
    nanosleep(&pause, nullptr);
}

// CloseClipboard bounds its last exchanges and closes the connection. A bound still in force
// after the close would, once its deadline passed, shut whatever descriptor has taken the
// socket's number since. Here one takes it the moment it is free, and the closing thread is
// held up (a signal whose handler sleeps) until well past a very short limit.
TEST(ClipboardClose, NoBoundOutlivesTheConnection)
{
    SavedVariable display("DISPLAY");
    testing_x11::PrivateServer server;
    std::string why;
    ASSERT_TRUE(server.Start(testing_x11::ServerOptions(), &why)) << why;
    struct sigaction hold = {}, old = {};
    hold.sa_handler = HoldUp;
    sigaction(SIGUSR1, &hold, &old);
    const pthread_t closer = pthread_self();
    bool shut = false;
    for (int round = 0; round < 40 && !shut; ++round) {
        const std::set<int> before = SocketDescriptors();
        ASSERT_TRUE(OpenClipboard(nullptr));
        std::vector<int> added;
        for (const int fd : SocketDescriptors())
            if (!before.count(fd))
                added.push_back(fd);
        ASSERT_EQ(1u, added.size());
        const int number = added[0];
        int ends[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends));
        const UniqueDescriptor probe(ends[0]), peer(ends[1]);
        int reused = -1;
        std::thread observer([&] {
            const double until = Milliseconds() + kEndedByShortLimitMs;
            while (fcntl(number, F_GETFD) != -1 && Milliseconds() < until) {
            }
            if (fcntl(number, F_GETFD) != -1)
                return;
            pthread_kill(closer, SIGUSR1);
            reused = dup3(probe.Get(), number, O_CLOEXEC);
        });
        {
            LimitForTest limit(5);
            EXPECT_TRUE(CloseClipboard());
        }
        observer.join();
        const UniqueDescriptor taken(reused);
        char byte;
        shut = taken.Get() >= 0 && recv(peer.Get(), &byte, 1, MSG_DONTWAIT) == 0;
    }
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_FALSE(shut) << "a descriptor opened after the close was shut down";
}

// A server that wants MIT-MAGIC-COOKIE-1: the connection finds the cookie in the file that
// XAUTHORITY names, keyed by this machine's name as for any local server.
class AuthorisedServer : public testing::Test {
protected:
    static bool WriteCookie(const std::string& path, const char* cookie)
    {
        char host[256] = {};
        gethostname(host, sizeof host - 1);
        char name[] = "MIT-MAGIC-COOKIE-1";
        Xauth entry = {};
        entry.family = 256;  // local
        entry.address = host;
        entry.address_length = static_cast<unsigned short>(strlen(host));
        entry.number = const_cast<char*>("");  // any display
        entry.name = name;
        entry.name_length = sizeof name - 1;
        entry.data = const_cast<char*>(cookie);
        entry.data_length = 16;
        FILE* file = fopen(path.c_str(), "wb");
        if (!file)
            return false;
        const bool written = XauWriteAuth(file, &entry) == 1;
        return fclose(file) == 0 && written;
    }
    // Starts `server` wanting the cookie that `file` is given.
    static void StartWithCookie(const std::string& file, testing_x11::PrivateServer* server)
    {
        ASSERT_TRUE(WriteCookie(file, "0123456789abcdef"));
        testing_x11::ServerOptions options;
        options.authFile = file;
        std::string why;
        ASSERT_TRUE(server->Start(options, &why)) << why;
    }

    SavedVariable display_{"DISPLAY"};
    SavedVariable authority_{"XAUTHORITY"};
    SavedVariable home_{"HOME"};
    testing_x11::ScratchFolder folder_;
};

TEST_F(AuthorisedServer, ConnectsWithTheRightCookieOnly)
{
    const std::string serverFile = folder_ / "server";
    testing_x11::PrivateServer server;
    ASSERT_NO_FATAL_FAILURE(StartWithCookie(serverFile, &server));

    const std::string wrongFile = folder_ / "wrong";
    ASSERT_TRUE(WriteCookie(wrongFile, "fedcba9876543210"));
    const struct {
        const char* what;
        std::string file;
        bool connects;
    } cases[] = {
        {"the server's cookie", serverFile, true},
        {"another cookie", wrongFile, false},
        {"no file", folder_ / "missing", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        setenv("XAUTHORITY", c.file.c_str(), 1);
        HDC display = CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr);
        EXPECT_EQ(c.connects, display != nullptr);
        if (display) {
            EXPECT_TRUE(DeleteDC(display));
        }
    }
}

// Without XAUTHORITY the cookie is in the home folder's file, whose name is worked out anew
// for each connection: many threads connecting at once all find it.
TEST_F(AuthorisedServer, ConnectsFromManyThreadsAtOnce)
{
    unsetenv("XAUTHORITY");
    setenv("HOME", folder_.Path().c_str(), 1);
    testing_x11::PrivateServer server;
    ASSERT_NO_FATAL_FAILURE(StartWithCookie(folder_ / ".Xauthority", &server));

    constexpr int kThreads = 16;
    std::atomic<int> waiting{kThreads};
    std::atomic<int> connected{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
            // All at once: each starts when every one is ready.
            --waiting;
            while (waiting > 0)
                std::this_thread::yield();
            if (HDC display = CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr)) {
                ++connected;
                DeleteDC(display);
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(kThreads, connected);
}

}  // namespace
