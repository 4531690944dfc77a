// The messages between a capture and the clipboard owner program, one to a packet of a local
// SOCK_SEQPACKET socket, each a frame: its kind and its body's length (16 bits each, little
// endian), then the body. A memory file goes along with the messages that carry one, as the
// socket's SCM_RIGHTS. Both ends encode and decode only here; clipboard_protocol.h tells the
// conversation. Anything else on the socket (another kind, another length, a descriptor where
// none belongs, a frame cut short) is not a message: the conversation ends.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/linux/owner/owner_build.h"
#include "platform/linux/process/unique_descriptor.h"

namespace linux_platform {

enum class OwnerMessageKind : uint16_t {
    Hello = 1,    // caller: the build it would start (`build`)
    Welcome = 2,  // owner: its own build (`build`), sent to every Hello
    Empty = 3,    // caller: empty the clipboard and hold its pastes
    Emptied = 4,  // owner: done; may carry the dropped image's memory file for the next image
    Image = 5,    // caller: the bitmap file's headers, and its memory file with the pixels
    Placed = 6,   // owner: the image is the clipboard's once committed
    Refused = 7,  // owner: it is not
    Commit = 8,   // caller: the image stays, whatever becomes of the caller
};

constexpr size_t kBitmapHeadersBytes = 54;

// Longer than every frame: a packet this long is none of ours.
constexpr size_t kOwnerMessageLimit = 128;

// Move-only: the memory file is closed with it unless taken.
struct OwnerMessage {
    OwnerMessageKind kind = OwnerMessageKind::Hello;
    OwnerBuild build;                           // Hello, Welcome
    uint8_t headers[kBitmapHeadersBytes] = {};  // Image
    uint64_t pixelOffset = 0;                   // Image: where the pixels start in `memory`
    ForkClosedDescriptor memory;  // Image (always), Emptied (when given); marked for fork
};

// The frame of `message` in `out`; its length, or 0 when it needs more than `room`.
size_t EncodeOwnerMessage(const OwnerMessage& message, uint8_t* out, size_t room);

// Reads the frame `frame` of `size` bytes, which came with the `count` descriptors in
// `descriptors`: all of them are taken over, the one a message carries into it (marked for
// fork, fork_guard.h), any other closed. False, with nothing kept, for anything but a whole message
// of a kind we know.
bool DecodeOwnerMessage(const uint8_t* frame, size_t size, UniqueDescriptor* descriptors,
                        size_t count, OwnerMessage* message);

// Sends the message, its memory file with it (or `lent`, a memory file the sender keeps),
// without waiting: false unless it went whole. Never raises SIGPIPE.
bool SendOwnerMessage(int socket, const OwnerMessage& message, int lent = -1);
// The same for a message that is its kind alone (Empty, Commit, Placed, Refused).
bool SendOwnerMessage(int socket, OwnerMessageKind kind);

enum class OwnerReceipt {
    Message,  // in `message`
    Nothing,  // none has come (yet, or by the deadline)
    Ended,    // the other end closed, the socket failed, or what came was no message
};

// The next message on a non-blocking socket, without waiting.
OwnerReceipt ReceiveOwnerMessage(int socket, OwnerMessage* message);

// The same, waiting until `deadline` (monotonic milliseconds) at most.
OwnerReceipt AwaitOwnerMessage(int socket, int64_t deadline, OwnerMessage* message);

}  // namespace linux_platform
