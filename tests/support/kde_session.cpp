/*
 * Brings up a KDE desktop for tests, each program under the user kUser and in a process group of
 * its own: the session bus, KWin with virtual outputs, the wallpaper, then the portal. Start waits
 * after each for a sign that it serves, such as a socket that accepts, a matching screenshot or a
 * line in a log. One pattern, ExpectedPixel, is drawn as the wallpaper, decides when the screen is
 * ready and gives the bytes to compare a capture with. Stop ends the programs in reverse order.
 */
#include "kde_session.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include "platform/linux/process/unique_descriptor.h"

namespace testing_kde {
namespace {

using testing_wayland::kUser;

// Generous: the tests run beside many others, some under the sanitizers.
constexpr int kStartLimitMs = 90000;
constexpr int kStopLimitMs = 20000;

// kwin_wayland carries a file capability (to raise its own limits), which a process whose
// bounding set lacks it, as in a container, cannot gain: its exec fails with EPERM. Run by the
// loader, it starts without; its path is then the loader's, so KWin is told to use its own
// platform plugin, which it otherwise chooses by its program's name.
constexpr const char* kLoader = "/lib64/ld-linux-x86-64.so.2";
constexpr const char* kKWin = "/usr/bin/kwin_wayland";
constexpr const char* kBus = "/usr/bin/dbus-daemon";
constexpr const char* kWallpaper = "/usr/bin/swaybg";
constexpr const char* kPortal = "/usr/libexec/xdg-desktop-portal";
constexpr const char* kKdePortal = "/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde";
// KDE's portal builds its screenshot dialog even for a screenshot without one, and fails
// without the QML modules it imports; this one is the last of them to come.
constexpr const char* kDialogModule =
    "/usr/lib/x86_64-linux-gnu/qt5/qml/org/kde/plasma/workspace/dialogs/qmldir";
// KWin makes this socket in XDG_RUNTIME_DIR and clients find it through WAYLAND_DISPLAY, so both
// must be given the same name.
constexpr const char* kSocketName = "wayland-kde";

long long NowMs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

void SleepMs(int ms)
{
    poll(nullptr, 0, ms);
}

// Empty when the file cannot be opened, which the waits in KdeSession::Start take as not there
// yet.
std::string ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

bool WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream file(path, std::ios::binary);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closed first, so that a failed flush shows in good(). The mode is then set outright, since
    // the umask could keep kUser from reading the file.
    file.close();
    return file.good() && chmod(path.c_str(), 0644) == 0;
}

bool MakeUsersFolder(const std::string& path, mode_t mode)
{
    return mkdir(path.c_str(), mode) == 0 && chown(path.c_str(), kUser, kUser) == 0;
}

// Connects rather than looks for the file, because a socket's file exists from bind on, before
// anything listens. The path must fit together with its final zero byte.
bool Connectable(const std::string& path)
{
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return false;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const linux_platform::UniqueDescriptor fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return fd.Valid() &&
           connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// The last part of a log, enough to tell why a program failed.
std::string Tail(const std::string& text)
{
    constexpr size_t kShown = 3000;
    return text.size() <= kShown ? text : "..." + text.substr(text.size() - kShown);
}

}  // namespace

// The source gives up its process number, so that only one object signals and reaps the process.
SessionProcess::SessionProcess(SessionProcess&& other) noexcept : pid_(other.pid_)
{
    other.pid_ = -1;
}

SessionProcess& SessionProcess::operator=(SessionProcess&& other) noexcept
{
    if (this != &other) {
        Stop();
        pid_ = other.pid_;
        other.pid_ = -1;
    }
    return *this;
}

// Runs argv[0], a path since execve does not search PATH, with `env` as its whole environment and
// its output in `log`. True means only that the fork worked: a failure in the child, such as a
// failed exec, shows later through Ended.
bool SessionProcess::Start(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env, const std::string& folder,
                           const std::string& log, std::string* why)
{
    Stop();
    // execve wants writable strings and null-ended arrays; they are made before the fork, so the
    // child need not allocate memory.
    std::vector<std::string> args = argv, environment = env;
    std::vector<char*> argPointers, envPointers;
    for (std::string& a : args)
        argPointers.push_back(&a[0]);
    for (std::string& e : environment)
        envPointers.push_back(&e[0]);
    argPointers.push_back(nullptr);
    envPointers.push_back(nullptr);
    // Opened before the change of user, so kUser needs no right to write in the log folder.
    linux_platform::UniqueDescriptor out(
        open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out.Valid()) {
        *why = "cannot write " + log;
        return false;
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // Set here and again in the parent: whichever runs first, the group exists before Stop
        // signals it.
        setpgid(0, 0);
        // The user goes last, as without root the process could no longer change its groups.
        if (setgroups(0, nullptr) != 0 || setresgid(kUser, kUser, kUser) != 0 ||
            setresuid(kUser, kUser, kUser) != 0)
            _exit(126);
        // It goes with the test process, however that ends; set after the change of user,
        // which clears it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Had the parent ended before prctl, no death signal would come; a changed parent shows
        // that case.
        if (getppid() != parent || chdir(folder.c_str()) != 0)
            _exit(126);
        const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        dup2(null, 0);
        // The copies dup2 makes are not close-on-exec, so these outlive the exec while `out`
        // itself closes.
        dup2(out.Get(), 1);
        dup2(out.Get(), 2);
        execve(argPointers[0], argPointers.data(), envPointers.data());
        _exit(127);
    }
    out.Reset();
    if (pid < 0) {
        *why = "cannot fork";
        return false;
    }
    setpgid(pid, pid);
    pid_ = pid;
    return true;
}

// WNOWAIT leaves the ended process unreaped, so its number is not reused and Stop can still signal
// its group. With nothing to report, waitid succeeds too and leaves si_pid 0, hence the second
// test. A process never started counts as ended.
bool SessionProcess::Ended()
{
    if (pid_ <= 0)
        return true;
    siginfo_t info = {};
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
}

void SessionProcess::Stop()
{
    if (pid_ <= 0)
        return;
    // The group keeps the program's number until it is reaped: what it started goes too.
    kill(-pid_, SIGTERM);
    // Waits for the program itself; whatever remains of its group then gets SIGKILL, even if the
    // program ended in time.
    for (const long long deadline = NowMs() + kStopLimitMs; !Ended() && NowMs() < deadline;)
        SleepMs(10);
    kill(-pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

std::string KdeSession::Missing()
{
    for (const char* needed : {kLoader, kKWin, kBus, kWallpaper, kPortal, kKdePortal}) {
        if (access(needed, X_OK) != 0)
            return std::string(needed) + " is not installed (scripts/packages/tests/kde.txt)";
    }
    if (access(kDialogModule, R_OK) != 0)
        return std::string(kDialogModule) + " is not installed (scripts/packages/tests/kde.txt)";
    if (geteuid() != 0)
        return "needs root, to run the compositor and the portal as another user";
    return "";
}

// `done` is tried before the process is looked at, so a condition met by a program that has since
// ended still counts. Watching the process turns its early end into an answer with the logs at
// once, instead of a wait of 90 seconds. Each call has that limit to itself.
bool KdeSession::WaitUntil(const std::string& what, const std::function<bool()>& done,
                           SessionProcess* watched, std::string* why)
{
    for (const long long deadline = NowMs() + kStartLimitMs; NowMs() < deadline;) {
        if (done())
            return true;
        if (watched->Ended()) {
            *why = "a program ended before " + what + ": " + Logs();
            return false;
        }
        SleepMs(50);
    }
    *why = "no " + what + " in time: " + Logs();
    return false;
}

// A false return leaves the programs already running for Stop to end.
bool KdeSession::Start(const Layout& layout, std::string* why)
{
    layout_ = layout;
    runtime_ = folder_ / "run";
    home_ = folder_ / "home";
    out_ = folder_ / "out";
    logs_ = folder_ / "logs";
    const std::string cursors = folder_ / "no-cursors";
    // The folders that kUser must write in are made over to it; the logs and the empty cursor
    // folder stay the test process's. A folder that exists already is a failure.
    if (folder_.Path().empty() || !MakeUsersFolder(runtime_, 0700) ||
        !MakeUsersFolder(home_, 0700) ||
        (layout.pictures && !MakeUsersFolder(PicturesFolder(), 0700)) ||
        !MakeUsersFolder(out_, 0755) || mkdir(logs_.c_str(), 0755) != 0 ||
        mkdir(cursors.c_str(), 0755) != 0) {
        *why = "cannot make the session's folders";
        return false;
    }
    // Each output's wallpaper is as large as its mode, so it is shown unscaled; KWin names its
    // virtual outputs Virtual-0, Virtual-1, ..., left to right.
    const int outputWidth = layout.width * layout.scale,
              outputHeight = layout.height * layout.scale;
    std::vector<std::string> wallpaperArguments = {kWallpaper};
    // With two outputs of width 800 at scale 2, each file is 1600 pixels wide and the second one
    // begins at column 1600 of the whole screen.
    for (int i = 0; i < layout.count; ++i) {
        std::vector<uint32_t> wallpaper;
        for (int y = 0; y < outputHeight; ++y)
            for (int x = 0; x < outputWidth; ++x)
                wallpaper.push_back(ExpectedPixel(i * outputWidth + x, y));
        const std::string file = folder_ / ("wallpaper" + std::to_string(i) + ".ppm");
        if (!WriteFile(file, testing_wayland::Ppm(wallpaper, outputWidth, outputHeight))) {
            *why = "cannot write a wallpaper";
            return false;
        }
        wallpaperArguments.insert(wallpaperArguments.end(), {"-o", "Virtual-" + std::to_string(i),
                                                             "-i", file, "-m", "center"});
    }
    std::vector<uint32_t> screen;
    for (int y = 0; y < Height(); ++y)
        for (int x = 0; x < Width(); ++x)
            screen.push_back(ExpectedPixel(x, y));

    busAddress_ = "unix:path=" + runtime_ + "/bus";
    const std::vector<std::string> base = {"XDG_RUNTIME_DIR=" + runtime_, "HOME=" + home_,
                                           "PATH=/usr/bin:/bin",
                                           "DBUS_SESSION_BUS_ADDRESS=" + busAddress_};
    // What the services the bus starts need, KDE's portal backend among them: the display,
    // and Qt's Wayland platform.
    std::vector<std::string> desktop = ClientEnvironment();
    desktop.insert(desktop.end(), {"XDG_CURRENT_DESKTOP=KDE", "XDG_SESSION_TYPE=wayland",
                                   "QT_QPA_PLATFORM=wayland"});
    if (!bus_.Start({kBus, "--session", "--nofork", "--address=" + busAddress_}, desktop, home_,
                    logs_ + "/bus.log", why) ||
        !WaitUntil(
            "session bus", [&] { return Connectable(runtime_ + "/bus"); }, &bus_, why))
        return false;

    // No cursor theme to be found: the portal asks for the pointer in its screenshot, and
    // KWin then draws none.
    std::vector<std::string> kwinEnvironment = base;
    kwinEnvironment.insert(kwinEnvironment.end(),
                           {"KWIN_FORCE_OWN_QPA=1", "XCURSOR_PATH=" + cursors, "XCURSOR_THEME=none",
                            // Lets the tests' own screenshot through: kwin_screenshot is
                            // no program KDE lists as allowed to take one.
                            "KWIN_SCREENSHOT_NO_PERMISSION_CHECKS=1"});
    std::vector<std::string> kwinArguments = {kLoader,
                                              kKWin,
                                              "--virtual",
                                              "--no-lockscreen",
                                              "--no-global-shortcuts",
                                              "--no-kactivities",
                                              "--socket",
                                              kSocketName};
    kwinArguments.insert(
        kwinArguments.end(),
        {"--width", std::to_string(layout.width), "--height", std::to_string(layout.height),
         "--scale", std::to_string(layout.scale), "--output-count", std::to_string(layout.count)});
    // KWin starts XWayland on a display number of its choosing, and tells it only to the
    // programs it starts: one of them writes it down.
    const std::string displayFile = out_ + "/display";
    // The file lies in a folder that kUser owns, as the shell writing it runs as that user.
    if (layout.xwayland)
        kwinArguments.insert(kwinArguments.end(),
                             {"--xwayland", "/bin/sh -c 'printenv DISPLAY > " + displayFile + "'"});
    if (!kwin_.Start(kwinArguments, kwinEnvironment, home_, logs_ + "/kwin.log", why) ||
        !WaitUntil(
            "Wayland socket",
            [&] { return Connectable(runtime_ + "/" + std::string(kSocketName)); }, &kwin_, why))
        return false;

    if (layout.xwayland) {
        if (!WaitUntil(
                "XWayland display",
                [&] {
                    const std::string name = ReadFile(displayFile);
                    // The shell creates the file before printenv fills it, so the final newline
                    // shows that the name is whole: ":1" and its newline are 3 bytes.
                    return name.size() > 2 && name.back() == '\n';
                },
                &kwin_, why))
            return false;
        xDisplay_ = ReadFile(displayFile);
        xDisplay_.pop_back();
    }

    if (!wallpaper_.Start(wallpaperArguments, ClientEnvironment(), home_, logs_ + "/wallpaper.log",
                          why))
        return false;
    // Until the wallpaper comes, KWin shows black; its own screenshot tells when it is there.
    std::string last;
    if (!WaitUntil(
            "wallpaper in KWin's screenshot",
            [&] {
                std::vector<uint32_t> shown;
                int shownWidth = 0, shownHeight = 0;
                // Size and pixels must all match, so a screen with one output still black keeps
                // the wait going.
                return KWinScreenshot(&shown, &shownWidth, &shownHeight, &last) &&
                       shownWidth == Width() && shownHeight == Height() && shown == screen;
            },
            &kwin_, why)) {
        *why += " (the last screenshot: " + last + ")";
        return false;
    }

    const std::string portalLog = logs_ + "/portal.log";
    if (!portal_.Start({kPortal, "-v"}, desktop, home_, portalLog, why) ||
        !WaitUntil(
            "portal",
            [&] {
                return ReadFile(portalLog).find("org.freedesktop.portal.Desktop acquired") !=
                       std::string::npos;
            },
            &portal_, why))
        return false;
    // Looked for only once the portal has its bus name: without this line by then, it is taken to
    // offer no screenshots.
    if (ReadFile(portalLog).find("providing portal org.freedesktop.portal.Screenshot") ==
        std::string::npos) {
        *why = "the portal offers no screenshot: " + Logs();
        return false;
    }
    return true;
}

// Clients go before the compositor and the bus they use. A second call does nothing, as
// SessionProcess::Stop returns at once without a process.
void KdeSession::Stop()
{
    portal_.Stop();
    wallpaper_.Stop();
    kwin_.Stop();
    bus_.Stop();
}

std::vector<std::string> KdeSession::ClientEnvironment() const
{
    return {"WAYLAND_DISPLAY=" + std::string(kSocketName), "XDG_RUNTIME_DIR=" + runtime_,
            "HOME=" + home_, "PATH=/usr/bin:/bin", "DBUS_SESSION_BUS_ADDRESS=" + busAddress_};
}

std::string KdeSession::SocketPath() const
{
    return runtime_ + "/" + kSocketName;
}

// The names must match the log files given in Start; a program not yet started has an empty
// section.
std::string KdeSession::Logs() const
{
    std::string text;
    for (const char* name : {"bus", "kwin", "wallpaper", "portal"})
        text += std::string("\n== ") + name + "\n" + Tail(ReadFile(logs_ + "/" + name + ".log"));
    return text;
}

// Takes a point of the whole screen to its output and the column there: with outputs 1600 pixels
// wide, x = 1700 is column 100 of output 1. Points outside the screen are 0.
uint32_t KdeSession::ExpectedPixel(int x, int y) const
{
    if (x < 0 || y < 0 || x >= Width() || y >= Height())
        return 0;
    const int outputWidth = layout_.width * layout_.scale;
    return testing_wayland::PatternPixel(x / outputWidth, x % outputWidth, y);
}

// Lays pixels out as a 32-bit bitmap does: bottom row first, each as blue, green, red and 0, so
// 0x112233 becomes 33 22 11 00. `right` and `bottom` are exclusive, and parts beyond the screen
// come out as zeros.
std::vector<uint8_t> KdeSession::ExpectedBitmap(int left, int top, int right, int bottom) const
{
    std::vector<uint8_t> pixels;
    for (int y = bottom - 1; y >= top; --y) {
        for (int x = left; x < right; ++x) {
            const uint32_t p = ExpectedPixel(x, y);
            pixels.insert(pixels.end(), {static_cast<uint8_t>(p), static_cast<uint8_t>(p >> 8),
                                         static_cast<uint8_t>(p >> 16), 0});
        }
    }
    return pixels;
}

// `*why` is set only on failure, so a caller that tries repeatedly keeps the latest cause.
bool KdeSession::KWinScreenshot(std::vector<uint32_t>* pixels, int* width, int* height,
                                std::string* why) const
{
    const testing_wayland::RunResult shot =
        testing_wayland::RunAsUser({KWIN_SCREENSHOT}, ClientEnvironment(), out_);
    if (shot.status != 0) {
        *why = "kwin_screenshot failed";
        return false;
    }
    if (!testing_wayland::ParsePpm(shot.output, pixels, width, height)) {
        *why = "kwin_screenshot's picture is not a PPM";
        return false;
    }
    return true;
}

// The capture goes through a file in the output folder, which is read and then removed; one that
// was never written gives an empty `file` and no pixels.
ProgramCapture CaptureWithProgram(const KdeSession& session, int left, int top, int right,
                                  int bottom, const std::vector<std::string>& env)
{
    ProgramCapture capture;
    static int serial = 0;
    // A number of its own for each call keeps a file left by one capture from passing for the
    // next.
    const std::string file = session.OutFolder() + "/shot" + std::to_string(++serial) + ".bmp";
    std::vector<std::string> environment = session.ClientEnvironment();
    environment.insert(environment.end(), env.begin(), env.end());
    const testing_wayland::RunResult run =
        testing_wayland::RunAsUser({CAPTURE_DEMO, file, std::to_string(left), std::to_string(top),
                                    std::to_string(right), std::to_string(bottom)},
                                   environment, session.OutFolder());
    capture.status = run.status;
    capture.printed = run.output;
    capture.file = ReadFile(file);
    // The 14-byte file header and the 40-byte info header come before the pixels; a file no longer
    // than these leaves `pixels` empty. The rest has the layout of ExpectedBitmap.
    if (capture.file.size() > 54)
        capture.pixels.assign(capture.file.begin() + 54, capture.file.end());
    remove(file.c_str());
    return capture;
}

}  // namespace testing_kde
