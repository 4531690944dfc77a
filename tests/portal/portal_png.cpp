/*
 * Computes a test pattern and writes it as an 8-bit PNG, encoding wholly in memory first, so that
 * a failed encode leaves the target path untouched.
 */
#include "portal_png.h"

#include <spng.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <vector>

#include "tests/wayland/test_compositor.h"

namespace testing_portal {

uint32_t PortalPixel(int x, int y)
{
    return testing_wayland::PatternPixel(3, x, y);
}

bool WritePatternPng(const std::string& path, int width, int height, bool alpha)
{
    std::vector<uint8_t> pixels;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const uint32_t rgb = PortalPixel(x, y);
            pixels.push_back(static_cast<uint8_t>(rgb >> 16));
            pixels.push_back(static_cast<uint8_t>(rgb >> 8));
            pixels.push_back(static_cast<uint8_t>(rgb));
            // Varies per pixel and wraps at 256: x = 15, y = 1 gives 260, stored as 4. The colour
            // is not premultiplied by it.
            if (alpha)
                pixels.push_back(static_cast<uint8_t>(x * 17 + y * 5));
        }
    }
    std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> encoder(spng_ctx_new(SPNG_CTX_ENCODER),
                                                                spng_ctx_free);
    if (!encoder)
        return false;
    spng_ihdr header = {};
    header.width = static_cast<uint32_t>(width);
    header.height = static_cast<uint32_t>(height);
    header.bit_depth = 8;
    header.color_type = alpha ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA : SPNG_COLOR_TYPE_TRUECOLOR;
    // SPNG_FMT_PNG takes the samples in the header's own layout, so the buffer's size must match
    // it: 67 x 41 with alpha is 10988 bytes.
    if (spng_set_option(encoder.get(), SPNG_ENCODE_TO_BUFFER, 1) != 0 ||
        spng_set_ihdr(encoder.get(), &header) != 0 ||
        spng_encode_image(encoder.get(), pixels.data(), pixels.size(), SPNG_FMT_PNG,
                          SPNG_ENCODE_FINALIZE) != 0)
        return false;
    size_t size = 0;
    int error = 0;
    // The finished buffer passes to the caller, who releases it with free, apart from the encoder.
    std::unique_ptr<void, decltype(&free)> png(spng_get_png_buffer(encoder.get(), &size, &error),
                                               free);
    if (!png || error != 0)
        return false;
    std::unique_ptr<FILE, decltype(&fclose)> file(fopen(path.c_str(), "wb"), fclose);
    // Flushed here because the deleter drops fclose's result, which would hide a late write error.
    return file && fwrite(png.get(), 1, size, file.get()) == size && fflush(file.get()) == 0;
}

}  // namespace testing_portal
