// The clipboard through the capture and the Windows-named clipboard calls, with the real
// graphics of this layer, under a private X server; read back by independent clients.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_screenshot.h"
#include "clipboard_expectations.h"
#include "platform/linux/owner/clipboard_lock.h"
#include "platform/linux/owner/clipboard_spawn.h"
#include "platform/linux/owner/running_owner.h"
#include "platform/linux/process/frame_store.h"
#include "platform/win32.h"
#include "tests/support/clipboard_test_support.h"
#include "tests/support/owner_caller.h"
#include "tests/support/x_requestor.h"

using namespace clipboard_test;

namespace {

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::vector<uint8_t> Bytes(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::wstring Wide(const std::string& path)
{
    return std::wstring(path.begin(), path.end());
}

// A private display with a pattern on its root, and a folder for the files.
class ClipboardCaptureTest : public ::testing::Test {
protected:
    explicit ClipboardCaptureTest(int width = 800, int height = 600) : display_(width, height) {}

    void SetUp() override
    {
        // These tests expect the running owner to serve capture after capture; on a loaded
        // machine it may take longer than a second to answer, and would be replaced.
        linux_platform::SetRunningOwnerAnswerLimitForTests(20000);
        ASSERT_TRUE(display_.Started());
        ASSERT_TRUE(PaintRoot(1));
        char folder[] = "/tmp/clipboard-capture-test-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
    }
    void TearDown() override
    {
        linux_platform::SetRunningOwnerAnswerLimitForTests(0);
        const std::string command = "rm -rf '" + folder_ + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }

    std::string Path(const std::string& name) const { return folder_ + "/" + name; }

    CaptureScreenshotError Capture(const std::string& path, int left, int top, int right,
                                   int bottom)
    {
        return CaptureScreenshot(Wide(path).c_str(), left, top, right, bottom);
    }

    // The clipboard offers the file as it was written.
    void ExpectClipboardHolds(const std::string& path)
    {
        ExpectClipboardServes(Bytes(ReadFile(path)));
    }

    PrivateDisplay display_;
    std::string folder_;
};

TEST_F(ClipboardCaptureTest, TheCaptureIsOnTheClipboardUntilTheNextOneReplacesIt)
{
    const std::string first = Path("first.bmp");
    ASSERT_EQ(Capture(first, 13, 21, 13 + 301, 21 + 177), NoError);
    ExpectClipboardHolds(first);
    // The owner is nobody's child here, and the start left no zombie behind.
    EXPECT_TRUE(ZombieChildren().empty());
    const std::vector<pid_t> owners = OwnerProcesses(display_.Name());
    ASSERT_EQ(owners.size(), 1u);
    EXPECT_NE(ParentOf(owners[0]), getpid());

    const std::string second = Path("second.bmp");
    ASSERT_EQ(Capture(second, 400, 300, 437, 311), NoError);
    EXPECT_TRUE(AwaitOwnerCount(display_.Name(), 1, 10000));
    ExpectClipboardHolds(second);
}

TEST_F(ClipboardCaptureTest, ServesAfterTheCapturingProcessHasExited)
{
    // Its standard output is a pipe read to the end: the owner must not hold it open.
    const std::string path = Path("child.bmp");
    Background capture = Start({CLIPBOARD_CAPTURE_PROGRAM, path, "5", "6", "205", "106"});
    ASSERT_GT(capture.pid, 0);
    std::string said;
    EXPECT_TRUE(ReadToEnd(&capture, &said, 30000));
    int status = -1;
    EXPECT_TRUE(WaitForExit(&capture, 10000, &status));
    Stop(&capture);
    EXPECT_EQ(said, "0\n");
    EXPECT_EQ(status, 0);
    ExpectClipboardHolds(path);
}

TEST_F(ClipboardCaptureTest, HeldClipboardGivesOpenClipboardErrorWithTheFileComplete)
{
    // Another thread of this process, then another process, holds the clipboard open.
    std::atomic<int> stage{0};
    std::thread holder([&] {
        const BOOL opened = OpenClipboard(nullptr);
        stage = opened ? 1 : -1;
        while (stage == 1)
            usleep(1000);
        if (opened)
            CloseClipboard();
    });
    while (stage == 0)
        usleep(1000);
    ASSERT_EQ(stage, 1);
    const std::string path = Path("thread.bmp");
    EXPECT_EQ(Capture(path, 0, 0, 30, 20), OpenClipboardError);
    stage = 2;
    holder.join();
    EXPECT_EQ(ReadFile(path).size(), 54u + 30 * 20 * 4);

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        const char opened = OpenClipboard(nullptr) ? 'y' : 'n';
        if (write(ready[1], &opened, 1) != 1)
            _exit(1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char opened = 0;
    ASSERT_EQ(read(ready[0], &opened, 1), 1);
    close(ready[0]);
    EXPECT_EQ(opened, 'y');
    const std::string other_path = Path("process.bmp");
    EXPECT_EQ(Capture(other_path, 0, 0, 31, 21), OpenClipboardError);
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
    EXPECT_EQ(ReadFile(other_path).size(), 54u + 31 * 21 * 4);
    // Nothing of either failed capture reached the clipboard: the owners the holders started
    // when they opened it go with them.
    EXPECT_TRUE(AwaitOwnerCount(display_.Name(), 0, 10000));

    // The holder gone, the clipboard opens again.
    const std::string last = Path("last.bmp");
    EXPECT_EQ(Capture(last, 0, 0, 32, 22), NoError);
    ExpectClipboardHolds(last);
}

TEST_F(ClipboardCaptureTest, EmptyClipboardMakesThePreviousOwnerLetGo)
{
    Background text = Start({"xclip", "-quiet", "-selection", "clipboard", "-i", "/dev/null"});
    ASSERT_GT(text.pid, 0);
    Requestor watcher(display_.Name());
    // xclip has taken the clipboard once it owns it.
    ASSERT_TRUE(watcher.AwaitOwnerOtherThan(XCB_NONE, 10000));

    EXPECT_FALSE(EmptyClipboard());  // not open
    ASSERT_TRUE(OpenClipboard(nullptr));
    EXPECT_TRUE(EmptyClipboard());
    EXPECT_TRUE(WaitForExit(&text, 10000));  // it lost the clipboard and stopped serving

    // A reader that asks while the clipboard is ours and empty is told no, not left waiting.
    Requestor reader(display_.Name());
    reader.Ask("image/bmp");
    reader.Sync();  // the server has passed the request on to our window
    EXPECT_TRUE(CloseClipboard());
    bool answered = false;
    EXPECT_FALSE(reader.AwaitAnswer(&answered));
    EXPECT_TRUE(answered);
    // Emptied and closed with nothing placed: nobody owns it.
    EXPECT_EQ(watcher.ClipboardOwner(), static_cast<xcb_window_t>(XCB_NONE));
    EXPECT_FALSE(CloseClipboard());
    Stop(&text);
}

TEST_F(ClipboardCaptureTest, OpenClipboardNeedsAReachableDisplay)
{
    const std::string reachable = display_.Name();
    // No server listens on so high a number; the lock taken for it must be given back.
    for (const char* display : {static_cast<const char*>(nullptr), "nonsense", ":64999"}) {
        if (display)
            setenv("DISPLAY", display, 1);
        else
            unsetenv("DISPLAY");
        EXPECT_FALSE(OpenClipboard(nullptr)) << (display ? display : "DISPLAY unset");
        EXPECT_FALSE(CloseClipboard());
    }
    EXPECT_TRUE(clipboard_test::TakeDisplayLock(":64999").Valid());
    setenv("DISPLAY", reachable.c_str(), 1);
    EXPECT_TRUE(OpenClipboard(nullptr));
    EXPECT_TRUE(OpenClipboard(nullptr));  // this caller has it already
    EXPECT_TRUE(CloseClipboard());
}

// A child made by fork alone while the clipboard is open (as multiprocessing forks while a
// capture runs on another thread) keeps none of the descriptors opened for it: not the lock,
// not the connections, not the running owner's. The parent's next captures get the clipboard.
TEST_F(ClipboardCaptureTest, AChildForkedWithTheClipboardOpenKeepsNothingOfIt)
{
    ASSERT_EQ(Capture(Path("first.bmp"), 0, 0, 40, 30), NoError);  // an owner runs
    const std::vector<std::pair<int, std::string>> before = DescriptorTargets(getpid());
    ASSERT_TRUE(OpenClipboard(nullptr));
    ASSERT_TRUE(EmptyClipboard());  // the running owner has dropped its image for us
    const ForkedChild child;
    ASSERT_TRUE(child.Started());
    std::set<std::string> inherited;
    for (const auto& [number, target] : before)
        inherited.insert(target);
    for (const auto& [number, target] : DescriptorTargets(child.pid))
        EXPECT_TRUE(inherited.count(target)) << "the child holds " << number << ": " << target;

    EXPECT_TRUE(CloseClipboard());
    for (int n = 0; n < 3; ++n) {
        const std::string path = Path("after" + std::to_string(n) + ".bmp");
        ASSERT_EQ(Capture(path, n, n, 30 + n, 20 + n), NoError) << "capture " << n;
        ExpectClipboardHolds(path);
    }
}

// Runs the capture program with descriptors numbered below `limit` only, and only the
// standard ones open when it starts; its exit status, or -1.
int CaptureWithDescriptorLimit(rlim_t limit, const std::string& path)
{
    const std::vector<std::string> arguments = {
        CLIPBOARD_CAPTURE_PROGRAM, path, "2", "3", "45", "35"};
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        const int quiet = open("/dev/null", O_WRONLY);
        struct rlimit descriptors;
        if (quiet < 0 || dup2(quiet, 1) != 1 || close_range(3, ~0U, 0) != 0 ||
            getrlimit(RLIMIT_NOFILE, &descriptors) != 0)
            _exit(101);
        descriptors.rlim_cur = limit;
        if (setrlimit(RLIMIT_NOFILE, &descriptors) != 0)
            _exit(102);
        execv(argv[0], argv.data());
        _exit(103);
    }
    int status = -1;
    if (child < 0 || waitpid(child, &status, 0) != child)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// With few descriptors to spare, a capture that can start an owner does, with whatever
// number its channel gets; one that cannot hand its image over leaves the running owner and
// its image alone rather than emptying the clipboard for nothing.
TEST_F(ClipboardCaptureTest, UnderALowDescriptorLimitTheClipboardIsNeverLeftEmpty)
{
    ASSERT_TRUE(OwnerProcesses(display_.Name()).empty());
    const std::string started = Path("started.bmp");
    ASSERT_EQ(CaptureWithDescriptorLimit(10, started), NoError);
    ASSERT_TRUE(AwaitOwnerCount(display_.Name(), 1, 10000));
    ExpectClipboardHolds(started);

    for (rlim_t limit = 10; limit >= 4; --limit) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        // Of the same size, so that the running owner offers its memory for the next one.
        const std::string old = Path("old" + std::to_string(limit) + ".bmp");
        ASSERT_EQ(Capture(old, 10 + limit, 10, 10 + limit + 43, 10 + 32), NoError);
        ASSERT_TRUE(AwaitOwnerCount(display_.Name(), 1, 10000));
        const std::vector<pid_t> owner = OwnerProcesses(display_.Name());
        const std::string path = Path("limited" + std::to_string(limit) + ".bmp");
        const int code = CaptureWithDescriptorLimit(limit, path);
        if (limit >= 8) {
            EXPECT_EQ(code, NoError);
        }
        if (code == NoError) {
            EXPECT_TRUE(AwaitOwnerCount(display_.Name(), 1, 10000));
            ExpectClipboardHolds(path);
        } else {
            EXPECT_NE(code, -1);
            EXPECT_EQ(OwnerProcesses(display_.Name()), owner) << "code " << code;
            ExpectClipboardHolds(old);
        }
    }
}

// The owner of one capture serves the next ones: the same process, each time with the image
// of the latest capture.
TEST_F(ClipboardCaptureTest, LaterCapturesHandTheirImageToTheRunningOwner)
{
    ASSERT_EQ(Capture(Path("0.bmp"), 0, 0, 50, 40), NoError);
    const std::vector<pid_t> first = OwnerProcesses(display_.Name());
    ASSERT_EQ(first.size(), 1u);
    for (int n = 1; n <= 3; ++n) {
        const std::string path = Path(std::to_string(n) + ".bmp");
        ASSERT_EQ(Capture(path, n * 7, n * 5, n * 7 + 30 + n, n * 5 + 20), NoError);
        EXPECT_EQ(OwnerProcesses(display_.Name()), first) << "capture " << n;
        ExpectClipboardHolds(path);
    }
    EXPECT_TRUE(ZombieChildren().empty());
}

// The memory files an owner holds, by inode, with their sizes.
std::map<ino_t, off_t> ImageMemorySizes(pid_t owner)
{
    std::map<ino_t, off_t> found;
    for (const auto& [number, target] : DescriptorTargets(owner)) {
        struct stat status;
        const std::string link = "/proc/" + std::to_string(owner) + "/fd/" + std::to_string(number);
        if (target.rfind("/memfd:", 0) == 0 && stat(link.c_str(), &status) == 0)
            found[status.st_ino] = status.st_size;
    }
    return found;
}

// The one memory file the owner holds, when it is the frame of a bitmap file of `size` bytes
// (frame_store.h: a page of room, then the pixels); 0 otherwise.
ino_t SoleImageMemory(pid_t owner, size_t size)
{
    const std::map<ino_t, off_t> held = ImageMemorySizes(owner);
    return held.size() == 1 && static_cast<size_t>(held.begin()->second) ==
                                   linux_platform::kFrameRoom + size - 54
               ? held.begin()->first
               : 0;
}

// An owner of another build (here a copy of the program in a folder of its own, as another
// install puts one) is never handed an image: the capture starts an owner of its own build,
// which takes the clipboard, and the other goes.
TEST_F(ClipboardCaptureTest, AnOwnerOfAnotherBuildIsReplacedNotHandedTheImage)
{
    char program[4096];
    ASSERT_TRUE(linux_platform::OwnerProgramPath(linux_platform::kClipboardOwnerName, program,
                                                 sizeof program));
    const std::string copy = Path(linux_platform::kClipboardOwnerName);
    ASSERT_EQ(system(("cp '" + std::string(program) + "' '" + copy + "'").c_str()), 0);
    linux_platform::OwnerBuild other;
    ASSERT_TRUE(linux_platform::ProgramBuild(copy.c_str(), &other));
    const std::vector<uint8_t> before = PatternBitmapFile(9, 7, 2);
    {
        OwnerCaller caller;
        ASSERT_TRUE(caller.StartFile(copy, display_.Name()));
        ASSERT_TRUE(caller.HelloAs(other, nullptr));
        ASSERT_TRUE(caller.Empty());
        ASSERT_EQ(caller.Image(before), OwnerCaller::Answer::Placed);
        ASSERT_TRUE(caller.Commit());
    }
    ExpectClipboardServes(before);
    const std::vector<pid_t> others = OwnerProcesses(display_.Name());
    ASSERT_EQ(others.size(), 1u);

    const std::string path = Path("after.bmp");
    ASSERT_EQ(Capture(path, 1, 2, 41, 32), NoError);
    ExpectClipboardHolds(path);
    EXPECT_TRUE(AwaitOwnerCount(display_.Name(), 1, 10000));
    const std::vector<pid_t> now = OwnerProcesses(display_.Name());
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0], others[0]) << "the owner of the other build was handed the image";
}

