// Files: how wide paths become the file system's bytes, what creation accepts and makes,
// writes that the kernel cuts short, the kinds of file, and the capture's own path cases.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture/capture_screenshot.h"
#include "platform/linux/windows_facade/file_path.h"
#include "platform/linux/windows_facade/file_path_testing.h"
#include "tests/support/painted_server_test.h"
#include "tests/support/test_display.h"

namespace {

using testing_x11::ScratchFolder;
using testing_x11::Wide;

std::string Encoded(const std::wstring& path)
{
    char* bytes = linux_platform::EncodePath(path.c_str());
    if (!bytes)
        return "<refused>";
    std::string result(bytes);
    free(bytes);
    return result;
}

TEST(PathBytes, UnicodeBecomesUtf8AndStandInsBecomeTheirBytes)
{
    const struct {
        std::wstring wide;
        std::string bytes;
    } cases[] = {
        {L"shot.bmp", "shot.bmp"},
        {L"caf\u00e9", "caf\xc3\xa9"},
        {L"\u20ac\u0416", "\xe2\x82\xac\xd0\x96"},
        {std::wstring(1, static_cast<wchar_t>(0x1F600)), "\xf0\x9f\x98\x80"},
        {std::wstring(1, static_cast<wchar_t>(0x10FFFF)), "\xf4\x8f\xbf\xbf"},
        {L"\uffff\u07ff\u0080", "\xef\xbf\xbf\xdf\xbf\xc2\x80"},
        // The interpreter's stand-ins for bytes that were not UTF-8.
        {std::wstring{L'a', wchar_t(0xDC80), wchar_t(0xDCFF), L'b'},
         "a\x80\xff"
         "b"},
        {std::wstring{wchar_t(0xDCC3), wchar_t(0xDCA9)}, "\xc3\xa9"},
        {L"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.bytes, Encoded(c.wide));
}

TEST(PathBytes, OtherSurrogatesAndValuesPastUnicodeAreRefused)
{
    for (const uint32_t value : {0xD800u, 0xDBFFu, 0xDC00u, 0xDC7Fu, 0xDD00u, 0xDFFFu, 0x110000u,
                                 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        const std::wstring path = {L'x', static_cast<wchar_t>(value), L'y'};
        EXPECT_EQ("<refused>", Encoded(path)) << std::hex << value;
    }
    EXPECT_EQ(nullptr, linux_platform::EncodePath(nullptr));
}

std::string Text(const std::string& path)
{
    const std::vector<uint8_t> bytes = testing_x11::ReadFileBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

HANDLE Create(const std::string& path, DWORD access = GENERIC_WRITE,
              DWORD disposition = CREATE_ALWAYS)
{
    return CreateFileW(Wide(path).c_str(), access, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

TEST(Files, OnlyANewOrEmptiedFileForWritingIsOffered)
{
    ScratchFolder folder;
    const std::string path = folder / "refused";
    const struct {
        DWORD access, disposition;
    } refused[] = {
        {0x80000000, CREATE_ALWAYS},                  // reading
        {GENERIC_WRITE | 0x80000000, CREATE_ALWAYS},  // reading and writing
        {GENERIC_WRITE, 1},                           // only if new
        {GENERIC_WRITE, 3},                           // only if there
        {GENERIC_WRITE, 4},                           // open or make
        {GENERIC_WRITE, 5},                           // truncate if there
    };
    for (const auto& r : refused) {
        EXPECT_EQ(INVALID_HANDLE_VALUE, Create(path, r.access, r.disposition))
            << std::hex << r.access << " " << r.disposition;
        EXPECT_NE(0, access(path.c_str(), F_OK));
    }
}

// The descriptor behind the only open file at `path`, and its open flags.
bool OpenFlags(const std::string& path, long* flags)
{
    for (int fd = 0; fd < 1024; ++fd) {
        char link[4096];
        const std::string name = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t length = readlink(name.c_str(), link, sizeof link - 1);
        if (length <= 0 || std::string(link, static_cast<size_t>(length)) != path)
            continue;
        std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
        std::string key;
        while (info >> key)
            if (key == "flags:" && info >> std::oct >> *flags)
                return true;
    }
    return false;
}

TEST(Files, ANewFileIsWriteOnlyClosedOnExecAndReadableByAllBeforeTheUmask)
{
    ScratchFolder folder;
    for (const mode_t mask : {mode_t{022}, mode_t{0}, mode_t{077}}) {
        const mode_t previous = umask(mask);
        const std::string path = folder / ("file" + std::to_string(mask));
        HANDLE file = Create(path);
        umask(previous);
        ASSERT_NE(INVALID_HANDLE_VALUE, file);
        ASSERT_NE(nullptr, file);
        long flags = 0;
        ASSERT_TRUE(OpenFlags(path, &flags));
        EXPECT_EQ(O_WRONLY, flags & O_ACCMODE);
        EXPECT_NE(0, flags & O_CLOEXEC);
        EXPECT_EQ(0, flags & O_NONBLOCK) << "writes must block as usual";
        EXPECT_EQ(static_cast<DWORD>(FILE_TYPE_DISK), GetFileType(file));
        EXPECT_TRUE(CloseHandle(file));
        struct stat status;
        ASSERT_EQ(0, stat(path.c_str(), &status));
        EXPECT_EQ(0666 & ~mask, status.st_mode & 0777) << std::oct << mask;
    }
}

// An existing file is overwritten in place and cut at close, so what it held before must
// never show past the new bytes, whatever the two lengths.
TEST(Files, AnExistingFileEndsUpHoldingExactlyWhatWasWritten)
{
    ScratchFolder folder;
    const struct {
        size_t oldLength;
        std::vector<std::string> writes;
    } cases[] = {
        {1000, {"new"}},
        {3, {"longer", " than before"}},
        {6, {"same.."}},
        {70000, {std::string(65536, 'n'), "tail"}},
        {1000, {}},  // opened and closed: as empty as a new file
        {0, {"into an empty one"}},
        {1000, {"B", "M", "after the first two bytes, one at a time"}},
        {1000, {"x"}},
    };
    int round = 0;
    for (const auto& c : cases) {
        const std::string path = folder / ("old" + std::to_string(round++));
        const std::string link = path + ".link";
        std::ofstream(path) << std::string(c.oldLength, 'x');
        ASSERT_EQ(0, ::link(path.c_str(), link.c_str()));
        HANDLE file = Create(path);
        ASSERT_NE(INVALID_HANDLE_VALUE, file);
        std::string expected;
        for (const std::string& bytes : c.writes) {
            DWORD written = 0;
            EXPECT_TRUE(
                WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
            EXPECT_EQ(bytes.size(), written);
            expected += bytes;
        }
        EXPECT_TRUE(CloseHandle(file));
        EXPECT_EQ(expected, Text(path)) << "old length " << c.oldLength;
        EXPECT_EQ(expected, Text(link)) << "the same file under its other name";
    }
}

std::atomic<int> interruptions{0};
void CountInterruption(int)
{
    ++interruptions;
}

// A FIFO read slowly while the writer is hit by signals without SA_RESTART: the kernel
// hands back short counts and EINTR, and every byte must still arrive, in order.
TEST(Files, WritesGoOnThroughShortCountsAndInterruptions)
{
    ScratchFolder folder;
    const std::string path = folder / "fifo";
    ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
    const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    HANDLE file = Create(path);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    EXPECT_EQ(static_cast<DWORD>(FILE_TYPE_PIPE), GetFileType(file));
    fcntl(reader, F_SETFL, 0);
    fcntl(reader, F_SETPIPE_SZ, 4096);

    std::vector<uint8_t> data(4 << 20);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 131 + i / 4093);

    struct sigaction action = {}, previous = {};
    action.sa_handler = CountInterruption;  // no SA_RESTART: blocked writes return early
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, &previous);
    interruptions = 0;

    std::vector<uint8_t> received;
    std::thread readerThread([&] {
        uint8_t buffer[4096];
        for (;;) {
            const ssize_t count = read(reader, buffer, sizeof buffer);
            if (count == 0 || (count < 0 && errno != EINTR))
                break;
            if (count > 0)
                received.insert(received.end(), buffer, buffer + count);
            usleep(20);
        }
    });
    std::atomic<bool> writing{true};
    const pthread_t writer = pthread_self();
    std::thread signaller([&] {
        while (writing) {
            pthread_kill(writer, SIGUSR1);
            usleep(100);
        }
    });

    DWORD written = 0;
    const BOOL wrote =
        WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
    writing = false;
    signaller.join();
    EXPECT_TRUE(CloseHandle(file));
    readerThread.join();
    close(reader);
    sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_GT(interruptions.load(), 0)
        << "the write was never interrupted; the test proves nothing";
    EXPECT_TRUE(wrote);
    EXPECT_EQ(data.size(), written);
    EXPECT_TRUE(received == data) << "received " << received.size() << " bytes";
}

TEST(Files, AFifoNobodyReadsIsRefusedAtOnce)
{
    ScratchFolder folder;
    const std::string path = folder / "fifo";
    ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
    EXPECT_EQ(INVALID_HANDLE_VALUE, Create(path)) << "(a blocking open would hang here)";
}

// A reader that leaves before the write: the write fails instead of SIGPIPE ending the
// process (the default action, which a native caller has not changed), and no signal is
// left pending for the thread.
TEST(Files, AFifoWhoseReaderLeftFailsTheWrite)
{
    signal(SIGPIPE, SIG_DFL);
    ScratchFolder folder;
    const std::string path = folder / "fifo";
    ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
    const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    HANDLE file = Create(path);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    close(reader);

    DWORD written = 7;
    EXPECT_FALSE(WriteFile(file, "abc", 3, &written, nullptr));
    EXPECT_EQ(0u, written);
    EXPECT_TRUE(CloseHandle(file));
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    EXPECT_EQ(0, sigismember(&pending, SIGPIPE));
}

TEST(Files, KindsOfFileAndDevicesThatRefuseWrites)
{
    HANDLE null = Create("/dev/null");
    ASSERT_NE(INVALID_HANDLE_VALUE, null);
    EXPECT_EQ(static_cast<DWORD>(FILE_TYPE_CHAR), GetFileType(null));
    DWORD written = 7;
    EXPECT_TRUE(WriteFile(null, "abc", 3, &written, nullptr));
    EXPECT_EQ(3u, written);
    EXPECT_TRUE(CloseHandle(null));

    HANDLE full = Create("/dev/full");
    if (full != INVALID_HANDLE_VALUE) {
        written = 7;
        EXPECT_FALSE(WriteFile(full, "abc", 3, &written, nullptr));
        EXPECT_EQ(0u, written);
        EXPECT_TRUE(CloseHandle(full));
    }

    EXPECT_EQ(static_cast<DWORD>(FILE_TYPE_UNKNOWN), GetFileType(INVALID_HANDLE_VALUE));
    EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
    EXPECT_FALSE(CloseHandle(nullptr));
    EXPECT_FALSE(WriteFile(INVALID_HANDLE_VALUE, "abc", 3, &written, nullptr));
}

TEST(Files, DeletingRemovesTheFileItNames)
{
    ScratchFolder folder;
    const std::string path = folder / "doomed\x80";
    std::ofstream(path) << "x";
    EXPECT_TRUE(DeleteFileW(Wide(path).c_str()));
    EXPECT_NE(0, access(path.c_str(), F_OK));
    EXPECT_FALSE(DeleteFileW(Wide(path).c_str())) << "nothing left to delete";
    EXPECT_FALSE(DeleteFileW(Wide(folder.Path()).c_str())) << "a folder is no file";
    const std::wstring unencodable = {L'/', L't', wchar_t(0xD800)};
    EXPECT_FALSE(DeleteFileW(unencodable.c_str()));
}

// The file size limit lowered to `bytes` while it lives, its signal ignored (a write past it
// then fails with EFBIG), or handled by `handler` when one is given.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes, void (*handler)(int) = nullptr)
    {
        struct sigaction action = {};
        action.sa_handler = handler ? handler : SIG_IGN;
        sigemptyset(&action.sa_mask);
        sigaction(SIGXFSZ, &action, &previousAction_);
        getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit limited = previous_;
        limited.rlim_cur = bytes;
        set_ = setrlimit(RLIMIT_FSIZE, &limited) == 0;
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &previous_);
        sigaction(SIGXFSZ, &previousAction_, nullptr);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool Set() const { return set_; }

private:
    rlimit previous_{};
    struct sigaction previousAction_ = {};
    bool set_ = false;
};

// After a write that failed, the file is removed by its name only while that name, in the
// folder it was opened in, still is the file: whatever was put under the name or the path
// since then stays.
TEST(Files, AfterAFailedWriteOnlyTheFileThatWasOpenedIsRemoved)
{
    enum class Then { Nothing, FolderSwitched, NameReplaced, NameRemoved, PathIsALink };
    const struct {
        const char* what;
        Then then;
        bool deleted;      // what DeleteFileW says
        bool openedGone;   // the file the write failed on has no name in its folder left
        bool otherIntact;  // B/out.bmp holds what it held
        bool linkStays;    // for PathIsALink: the link given as the path
    } cases[] = {
        {"nothing changed", Then::Nothing, true, true, true, false},
        {"the folder's link switched to another folder", Then::FolderSwitched, true, true, true,
         false},
        {"another file renamed over the name", Then::NameReplaced, false, false, true, false},
        {"the name removed", Then::NameRemoved, false, true, true, false},
        {"a symbolic link given as the path", Then::PathIsALink, false, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchFolder folder;
        const std::string a = folder / "A", b = folder / "B", link = folder / "link";
        ASSERT_EQ(0, mkdir(a.c_str(), 0700));
        ASSERT_EQ(0, mkdir(b.c_str(), 0700));
        ASSERT_EQ(0, symlink(a.c_str(), link.c_str()));
        std::ofstream(b + "/out.bmp") << "the other folder's own";
        std::string path = link + "/out.bmp";
        if (c.then == Then::PathIsALink) {
            path = folder / "given.bmp";
            ASSERT_EQ(0, symlink((a + "/out.bmp").c_str(), path.c_str()));
        }
        HANDLE file = Create(path);
        ASSERT_NE(INVALID_HANDLE_VALUE, file);
        {
            FileSizeLimit limit(4);
            ASSERT_TRUE(limit.Set());
            DWORD written = 0;
            EXPECT_FALSE(WriteFile(file, "more than four bytes", 20, &written, nullptr));
        }
        CloseHandle(file);
        ASSERT_EQ(0, access((a + "/out.bmp").c_str(), F_OK)) << "the failed file has no name";
        if (c.then == Then::FolderSwitched) {
            ASSERT_EQ(0, symlink(b.c_str(), (link + ".new").c_str()));
            ASSERT_EQ(0, rename((link + ".new").c_str(), link.c_str()));
        } else if (c.then == Then::NameReplaced) {
            std::ofstream(a + "/new.bmp") << "put in its place";
            ASSERT_EQ(0, rename((a + "/new.bmp").c_str(), (a + "/out.bmp").c_str()));
        } else if (c.then == Then::NameRemoved) {
            ASSERT_EQ(0, unlink((a + "/out.bmp").c_str()));
        }
        EXPECT_EQ(c.deleted, DeleteFileW(Wide(path).c_str()) != FALSE);
        if (c.then == Then::NameReplaced)
            EXPECT_EQ("put in its place", Text(a + "/out.bmp"));
        else
            EXPECT_EQ(c.openedGone, access((a + "/out.bmp").c_str(), F_OK) != 0);
        EXPECT_EQ(c.otherIntact, Text(b + "/out.bmp") == "the other folder's own");
        if (c.linkStays) {
            struct stat status;
            EXPECT_EQ(0, lstat(path.c_str(), &status));
            EXPECT_TRUE(S_ISLNK(status.st_mode));
        }
    }
}

// The capture's own path cases, against a private display.
class CapturePaths : public testing_x11::PaintedServerTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(PaintedServerTest::SetUp());
        ASSERT_FALSE(folder_.Path().empty());
    }

    CaptureScreenshotError Capture(const std::wstring& path)
    {
        return CaptureScreenshot(path.c_str(), 2, 3, 7, 6);
    }

    bool HoldsTheCapture(const std::string& path)
    {
        const std::vector<uint8_t> file = testing_x11::ReadFileBytes(path);
        const std::vector<uint8_t> expected = testing_x11::ExpectedPixels(format_, 2, 3, 7, 6);
        return file.size() == 54 + expected.size() &&
               std::equal(expected.begin(), expected.end(), file.begin() + 54);
    }

    static bool FileWritten(CaptureScreenshotError result)
    {
        return result == NoError || result >= OpenClipboardError;
    }

    ScratchFolder folder_;
};

TEST_F(CapturePaths, NamesOutsideAsciiAndBytesThatAreNotUtf8)
{
    const struct {
        std::wstring name;
        std::string bytes;
    } cases[] = {
        {L"\u0441\u043d\u0438\u043c\u043e\u043a \u00fc \u20ac.bmp",
         "\xd1\x81\xd0\xbd\xd0\xb8\xd0\xbc\xd0\xbe\xd0\xba \xc3\xbc \xe2\x82\xac.bmp"},
        {std::wstring{L'r', wchar_t(0xDC80), wchar_t(0xDCFF), wchar_t(0xDCE9), L'.', L'b'},
         "r\x80\xff\xe9.b"},
    };
    for (const auto& c : cases) {
        const std::wstring path = Wide(folder_.Path() + "/") + c.name;
        EXPECT_TRUE(FileWritten(Capture(path)));
        EXPECT_TRUE(HoldsTheCapture(folder_ / c.bytes)) << "no file under the expected bytes";
    }
}

TEST_F(CapturePaths, AnExistingFileIsReplaced)
{
    const std::string path = folder_ / "old.bmp";
    std::ofstream(path) << std::string(100000, 'x');
    EXPECT_TRUE(FileWritten(Capture(Wide(path))));
    EXPECT_TRUE(HoldsTheCapture(path));
}

// The rewrite of a longer file stops part way (here at the process's file size limit): the
// capture fails at the file, and neither new nor old bytes are left under the name.
TEST_F(CapturePaths, AnExistingFileWhoseRewriteFailsIsRemoved)
{
    const std::string path = folder_ / "old.bmp";
    std::ofstream(path) << std::string(100000, 'x');
    rlimit previous{};
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &previous));
    rlimit limited = previous;
    limited.rlim_cur = 100;  // the headers fit, the pixels do not
    void (*const action)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limited));
    const CaptureScreenshotError result = Capture(Wide(path));
    setrlimit(RLIMIT_FSIZE, &previous);
    signal(SIGXFSZ, action);
    EXPECT_EQ(CreateFileError, result);
    EXPECT_NE(0, access(path.c_str(), F_OK)) << "the cut-short file stayed";
}

