// The clipboard lock: which displays share one, where it lives, and who it keeps out.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "platform/linux/owner/clipboard_lock.h"
#include "tests/support/clipboard_test_support.h"

using namespace linux_platform;

namespace {

std::string Key(const char* display)
{
    // The returned std::string copies the buffer before this local array goes out of scope.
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
    // The pair ":1" and ":11" catches a key that is cut short or matched by prefix, and ":1"
    // against "host:1" catches one that drops the host.
    for (const Same& different :
         {Same{":0", ":1"}, Same{":1", "host:1"}, Same{"a:1", "b:1"}, Same{":1", ":11"}})
        EXPECT_NE(Key(different.a), Key(different.b)) << different.a << " and " << different.b;
    // A host name cannot reach outside the lock directory.
    EXPECT_EQ(Key("../../etc/x:1").find('/'), std::string::npos);
    // The cases are no colon at all, a colon with no number, a number that is not digits, and
    // 99999999999, which is past the 32-bit limit of 4294967295.
    for (const char* invalid : {"", "nothing", ":", ":x", ":99999999999"})
        EXPECT_EQ(Key(invalid), "<none>") << invalid;
}

// XDG_RUNTIME_DIR belongs to the whole process, so each test saves it, changes it freely and puts
// it back. Whatever a test creates under base_ goes with it in TearDown.
class LockDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A later setenv may invalidate the pointer from getenv, so the text is copied. hadOld_
        // keeps an unset variable apart from one set to an empty string, which TearDown must
        // restore differently.
        const char* old = getenv("XDG_RUNTIME_DIR");
        hadOld_ = old != nullptr;
        if (old)
            old_ = old;
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and is copied to base_ only afterwards. The directory it makes has mode 0700.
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
        // rm removes a symbolic link itself and does not follow it, so links made under base_ need
        // no special care.
        std::string command = "rm -rf '" + base_ + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }

    std::string Directory()
    {
        char directory[4096];
        return ClipboardLockDirectory(directory, sizeof directory) ? directory : "<none>";
    }

    // For effective uid 1000 this is /tmp/capture-clipboard-1000. It lies outside base_, so
    // TearDown does not remove it.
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

    char key[256];
    char path[8192];
    ASSERT_TRUE(ClipboardDisplayKey(":5.0", key, sizeof key));
    ASSERT_TRUE(ClipboardKeyFile(key, "lock", path, sizeof path));
    EXPECT_EQ(std::string(path), runtime + "/capture-clipboard-5.lock");
    // The path above was worked out from ":5.0" and the lock is taken for ":5", so stat finds the
    // file only if both names lead to the key "5". The lock is a named object and is still held
    // while the file is examined.
    const ClipboardLock lock = clipboard_test::TakeDisplayLock(":5");
    ASSERT_TRUE(lock.Valid());
    struct stat status;
    ASSERT_EQ(stat(path, &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(LockDirectoryTest, FallsBackToAPrivateFolderOfItsOwnWhenTheRuntimeDirectoryIsUnsafe)
{
    const std::string open = base_ + "/open";
    const std::string link = base_ + "/link";
    const std::string private_ = base_ + "/private";
    ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
    // mkdir masks its mode with the umask, so 0777 could come out as 0755. chmod sets the exact
    // bits.
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    ASSERT_EQ(mkdir(private_.c_str(), 0700), 0);
    ASSERT_EQ(symlink(private_.c_str(), link.c_str()), 0);
    // The link points to a directory that is the user's own with mode 0700, so being a link is the
    // one thing wrong with it. The last case is a variable set to an empty string; the unset
    // variable is tried further down.
    for (const std::string& unsafe : {open, link, std::string("relative/dir"), std::string()}) {
        setenv("XDG_RUNTIME_DIR", unsafe.c_str(), 1);
        EXPECT_EQ(Directory(), Fallback()) << "XDG_RUNTIME_DIR=" << unsafe;
    }
    // Giving a directory away takes root. Root could still write to it despite mode 0700, so the
    // refusal has to come from looking at the owner, not from a failed access.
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
    // lstat does not follow links, so a link in this place would fail the directory check even if
    // it led to a proper directory.
    ASSERT_EQ(lstat(Fallback().c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    EXPECT_EQ(status.st_uid, geteuid());
}

// Locks here go into a fresh directory per test, so they cannot collide with a lock held by a
// program running in the user's real runtime directory.
class LockExclusionTest : public LockDirectoryTest {
protected:
    void SetUp() override
    {
        // This has to run first: it saves the old variable before the next line overwrites it, and
        // it fills in base_.
        LockDirectoryTest::SetUp();
        setenv("XDG_RUNTIME_DIR", base_.c_str(), 1);
    }
};

TEST_F(LockExclusionTest, AnotherThreadOfTheProcessIsKeptOut)
{
    ClipboardLock held = clipboard_test::TakeDisplayLock(":3");
    ASSERT_TRUE(held.Valid());
    ClipboardLock other;
    // The join comes before other is read, so no two threads touch it at once. A classic fcntl
    // record lock belongs to the process and would let this second thread in, so the test rules
    // out relying on that alone.
    std::thread([&] { other = clipboard_test::TakeDisplayLock(":3.1"); }).join();
    EXPECT_FALSE(other.Valid());
    // Another display is another clipboard.
    std::thread([&] { other = clipboard_test::TakeDisplayLock(":4"); }).join();
    EXPECT_TRUE(other.Valid());
    other.Reset();
    // Given back, it can be taken again, and the caller itself cannot take it twice.
    EXPECT_FALSE(clipboard_test::TakeDisplayLock(":3").Valid());
    held.Reset();
    std::thread([&] { other = clipboard_test::TakeDisplayLock(":3"); }).join();
    EXPECT_TRUE(other.Valid());
}

TEST_F(LockExclusionTest, AnotherProcessIsKeptOutUntilItEnds)
{
    // The pipe orders the two processes: the parent tries the lock only after the child has
    // reported whether it got it.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        const ClipboardLock lock = clipboard_test::TakeDisplayLock(":6");
        const char taken = lock.Valid() ? 'y' : 'n';
        if (write(ready[1], &taken, 1) != 1)
            _exit(1);
        // The child keeps the lock by sleeping here until the signal comes. It leaves through
        // _exit on its other paths, so it never runs the rest of the test program.
        pause();
        _exit(0);
    }
    // With the parent's own write end closed, a child that dies before writing makes the read
    // return 0 instead of blocking for ever.
    close(ready[1]);
    char taken = 0;
    ASSERT_EQ(read(ready[0], &taken, 1), 1);
    close(ready[0]);
    EXPECT_EQ(taken, 'y');
    EXPECT_FALSE(clipboard_test::TakeDisplayLock(":6").Valid());

    // A holder that dies, however it dies, leaves nothing held.
    kill(holder, SIGKILL);
    // SIGKILL lets no destructor run, so the release has to come from the kernel closing the
    // child's descriptors. Waiting makes sure the child is gone before the lock is tried again.
    waitpid(holder, nullptr, 0);
    EXPECT_TRUE(clipboard_test::TakeDisplayLock(":6").Valid());
}

TEST_F(LockExclusionTest, AChildForkedWhileTheLockIsHeldDoesNotKeepIt)
{
    ClipboardLock held = clipboard_test::TakeDisplayLock(":9");
    ASSERT_TRUE(held.Valid());
    // A forked child starts with copies of the parent's descriptors, and a lock tied to an open
    // file lasts until its last copy is closed or it is explicitly unlocked. The child is a named
    // object so that it stays in scope through the final check.
    const clipboard_test::ForkedChild child;
    ASSERT_TRUE(child.Started());
    held.Reset();
    EXPECT_TRUE(clipboard_test::TakeDisplayLock(":9").Valid()) << "the child still holds the lock";
}

// Without a runtime directory, the lock's place in /tmp is one that any user can take first.
// Each case runs in a mount namespace of its own with a fresh /tmp, so that what is planted
// there reaches no other test: a planting done as root or another user, then a victim of its
// own uid, with its home in that /tmp.
constexpr uid_t kVictim = 61234;
// It differs from kVictim, so whatever is given to this uid belongs to somebody else from the
// victim's point of view.
constexpr uid_t kAttacker = 65534;

struct Planting {
    const char* name;
    const char* tmpEntry;  // at /tmp/capture-clipboard-<victim>: "", "link", "foreign", "file",
                           // "open" (the victim's own directory, mode 0755)
    const char* home;      // HOME; nullptr: unset, the user database names /tmp/listed
    // This mode also applies to /tmp/listed when home is nullptr.
    mode_t homeMode;
    const char* expected;  // the lock directory, or "" for none
};

// GoogleTest finds this by argument lookup when it prints a parameter; without it the struct would
// be shown as raw bytes.
void PrintTo(const Planting& planting, std::ostream* out)
{
    *out << planting.name;
}

// Built from kVictim and not from geteuid() as Fallback() is, because Plant and Remains call it
// while still running as root.
std::string TmpEntry()
{
    return "/tmp/capture-clipboard-" + std::to_string(kVictim);
}

// A path that already exists makes mkdir fail and the result false. chmod then undoes the effect
// of the umask, and chown sets user and group alike.
bool MakeDirectory(const std::string& path, mode_t mode, uid_t owner)
{
    return mkdir(path.c_str(), mode) == 0 && chmod(path.c_str(), mode) == 0 &&
           chown(path.c_str(), owner, owner) == 0;
}

bool Plant(const Planting& planting)
{
    const std::string entry = TmpEntry();
    const std::string what = planting.tmpEntry;
    bool planted = MakeDirectory("/tmp/attacker", 0777, kAttacker);
    // The && chain stops at the first step that fails, and that failure reaches the return value.
    // lchown changes the owner of the link; chown would change the directory it points to.
    if (what == "link")
        planted = planted && symlink("/tmp/attacker", entry.c_str()) == 0 &&
                  lchown(entry.c_str(), kAttacker, kAttacker) == 0;
    else if (what == "foreign")
        planted = planted && MakeDirectory(entry, 0777, kAttacker);
    else if (what == "open")
        planted = planted && MakeDirectory(entry, 0755, kVictim);
    else if (what == "file")
        planted = planted && std::ofstream(entry).good() && chmod(entry.c_str(), 0644) == 0 &&
                  chown(entry.c_str(), kAttacker, kAttacker) == 0;
    if (planting.home)
        planted = planted && MakeDirectory(planting.home, planting.homeMode, kVictim);
    else
        planted = planted && MakeDirectory("/tmp/listed", planting.homeMode, kVictim);
    return planted;
}

// The user database, with an entry for the victim, in place of the real one for this
// namespace only.
bool ListVictim()
{
    // The real file is read before the mount below covers it.
    std::ifstream real("/etc/passwd");
    std::ofstream listed("/tmp/passwd");
    listed << real.rdbuf() << "victim:x:" << kVictim << ":" << kVictim
           << ":victim:/tmp/listed:/bin/sh\n";
    // Closing flushes the stream, so good() also reports a write that failed late, before the copy
    // is mounted.
    listed.close();
    return listed.good() && mount("/tmp/passwd", "/etc/passwd", nullptr, MS_BIND, nullptr) == 0;
}

// As the victim: where the lock lives, and whether it could be taken.
void ReportAsVictim(const Planting& planting, int out)
{
    // The order matters: once the uid is no longer root's, changing groups would be refused.
    // Setting the real, effective and saved ids together leaves no way back to root. A failure
    // exits with 3, which RunPlanting turns into its own status 5.
    if (setgroups(0, nullptr) != 0 || setresgid(kVictim, kVictim, kVictim) != 0 ||
        setresuid(kVictim, kVictim, kVictim) != 0)
        _exit(3);
    unsetenv("XDG_RUNTIME_DIR");
    if (planting.home)
        setenv("HOME", planting.home, 1);
    else
        unsetenv("HOME");
    char directory[4096];
    std::ostringstream report;
    report << "directory=" << (ClipboardLockDirectory(directory, sizeof directory) ? directory : "")
           << "\n";
    const ClipboardLock lock = clipboard_test::TakeDisplayLock(":5");
    report << "locked=" << lock.Valid() << "\n";
    const std::string text = report.str();
    // _exit ends this forked copy without running the test program's exit handlers or flushing its
    // inherited stdio buffers a second time.
    _exit(write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 4);
}

// What is left of the planting, as root: it must be just as it was made.
std::string Remains(const Planting& planting)
{
    std::ostringstream remains;
    struct stat status;
    const std::string what = planting.tmpEntry;
    const std::string entry = TmpEntry();
    // For the planted file this gives "file 644 65534 0;", where the last number is its size, so a
    // write into it would show. If nothing is there, only ";" remains.
    if (lstat(entry.c_str(), &status) == 0)
        remains << (S_ISLNK(status.st_mode)   ? "link"
                    : S_ISREG(status.st_mode) ? "file"
                    : S_ISDIR(status.st_mode) ? "directory"
                                              : "other")
                << " " << std::oct << (status.st_mode & 07777) << std::dec << " " << status.st_uid
                << (S_ISREG(status.st_mode) ? " " + std::to_string(status.st_size) : "");
    remains << ";";
    // Nothing of ours went into a directory of another user's, or into our own open one.
    for (const std::string& checked : {std::string("/tmp/attacker"), entry}) {
        // With nothing planted, the entry is the victim's own lock directory and may hold files. A
        // link leads to /tmp/attacker, which is listed anyway, and a file has no listing.
        if (checked == entry && (what == "" || what == "link" || what == "file"))
            continue;
        const std::string command = "ls -A '" + checked + "'";
        FILE* listing = popen(command.c_str(), "r");
        char name[256];
        // fgets keeps the newline, and RunPlanting reads line by line, so only the first name
        // found stays in "remains". That one name is enough to make the comparison fail.
        while (listing && fgets(name, sizeof name, listing))
            remains << " " << checked << ":" << name;
        if (listing)
            pclose(listing);
    }
    return remains.str();
}

// Runs one case in a child of its own; its report as name=value pairs, "skip" when there is
// no mount namespace to be had.
std::map<std::string, std::string> RunPlanting(const Planting& planting)
{
    std::map<std::string, std::string> found;
    int report[2];
    // An empty map makes the caller read "" as the status, which fails its check against "0".
    if (pipe(report) != 0)
        return found;
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        // unshare changes the calling process, so it happens in a child and the test program keeps
        // its own mounts. A refusal is reported as "skip" with exit status 0.
        if (unshare(CLONE_NEWNS) != 0) {
            if (write(report[1], "skip=1\n", 7) != 7)
                _exit(1);
            _exit(0);
        }
        // Mounts are made private first; if they were shared, the new /tmp would spread to the
        // rest of the system. Planting comes after the tmpfs is in place, and the user database is
        // replaced only for the case without HOME.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0 || !Plant(planting) ||
            (!planting.home && !ListVictim()))
            _exit(2);
        // A second process is needed because the victim gives up root for good, while this one has
        // to stay root to inspect what is left.
        const pid_t victim = fork();
        if (victim == 0)
            ReportAsVictim(planting, report[1]);
        int status = -1;
        if (victim < 0 || waitpid(victim, &status, 0) != victim || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0)
            _exit(5);
        const std::string remains = "remains=" + Remains(planting) + "\n";
        _exit(write(report[1], remains.data(), remains.size()) ==
                      static_cast<ssize_t>(remains.size())
                  ? 0
                  : 6);
    }
    // The read loop ends only when every write end is closed, the parent's included. Reading comes
    // before waitpid, so a child blocked on a full pipe cannot stall the test.
    close(report[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = read(report[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(got));
    close(report[0]);
    int status = -1;
    waitpid(child, &status, 0);
    found["status"] = std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // Splitting at the first equals sign leaves later ones in the value: "locked=1" becomes
        // the key "locked" with the value "1".
        const size_t equals = line.find('=');
        if (equals != std::string::npos)
            found[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return found;
}

class PlantedLockDirectoryTest : public ::testing::TestWithParam<Planting> {};

TEST_P(PlantedLockDirectoryTest, IsLeftAloneAndTheLockGoesWhereOnlyTheUserReaches)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to act as two users";
    const Planting& planting = GetParam();
    std::map<std::string, std::string> report = RunPlanting(planting);
    if (report.count("skip"))
        GTEST_SKIP() << "no mount namespace to be had";
    // Checked before the rest, since a setup that failed leaves the other entries missing, and
    // they would read as empty strings.
    ASSERT_EQ(report["status"], "0");
    EXPECT_EQ(report["directory"], planting.expected);
    // An empty expected path starts with the terminating zero, so that case demands that no lock
    // was taken.
    EXPECT_EQ(report["locked"], planting.expected[0] ? "1" : "0");
    // These repeat the modes and owners Plant sets, except for the first: there the victim's own
    // call creates the directory, which has to come out as 700.
    const std::map<std::string, std::string> untouched = {
        {"", "directory 700 " + std::to_string(kVictim) + ";"},
        {"link", "link 777 " + std::to_string(kAttacker) + ";"},
        {"foreign", "directory 777 " + std::to_string(kAttacker) + ";"},
        {"open", "directory 755 " + std::to_string(kVictim) + ";"},
        {"file", "file 644 " + std::to_string(kAttacker) + " 0;"},
    };
    EXPECT_EQ(report["remains"], untouched.at(planting.tmpEntry));
}

// Mode 0755 is refused for the lock directory itself but accepted for a home, which others can
// then read but not write. The last function supplies the test names, which GoogleTest requires to
// be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Plantings, PlantedLockDirectoryTest,
    ::testing::Values(
        Planting{"NothingPlanted", "", "/tmp/home", 0700, "/tmp/capture-clipboard-61234"},
        Planting{"SymbolicLink", "link", "/tmp/home", 0700, "/tmp/home/.cache/capture-clipboard"},
        Planting{"DirectoryOfAnother", "foreign", "/tmp/home", 0700,
                 "/tmp/home/.cache/capture-clipboard"},
        Planting{"File", "file", "/tmp/home", 0700, "/tmp/home/.cache/capture-clipboard"},
        Planting{"OwnDirectoryOpenToOthers", "open", "/tmp/home", 0755,
                 "/tmp/home/.cache/capture-clipboard"},
        Planting{"HomeUnset", "foreign", nullptr, 0700, "/tmp/listed/.cache/capture-clipboard"},
        // A home that others may write to is no private place either.
        Planting{"HomeOpenToOthers", "foreign", "/tmp/home", 0777, ""}),
    [](const ::testing::TestParamInfo<Planting>& info) { return std::string(info.param.name); });

}  // namespace
