/*
 * Runs a private Xvfb for a test, paints its root window with a computed pattern and works out the
 * pixels a capture of it must give. Starting the server puts its name in DISPLAY, which the later
 * connections go by, so it comes before reading the format, and the format comes before painting.
 * Painting and expectation share one pattern function, so no picture is stored: both derive a
 * pixel from its position, channel and variant. The rest serves the checks around a capture:
 * bitmap files, memory mappings, open descriptors and temporary folders.
 */
#include "tests/support/test_display.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace testing_x11 {

bool PrivateServer::Start(const ServerOptions& options, std::string* why)
{
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        *why = "pipe failed";
        return false;
    }
    // Only the write end goes to the server, which writes its display number there.
    const int writeEnd = fcntl(pipeFds[1], F_DUPFD, 10);
    // The duplicate has no close-on-exec flag, so it alone of the pipe survives execv. Numbered 10
    // or higher, it also stays clear of descriptors 1 and 2, which the child overwrites.
    close(pipeFds[1]);

    const std::string fd = std::to_string(writeEnd);
    const std::string screen = std::to_string(options.width) + "x" +
                               std::to_string(options.height) + "x" + std::to_string(options.depth);
    std::vector<std::string> args = {"Xvfb", "-displayfd", fd,  "-noreset", "-nolisten",
                                     "tcp",  "-screen",    "0", screen};
    if (options.number >= 0)
        args.insert(args.begin() + 1, ":" + std::to_string(options.number));
    if (!options.authFile.empty()) {
        args.push_back("-auth");
        args.push_back(options.authFile);
    }
    if (!options.sharedMemory) {
        args.push_back("-extension");
        args.push_back("MIT-SHM");
    }
    std::vector<char*> argv;
    // The pointers lead into the strings of `args`, which must not change or go away from here
    // until execv.
    for (std::string& arg : args)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);

    // Found before the fork, so that the child only makes system calls.
    std::string program;
    // Takes one folder a round: "/a:/b" gives "/a/Xvfb" and leaves "/b", and the last one, without
    // a colon, leaves nothing and ends the loop.
    for (std::string dirs = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"; !dirs.empty();) {
        const size_t colon = dirs.find(':');
        const std::string candidate = dirs.substr(0, colon) + "/Xvfb";
        dirs = colon == std::string::npos ? "" : dirs.substr(colon + 1);
        if (access(candidate.c_str(), X_OK) == 0) {
            program = candidate;
            break;
        }
    }
    const pid_t parent = getpid();
    const pid_t pid = program.empty() ? -1 : fork();
    if (pid == 0) {
        // The server goes with the test process, even one that crashed or was timed out.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A parent that died before prctl took effect sends no death signal any more; the changed
        // parent id shows it, and the child leaves by itself.
        if (getppid() != parent)
            _exit(127);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // With the parent's copy closed, a server that exits early ends the pipe, and the read below
    // fails at once instead of waiting out the timeout.
    close(writeEnd);
    if (pid < 0) {
        close(pipeFds[0]);
        *why = "Xvfb could not be started (is the xvfb package installed?)";
        return false;
    }
    pid_ = pid;

    std::string number;
    bool done = false;
    while (!done) {
        pollfd waiting = {pipeFds[0], POLLIN, 0};
        // The 20 seconds count for each byte, not for the whole number.
        if (poll(&waiting, 1, 20000) <= 0)
            break;
        char c;
        if (read(pipeFds[0], &c, 1) != 1)
            break;
        if (c == '\n')
            done = true;
        else
            number += c;
    }
    close(pipeFds[0]);
    // A number counts only once its newline has come: after a timeout or a closed pipe, digits
    // already read are dropped and the child is ended and reaped.
    if (!done || number.empty()) {
        Stop();
        *why = "Xvfb did not report a display (screen " + screen + ")";
        return false;
    }
    name_ = ":" + number;
    // Changes the environment of the whole test process: Connect() names no display and so reaches
    // this server, as do programs started later that inherit it.
    setenv("DISPLAY", name_.c_str(), 1);
    return true;
}

