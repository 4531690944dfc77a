// The owner process, handed bitmap files made by the test, read back by independent
// clients (xclip, a requestor of the test's own) under a private X server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "clipboard_expectations.h"
#include "platform/linux/owner/clipboard_lock.h"
#include "platform/linux/owner/clipboard_protocol.h"
#include "platform/linux/owner/clipboard_spawn.h"
#include "platform/linux/owner/image_memory.h"
#include "platform/linux/owner/owner_socket.h"
#include "platform/linux/owner/running_owner.h"
#include "tests/support/clipboard_test_support.h"
#include "tests/support/owner_caller.h"
#include "tests/support/x_requestor.h"

using namespace clipboard_test;
using Answer = OwnerCaller::Answer;

namespace {

// Above the 16 MiB that one request can carry with BIG-REQUESTS: two full pieces and a
// short one.
constexpr uint32_t kLargeWidth = 2900;
constexpr uint32_t kLargeHeight = 3000;

std::string AsString(const std::vector<uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// Local sockets with a path, by the name their descriptors show ("socket:[inode]").
std::map<std::string, std::string> BoundSockets()
{
    std::map<std::string, std::string> bound;
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string skip;
        std::string inode;
        std::string path;
        for (int i = 0; i < 6; ++i)
            fields >> skip;
        if (fields >> inode >> path)
            bound["socket:[" + inode + "]"] = path;
    }
    return bound;
}

// A capture's call to the running owner, up to the image, with a window of the test's own
// watching: Reach, Hello and Empty.
bool EmptyRunning(OwnerCaller* caller, const std::string& display,
                  linux_platform::ForkClosedDescriptor* spare = nullptr)
{
    return caller->Reach(display) && caller->Hello() && caller->Empty(spare);
}

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"), or -1.
long MemoryKib(pid_t process, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(process) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0)
            return atol(line.c_str() + field.size() + 1);
    }
    return -1;
}

// What a process has in place, by mapping (/proc/<pid>/smaps). Mappings made without reserve
// (VmFlags "nr") are set apart: the sanitizers' runtimes map their shadow of the program's
// memory that way, a multiple of the memory it stands for, while the memory a program asks
// for, its image included, is reserved.
struct Residence {
    int images = 0;                // shared image memory mapped at a frame's size or more
    unsigned long largestKib = 0;  // the most any other reserved mapping has in place
    unsigned long unreservedKib = 0;
};

Residence ResidenceOf(pid_t process, size_t frame)
{
    std::ifstream maps("/proc/" + std::to_string(process) + "/smaps");
    Residence found;
    bool image = false;
    unsigned long residentKib = 0;
    for (std::string line; std::getline(maps, line);) {
        unsigned long start = 0;
        unsigned long end = 0;
        if (sscanf(line.c_str(), "%lx-%lx ", &start, &end) == 2) {
            image = line.find("/memfd:clipboard-image") != std::string::npos;
            found.images += image && end - start >= frame;
        } else if (line.rfind("VmFlags:", 0) != 0) {
            sscanf(line.c_str(), "Rss: %lu kB", &residentKib);
        } else if (!image) {  // the flags come last
            if ((line + " ").find(" nr ") != std::string::npos)
                found.unreservedKib += residentKib;
            else
                found.largestKib = std::max(found.largestKib, residentKib);
        }
    }
    return found;
}

// The process has its shared image memory mapped at `size` bytes or more, and nothing else
// of its own with half that much in place.
bool HoldsOneSharedImage(pid_t process, size_t size)
{
    const Residence held = ResidenceOf(process, size);
    return held.images == 1 && held.largestKib * 1024 < size / 2;
}

class OwnerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(display_.Started()); }

    // A whole call to a new owner: true once the image is committed.
    bool Hand(const std::vector<uint8_t>& file) { return OwnerCaller::Hand(display_.Name(), file); }

    PrivateDisplay display_{640, 480};
};

struct Size {
    uint32_t width;
    uint32_t height;
};

class OwnerSizeTest : public OwnerTest, public ::testing::WithParamInterface<Size> {};

TEST_P(OwnerSizeTest, ServesTheBitmapFileAndItsPng)
{
    const std::vector<uint8_t> file = PatternBitmapFile(GetParam().width, GetParam().height, 5);
    ASSERT_TRUE(Hand(file));
    ExpectClipboardServes(file);
}

// One pixel, a size whose rows are short and odd, one whose rows fill no power of two, and
// one beyond a single request (read in pieces by xclip).
INSTANTIATE_TEST_SUITE_P(Sizes, OwnerSizeTest,
                         ::testing::Values(Size{1, 1}, Size{3, 2}, Size{37, 23},
                                           Size{kLargeWidth, kLargeHeight}),
                         [](const ::testing::TestParamInfo<Size>& info) {
                             return std::to_string(info.param.width) + "x" +
                                    std::to_string(info.param.height);
                         });