// An owner that cannot answer (stopped) or is gone (its socket left behind) is replaced by a
// new one, without the capture waiting long for it; the stopped one is not left to serve
// later, and the new one serves the captures after.
struct Failing {
    const char* name;
    int signal;
};

// With the limit as it ships: an owner that does not answer within it is replaced.
class FailingOwnerTest : public ClipboardCaptureTest,
                         public ::testing::WithParamInterface<Failing> {
protected:
    void SetUp() override
    {
        ClipboardCaptureTest::SetUp();
        linux_platform::SetRunningOwnerAnswerLimitForTests(0);
    }
};

TEST_P(FailingOwnerTest, IsReplacedAndTheCaptureSucceeds)
{
    ASSERT_EQ(Capture(Path("first.bmp"), 0, 0, 40, 30), NoError);
    const std::vector<pid_t> old = OwnerProcesses(display_.Name());
    ASSERT_EQ(old.size(), 1u);
    ASSERT_EQ(kill(old[0], GetParam().signal), 0);
    if (GetParam().signal == SIGKILL) {
        ASSERT_TRUE(AwaitOwnerCount(display_.Name(), 0, 10000));
    }

    const std::string second = Path("second.bmp");
    const int64_t before = Now();
    ASSERT_EQ(Capture(second, 10, 10, 60, 45), NoError);
    EXPECT_LT(Now() - before, 5000) << "waited for an owner that does not answer";
    EXPECT_TRUE(AwaitOwnerCount(display_.Name(), 1, 10000));
    const std::vector<pid_t> now = OwnerProcesses(display_.Name());
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0], old[0]);
    ExpectClipboardHolds(second);

    const std::string third = Path("third.bmp");
    ASSERT_EQ(Capture(third, 20, 20, 44, 33), NoError);
    EXPECT_EQ(OwnerProcesses(display_.Name()), now);
    ExpectClipboardHolds(third);
}

