// The clipboard lock: which displays share one, where it lives, and who it keeps out.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/linux/clipboard_lock.h"

using namespace linux_platform;

namespace {

std::string Key(const char* display)
{
    char key[256];
    return ClipboardDisplayKey(display, key, sizeof key) ? key : "<none>";
}

TEST(ClipboardLockTest, DisplayNamesThatNameOneServerShareAKey)
{
    struct Same {
        const char* a;
        const char* b;
    };
    // Screens of one server, and the local ways of reaching it.
    for (const Same& same : {Same{":0", ":0.1"}, Same{":0", "unix:0"}, Same{":0", "localhost:0.0"},
                             Same{":7", "unix/:7"}, Same{"Host:3", "host:3.2"}})
        EXPECT_EQ(Key(same.a), Key(same.b)) << same.a << " and " << same.b;
    // The pairs differ in the display number or in the host alone; :1 and :11 also make sure that
    // a shared leading digit does not count as a match.
    for (const Same& different :
         {Same{":0", ":1"}, Same{":1", "host:1"}, Same{"a:1", "b:1"}, Same{":1", ":11"}})
        EXPECT_NE(Key(different.a), Key(different.b)) << different.a << " and " << different.b;
    // A host name cannot reach outside the lock directory.
    EXPECT_EQ(Key("../../etc/x:1").find('/'), std::string::npos);
    // Refused are a name without a colon, one without digits after it, one with a letter there,
    // and a number too large for 32 bits.
    for (const char* invalid : {"", "nothing", ":", ":x", ":99999999999"})
        EXPECT_EQ(Key(invalid), "<none>") << invalid;
}

// Gives each test a scratch directory and puts XDG_RUNTIME_DIR back afterwards, since the
// environment is shared by the whole process.
class LockDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* old = getenv("XDG_RUNTIME_DIR");
        // Unset and empty are different states, and an empty old_ alone could not tell TearDown
        // which one to restore.
        hadOld_ = old != nullptr;
        if (old)
            old_ = old;
        // mkdtemp writes the final name over the X's, so this has to be a writable array. The
        // directory it makes has mode 0700.
        char base[] = "/tmp/clipboard-lock-test-XXXXXX";
        ASSERT_NE(mkdtemp(base), nullptr);
        base_ = base;
    }
    void TearDown() override
    {
        if (hadOld_)
            setenv("XDG_RUNTIME_DIR", old_.c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
        std::string command = "rm -rf '" + base_ + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }

    std::string Directory()
    {
        char directory[4096];
        return ClipboardLockDirectory(directory, sizeof directory) ? directory : "<none>";
    }

    // Lies outside base_, so TearDown does not remove it.
    std::string Fallback() { return "/tmp/capture-clipboard-" + std::to_string(geteuid()); }

    std::string base_;
    std::string old_;
    bool hadOld_ = false;
};

TEST_F(LockDirectoryTest, UsesThePrivateRuntimeDirectory)
{
    const std::string runtime = base_ + "/runtime";
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    EXPECT_EQ(Directory(), runtime);

    char path[8192];
    // The screen number is dropped: :5.0 gives the file for display 5, the same one that taking :5
    // creates below.
    ASSERT_TRUE(ClipboardLockPath(":5.0", path, sizeof path));
    EXPECT_EQ(std::string(path), runtime + "/capture-clipboard-5.lock");
    const int lock = TakeClipboardLock(":5");
    ASSERT_GE(lock, 0);
    struct stat status;
    ASSERT_EQ(stat(path, &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    GiveBackClipboardLock(lock);
}

TEST_F(LockDirectoryTest, FallsBackToAPrivateFolderOfItsOwnWhenTheRuntimeDirectoryIsUnsafe)
{
    const std::string open = base_ + "/open";
    const std::string link = base_ + "/link";
    const std::string private_ = base_ + "/private";
    ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
    // mkdir's mode is cut down by the umask (0777 becomes 0755 under 022), so the open mode is set
    // separately.
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    ASSERT_EQ(mkdir(private_.c_str(), 0700), 0);
    // The target is itself a private directory, so only the link can be the reason for turning it
    // down.
    ASSERT_EQ(symlink(private_.c_str(), link.c_str()), 0);
    for (const std::string& unsafe : {open, link, std::string("relative/dir"), std::string()}) {
        setenv("XDG_RUNTIME_DIR", unsafe.c_str(), 1);
        EXPECT_EQ(Directory(), Fallback()) << "XDG_RUNTIME_DIR=" << unsafe;
    }
    // Only root can give a directory to another user, so other users skip this case.
    if (geteuid() == 0) {  // a directory of someone else's
        const std::string foreign = base_ + "/foreign";
        ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
        setenv("XDG_RUNTIME_DIR", foreign.c_str(), 1);
        EXPECT_EQ(Directory(), Fallback());
    }
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(Directory(), Fallback());
    struct stat status;
    // lstat does not follow links, so a symbolic link at this path would fail the directory check.
    ASSERT_EQ(lstat(Fallback().c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    EXPECT_EQ(status.st_uid, geteuid());
}

class LockExclusionTest : public LockDirectoryTest {
protected:
    void SetUp() override
    {
        // Has to run first: it saves the old value and creates base_, whose 0700 mode lets it
        // serve as the runtime directory. The lock files then vanish with it.
        LockDirectoryTest::SetUp();
        setenv("XDG_RUNTIME_DIR", base_.c_str(), 1);
    }
};

TEST_F(LockExclusionTest, AnotherThreadOfTheProcessIsKeptOut)
{
    const int held = TakeClipboardLock(":3");
    ASSERT_GE(held, 0);
    int other = 0;
    // Joining at once means the attempt is over before its result is read, while this thread still
    // holds the lock.
    std::thread([&] { other = TakeClipboardLock(":3.1"); }).join();
    EXPECT_EQ(other, -1);
    // Another display is another clipboard.
    std::thread([&] { other = TakeClipboardLock(":4"); }).join();
    EXPECT_GE(other, 0);
    GiveBackClipboardLock(other);
    // Given back, it can be taken again, and the caller itself cannot take it twice.
    EXPECT_EQ(TakeClipboardLock(":3"), -1);
    GiveBackClipboardLock(held);
    std::thread([&] { other = TakeClipboardLock(":3"); }).join();
    EXPECT_GE(other, 0);
    GiveBackClipboardLock(other);
}

TEST_F(LockExclusionTest, AnotherProcessIsKeptOutUntilItEnds)
{
    // The child reports through the pipe once it has tried to take the lock, so the parent's own
    // attempt cannot come first.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        const char taken = TakeClipboardLock(":6") >= 0 ? 'y' : 'n';
        if (write(ready[1], &taken, 1) != 1)
            _exit(1);
        // Keeps the child, and with it the lock, alive until the parent kills it.
        pause();
        _exit(0);
    }
    // With the parent's copy of the write end closed, the read below ends instead of blocking if
    // the child dies before reporting.
    close(ready[1]);
    char taken = 0;
    ASSERT_EQ(read(ready[0], &taken, 1), 1);
    close(ready[0]);
    EXPECT_EQ(taken, 'y');
    EXPECT_EQ(TakeClipboardLock(":6"), -1);

    // A holder that dies, however it dies, leaves nothing held.
    kill(holder, SIGKILL);
    // kill only sends the signal; waiting until the child has ended ensures that its lock is gone
    // before the next attempt.
    waitpid(holder, nullptr, 0);
    const int lock = TakeClipboardLock(":6");
    EXPECT_GE(lock, 0);
    GiveBackClipboardLock(lock);
}

}  // namespace
