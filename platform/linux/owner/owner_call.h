// A capture's call to the clipboard owner program, from OpenClipboard to CloseClipboard
// (clipboard_protocol.h): the running owner of the desktop, reached through its socket, or one
// started for the call. Every wait is bounded; a running owner that does not answer in time is
// killed and replaced, and one of another build is never handed an image.
#pragma once

#include <string>

#include "platform/linux/owner/owner_messages.h"
#include "platform/linux/owner/running_owner.h"
#include "platform/linux/process/unique_descriptor.h"
#include "platform/win32.h"

namespace linux_platform {

// The bound on each answer of an owner that was started for the call.
constexpr int kStartedOwnerAnswerLimitMs = 5000;

class OwnerCall {
public:
    OwnerCall() = default;
    ~OwnerCall() { End(); }
    OwnerCall(const OwnerCall&) = delete;
    OwnerCall& operator=(const OwnerCall&) = delete;

    // Reaches the running owner of the clipboard with `key` (clipboard_lock.h), or else starts
    // the owner program for `desktop` (clipboard_protocol.h) and `argument`, the name of the
    // display or compositor. True once an owner of our build has welcomed us: it reaches the
    // desktop.
    bool Open(const char* desktop, const char* argument, const char* key);

    // Open in its steps: what the call is for (false when our owner program cannot be found),
    // then the running owner, or a new one.
    bool Prepare(const char* desktop, const char* argument, const char* key);
    bool Reach();
    bool Start();

    // The owner holds the clipboard, empty: whatever it held is served no more, and pastes
    // wait. False, with the clipboard as it was, when this process has no descriptor to spare
    // for the image.
    bool Empty();

    // Hands the bitmap's file over; true once the owner serves it, for good.
    bool Place(HBITMAP bitmap);

    // The call ends: the pastes held get what it left.
    void End();

private:
    OwnerReceipt Greet(int64_t deadline);
    bool AskEmpty();
    bool Hand(const uint8_t* headers, int file, uint64_t offset);
    int AnswerLimitMs() const;
    void Replace();

    std::string desktop_;
    std::string argument_;
    std::string key_;
    OwnerBuild build_;    // of the program we would start
    RunningOwner owner_;  // its pidfd only when reached through its socket
    bool emptied_ = false;
    // Marked for fork, as every descriptor of the call: a child made by fork alone keeps none.
    ForkClosedDescriptor reserved_;  // a memory file for the image, made before emptying
};

}  // namespace linux_platform
