/*
 * Turns owner messages into byte frames and back, and moves them over a packet socket together
 * with at most one descriptor each. Sending encodes into a stack buffer and makes one non-blocking
 * sendmsg; receiving takes the packet and its descriptors, then lets the decoder accept or reject
 * the whole. One table of body lengths and descriptor counts serves both directions, so a new kind
 * needs its entry there as well as its body code in the encoder and the decoder. No state is kept
 * between calls.
 */
#include "platform/linux/owner/owner_messages.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "platform/linux/process/clock.h"
#include "platform/linux/process/fork_guard.h"

namespace linux_platform {

namespace {

constexpr size_t kFrameHeader = 4;
// 36 bytes: the 4-byte protocol, then four 8-byte fields. The offsets in PutBuild and GetBuild
// must add up to this.
constexpr size_t kBuildBody = 4 + 8 * 4;
// 54 + 8 = 62 bytes, which makes the longest frame 66 with its header, within kOwnerMessageLimit.
constexpr size_t kImageBody = kBitmapHeadersBytes + 8;
// The most descriptors a packet may bring; more are cut off by the kernel (MSG_CTRUNC).
constexpr size_t kDescriptorRoom = 4;

// Little endian, whatever the host's order, `bytes` wide.
void Put(uint8_t* at, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t Get(const uint8_t* at, int bytes)
{
    uint64_t value = 0;
    // From the highest byte down, so that each step shifts the earlier ones up: the bytes 0x24,
    // 0x00 give 0x0024, or 36.
    for (int i = bytes - 1; i >= 0; --i)
        value = value << 8 | at[i];
    return value;
}

void PutBuild(uint8_t* at, const OwnerBuild& build)
{
    Put(at, build.protocol, 4);
    Put(at + 4, build.device, 8);
    Put(at + 12, build.inode, 8);
    Put(at + 20, build.size, 8);
    Put(at + 28, static_cast<uint64_t>(build.modifiedNs), 8);
}

OwnerBuild GetBuild(const uint8_t* at)
{
    OwnerBuild build;
    build.protocol = static_cast<uint32_t>(Get(at, 4));
    build.device = Get(at + 4, 8);
    build.inode = Get(at + 12, 8);
    build.size = Get(at + 20, 8);
    build.modifiedNs = static_cast<int64_t>(Get(at + 28, 8));
    return build;
}

// The exact body length of a kind, and the range of descriptors that may come with it.
struct Shape {
    size_t body;
    size_t fewestDescriptors;
    size_t mostDescriptors;
};

// What a frame of each kind holds; false for a kind we do not know.
bool ShapeOf(uint16_t kind, Shape* shape)
{
    switch (static_cast<OwnerMessageKind>(kind)) {
    case OwnerMessageKind::Hello:
    case OwnerMessageKind::Welcome:
        *shape = {kBuildBody, 0, 0};
        return true;
    case OwnerMessageKind::Image:
        *shape = {kImageBody, 1, 1};
        return true;
    // The memory is optional here: an owner with none to give back still answers.
    case OwnerMessageKind::Emptied:
        *shape = {0, 0, 1};
        return true;
    case OwnerMessageKind::Empty:
    case OwnerMessageKind::Placed:
    case OwnerMessageKind::Refused:
    case OwnerMessageKind::Commit:
        *shape = {0, 0, 0};
        return true;
    }
    // Reached by numbers off the wire that match no enumerator; the switch has no default, so a
    // compiler can warn when a new kind is left out.
    return false;
}

}  // namespace

// Writes nothing unless the whole frame fits. The descriptor count is not checked here, only by
// the receiving end.
size_t EncodeOwnerMessage(const OwnerMessage& message, uint8_t* out, size_t room)
{
    Shape shape;
    const auto kind = static_cast<uint16_t>(message.kind);
    if (!ShapeOf(kind, &shape) || room < kFrameHeader + shape.body)
        return 0;
    Put(out, kind, 2);
    Put(out + 2, shape.body, 2);
    uint8_t* body = out + kFrameHeader;
    if (message.kind == OwnerMessageKind::Hello || message.kind == OwnerMessageKind::Welcome) {
        PutBuild(body, message.build);
    } else if (message.kind == OwnerMessageKind::Image) {
        memcpy(body, message.headers, kBitmapHeadersBytes);
        Put(body + kBitmapHeadersBytes, message.pixelOffset, 8);
    }
    return kFrameHeader + shape.body;
}

bool DecodeOwnerMessage(const uint8_t* frame, size_t size, UniqueDescriptor* descriptors,
                        size_t count, OwnerMessage* message)
{
    *message = OwnerMessage();
    // Whatever is decided, every descriptor that came is ours to close or to keep.
    UniqueDescriptor kept;
    // Held locally until the frame proves good, so each early return below closes it.
    if (count > 0)
        kept = std::move(descriptors[0]);
    for (size_t i = 1; i < count; ++i)
        descriptors[i].Reset();

    Shape shape;
    // The length test comes first, as the two reads after it need the 4 header bytes. The body
    // must fill the rest exactly: a Hello is 4 + 36 = 40 bytes, and 39 or 41 are refused.
    if (size < kFrameHeader || !ShapeOf(static_cast<uint16_t>(Get(frame, 2)), &shape) ||
        Get(frame + 2, 2) != shape.body || size != kFrameHeader + shape.body ||
        count < shape.fewestDescriptors || count > shape.mostDescriptors)
        return false;
    message->kind = static_cast<OwnerMessageKind>(Get(frame, 2));
    const uint8_t* body = frame + kFrameHeader;
    if (message->kind == OwnerMessageKind::Hello || message->kind == OwnerMessageKind::Welcome) {
        message->build = GetBuild(body);
    } else if (message->kind == OwnerMessageKind::Image) {
        memcpy(message->headers, body, kBitmapHeadersBytes);
        message->pixelOffset = Get(body + kBitmapHeadersBytes, 8);
    }
    // Only Image and Emptied can get here with a descriptor; an Emptied without one leaves
    // `memory` invalid.
    if (kept.Valid()) {
        MarkForkClosed(kept.Get());
        message->memory = ForkClosedDescriptor(kept.Release());
    }
    return true;
}

bool SendOwnerMessage(int socket, OwnerMessageKind kind)
{
    OwnerMessage message;
    message.kind = kind;
    return SendOwnerMessage(socket, message);
}

bool SendOwnerMessage(int socket, const OwnerMessage& message, int lent)
{
    uint8_t frame[kOwnerMessageLimit];
    const size_t size = EncodeOwnerMessage(message, frame, sizeof frame);
    if (size == 0)
        return false;
    struct iovec data = {frame, size};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    struct msghdr packet = {};
    packet.msg_iov = &data;
    packet.msg_iovlen = 1;
    // A lent descriptor wins over the message's own. Either way the kernel gives the receiver a
    // duplicate, and the sender's stays open.
    const int descriptor = lent >= 0 ? lent : message.memory.Get();
    if (descriptor >= 0) {
        packet.msg_control = control;
        packet.msg_controllen = sizeof control;
        struct cmsghdr* header = CMSG_FIRSTHDR(&packet);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(header), &descriptor, sizeof descriptor);
    }
    ssize_t sent;
    // Only an interrupted call is repeated. A full socket buffer fails at once, and the caller
    // gets false rather than a wait.
    do
        sent = sendmsg(socket, &packet, MSG_DONTWAIT | MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(size);
}

OwnerReceipt ReceiveOwnerMessage(int socket, OwnerMessage* message)
{
    // One byte more than any frame: a longer packet shows as cut short (MSG_TRUNC).
    uint8_t frame[kOwnerMessageLimit + 1];
    struct iovec data = {frame, sizeof frame};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kDescriptorRoom)];
    struct msghdr packet = {};
    packet.msg_iov = &data;
    packet.msg_iovlen = 1;
    packet.msg_control = control;
    packet.msg_controllen = sizeof control;
    // Close-on-exec is set as the descriptors arrive, leaving no moment in which another thread's
    // exec could inherit them.
    ssize_t got;
    do
        got = recvmsg(socket, &packet, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    while (got < 0 && errno == EINTR);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return OwnerReceipt::Nothing;

    // Every descriptor that came is taken, whatever else is wrong with the packet.
    UniqueDescriptor descriptors[kDescriptorRoom];
    size_t count = 0;
    size_t extra = 0;
    // After a failed recvmsg the control buffer holds nothing to walk, hence the null start.
    for (struct cmsghdr* header = got >= 0 ? CMSG_FIRSTHDR(&packet) : nullptr; header;
         header = CMSG_NXTHDR(&packet, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS ||
            header->cmsg_len < CMSG_LEN(0))
            continue;
        // The count follows from the length: where CMSG_LEN(0) is 16, a header of length 24
        // carries (24 - 16) / 4 = 2 descriptors.
        const size_t carried = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < carried; ++i) {
            int descriptor;
            memcpy(&descriptor, CMSG_DATA(header) + i * sizeof(int), sizeof descriptor);
            if (count < kDescriptorRoom) {
                descriptors[count++].Reset(descriptor);
            } else {
                // Already open in this process, so it would leak if merely skipped.
                close(descriptor);
                ++extra;
            }
        }
    }
    // Descriptors the kernel could not hand over (none to spare here, or no room for them)
    // are left out: a message that needs one then lacks it, and one that may carry one loses
    // nothing it cannot do without.
    if (got <= 0 || extra > 0 || (packet.msg_flags & MSG_TRUNC))
        return OwnerReceipt::Ended;
    // A packet that fills the buffer exactly, at 129 bytes, is not marked as cut; the decoder
    // refuses it, as no kind has that length.
    return DecodeOwnerMessage(frame, static_cast<size_t>(got), descriptors, count, message)
               ? OwnerReceipt::Message
               : OwnerReceipt::Ended;
}

// Reads before it looks at the clock, so a message already queued is returned even when the
// deadline has passed.
OwnerReceipt AwaitOwnerMessage(int socket, int64_t deadline, OwnerMessage* message)
{
    for (;;) {
        const OwnerReceipt receipt = ReceiveOwnerMessage(socket, message);
        if (receipt != OwnerReceipt::Nothing)
            return receipt;
        const int64_t left = deadline - MonotonicMilliseconds();
        if (left <= 0)
            return OwnerReceipt::Nothing;
        struct pollfd readable = {socket, POLLIN, 0};
        // A timeout or a signal goes round again: one more read, then the time left is worked out
        // afresh, so interruptions do not extend the wait. A hang-up also wakes the poll, and the
        // read then reports it as Ended.
        if (poll(&readable, 1, static_cast<int>(left)) < 0 && errno != EINTR)
            return OwnerReceipt::Ended;
    }
}

}  // namespace linux_platform
