// The clipboard owner's PNG: the hand-written container over zlib (png_encoder.cpp) against
// libspng and libpng at the same compression level, strategy and filter, on four screens of
// the given size (bench_paint's picture, the clipboard tests' pattern, one flat colour, a
// photo-like noisy one): the encode time, the output size, and that each decodes to the same
// pixels. With programs named after the rounds, also the start of each (posix_spawn and
// wait; the owner without arguments only prints its usage), alternated.
//
//   bench_png WIDTH HEIGHT [ROUNDS [PROGRAM...]]
#include <png.h>
#include <spawn.h>
#include <spng.h>
#include <sys/wait.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/pattern.h"
#include "platform/linux/owner/png_encoder.h"

// Times three PNG encoders on the same in-memory bitmaps and prints the medians as Markdown
// tables. For each picture a pixel function gives 0xRRGGBB values, Paint lays them out as a
// bottom-up bitmap, and the encoders, which share one signature, each turn that bitmap into a PNG
// in a vector of their own. After the timed rounds Same decodes each encoder's last output and
// compares it with the bitmap, so the check stays out of the times. Programs named after the round
// count are then run by Spawn, one at a time, and timed until they exit.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes its list by value, so sorting leaves the caller's order alone. The list must hold at least
// one time; for an even count the upper of the two middle values is returned, so four times give
// the third smallest.
double Median(std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// The clipboard tests' pattern (PatternBitmapFile in tests/support/, seed 5): bands of
// bytes that repeat along the rows.
uint32_t TestsPattern(uint32_t x, uint32_t y)
{
    const uint32_t blue = (x * 3 + y * 5 + 5) & 0xFF;
    const uint32_t green = ((x * 7) ^ (y * 11 + 15)) & 0xFF;
    // Blue and green repeat every 256 columns; the last term moves red on by 17 for each such
    // block. Pixel (0, 0) has red 35, green 15 and blue 5, which is 0x230F05.
    const uint32_t red = (x + y * 13 + 35 + (x >> 8) * 17) & 0xFF;
    return red << 16 | green << 8 | blue;
}

// A photograph's look: smooth gradients with a little sensor noise in every channel.
uint32_t Photo(uint32_t x, uint32_t y)
{
    uint32_t h = x * 0x27D4EB2Fu ^ y * 0x165667B1u;
    h ^= h >> 13;
    h *= 0x5BD1E995u;
    h ^= h >> 15;
    const auto channel = [](uint32_t base, uint32_t noise) {
        // The low four bits of the noise, less 8, shift the base by -8 to 7. The sum is signed so
        // that it can be clamped: base 3 with noise 0 gives -5 and becomes 0, where a byte would
        // wrap to 251.
        const int value = static_cast<int>(base & 0xFF) + static_cast<int>(noise & 0xF) - 8;
        return static_cast<uint32_t>(std::clamp(value, 0, 255));
    };
    // Each channel takes its noise from a different byte of the hash, so the three do not move
    // together. Blue's base stays within 128 to 191: at (640, 640) it is 128 + 100 % 64 = 164.
    return channel(x * 255 / 3840 + y / 32, h) << 16 | channel(y * 255 / 2160, h >> 8) << 8 |
           channel(128 + (x / 64) * (y / 64) % 64, h >> 16);
}

// Bottom row first, blue, green, red, unused: the bitmap file's pixels.
std::vector<uint8_t> Paint(uint32_t width, uint32_t height,
                           const std::function<uint32_t(uint32_t, uint32_t)>& pixel)
{
    // The cast comes first so that the whole product is computed in size_t, not in 32 bits.
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = pixels.data() + static_cast<size_t>(height - 1 - y) * width * 4;
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t value = pixel(x, y);
            // On a little-endian machine 0x00RRGGBB lies in memory as blue, green, red, zero,
            // which is the order the encoders and Same read.
            std::memcpy(row + x * 4, &value, 4);
        }
    }
    return pixels;
}

// Returning 0 tells libspng that the bytes were taken.
int Append(spng_ctx*, void* user, void* data, size_t size)
{
    auto* out = static_cast<std::vector<uint8_t>*>(user);
    const auto* bytes = static_cast<const uint8_t*>(data);
    out->insert(out->end(), bytes, bytes + size);
    return 0;
}

