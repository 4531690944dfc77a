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
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "clipboard_expectations.h"
#include "clipboard_test_support.h"
#include "platform/linux/clipboard/clipboard_spawn.h"
#include "platform/linux/clipboard/running_owner.h"
#include "platform/linux/clipboard_shared/clipboard_protocol.h"
#include "platform/linux/clipboard_shared/image_memory.h"
#include "platform/linux/clipboard_shared/owner_socket.h"
#include "x_requestor.h"

using namespace clipboard_test;
using linux_platform::OwnerStart;
using linux_platform::StartClipboardOwner;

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

// A capture's side of a handover to the running owner (clipboard_protocol.h), a step at a
// time, so that a test can act between the steps.
class Handover {
public:
    explicit Handover(const std::string& display) : display_(display), taker_(display) {}
    ~Handover()
    {
        if (launch_.channel.Valid()) {
            launch_.failed = true;
            linux_platform::FinishClipboardOwner(&launch_);
        }
        linux_platform::LetGo(&running_);
    }
    Handover(const Handover&) = delete;
    Handover& operator=(const Handover&) = delete;

    // The owner hears which window takes CLIPBOARD, that window takes it, and the owner says
    // it has dropped its image.
    bool Empty()
    {
        return taker_.Connected() &&
               linux_platform::AnnounceEmptying(display_.c_str(), taker_.Window(), Now() + 10000,
                                                &running_) &&
               taker_.TakeClipboard() && linux_platform::AwaitDropped(&running_, Now() + 10000);
    }

    // Sends `size` bytes of the file from byte `from` on (the headers are the first 54), as
    // a caller may send them in several goes.
    bool Send(const std::vector<uint8_t>& file, size_t from, size_t size)
    {
        if (!launch_.channel.Valid()) {
            launch_.channel = std::move(running_.channel);
            launch_.deadline = Now() + 20000;
        }
        return linux_platform::SendToOwner(&launch_, file.data() + from, size);
    }

    // Once the headers are sent: the owner's answer, which says where the pixels go
    // (kStreamByte or kMemoryByte), or 0 when none came.
    char AwaitWay()
    {
        if (linux_platform::AwaitOwnerByte(launch_.channel.Get(), launch_.deadline, &way_,
                                           &memory_) != OwnerStart::Confirmed)
            way_ = 0;
        return way_;
    }

    char SendHeaders(const std::vector<uint8_t>& file)
    {
        return Send(file, 0, 54) ? AwaitWay() : 0;
    }

    // The pixels where the owner said, from byte `from` of the file on, and its answer.
    OwnerStart SendPixels(const std::vector<uint8_t>& file, size_t from = 54)
    {
        if (way_ == linux_platform::kMemoryByte) {
            const linux_platform::UniqueMapping mapped =
                linux_platform::MapOwnersImageMemory(memory_.Get(), file.size());
            if (mapped.Valid())
                memcpy(mapped.Bytes() + 54, file.data() + 54, file.size() - 54);
            launch_.failed = !mapped.Valid();
            linux_platform::SendToOwner(&launch_, &linux_platform::kWrittenByte, 1);
        } else {
            Send(file, from, file.size() - from);
        }
        return linux_platform::FinishClipboardOwner(&launch_);
    }

private:
    std::string display_;
    Requestor taker_;
    linux_platform::RunningOwner running_;
    linux_platform::OwnerLaunch launch_;
    char way_ = 0;
    linux_platform::UniqueDescriptor memory_;  // the owner's memory file, for kMemoryByte
};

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

    OwnerStart Hand(const std::vector<uint8_t>& file, int timeoutMs = 10000)
    {
        return StartClipboardOwner(display_.Name().c_str(), file.data(), file.size(), timeoutMs);
    }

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
    ASSERT_EQ(Hand(file), OwnerStart::Confirmed);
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
    ASSERT_EQ(Hand(file), OwnerStart::Confirmed);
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
    ASSERT_EQ(Hand(file), OwnerStart::Confirmed);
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
    ASSERT_EQ(Hand(file), OwnerStart::Confirmed);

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
    ASSERT_EQ(Hand(next), OwnerStart::Confirmed);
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
    ASSERT_EQ(Hand(first), OwnerStart::Confirmed);
    ASSERT_EQ(Hand(second), OwnerStart::Confirmed);
    EXPECT_TRUE(AwaitOwnerCount(display_.Name(), 1, 10000));
    ExpectClipboardServes(second);

    // Text from another client takes the clipboard: our owner gives up and exits.
    Background text = Start({"xclip", "-quiet", "-selection", "clipboard", "-i", "/dev/null"});
    ASSERT_GT(text.pid, 0);
    EXPECT_TRUE(AwaitOwnerCount(display_.Name(), 0, 10000));
    Stop(&text);
}