void PrivateServer::Stop()
{
    // Makes a second call harmless, and keeps -1 away from kill(), where it would mean every
    // process the caller may signal.
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

// Ends the server as a crash would, with no chance to clean up, and still reaps it, so that it is
// gone on return. DISPLAY keeps naming it.
void PrivateServer::Kill()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

namespace {

// Opens the display DISPLAY names and finds its default screen. `*screen` points into the
// connection's own setup data, so it is valid only until the caller disconnects.
xcb_connection_t* Connect(const xcb_screen_t** screen, std::string* why)
{
    int number = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &number);
    if (xcb_connection_has_error(connection)) {
        // xcb_connect returns an object even when it fails, and that has to be released too.
        xcb_disconnect(connection);
        *why = "cannot connect to the test's own display";
        return nullptr;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < number && it.rem; ++i)
        xcb_screen_next(&it);
    *screen = it.data;
    return connection;
}

// A channel's width from its mask: 0xF800 gives 5.
int Bits(uint32_t mask)
{
    return __builtin_popcount(mask);
}
// A channel's lowest bit: 0x07E0 gives 5. Zero is caught because __builtin_ctz is undefined for
// it.
int Shift(uint32_t mask)
{
    return mask ? __builtin_ctz(mask) : 0;
}

// A channel value in [0, 2^bits) that differs between neighbours in x and in y and between
// the channels.
uint32_t PatternChannel(int x, int y, int channel, int bits, int variant)
{
    // The unsigned product wraps on purpose, to scatter neighbouring inputs. For x = 1 and the
    // rest 0 it is 3724842645; shifted by 11 and xored with 1, its low 8 bits give 147, its low 5
    // bits 19.
    const uint32_t seed =
        static_cast<uint32_t>(x * 37 + y * 101 + channel * 59 + variant * 7919) * 2654435761u;
    return (seed >> 11 ^ static_cast<uint32_t>(x + 3 * y + channel)) & ((1u << bits) - 1);
}

}  // namespace

bool ReadServerFormat(ServerFormat* format, std::string* why)
{
    const xcb_screen_t* screen = nullptr;
    xcb_connection_t* connection = Connect(&screen, why);
    if (!connection)
        return false;
    const xcb_setup_t* setup = xcb_get_setup(connection);
    format->depth = screen->root_depth;
    format->width = screen->width_in_pixels;
    format->height = screen->height_in_pixels;
    format->msbFirst = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
    // The size of a stored pixel can exceed the depth (24 bits are commonly kept in 32), so it is
    // looked up in the server's list.
    for (xcb_format_iterator_t f = xcb_setup_pixmap_formats_iterator(setup); f.rem;
         xcb_format_next(&f))
        if (f.data->depth == screen->root_depth)
            format->bitsPerPixel = f.data->bits_per_pixel;
    // The root window names its visual only by id; the masks are found by searching the visuals of
    // each depth.
    for (xcb_depth_iterator_t d = xcb_screen_allowed_depths_iterator(screen); d.rem;
         xcb_depth_next(&d))
        for (xcb_visualtype_iterator_t v = xcb_depth_visuals_iterator(d.data); v.rem;
             xcb_visualtype_next(&v))
            if (v.data->visual_id == screen->root_visual) {
                format->masks[0] = v.data->red_mask;
                format->masks[1] = v.data->green_mask;
                format->masks[2] = v.data->blue_mask;
            }
    xcb_disconnect(connection);
    if (format->bitsPerPixel % 8 != 0 || !format->masks[0]) {
        *why = "the test display has no true-colour root visual";
        return false;
    }
    return true;
}

bool PaintPattern(const ServerFormat& format, std::string* why, int variant)
{
    const xcb_screen_t* screen = nullptr;
    xcb_connection_t* connection = Connect(&screen, why);
    if (!connection)
        return false;
    const size_t pixelBytes = static_cast<size_t>(format.bitsPerPixel) / 8;
    // Rows are padded to a multiple of four bytes: 5 pixels of 2 bytes take 10, rounded up to 12.
    const size_t rowBytes = (format.width * pixelBytes + 3) / 4 * 4;
    const uint32_t used = format.masks[0] | format.masks[1] | format.masks[2];
    // The server's limit counts units of four bytes; 64 bytes are kept free for the request's
    // header. An image over the limit would break the connection, hence the strips.
    const size_t limit = static_cast<size_t>(xcb_get_maximum_request_length(connection)) * 4 - 64;
    const int stripRows = std::max<int>(1, static_cast<int>(limit / rowBytes));

    const xcb_gcontext_t gc = xcb_generate_id(connection);
    xcb_create_gc(connection, gc, screen->root, 0, nullptr);
    std::vector<xcb_void_cookie_t> puts;
    std::vector<uint8_t> strip;
    for (int top = 0; top < format.height; top += stripRows) {
        const int rows = std::min(stripRows, format.height - top);
        strip.assign(rowBytes * rows, 0);
        for (int y = 0; y < rows; ++y) {
            for (int x = 0; x < format.width; ++x) {
                uint32_t value = 0;
                for (int c = 0; c < 3; ++c)
                    value |= PatternChannel(x, top + y, c, Bits(format.masks[c]), variant)
                             << Shift(format.masks[c]);
                value |= 0xA5A5A5A5u & ~used;  // noise where no channel is
                uint8_t* at = &strip[y * rowBytes + x * pixelBytes];
                // Writes the pixel in the server's byte order, whatever the host's: of 4 bytes,
                // the first is bits 24 to 31 for most significant first, otherwise bits 0 to 7.
                for (size_t i = 0; i < pixelBytes; ++i)
                    at[i] = static_cast<uint8_t>(value >>
                                                 (8 * (format.msbFirst ? pixelBytes - 1 - i : i)));
            }
        }
        puts.push_back(xcb_put_image_checked(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root,
                                             gc, static_cast<uint16_t>(format.width),
                                             static_cast<uint16_t>(rows), 0,
                                             static_cast<int16_t>(top), 0, screen->root_depth,
                                             static_cast<uint32_t>(strip.size()), strip.data()));
    }
    bool painted = true;
    // Checking waits for the server's answer, so the pattern is on the screen before this returns.
    // The loop goes on after an error, so that each one is freed.
    for (xcb_void_cookie_t cookie : puts) {
        xcb_generic_error_t* error = xcb_request_check(connection, cookie);
        painted = painted && !error;
        free(error);
    }
    xcb_free_gc(connection, gc);
    xcb_disconnect(connection);
    if (!painted)
        *why = "painting the test pattern failed";
    return painted;
}