// Clears the vector first because Append only adds to it, and the caller passes the same one every
// round. After a failure it may hold part of a PNG.
bool EncodeSpng(const uint8_t* pixels, uint32_t width, uint32_t height, std::vector<uint8_t>* png)
{
    png->clear();
    spng_ctx* context = spng_ctx_new(SPNG_CTX_ENCODER);
    if (!context)
        return false;
    spng_ihdr header{};
    header.width = width;
    header.height = height;
    header.bit_depth = 8;
    header.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
    // The chain stops at the first call that fails. The null image with SPNG_ENCODE_PROGRESSIVE
    // only begins the encode; the rows follow one by one below, and SPNG_ENCODE_FINALIZE has the
    // end of the file written after the last one.
    bool ok = spng_set_png_stream(context, Append, png) == 0 &&
              spng_set_option(context, SPNG_IMG_COMPRESSION_LEVEL, Z_BEST_SPEED) == 0 &&
              spng_set_option(context, SPNG_IMG_COMPRESSION_STRATEGY, Z_DEFAULT_STRATEGY) == 0 &&
              spng_set_option(context, SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_UP) == 0 &&
              spng_set_ihdr(context, &header) == 0 &&
              spng_encode_image(context, nullptr, 0, SPNG_FMT_PNG,
                                SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE) == 0;
    const size_t stride = static_cast<size_t>(width) * 4;
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * 3);
    for (uint32_t y = 0; ok && y < height; ++y) {
        const uint8_t* source = pixels + static_cast<size_t>(height - 1 - y) * stride;
        for (uint32_t x = 0; x < width; ++x, source += 4) {
            rgb[x * 3 + 0] = source[2];
            rgb[x * 3 + 1] = source[1];
            rgb[x * 3 + 2] = source[0];
        }
        const int status = spng_encode_row(context, rgb.data(), rgb.size());
        // libspng answers SPNG_EOI to the last row, so there it means success; on an earlier row
        // it counts as a failure.
        ok = status == 0 || (status == SPNG_EOI && y + 1 == height);
    }
    spng_ctx_free(context);
    return ok;
}

void AppendLibpng(png_structp writer, png_bytep data, png_size_t size)
{
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(writer));
    out->insert(out->end(), data, data + size);
}

// There is nothing to flush into a vector, but the function must exist: given a null one, libpng
// would use its default, which treats the I/O pointer as a FILE.
void Flush(png_structp) {}

bool EncodeLibpng(const uint8_t* pixels, uint32_t width, uint32_t height, std::vector<uint8_t>* png)
{
    png->clear();
    png_structp writer = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = writer ? png_create_info_struct(writer) : nullptr;
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * 3);
    // An error inside libpng jumps back here and the encoder returns false. The row buffer is
    // built before this point, so a jump does not skip its destructor, and a null writer is caught
    // by the first test before its jump buffer is touched.
    if (!info || setjmp(png_jmpbuf(writer))) {
        png_destroy_write_struct(&writer, &info);
        return false;
    }
    png_set_write_fn(writer, png, AppendLibpng, Flush);
    png_set_compression_level(writer, Z_BEST_SPEED);
    png_set_compression_strategy(writer, Z_DEFAULT_STRATEGY);
    png_set_filter(writer, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
    png_set_IHDR(writer, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(writer, info);
    const size_t stride = static_cast<size_t>(width) * 4;
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* source = pixels + static_cast<size_t>(height - 1 - y) * stride;
        for (uint32_t x = 0; x < width; ++x, source += 4) {
            rgb[x * 3 + 0] = source[2];
            rgb[x * 3 + 1] = source[1];
            rgb[x * 3 + 2] = source[0];
        }
        png_write_row(writer, rgb.data());
    }
    png_write_end(writer, nullptr);
    png_destroy_write_struct(&writer, &info);
    return true;
}

// Whether `png` decodes to exactly the bitmap file's pixels.
bool Same(const std::vector<uint8_t>& png, const uint8_t* pixels, uint32_t width, uint32_t height)
{
    spng_ctx* context = spng_ctx_new(0);
    size_t size = 0;
    std::vector<uint8_t> rgb;
    // The size must match before the pixels are compared, since the loops below index the decoded
    // rows by the expected width and height.
    bool ok = context && spng_set_png_buffer(context, png.data(), png.size()) == 0 &&
              spng_decoded_image_size(context, SPNG_FMT_RGB8, &size) == 0 &&
              size == static_cast<size_t>(width) * height * 3;
    if (ok) {
        rgb.resize(size);
        ok = spng_decode_image(context, rgb.data(), size, SPNG_FMT_RGB8, 0) == 0;
    }
    spng_ctx_free(context);
    for (uint32_t y = 0; ok && y < height; ++y)
        for (uint32_t x = 0; ok && x < width; ++x) {
            const uint8_t* bgr = pixels + (static_cast<size_t>(height - 1 - y) * width + x) * 4;
            const uint8_t* got = rgb.data() + (static_cast<size_t>(y) * width + x) * 3;
            ok = got[0] == bgr[2] && got[1] == bgr[1] && got[2] == bgr[0];
        }
    return ok;
}

