// What the native tests of the Linux layer share: a private Xvfb, a known picture painted on
// its root window, the bytes a capture of it must give, and a scratch folder.
#pragma once

#include <stdint.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/win32.h"

namespace testing_x11 {

struct ServerOptions {
    int width = 64;
    int height = 48;
    int depth = 24;
    bool sharedMemory = true;  // false: the server is started without MIT-SHM
    std::string authFile;      // set: clients need the cookie in this Xauthority file
    int number = -1;           // set: this display number (a server on it again), else a free one
};

// An Xvfb of the test's own. Start() points DISPLAY at it; Stop() ends only this server.
class PrivateServer {
public:
    PrivateServer() = default;
    PrivateServer(const PrivateServer&) = delete;
    PrivateServer& operator=(const PrivateServer&) = delete;
    ~PrivateServer() { Stop(); }

    // False, with the reason in `why`, if the server did not come up.
    bool Start(const ServerOptions& options, std::string* why);
    void Stop();
    // Ends the server at once (SIGKILL) and reaps it, leaving DISPLAY pointing at nothing.
    void Kill();
    const std::string& Name() const { return name_; }
    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::string name_;
};

// The root window's pixel layout as the server's setup states it.
struct ServerFormat {
    int depth = 0;
    int bitsPerPixel = 0;
    bool msbFirst = false;
    uint32_t masks[3] = {};  // red, green, blue
    int width = 0;
    int height = 0;
};
bool ReadServerFormat(ServerFormat* format, std::string* why);

// A picture in which neighbouring pixels and the three channels all differ, at the screen's
// own channel precision, painted over the whole root window with bits outside the channel
// masks set, which a capture must not pass on. Each `variant` is another such picture, for
// tests that need two captures to differ.
bool PaintPattern(const ServerFormat& format, std::string* why, int variant = 0);

// The three together, as most tests begin: `server` started with `options`, its format read
// into `format`, the pattern painted. False, with the reason in `why`, at the first failure.
bool StartPaintedServer(PrivateServer* server, const ServerOptions& options, ServerFormat* format,
                        std::string* why);

// A channel of `bits` bits widened to 8 by repeating its bits (abcde: abcdeabc), or cut to
// its top 8 bits when wider: how the pixel read must present every channel.
uint32_t ToEightBits(uint32_t value, int bits);

// The 32-bit pixel the pixel read must give for the pattern at (x, y), as 0x00RRGGBB.
uint32_t ExpectedPixel(const ServerFormat& format, int x, int y, int variant = 0);

// The pixel data of a bitmap file for the rectangle: bottom row first, blue, green, red and
// a zero byte, and all four zero where the rectangle leaves the screen.
std::vector<uint8_t> ExpectedPixels(const ServerFormat& format, int left, int top, int right,
                                    int bottom);

// The description the capture hands the pixel read: 32 bits a pixel, bottom row first.
BITMAPINFO PixelReadInfo(LONG width, LONG height);

std::vector<uint8_t> ReadFileBytes(const std::string& path);

// The bitmap file that a capture of `bitmap` writes, read through `dc`; empty when the pixel
// read fails.
std::vector<uint8_t> BitmapFileOf(HDC dc, HBITMAP bitmap, LONG width, LONG height);

// The inode of the memory file that holds `address` in this process's memory, from
// /proc/self/maps; 0 when no memory file does.
unsigned long MemoryFileAt(const void* address);

// A fresh folder, removed with everything in it at the end. For a test whose programs run as
// an unprivileged user, `Everyone` makes it in /tmp (not TMPDIR) and lets every user in.
class ScratchFolder {
public:
    enum class Reach { Owner, Everyone };
    explicit ScratchFolder(Reach reach = Reach::Owner);
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A path as the capture takes it, byte for byte: ASCII stays, every other byte becomes its
// stand-in U+DC80..U+DCFF, which the file layer turns back into that byte.
std::wstring Wide(const std::string& path);

// The descriptors process `process` holds, each with what the kernel names it
// ("socket:[inode]", a path, ...), read from /proc; this process's own descriptor of the folder,
// open while it is read, is left out.
std::vector<std::pair<int, std::string>> DescriptorTargets(pid_t process);

}  // namespace testing_x11