INSTANTIATE_TEST_SUITE_P(Owners, FailingOwnerTest,
                         ::testing::Values(Failing{"Stopped", SIGSTOP}, Failing{"Dead", SIGKILL}),
                         [](const ::testing::TestParamInfo<Failing>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(ClipboardCaptureTest, AnyOtherClientTakingTheClipboardEndsTheRunningOwner)
{
    ASSERT_EQ(Capture(Path("first.bmp"), 0, 0, 40, 30), NoError);
    ASSERT_EQ(OwnerProcesses(display_.Name()).size(), 1u);
    {
        Requestor other(display_.Name());
        ASSERT_TRUE(other.TakeClipboard());
        EXPECT_TRUE(AwaitOwnerCount(display_.Name(), 0, 10000));
    }
    // The socket it leaves behind leads nowhere: the next capture starts an owner.
    const std::string second = Path("second.bmp");
    ASSERT_EQ(Capture(second, 5, 5, 25, 15), NoError);
    ExpectClipboardHolds(second);
}

// Once EmptyClipboard has returned, the running owner serves its image no more: a reader is
// told no, and the owner, which gets no new image, is gone once the clipboard is closed;
// likewise when the new image is refused.
TEST_F(ClipboardCaptureTest, TheOldImageIsGoneOnceEmptyClipboardReturns)
{
    Requestor watcher(display_.Name());
    const HDC notABitmap = CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr);
    ASSERT_NE(notABitmap, nullptr);
    for (const bool placeSomething : {false, true}) {
        ASSERT_EQ(Capture(Path("old.bmp"), 0, 0, 40, 30), NoError);
        ASSERT_EQ(OwnerProcesses(display_.Name()).size(), 1u);
        ASSERT_TRUE(OpenClipboard(nullptr));
        ASSERT_TRUE(EmptyClipboard());
        Requestor reader(display_.Name());
        reader.Ask("image/bmp");
        reader.Sync();
        if (placeSomething) {
            EXPECT_EQ(SetClipboardData(CF_BITMAP, notABitmap), nullptr);
        }
        EXPECT_TRUE(CloseClipboard());
        bool answered = false;
        EXPECT_FALSE(reader.AwaitAnswer(&answered));
        EXPECT_TRUE(answered);
        EXPECT_TRUE(AwaitOwnerCount(display_.Name(), 0, 10000));
        EXPECT_EQ(watcher.ClipboardOwner(), static_cast<xcb_window_t>(XCB_NONE));
        const Outcome bmp = ReadClipboard("image/bmp", 10000);
        EXPECT_TRUE(bmp.output.empty());
    }
    DeleteDC(notABitmap);
}

// The capture's objects, made by hand, to hand the clipboard what the routine would.
struct Drawn {
    HDC display = nullptr;
    HDC memory = nullptr;
    HBITMAP bitmap = nullptr;
    HGDIOBJ displaced = nullptr;
};

Drawn Draw(int width, int height)
{
    Drawn drawn;
    drawn.display = CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr);
    drawn.memory = CreateCompatibleDC(drawn.display);
    drawn.bitmap = CreateCompatibleBitmap(drawn.display, width, height);
    drawn.displaced = SelectObject(drawn.memory, drawn.bitmap);
    BitBlt(drawn.memory, 0, 0, width, height, drawn.display, 0, 0, SRCCOPY);
    return drawn;
}

