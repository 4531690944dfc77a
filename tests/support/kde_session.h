// What the KDE tests share: KWin without a screen (its virtual backend) as the unprivileged
// user, with a private runtime folder, home and session bus; a known wallpaper on its one
// output, drawn by the wallpaper program through KWin's layer shell; and on the bus the desktop
// portal with KDE's backend, which takes its screenshots from KWin.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/test_compositor.h"

namespace testing_kde {

// A program the session runs, in a process group of its own with what it starts; the group is
// ended and the program reaped once. Move-only.
class SessionProcess {
public:
    SessionProcess() = default;
    SessionProcess(SessionProcess&& other) noexcept;
    SessionProcess& operator=(SessionProcess&& other) noexcept;
    SessionProcess(const SessionProcess&) = delete;
    SessionProcess& operator=(const SessionProcess&) = delete;
    ~SessionProcess() { Stop(); }

    // Starts `argv` (an absolute path first) as the user with only `env`, in `folder`, its
    // output in `log`. False, with the reason in `why`.
    bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& folder, const std::string& log, std::string* why);
    // Whether it has ended (it is then reaped).
    bool Ended();
    void Stop();

private:
    pid_t pid_ = -1;
};

// KWin's outputs: `count` of them side by side, each of `width` x `height` in the layout at a
// whole `scale`, so `scale` times as many pixels each way; with XWayland or without; with the
// home's Pictures folder, or without it, as a user may have deleted it.
struct Layout {
    int width = 64;
    int height = 48;
    int scale = 1;
    int count = 1;
    bool xwayland = false;
    bool pictures = true;
};

class KdeSession {
public:
    KdeSession() = default;
    KdeSession(const KdeSession&) = delete;
    KdeSession& operator=(const KdeSession&) = delete;
    ~KdeSession() { Stop(); }

    // The programs the session needs, and root to run them as the user; empty when all is
    // there, else what is missing, for a skip.
    static std::string Missing();

    // Starts everything for the layout and waits until KWin's own screenshot is the
    // wallpapers and the portal serves. False, with the reason in `why`.
    bool Start(const Layout& layout, std::string* why);
    void Stop();

    // WAYLAND_DISPLAY, XDG_RUNTIME_DIR, HOME, PATH and DBUS_SESSION_BUS_ADDRESS; no DISPLAY.
    std::vector<std::string> ClientEnvironment() const;
    // XWayland's display name, as KWin gives it to the programs it starts; empty without.
    const std::string& XDisplay() const { return xDisplay_; }
    const std::string& Home() const { return home_; }
    // The path of KWin's Wayland socket.
    std::string SocketPath() const;
    // Where KDE's portal writes its screenshots: the home's Pictures, as no folder list names
    // another.
    std::string PicturesFolder() const { return home_ + "/Pictures"; }
    // A folder the user can write to.
    const std::string& OutFolder() const { return out_; }
    // The logs of every program of the session, for a failure message.
    std::string Logs() const;

    // The screen's size in pixels: the outputs' union.
    int Width() const { return layout_.width * layout_.scale * layout_.count; }
    int Height() const { return layout_.height * layout_.scale; }
    // The pixel at (x, y) of the screen, 0x00RRGGBB: its output's wallpaper (each output's
    // own pattern), black outside every output.
    uint32_t ExpectedPixel(int x, int y) const;
    // The pixel data of a bitmap file of the rectangle: bottom row first, blue, green, red, 0.
    std::vector<uint8_t> ExpectedBitmap(int left, int top, int right, int bottom) const;

    // KWin's own screenshot, 0x00RRGGBB.
    bool KWinScreenshot(std::vector<uint32_t>* pixels, int* width, int* height,
                        std::string* why) const;

private:
    bool WaitUntil(const std::string& what, const std::function<bool()>& done,
                   SessionProcess* watched, std::string* why);

    testing_wayland::ScratchFolder folder_;
    std::string runtime_, home_, out_, logs_, busAddress_, xDisplay_;
    Layout layout_;
    // Stopped in the reverse order.
    SessionProcess bus_, kwin_, wallpaper_, portal_;
};

// A capture of the rectangle through the capture program, run as the user with `env` added to
// the session's: its exit status, the result's name it printed, the file it wrote and its
// pixel data (empty when none).
struct ProgramCapture {
    int status = -1;
    std::string printed;
    std::string file;
    std::vector<uint8_t> pixels;
};
ProgramCapture CaptureWithProgram(const KdeSession& session, int left, int top, int right,
                                  int bottom, const std::vector<std::string>& env = {});

}  // namespace testing_kde