// The time runs from before the file actions are set up until the child has been reaped, so it
// covers the program's whole run; its exit status is not looked at. posix_spawn does not search
// PATH, so the program must be given as a path. If it cannot be started, the whole benchmark
// exits.
double Spawn(const char* program)
{
    const auto start = Clock::now();
    char* arguments[] = {const_cast<char*>(program), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 0, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 0, 0);
    pid_t child = 0;
    if (posix_spawn(&child, program, &actions, nullptr, arguments, environ) != 0) {
        std::perror(program);
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(child, &status, 0);
    return Seconds(start);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s WIDTH HEIGHT [ROUNDS [PROGRAM...]]\n", argv[0]);
        return 2;
    }
    const auto width = static_cast<uint32_t>(std::atoi(argv[1]));
    const auto height = static_cast<uint32_t>(std::atoi(argv[2]));
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 15;
    const struct {
        const char* name;
        std::function<uint32_t(uint32_t, uint32_t)> pixel;
    } screens[] = {
        {"bench_paint's picture", PatternPixel},
        {"the clipboard tests' pattern", TestsPattern},
        {"one flat colour", [](uint32_t, uint32_t) { return 0x3B6EA5u; }},
        {"photo-like, noisy", Photo},
    };
    using Encoder = bool (*)(const uint8_t*, uint32_t, uint32_t, std::vector<uint8_t>*);
    // The order must match the column titles printed below, as the results are printed by index.
    const Encoder encoders[] = {linux_platform::EncodePng, EncodeSpng, EncodeLibpng};
    constexpr size_t kEncoders = sizeof encoders / sizeof encoders[0];
    std::printf(
        "| %ux%u, %d rounds, ms (bytes) | hand-written | libspng | libpng | same pixels "
        "|\n| --- | --- | --- | --- | --- |\n",
        width, height, rounds);
    for (const auto& screen : screens) {
        const std::vector<uint8_t> pixels = Paint(width, height, screen.pixel);
        std::vector<uint8_t> outputs[kEncoders];
        std::vector<double> times[kEncoders];
        for (size_t e = 0; e < kEncoders; ++e)  // warm-up
            encoders[e](pixels.data(), width, height, &outputs[e]);
        for (int i = 0; i < rounds; ++i)
            for (size_t turn = 0; turn < kEncoders; ++turn) {
                // Each round starts with the next encoder, so that none always runs first or
                // always after the same state of the machine: round 0 runs 0, 1, 2 and round 1
                // runs 1, 2, 0.
                const size_t e = (turn + static_cast<size_t>(i)) % kEncoders;
                const auto start = Clock::now();
                if (!encoders[e](pixels.data(), width, height, &outputs[e]))
                    return 1;
                times[e].push_back(Seconds(start));
            }
        bool same = true;
        std::printf("| %s |", screen.name);
        for (size_t e = 0; e < kEncoders; ++e) {
            // Same stands before the && so that every output is checked, even after one has
            // differed.
            same = Same(outputs[e], pixels.data(), width, height) && same;
            std::printf(" %.2f (%zu) |", Median(times[e]) * 1e3, outputs[e].size());
        }
        std::printf(" %s |\n", same ? "yes" : "NO");
    }
    if (argc > 4) {
        std::vector<std::vector<double>> times(static_cast<size_t>(argc - 4));
        for (int p = 4; p < argc; ++p)
            Spawn(argv[p]);  // warm-up: the page cache
        // Starts are run ten times as often as the encodes: the default 15 rounds make 150.
        for (int i = 0; i < rounds * 10; ++i)
            for (int p = 4; p < argc; ++p) {
                // The same rotation over the argument indices, which begin at 4. With three
                // programs, argc is 7 and round 1 runs 5, 6, 4; taking 4 off again gives the slot
                // in the list of times.
                const int which = (p - 4 + i) % (argc - 4) + 4;
                times[static_cast<size_t>(which - 4)].push_back(Spawn(argv[which]));
            }
        std::printf("\n| start, %d rounds | median ms |\n| --- | --- |\n", rounds * 10);
        for (int p = 4; p < argc; ++p)
            std::printf("| %s | %.3f |\n", argv[p],
                        Median(times[static_cast<size_t>(p - 4)]) * 1e3);
    }
    return 0;
}