void Release(Drawn* drawn, bool deleteBitmap)
{
    SelectObject(drawn->memory, drawn->displaced);
    if (deleteBitmap)
        DeleteObject(drawn->bitmap);
    DeleteDC(drawn->memory);
    DeleteDC(drawn->display);
}

// The bitmap file of a drawn bitmap, as a capture of it writes it.
std::string FileOf(const Drawn& drawn, int width, int height)
{
    const std::vector<uint8_t> file =
        testing_x11::BitmapFileOf(drawn.display, drawn.bitmap, width, height);
    return std::string(file.begin(), file.end());
}

// The whole value a reader was answered with, following a transfer in pieces.
bool AnsweredValue(Requestor* reader, std::string* value)
{
    bool answered = false;
    if (!reader->AwaitAnswer(&answered))
        return false;
    *value = reader->Value();
    if (reader->Type() != reader->Atom("INCR"))
        return true;
    value->clear();
    std::string piece;
    do {
        if (!reader->NextPiece(&piece))
            return false;
        *value += piece;
    } while (!piece.empty());
    return true;
}

// A paste that comes while a capture holds the clipboard, between EmptyClipboard and
// CloseClipboard, waits until the capture has closed it and then gets the capture's image,
// as on Windows, where no other process opens the clipboard meanwhile: whether our owner
// served before or another client held the clipboard, and whether it came before or after
// SetClipboardData.
TEST_F(ClipboardCaptureTest, APasteWhileACaptureHoldsTheClipboardGetsItsImage)
{
    for (const bool ownerServes : {false, true}) {
        SCOPED_TRACE(ownerServes ? "our owner served before" : "another client held it");
        Background text;
        if (ownerServes) {
            ASSERT_EQ(Capture(Path("before.bmp"), 0, 0, 30, 20), NoError);
        } else {
            text = Start({"xclip", "-quiet", "-selection", "clipboard", "-i", "/dev/null"});
            ASSERT_GT(text.pid, 0);
            Requestor watcher(display_.Name());
            ASSERT_TRUE(watcher.AwaitOwnerOtherThan(XCB_NONE, 10000));
        }
        Drawn drawn = Draw(64, 48);
        ASSERT_NE(drawn.bitmap, nullptr);
        const std::string file = FileOf(drawn, 64, 48);
        ASSERT_FALSE(file.empty());

        ASSERT_TRUE(OpenClipboard(nullptr));
        ASSERT_TRUE(EmptyClipboard());
        Requestor early(display_.Name());
        Requestor targets(display_.Name());
        early.Ask("image/bmp");
        targets.Ask("TARGETS");
        early.Sync();  // the server has passed both on to whoever holds the clipboard now
        targets.Sync();
        const bool placed = SetClipboardData(CF_BITMAP, drawn.bitmap) == drawn.bitmap;
        EXPECT_TRUE(placed);
        Requestor late(display_.Name());
        late.Ask("image/bmp");
        late.Sync();
        EXPECT_TRUE(CloseClipboard());
        Release(&drawn, !placed);

        for (Requestor* reader : {&early, &late}) {
            std::string value;
            EXPECT_TRUE(AnsweredValue(reader, &value)) << "refused or never answered";
            EXPECT_TRUE(value == file) << value.size() << " bytes against " << file.size();
        }
        std::string offered;
        EXPECT_TRUE(AnsweredValue(&targets, &offered));
        EXPECT_EQ(offered.size(), 4u * 4) << "TARGETS, TIMESTAMP, image/bmp, image/png";
        ExpectClipboardServes(Bytes(file));
        if (!ownerServes) {
            EXPECT_TRUE(WaitForExit(&text, 10000));
            Stop(&text);
        }
    }
}