TEST_F(OwnerTest, LargeDataGoesInPiecesAndSmallDataAtOnce)
{
    const std::vector<uint8_t> file = PatternBitmapFile(kLargeWidth, kLargeHeight, 1);
    ASSERT_TRUE(Hand(file));
    Requestor reader(display_.Name());
    ASSERT_TRUE(reader.Connected());

    std::string value;
    bool inPieces = false;
    ASSERT_TRUE(reader.ReadAll("image/bmp", &value, &inPieces));
    EXPECT_TRUE(inPieces);
    EXPECT_TRUE(value == AsString(file));

    // The INCR property announces the size.
    ASSERT_TRUE(reader.Convert("image/bmp"));
    ASSERT_EQ(reader.Type(), reader.Atom("INCR"));
    ASSERT_EQ(reader.Value().size(), 4u);
    uint32_t announced = 0;
    memcpy(&announced, reader.Value().data(), 4);
    EXPECT_EQ(announced, file.size());

    ASSERT_TRUE(reader.ReadAll("TARGETS", &value, &inPieces));
    EXPECT_FALSE(inPieces);
    EXPECT_EQ(reader.Type(), reader.Atom("ATOM"));
    ASSERT_TRUE(reader.ReadAll("TIMESTAMP", &value, &inPieces));
    EXPECT_EQ(reader.Type(), reader.Atom("INTEGER"));
    ASSERT_EQ(value.size(), 4u);
    uint32_t since = 0;
    memcpy(&since, value.data(), 4);
    EXPECT_NE(since, 0u);  // a real server time, not CurrentTime

    EXPECT_FALSE(reader.Convert("text/plain"));
}

TEST_F(OwnerTest, TwoInterleavedTransfersBothComplete)
{
    const std::vector<uint8_t> file = PatternBitmapFile(kLargeWidth, kLargeHeight, 2);
    ASSERT_TRUE(Hand(file));
    Requestor first(display_.Name());
    Requestor second(display_.Name());
    ASSERT_TRUE(first.Connected() && second.Connected());
    // The PNG is made when first asked for, which takes the owner a while: asked for first,
    // so that no transfer waits idle meanwhile, which the owner would drop as stalled.
    ASSERT_TRUE(second.Convert("image/png"));
    ASSERT_TRUE(first.Convert("image/bmp"));
    ASSERT_EQ(first.Type(), first.Atom("INCR"));

    // Piece by piece in turn; the PNG may be small enough for one property.
    std::string bmp;
    std::string png = second.Type() == second.Atom("INCR") ? "" : second.Value();
    bool bmpDone = false;
    bool pngDone = second.Type() != second.Atom("INCR");
    std::string piece;
    while (!bmpDone || !pngDone) {
        if (!bmpDone) {
            ASSERT_TRUE(first.NextPiece(&piece));
            bmp += piece;
            bmpDone = piece.empty();
        }
        if (!pngDone) {
            ASSERT_TRUE(second.NextPiece(&piece));
            png += piece;
            pngDone = piece.empty();
        }
    }
    EXPECT_TRUE(bmp == AsString(file));
    std::string mode;
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgb;
    ASSERT_TRUE(DecodePng(png, &mode, &width, &height, &rgb));
    EXPECT_TRUE(rgb == RgbOfBitmapFile(file));
}

TEST_F(OwnerTest, RequestorsThatVanishOrStallDoNotHoldUpOthers)
{
    const std::vector<uint8_t> file = PatternBitmapFile(kLargeWidth, kLargeHeight, 3);
    ASSERT_TRUE(Hand(file));

    // One walks away after the first piece; one stops reading but stays.
    Requestor gone(display_.Name());
    Requestor stuck(display_.Name());
    std::string piece;
    ASSERT_TRUE(gone.Convert("image/bmp"));
    ASSERT_TRUE(gone.NextPiece(&piece));
    EXPECT_FALSE(piece.empty());
    gone.Vanish();
    ASSERT_TRUE(stuck.Convert("image/bmp"));
    ASSERT_TRUE(stuck.NextPiece(&piece));

    const Outcome read = ReadClipboard("image/bmp");
    ASSERT_TRUE(read.finished);
    EXPECT_TRUE(read.output == AsString(file));

    // The owner that the stalled transfer still ties up must go once replaced: it drops
    // the transfer after a while instead of serving it for ever.
    const std::vector<pid_t> before = OwnerProcesses(display_.Name());
    ASSERT_EQ(before.size(), 1u);
    const std::vector<uint8_t> next = PatternBitmapFile(8, 8, 4);
    ASSERT_TRUE(Hand(next));
    EXPECT_TRUE(AwaitOwnerCount(display_.Name(), 1, 30000));
    const std::vector<pid_t> after = OwnerProcesses(display_.Name());
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after[0], before[0]);
    ExpectClipboardServes(next);
}

