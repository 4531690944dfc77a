// A PNG encoded on a thread of its own (png_encoder.h): encoding a large image takes long,
// and the owner answers other requests meanwhile.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <thread>
#include <vector>

#include "platform/linux/posix/unique_descriptor.h"

namespace linux_platform {

// Pixels up to this many bytes are encoded at once: for so few, a thread would cost about as
// much as it saves.
constexpr size_t kPngEncodedAtOnce = 256 << 10;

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

}  // namespace linux_platform