// A capture that holds the clipboard and does not close it holds a paste no longer than the
// owner's bound: an emptied clipboard is then refused, a placed image given. A capture that
// dies holding it is a refusal as well. No paste waits without end.
TEST_F(ClipboardCaptureTest, APasteIsHeldNoLongerThanTheBoundWhenACaptureNeverCloses)
{
    constexpr int64_t kBoundMs = 5000;  // the owner's hold limit (clipboard_protocol.h)
    enum class Then { Nothing, Placed, Killed };
    for (const Then then : {Then::Nothing, Then::Placed, Then::Killed}) {
        SCOPED_TRACE(then == Then::Nothing  ? "emptied"
                     : then == Then::Placed ? "placed"
                                            : "killed");
        ASSERT_EQ(Capture(Path("old.bmp"), 0, 0, 30, 20), NoError);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t holder = fork();
        ASSERT_GE(holder, 0);
        if (holder == 0) {
            close(ready[0]);
            Drawn drawn = Draw(20, 10);
            char said = OpenClipboard(nullptr) && EmptyClipboard() ? 'e' : 'n';
            if (said == 'e' && then == Then::Placed)
                said = SetClipboardData(CF_BITMAP, drawn.bitmap) ? 'p' : 'n';
            if (write(ready[1], &said, 1) != 1)
                _exit(1);
            pause();  // holds the clipboard until killed
            _exit(0);
        }
        close(ready[1]);
        char said = 0;
        ASSERT_EQ(read(ready[0], &said, 1), 1);
        close(ready[0]);
        ASSERT_EQ(said, then == Then::Placed ? 'p' : 'e');

        Requestor reader(display_.Name());
        const int64_t asked = Now();
        reader.Ask("image/bmp");
        reader.Sync();
        if (then == Then::Killed)
            kill(holder, SIGKILL);
        bool answered = false;
        const bool served = reader.AwaitAnswer(&answered);
        const int64_t waited = Now() - asked;
        EXPECT_TRUE(answered) << "no answer in " << waited << " ms";
        EXPECT_LT(waited, kBoundMs + 3000);
        EXPECT_EQ(served, then == Then::Placed);
        if (then == Then::Placed) {
            EXPECT_EQ(reader.Value().size(), 54u + 20 * 10 * 4);
        }
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
    }
}

