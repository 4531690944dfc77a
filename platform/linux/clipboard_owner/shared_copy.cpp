/*
 * Copies bytes into new image memory on a worker thread, which writes one byte to a pipe when it
 * ends, copied or not. Finish joins it before touching the result; only cancel_ is shared while it
 * runs, hence atomic.
 */
#include "platform/linux/clipboard_owner/shared_copy.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <system_error>
#include <utility>

namespace linux_platform {

SharedCopy::~SharedCopy()
{
    ImageMemory copy;
    // Comes before the join in Finish, so that a copy under way stops at its next piece.
    Cancel();
    if (Running())
        Finish(&copy);
}

bool SharedCopy::Start(const uint8_t* bytes, size_t size)
{
    int ends[2];
    if (Running() || pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    done_[0].Reset(ends[0]);
    done_[1].Reset(ends[1]);
    made_ok_ = false;
    // Cleared before the thread starts: a Cancel left from earlier would stop this copy at its
    // first piece.
    cancel_ = false;
    try {
        // What the thread writes is read only after it has been joined.
        worker_ = std::thread([this, bytes, size] {
            made_ok_ = MakeImageMemory(size, true, &made_);
            // A piece at a time, so that a copy nobody wants any more stops soon.
            constexpr size_t kPiece = 4 << 20;
            for (size_t at = 0; made_ok_ && at < size; at += kPiece) {
                if (cancel_) {
                    made_ = ImageMemory();
                    made_ok_ = false;
                    break;
                }
                // The last piece is whatever is left: 10 MiB goes as 4, 4 and 2.
                memcpy(made_.bytes + at, bytes + at, size - at < kPiece ? size - at : kPiece);
            }
            const char byte = 1;
            (void)!write(done_[1].Get(), &byte, 1);
        });
    } catch (const std::system_error&) {
        done_[0].Reset();
        done_[1].Reset();
        return false;
    }
    return true;
}

bool SharedCopy::Finish(ImageMemory* copy)
{
    *copy = ImageMemory();
    if (!Running())
        return false;
    worker_.join();
    done_[0].Reset();
    done_[1].Reset();
    if (!made_ok_)
        return false;
    *copy = std::move(made_);
    return true;
}

}  // namespace linux_platform