TEST_F(OwnerTest, RefusesAnythingButTheBitmapFileLayout)
{
    std::vector<std::vector<uint8_t>> refused;
    refused.push_back(std::vector<uint8_t>(100, 0x42));
    std::vector<uint8_t> file = PatternBitmapFile(4, 4);
    refused.push_back(std::vector<uint8_t>(file.begin(), file.end() - 1));  // short
    file[28] = 24;                                                          // other bit depth
    refused.push_back(file);
    file = PatternBitmapFile(4, 4);
    file[22] = 5;  // more rows than bytes
    refused.push_back(file);
    file = PatternBitmapFile(4, 4);
    file[25] = 0x80;  // rows top first: not what the capture writes
    refused.push_back(file);
    Requestor watcher(display_.Name());
    for (size_t i = 0; i < refused.size(); ++i) {
        EXPECT_EQ(Hand(refused[i]), OwnerStart::Refused) << "case " << i;
        EXPECT_EQ(watcher.ClipboardOwner(), static_cast<xcb_window_t>(XCB_NONE)) << "case " << i;
    }
    EXPECT_TRUE(OwnerProcesses(display_.Name()).empty());

    // The running owner checks the headers of the next capture's image the same way: it
    // answers none of them, and goes, as it has dropped its own image. (The short file's
    // headers are whole.)
    refused.erase(refused.begin() + 1);
    for (size_t i = 0; i < refused.size(); ++i) {
        ASSERT_EQ(Hand(PatternBitmapFile(4, 4)), OwnerStart::Confirmed) << "case " << i;
        ASSERT_TRUE(AwaitOwnerCount(display_.Name(), 1, 10000)) << "case " << i;
        Handover handover(display_.Name());
        ASSERT_TRUE(handover.Empty()) << "case " << i;
        EXPECT_EQ(handover.SendHeaders(refused[i]), 0) << "case " << i;
        EXPECT_TRUE(AwaitOwnerCount(display_.Name(), 0, 10000)) << "case " << i;
    }
}

TEST_F(OwnerTest, AnOwnerTooLateToConfirmIsGoneOnceTheCallerTakesTheClipboardBack)
{
    // With no time at all the caller gives up before the owner can answer. The owner then
    // either fails to confirm and gives up, or (answering at the last moment) holds the
    // clipboard until the caller takes it back, as the clipboard layer does.
    EXPECT_EQ(Hand(PatternBitmapFile(4, 4), 0), OwnerStart::TimedOut);
    EXPECT_TRUE(ZombieChildren().empty());
    {
        Requestor caller(display_.Name());
        ASSERT_TRUE(caller.TakeClipboard());
        EXPECT_TRUE(AwaitOwnerCount(display_.Name(), 0, 10000));
    }
    Requestor watcher(display_.Name());
    EXPECT_EQ(watcher.ClipboardOwner(), static_cast<xcb_window_t>(XCB_NONE));
}

