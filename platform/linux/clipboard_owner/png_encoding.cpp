/*
 * Encodes pixels to PNG on a worker thread that stores its result and then writes one byte to a
 * pipe, so that a poll on the read end tells when it is done. Finish joins the worker, closes the
 * pipe and hands the result over.
 */
#include "platform/linux/clipboard_owner/png_encoding.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>
#include <utility>

#include "platform/linux/clipboard_owner/png_encoder.h"

namespace linux_platform {

PngEncoding::~PngEncoding()
{
    std::vector<uint8_t> unused;
    // A std::thread destroyed while joinable ends the process, and the worker still writes to this
    // object's members.
    if (Running())
        Finish(&unused);
}

bool PngEncoding::Start(const uint8_t* pixels, uint32_t width, uint32_t height)
{
    int ends[2];
    if (Running() || pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    done_[0].Reset(ends[0]);
    done_[1].Reset(ends[1]);
    made_ = false;
    try {
        // What the thread writes is read only after it has been joined.
        worker_ = std::thread([this, pixels, width, height] {
            made_ = EncodePng(pixels, width, height, &png_);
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

bool PngEncoding::Finish(std::vector<uint8_t>* png)
{
    png->clear();
    if (!Running())
        return false;
    worker_.join();
    done_[0].Reset();
    done_[1].Reset();
    if (made_)
        *png = std::move(png_);
    png_ = std::vector<uint8_t>();
    return made_;
}

}  // namespace linux_platform
