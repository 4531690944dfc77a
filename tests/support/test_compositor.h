// What the Wayland tests share: a headless sway of the test's own, run as an unprivileged user
// with a private runtime folder, showing a known wallpaper on each output; programs run as that
// user against it; and the screen a capture of it must give.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/test_display.h"

namespace testing_wayland {

// The user the compositor and the capturing code run as (sway refuses to run as root).
constexpr uid_t kUser = 65534;

// A picture in which neighbouring pixels and the three channels all differ; `seed` tells the
// outputs apart. 0x00RRGGBB.
uint32_t PatternPixel(int seed, int x, int y);

// Whether a transform, as sway names it, turns the output a quarter either way.
bool Sideways(const std::string& transform);

struct OutputOptions {
    int width = 64;  // the mode
    int height = 48;
    int x = 0;  // the position in the compositor's layout
    int y = 0;
    std::string scale = "1";           // "1.5": a fractional one
    std::string transform = "normal";  // as sway names it: 90, flipped-270, ...
    int renderBitDepth = 8;            // 10: the compositor renders in 10 bits a channel
    // Where the output's top left pixel must land on the captured screen.
    int screenX = 0;
    int screenY = 0;
};

// A folder of the test's own in /tmp, removed with everything in it at the end, which the
// unprivileged user the compositor runs as can reach.
class ScratchFolder : public testing_x11::ScratchFolder {
public:
    ScratchFolder() : testing_x11::ScratchFolder(Reach::Everyone) {}
};

// A program's outcome: its exit status (-1 when it did not run or was killed) and what it
// printed on standard output.
struct RunResult {
    int status = -1;
    std::string output;
};

// Runs `argv` (an absolute program path first) as the user, in `folder`, with only `env` in
// its environment (sanitizer options are passed on). Bounded: a program still running after
// two minutes is killed.
RunResult RunAsUser(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::string& folder);

// Runs `body` in a child process as the user with only `env` in its environment; the
// child's exit status is `body`'s result (-1 when it crashed or hung).
int RunInChildAsUser(const std::function<int()>& body, const std::vector<std::string>& env);

class TestCompositor {
public:
    TestCompositor() = default;
    TestCompositor(const TestCompositor&) = delete;
    TestCompositor& operator=(const TestCompositor&) = delete;
    ~TestCompositor() { Stop(); }

    // Starts sway with `outputs` (the first is HEADLESS-1, the others are created after it)
    // and waits until every output shows its wallpaper. False, with the reason in `why`.
    bool Start(const std::vector<OutputOptions>& outputs, std::string* why);
    void Stop();

    // The environment a client of this compositor needs: WAYLAND_DISPLAY, XDG_RUNTIME_DIR,
    // HOME and PATH; no DISPLAY.
    std::vector<std::string> ClientEnvironment() const;
    // A folder the user can write to.
    const std::string& OutFolder() const { return out_; }
    const std::string& SocketPath() const { return socketPath_; }
    // sway's process.
    pid_t Pid() const { return pid_; }
    // Runs one sway command through swaymsg ("output HEADLESS-2 pos 0 48", "create_output");
    // false, with swaymsg's answer in `why`, when it fails.
    bool Command(const std::string& command, std::string* why) const;

    // The screen's size: the bounding box of the outputs as placed.
    int ScreenWidth() const;
    int ScreenHeight() const;
    // The pixel a capture must give at (x, y) of the screen, 0x00RRGGBB: the wallpaper's (or
    // at a fractional scale, grim's); black outside every output.
    uint32_t ExpectedPixel(int x, int y) const;
    // The pixel data of a bitmap file of the rectangle: bottom row first, blue, green, red, 0.
    std::vector<uint8_t> ExpectedBitmap(int left, int top, int right, int bottom) const;

    // grim's picture of output `index` at its scale (its own pixels as laid out), 0x00RRGGBB.
    bool Grim(size_t index, std::vector<uint32_t>* pixels, int* width, int* height,
              std::string* why) const;
    // The wl_shm format the compositor offers for a screencopy of output `index`; false, with
    // the reason in `why`, when it offers none.
    bool ScreencopyFormat(size_t index, uint32_t* format, std::string* why) const;
    // The output's wallpaper, as its pixels show it.
    std::vector<uint32_t> Wallpaper(size_t index, int* width, int* height) const;

private:
    bool WaitForSocket(std::string* why);
    bool WaitForWallpapers(std::string* why);

    ScratchFolder folder_;
    std::string runtime_;
    std::string out_;
    std::string socketPath_;
    std::string socketName_;
    std::string ipcSocket_;
    std::vector<OutputOptions> outputs_;
    std::vector<std::vector<uint32_t>> shown_;  // what each output shows, as laid out
    pid_t keeper_ = -1;                         // sway's parent, which ends it: see Start()
    int lifeline_ = -1;                         // closed: the keeper ends sway
    pid_t pid_ = -1;                            // sway's
};

// A stand-in compositor (the portal tests' stub, portal_stub.cpp) listening at the path
// `socket`, in a process that goes with the test's. Bare: no globals but wl_shm. Shrinking:
// one output of kShrinkingWidth x kShrinkingHeight offered for screencopy in XRGB8888, which
// cuts the buffer's memory file to nothing (ftruncate) before it says the frame is ready, and
// where that is refused fills the buffer with PatternPixel(0, x, y) instead.
class StubCompositor {
public:
    enum class Kind { Bare, Shrinking };
    static constexpr int kShrinkingWidth = 64;
    static constexpr int kShrinkingHeight = 48;

    StubCompositor() = default;
    StubCompositor(const StubCompositor&) = delete;
    StubCompositor& operator=(const StubCompositor&) = delete;
    ~StubCompositor();
    bool Start(const std::string& socket, Kind kind, std::string* why);

private:
    pid_t pid_ = -1;
};

// A capture of the rectangle through the capture program, run as the user: the result's name
// it printed, and the pixel data of the file it wrote (empty when it wrote none).
struct DemoCapture {
    int status = -1;
    std::string printed;
    std::vector<uint8_t> pixels;
};
DemoCapture CaptureWithDemo(const TestCompositor& compositor, int left, int top, int right,
                            int bottom);
// The same without a rectangle: the whole screen.
DemoCapture CaptureWithDemo(const TestCompositor& compositor);

// A binary PPM (P6, 255) of 0x00RRGGBB pixels, and the pixels of one (false when it is not).
std::string Ppm(const std::vector<uint32_t>& pixels, int width, int height);
bool ParsePpm(const std::string& bytes, std::vector<uint32_t>* pixels, int* width, int* height);

// The first differing pixel of two bitmaps' pixel data of `width` pixels a row, bottom row
// first, described for a failure message; empty when they are equal.
std::string FirstDifference(const std::vector<uint8_t>& expected,
                            const std::vector<uint8_t>& actual, int width, int height);

}  // namespace testing_wayland
