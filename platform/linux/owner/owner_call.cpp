#include "platform/linux/owner/owner_call.h"

#include <string.h>

#include <utility>

#include "platform/linux/display/bitmap_handover.h"
#include "platform/linux/owner/bitmap_headers.h"
#include "platform/linux/owner/clipboard_protocol.h"
#include "platform/linux/owner/clipboard_spawn.h"
#include "platform/linux/owner/image_memory.h"
#include "platform/linux/owner/owner_messages.h"
#include "platform/linux/process/clock.h"
#include "platform/linux/process/frame_store.h"

namespace linux_platform {

namespace {

// The bound on the started process's exit, which comes right after it has forked the owner.
constexpr int kStarterExitLimitMs = 1000;

}  // namespace

int OwnerCall::AnswerLimitMs() const
{
    return owner_.process.Valid() ? RunningOwnerAnswerLimitMs() : kStartedOwnerAnswerLimitMs;
}

OwnerReceipt OwnerCall::Greet(int64_t deadline)
{
    OwnerMessage hello;
    hello.kind = OwnerMessageKind::Hello;
    hello.build = build_;
    if (!SendOwnerMessage(owner_.channel.Get(), hello))
        return OwnerReceipt::Ended;
    OwnerMessage welcome;
    const OwnerReceipt receipt = AwaitOwnerMessage(owner_.channel.Get(), deadline, &welcome);
    if (receipt != OwnerReceipt::Message)
        return receipt;
    return welcome.kind == OwnerMessageKind::Welcome && welcome.build == build_
               ? OwnerReceipt::Message
               : OwnerReceipt::Ended;
}

bool OwnerCall::Reach()
{
    if (!ReachRunningOwner(key_.c_str(), &owner_))
        return false;
    const OwnerReceipt receipt = Greet(MonotonicMilliseconds() + RunningOwnerAnswerLimitMs());
    if (receipt == OwnerReceipt::Message)
        return true;
    // One that does not answer is stopped, lest it serve later; one of another build, or one
    // that hung up, is left alone: the owner we start takes the clipboard from it.
    if (receipt == OwnerReceipt::Nothing)
        StopOwner(&owner_);
    LetGo(&owner_);
    return false;
}

bool OwnerCall::Start()
{
    OwnerLaunch launch;
    if (!LaunchOwnerProgram(kClipboardOwnerName, desktop_.c_str(), argument_.c_str(),
                            kStartedOwnerAnswerLimitMs, &launch))
        return false;
    owner_.channel = std::move(launch.channel);
    const bool welcomed = Greet(launch.deadline) == OwnerReceipt::Message;
    ReapStarter(launch.starter, MonotonicMilliseconds() + kStarterExitLimitMs);
    if (!welcomed)
        LetGo(&owner_);  // closed: an owner that answers later finds nobody, and exits
    return welcomed;
}

bool OwnerCall::Prepare(const char* desktop, const char* argument, const char* key)
{
    End();
    char path[4096 + 64];
    if (!desktop || !argument || !key ||
        !OwnerProgramPath(kClipboardOwnerName, path, sizeof path) || !ProgramBuild(path, &build_))
        return false;
    desktop_ = desktop;
    argument_ = argument;
    key_ = key;
    return true;
}

bool OwnerCall::Open(const char* desktop, const char* argument, const char* key)
{
    return Prepare(desktop, argument, key) && (Reach() || Start());
}

// The running owner was given up on: a new one takes its place for the rest of the call.
void OwnerCall::Replace()
{
    StopOwner(&owner_);
    if (Start() && emptied_ && !AskEmpty())
        LetGo(&owner_);
}

bool OwnerCall::AskEmpty()
{
    OwnerMessage emptied;
    if (!SendOwnerMessage(owner_.channel.Get(), OwnerMessageKind::Empty) ||
        AwaitOwnerMessage(owner_.channel.Get(), MonotonicMilliseconds() + AnswerLimitMs(),
                          &emptied) != OwnerReceipt::Message ||
        emptied.kind != OwnerMessageKind::Emptied)
        return false;
    // The dropped image's memory: a frame for the next block of its size, here or in the next
    // process that captures.
    GiveBackFrame(std::move(emptied.memory));
    return true;
}

bool OwnerCall::Empty()
{
    if (!owner_.Reached())
        return false;
    // Made before the clipboard is touched: a process out of descriptors leaves it as it was
    // rather than emptying it for an image that cannot follow.
    reserved_ = MakeMemoryFile();
    if (!reserved_.Valid())
        return false;
    emptied_ = true;
    if (AskEmpty())
        return true;
    if (owner_.process.Valid())
        Replace();
    else
        LetGo(&owner_);
    return owner_.Reached();
}

bool OwnerCall::Hand(const uint8_t* headers, int file, uint64_t offset)
{
    OwnerMessage image;
    image.kind = OwnerMessageKind::Image;
    memcpy(image.headers, headers, sizeof image.headers);
    image.pixelOffset = offset;
    OwnerMessage answer;
    // Lent: ours stays, in case another owner must take it.
    return SendOwnerMessage(owner_.channel.Get(), image, file) &&
           AwaitOwnerMessage(owner_.channel.Get(),
                             MonotonicMilliseconds() + kStartedOwnerAnswerLimitMs,
                             &answer) == OwnerReceipt::Message &&
           answer.kind == OwnerMessageKind::Placed &&
           SendOwnerMessage(owner_.channel.Get(), OwnerMessageKind::Commit);
}

bool OwnerCall::Place(HBITMAP bitmap)
{
    BitmapShape shape;
    if (!owner_.Reached() || !emptied_ || !MeasureBitmap(bitmap, &shape))
        return false;
    uint8_t headers[kBitmapHeadersBytes];
    PutBitmapHeaders(shape, headers);
    const auto pixels = static_cast<size_t>(shape.size - kBitmapHeadersBytes);
    // The frame the pixel read went into is handed over as it is. Without one (a small
    // bitmap, or a caller that read it elsewhere), the pixels are read into a frame here, of
    // a byte at least: there is no frame of none.
    const size_t room = pixels > 0 ? pixels : 1;
    int file = -1;
    uint64_t offset = 0;
    uint8_t* own = nullptr;
    bool lent = LendFrame(FrameOfLastRead(bitmap), &file, &offset);
    if (lent) {
        reserved_.Reset();
    } else {
        own = TakeFrameToLend(room, std::move(reserved_));
        lent = own && ReadBitmapPixels(bitmap, 0, shape.height, own) &&
               LendFrame(FrameOf(own, room), &file, &offset);
    }
    bool placed = lent && Hand(headers, file, offset);
    if (lent && !placed && owner_.process.Valid()) {
        Replace();
        placed = owner_.Reached() && Hand(headers, file, offset);
    }
    if (own)
        ReleaseFrame(own);
    return placed;
}

void OwnerCall::End()
{
    // Closed, the connection ends the call; the owner needs no word.
    LetGo(&owner_);
    emptied_ = false;
    reserved_.Reset();
}

}  // namespace linux_platform
