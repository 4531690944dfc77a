// The messages between a capture and the clipboard owner on their own: every kind survives
// the trip, and nothing else passes for a message, whether cut short, padded, mislabelled,
// sent with the wrong descriptors or too long for a frame; no descriptor that came with a
// refused packet is left open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/linux/owner/owner_messages.h"
#include "platform/linux/process/clock.h"
#include "tests/support/test_display.h"

namespace {

using linux_platform::OwnerBuild;
using linux_platform::OwnerMessage;
using linux_platform::OwnerMessageKind;
using linux_platform::OwnerReceipt;
using linux_platform::UniqueDescriptor;

// Checks how messages are encoded, carried over a socket and decoded, and how a program file is
// turned into a build that can be compared. The helpers make sample messages, frames and raw
// packets; the tests send whole messages both ways through the codec, hand damaged frames straight
// to the decoder, put bad packets on a socket, and last compare builds of files on disk. Ownership
// of descriptors runs through all of it: a refused frame must close what came with it, which is
// checked by descriptor number or by counting what the process has open.
OwnerBuild SomeBuild()
{
    OwnerBuild build;
    build.protocol = linux_platform::kOwnerProtocol;
    build.device = 0x0102030405060708ull;
    build.inode = 0xF1F2F3F4F5F6F7F8ull;
    build.size = 123456789;
    build.modifiedNs = -5;  // before 1970: the sign survives
    return build;
}

// Empty and unsealed, which is enough here: the message layer passes the descriptor on without
// asking for a size or seals.
UniqueDescriptor MemoryFile()
{
    return UniqueDescriptor(memfd_create("owner-messages-test", MFD_CLOEXEC));
}

// The inode tells whether two descriptors lead to the same file whatever their numbers are. A
// failed fstat gives 0, so the result means something only for a descriptor known to be valid.
ino_t InodeOf(int descriptor)
{
    struct stat status;
    return fstat(descriptor, &status) == 0 ? status.st_ino : 0;
}

// Only the difference between two calls matters, as the process has descriptors of its own open
// besides those of the test.
int OpenDescriptors()
{
    return static_cast<int>(testing_x11::DescriptorTargets(getpid()).size());
}

struct Pair {
    UniqueDescriptor ours;
    UniqueDescriptor theirs;
};

// SOCK_SEQPACKET keeps packet boundaries, so one send is one receive, and an empty or overlong
// packet can be told apart. SOCK_NONBLOCK lets a receive with nothing waiting return at once
// instead of hanging the test.
Pair Sockets()
{
    int ends[2] = {-1, -1};
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends), 0);
    return Pair{UniqueDescriptor(ends[0]), UniqueDescriptor(ends[1])};
}