// Where the link to the capture's folder points once the write is refused: switched by the
// file size limit's signal, at the moment the capture's write fails.
const char* switchedLink = nullptr;
const char* switchedLinkTarget = nullptr;
volatile sig_atomic_t linkSwitched = 0;

void SwitchTheLink(int)
{
    if (!linkSwitched && rename(switchedLinkTarget, switchedLink) == 0)
        linkSwitched = 1;
}

// The capture writes through a symbolic link to its folder, and the link is switched to
// another folder holding a file of the same name after the file was opened and before the
// capture removes it: the file the capture made goes, the other one stays as it was.
TEST_F(CapturePaths, AFolderSwitchedDuringAFailedWriteKeepsTheFileThatWasNotOpened)
{
    const std::string a = folder_ / "A", b = folder_ / "B", link = folder_ / "link";
    const std::string next = folder_ / "link.next";
    ASSERT_EQ(0, mkdir(a.c_str(), 0700));
    ASSERT_EQ(0, mkdir(b.c_str(), 0700));
    ASSERT_EQ(0, symlink(a.c_str(), link.c_str()));
    ASSERT_EQ(0, symlink(b.c_str(), next.c_str()));
    const std::string kept(100000, 'k');
    std::ofstream(b + "/out.bmp") << kept;
    switchedLink = link.c_str();
    switchedLinkTarget = next.c_str();
    linkSwitched = 0;
    CaptureScreenshotError result;
    {
        FileSizeLimit limit(100, SwitchTheLink);  // the headers fit, the pixels do not
        ASSERT_TRUE(limit.Set());
        result = Capture(Wide(link + "/out.bmp"));
    }
    EXPECT_EQ(CreateFileError, result);
    ASSERT_TRUE(linkSwitched) << "the write was not refused; the test proves nothing";
    EXPECT_TRUE(kept == Text(b + "/out.bmp")) << "a file the capture never opened was changed";
    EXPECT_NE(0, access((a + "/out.bmp").c_str(), F_OK)) << "the cut-short file stayed";
}

