// Owners of descriptors: each closes its descriptor once, when it goes or is reset, and can
// only be moved, so that no two owners close the same number.
#pragma once

#include <unistd.h>

#include "platform/linux/process/fork_guard.h"

namespace linux_platform {

namespace descriptor_detail {
inline void Close(int descriptor)
{
    close(descriptor);
}
}  // namespace descriptor_detail

template <void (*CloseIt)(int)>
class BasicDescriptor {
public:
    BasicDescriptor() = default;
    explicit BasicDescriptor(int descriptor) : descriptor_(descriptor) {}
    BasicDescriptor(BasicDescriptor&& other) noexcept : descriptor_(other.Release()) {}
    BasicDescriptor& operator=(BasicDescriptor&& other) noexcept
    {
        Reset(other.Release());
        return *this;
    }
    BasicDescriptor(const BasicDescriptor&) = delete;
    BasicDescriptor& operator=(const BasicDescriptor&) = delete;
    ~BasicDescriptor() { Reset(); }

    int Get() const { return descriptor_; }
    bool Valid() const { return descriptor_ >= 0; }

    // Hands the descriptor over, still open (and, for ForkClosedDescriptor, still marked).
    int Release()
    {
        const int descriptor = descriptor_;
        descriptor_ = -1;
        return descriptor;
    }

    // Closes the one held, if any, and holds `descriptor`.
    void Reset(int descriptor = -1)
    {
        if (descriptor_ >= 0 && descriptor_ != descriptor)
            CloseIt(descriptor_);
        descriptor_ = descriptor;
    }

private:
    int descriptor_ = -1;
};

using UniqueDescriptor = BasicDescriptor<descriptor_detail::Close>;

// A descriptor marked with MarkForkClosed (fork_guard.h): unmarked as it is closed.
using ForkClosedDescriptor = BasicDescriptor<CloseForkClosed>;

}  // namespace linux_platform
