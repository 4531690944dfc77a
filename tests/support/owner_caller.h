// A capture's side of the conversation with the clipboard owner program (clipboard_protocol.h),
// a step at a time, so that a test can act between the steps, pause, or break the rules.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "platform/linux/owner/clipboard_protocol.h"
#include "platform/linux/owner/owner_messages.h"
#include "platform/linux/owner/running_owner.h"

namespace clipboard_test {

// The build of the owner program that a capture of this build would start.
bool OurBuild(linux_platform::OwnerBuild* build);

class OwnerCaller {
public:
    OwnerCaller() = default;
    ~OwnerCaller() { End(); }
    OwnerCaller(const OwnerCaller&) = delete;
    OwnerCaller& operator=(const OwnerCaller&) = delete;

    // Starts the owner program, as a capture does, for an X display (`name`) or, given
    // kWaylandDesktop, a compositor's socket; StartFile starts the program file at `path`.
    bool Start(const std::string& name);
    bool Start(const char* desktop, const std::string& name);
    bool StartFile(const std::string& path, const std::string& name);
    // Reaches the running owner of the X `display`, or of the compositor at `socketPath`,
    // through its socket.
    bool Reach(const std::string& display);
    bool ReachWayland(const std::string& socketPath);

    // Hello with our build (or `build`), and the owner's Welcome: true when one came, with the
    // owner's build in `theirs`.
    bool Hello(linux_platform::OwnerBuild* theirs = nullptr);
    bool HelloAs(const linux_platform::OwnerBuild& build, linux_platform::OwnerBuild* theirs);
    // Empty, and the owner's Emptied: true when it came, the memory file it gave back in
    // `spare` when asked.
    bool Empty(linux_platform::ForkClosedDescriptor* spare = nullptr);

    enum class Answer { Placed, Refused, None };
    // The bitmap file, put into `memory` when that is of its size and into a fresh memory file
    // otherwise, as an Image message; the owner's answer.
    Answer Image(const std::vector<uint8_t>& file, linux_platform::ForkClosedDescriptor memory =
                                                       linux_platform::ForkClosedDescriptor());
    // Any Image message at all, and the answer.
    Answer Send(const linux_platform::OwnerMessage& message);
    bool Commit();

    // Closes our end: the call is over.
    void End();

    int Channel() const { return owner_.channel.Get(); }
    pid_t Starter() const { return starter_; }
    linux_platform::RunningOwner* Owner() { return &owner_; }

    // A whole call to a new owner of `display`, with our build: true once the image is
    // committed.
    static bool Hand(const std::string& display, const std::vector<uint8_t>& file);

private:
    linux_platform::RunningOwner owner_;
    pid_t starter_ = -1;
};

}  // namespace clipboard_test
