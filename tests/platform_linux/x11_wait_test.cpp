// A display that does not answer must not hold a capture: a listener that takes the
// connection and says nothing, and a real server frozen before or after the display context
// was made. Each ends within the (shortened) wait limit, prints nothing and leaves no
// descriptor behind. The connection made here must also find the Xauthority cookie.
#include <gtest/gtest.h>

#include <X11/Xauth.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "platform/linux/display_context.h"
#include "platform/linux/x11_wait.h"
#include "platform/win32.h"
#include "test_display.h"

namespace {

using linux_platform::CopyPath;
using linux_platform::SetX11WaitLimitForTests;

// This is far below the 5000 ms bound that the tests check, so a slow machine still passes, while
// a call that ignored the short limit would stand out.
constexpr int kShortLimitMs = 300;
// Well under the shipped limit: a call that took this long was not ended by the short one.
constexpr double kEndedByShortLimitMs = 5000;

// Callers compare two of these counts, one from before and one from after the work, to find a
// leak. With 0, 1 and 2 open, the listing shows four entries, as opendir's own descriptor is among
// them, and the result is 3. It is -1 if the folder cannot be opened.
int OpenDescriptors()
{
    int count = 0;
    DIR* folder = opendir("/proc/self/fd");
    if (!folder)
        return -1;
    while (const dirent* entry = readdir(folder))
        count += entry->d_name[0] != '.';
    closedir(folder);
    return count - 1;  // the folder's own
}

// Read from the monotonic clock, so that setting the system time in the middle of a call cannot
// distort a difference. 2 s and 500000000 ns give 2500.0.
double Milliseconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// Whatever the process writes to its standard output and error meanwhile.
class OutputCatcher {
public:
    // Text still buffered from before is flushed first, or it would land in the file and count as
    // caught. From here until Finish() the object holds three more descriptors, so a count to be
    // compared must be taken outside that span.
    OutputCatcher()
    {
        fflush(stdout);
        fflush(stderr);
        char path[] = "/tmp/x11_wait_output.XXXXXX";
        file_ = mkstemp(path);
        // The name goes at once. The file itself lives on through its descriptors and vanishes
        // with the last of them.
        unlink(path);
        saved_[0] = dup(1);
        saved_[1] = dup(2);
        dup2(file_, 1);
        dup2(file_, 2);
    }
    // Restores both streams and returns what was written.
    std::string Finish()
    {
        // Flushed while 1 and 2 still lead to the file. After the dup2 calls the buffered text
        // would go to the real streams and be missed. Call Finish() once only, as it closes the
        // saved descriptors.
        fflush(stdout);
        fflush(stderr);
        dup2(saved_[0], 1);
        dup2(saved_[1], 2);
        close(saved_[0]);
        close(saved_[1]);
        std::string text;
        char buffer[256];
        ssize_t got;
        // The duplicates made by dup2 share one file offset with file_, so the writes have left it
        // at the end, and a read without the rewind would find nothing.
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

// Puts DISPLAY back as it was at construction, and tells an unset variable from an empty one. The
// value is copied, because a later setenv may invalidate the pointer that getenv returned.
class DisplayVariable {
public:
    DisplayVariable()
    {
        const char* now = getenv("DISPLAY");
        had_ = now != nullptr;
        if (now)
            old_ = now;
    }
    ~DisplayVariable()
    {
        if (had_)
            setenv("DISPLAY", old_.c_str(), 1);
        else
            unsetenv("DISPLAY");
    }

private:
    bool had_ = false;
    std::string old_;
};

class ShortLimit : public testing::Test {
protected:
    void SetUp() override { SetX11WaitLimitForTests(kShortLimitMs); }
    void TearDown() override { SetX11WaitLimitForTests(0); }
    DisplayVariable display_;
};

// A server that takes connections (the kernel completes them) and never sends a byte, on
// the first free display number from 150 on.
enum class Listener { Tcp, AbstractLocal };

struct SilentServer {
    int fd = -1;
    int number = -1;
    ~SilentServer()
    {
        if (fd >= 0)
            close(fd);
    }
    // Tries display numbers in turn until one can be bound and listened on. A number in use fails
    // at bind, fd goes back to -1 and the loop moves on; a success leaves fd set, which ends the
    // loop. If socket() itself fails, another number would not help, so it gives up.
    bool Listen(Listener kind)
    {
        for (int n = 150; n < 250 && fd < 0; ++n) {
            fd = socket(kind == Listener::Tcp ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0)
                return false;
            int bound;
            if (kind == Listener::Tcp) {
                sockaddr_in address = {};
                address.sin_family = AF_INET;
                // X displays over TCP listen on port 6000 plus the number, so display 150 is port
                // 6150.
                address.sin_port = htons(static_cast<uint16_t>(6000 + n));
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            } else {
                sockaddr_un address = {};
                address.sun_family = AF_UNIX;
                // The name starts at the second byte, as a leading zero byte marks an abstract
                // address. For 150 it is 19 characters long, and bind gets exactly the offset + 1
                // + 19 bytes: in an abstract name, trailing zeros would count as part of it.
                const int length = snprintf(address.sun_path + 1, sizeof address.sun_path - 1,
                                            "/tmp/.X11-unix/X%d", n);
                bound = bind(fd, reinterpret_cast<sockaddr*>(&address),
                             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length));
            }
            if (bound != 0 || listen(fd, 8) != 0) {
                close(fd);
                fd = -1;
                continue;
            }
            number = n;
        }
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

    // Taken once the listener is open and before the catcher is made, so that the listener is in
    // both counts and the catcher in neither.
    const int descriptors = OpenDescriptors();
    OutputCatcher output;
    const double start = Milliseconds();
    HDC display = CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr);
    const double took = Milliseconds() - start;
    // Finished before the checks, so that their failure messages reach the real output.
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
    // Used only once a display has been opened, so it has no bearing on the case frozen before
    // that.
    CopyPath path;
};

class FrozenServer : public ShortLimit, public testing::WithParamInterface<FrozenCase> {};

TEST_P(FrozenServer, CallsFailWithinTheLimitAndCleanUp)
{
    // The inner block ends the server's and the catcher's lifetimes before the second count is
    // taken.
    const int descriptors = OpenDescriptors();
    {
        testing_x11::PrivateServer server;
        std::string why;
        ASSERT_TRUE(server.Start(testing_x11::ServerOptions(), &why)) << why;
        OutputCatcher output;
        HDC display = nullptr;
        double took = 0;
        if (GetParam().frozenBeforeOpen) {
            // The kernel still completes connections to a stopped process's listening socket, so
            // connecting succeeds and it is the wait for the setup reply that must run out.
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
            // GDI does not delete a bitmap while it is selected into a context, so the former one
            // goes back first. The clean-up has to succeed even though the connection is lost.
            SelectObject(memory, stock);
            EXPECT_TRUE(DeleteObject(bitmap));
            EXPECT_TRUE(DeleteDC(memory));
            EXPECT_TRUE(DeleteDC(display));
        }
        EXPECT_LT(took, kEndedByShortLimitMs);
        // A check that failed above printed its message into the caught text, so it shows up here
        // as well.
        EXPECT_EQ("", output.Finish());
        // A stopped process does not act on an ordinary termination signal until it is continued,
        // so it is woken before Stop().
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

// A server that wants MIT-MAGIC-COOKIE-1: the connection finds the cookie in the file that
// XAUTHORITY names, keyed by this machine's name as for any local server.
class AuthorisedServer : public testing::Test {
protected:
    // Relies on SaveAuthority() having run: without it hadAuthority_ is false, and the variable
    // would be removed even if it had been set.
    void TearDown() override
    {
        if (hadAuthority_)
            setenv("XAUTHORITY", oldAuthority_.c_str(), 1);
        else
            unsetenv("XAUTHORITY");
    }
    void SaveAuthority()
    {
        const char* now = getenv("XAUTHORITY");
        hadAuthority_ = now != nullptr;
        if (now)
            oldAuthority_ = now;
    }
    // Writes an authority file with a single entry. The cookie must have at least 16 bytes, as
    // exactly that many are written, without the terminator.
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
        // fclose comes first in the condition so that the file is closed even when the write
        // failed; it also reports errors that appear only on flushing.
        return fclose(file) == 0 && written;
    }

    DisplayVariable display_;
    bool hadAuthority_ = false;
    std::string oldAuthority_;
    testing_x11::ScratchFolder folder_;
};

TEST_F(AuthorisedServer, ConnectsWithTheRightCookieOnly)
{
    SaveAuthority();
    const std::string serverFile = folder_ / "server";
    ASSERT_TRUE(WriteCookie(serverFile, "0123456789abcdef"));
    testing_x11::ServerOptions options;
    options.authFile = serverFile;
    testing_x11::PrivateServer server;
    std::string why;
    ASSERT_TRUE(server.Start(options, &why)) << why;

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
    // The server keeps its one cookie throughout and only the client's file changes. All cases run
    // in one process, so the variable has to be read anew for each connection.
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

}  // namespace