TEST_F(CapturePaths, PathsThatCannotBeCreated)
{
    const std::string file = folder_ / "plain";
    std::ofstream(file) << "x";
    const std::string cases[] = {
        folder_ / "missing/shot.bmp",  // no such folder
        file + "/shot.bmp",            // a file where a folder should be
        folder_.Path(),                // a folder
    };
    for (const std::string& path : cases) {
        EXPECT_EQ(CreateFileError, Capture(Wide(path))) << path;
    }
    EXPECT_NE(0, access((folder_ / "missing").c_str(), F_OK));
    EXPECT_EQ("x", Text(file));
    const std::wstring unencodable = Wide(folder_.Path() + "/") + wchar_t(0xDBFF);
    EXPECT_EQ(CreateFileError, Capture(unencodable));
}

// A device that takes the file but refuses its bytes, like /dev/full: the capture fails at
// the file, and the device is left where it was (only a regular file is removed).
TEST_F(CapturePaths, ADeviceThatRefusesWritesStaysInPlace)
{
    const std::string path = folder_ / "full";
    if (mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0)
        GTEST_SKIP() << "mknod is not permitted here (" << strerror(errno)
                     << "); the test needs to make a character device";
    const int probe = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (probe < 0)
        GTEST_SKIP() << "devices cannot be opened in " << folder_.Path() << " (" << strerror(errno)
                     << "), so the capture would fail for another reason";
    close(probe);
    EXPECT_EQ(CreateFileError, Capture(Wide(path)));
    struct stat status;
    ASSERT_EQ(0, lstat(path.c_str(), &status)) << "the device was removed";
    EXPECT_TRUE(S_ISCHR(status.st_mode));
    EXPECT_EQ(makedev(1, 7), status.st_rdev);
}