TEST_F(ClipboardCaptureTest, SetClipboardDataTakesOnlyABitmapOnAnOpenClipboard)
{
    Drawn drawn = Draw(16, 8);
    ASSERT_NE(drawn.bitmap, nullptr);
    ASSERT_NE(drawn.displaced, nullptr);
    Requestor watcher(display_.Name());

    EXPECT_EQ(SetClipboardData(CF_BITMAP, drawn.bitmap), nullptr);  // not open
    ASSERT_TRUE(OpenClipboard(nullptr));
    ASSERT_TRUE(EmptyClipboard());
    struct Refused {
        UINT format;
        HANDLE data;
    };
    for (const Refused& refused :
         {Refused{1, drawn.bitmap},  // text
          Refused{8, drawn.bitmap},  // device-independent bitmap
          Refused{CF_BITMAP, nullptr}, Refused{CF_BITMAP, drawn.memory}})  // not a bitmap
        EXPECT_EQ(SetClipboardData(refused.format, refused.data), nullptr)
            << "format " << refused.format;

    EXPECT_EQ(SetClipboardData(CF_BITMAP, drawn.bitmap), drawn.bitmap);
    EXPECT_TRUE(CloseClipboard());
    EXPECT_EQ(OwnerProcesses(display_.Name()).size(), 1u);
    // The clipboard has it now: our process no longer holds its pixels.
    BITMAPINFOHEADER info = {};
    info.biSize = sizeof info;
    info.biWidth = 16;
    info.biHeight = 8;
    info.biPlanes = 1;
    info.biBitCount = 32;
    std::vector<uint8_t> pixels(16 * 8 * 4);
    EXPECT_EQ(GetDIBits(drawn.display, drawn.bitmap, 0, 8, pixels.data(),
                        reinterpret_cast<LPBITMAPINFO>(&info), DIB_RGB_COLORS),
              0);
    Release(&drawn, false);
    const Outcome bmp = ReadClipboard("image/bmp");
    EXPECT_EQ(bmp.output.size(), 54u + 16 * 8 * 4);
}

TEST_F(ClipboardCaptureTest, CapturesOnSeveralThreadsTakeTurnsAtTheClipboard)
{
    constexpr int kThreads = 6;
    constexpr int kEach = 4;
    std::vector<CaptureScreenshotError> results(kThreads * kEach, NoError);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const int n = t * kEach + i;
                results[n] = Capture(Path(std::to_string(n) + ".bmp"), n, n, n + 40 + n, n + 30);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    std::vector<int> placed;
    for (int n = 0; n < kThreads * kEach; ++n) {
        EXPECT_TRUE(results[n] == NoError || results[n] == OpenClipboardError)
            << "capture " << n << ": " << results[n];
        if (results[n] == NoError)
            placed.push_back(n);
        EXPECT_EQ(ReadFile(Path(std::to_string(n) + ".bmp")).size(),
                  54u + static_cast<size_t>(40 + n) * 30 * 4);
    }
    ASSERT_FALSE(placed.empty());
    EXPECT_TRUE(AwaitOwnerCount(display_.Name(), 1, 10000));
    EXPECT_TRUE(ZombieChildren().empty());
    // The clipboard holds one of the captures that placed theirs, whole.
    const Outcome bmp = ReadClipboard("image/bmp");
    bool matches = false;
    for (int n : placed)
        matches = matches || bmp.output == ReadFile(Path(std::to_string(n) + ".bmp"));
    EXPECT_TRUE(matches);
}