// Each step needs the one before and is skipped when that fails. A failure after the start leaves
// the server running, for its owner to stop.
bool StartPaintedServer(PrivateServer* server, const ServerOptions& options, ServerFormat* format,
                        std::string* why)
{
    return server->Start(options, why) && ReadServerFormat(format, why) &&
           PaintPattern(*format, why);
}

// Widens a channel by repeating its bits, so that full stays full: 5 bits of 19 (10011) become
// 1001110011, whose top 8 bits are 156. Wider channels lose their low bits: 1023 of 10 bits gives
// 255. `bits` must be at least 1, or the loop would not end.
uint32_t ToEightBits(uint32_t value, int bits)
{
    if (bits >= 8)
        return value >> (bits - 8);
    uint32_t out = 0;
    int filled = 0;
    while (filled < 8) {
        out = out << bits | value;
        filled += bits;
    }
    return out >> (filled - 8);
}

// Recomputes what PaintPattern drew, at the precision the server's masks keep, as 0x00RRGGBB. It
// holds only for the variant that was painted.
uint32_t ExpectedPixel(const ServerFormat& format, int x, int y, int variant)
{
    uint32_t rgb = 0;
    for (int c = 0; c < 3; ++c) {
        const int bits = Bits(format.masks[c]);
        rgb = rgb << 8 | ToEightBits(PatternChannel(x, y, c, bits, variant), bits);
    }
    return rgb;
}

// The rectangle may reach past the screen, where black is expected. Rows go from the bottom up and
// pixels as blue, green, red, 0, as in a 32-bit bitmap; right and bottom are exclusive.
std::vector<uint8_t> ExpectedPixels(const ServerFormat& format, int left, int top, int right,
                                    int bottom)
{
    std::vector<uint8_t> pixels;
    for (int y = bottom - 1; y >= top; --y) {
        for (int x = left; x < right; ++x) {
            const bool inside = x >= 0 && y >= 0 && x < format.width && y < format.height;
            const uint32_t rgb = inside ? ExpectedPixel(format, x, y) : 0;
            pixels.push_back(static_cast<uint8_t>(rgb));
            pixels.push_back(static_cast<uint8_t>(rgb >> 8));
            pixels.push_back(static_cast<uint8_t>(rgb >> 16));
            pixels.push_back(0);
        }
    }
    return pixels;
}

BITMAPINFO PixelReadInfo(LONG width, LONG height)
{
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    // A positive height asks for the bottom row first, the order ExpectedPixels uses.
    info.bmiHeader.biHeight = height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    return info;
}

std::vector<uint8_t> BitmapFileOf(HDC dc, HBITMAP bitmap, LONG width, LONG height)
{
    // The two headers take 14 and 40 bytes, so the pixels begin at 54. Rows of 32-bit pixels need
    // no padding.
    std::vector<uint8_t> file(54 + static_cast<size_t>(width) * height * 4);
    BITMAPINFO info = PixelReadInfo(width, height);
    if (GetDIBits(dc, bitmap, 0, static_cast<UINT>(height), file.data() + 54, &info,
                  DIB_RGB_COLORS) != height)
        return {};
    // Pairs of byte offset and value; header fields not listed stay zero. The one at 26 holds two
    // 16-bit fields: 1 plane and, in the upper half, 32 bits a pixel.
    const uint32_t fields[][2] = {{2, static_cast<uint32_t>(file.size())},
                                  {10, 54},
                                  {14, 40},
                                  {18, static_cast<uint32_t>(width)},
                                  {22, static_cast<uint32_t>(height)},
                                  {26, 1 | 32 << 16},
                                  {34, static_cast<uint32_t>(file.size() - 54)}};
    file[0] = 'B';
    file[1] = 'M';
    for (const auto& field : fields)
        memcpy(&file[field[0]], &field[1], 4);
    return file;
}