// A child process, killed and reaped at the end unless waited for.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    ~Child()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The wait status; -1 when there was no child.
    int Wait()
    {
        int status = -1;
        if (pid_ > 0 && waitpid(pid_, &status, 0) != pid_)
            status = -1;
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_;
};

// A descriptor, closed once.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { Close(); }
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return fd_; }
    void Close()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Starts args[0] with `args`, its standard output on `output` when that is not negative, and,
// when `fileSizeLimit` is not zero, no file of its written past that many bytes: the write
// that would go further kills it (SIGXFSZ, without a core) where it stands.
pid_t Start(const std::vector<std::string>& args, int output, rlim_t fileSizeLimit)
{
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    if (output >= 0)
        dup2(output, 1);
    if (fileSizeLimit) {
        const rlimit none = {0, 0}, limit = {fileSizeLimit, fileSizeLimit};
        struct sigaction action = {};
        action.sa_handler = SIG_DFL;
        sigaction(SIGXFSZ, &action, nullptr);
        setrlimit(RLIMIT_CORE, &none);
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    execv(argv[0], argv.data());
    _exit(127);
}

// The format python3-pil's imaging library opens each of `paths` as, "-" where it sees no
// image; empty when the library could not be run.
std::vector<std::string> ImageFormats(const std::vector<std::string>& paths)
{
    static const char script[] =
        "import sys\n"
        "from PIL import Image\n"
        "for path in sys.argv[1:]:\n"
        "    try:\n"
        "        print(Image.open(path).format)\n"
        "    except Exception:\n"
        "        print('-')\n";
    std::vector<std::string> args = {"/usr/bin/python3", "-c", script};
    args.insert(args.end(), paths.begin(), paths.end());
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return {};
    Descriptor reading(ends[0]), writing(ends[1]);
    Child python(Start(args, writing.Get(), 0));
    writing.Close();
    std::string printed;
    char buffer[4096];
    for (;;) {
        const ssize_t count = read(reading.Get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        printed.append(buffer, static_cast<size_t>(count));
    }
    const int status = python.Wait();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {};
    std::vector<std::string> formats;
    for (size_t at = 0, end; (end = printed.find('\n', at)) != std::string::npos; at = end + 1)
        formats.push_back(printed.substr(at, end - at));
    return formats;
}

// A bitmap header as a lenient reader takes it: the signature, an info header of 40 bytes or
// more, a positive width and a height, however many of the pixels follow.
bool HeaderReadsAsBitmap(const std::vector<uint8_t>& bytes)
{
    if (bytes.size() < 54 || bytes[0] != 'B' || bytes[1] != 'M')
        return false;
    const auto field = [&](size_t at) {
        return static_cast<int32_t>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
                                    static_cast<uint32_t>(bytes[at + 3]) << 24);
    };
    return field(14) >= 40 && field(18) > 0 && field(22) != 0;
}

// Each of `names` either holds `old` to the byte, or is nothing that a header parse or the
// imaging library takes for a picture.
void ExpectNoPictureOfOtherContent(const std::vector<std::string>& names,
                                   const std::vector<uint8_t>& old)
{
    std::vector<std::string> changed;
    for (const std::string& name : names) {
        const std::vector<uint8_t> bytes = testing_x11::ReadFileBytes(name);
        if (!old.empty() && bytes == old)
            continue;
        EXPECT_FALSE(HeaderReadsAsBitmap(bytes))
            << name << " (" << bytes.size() << " bytes) has a bitmap header";
        changed.push_back(name);
    }
    if (changed.empty())
        return;
    const std::vector<std::string> formats = ImageFormats(changed);
    ASSERT_EQ(changed.size(), formats.size()) << "python3-pil could not be run";
    for (size_t i = 0; i < changed.size(); ++i)
        EXPECT_EQ("-", formats[i]) << changed[i] << " opens as an image";
}

// A tmpfs of its own on a new folder, unmounted at the end.
class SmallDisk {
public:
    SmallDisk(const std::string& path, const std::string& size) : path_(path)
    {
        if (mkdir(path.c_str(), 0700) != 0)
            why_ = std::string("mkdir: ") + strerror(errno);
        else if (mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                       ("size=" + size).c_str()) != 0)
            why_ = std::string("mount: ") + strerror(errno);
        else
            mounted_ = true;
    }
    ~SmallDisk()
    {
        if (mounted_)
            umount2(path_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool Mounted() const { return mounted_; }
    const std::string& Why() const { return why_; }

private:
    std::string path_;
    std::string why_;
    bool mounted_ = false;
};

// A capture through a second name of an existing picture runs out of room part way. Whatever
// becomes of the name it was given, the file's other name either keeps the old picture or
// holds nothing that opens as one.
TEST_F(CapturePaths, AFullDiskLeavesNoOtherNameOfTheFileAPictureItDoesNotHold)
{
    for (const bool symbolic : {true, false}) {
        SCOPED_TRACE(symbolic ? "through a symbolic link" : "through a hard link");
        const std::string where = folder_ / (symbolic ? "symbolic" : "hard");
        SmallDisk disk(where, "1m");
        if (!disk.Mounted())
            GTEST_SKIP() << "a tmpfs of 1 MB cannot be mounted here (" << disk.Why()
                         << "); the test needs a full disk";
        const std::string target = where + "/target.bmp";
        const std::string name = where + "/shot.bmp";
        ASSERT_TRUE(FileWritten(CaptureScreenshot(Wide(target).c_str(), 0, 0, 64, 48)));
        const std::vector<uint8_t> old = testing_x11::ReadFileBytes(target);
        ASSERT_EQ(0, symbolic ? symlink(target.c_str(), name.c_str())
                              : link(target.c_str(), name.c_str()));
        EXPECT_EQ(CreateFileError, CaptureScreenshot(Wide(name).c_str(), 0, 0, 1920, 1080));
        ExpectNoPictureOfOtherContent({target}, old);
    }
}

// The capture program dies part way through writing over an older picture, or where there
// was none: here by the file size limit's signal, at a chosen byte. Neither name of the file
// may be left opening as a picture: not the new header over the old pixels, not a new file
// cut short.
TEST_F(CapturePaths, ACaptureKilledPartWayLeavesNoPictureOfOtherContent)
{
    const int width = 128, height = 96;
    const rlim_t size = 54 + width * height * 4;
    const struct {
        const char* name;
        int width, height;  // of the picture there before; none when zero
    } olds[] = {{"none", 0, 0}, {"smaller", 16, 16}, {"larger", 256, 192}};
    const struct {
        const char* name;
        rlim_t bytes;
    } stops[] = {
        {"after the headers", 54}, {"in the pixels", size / 2}, {"at the last byte", size - 1}};
    for (const auto& old : olds) {
        for (const auto& stop : stops) {
            SCOPED_TRACE(std::string(old.name) + " before, stopped " + stop.name);
            const std::string path = folder_ / (std::string(old.name) + std::to_string(stop.bytes));
            const std::string other = path + ".other";
            std::vector<std::string> names = {path};
            std::vector<uint8_t> before;
            if (old.width) {
                ASSERT_TRUE(FileWritten(
                    CaptureScreenshot(Wide(path).c_str(), 0, 0, old.width, old.height)));
                before = testing_x11::ReadFileBytes(path);
                ASSERT_EQ(0, link(path.c_str(), other.c_str()));
                names.push_back(other);
            }
            Child capture(
                Start({CAPTURE_DEMO, path, "0", "0", std::to_string(width), std::to_string(height)},
                      -1, stop.bytes));
            const int status = capture.Wait();
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ)
                << "the capture was not stopped by the limit (status " << status << ")";
            struct stat written;
            ASSERT_EQ(0, stat(path.c_str(), &written));
            ASSERT_GE(static_cast<rlim_t>(written.st_size), stop.bytes);
            ExpectNoPictureOfOtherContent(names, before);
        }
    }
}

// What a kill after the last pixel and before the close would leave: the file as it stands
// while still open, under both its names. Closed, it holds the new picture.
TEST_F(CapturePaths, AFileStillOpenAfterItsLastPixelIsNoPictureYet)
{
    const std::string fresh = folder_ / "fresh.bmp";
    ASSERT_TRUE(FileWritten(CaptureScreenshot(Wide(fresh).c_str(), 0, 0, 32, 16)));
    const std::vector<uint8_t> picture = testing_x11::ReadFileBytes(fresh);
    const std::string path = folder_ / "old.bmp";
    const std::string other = path + ".other";
    ASSERT_TRUE(FileWritten(CaptureScreenshot(Wide(path).c_str(), 0, 0, 64, 48)));
    const std::vector<uint8_t> old = testing_x11::ReadFileBytes(path);
    ASSERT_EQ(0, link(path.c_str(), other.c_str()));

    HANDLE file = Create(path);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    // As the capture writes it: the file header, the info header, the pixels.
    size_t at = 0;
    for (const size_t part : {size_t{14}, size_t{40}, picture.size() - 54}) {
        DWORD written = 0;
        EXPECT_TRUE(
            WriteFile(file, picture.data() + at, static_cast<DWORD>(part), &written, nullptr));
        at += part;
    }
    ExpectNoPictureOfOtherContent({path, other}, old);
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_TRUE(picture == testing_x11::ReadFileBytes(path));
    EXPECT_TRUE(picture == testing_x11::ReadFileBytes(other));
}

// The wait limit for pipes, shortened while one lives.
class ShortPipeWait {
public:
    explicit ShortPipeWait(int milliseconds)
    {
        linux_platform::SetPipeWaitLimitForTests(milliseconds);
    }
    ~ShortPipeWait() { linux_platform::SetPipeWaitLimitForTests(0); }
    ShortPipeWait(const ShortPipeWait&) = delete;
    ShortPipeWait& operator=(const ShortPipeWait&) = delete;
};

// A FIFO whose reader holds it open and takes nothing: the capture gives up once nothing
// has gone through for the limit, rather than waiting as long as the reader likes.
TEST_F(CapturePaths, AFifoThatIsNeverReadFailsAfterTheWaitLimit)
{
    constexpr int kLimitMs = 300;
    ShortPipeWait wait(kLimitMs);
    const std::string path = folder_ / "fifo";
    ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
    Descriptor reader(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_GE(reader.Get(), 0);
    const std::wstring wide = Wide(path);
    const auto start = std::chrono::steady_clock::now();
    // Far more than the pipe holds.
    std::future<CaptureScreenshotError> capture = std::async(
        std::launch::async, [&wide] { return CaptureScreenshot(wide.c_str(), 0, 0, 256, 256); });
    const bool returned = capture.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    while (capture.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        char buffer[65536];  // the capture is stuck: drained so that the test can end
        while (read(reader.Get(), buffer, sizeof buffer) > 0) {
        }
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(returned) << "the capture was still blocked after 30 s";
    EXPECT_EQ(CreateFileError, capture.get());
    EXPECT_GE(waited, std::chrono::milliseconds(kLimitMs)) << "it gave up before the limit";
}

// A reader that takes a page at a time with pauses far shorter than the limit, for longer
// than the limit in all: every byte arrives.
TEST_F(CapturePaths, AFifoReadSlowlyButSteadilyGetsTheWholeFile)
{
    ShortPipeWait wait(1000);
    const std::string path = folder_ / "fifo";
    ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
    Descriptor reader(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_GE(reader.Get(), 0);
    ASSERT_EQ(4096, fcntl(reader.Get(), F_SETPIPE_SZ, 4096));
    std::vector<uint8_t> received;
    std::atomic<bool> returned{false};
    std::thread reading([&] {
        uint8_t page[4096];
        for (;;) {
            const bool closed = returned;  // before the read: nothing can come after it
            const ssize_t count = read(reader.Get(), page, sizeof page);
            if (count > 0)
                received.insert(received.end(), page, page + count);
            else if (count == 0 && (closed || !received.empty()))
                break;  // the writer closed
            usleep(40000);
        }
    });
    const CaptureScreenshotError result = CaptureScreenshot(Wide(path).c_str(), 0, 0, 256, 256);
    returned = true;
    reading.join();
    EXPECT_TRUE(FileWritten(result)) << result;
    const std::vector<uint8_t> pixels = testing_x11::ExpectedPixels(format_, 0, 0, 256, 256);
    ASSERT_EQ(54 + pixels.size(), received.size());
    EXPECT_EQ('B', received[0]);
    EXPECT_EQ('M', received[1]);
    EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), received.begin() + 54));
}

}  // namespace
