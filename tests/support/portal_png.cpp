/*
 * Makes PNG files for tests in two ways. Patterned pictures are built as raw pixels, encoded in
 * memory by libspng and then written out. Pictures that are small on disk but large once inflated
 * are put together by hand: deflate blocks made once for a 4 MiB piece are repeated, given a zlib
 * header and checksum, wrapped in chunks and written. No more than one piece of raw data is held
 * at a time. A false result can leave an incomplete file at the path.
 */
#include "portal_png.h"

#include <spng.h>
#include <stdio.h>
#include <stdlib.h>
#include <zlib.h>

#include <memory>
#include <vector>

#include "tests/support/test_compositor.h"

namespace testing_portal {

// With seed 3 the pixel at (0, 0) is 0x964AD2: red 150, green 330 cut to its low byte 74, blue
// 210.
uint32_t PortalPixel(int x, int y)
{
    return testing_wayland::PatternPixel(3, x, y);
}

bool WritePatternPng(const std::string& path, int width, int height, bool alpha, bool interlaced)
{
    std::vector<uint8_t> pixels;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const uint32_t rgb = PortalPixel(x, y);
            pixels.push_back(static_cast<uint8_t>(rgb >> 16));
            pixels.push_back(static_cast<uint8_t>(rgb >> 8));
            pixels.push_back(static_cast<uint8_t>(rgb));
            // Alpha grows by 17 a column and 5 a row and wraps at 256: (15, 0) gives 255, (15, 1)
            // gives 260, stored as 4.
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
    header.interlace_method = interlaced ? SPNG_INTERLACE_ADAM7 : SPNG_INTERLACE_NONE;
    // SPNG_FMT_PNG means the pixels are already laid out as the header says, so the 3 or 4 bytes
    // pushed for each pixel must agree with color_type. The encoder does the Adam7 reordering
    // itself.
    if (spng_set_option(encoder.get(), SPNG_ENCODE_TO_BUFFER, 1) != 0 ||
        spng_set_ihdr(encoder.get(), &header) != 0 ||
        spng_encode_image(encoder.get(), pixels.data(), pixels.size(), SPNG_FMT_PNG,
                          SPNG_ENCODE_FINALIZE) != 0)
        return false;
    size_t size = 0;
    int error = 0;
    // The caller owns the finished buffer and must release it with free.
    std::unique_ptr<void, decltype(&free)> png(spng_get_png_buffer(encoder.get(), &size, &error),
                                               free);
    if (!png || error != 0)
        return false;
    std::unique_ptr<FILE, decltype(&fclose)> file(fopen(path.c_str(), "wb"), fclose);
    // The deleter drops the result of fclose, so fflush is what brings a late write error, such as
    // a full disk, into the return value.
    return file && fwrite(png.get(), 1, size, file.get()) == size && fflush(file.get()) == 0;
}

namespace {

// PNG and the zlib trailer store numbers with the high byte first: 0x01020304 goes out as 01 02 03
// 04.
void Put32(std::vector<uint8_t>* out, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out->push_back(static_cast<uint8_t>(value >> shift));
}

// The length counts the data alone, while the CRC covers the four type letters and the data.
void PutChunk(std::vector<uint8_t>* out, const char* type, const std::vector<uint8_t>& data)
{
    Put32(out, static_cast<uint32_t>(data.size()));
    std::vector<uint8_t> typed(type, type + 4);
    typed.insert(typed.end(), data.begin(), data.end());
    out->insert(out->end(), typed.begin(), typed.end());
    Put32(out, static_cast<uint32_t>(crc32(0, typed.data(), static_cast<uInt>(typed.size()))));
}

// `count` bytes of `byte` as raw deflate blocks, none of them final, ending on a byte boundary.
std::vector<uint8_t> Deflated(size_t count, uint8_t byte)
{
    // Negative window bits ask for raw deflate without zlib's header and trailer, which Compressed
    // adds once around the whole stream. A fresh stream refers to nothing before its own first
    // byte, so its blocks can be repeated.
    z_stream stream = {};
    std::vector<uint8_t> out;
    if (deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return out;
    std::vector<uint8_t> bytes(count, byte), buffer(count / 256 + 4096);
    stream.next_in = bytes.data();
    stream.avail_in = static_cast<uInt>(count);
    // A full output buffer means the flush may have more to give, so the call is repeated until
    // some room is left over.
    do {
        stream.next_out = buffer.data();
        stream.avail_out = static_cast<uInt>(buffer.size());
        deflate(&stream, Z_SYNC_FLUSH);
        out.insert(out.end(), buffer.data(), buffer.data() + (buffer.size() - stream.avail_out));
    } while (stream.avail_out == 0);
    deflateEnd(&stream);
    return out;
}

// A zlib stream of `count` bytes of `byte`, as short as deflate allows. Blocks made for
// a piece stand for that piece wherever they go, so the stream is one piece's blocks repeated,
// then the rest's, then an empty final block.
std::vector<uint8_t> Compressed(uint64_t count, uint8_t byte)
{
    constexpr size_t kPiece = size_t{4} << 20;
    const std::vector<uint8_t> piece = Deflated(kPiece, byte);
    const std::vector<uint8_t> rest = Deflated(static_cast<size_t>(count % kPiece), byte);
    if (piece.empty())
        return {};
    std::vector<uint8_t> out = {0x78, 0xDA};
    for (uint64_t i = 0; i < count / kPiece; ++i)
        out.insert(out.end(), piece.begin(), piece.end());
    out.insert(out.end(), rest.begin(), rest.end());
    out.insert(out.end(), {0x03, 0x00});
    // Adler-32: after k bytes its low sum is 1 + k * byte, and its high sum adds those up.
    constexpr uint64_t kModulus = 65521;
    // For five bytes of 'a' (97) the low sum is 1 + 5 * 97 = 486 and the high sum 5 + 15 * 97 =
    // 1460. count * (count + 1) has to fit in 64 bits, so count must stay below 2^32.
    const uint64_t low = (1 + count % kModulus * byte) % kModulus;
    const uint64_t high = (count + count * (count + 1) / 2 % kModulus * byte) % kModulus;
    Put32(&out, static_cast<uint32_t>(high << 16 | low));
    return out;
}

// After the bit depth come colour type 6 (RGB with alpha) and zeros for compression, filter and no
// interlacing.
std::vector<uint8_t> Header(uint32_t width, uint32_t height, int bitDepth)
{
    std::vector<uint8_t> header;
    Put32(&header, width);
    Put32(&header, height);
    header.insert(header.end(), {static_cast<uint8_t>(bitDepth), 6, 0, 0, 0});
    return header;
}

bool WritePng(const std::string& path, const std::vector<uint8_t>& header,
              const std::vector<uint8_t>& text, const std::vector<uint8_t>& data)
{
    if (data.empty())
        return false;
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    PutChunk(&png, "IHDR", header);
    if (!text.empty())
        PutChunk(&png, "zTXt", text);
    PutChunk(&png, "IDAT", data);
    PutChunk(&png, "IEND", {});
    std::unique_ptr<FILE, decltype(&fclose)> file(fopen(path.c_str(), "wb"), fclose);
    return file && fwrite(png.data(), 1, png.size(), file.get()) == png.size() &&
           fflush(file.get()) == 0;
}

}  // namespace

// A 100 x 10 picture inflates to 10 * (1 + 400) = 4010 bytes at 8 bits and to 8010 at 16.
bool WriteBlackPng(const std::string& path, uint32_t width, uint32_t height, int bitDepth)
{
    // Every scanline is a filter byte of 0 and zero samples: the image data is zeros alone.
    const uint64_t size = uint64_t{height} * (1 + uint64_t{width} * 4 * (bitDepth / 8));
    return WritePng(path, Header(width, height, bitDepth), {}, Compressed(size, 0));
}

bool WriteLongCommentPng(const std::string& path, uint64_t letters)
{
    // The keyword ends with the first zero; the second names deflate as the compression method.
    std::vector<uint8_t> text = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0};
    const std::vector<uint8_t> comment = Compressed(letters, 'a');
    if (comment.empty())
        return false;
    text.insert(text.end(), comment.begin(), comment.end());
    // The single pixel needs five bytes, a filter byte and four samples.
    return WritePng(path, Header(1, 1, 8), text, Compressed(5, 0));
}

}  // namespace testing_portal
