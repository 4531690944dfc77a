// A child made by fork() alone (no exec) keeps none of the layer's X connections: it holds
// none of their sockets, and when the parent ends without closing them the server sees them
// gone, however long the child lives.
#include <gtest/gtest.h>

#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <set>
#include <string>

#include "platform/linux/process/unique_descriptor.h"
#include "platform/win32.h"
#include "tests/support/test_display.h"

namespace {

// The sockets process `pid` holds, by the kernel's names for them ("socket:[inode]").
std::set<std::string> Sockets(pid_t pid)
{
    std::set<std::string> names;
    for (const auto& [number, name] : testing_x11::DescriptorTargets(pid))
        if (name.rfind("socket:", 0) == 0)
            names.insert(name);
    return names;
}

// The window that owns CLIPBOARD, as another client of the server sees it; 0 for none, and
// XCB_WINDOW_NONE - 1 when the server cannot be asked.
xcb_window_t ClipboardOwner()
{
    xcb_window_t owner = XCB_WINDOW_NONE - 1;
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, 9, "CLIPBOARD"), nullptr);
    if (atom) {
        xcb_get_selection_owner_reply_t* reply = xcb_get_selection_owner_reply(
            connection, xcb_get_selection_owner(connection, atom->atom), nullptr);
        if (reply)
            owner = reply->owner;
        free(reply);
    }
    free(atom);
    xcb_disconnect(connection);
    return owner;
}

// A child that lives until the parent ends it.
class SleepingChild {
public:
    SleepingChild()
    {
        int ends[2];
        if (pipe(ends) != 0)
            return;
        linux_platform::UniqueDescriptor reading(ends[0]);
        {
            const linux_platform::UniqueDescriptor writing(ends[1]);
            pid_ = fork();
            if (pid_ == 0) {
                // Whatever a child made by fork must not keep is closed before this runs.
                char byte = 'r';
                if (write(writing.Get(), &byte, 1) == 1)
                    pause();
                _exit(0);
            }
        }
        char byte;
        if (pid_ > 0 && read(reading.Get(), &byte, 1) != 1)
            End();
    }
    ~SleepingChild() { End(); }
    SleepingChild(const SleepingChild&) = delete;
    SleepingChild& operator=(const SleepingChild&) = delete;
    pid_t Pid() const { return pid_; }

private:
    void End()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    pid_t pid_ = -1;
};

TEST(ForkedChild, KeepsNoneOfTheLayersConnections)
{
    testing_x11::PrivateServer server;
    std::string why;
    ASSERT_TRUE(server.Start(testing_x11::ServerOptions(), &why)) << why;
    const std::set<std::string> before = Sockets(getpid());
    HDC display = CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, display);
    ASSERT_TRUE(OpenClipboard(nullptr));
    ASSERT_TRUE(EmptyClipboard());  // a window of the clipboard's connection owns CLIPBOARD
    std::set<std::string> ours;
    for (const std::string& name : Sockets(getpid()))
        if (!before.count(name))
            ours.insert(name);
    EXPECT_EQ(2u, ours.size());  // the display's connection and the clipboard's

    SleepingChild child;
    ASSERT_GT(child.Pid(), 0);
    for (const std::string& name : Sockets(child.Pid()))
        EXPECT_EQ(0u, ours.count(name)) << "the child holds " << name;

    EXPECT_TRUE(CloseClipboard());
    EXPECT_TRUE(DeleteDC(display));
}

// In the parent: opens both connections, takes CLIPBOARD and forks a sleeping child, whose
// process number it writes to `report` (-1 when it could not); then ends, closing nothing.
[[noreturn]] void ReportAfterTakingTheClipboard(int report)
{
    pid_t child = -1;
    if (CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr) && OpenClipboard(nullptr) &&
        EmptyClipboard()) {
        child = fork();
        if (child == 0) {
            pause();
            _exit(0);
        }
    }
    _exit(write(report, &child, sizeof child) == sizeof child ? 0 : 1);
}

// The parent is a child of the test that opens both connections, takes CLIPBOARD, forks and
// ends at once, closing nothing. The server drops the window that owned CLIPBOARD only once no
// process holds the clipboard's connection.
TEST(ForkedChild, ServerSeesTheConnectionsGoWithTheParent)
{
    testing_x11::PrivateServer server;
    std::string why;
    ASSERT_TRUE(server.Start(testing_x11::ServerOptions(), &why)) << why;
    int ends[2];
    ASSERT_EQ(0, pipe(ends));
    const linux_platform::UniqueDescriptor reading(ends[0]);
    pid_t parent;
    {
        const linux_platform::UniqueDescriptor writing(ends[1]);
        parent = fork();
        if (parent == 0)
            ReportAfterTakingTheClipboard(writing.Get());
    }
    pid_t child = -1;
    const bool reported = read(reading.Get(), &child, sizeof child) == sizeof child;
    waitpid(parent, nullptr, 0);
    ASSERT_TRUE(reported && child > 0) << "the parent could not take the clipboard";

    xcb_window_t owner = ClipboardOwner();
    for (int tries = 0; owner != XCB_WINDOW_NONE && tries < 100; ++tries) {
        const timespec pause = {0, 20 * 1000000};
        nanosleep(&pause, nullptr);
        owner = ClipboardOwner();
    }
    EXPECT_EQ(XCB_WINDOW_NONE, owner);
    kill(child, SIGKILL);
}

}  // namespace
