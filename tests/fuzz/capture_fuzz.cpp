// The capture through the real Linux layer, with a rectangle and a file name from the fuzzer,
// of a private Xvfb with a known picture, into a scratch folder. Every call must return one
// of the twelve codes, refuse exactly the sizes a bitmap file cannot hold, and leave a file,
// under the name the path encodes to, with the headers and pixels its rectangle implies, or
// no file at all.
//
// Input: left, top, right and bottom as little-endian 32-bit numbers (missing bytes are
// zero), then the file name. A name byte below 0x80 is that character; one from 0x80 on
// takes the next two bytes with it for a code point up to U+10FFFF, lone surrogates
// included, as an interpreter string may hold them and the module hands them over.
#include <dirent.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "capture/capture_screenshot.h"
#include "tests/support/test_display.h"

namespace {

using testing_x11::ServerFormat;

// Sizes a bitmap file holds but that are larger than this are not captured: each would
// write its every byte and show nothing the smaller ones do not.
constexpr int64_t kMostPixels = int64_t{1} << 20;

// The longest name the fuzzer builds; past NAME_MAX bytes once encoded.
constexpr size_t kMostNameCharacters = 300;

// Made once, before the first input; the server is stopped and both folders are removed
// when the fuzzer exits.
struct Setting {
    testing_x11::PrivateServer server;
    ServerFormat format;
    testing_x11::ScratchFolder folder;
    testing_x11::ScratchFolder runtime;  // the clipboard's lock, apart from other processes'
};

Setting* setting = nullptr;

[[noreturn]] void Fail(const std::string& what)
{
    fprintf(stderr, "capture_fuzz: %s\n", what.c_str());
    abort();
}

uint32_t Le32(const uint8_t* at)
{
    return at[0] | at[1] << 8 | at[2] << 16 | uint32_t{at[3]} << 24;
}

// The width or height the capture takes: the 32-bit difference, wrapped as the routine does.
int32_t Difference(int32_t b, int32_t a)
{
    return static_cast<int32_t>(static_cast<uint32_t>(b) - static_cast<uint32_t>(a));
}

struct Name {
    std::wstring wide;  // as handed to the capture
    std::string bytes;  // the file name it must become
    bool valid = true;  // no surrogate other than the byte stand-ins
};

// A leading 'f' keeps the name from being "." or "..", and '/' becomes '_': whatever the
// input, the path is one entry inside the scratch folder. NUL ends no name early: it is left
// out.
Name DecodeName(const uint8_t* data, size_t size)
{
    Name name;
    name.wide = L"f";
    name.bytes = "f";
    for (size_t i = 0; i < size && name.wide.size() < kMostNameCharacters;) {
        uint32_t c = data[i++];
        if (c >= 0x80) {
            const uint32_t high = c & 0x1F;
            const uint32_t middle = i < size ? data[i++] : 0;
            const uint32_t low = i < size ? data[i++] : 0;
            c = (high << 16 | middle << 8 | low) % 0x110000;
        }
        if (c == 0)
            continue;
        if (c == '/')
            c = '_';
        name.wide.push_back(static_cast<wchar_t>(c));
        if (c >= 0xDC80 && c <= 0xDCFF) {
            name.bytes.push_back(static_cast<char>(c - 0xDC00));
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            name.valid = false;
        } else if (c < 0x80) {
            name.bytes.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            name.bytes.push_back(static_cast<char>(0xC0 | c >> 6));
            name.bytes.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            name.bytes.push_back(static_cast<char>(0xE0 | c >> 12));
            name.bytes.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
            name.bytes.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            name.bytes.push_back(static_cast<char>(0xF0 | c >> 18));
            name.bytes.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
            name.bytes.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
            name.bytes.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return name;
}

// The names in the scratch folder.
std::vector<std::string> Entries(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        Fail("the scratch folder is gone");
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(dir);
    return names;
}

// Each input starts from an empty folder.
void Remove(const std::string& folder, const std::vector<std::string>& names)
{
    for (const std::string& name : names)
        if (unlink((folder + "/" + name).c_str()) != 0)
            Fail("an entry of the scratch folder could not be removed: " + name);
}

// The bitmap the platform makes for a width and height, as Windows does: the shared
// one-pixel bitmap for an empty size, none for a negative one.
struct Made {
    int32_t width = 0, height = 0;  // as asked for
    bool made = false;
    int64_t columns = 0, rows = 0;  // of the bitmap made
    bool Substituted() const { return columns != width || rows != height; }
    // Whether the bitmap's pixels are copied from the screen: not the shared bitmap's.
    bool Copied() const { return width != 0 && height != 0; }
};

Made BitmapFor(int32_t width, int32_t height)
{
    Made made;
    made.width = width;
    made.height = height;
    const bool empty = width == 0 || height == 0;
    made.made = empty || (width > 0 && height > 0);
    made.columns = empty ? 1 : width;
    made.rows = empty ? 1 : height;
    return made;
}

// Headers and pixels of the file for the rectangle: the screen's pattern where the source
// lies on the screen, black elsewhere, bottom row first.
std::vector<uint8_t> ExpectedFile(const ServerFormat& format, int32_t left, int32_t top,
                                  const Made& made)
{
    const int64_t width = made.columns;
    const int64_t height = made.rows;
    const uint32_t pixelBytes = static_cast<uint32_t>(width * height * 4);
    std::vector<uint8_t> file(54 + size_t{pixelBytes}, 0);
    auto put16 = [&](size_t at, uint32_t value) {
        file[at] = static_cast<uint8_t>(value);
        file[at + 1] = static_cast<uint8_t>(value >> 8);
    };
    auto put32 = [&](size_t at, uint32_t value) {
        put16(at, value & 0xFFFF);
        put16(at + 2, value >> 16);
    };
    file[0] = 'B';
    file[1] = 'M';
    put32(2, 54 + pixelBytes);
    put32(10, 54);
    put32(14, 40);
    put32(18, static_cast<uint32_t>(width));
    put32(22, static_cast<uint32_t>(height));
    put16(26, 1);
    put16(28, 32);
    put32(34, pixelBytes);  // the pixel read fills the image size in
    uint8_t* at = file.data() + 54;
    for (int64_t row = height - 1; row >= 0; --row) {
        const int64_t y = int64_t{top} + row;
        for (int64_t column = 0; column < width; ++column, at += 4) {
            const int64_t x = int64_t{left} + column;
            if (!made.Copied() || x < 0 || y < 0 || x >= format.width || y >= format.height)
                continue;
            const uint32_t rgb =
                testing_x11::ExpectedPixel(format, static_cast<int>(x), static_cast<int>(y));
            at[0] = static_cast<uint8_t>(rgb);
            at[1] = static_cast<uint8_t>(rgb >> 8);
            at[2] = static_cast<uint8_t>(rgb >> 16);
        }
    }
    return file;
}

// What the capture must have done, given its result and what the folder holds after it.
void Check(CaptureScreenshotError result, int32_t left, int32_t top, int32_t right, int32_t bottom,
           bool fits, const Name& name, const std::vector<std::string>& entries)
{
    const std::string what = "rectangle (" + std::to_string(left) + ", " + std::to_string(top) +
                             ", " + std::to_string(right) + ", " + std::to_string(bottom) +
                             "), result " + std::to_string(result);
    if (result < NoError || result > SetClipboardDataError)
        Fail(what + ": not one of the twelve codes");
    if (!fits) {
        if (result != CreateCompatibleBitmapError || !entries.empty())
            Fail(what + ": a size no bitmap is made for was not refused at the bitmap");
        return;
    }
    const bool nameable = name.valid && name.bytes.size() <= NAME_MAX;
    if (result == CreateFileError) {
        if (nameable || !entries.empty())
            Fail(what + ": the file was refused, or left behind, for a name it could have had");
        return;
    }
    // Codes 9 to 11 come after the file is complete. A bitmap that is not the size asked
    // for never goes to the clipboard.
    if (result != NoError && result < OpenClipboardError)
        Fail(what + ": a step before the file failed on a working display");
    const Made made = BitmapFor(Difference(right, left), Difference(bottom, top));
    if (result == NoError && made.Substituted())
        Fail(what + ": a bitmap of another size than asked for was put on the clipboard");
    if (!nameable)
        Fail(what + ": a file was written under a name that cannot be encoded");
    if (entries.size() != 1 || entries[0] != name.bytes)
        Fail(what + ": the file is not in the folder under the encoded name");
    const std::vector<uint8_t> file =
        testing_x11::ReadFileBytes(setting->folder.Path() + "/" + entries[0]);
    if (file != ExpectedFile(setting->format, left, top, made))
        Fail(what + ": the file's headers or pixels are not those of the rectangle");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static Setting made;
    setting = &made;
    if (setting->folder.Path().empty() || setting->runtime.Path().empty())
        Fail("no scratch folder");
    // A clipboard lock that some other process holds for a display of the same number
    // would turn every capture into OpenClipboardError.
    setenv("XDG_RUNTIME_DIR", setting->runtime.Path().c_str(), 1);
    testing_x11::ServerOptions options;
    options.width = 64;
    options.height = 48;
    std::string why;
    if (!testing_x11::StartPaintedServer(&setting->server, options, &setting->format, &why))
        Fail(why);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint8_t coordinates[16] = {};
    if (size > 0)
        memcpy(coordinates, data, size < sizeof coordinates ? size : sizeof coordinates);
    const int32_t left = static_cast<int32_t>(Le32(coordinates));
    const int32_t top = static_cast<int32_t>(Le32(coordinates + 4));
    const int32_t right = static_cast<int32_t>(Le32(coordinates + 8));
    const int32_t bottom = static_cast<int32_t>(Le32(coordinates + 12));
    const Name name = size > sizeof coordinates
                          ? DecodeName(data + sizeof coordinates, size - sizeof coordinates)
                          : DecodeName(nullptr, 0);

    const Made made = BitmapFor(Difference(right, left), Difference(bottom, top));
    // 32-bit pixels and both headers within a signed 32-bit size, counted in pixels so that
    // the product stays within 64 bits.
    const int64_t pixels = made.columns * made.rows;
    const bool fits = made.made && pixels <= (int64_t{INT32_MAX} - 54) / 4;
    if (fits && pixels > kMostPixels)
        return 0;

    const std::string& folder = setting->folder.Path();
    const std::wstring path = testing_x11::Wide(folder + "/") + name.wide;
    const CaptureScreenshotError result = CaptureScreenshot(path.c_str(), left, top, right, bottom);
    const std::vector<std::string> entries = Entries(folder);
    Check(result, left, top, right, bottom, fits, name, entries);
    Remove(folder, entries);
    return 0;
}