TEST_F(OwnerTest, LeavesNoZombieAndKeepsNothingOfTheCaller)
{
    // As another part of the caller might leave one: open across exec.
    const int inheritable = dup2(STDIN_FILENO, 50);
    ASSERT_EQ(inheritable, 50);
    ASSERT_EQ(Hand(PatternBitmapFile(16, 16)), OwnerStart::Confirmed);
    close(inheritable);
    EXPECT_TRUE(ZombieChildren().empty());
    const std::vector<pid_t> owners = OwnerProcesses(display_.Name());
    ASSERT_EQ(owners.size(), 1u);
    EXPECT_NE(ParentOf(owners[0]), getpid());

    // Standard streams on the null device, one socket to the server, the one on which the
    // next capture reaches it, the memory file that holds the image, nothing else.
    char listening[4096];
    ASSERT_TRUE(
        linux_platform::OwnerSocketPath(display_.Name().c_str(), listening, sizeof listening));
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
    EXPECT_EQ(said, "confirmed\n");
    Stop(&caller);
    EXPECT_EQ(OwnerProcesses(display_.Name()).size(), 1u);
    ExpectClipboardServes(PatternBitmapFile(33, 17, 9));
}

// The image is on its way through a socket while the owner starts: either side can be gone
// before it has all arrived. Large enough that the owner is still reading it when it is half
// sent, as the kernel holds a few MiB on the way. The rest is sent once the owner's end has
// closed: an owner killed inside a read finishes that read first, which lasts as long as the
// queue holds bytes, and a sender that keeps ahead of the owner's page faults would see all
// of it taken by an owner that is dying.
TEST_F(OwnerTest, AnOwnerThatDiesWhileTheImageArrivesIsARefusal)
{
    const std::vector<uint8_t> file = PatternBitmapFile(kLargeWidth, kLargeHeight, 3);
    linux_platform::OwnerLaunch launch;
    ASSERT_TRUE(linux_platform::LaunchClipboardOwner(display_.Name().c_str(), 10000, &launch));
    const size_t half = file.size() / 2;
    ASSERT_TRUE(linux_platform::SendToOwner(&launch, file.data(), half));
    ASSERT_TRUE(AwaitOwnerCount(display_.Name(), 1, 10000));
    for (pid_t owner : OwnerProcesses(display_.Name()))
        kill(owner, SIGKILL);
    const int64_t before = Now();
    struct pollfd closed = {launch.channel.Get(), POLLRDHUP, 0};
    ASSERT_EQ(poll(&closed, 1, 10000), 1) << "the owner's end did not close";
    EXPECT_FALSE(linux_platform::SendToOwner(&launch, file.data() + half, file.size() - half));
    EXPECT_EQ(linux_platform::FinishClipboardOwner(&launch), OwnerStart::Refused);
    EXPECT_LT(Now() - before, 5000) << "waited for an owner that was gone";
    EXPECT_TRUE(ZombieChildren().empty());
    Requestor watcher(display_.Name());
    EXPECT_EQ(watcher.ClipboardOwner(), static_cast<xcb_window_t>(XCB_NONE));
}

TEST_F(OwnerTest, ACallerKilledWhileSendingLeavesNoOwnerBehind)
{
    Background caller = Start({CLIPBOARD_HAND_PROGRAM, "4", std::to_string(kLargeWidth),
                               std::to_string(kLargeHeight), "killed-halfway"});
    ASSERT_GT(caller.pid, 0);
    std::string said;
    EXPECT_TRUE(ReadToEnd(&caller, &said, 20000));
    EXPECT_EQ(said, "sent half\n");
    EXPECT_TRUE(WaitForExit(&caller, 10000));
    Stop(&caller);
    // The half-fed owner gives up at the end of its stream, without taking the clipboard.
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
    ASSERT_EQ(Hand(old), OwnerStart::Confirmed);
    Requestor reader(display_.Name());
    ASSERT_TRUE(reader.Convert("image/bmp"));
    ASSERT_EQ(reader.Type(), reader.Atom("INCR"));
    std::string value;
    std::string piece;
    ASSERT_TRUE(reader.NextPiece(&piece));
    value = piece;

    const std::vector<uint8_t> next = PatternBitmapFile(300, 200, 12);
    Handover handover(display_.Name());
    ASSERT_TRUE(handover.Empty());
    // The old image is still being read: the new one cannot go into its memory.
    ASSERT_EQ(handover.SendHeaders(next), linux_platform::kStreamByte);
    reader.AskNextPiece();
    reader.Sync();  // the server has told the owner
    ASSERT_EQ(handover.SendPixels(next), OwnerStart::Confirmed);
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
    ASSERT_EQ(Hand(old), OwnerStart::Confirmed);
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
    const int64_t deadline = Now() + 10000;
    while (reader.ClipboardOwner() == served && Now() < deadline)
        usleep(1000);
    ASSERT_NE(reader.ClipboardOwner(), served);
    // The owner heard that it lost the clipboard before this piece was asked for.
    ASSERT_TRUE(reader.NextPiece(&piece));
    value += piece;

    Requestor taker(display_.Name());
    linux_platform::RunningOwner running;
    EXPECT_FALSE(linux_platform::AnnounceEmptying(display_.Name().c_str(), taker.Window(),
                                                  Now() + 10000, &running));
    linux_platform::LetGo(&running);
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
    size_t sent;  // bytes of the new file sent before the pause (its headers are 54)
};

