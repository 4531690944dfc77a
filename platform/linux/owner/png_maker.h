// The PNGs of the images the owner serves, made when first asked for and off the owner's loop:
// encoding a large image takes long, and every other paste is answered meanwhile, whichever
// desktop's. One encoding per image, on a thread of its own (png_encoder.h does the work).
#pragma once

#include <poll.h>
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <thread>
#include <vector>

#include "platform/linux/owner/served_image.h"
#include "platform/linux/process/unique_descriptor.h"

namespace linux_platform {

// Pixels up to this many bytes are encoded at once: for so few, a thread would cost about as
// much as it saves.
constexpr size_t kPngEncodedAtOnce = 256 << 10;

// An image without pixels has no PNG.
inline bool HasPng(const Image& image)
{
    return image.width > 0 && image.height > 0;
}

// One encoding on a thread of its own.
class PngEncoding {
public:
    PngEncoding() = default;
    PngEncoding(const PngEncoding&) = delete;
    PngEncoding& operator=(const PngEncoding&) = delete;
    ~PngEncoding();  // waits for an encoding under way

    // Starts encoding, as EncodePng does; the pixels must stay as they are until Finish.
    // False when one runs already or no thread can be had.
    bool Start(const uint8_t* pixels, uint32_t width, uint32_t height);

    bool Running() const { return worker_.joinable(); }

    // Readable once the encoding is done; -1 while none runs.
    int Done() const { return done_[0].Get(); }

    // Waits for the encoding: true with the PNG in `png`, false when it failed. Nothing runs
    // afterwards.
    bool Finish(std::vector<uint8_t>* png);

private:
    std::thread worker_;
    UniqueDescriptor done_[2];
    std::vector<uint8_t> png_;
    bool made_ = false;
};

class PngMaker {
public:
    PngMaker() = default;
    PngMaker(const PngMaker&) = delete;
    PngMaker& operator=(const PngMaker&) = delete;

    // Asks for the PNG of `image`: made here when it is small or no thread can be had, started
    // on a thread otherwise, unless it is under way or done. image->png.state tells which.
    void Want(const std::shared_ptr<ServedImage>& image);

    // For the loop: one descriptor per encoding under way, readable once it is done.
    void Poll(std::vector<struct pollfd>* polled) const;
    // Takes up the encodings that are done (`polled` as filled above, after poll), and adds
    // their images to `done`.
    void Finish(const struct pollfd* polled, size_t count,
                std::vector<std::shared_ptr<ServedImage>>* done);

    bool Busy() const { return !encodings_.empty(); }

private:
    struct Encoding {
        std::shared_ptr<ServedImage> source;  // the pixels, kept as they are until it is done
        PngEncoding work;
    };
    std::vector<std::unique_ptr<Encoding>> encodings_;
};

}  // namespace linux_platform