// Sends raw bytes as one packet, with these descriptors.
void SendPacket(int socket, const std::vector<uint8_t>& bytes, const std::vector<int>& descriptors)
{
    // An iovec has no const form; sendmsg only reads the bytes, so the cast changes nothing.
    struct iovec data = {const_cast<uint8_t*>(bytes.data()), bytes.size()};
    std::vector<char> control(CMSG_SPACE(sizeof(int) * (descriptors.size() + 1)));
    struct msghdr packet = {};
    packet.msg_iov = &data;
    packet.msg_iovlen = 1;
    if (!descriptors.empty()) {
        packet.msg_control = control.data();
        packet.msg_controllen = CMSG_SPACE(sizeof(int) * descriptors.size());
        struct cmsghdr* header = CMSG_FIRSTHDR(&packet);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        // The header's length leaves out the trailing padding that msg_controllen includes. For
        // three descriptors on a 64-bit system that is 28 bytes here against 32 there.
        header->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
        memcpy(CMSG_DATA(header), descriptors.data(), sizeof(int) * descriptors.size());
    }
    ASSERT_EQ(sendmsg(socket, &packet, MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// The bytes alone: a descriptor is no part of the frame, so an Image encodes without its memory
// and the caller chooses what to send or decode along with it.
std::vector<uint8_t> Encoded(const OwnerMessage& message)
{
    uint8_t frame[linux_platform::kOwnerMessageLimit];
    const size_t size = linux_platform::EncodeOwnerMessage(message, frame, sizeof frame);
    return std::vector<uint8_t>(frame, frame + size);
}

OwnerMessage Of(OwnerMessageKind kind)
{
    OwnerMessage message;
    message.kind = kind;
    return message;
}

OwnerMessage ImageMessage()
{
    OwnerMessage message = Of(OwnerMessageKind::Image);
    // The factor 37 is odd, so the values 1, 38, 75 and so on do not repeat within 256 bytes, and
    // a shifted or swapped header byte shows up in the comparison.
    for (size_t i = 0; i < sizeof message.headers; ++i)
        message.headers[i] = static_cast<uint8_t>(i * 37 + 1);
    message.pixelOffset = 0x1122334455667788ull;
    return message;
}

TEST(OwnerMessagesTest, EveryKindSurvivesTheSocketWithItsFieldsAndMemory)
{
    const OwnerMessageKind plain[] = {OwnerMessageKind::Empty, OwnerMessageKind::Placed,
                                      OwnerMessageKind::Refused, OwnerMessageKind::Commit,
                                      OwnerMessageKind::Emptied};
    // One pair serves the whole test, so a packet left over from one message would be taken for
    // the next.
    Pair pair = Sockets();
    for (OwnerMessageKind kind : plain) {
        ASSERT_TRUE(linux_platform::SendOwnerMessage(pair.ours.Get(), Of(kind)));
        OwnerMessage got;
        ASSERT_EQ(linux_platform::ReceiveOwnerMessage(pair.theirs.Get(), &got),
                  OwnerReceipt::Message);
        EXPECT_EQ(got.kind, kind);
        EXPECT_FALSE(got.memory.Valid());
    }
    for (OwnerMessageKind kind : {OwnerMessageKind::Hello, OwnerMessageKind::Welcome}) {
        OwnerMessage sent = Of(kind);
        sent.build = SomeBuild();
        ASSERT_TRUE(linux_platform::SendOwnerMessage(pair.ours.Get(), sent));
        OwnerMessage got;
        ASSERT_EQ(linux_platform::ReceiveOwnerMessage(pair.theirs.Get(), &got),
                  OwnerReceipt::Message);
        EXPECT_EQ(got.kind, kind);
        EXPECT_TRUE(got.build == SomeBuild());
    }
    // The memory files: the same file at the other end, under a number of its own.
    OwnerMessage image = ImageMessage();
    // Release hands the number over without closing it, so the message becomes its only owner.
    image.memory = linux_platform::ForkClosedDescriptor(MemoryFile().Release());
    // Emptied may carry a memory file or none: the plain kinds above sent it without one.
    OwnerMessage emptied = Of(OwnerMessageKind::Emptied);
    emptied.memory = linux_platform::ForkClosedDescriptor(MemoryFile().Release());
    // Pointers, because an initializer list would have to copy the messages, descriptors included.
    for (OwnerMessage* sent : {&image, &emptied}) {
        ASSERT_TRUE(linux_platform::SendOwnerMessage(pair.ours.Get(), *sent));
        OwnerMessage got;
        // The limit is a point on the monotonic clock, not a duration, hence now plus 1000
        // milliseconds.
        ASSERT_EQ(linux_platform::AwaitOwnerMessage(
                      pair.theirs.Get(), linux_platform::MonotonicMilliseconds() + 1000, &got),
                  OwnerReceipt::Message);
        EXPECT_EQ(got.kind, sent->kind);
        ASSERT_TRUE(got.memory.Valid());
        // Both descriptors are open in this same process, so a received one must have another
        // number while sharing the inode.
        EXPECT_NE(got.memory.Get(), sent->memory.Get());
        EXPECT_EQ(InodeOf(got.memory.Get()), InodeOf(sent->memory.Get()));
        EXPECT_TRUE(fcntl(got.memory.Get(), F_GETFD) & FD_CLOEXEC);
        // Marked for fork: a child made by fork alone does not keep it.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        // FD_CLOEXEC acts only at exec, so fork needs this check of its own. The child reports
        // through its exit status, and _exit keeps it from running the parent's exit handlers.
        if (child == 0)
            _exit(fcntl(got.memory.Get(), F_GETFD) == -1 ? 0 : 1);
        int status = -1;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child kept it";
        if (sent->kind == OwnerMessageKind::Image) {
            EXPECT_EQ(memcmp(got.headers, image.headers, sizeof got.headers), 0);
            EXPECT_EQ(got.pixelOffset, image.pixelOffset);
        }
    }
    // Nothing is left waiting: each send above made exactly one packet.
    OwnerMessage none;
    EXPECT_EQ(linux_platform::ReceiveOwnerMessage(pair.theirs.Get(), &none), OwnerReceipt::Nothing);
}

TEST(OwnerMessagesTest, NothingButAWholeFrameOfAKnownKindIsAMessage)
{
    OwnerMessage hello = Of(OwnerMessageKind::Hello);
    hello.build = SomeBuild();
    const std::vector<uint8_t> helloFrame = Encoded(hello);
    const std::vector<uint8_t> imageFrame = Encoded(ImageMessage());
    const std::vector<uint8_t> emptyFrame = Encoded(Of(OwnerMessageKind::Empty));
    // These sizes pin the layout: four bytes of kind and length, then a body of 36, 62 or 0 bytes.
    ASSERT_EQ(helloFrame.size(), 4u + 36);
    ASSERT_EQ(imageFrame.size(), 4u + 62);
    ASSERT_EQ(emptyFrame.size(), 4u);

    struct Case {
        std::string what;
        std::vector<uint8_t> frame;
        int descriptors;
    };
    std::vector<Case> cases;
    // Each frame goes with the number of descriptors its kind needs, so that the damage to the
    // bytes is the only reason to refuse it.
    for (const auto& [name, frame, needed] :
         {std::make_tuple("Hello", helloFrame, 0), std::make_tuple("Image", imageFrame, 1),
          std::make_tuple("Empty", emptyFrame, 0)}) {
        // Stops short of the full size, which would be a valid frame; a cut at 0 gives the decoder
        // no bytes at all.
        for (size_t cut = 0; cut < frame.size(); ++cut)
            cases.push_back({std::string(name) + " cut to " + std::to_string(cut),
                             std::vector<uint8_t>(frame.begin(), frame.begin() + cut), needed});
        std::vector<uint8_t> padded = frame;
        padded.push_back(0);
        cases.push_back({std::string(name) + " one byte more", padded, needed});
        std::vector<uint8_t> lying = frame;
        lying[2] ^= 1;  // the body's length
        cases.push_back({std::string(name) + " with another length", lying, needed});
    }
    // The kind is written low byte first. 0x100 goes out as 0, 1, which a reader with the bytes
    // swapped would take for kind 1.
    for (uint16_t kind : {0, 9, 0x100, 0xFFFF}) {
        std::vector<uint8_t> unknown = emptyFrame;
        unknown[0] = static_cast<uint8_t>(kind);
        unknown[1] = static_cast<uint8_t>(kind >> 8);
        cases.push_back({"kind " + std::to_string(kind), unknown, 0});
    }
    // From here the frames are whole and only the number of descriptors is wrong: Image needs
    // exactly one, Empty and Hello take none, Emptied takes one at most.
    cases.push_back({"an image without its memory", imageFrame, 0});
    cases.push_back({"an image with two memory files", imageFrame, 2});
    cases.push_back({"a memory file with Empty", emptyFrame, 1});
    cases.push_back({"a memory file with Hello", helloFrame, 1});
    std::vector<uint8_t> emptied = Encoded(Of(OwnerMessageKind::Emptied));
    cases.push_back({"two memory files with Emptied", emptied, 2});

    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<UniqueDescriptor> descriptors;
        std::vector<int> numbers;
        for (int i = 0; i < c.descriptors; ++i) {
            descriptors.push_back(MemoryFile());
            numbers.push_back(descriptors.back().Get());
        }
        OwnerMessage message;
        EXPECT_FALSE(linux_platform::DecodeOwnerMessage(
            c.frame.data(), c.frame.size(), descriptors.data(), descriptors.size(), &message));
        EXPECT_FALSE(message.memory.Valid());
        for (int number : numbers)
            EXPECT_EQ(fcntl(number, F_GETFD), -1) << "descriptor " << number << " left open";
        // Gives up the numbers without closing them; a second close could hit a descriptor opened
        // since under the same number.
        for (UniqueDescriptor& taken : descriptors)
            taken.Release();  // closed by the decoder
    }
}

TEST(OwnerMessagesTest, AHostilePeerEndsTheConversationAndLeavesNoDescriptorBehind)
{
    // Counted outside the inner block, so that the sockets and files made within it are closed
    // again before the second count.
    const int before = OpenDescriptors();
    {
        const std::vector<uint8_t> emptyFrame = Encoded(Of(OwnerMessageKind::Empty));
        struct Case {
            const char* what;
            std::vector<uint8_t> packet;
            int descriptors;
        };
        const Case cases[] = {
            {"a packet longer than any frame", std::vector<uint8_t>(4096, 0), 0},
            {"an empty packet", {}, 0},
            {"garbage", {'E', 1, 2, 3, 4}, 0},
            {"descriptors beyond the room for them", emptyFrame, 16},
            {"a frame with a descriptor it has no place for", emptyFrame, 3},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            Pair pair = Sockets();
            std::vector<UniqueDescriptor> files;
            std::vector<int> numbers;
            for (int i = 0; i < c.descriptors; ++i) {
                files.push_back(MemoryFile());
                numbers.push_back(files.back().Get());
            }
            // The kernel gives the receiver duplicates under numbers the test does not know, while
            // the originals stay in files. A leaked duplicate therefore shows only in the count at
            // the end.
            SendPacket(pair.ours.Get(), c.packet, numbers);
            OwnerMessage message;
            EXPECT_EQ(linux_platform::ReceiveOwnerMessage(pair.theirs.Get(), &message),
                      OwnerReceipt::Ended);
            EXPECT_FALSE(message.memory.Valid());
        }
        // A peer that hangs up: the end, and it stays the end.
        Pair pair = Sockets();
        pair.ours.Reset();
        OwnerMessage message;
        EXPECT_EQ(linux_platform::AwaitOwnerMessage(
                      pair.theirs.Get(), linux_platform::MonotonicMilliseconds() + 1000, &message),
                  OwnerReceipt::Ended);
        // A quiet one: nothing, once the time is up.
        Pair quiet = Sockets();
        const int64_t start = linux_platform::MonotonicMilliseconds();
        EXPECT_EQ(linux_platform::AwaitOwnerMessage(quiet.theirs.Get(), start + 50, &message),
                  OwnerReceipt::Nothing);
        // Only the lower bound is checked, as a busy machine may wake the waiter late.
        EXPECT_GE(linux_platform::MonotonicMilliseconds() - start, 50);
    }
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST(OwnerMessagesTest, ABuildIsItsFileAndTheConversationsVersion)
{
    char folder[] = "/tmp/owner-build-test-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/program";
    const std::string copy = std::string(folder) + "/copy";
    // Both files get the same two bytes, so neither size nor content can tell them apart.
    for (const std::string& file : {path, copy}) {
        const int made = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0700);
        ASSERT_GE(made, 0);
        ASSERT_EQ(write(made, "#!", 2), 2);
        close(made);
    }
    OwnerBuild first;
    OwnerBuild again;
    OwnerBuild other;
    ASSERT_TRUE(linux_platform::ProgramBuild(path.c_str(), &first));
    ASSERT_TRUE(linux_platform::ProgramBuild(path.c_str(), &again));
    ASSERT_TRUE(linux_platform::ProgramBuild(copy.c_str(), &other));
    EXPECT_EQ(first.protocol, linux_platform::kOwnerProtocol);
    EXPECT_TRUE(first == again);
    EXPECT_TRUE(first != other) << "two files of the same bytes are two builds";
    // Installed anew over the same name: another build.
    ASSERT_EQ(rename(copy.c_str(), path.c_str()), 0);
    ASSERT_TRUE(linux_platform::ProgramBuild(path.c_str(), &again));
    EXPECT_TRUE(first != again);
    EXPECT_FALSE(linux_platform::ProgramBuild(folder, &other)) << "a folder is no program";
    EXPECT_FALSE(linux_platform::ProgramBuild(copy.c_str(), &other)) << "gone";
    OwnerBuild running;
    EXPECT_TRUE(linux_platform::RunningProgramBuild(&running));
    EXPECT_EQ(running.protocol, linux_platform::kOwnerProtocol);
    // Only path is left to remove, since copy was renamed onto it, and rmdir needs an empty
    // folder.
    unlink(path.c_str());
    rmdir(folder);
}

}  // namespace
