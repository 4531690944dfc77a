// A copy of an image into new shared memory (image_memory.h), made on a thread of its own
// while the owner serves on. An image that came through the socket lies in private memory;
// once its copy is done the owner serves the copy, so that the next capture of that size can
// write into it. Making and faulting in that memory is slow (docs/design.md), and no capture
// waits for it this way.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <thread>

#include "platform/linux/clipboard_shared/image_memory.h"
#include "platform/linux/posix/unique_descriptor.h"

namespace linux_platform {

class SharedCopy {
public:
    SharedCopy() = default;
    SharedCopy(const SharedCopy&) = delete;
    SharedCopy& operator=(const SharedCopy&) = delete;
    ~SharedCopy();

    // Starts copying `size` bytes at `bytes`, which must stay as they are until Finish. False
    // when one runs already or no thread can be had.
    bool Start(const uint8_t* bytes, size_t size);

    bool Running() const { return worker_.joinable(); }

    // Readable once the copy is done; -1 while none runs.
    int Done() const { return done_[0].Get(); }

    // The copy is not wanted any more: it stops soon, and Finish gives none.
    void Cancel() { cancel_ = true; }

    // Waits for the copy: true with it in `copy` (the caller's to release), false when the
    // memory could not be had. Nothing runs afterwards.
    bool Finish(ImageMemory* copy);

private:
    std::thread worker_;
    UniqueDescriptor done_[2];
    ImageMemory made_;
    bool made_ok_ = false;
    std::atomic<bool> cancel_{false};
};

}  // namespace linux_platform
