/*
 * Turns bottom-up rows of blue, green, red and an unused byte into a complete PNG in memory.
 * EncodePng filters one row at a time and feeds it to a single zlib stream through Deflate, which
 * gathers the output in one growing buffer. The chunks are written only once that stream has
 * ended, because a chunk's length stands before its data.
 */
#include "platform/linux/owner/png_encoder.h"

#include <zlib.h>

#include <new>

namespace linux_platform {

namespace {

void Put32(std::vector<uint8_t>* out, uint32_t value)
{
    out->push_back(static_cast<uint8_t>(value >> 24));
    out->push_back(static_cast<uint8_t>(value >> 16));
    out->push_back(static_cast<uint8_t>(value >> 8));
    out->push_back(static_cast<uint8_t>(value));
}

// A chunk: length, type, data, and the CRC of type and data.
void PutChunk(std::vector<uint8_t>* out, const char type[4], const uint8_t* data, size_t size)
{
    Put32(out, static_cast<uint32_t>(size));
    // An index, not a pointer: the inserts below may move the vector's storage.
    const size_t typeAt = out->size();
    out->insert(out->end(), type, type + 4);
    out->insert(out->end(), data, data + size);
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32_z(crc, out->data() + typeAt, size + 4);
    Put32(out, static_cast<uint32_t>(crc));
}

// Deflates one block of input into `compressed`, growing it as the stream asks.
bool Deflate(z_stream* stream, const uint8_t* data, size_t size, int flush,
             std::vector<uint8_t>* compressed)
{
    // zlib's field is not const, but deflate only reads its input.
    stream->next_in = const_cast<Bytef*>(data);
    stream->avail_in = static_cast<uInt>(size);
    for (;;) {
        // total_out doubles as the write position, so all calls for one stream must pass the same
        // buffer. With 140000 of 196608 bytes used, 56608 are left, and the buffer grows by half
        // to 294912. Growing may move it, so next_out is set anew on each pass.
        if (compressed->size() - stream->total_out < 65536)
            compressed->resize(compressed->size() +
                               (compressed->size() / 2 > 65536 ? compressed->size() / 2 : 65536));
        stream->next_out = compressed->data() + stream->total_out;
        stream->avail_out = static_cast<uInt>(compressed->size() - stream->total_out);
        const int status = deflate(stream, flush);
        if (status == Z_STREAM_END)
            return true;
        // Z_BUF_ERROR only says that no progress was possible, as when the last pass used up input
        // and room together; the next check then ends the loop.
        if (status != Z_OK && status != Z_BUF_ERROR)
            return false;
        // Room left over means no output is pending. With Z_FINISH only Z_STREAM_END will do.
        if (stream->avail_in == 0 && stream->avail_out > 0 && flush == Z_NO_FLUSH)
            return true;
    }
}

}  // namespace

bool EncodePng(const uint8_t* pixels, uint32_t width, uint32_t height, std::vector<uint8_t>* png)
{
    if (width == 0 || height == 0)
        return false;
    try {
        const size_t stride = static_cast<size_t>(width) * 4;
        // Each row: the filter type, then red, green, blue. "Up" (2) stores the difference to
        // the row above, which costs nothing and shrinks the flat areas of a screen.
        std::vector<uint8_t> row(1 + static_cast<size_t>(width) * 3);
        // PNG takes the row above the first as zeros, so the top row is stored unchanged.
        std::vector<uint8_t> above(row.size(), 0);
        std::vector<uint8_t> filtered(row.size());
        std::vector<uint8_t> compressed;
        z_stream stream = {};
        if (deflateInit(&stream, Z_BEST_SPEED) != Z_OK)
            return false;
        bool ok = true;
        for (uint32_t y = 0; ok && y < height; ++y) {
            // With a height of 3, y = 0 reads row 2, the last one stored and the top of the
            // picture.
            const uint8_t* source = pixels + static_cast<size_t>(height - 1 - y) * stride;
            uint8_t* rgb = row.data() + 1;
            for (uint32_t x = 0; x < width; ++x, source += 4, rgb += 3) {
                rgb[0] = source[2];
                rgb[1] = source[1];
                rgb[2] = source[0];
            }
            filtered[0] = 2;
            // Differences wrap at 256: 10 below 250 is stored as 16, and a decoder gets 250 + 16 =
            // 266, which is 10 again.
            for (size_t i = 1; i < row.size(); ++i)
                filtered[i] = static_cast<uint8_t>(row[i] - above[i]);
            row.swap(above);
            ok = Deflate(&stream, filtered.data(), filtered.size(), Z_NO_FLUSH, &compressed);
        }
        ok = ok && Deflate(&stream, nullptr, 0, Z_FINISH, &compressed);
        // The buffer has spare room at its end, so its own size is not the stream's length.
        const size_t compressedSize = stream.total_out;
        deflateEnd(&stream);
        // The whole stream goes into one IDAT chunk, and PNG limits a chunk's length to 2^31 - 1.
        if (!ok || compressedSize > 0x7fffffffu)
            return false;

        static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
        png->clear();
        // The signature, IHDR (13 bytes of data and 12 around them), then the 12 bytes around
        // IDAT's data and the empty IEND.
        png->reserve(8 + 25 + compressedSize + 12 + 12);
        png->insert(png->end(), signature, signature + 8);
        uint8_t header[13];
        const uint32_t sides[2] = {width, height};
        for (int i = 0; i < 2; ++i) {
            header[i * 4 + 0] = static_cast<uint8_t>(sides[i] >> 24);
            header[i * 4 + 1] = static_cast<uint8_t>(sides[i] >> 16);
            header[i * 4 + 2] = static_cast<uint8_t>(sides[i] >> 8);
            header[i * 4 + 3] = static_cast<uint8_t>(sides[i]);
        }
        header[8] = 8;   // bits per sample
        header[9] = 2;   // colour type: RGB
        header[10] = 0;  // deflate
        header[11] = 0;  // adaptive filtering, one filter byte per row
        header[12] = 0;  // not interlaced
        PutChunk(png, "IHDR", header, sizeof header);
        PutChunk(png, "IDAT", compressed.data(), compressedSize);
        PutChunk(png, "IEND", nullptr, 0);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace linux_platform
