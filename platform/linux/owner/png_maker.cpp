/*
 * Makes an image's PNG either inside Want or on a worker thread whose end shows as a readable
 * pipe. For a threaded one, the caller polls what Poll added and passes it to Finish, which joins
 * the thread, stores the PNG in the image and hands the image back. The worker touches only its
 * own PngEncoding and the pixels; the image's state changes on the caller's side.
 */
#include "platform/linux/owner/png_maker.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>
#include <utility>

#include "platform/linux/owner/png_encoder.h"

namespace linux_platform {

// Destroying a joinable std::thread would end the process, and the worker still uses this object
// and the pixels. In an Encoding, `work` is declared after `source`, so this wait is over before
// the pixels are let go.
PngEncoding::~PngEncoding()
{
    std::vector<uint8_t> unused;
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
            // Written last, so that a readable pipe means the result is already set.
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
    // Joined before the pipe is closed, as the worker may still be writing to it.
    worker_.join();
    done_[0].Reset();
    done_[1].Reset();
    if (made_)
        *png = std::move(png_);
    png_ = std::vector<uint8_t>();
    return made_;
}

void PngMaker::Want(const std::shared_ptr<ServedImage>& image)
{
    ServedPng& png = image->png;
    if (png.state != ServedPng::State::NotAsked)
        return;
    const Image& pixels = image->image;
    if (!HasPng(pixels)) {
        png.state = ServedPng::State::Failed;
        return;
    }
    auto encoding = std::make_unique<Encoding>();
    // 256 x 256 pixels are exactly 262144 bytes and are still encoded here; one more row goes to a
    // thread. When Start fails, control falls through to the same direct encoding.
    if (pixels.size - kBitmapHeadersBytes > kPngEncodedAtOnce &&
        encoding->work.Start(pixels.file + kBitmapHeadersBytes, pixels.width, pixels.height)) {
        encoding->source = image;
        encodings_.push_back(std::move(encoding));
        png.state = ServedPng::State::Encoding;
        return;
    }
    const bool made =
        EncodePng(pixels.file + kBitmapHeadersBytes, pixels.width, pixels.height, &png.bytes);
    png.state = made ? ServedPng::State::Made : ServedPng::State::Failed;
}

void PngMaker::Poll(std::vector<struct pollfd>* polled) const
{
    for (const std::unique_ptr<Encoding>& encoding : encodings_)
        polled->push_back({encoding->work.Done(), POLLIN, 0});
}

void PngMaker::Finish(const struct pollfd* polled, size_t count,
                      std::vector<std::shared_ptr<ServedImage>>* done)
{
    for (size_t i = 0; i < count; ++i) {
        if (!polled[i].revents)
            continue;
        // Matched by descriptor, since each erase shifts the positions of the encodings behind it.
        for (size_t at = 0; at < encodings_.size(); ++at) {
            if (encodings_[at]->work.Done() != polled[i].fd)
                continue;
            const std::unique_ptr<Encoding> finished = std::move(encodings_[at]);
            encodings_.erase(encodings_.begin() + static_cast<std::ptrdiff_t>(at));
            ServedPng& png = finished->source->png;
            const bool made = finished->work.Finish(&png.bytes);
            png.state = made ? ServedPng::State::Made : ServedPng::State::Failed;
            done->push_back(finished->source);
            break;
        }
    }
}

}  // namespace linux_platform