// A screen whose capture is larger than one request can carry, even with BIG-REQUESTS.
class LargeClipboardCaptureTest : public ClipboardCaptureTest {
protected:
    LargeClipboardCaptureTest() : ClipboardCaptureTest(3840, 2160) {}
};

TEST_F(LargeClipboardCaptureTest, AFullScreenComesBackWholeToSeveralReaders)
{
    const std::string path = Path("full.bmp");
    ASSERT_EQ(Capture(path, 0, 0, 3840, 2160), NoError);
    const std::string file = ReadFile(path);
    ASSERT_EQ(file.size(), 54u + 3840 * 2160 * 4);

    Requestor reader(display_.Name());
    std::string value;
    bool inPieces = false;
    ASSERT_TRUE(reader.ReadAll("image/bmp", &value, &inPieces));
    EXPECT_TRUE(inPieces);
    EXPECT_TRUE(value == file);

    // A reader gone part-way, after a piece has surely come, then two at once: each of the
    // two gets all of it.
    Requestor gone(display_.Name());
    ASSERT_TRUE(gone.Convert("image/bmp"));
    ASSERT_EQ(gone.Type(), gone.Atom("INCR"));
    std::string piece;
    ASSERT_TRUE(gone.NextPiece(&piece));
    ASSERT_FALSE(piece.empty());
    gone.Vanish();
    Background one = Start({"xclip", "-o", "-selection", "clipboard", "-t", "image/bmp"});
    Background two = Start({"xclip", "-o", "-selection", "clipboard", "-t", "image/bmp"});
    std::string first;
    std::string second;
    EXPECT_TRUE(ReadToEnd(&one, &first, 60000));
    EXPECT_TRUE(ReadToEnd(&two, &second, 60000));
    Stop(&one);
    Stop(&two);
    EXPECT_TRUE(first == file) << first.size() << " bytes";
    EXPECT_TRUE(second == file) << second.size() << " bytes";
    ExpectClipboardHolds(path);
}

// In a loop, the memory a capture's pixel read went into is what the owner serves: the pixels
// are converted once, and cross no socket. The owner gives a frame back when the next capture
// takes the clipboard, and the capture after reads into it again, its pages in place: two
// frames take turns, and the owner holds one at a time. A capture of another size reads into
// a frame of its own.
TEST_F(LargeClipboardCaptureTest, TheFrameOfThePixelReadIsServedAndTakesTurns)
{
    // A process's first captures of a size read into fresh memory in huge pages, and the
    // clipboard reads them into frames, which it keeps: a fresh memory file costs a fault a
    // page. From then on the frames take turns.
    for (int n = 0; n < 2; ++n)
        ASSERT_EQ(Capture(Path("first.bmp"), 0, 0, 1024, 768), NoError);
    // The steps by hand, to see where the pixel read writes.
    Drawn drawn = Draw(1024, 768);
    ASSERT_NE(drawn.bitmap, nullptr);
    const std::string file = FileOf(drawn, 1024, 768);
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 1024 * 768 * 4);
    void* pixels = GlobalLock(block);
    ASSERT_NE(pixels, nullptr);
    BITMAPINFO info = testing_x11::PixelReadInfo(1024, 768);
    ASSERT_EQ(GetDIBits(drawn.display, drawn.bitmap, 0, 768, pixels, &info, DIB_RGB_COLORS), 768);
    const ino_t read = testing_x11::MemoryFileAt(pixels);
    ASSERT_NE(read, 0u) << "the block is no memory file";
    ASSERT_TRUE(OpenClipboard(nullptr));
    ASSERT_TRUE(EmptyClipboard());
    const bool placed = SetClipboardData(CF_BITMAP, drawn.bitmap) == drawn.bitmap;
    EXPECT_TRUE(CloseClipboard());
    GlobalUnlock(block);
    GlobalFree(block);
    Release(&drawn, !placed);
    ASSERT_TRUE(placed);
    ExpectClipboardServes(Bytes(file));
    std::vector<pid_t> owner = OwnerProcesses(display_.Name());
    ASSERT_EQ(owner.size(), 1u);
    std::vector<ino_t> served = {SoleImageMemory(owner[0], file.size())};
    EXPECT_EQ(served[0], read) << "the owner serves another copy of the pixels";

    for (int n = 1; n < 4; ++n) {
        const int width = n < 3 ? 1024 : 1000;
        const std::string path = Path("frame" + std::to_string(n) + ".bmp");
        ASSERT_EQ(Capture(path, n, n, n + width, n + 768), NoError);
        ExpectClipboardHolds(path);
        owner = OwnerProcesses(display_.Name());
        ASSERT_EQ(owner.size(), 1u);
        const ino_t held = SoleImageMemory(owner[0], ReadFile(path).size());
        ASSERT_NE(held, 0u) << "capture " << n << ": not one frame of its size";
        served.push_back(held);
    }
    EXPECT_NE(served[1], served[0]);
    EXPECT_EQ(served[2], served[0]) << "the first frame was not read into again";
    EXPECT_NE(served[3], served[0]);
    EXPECT_NE(served[3], served[1]);
}

