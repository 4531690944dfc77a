// The owner's copy of the image, as the caller hands it over (see clipboard_protocol.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/linux/clipboard_shared/image_memory.h"

namespace linux_platform {

// A caller that sends nothing for this long has given up without closing its end.
constexpr int kCallerIdleLimitMs = 5000;

// Move-only: its memory is given back when it goes.
struct Image {
    const uint8_t* file = nullptr;  // the whole bitmap file
    size_t size = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    ImageMemory storage;
};

// The two headers of a bitmap file, and the sizes they give once checked.
struct BitmapHeaders {
    uint8_t bytes[54];
    uint32_t size;
    uint32_t width;
    uint32_t height;
};

// Reads the bitmap file from `channel` until the size its header gives has arrived, into a
// memory file of our own (image_memory.h). False, with nothing kept, when the header is not
// the layout the capture writes (so that no size in it can lead a read astray), when the
// stream ends short, or when nothing comes for `idleMs` at a time.
bool ReceiveImage(int channel, int idleMs, Image* image);

// The next capture's image, as the running owner receives it once it has dropped its own:
// read a piece at a time as the channel has it, so that the owner serves on meanwhile. The
// file's headers come first, then the pixels in one of two ways (see image_memory.h): when
// `spare` is memory of the file's size, the caller writes them into it (and `spare` is used
// up); otherwise `spare` is released, and they come through the socket into new memory. It
// fails, with nothing kept, as ReceiveImage does, or when the caller does not say that it has
// written them.
class IncomingImage {
public:
    IncomingImage() = default;
    // `channel` is non-blocking; the caller has given up once nothing came for `idleMs`.
    IncomingImage(int channel, ImageMemory spare, int idleMs);
    IncomingImage(IncomingImage&&) = default;
    IncomingImage& operator=(IncomingImage&&) = default;

    enum class Progress { Waiting, Whole, Failed };

    // Reads what the channel holds and answers the headers, without waiting.
    Progress Read();

    // Monotonic milliseconds: past this with nothing new, the caller has given up.
    int64_t Deadline() const { return deadline_; }

    // The image, once Read said it is whole.
    Image TakeImage();

private:
    enum class Step { Headers, Pixels, Written, Whole, Failed };
    void Advance();
    void Fail();

    int channel_ = -1;
    int idleMs_ = 0;
    int64_t deadline_ = 0;
    ImageMemory spare_;
    Step step_ = Step::Headers;
    size_t got_ = 0;  // of the step in hand
    BitmapHeaders headers_ = {};
    uint8_t written_ = 0;
    Image image_;
};

}  // namespace linux_platform