TEST_F(OwnerTest, ANewOwnerOrAnyOtherClientEndsTheOldOwner)
{
    const std::vector<uint8_t> first = PatternBitmapFile(20, 10, 6);
    const std::vector<uint8_t> second = PatternBitmapFile(10, 20, 7);
    ASSERT_TRUE(Hand(first));
    ASSERT_TRUE(Hand(second));
    EXPECT_TRUE(AwaitOwnerCount(display_.Name(), 1, 10000));
    ExpectClipboardServes(second);

    // Text from another client takes the clipboard: our owner gives up and exits.
    Background text = Start({"xclip", "-quiet", "-selection", "clipboard", "-i", "/dev/null"});
    ASSERT_GT(text.pid, 0);
    EXPECT_TRUE(AwaitOwnerCount(display_.Name(), 0, 10000));
    Stop(&text);
}

// An Image message whose headers say this file, with `memory` as its memory file (none: a
// memory file of the file's size with the file in it) and the pixels from `offset` on.
linux_platform::OwnerMessage ImageMessage(const std::vector<uint8_t>& file,
                                          linux_platform::ForkClosedDescriptor memory,
                                          uint64_t offset = 54)
{
    linux_platform::OwnerMessage message;
    message.kind = linux_platform::OwnerMessageKind::Image;
    memcpy(message.headers, file.data(), std::min<size_t>(54, file.size()));
    message.pixelOffset = offset;
    if (!memory.Valid()) {
        linux_platform::ImageMemory made;
        if (linux_platform::MakeImageMemory(file.size(), &made)) {
            memcpy(made.Bytes(), file.data(), file.size());
            memory = std::move(made.fd);
        }
    }
    message.memory = std::move(memory);
    return message;
}

// A memory file of `size` bytes with `seals`.
linux_platform::ForkClosedDescriptor MemoryFile(size_t size, unsigned seals)
{
    linux_platform::ForkClosedDescriptor file(
        memfd_create("owner-test", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!file.Valid() || ftruncate(file.Get(), static_cast<off_t>(size)) != 0 ||
        (seals && fcntl(file.Get(), F_ADD_SEALS, seals) != 0))
        file.Reset();
    return file;
}

// An image whose headers are not the one layout the capture writes, or whose memory cannot
// hold what they say or could be cut short under the owner, is refused, by a new owner and by
// the running one alike; the clipboard it emptied stays empty, and the owner goes.
TEST_F(OwnerTest, RefusesAnythingButTheBitmapFileLayoutInMemoryThatStays)
{
    const std::vector<uint8_t> good = PatternBitmapFile(4, 4);
    const unsigned fixed = F_SEAL_SHRINK | F_SEAL_GROW;
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        std::function<linux_platform::ForkClosedDescriptor()> memory;
        uint64_t offset;
    };
    auto with = [&](size_t at, uint8_t value) {
        std::vector<uint8_t> file = good;
        file[at] = value;
        return file;
    };
    auto none = [] { return linux_platform::ForkClosedDescriptor(); };
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    const Case cases[] = {
        {"no bitmap file", std::vector<uint8_t>(100, 0x42), none, 54},
        {"another bit depth", with(28, 24), none, 54},
        {"more rows than bytes", with(22, 5), none, 54},
        {"rows top first", with(25, 0x80), none, 54},
        {"memory one byte short", good, [&] { return MemoryFile(good.size() - 1, fixed); }, 54},
        {"memory free to shrink", good, [&] { return MemoryFile(good.size(), F_SEAL_GROW); }, 54},
        {"memory that is a pipe", good,
         [&] { return linux_platform::ForkClosedDescriptor(dup(ends[1])); }, 54},
        {"pixels past the memory", good, [&] { return MemoryFile(good.size(), fixed); }, 4096},
        {"pixels over the headers", good, [&] { return MemoryFile(good.size(), fixed); }, 53},
        {"pixels beyond any file", good, [&] { return MemoryFile(good.size(), fixed); },
         uint64_t{1} << 62},
    };
    close(ends[1]);
    Requestor watcher(display_.Name());
    for (const bool running : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (running ? ", the running owner" : ", a new owner"));
            OwnerCaller caller;
            if (running) {
                ASSERT_TRUE(Hand(PatternBitmapFile(4, 4)));
                ASSERT_TRUE(AwaitOwnerCount(display_.Name(), 1, 10000));
                ASSERT_TRUE(EmptyRunning(&caller, display_.Name()));
            } else {
                ASSERT_TRUE(caller.Start(display_.Name()) && caller.Hello() && caller.Empty());
            }
            EXPECT_EQ(caller.Send(ImageMessage(c.file, c.memory(), c.offset)), Answer::Refused);
            caller.End();
            EXPECT_TRUE(AwaitOwnerCount(display_.Name(), 0, 10000));
            EXPECT_EQ(watcher.ClipboardOwner(), static_cast<xcb_window_t>(XCB_NONE));
        }
    }
    close(ends[0]);
}

