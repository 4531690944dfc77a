// The two headers of an uncompressed 32-bit bitmap file, as the benchmark's own programs write
// them: the floors, the kept-segment grabber and the painter of the expected picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace bench {

constexpr size_t kBitmapHeaders = 14 + 40;

// `height` positive: the rows bottom up; negative: top down, as they come from the server.
inline void PutBitmapHeaders(uint8_t* at, uint32_t width, int32_t height)
{
    const auto put = [at](size_t offset, uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            at[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    };
    const uint32_t rows =
        static_cast<uint32_t>(height < 0 ? -static_cast<int64_t>(height) : height);
    std::memset(at, 0, kBitmapHeaders);
    at[0] = 'B';
    at[1] = 'M';
    put(2, static_cast<uint32_t>(kBitmapHeaders) + width * rows * 4, 4);
    put(10, static_cast<uint32_t>(kBitmapHeaders), 4);
    put(14, 40, 4);
    put(18, width, 4);
    put(22, static_cast<uint32_t>(height), 4);
    put(26, 1, 2);
    put(28, 32, 2);
}

}  // namespace bench