void PrintTo(const Pause& pause, std::ostream* out)
{
    *out << pause.name;
}

class SlowHandoverTest : public OwnerTest, public ::testing::WithParamInterface<Pause> {};

TEST_P(SlowHandoverTest, APasteUnderWayIsServedWhileTheCallerPauses)
{
    const std::vector<uint8_t> old = PatternBitmapFile(kLargeWidth, kLargeHeight, 13);
    ASSERT_EQ(Hand(old), OwnerStart::Confirmed);
    Requestor reader(display_.Name());
    ASSERT_TRUE(reader.Convert("image/bmp"));
    ASSERT_EQ(reader.Type(), reader.Atom("INCR"));
    std::string value;
    std::string piece;
    ASSERT_TRUE(reader.NextPiece(&piece));
    value = piece;

    const std::vector<uint8_t> next = PatternBitmapFile(300, 200, 14);
    const size_t sent = std::min(GetParam().sent, next.size() - 1);
    Handover handover(display_.Name());
    ASSERT_TRUE(handover.Empty());
    if (sent >= 54) {
        ASSERT_EQ(handover.SendHeaders(next), linux_platform::kStreamByte);
        ASSERT_TRUE(handover.Send(next, 54, sent - 54));
    } else {
        ASSERT_TRUE(handover.Send(next, 0, sent));
    }
    // The caller pauses here, and the reader asks for its next piece.
    ASSERT_TRUE(reader.NextPiece(&piece)) << "no piece while the caller paused";
    ASSERT_FALSE(piece.empty());
    value += piece;

    if (sent < 54) {
        ASSERT_TRUE(handover.Send(next, sent, 54 - sent));
        ASSERT_EQ(handover.AwaitWay(), linux_platform::kStreamByte);
    }
    ASSERT_EQ(handover.SendPixels(next, std::max<size_t>(sent, 54)), OwnerStart::Confirmed);
    do {
        ASSERT_TRUE(reader.NextPiece(&piece)) << "stopped after " << value.size() << " bytes";
        value += piece;
    } while (!piece.empty());
    EXPECT_TRUE(value == AsString(old));
    ExpectClipboardServes(next);
}

INSTANTIATE_TEST_SUITE_P(
    Pauses, SlowHandoverTest,
    ::testing::Values(Pause{"BeforeAnything", 0}, Pause{"WithinTheHeaders", 20},
                      Pause{"AfterTheHeaders", 54}, Pause{"HalfwayThroughThePixels", 54 + 120000}),
    [](const ::testing::TestParamInfo<Pause>& info) { return info.param.name; });

// Far beyond any screen, and beyond what the owner may hold twice or put in place before the
// pixels come; small enough for a test.
constexpr uint32_t kHugeWidth = 6000;
constexpr uint32_t kHugeHeight = 4000;

