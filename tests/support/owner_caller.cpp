/*
 * Plays the capture's side of a conversation with the clipboard owner program one message at a
 * time, for tests. A call begins by launching an owner or by reaching a running one; either way
 * the channel lands in owner_, and a launched process is also kept in starter_ until it is reaped.
 * The full order, as Hand runs it, is Hello, Empty, Image, Commit, but no step checks that the
 * earlier ones were done, so a test may skip or repeat them. Opening a new call first ends the one
 * before.
 */
#include "owner_caller.h"

#include <fcntl.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "platform/linux/owner/clipboard_lock.h"
#include "platform/linux/owner/clipboard_spawn.h"
#include "platform/linux/owner/image_memory.h"
#include "platform/linux/process/clock.h"

extern char** environ;

namespace clipboard_test {

namespace {

using linux_platform::ForkClosedDescriptor;
using linux_platform::OwnerMessage;
using linux_platform::OwnerMessageKind;
using linux_platform::OwnerReceipt;

constexpr int kAnswerLimitMs = 10000;

// An absolute monotonic time, taken anew for each awaited answer: asked at 5000 ms it gives 15000
// ms. Time spent on one step therefore does not shorten the next.
int64_t Deadline()
{
    return linux_platform::MonotonicMilliseconds() + kAnswerLimitMs;
}

}  // namespace

bool OurBuild(linux_platform::OwnerBuild* build)
{
    char path[4096];
    return linux_platform::OwnerProgramPath(linux_platform::kClipboardOwnerName, path,
                                            sizeof path) &&
           linux_platform::ProgramBuild(path, build);
}

bool OwnerCaller::Start(const std::string& name)
{
    return Start(linux_platform::kX11Desktop, name);
}

bool OwnerCaller::Start(const char* desktop, const std::string& name)
{
    End();
    linux_platform::OwnerLaunch launch;
    if (!linux_platform::LaunchOwnerProgram(linux_platform::kClipboardOwnerName, desktop,
                                            name.c_str(), kAnswerLimitMs, &launch))
        return false;
    owner_.channel = std::move(launch.channel);
    starter_ = launch.starter;
    return true;
}

// True says only that the process was spawned; whether it talks on the channel shows at Hello. The
// desktop argument is always the X11 one here.
bool OwnerCaller::StartFile(const std::string& path, const std::string& name)
{
    End();
    // As LaunchOwnerProgram starts the one beside this code: the channel as descriptor 3,
    // nothing else.
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Copied before 0, 1 and 2 are opened, which would replace the channel's end if it had one of
    // those numbers. The copy loses close-on-exec, so it survives into the program while the
    // original ends do not.
    posix_spawn_file_actions_adddup2(&actions, ends[1], linux_platform::kChannelDescriptor);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* const arguments[] = {const_cast<char*>(path.c_str()),
                               const_cast<char*>(linux_platform::kX11Desktop),
                               const_cast<char*>(name.c_str()), nullptr};
    pid_t child = -1;
    const bool started =
        posix_spawn(&child, path.c_str(), &actions, nullptr, arguments, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    // The child has its own copy; if ours stayed open, the channel would not report its end when
    // the program exits.
    close(ends[1]);
    if (!started) {
        close(ends[0]);
        return false;
    }
    linux_platform::MarkForkClosed(ends[0]);
    owner_.channel = ForkClosedDescriptor(ends[0]);
    starter_ = child;
    return true;
}

// Nothing is launched here, so starter_ stays -1 after End and there is no process to reap later.
bool OwnerCaller::Reach(const std::string& display)
{
    End();
    char key[256];
    return linux_platform::ClipboardDisplayKey(display.c_str(), key, sizeof key) &&
           linux_platform::ReachRunningOwner(key, &owner_);
}

bool OwnerCaller::ReachWayland(const std::string& socketPath)
{
    End();
    char key[64];
    return linux_platform::WaylandClipboardKey(socketPath.c_str(), key, sizeof key) &&
           linux_platform::ReachRunningOwner(key, &owner_);
}

bool OwnerCaller::HelloAs(const linux_platform::OwnerBuild& build,
                          linux_platform::OwnerBuild* theirs)
{
    OwnerMessage hello;
    hello.kind = OwnerMessageKind::Hello;
    hello.build = build;
    OwnerMessage welcome;
    const bool welcomed = linux_platform::SendOwnerMessage(Channel(), hello) &&
                          linux_platform::AwaitOwnerMessage(Channel(), Deadline(), &welcome) ==
                              OwnerReceipt::Message &&
                          welcome.kind == OwnerMessageKind::Welcome;
    // Reaped whether or not a Welcome came, and forgotten at once so that End does not wait for
    // the same process again.
    if (starter_ >= 0) {
        linux_platform::ReapStarter(starter_, linux_platform::MonotonicMilliseconds() + 10000);
        starter_ = -1;
    }
    // Written only on success. The two builds are not compared here; that is left to the test.
    if (welcomed && theirs)
        *theirs = welcome.build;
    return welcomed;
}

bool OwnerCaller::Hello(linux_platform::OwnerBuild* theirs)
{
    linux_platform::OwnerBuild ours;
    return OurBuild(&ours) && HelloAs(ours, theirs);
}

bool OwnerCaller::Empty(ForkClosedDescriptor* spare)
{
    OwnerMessage empty;
    empty.kind = OwnerMessageKind::Empty;
    OwnerMessage emptied;
    if (!linux_platform::SendOwnerMessage(Channel(), empty) ||
        linux_platform::AwaitOwnerMessage(Channel(), Deadline(), &emptied) !=
            OwnerReceipt::Message ||
        emptied.kind != OwnerMessageKind::Emptied)
        return false;
    // May be an invalid descriptor, which Image accepts and replaces with fresh memory.
    if (spare)
        *spare = std::move(emptied.memory);
    return true;
}

// None stands for a failed send, no message by the deadline, and an answer of any other kind
// alike.
OwnerCaller::Answer OwnerCaller::Send(const OwnerMessage& message)
{
    OwnerMessage answer;
    if (!linux_platform::SendOwnerMessage(Channel(), message) ||
        linux_platform::AwaitOwnerMessage(Channel(), Deadline(), &answer) != OwnerReceipt::Message)
        return Answer::None;
    return answer.kind == OwnerMessageKind::Placed    ? Answer::Placed
           : answer.kind == OwnerMessageKind::Refused ? Answer::Refused
                                                      : Answer::None;
}

OwnerCaller::Answer OwnerCaller::Image(const std::vector<uint8_t>& file,
                                       ForkClosedDescriptor memory)
{
    if (file.size() < linux_platform::kBitmapHeadersBytes)
        return Answer::None;
    linux_platform::ImageMemory image;
    // Memory that is missing, cannot be mapped or differs in size is dropped: for a file of 1000
    // bytes, a mapping of 4096 is not used. The emptied image then has no bytes, which makes the
    // next step create new memory.
    if (!memory.Valid() ||
        !linux_platform::MapImageMemory(std::move(memory), file.size(), true, &image) ||
        image.Size() != file.size())
        image = linux_platform::ImageMemory();
    if (!image.Bytes() && !linux_platform::MakeImageMemory(file.size(), &image))
        return Answer::None;
    memcpy(image.Bytes(), file.data(), file.size());
    OwnerMessage message;
    message.kind = OwnerMessageKind::Image;
    // The headers travel in the message as well as in the memory, which holds the whole file; the
    // offset tells where the pixels begin there.
    memcpy(message.headers, file.data(), sizeof message.headers);
    message.pixelOffset = linux_platform::kBitmapHeadersBytes;
    message.memory = std::move(image.fd);
    return Send(message);
}

// No answer is awaited, so true means sent, not acted upon.
bool OwnerCaller::Commit()
{
    OwnerMessage commit;
    commit.kind = OwnerMessageKind::Commit;
    return linux_platform::SendOwnerMessage(Channel(), commit);
}

void OwnerCaller::End()
{
    // The channel is let go before the wait, so the process is not waited for with our end still
    // open.
    linux_platform::LetGo(&owner_);
    if (starter_ >= 0)
        linux_platform::ReapStarter(starter_, linux_platform::MonotonicMilliseconds() + 10000);
    starter_ = -1;
}

// Stops at the first step that fails; the caller's destructor ends the call on every path.
bool OwnerCaller::Hand(const std::string& display, const std::vector<uint8_t>& file)
{
    OwnerCaller caller;
    return caller.Start(display) && caller.Hello() && caller.Empty() &&
           caller.Image(file) == Answer::Placed && caller.Commit();
}

}  // namespace clipboard_test