// An image placed but never committed (the caller gave up waiting, and reported a failure) is
// withdrawn once the call ends: a paste that came meanwhile is refused, and the clipboard the
// call emptied is left empty.
TEST_F(OwnerTest, AnImageNeverCommittedIsWithdrawnOnceTheCallEnds)
{
    for (const bool running : {false, true}) {
        SCOPED_TRACE(running ? "the running owner" : "a new owner");
        OwnerCaller caller;
        if (running) {
            ASSERT_TRUE(Hand(PatternBitmapFile(4, 4)));
            ASSERT_TRUE(EmptyRunning(&caller, display_.Name()));
        } else {
            ASSERT_TRUE(caller.Start(display_.Name()) && caller.Hello() && caller.Empty());
        }
        Requestor reader(display_.Name());
        reader.Ask("image/bmp");
        reader.Sync();
        ASSERT_EQ(caller.Image(PatternBitmapFile(8, 8, 3)), Answer::Placed);
        caller.End();
        bool answered = false;
        EXPECT_FALSE(reader.AwaitAnswer(&answered));
        EXPECT_TRUE(answered);
        EXPECT_TRUE(AwaitOwnerCount(display_.Name(), 0, 10000));
        EXPECT_EQ(reader.ClipboardOwner(), static_cast<xcb_window_t>(XCB_NONE));
        EXPECT_TRUE(ZombieChildren().empty());
    }
}

// A copy of the owner program in a folder of the test's own, standing for another install.
class OtherInstall {
public:
    OtherInstall()
    {
        char path[4096];
        char folder[] = "/tmp/owner-install-XXXXXX";
        if (!linux_platform::OwnerProgramPath(linux_platform::kClipboardOwnerName, path,
                                              sizeof path) ||
            !mkdtemp(folder))
            return;
        folder_ = folder;
        program_ = folder_ + "/" + linux_platform::kClipboardOwnerName;
        source_ = path;
        Install();
    }
    ~OtherInstall()
    {
        unlink(program_.c_str());
        rmdir(folder_.c_str());
    }
    // Copies the program into place again: a new file, as pip installs one.
    bool Install()
    {
        unlink(program_.c_str());
        const std::string copy = "cp '" + source_ + "' '" + program_ + "'";
        return !program_.empty() && system(copy.c_str()) == 0;
    }
    const std::string& Program() const { return program_; }
    linux_platform::OwnerBuild Build() const
    {
        linux_platform::OwnerBuild build;
        linux_platform::ProgramBuild(program_.c_str(), &build);
        return build;
    }

private:
    std::string folder_;
    std::string source_;
    std::string program_;
};

// The build an owner answers with is the file it was started from, which it keeps serving
// from when that file is removed or replaced: a caller of the file installed since hears
// another build, and the owner takes no message of it; a caller of its own build it serves.
TEST_F(OwnerTest, AnOwnerWhoseProgramWasReplacedIsAnotherBuild)
{
    OtherInstall install;
    ASSERT_FALSE(install.Program().empty());
    const linux_platform::OwnerBuild started = install.Build();
    OwnerCaller first;
    ASSERT_TRUE(first.StartFile(install.Program(), display_.Name()));
    linux_platform::OwnerBuild theirs;
    ASSERT_TRUE(first.HelloAs(started, &theirs));
    EXPECT_TRUE(theirs == started);
    ASSERT_TRUE(first.Empty());
    ASSERT_EQ(first.Image(PatternBitmapFile(6, 5, 1)), Answer::Placed);
    ASSERT_TRUE(first.Commit());
    first.End();

    ASSERT_TRUE(install.Install());  // uninstalled and installed again
    const linux_platform::OwnerBuild installed = install.Build();
    ASSERT_TRUE(installed != started);
    OwnerCaller other;
    ASSERT_TRUE(other.Reach(display_.Name()));
    ASSERT_TRUE(other.HelloAs(installed, &theirs));
    EXPECT_TRUE(theirs == started) << "it answers with the file it runs";
    EXPECT_FALSE(other.Empty()) << "a caller of another build was heard";
    // Its own build's caller it still serves; the image it had is intact.
    OwnerCaller same;
    ASSERT_TRUE(same.Reach(display_.Name()));
    EXPECT_TRUE(same.HelloAs(started, &theirs));
    same.End();
    ExpectClipboardServes(PatternBitmapFile(6, 5, 1));
}