// Pastes in a loop while another thread captures the whole screen in a loop: every paste gets
// a whole image, one of the captures', never a refusal.
TEST_F(LargeClipboardCaptureTest, PastesDuringCapturesInALoopAllGetAnImage)
{
    ASSERT_EQ(Capture(Path("first.bmp"), 0, 0, 3840, 2160), NoError);
    const size_t size = ReadFile(Path("first.bmp")).size();
    std::atomic<bool> stop{false};
    std::atomic<int> captures{0};
    std::atomic<int> failures{0};
    std::thread capturing([&] {
        for (int n = 0; !stop; ++n) {
            if (Capture(Path("loop" + std::to_string(n % 2) + ".bmp"), 0, 0, 3840, 2160) != NoError)
                ++failures;
            ++captures;
        }
    });
    int pastes = 0;
    for (; pastes < 16 || captures < 8; ++pastes) {
        const Outcome bmp = ReadClipboard("image/bmp");
        EXPECT_TRUE(bmp.finished && bmp.status == 0) << "paste " << pastes << " refused";
        EXPECT_EQ(bmp.output.size(), size) << "paste " << pastes;
        if (pastes > 200)
            break;
    }
    stop = true;
    capturing.join();
    EXPECT_EQ(failures, 0) << "of " << captures << " captures";
}

// A reader part-way through the old image when the next capture of the same size comes: it
// still gets the old image whole, since the new one cannot go into memory still being read.
// The reader asks for its next piece once the handover is over, so that the piece comes from
// the owner's memory after the new pixels went wherever they went. Meanwhile it is idle, and
// the owner drops a transfer idle for kStalledTransferMs (x11_selection_server.cpp): the capture's
// steps are taken by hand, with the bitmap read beforehand, so that the reader is idle for the
// handover alone, which the capture gives up on after kOwnerTimeoutMs (clipboard.cpp), the
// same bound.
TEST_F(LargeClipboardCaptureTest, AReaderPartWayKeepsTheOldImageWhileTheNextOneComes)
{
    // The old image is in the owner's memory file, which the next one could be written into.
    const std::string old = Path("old.bmp");
    ASSERT_EQ(Capture(old, 0, 0, 3840, 2160), NoError);
    const std::vector<pid_t> owner = OwnerProcesses(display_.Name());
    ASSERT_EQ(owner.size(), 1u);
    ASSERT_NE(SoleImageMemory(owner[0], ReadFile(old).size()), 0u);
    ASSERT_TRUE(PaintRoot(2));
    Drawn drawn = Draw(3840, 2160);
    ASSERT_NE(drawn.bitmap, nullptr);

    Requestor reader(display_.Name());
    ASSERT_TRUE(reader.Convert("image/bmp"));
    ASSERT_EQ(reader.Type(), reader.Atom("INCR"));
    std::string value;
    std::string piece;
    ASSERT_TRUE(reader.NextPiece(&piece));
    ASSERT_FALSE(piece.empty());
    value += piece;

    const int64_t idleSince = Now();
    ASSERT_TRUE(OpenClipboard(nullptr));
    ASSERT_TRUE(EmptyClipboard());
    const bool placed = SetClipboardData(CF_BITMAP, drawn.bitmap) == drawn.bitmap;
    EXPECT_TRUE(placed);
    EXPECT_TRUE(CloseClipboard());
    Release(&drawn, !placed);
    const int64_t idle = Now() - idleSince;
    ASSERT_EQ(OwnerProcesses(display_.Name()), owner)
        << "the handover failed after " << idle << " ms";

    while (!piece.empty()) {
        ASSERT_TRUE(reader.NextPiece(&piece))
            << "no piece after " << value.size() << " bytes; the reader was idle " << idle << " ms";
        value += piece;
    }
    EXPECT_TRUE(value == ReadFile(old)) << value.size() << " bytes";

    // The clipboard serves the new image: the file that a capture of the same screen writes.
    const Outcome handed = ReadClipboard("image/bmp");
    const std::string next = Path("next.bmp");
    ASSERT_EQ(Capture(next, 0, 0, 3840, 2160), NoError);
    ASSERT_NE(ReadFile(next), ReadFile(old)) << "the repainted screen should differ";
    EXPECT_TRUE(handed.output == ReadFile(next)) << handed.output.size() << " bytes";
}

}  // namespace