// The PNG is made when first asked for, which takes a while for a large image: requests that
// come meanwhile are answered first, and the PNG then comes whole.
TEST_F(OwnerTest, RequestsAreAnsweredWhileThePngIsMade)
{
    const std::vector<uint8_t> file = PatternBitmapFile(kLargeWidth, kLargeHeight, 15);
    ASSERT_EQ(Hand(file), OwnerStart::Confirmed);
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
            ASSERT_EQ(Hand(PatternBitmapFile(16, 16, 1)), OwnerStart::Confirmed);
            ASSERT_TRUE(AwaitOwnerCount(display_.Name(), 1, 10000));
            running_ = OwnerProcesses(display_.Name())[0];
        }
    }

    pid_t running_ = -1;
};

// The owner holds a large image once, in the memory it serves from: never a second copy.
TEST_P(OwnerMemoryTest, ALargeImageIsHeldOnce)
{
    const std::vector<uint8_t> file = PatternBitmapFile(kHugeWidth, kHugeHeight, 21);
    if (GetParam().running) {
        Handover handover(display_.Name());
        ASSERT_TRUE(handover.Empty());
        ASSERT_NE(handover.SendHeaders(file), 0);
        ASSERT_EQ(handover.SendPixels(file), OwnerStart::Confirmed);
    } else {
        ASSERT_EQ(Hand(file), OwnerStart::Confirmed);
    }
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

// A caller that announces a huge image and sends nothing of it costs the owner nothing of
// that size: memory comes as the pixels do.
TEST_P(OwnerMemoryTest, AnAnnouncedSizeIsNotPutInPlaceBeforeThePixelsCome)
{
    // The headers and one row of black.
    const std::vector<uint8_t> file = AnnouncingHeaders(kHugeWidth, kHugeHeight);
    const long frameKib = static_cast<long>(54 + size_t{kHugeWidth} * kHugeHeight * 4) / 1024;
    if (GetParam().running) {
        const long beforeKib = MemoryKib(running_, "VmRSS");
        Handover handover(display_.Name());
        ASSERT_TRUE(handover.Empty());
        // Answered once the owner has its memory for the pixels.
        ASSERT_NE(handover.SendHeaders(file), 0);
        EXPECT_LT(MemoryKib(running_, "VmRSS") - beforeKib, frameKib / 8);
        return;
    }
    // What the program holds of its own, sanitizers' runtimes and threads included: as much
    // as an owner of a small image.
    ASSERT_EQ(Hand(PatternBitmapFile(16, 16, 1)), OwnerStart::Confirmed);
    ASSERT_TRUE(AwaitOwnerCount(display_.Name(), 1, 10000));
    const pid_t small = OwnerProcesses(display_.Name())[0];
    const long ownKib = MemoryKib(small, "VmRSS");
    ASSERT_GT(ownKib, 0);
    // Once the owner has read them all, it has made its memory.
    linux_platform::OwnerLaunch launch;
    ASSERT_TRUE(linux_platform::LaunchClipboardOwner(display_.Name().c_str(), 10000, &launch));
    EXPECT_TRUE(linux_platform::SendToOwner(&launch, file.data(), file.size()));
    int unread = -1;
    const int64_t deadline = Now() + 10000;
    while ((ioctl(launch.channel.Get(), SIOCOUTQ, &unread) != 0 || unread > 0) && Now() < deadline)
        usleep(10000);
    EXPECT_EQ(unread, 0);
    std::vector<pid_t> owners = OwnerProcesses(display_.Name());
    owners.erase(std::remove(owners.begin(), owners.end(), small), owners.end());
    ASSERT_EQ(owners.size(), 1u);
    EXPECT_LT(MemoryKib(owners[0], "VmRSS") - ownKib, frameKib / 8)
        << "an owner of a small image holds " << ownKib << " KiB";
    launch.failed = true;
    EXPECT_EQ(linux_platform::FinishClipboardOwner(&launch), OwnerStart::Refused);
}

INSTANTIATE_TEST_SUITE_P(Ways, OwnerMemoryTest,
                         ::testing::Values(Way{"ToANewOwner", false},
                                           Way{"ToTheRunningOwner", true}),
                         [](const ::testing::TestParamInfo<Way>& info) { return info.param.name; });

}  // namespace