TEST_F(OwnerTest, LeavesNoZombieAndKeepsNothingOfTheCaller)
{
    // As another part of the caller might leave one: open across exec.
    const int inheritable = dup2(STDIN_FILENO, 50);
    ASSERT_EQ(inheritable, 50);
    ASSERT_TRUE(Hand(PatternBitmapFile(16, 16)));
    close(inheritable);
    EXPECT_TRUE(ZombieChildren().empty());
    const std::vector<pid_t> owners = OwnerProcesses(display_.Name());
    ASSERT_EQ(owners.size(), 1u);
    EXPECT_NE(ParentOf(owners[0]), getpid());

    // Standard streams on the null device, one socket to the server, the one on which the
    // next capture reaches it, the memory file that holds the image, nothing else.
    char listening[4096];
    char key[256];
    ASSERT_TRUE(linux_platform::ClipboardDisplayKey(display_.Name().c_str(), key, sizeof key));
    ASSERT_TRUE(linux_platform::OwnerSocketPath(key, listening, sizeof listening));
    const std::map<std::string, std::string> bound = BoundSockets();
    int sockets = 0;
    int reachable = 0;
    int images = 0;
    for (const auto& [number, target] : DescriptorTargets(owners[0])) {
        if (number <= 2) {
            EXPECT_EQ(target, "/dev/null") << "descriptor " << number;
        } else if (target.rfind("/memfd:clipboard-image", 0) == 0) {
            ++images;
        } else if (target.rfind("socket:", 0) == 0) {
            ++sockets;
            const auto path = bound.find(target);
            reachable += path != bound.end() && path->second == listening;
        } else {
            ADD_FAILURE() << "descriptor " << number << " leads to " << target;
        }
    }
    EXPECT_EQ(sockets, 2);
    EXPECT_EQ(reachable, 1);
    EXPECT_EQ(images, 1);
}