// The inode of the memfd mapped at `address`, by which two mappings of one file can be matched; 0
// when the address is unmapped or belongs to something else.
unsigned long MemoryFileAt(const void* address)
{
    std::ifstream maps("/proc/self/maps");
    const auto at = reinterpret_cast<uintptr_t>(address);
    for (std::string line; std::getline(maps, line);) {
        unsigned long start = 0, end = 0, inode = 0;
        if (sscanf(line.c_str(), "%lx-%lx %*s %*s %*s %lu", &start, &end, &inode) == 3 &&
            at >= start && at < end)
            return line.find("/memfd:") != std::string::npos ? inode : 0;
    }
    return 0;
}

std::vector<uint8_t> ReadFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
}

ScratchFolder::ScratchFolder(Reach reach)
{
    // TMPDIR may lie where another user cannot get, so it counts only for a folder meant for its
    // owner.
    const char* base = reach == Reach::Owner ? getenv("TMPDIR") : nullptr;
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/platform_linux.XXXXXX";
    if (mkdtemp(&pattern[0])) {
        path_ = pattern;
        // mkdtemp gives the folder to its owner alone (0700); others need to read and enter it.
        if (reach == Reach::Everyone)
            chmod(path_.c_str(), 0755);
    }
}

ScratchFolder::~ScratchFolder()
{
    if (path_.empty())
        return;
    // A desktop session's document portal leaves its file system mounted in the runtime folder
    // it was given when it is ended; taken off, the folder can go (and the machine keeps no
    // mount of each test).
    std::ifstream mounts("/proc/self/mounts");
    std::vector<std::string> inside;
    // Comparing with the slash included keeps "/tmp/a" from matching a mount under "/tmp/ab".
    for (std::string device, point, rest; mounts >> device >> point && std::getline(mounts, rest);)
        if (point.compare(0, path_.size() + 1, path_ + "/") == 0)
            inside.push_back(point);
    // Later mounts may lie inside earlier ones, so they come off in reverse; MNT_DETACH takes off
    // even one in use.
    for (auto point = inside.rbegin(); point != inside.rend(); ++point)
        umount2(point->c_str(), MNT_DETACH);
    // FTW_DEPTH visits a folder's contents before the folder, which could not be removed
    // otherwise. FTW_PHYS does not follow symbolic links, so what they point to outside stays.
    nftw(
        path_.c_str(),
        [](const char* path, const struct stat*, int, struct FTW*) {
            remove(path);  // on to the rest, whatever one entry does
            return 0;
        },
        16, FTW_DEPTH | FTW_PHYS);
}

std::vector<std::pair<int, std::string>> DescriptorTargets(pid_t process)
{
    std::vector<std::pair<int, std::string>> targets;
    const std::string folder = "/proc/" + std::to_string(process) + "/fd";
    DIR* descriptors = opendir(folder.c_str());
    if (!descriptors)
        return targets;
    // When the process looks at itself, the descriptor opendir just made is in the list too, and
    // is left out.
    const int reading = process == getpid() ? dirfd(descriptors) : -1;
    while (const dirent* entry = readdir(descriptors)) {
        const int number = atoi(entry->d_name);
        if (entry->d_name[0] == '.' || number == reading)
            continue;
        char target[4096] = {};
        const std::string link = folder + "/" + entry->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        // A descriptor whose link cannot be read, such as one closed meanwhile, is still listed,
        // with "?".
        targets.emplace_back(number, n > 0 ? std::string(target, static_cast<size_t>(n)) : "?");
    }
    closedir(descriptors);
    return targets;
}

// One wide character for each byte: ASCII as it is, others in 0xDC80 to 0xDCFF, so 0xC3 becomes
// 0xDCC3. No byte is lost, even where the path is not valid UTF-8.
std::wstring Wide(const std::string& path)
{
    std::wstring wide;
    for (unsigned char c : path)
        wide += c < 0x80 ? static_cast<wchar_t>(c) : static_cast<wchar_t>(0xDC00 + c);
    return wide;
}

}  // namespace testing_x11
