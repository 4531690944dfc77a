#include "platform/linux/clipboard/owner_call.h"

#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <utility>

#include "platform/linux/clipboard/bitmap_transfer.h"
#include "platform/linux/clipboard/clipboard_spawn.h"
#include "platform/linux/clipboard_shared/owner_messages.h"
#include "platform/linux/display/bitmap_handover.h"
#include "platform/linux/posix/clock.h"

namespace linux_platform {

namespace {

// The bound on the started process's exit, which comes right after it has forked the owner.
constexpr int kStarterExitLimitMs = 1000;

bool Tell(int socket, OwnerMessageKind kind)
{
    OwnerMessage message;
    message.kind = kind;
    return SendOwnerMessage(socket, message);
}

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
    if (running_.empty() || !ReachRunningOwner(running_.c_str(), &owner_))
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
    if (!LaunchOwnerProgram(program_.c_str(), argument_.c_str(), kStartedOwnerAnswerLimitMs,
                            &launch))
        return false;
    owner_.channel = std::move(launch.channel);
    const bool welcomed = Greet(launch.deadline) == OwnerReceipt::Message;
    ReapStarter(launch.starter, MonotonicMilliseconds() + kStarterExitLimitMs);
    if (!welcomed)
        LetGo(&owner_);  // closed: an owner that answers later finds nobody, and exits
    return welcomed;
}

bool OwnerCall::Open(const char* program, const char* argument, const char* running)
{
    End();
    char path[4096 + 64];
    if (!program || !argument || !OwnerProgramPath(program, path, sizeof path) ||
        !ProgramBuild(path, &build_))
        return false;
    program_ = program;
    argument_ = argument;
    running_ = running ? running : "";
    return Reach() || Start();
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
    if (!Tell(owner_.channel.Get(), OwnerMessageKind::Empty) ||
        AwaitOwnerMessage(owner_.channel.Get(), MonotonicMilliseconds() + AnswerLimitMs(),
                          &emptied) != OwnerReceipt::Message ||
        emptied.kind != OwnerMessageKind::Emptied)
        return false;
    spare_ = std::move(emptied.memory);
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

bool OwnerCall::Hand(const uint8_t* headers, const ImageMemory& memory)
{
    OwnerMessage image;
    image.kind = OwnerMessageKind::Image;
    memcpy(image.headers, headers, sizeof image.headers);
    image.pixelOffset = kBitmapHeadersBytes;
    OwnerMessage answer;
    // Lent: ours stays, in case another owner must take it.
    return SendOwnerMessage(owner_.channel.Get(), image, memory.fd.Get()) &&
           AwaitOwnerMessage(owner_.channel.Get(),
                             MonotonicMilliseconds() + kStartedOwnerAnswerLimitMs,
                             &answer) == OwnerReceipt::Message &&
           answer.kind == OwnerMessageKind::Placed &&
           Tell(owner_.channel.Get(), OwnerMessageKind::Commit);
}

bool OwnerCall::Place(HBITMAP bitmap)
{
    BitmapShape shape;
    if (!owner_.Reached() || !emptied_ || !MeasureBitmap(bitmap, &shape))
        return false;
    // The pixels go into the dropped image's memory when it is of the same size, its pages in
    // place; otherwise into fresh memory.
    const auto size = static_cast<size_t>(shape.size);
    ImageMemory memory;
    struct stat spare;
    if (spare_.Valid() && fstat(spare_.Get(), &spare) == 0 &&
        static_cast<uint64_t>(spare.st_size) == shape.size)
        MapImageMemory(std::move(spare_), size, true, &memory);
    spare_.Reset();  // its number is free again, should the reserved one be gone
    if (!memory.bytes && !MakeImageMemory(size, &memory, std::move(reserved_)))
        return false;
    uint8_t headers[kBitmapHeadersBytes];
    PutBitmapHeaders(shape, headers);
    if (!WritePixels(bitmap, shape, memory, kBitmapHeadersBytes))
        return false;
    if (Hand(headers, memory))
        return true;
    if (!owner_.process.Valid())
        return false;
    Replace();
    return owner_.Reached() && Hand(headers, memory);
}

void OwnerCall::End()
{
    // Closed, the connection ends the call; the owner needs no word.
    LetGo(&owner_);
    emptied_ = false;
    reserved_.Reset();
    spare_.Reset();
}

}  // namespace linux_platform