TEST_F(OwnerTest, ServesAfterTheCallerHasExitedWithoutHoldingItsOutput)
{
    // The caller's standard output is a pipe we read to the end: the end must come when
    // the caller exits, although the owner it started lives on.
    // Started by a relative name from its own folder.
    const std::string program = CLIPBOARD_HAND_PROGRAM;
    const std::string folder = program.substr(0, program.rfind('/'));
    const std::string name = program.substr(program.rfind('/') + 1);
    Background caller = Start({"sh", "-c", "cd \"$0\" && exec ./\"$1\" 9 33 17", folder, name});
    ASSERT_GT(caller.pid, 0);
    std::string said;
    EXPECT_TRUE(ReadToEnd(&caller, &said, 20000));
    int status = -1;
    EXPECT_TRUE(WaitForExit(&caller, 10000, &status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(said, "committed\n");
    Stop(&caller);
    EXPECT_EQ(OwnerProcesses(display_.Name()).size(), 1u);
    ExpectClipboardServes(PatternBitmapFile(33, 17, 9));
}

// An owner that dies while a caller holds the clipboard gives no answer: the caller hears the
// end at once, and the clipboard is nobody's.
TEST_F(OwnerTest, AnOwnerThatDiesWhileTheCallerHoldsTheClipboardIsNoPlace)
{
    OwnerCaller caller;
    ASSERT_TRUE(caller.Start(display_.Name()) && caller.Hello() && caller.Empty());
    ASSERT_TRUE(AwaitOwnerCount(display_.Name(), 1, 10000));
    for (pid_t owner : OwnerProcesses(display_.Name()))
        kill(owner, SIGKILL);
    const int64_t before = Now();
    EXPECT_EQ(caller.Image(PatternBitmapFile(kLargeWidth, kLargeHeight, 3)), Answer::None);
    EXPECT_LT(Now() - before, 5000) << "waited for an owner that was gone";
    caller.End();
    EXPECT_TRUE(ZombieChildren().empty());
    Requestor watcher(display_.Name());
    EXPECT_EQ(watcher.ClipboardOwner(), static_cast<xcb_window_t>(XCB_NONE));
}

TEST_F(OwnerTest, ACallerKilledWhileHoldingTheClipboardLeavesNoOwnerBehind)
{
    Background caller = Start({CLIPBOARD_HAND_PROGRAM, "4", "8", "8", "killed-holding"});
    ASSERT_GT(caller.pid, 0);
    std::string said;
    EXPECT_TRUE(ReadToEnd(&caller, &said, 20000));
    EXPECT_EQ(said, "holding\n");
    EXPECT_TRUE(WaitForExit(&caller, 10000));
    Stop(&caller);
    // The owner that held the clipboard for it leaves it empty, and goes.
    EXPECT_TRUE(AwaitOwnerCount(display_.Name(), 0, 10000));
    Requestor watcher(display_.Name());
    EXPECT_EQ(watcher.ClipboardOwner(), static_cast<xcb_window_t>(XCB_NONE));
}

// A paste in pieces that is under way when the next capture hands its image over goes on to
// its end, with the image it started with. The reader asks for its next piece while the owner
// waits for the new pixels, so that the request is there when the owner takes the clipboard
// again: no event may be lost on the way.
TEST_F(OwnerTest, APasteUnderWayOutlastsTheHandoverOfTheNextImage)
{
    const std::vector<uint8_t> old = PatternBitmapFile(kLargeWidth, kLargeHeight, 11);
    ASSERT_TRUE(Hand(old));
    Requestor reader(display_.Name());
    ASSERT_TRUE(reader.Convert("image/bmp"));
    ASSERT_EQ(reader.Type(), reader.Atom("INCR"));
    std::string value;
    std::string piece;
    ASSERT_TRUE(reader.NextPiece(&piece));
    value = piece;

    const std::vector<uint8_t> next = PatternBitmapFile(300, 200, 12);
    OwnerCaller caller;
    linux_platform::ForkClosedDescriptor spare;
    ASSERT_TRUE(EmptyRunning(&caller, display_.Name(), &spare));
    // The old image is still being read: the new one cannot go into its memory.
    EXPECT_FALSE(spare.Valid());
    reader.AskNextPiece();
    reader.Sync();  // the server has told the owner
    ASSERT_EQ(caller.Image(next), Answer::Placed);
    ASSERT_TRUE(caller.Commit());
    caller.End();
    for (;;) {
        ASSERT_TRUE(reader.AwaitPiece(&piece)) << "stopped after " << value.size() << " bytes";
        if (piece.empty())
            break;
        value += piece;
        reader.AskNextPiece();
    }
    EXPECT_TRUE(value == AsString(old));
    ExpectClipboardServes(next);
}

// An owner that another client took the clipboard from finishes the paste under way, to the
// empty piece that ends it, which is the last thing it writes before it exits. The next
// capture finds no owner to hand its image to: handed to this one, it would wait in vain for
// the clipboard to be dropped, and kill the owner with the paste.
TEST_F(OwnerTest, AnOwnerThatLostTheClipboardFinishesItsPasteAndTakesNoImage)
{
    const std::vector<uint8_t> old = PatternBitmapFile(kLargeWidth, kLargeHeight, 16);
    ASSERT_TRUE(Hand(old));
    Requestor reader(display_.Name());
    ASSERT_TRUE(reader.Convert("image/bmp"));
    ASSERT_EQ(reader.Type(), reader.Atom("INCR"));
    std::string value;
    std::string piece;
    ASSERT_TRUE(reader.NextPiece(&piece));
    value = piece;
    const xcb_window_t served = reader.ClipboardOwner();

    Background text = Start({"xclip", "-quiet", "-selection", "clipboard", "-i", "/dev/null"});
    ASSERT_GT(text.pid, 0);
    ASSERT_TRUE(reader.AwaitOwnerOtherThan(served, 10000));
    // The owner heard that it lost the clipboard before this piece was asked for.
    ASSERT_TRUE(reader.NextPiece(&piece));
    value += piece;

    OwnerCaller caller;
    EXPECT_FALSE(caller.Reach(display_.Name()));
    do {
        ASSERT_TRUE(reader.NextPiece(&piece)) << "stopped after " << value.size() << " bytes";
        value += piece;
    } while (!piece.empty());
    EXPECT_TRUE(value == AsString(old));
    EXPECT_TRUE(AwaitOwnerCount(display_.Name(), 0, 10000));
    Stop(&text);
}

// The next capture may pause anywhere in its handover (a loaded machine, a slow conversion):
// the owner serves on meanwhile. A paste in pieces of the old image, under way when the
// capture took the clipboard, gets its next piece while the caller pauses, and the handover
// goes through once the caller goes on.
struct Pause {
    const char* name;
    int steps;  // of the call taken before the pause: reached, Hello, Empty, Image
};

void PrintTo(const Pause& pause, std::ostream* out)
{
    *out << pause.name;
}

class SlowHandoverTest : public OwnerTest, public ::testing::WithParamInterface<Pause> {};

TEST_P(SlowHandoverTest, APasteUnderWayIsServedWhileTheCallerPauses)
{
    const std::vector<uint8_t> old = PatternBitmapFile(kLargeWidth, kLargeHeight, 13);
    ASSERT_TRUE(Hand(old));
    Requestor reader(display_.Name());
    ASSERT_TRUE(reader.Convert("image/bmp"));
    ASSERT_EQ(reader.Type(), reader.Atom("INCR"));
    std::string value;
    std::string piece;
    ASSERT_TRUE(reader.NextPiece(&piece));
    value = piece;

    const std::vector<uint8_t> next = PatternBitmapFile(300, 200, 14);
    OwnerCaller caller;
    const auto step = [&](int n) {
        switch (n) {
        case 1:
            return caller.Reach(display_.Name());
        case 2:
            return caller.Hello();
        case 3:
            return caller.Empty();
        default:
            return caller.Image(next) == Answer::Placed;
        }
    };
    int taken = 0;
    while (taken < GetParam().steps)
        ASSERT_TRUE(step(++taken)) << "step " << taken;
    // The caller pauses here, and the reader asks for its next piece.
    ASSERT_TRUE(reader.NextPiece(&piece)) << "no piece while the caller paused";
    ASSERT_FALSE(piece.empty());
    value += piece;

    while (taken < 4)
        ASSERT_TRUE(step(++taken)) << "step " << taken;
    ASSERT_TRUE(caller.Commit());
    caller.End();
    do {
        ASSERT_TRUE(reader.NextPiece(&piece)) << "stopped after " << value.size() << " bytes";
        value += piece;
    } while (!piece.empty());
    EXPECT_TRUE(value == AsString(old));
    ExpectClipboardServes(next);
}

INSTANTIATE_TEST_SUITE_P(Pauses, SlowHandoverTest,
                         ::testing::Values(Pause{"Reached", 1}, Pause{"Welcomed", 2},
                                           Pause{"HoldingTheClipboard", 3},
                                           Pause{"PlacedNotCommitted", 4}),
                         [](const ::testing::TestParamInfo<Pause>& info) {
                             return info.param.name;
                         });

// Far beyond any screen, and beyond what the owner may hold twice or put in place before the
// pixels come; small enough for a test.
constexpr uint32_t kHugeWidth = 6000;
constexpr uint32_t kHugeHeight = 4000;

// The PNG is made when first asked for, which takes a while for a large image: requests that
// come meanwhile are answered first, and the PNG then comes whole.
TEST_F(OwnerTest, RequestsAreAnsweredWhileThePngIsMade)
{
    const std::vector<uint8_t> file = PatternBitmapFile(kLargeWidth, kLargeHeight, 15);
    ASSERT_TRUE(Hand(file));
    Requestor png(display_.Name());
    Requestor other(display_.Name());
    ASSERT_TRUE(png.Connected() && other.Connected());
    png.Ask("image/png");
    png.Sync();  // the owner is asked for the PNG first
    ASSERT_TRUE(other.Convert("TARGETS"));
    EXPECT_EQ(other.Type(), other.Atom("ATOM"));
    ASSERT_TRUE(other.Convert("TIMESTAMP"));
    EXPECT_EQ(other.Type(), other.Atom("INTEGER"));
    EXPECT_FALSE(png.AnswerWaiting()) << "the other requests waited for the PNG";

    ASSERT_TRUE(png.AwaitAnswer());
    std::string value = png.Value();
    if (png.Type() == png.Atom("INCR")) {
        value.clear();
        std::string piece;
        do {
            ASSERT_TRUE(png.NextPiece(&piece)) << "stopped after " << value.size() << " bytes";
            value += piece;
        } while (!piece.empty());
    }
    EXPECT_EQ(value.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    const Outcome again = ReadClipboard("image/png");
    ASSERT_TRUE(again.finished);
    EXPECT_TRUE(again.output == value) << "made once, served alike";
}

// The headers of a bitmap file of that size, and its first row.
std::vector<uint8_t> AnnouncingHeaders(uint32_t width, uint32_t height)
{
    std::vector<uint8_t> file = PatternBitmapFile(width, 1);
    const uint32_t size = 54 + width * height * 4;
    memcpy(&file[2], &size, 4);
    memcpy(&file[22], &height, 4);
    return file;
}

struct Way {
    const char* name;
    bool running;  // handed to the owner of the previous image, not to a new one
};

void PrintTo(const Way& way, std::ostream* out)
{
    *out << way.name;
}

class OwnerMemoryTest : public OwnerTest, public ::testing::WithParamInterface<Way> {
protected:
    // An owner serving a small image, for the handover to the running owner.
    void SetUp() override
    {
        OwnerTest::SetUp();
        if (GetParam().running) {
            ASSERT_TRUE(Hand(PatternBitmapFile(16, 16, 1)));
            ASSERT_TRUE(AwaitOwnerCount(display_.Name(), 1, 10000));
        }
    }

    // A whole call, to the running owner or to a new one, with this Image message.
    bool Call(linux_platform::OwnerMessage message)
    {
        OwnerCaller caller;
        const bool emptied =
            GetParam().running ? EmptyRunning(&caller, display_.Name())
                               : caller.Start(display_.Name()) && caller.Hello() && caller.Empty();
        return emptied && caller.Send(message) == Answer::Placed && caller.Commit();
    }
};

// The owner holds a large image once, in the memory it serves from: never a second copy.
TEST_P(OwnerMemoryTest, ALargeImageIsHeldOnce)
{
    const std::vector<uint8_t> file = PatternBitmapFile(kHugeWidth, kHugeHeight, 21);
    ASSERT_TRUE(Call(ImageMessage(file, linux_platform::ForkClosedDescriptor())));
    ASSERT_TRUE(AwaitOwnerCount(display_.Name(), 1, 10000));
    const pid_t owner = OwnerProcesses(display_.Name())[0];
    // Settled in the memory it is served from, and read back whole, so that all of it has
    // been in place.
    const int64_t deadline = Now() + 20000;
    while (!HoldsOneSharedImage(owner, file.size()) && Now() < deadline)
        usleep(10000);
    EXPECT_TRUE(HoldsOneSharedImage(owner, file.size()));
    Requestor reader(display_.Name());
    std::string value;
    ASSERT_TRUE(reader.ReadAll("image/bmp", &value));
    ASSERT_EQ(value.size(), file.size());
    EXPECT_EQ(memcmp(value.data(), file.data(), file.size()), 0);
    // The peak of all it had in place, less the sanitizers' shadow as it stands: the shadow of
    // the frame it holds stays as long as the frame, and a second frame at any time would
    // show in the peak, shadow and all.
    const long frameKib = static_cast<long>(file.size() / 1024);
    const long peakKib = MemoryKib(owner, "VmHWM");
    const long shadowKib = static_cast<long>(ResidenceOf(owner, file.size()).unreservedKib);
    ASSERT_GT(peakKib, 0);
    EXPECT_LT(peakKib - shadowKib, frameKib + frameKib / 2)
        << "a frame is " << frameKib << " KiB, the shadow " << shadowKib << " KiB";
}

// The owner serves the caller's memory as it is, and puts nothing of an image in place of its
// own: a huge image whose pixels were never written costs it nothing of that size until a
// paste reads them.
TEST_P(OwnerMemoryTest, AnImageCostsTheOwnerNoMemoryOfItsOwn)
{
    const std::vector<uint8_t> headers = AnnouncingHeaders(kHugeWidth, kHugeHeight);
    const size_t size = 54 + size_t{kHugeWidth} * kHugeHeight * 4;
    const long frameKib = static_cast<long>(size / 1024);
    // What the program holds of its own, sanitizers' runtimes and threads included: as much
    // as an owner of a small image.
    if (!GetParam().running) {
        ASSERT_TRUE(Hand(PatternBitmapFile(16, 16, 1)));
    }
    ASSERT_TRUE(AwaitOwnerCount(display_.Name(), 1, 10000));
    const long ownKib = MemoryKib(OwnerProcesses(display_.Name())[0], "VmRSS");
    ASSERT_GT(ownKib, 0);
    linux_platform::ImageMemory unwritten;
    ASSERT_TRUE(linux_platform::MakeImageMemory(size, &unwritten));
    ASSERT_TRUE(Call(ImageMessage(headers, std::move(unwritten.fd))));
    ASSERT_TRUE(AwaitOwnerCount(display_.Name(), 1, 10000));
    EXPECT_LT(MemoryKib(OwnerProcesses(display_.Name())[0], "VmRSS") - ownKib, frameKib / 8)
        << "an owner of a small image holds " << ownKib << " KiB";
}

INSTANTIATE_TEST_SUITE_P(Ways, OwnerMemoryTest,
                         ::testing::Values(Way{"ToANewOwner", false},
                                           Way{"ToTheRunningOwner", true}),
                         [](const ::testing::TestParamInfo<Way>& info) { return info.param.name; });

}  // namespace
