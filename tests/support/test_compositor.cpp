/*
 * Runs a private sway with headless outputs and works out what a capture of it should hold. Start
 * writes a pattern wallpaper for each output, forks a keeper process that owns sway, waits for the
 * sockets, adds the remaining outputs and polls grim until the wallpapers show. The pictures kept
 * from that feed ExpectedPixel and ExpectedBitmap, which therefore need a successful Start.
 * Clients of sway, such as grim and the capture demo, run in forked children under another user
 * and a time limit. A smaller stub compositor is started from its own executable.
 */
#include "test_compositor.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <wayland-client.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "wlr-screencopy-unstable-v1-client-protocol.h"

namespace testing_wayland {
namespace {

// Generous: the tests run beside many others, some under the sanitizers.
constexpr int kStartLimitMs = 90000;
// One budget for a program's whole run, reading its output and waiting for its end together.
constexpr int kProgramLimitMs = 120000;

// The monotonic clock keeps deadlines right when the system time is changed during a run.
long long NowMs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// Sleeps by polling no descriptors. A signal can end it early, which does no harm in the loops
// here, as they check their condition again.
void SleepMs(int ms)
{
    poll(nullptr, 0, ms);
}

// Builds the null-ended array that execve takes. The pointers lead into the given strings, so that
// vector must outlive the result and stay unchanged.
std::vector<char*> Pointers(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (std::string& s : strings)
        pointers.push_back(&s[0]);
    pointers.push_back(nullptr);
    return pointers;
}

// With the sanitizer options of the test run, which a sanitized program needs too.
std::vector<std::string> WithSanitizerOptions(std::vector<std::string> env)
{
    // Only variables that are set are passed on; the rest of the test's environment stays out.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = getenv(name))
            env.push_back(std::string(name) + "=" + value);
    }
    return env;
}

// In a child just forked from `parent`: becomes the user, or ends. It goes with the test
// process, even one that crashed or was timed out; the death signal is set after the change
// of user, which clears it.
void BecomeUser(pid_t parent)
{
    // The user is changed last, because dropping root takes away the right to change the groups.
    // Each call sets the real, effective and saved ids, so the child cannot switch back.
    if (setgroups(0, nullptr) != 0 || setresgid(kUser, kUser, kUser) != 0 ||
        setresuid(kUser, kUser, kUser) != 0)
        _exit(126);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent ended before the death signal was set, that signal would never come. The child
    // then has a different parent, and ends here.
    if (getppid() != parent)
        _exit(126);
}

// Waits for `pid` until `limitMs` has passed, then kills it. The exit status, -1 for a
// signal or a kill.
int WaitBounded(pid_t pid, int limitMs)
{
    const long long deadline = NowMs() + limitMs;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        // Anything but an interrupted call, such as a child that has already been reaped, cannot
        // get better by waiting.
        if (done < 0 && errno != EINTR)
            return -1;
        if (NowMs() >= deadline) {
            // The second, blocking wait collects the killed child, so no zombie is left.
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        SleepMs(10);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The mode is set explicitly so that the other user can read the file whatever the umask. Closing
// before the check brings errors from the last flush into good().
bool WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream file(path, std::ios::binary);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    file.close();
    return file.good() && chmod(path.c_str(), 0644) == 0;
}

// A file that is missing or unreadable gives an empty string, not an error.
std::string ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// A quarter turn swaps the sides: an 800 x 600 output with transform "90" shows a picture 600 wide
// and 800 high.
int ShownWidth(const OutputOptions& o)
{
    return Sideways(o.transform) ? o.height : o.width;
}
int ShownHeight(const OutputOptions& o)
{
    return Sideways(o.transform) ? o.width : o.height;
}

// Tries a real connection, since a socket file can exist before anyone listens on it or after its
// owner has gone. The length check leaves room for the ending zero.
bool Connectable(const std::string& path)
{
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return false;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool ok =
        fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

}  // namespace

// A binary PPM (P6, 255) of 0x00RRGGBB pixels.
std::string Ppm(const std::vector<uint32_t>& pixels, int width, int height)
{
    std::string out = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    for (uint32_t p : pixels) {
        out += static_cast<char>(p >> 16);
        out += static_cast<char>(p >> 8);
        out += static_cast<char>(p);
    }
    return out;
}

// Reads the header as text and the rest as bytes. It accepts only the plain form that Ppm writes,
// with a maximum of 255, and does not handle header comments.
bool ParsePpm(const std::string& bytes, std::vector<uint32_t>* pixels, int* width, int* height)
{
    std::istringstream in(bytes);
    std::string magic;
    int maxValue = 0;
    in >> magic >> *width >> *height >> maxValue;
    if (!in || magic != "P6" || maxValue != 255 || *width <= 0 || *height <= 0)
        return false;
    // Exactly one whitespace byte separates the header from the pixels; skipping more could eat a
    // pixel byte that looks like a space. For "P6\n2 1\n255\n" the pixels start at byte 11, and
    // the text must be at least 17 bytes long.
    in.get();
    const size_t start = static_cast<size_t>(in.tellg());
    const size_t count = static_cast<size_t>(*width) * static_cast<size_t>(*height);
    if (bytes.size() < start + count * 3)
        return false;
    pixels->resize(count);
    for (size_t i = 0; i < count; ++i) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(&bytes[start + 3 * i]);
        (*pixels)[i] = uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
    }
    return true;
}

// Matches by substring, so "flipped-90" and "flipped-270" count as well as the plain turns.
bool Sideways(const std::string& transform)
{
    return transform.find("90") != std::string::npos || transform.find("270") != std::string::npos;
}

// The steps differ by axis and by channel, so a shifted, mirrored or channel-swapped picture does
// not match. The mask keeps each channel in a byte. With seed 0, (1, 0) gives red 7, green 65 and
// blue 133, which is 0x074185.
uint32_t PatternPixel(int seed, int x, int y)
{
    const uint32_t r = static_cast<uint32_t>(x * 7 + y * 3 + seed * 50) & 0xFF;
    const uint32_t g = static_cast<uint32_t>(x * 5 + y * 11 + 60 + seed * 90) & 0xFF;
    const uint32_t b = static_cast<uint32_t>(x * 13 + y * 2 + 120 + seed * 30) & 0xFF;
    return r << 16 | g << 8 | b;
}

// Runs a program in the given folder with only the environment passed in, plus the sanitizer
// options. The result holds its standard output and its exit status; its error output is dropped.
RunResult RunAsUser(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::string& folder)
{
    RunResult result;
    // The copies and pointer arrays are made before the fork, so the child allocates nothing
    // between fork and execve.
    std::vector<std::string> args = argv;
    std::vector<std::string> environment = WithSanitizerOptions(env);
    std::vector<char*> argPointers = Pointers(args);
    std::vector<char*> envPointers = Pointers(environment);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return result;
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        BecomeUser(parent);
        // The copy made by dup2 does not inherit close-on-exec, so it survives execve while both
        // original pipe ends are closed there.
        dup2(out[1], 1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        if (chdir(folder.c_str()) != 0)
            _exit(126);
        // execve returns only on failure. Status 127 then tells a program that could not be
        // started from 126, a child that could not be set up.
        execve(args[0].c_str(), argPointers.data(), envPointers.data());
        _exit(127);
    }
    // Without this the parent would hold a writing end itself, and read would never report the end
    // of the output.
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        return result;
    }
    // Read until the program closes its end or the limit passes; then wait for it.
    const long long deadline = NowMs() + kProgramLimitMs;
    char buffer[4096];
    for (;;) {
        // The time left is worked out anew for each round, so a program that keeps printing cannot
        // stretch the limit.
        const long long left = deadline - NowMs();
        pollfd entry = {out[0], POLLIN, 0};
        if (left <= 0 || poll(&entry, 1, static_cast<int>(left)) <= 0)
            break;
        const ssize_t got = read(out[0], buffer, sizeof buffer);
        if (got <= 0)
            break;
        result.output.append(buffer, static_cast<size_t>(got));
    }
    close(out[0]);
    // The wait gets what is left of the same budget, but at least 1 ms, so a program that has just
    // closed its output is not judged by a zero or negative limit.
    result.status = WaitBounded(pid, static_cast<int>(std::max<long long>(deadline - NowMs(), 1)));
    return result;
}

// Runs the body in a forked copy of the test process, without execve, so it sees the test's memory
// but its changes are lost to the parent. Only the low 8 bits of the result come back: a body
// returning 256 reads as 0.
int RunInChildAsUser(const std::function<int()>& body, const std::vector<std::string>& env)
{
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        BecomeUser(parent);
        clearenv();
        for (const std::string& entry : WithSanitizerOptions(env)) {
            // Splits at the first equals sign, so a value may contain more of them, as in "A=b=c".
            const size_t equals = entry.find('=');
            setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
        }
        // _exit skips the exit handlers and stdio buffers inherited from the test process, which
        // would otherwise run or be printed twice.
        _exit(body());
    }
    if (pid < 0)
        return -1;
    return WaitBounded(pid, kProgramLimitMs);
}

// Must run with the right to change file owners and users. On failure part of the setup may be
// running already; keeper_ and lifeline_ are set as soon as the keeper exists, so Stop can end it.
bool TestCompositor::Start(const std::vector<OutputOptions>& outputs, std::string* why)
{
    // Stored first, because Wallpaper and the later checks read the outputs from the member.
    outputs_ = outputs;
    if (folder_.Path().empty() || outputs.empty()) {
        *why = "no scratch folder or no outputs";
        return false;
    }
    runtime_ = folder_ / "run";
    out_ = folder_ / "out";
    // The folders are made by this process and then given to the user that sway and its clients
    // run as, who must be able to create sockets and pictures in them.
    if (mkdir(runtime_.c_str(), 0700) != 0 || chown(runtime_.c_str(), kUser, kUser) != 0 ||
        mkdir(out_.c_str(), 0755) != 0 || chown(out_.c_str(), kUser, kUser) != 0) {
        *why = "cannot make the runtime folder";
        return false;
    }

    std::string config = "xwayland disable\n";
    for (size_t i = 0; i < outputs.size(); ++i) {
        const OutputOptions& o = outputs[i];
        int width = 0, height = 0;
        const std::vector<uint32_t> wallpaper = Wallpaper(i, &width, &height);
        const std::string file = folder_ / ("wallpaper" + std::to_string(i + 1) + ".ppm");
        if (!WriteFile(file, Ppm(wallpaper, width, height))) {
            *why = "cannot write " + file;
            return false;
        }
        // Outputs count from 1 in sway's names and from 0 here. "center" shows the wallpaper
        // without stretching it, which the pixel-for-pixel check needs.
        config += "output HEADLESS-" + std::to_string(i + 1) + " resolution " +
                  std::to_string(o.width) + "x" + std::to_string(o.height) + " position " +
                  std::to_string(o.x) + " " + std::to_string(o.y) + " scale " + o.scale +
                  " transform " + o.transform + " render_bit_depth " +
                  std::to_string(o.renderBitDepth) + " bg " + file + " center\n";
    }
    const std::string configFile = folder_ / "config";
    if (!WriteFile(configFile, config)) {
        *why = "cannot write the configuration";
        return false;
    }

    std::vector<std::string> args = {"/usr/bin/sway", "-c", configFile};
    // The headless backend and the pixman renderer need no screen, input device or graphics card.
    // PATH lets sway find swaybg, which draws the wallpapers.
    std::vector<std::string> env = WithSanitizerOptions(
        {"XDG_RUNTIME_DIR=" + runtime_, "HOME=" + folder_.Path(), "PATH=/usr/bin:/bin",
         "WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman"});
    std::vector<char*> argPointers = Pointers(args);
    std::vector<char*> envPointers = Pointers(env);
    const std::string log = folder_ / "sway.log";
    int lifeline[2];
    // Nothing is ever written to this pipe. The keeper waits for its end of file, which the kernel
    // delivers even when the test process crashes.
    if (pipe2(lifeline, O_CLOEXEC) != 0) {
        *why = "pipe failed";
        return false;
    }
    const pid_t keeper = fork();
    if (keeper == 0) {
        // The keeper, sway's parent, ends sway's group (sway and its swaybg) once the test
        // process closes the lifeline, by Stop() or by ending however it ends, or once sway
        // ends by itself. Nothing else of the test process is kept open here.
        const int watch = lifeline[0];
        // The two calls close every descriptor from 3 up except the reading end. The inherited
        // writing end has to go, or the keeper would hold its own lifeline open and never see it
        // close.
        close_range(3, static_cast<unsigned>(watch) - 1, 0);
        close_range(static_cast<unsigned>(watch) + 1, ~0u, 0);
        const int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const pid_t keeperPid = getpid();
        const pid_t sway = fork();
        if (sway == 0) {
            // Set here and again in the keeper, so the group exists before either of them goes on,
            // whichever runs first.
            setpgid(0, 0);
            BecomeUser(keeperPid);
            const int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
            if (logFd >= 0) {
                dup2(logFd, 1);
                dup2(logFd, 2);
            }
            execve(args[0].c_str(), argPointers.data(), envPointers.data());
            _exit(127);
        }
        if (sway < 0)
            _exit(1);
        setpgid(sway, sway);
        // Whether sway has ended, leaving it unreaped: its number stays its group's until then.
        const auto ended = [sway] {
            siginfo_t info = {};
            return waitid(P_PID, static_cast<id_t>(sway), &info, WEXITED | WNOHANG | WNOWAIT) ==
                       0 &&
                   info.si_pid == sway;
        };
        for (;;) {
            // A closed lifeline shows up as a hang-up, for which poll returns a positive count.
            // The 100 ms timeout is there to notice sway ending by itself.
            pollfd entry = {watch, POLLIN, 0};
            if (poll(&entry, 1, 100) > 0 || ended())
                break;
        }
        // The negative number addresses the whole group. Sway gets 20 seconds to shut down, and
        // then whatever is left of the group is killed.
        kill(-sway, SIGTERM);
        for (const long long deadline = NowMs() + 20000; !ended() && NowMs() < deadline;)
            SleepMs(10);
        kill(-sway, SIGKILL);
        // Reaped last, since this frees the number and a signal to the group after it could reach
        // an unrelated one.
        waitpid(sway, nullptr, 0);
        _exit(0);
    }
    close(lifeline[0]);
    if (keeper < 0) {
        close(lifeline[1]);
        *why = "cannot fork";
        return false;
    }
    // Recorded before the first step that can fail, so that a failed start can still be stopped.
    keeper_ = keeper;
    lifeline_ = lifeline[1];
    if (!WaitForSocket(why))
        return false;
    // The first output exists from sway's start, so only the others are created. They take the
    // next HEADLESS numbers and with them the settings already in the configuration.
    for (size_t i = 1; i < outputs.size(); ++i) {
        const RunResult created = RunAsUser({"/usr/bin/swaymsg", "-s", ipcSocket_, "create_output"},
                                            ClientEnvironment(), out_);
        if (created.status != 0) {
            *why = "swaymsg create_output failed: " + created.output;
            return false;
        }
    }
    return WaitForWallpapers(why);
}

// The command goes to swaymsg as one argument, with no shell in between, so it needs no shell
// quoting.
bool TestCompositor::Command(const std::string& command, std::string* why) const
{
    const RunResult ran =
        RunAsUser({"/usr/bin/swaymsg", "-s", ipcSocket_, command}, ClientEnvironment(), out_);
    if (ran.status != 0)
        *why = "swaymsg " + command + " failed: " + ran.output;
    return ran.status == 0;
}

// Polls the runtime folder until the Wayland and IPC sockets are both there and both accept
// connections, then fills socketPath_ and pid_. It gives up early if the keeper has ended.
bool TestCompositor::WaitForSocket(std::string* why)
{
    const long long deadline = NowMs() + kStartLimitMs;
    while (NowMs() < deadline) {
        if (waitpid(keeper_, nullptr, WNOHANG) == keeper_) {
            // This waitpid has already reaped the keeper, so Stop must not wait for or signal that
            // number again.
            keeper_ = -1;
            *why = "sway ended at start: " + ReadFile(folder_ / "sway.log");
            return false;
        }
        if (DIR* dir = opendir(runtime_.c_str())) {
            while (dirent* entry = readdir(dir)) {
                const std::string name = entry->d_name;
                // Names with a dot, such as "wayland-1.lock", are lock files beside the socket.
                if (name.rfind("wayland-", 0) == 0 && name.find('.') == std::string::npos)
                    socketName_ = name;
                if (name.rfind("sway-ipc.", 0) == 0)
                    ipcSocket_ = runtime_ + "/" + name;
            }
            closedir(dir);
        }
        if (!socketName_.empty() && !ipcSocket_.empty() &&
            Connectable(runtime_ + "/" + socketName_) && Connectable(ipcSocket_)) {
            socketPath_ = runtime_ + "/" + socketName_;
            // sway-ipc.UID.PID.sock
            const size_t end = ipcSocket_.rfind(".sock");
            // For "sway-ipc.1000.4321.sock" the search goes back from ".sock" to the dot before
            // 4321, and that number is sway's process id.
            const size_t start = ipcSocket_.rfind('.', end - 1) + 1;
            pid_ = static_cast<pid_t>(atoi(ipcSocket_.substr(start, end - start).c_str()));
            return true;
        }
        SleepMs(20);
    }
    *why = "sway's sockets did not appear: " + ReadFile(folder_ / "sway.log");
    return false;
}

// An output at a whole scale shows its wallpaper pixel for pixel. At a fractional scale the
// wallpaper program draws at the next whole scale and the compositor scales that down, so
// what the output shows is only known from grim. Before the wallpaper comes, the compositor
// shows a frame of one grey: the picture counts once it has more than one colour and the
// next picture is the same.
bool TestCompositor::WaitForWallpapers(std::string* why)
{
    // One deadline covers all outputs together, not each in turn.
    const long long deadline = NowMs() + kStartLimitMs;
    shown_.clear();
    for (size_t i = 0; i < outputs_.size(); ++i) {
        // The scale is text: "2" counts as whole, and anything with a dot, even "1.0", as
        // fractional.
        const bool exact = outputs_[i].scale.find('.') == std::string::npos;
        int width = 0, height = 0;
        const std::vector<uint32_t> wallpaper = Wallpaper(i, &width, &height);
        std::vector<uint32_t> previous;
        for (;;) {
            std::vector<uint32_t> shown;
            int shownWidth = 0, shownHeight = 0;
            const bool whole = Grim(i, &shown, &shownWidth, &shownHeight, why) &&
                               shownWidth == width && shownHeight == height;
            // Comparing with the previous picture alone would accept the grey frame, which is also
            // stable; any_of demands a second colour.
            const bool settled =
                exact ? shown == wallpaper
                      : shown == previous &&
                            std::any_of(shown.begin(), shown.end(),
                                        [&](uint32_t p) { return p != shown.front(); });
            if (whole && settled) {
                // Added in output order, so shown_ and outputs_ share their indexes, which
                // ExpectedPixel relies on.
                shown_.push_back(shown);
                break;
            }
            // A failed grim run or a picture of the wrong size clears the memory, so two good
            // pictures in a row are needed.
            previous = whole ? shown : std::vector<uint32_t>();
            if (NowMs() >= deadline) {
                *why = "output " + std::to_string(i + 1) + " never showed its wallpaper (" +
                       std::to_string(shownWidth) + "x" + std::to_string(shownHeight) +
                       " against " + std::to_string(width) + "x" + std::to_string(height) + ") " +
                       *why;
                return false;
            }
            SleepMs(50);
        }
    }
    return true;
}

// Closing the lifeline is the signal to the keeper. The 40 second limit leaves room for the 20
// seconds the keeper may give sway. The members are reset, so a second call does nothing.
void TestCompositor::Stop()
{
    if (lifeline_ >= 0)
        close(lifeline_);
    lifeline_ = -1;
    if (keeper_ > 0)
        WaitBounded(keeper_, 40000);
    keeper_ = -1;
    pid_ = -1;
}

std::vector<std::string> TestCompositor::ClientEnvironment() const
{
    return {"WAYLAND_DISPLAY=" + socketName_, "XDG_RUNTIME_DIR=" + runtime_,
            "HOME=" + folder_.Path(), "PATH=/usr/bin:/bin"};
}

// The right edge of the output that reaches furthest: 800 wide at 0 and 600 wide at 800 give 1400.
// Gaps between outputs count as part of the screen.
int TestCompositor::ScreenWidth() const
{
    int width = 0;
    for (const OutputOptions& o : outputs_)
        width = std::max(width, o.screenX + ShownWidth(o));
    return width;
}

int TestCompositor::ScreenHeight() const
{
    int height = 0;
    for (const OutputOptions& o : outputs_)
        height = std::max(height, o.screenY + ShownHeight(o));
    return height;
}

// Finds the first output that covers the point and reads its stored picture, row by row from the
// top. Points between outputs are black.
uint32_t TestCompositor::ExpectedPixel(int x, int y) const
{
    for (size_t i = 0; i < outputs_.size(); ++i) {
        const OutputOptions& o = outputs_[i];
        const int u = x - o.screenX, v = y - o.screenY;
        if (u >= 0 && v >= 0 && u < ShownWidth(o) && v < ShownHeight(o))
            return shown_[i][static_cast<size_t>(v) * ShownWidth(o) + u];
    }
    return 0;
}

// Gives the bytes of a 32-bit bitmap: rows from the bottom up, each pixel as blue, green, red and
// a zero. 0x00112233 becomes 33 22 11 00. The right and bottom edges are exclusive, and pixels
// beyond the screen are black.
std::vector<uint8_t> TestCompositor::ExpectedBitmap(int left, int top, int right, int bottom) const
{
    std::vector<uint8_t> pixels;
    for (int y = bottom - 1; y >= top; --y) {
        for (int x = left; x < right; ++x) {
            const uint32_t p = x < ScreenWidth() && y < ScreenHeight() ? ExpectedPixel(x, y) : 0;
            pixels.insert(pixels.end(), {static_cast<uint8_t>(p), static_cast<uint8_t>(p >> 8),
                                         static_cast<uint8_t>(p >> 16), 0});
        }
    }
    return pixels;
}

// The output's index is the seed, so outputs differ from each other and a mix-up of two of them is
// noticed.
std::vector<uint32_t> TestCompositor::Wallpaper(size_t index, int* width, int* height) const
{
    const OutputOptions& o = outputs_[index];
    *width = ShownWidth(o);
    *height = ShownHeight(o);
    std::vector<uint32_t> pixels;
    for (int y = 0; y < *height; ++y)
        for (int x = 0; x < *width; ++x)
            pixels.push_back(PatternPixel(static_cast<int>(index), x, y));
    return pixels;
}

// The final "-" makes grim write the picture to standard output, where RunAsUser collects it.
// Asking for the output's own scale keeps grim from resizing the picture.
bool TestCompositor::Grim(size_t index, std::vector<uint32_t>* pixels, int* width, int* height,
                          std::string* why) const
{
    const RunResult grim = RunAsUser({"/usr/bin/grim", "-t", "ppm", "-s", outputs_[index].scale,
                                      "-o", "HEADLESS-" + std::to_string(index + 1), "-"},
                                     ClientEnvironment(), out_);
    if (grim.status != 0) {
        *why = "grim failed";
        return false;
    }
    if (!ParsePpm(grim.output, pixels, width, height)) {
        *why = "grim's picture is not a PPM";
        return false;
    }
    return true;
}

namespace {

// What the format probe collects: the globals it needs, then the frame's shm buffer.
struct Probe {
    std::vector<wl_output*> outputs;
    zwlr_screencopy_manager_v1* manager = nullptr;
    bool offered = false;
    uint32_t format = 0;
};

// Binds each output and the screencopy manager at version 1, whatever the compositor offers, so
// that later versions' events never arrive.
void ProbeGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t)
{
    Probe* probe = static_cast<Probe*>(data);
    if (strcmp(interface, wl_output_interface.name) == 0)
        probe->outputs.push_back(
            static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, 1)));
    else if (strcmp(interface, zwlr_screencopy_manager_v1_interface.name) == 0)
        probe->manager = static_cast<zwlr_screencopy_manager_v1*>(
            wl_registry_bind(registry, name, &zwlr_screencopy_manager_v1_interface, 1));
}
// Needed although empty: libwayland calls straight through the listener table, and a null entry
// for an event that arrives would end the process.
void ProbeGlobalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kProbeRegistry = {ProbeGlobal, ProbeGlobalRemove};

void ProbeBuffer(void* data, zwlr_screencopy_frame_v1*, uint32_t format, uint32_t, uint32_t,
                 uint32_t)
{
    static_cast<Probe*>(data)->format = format;
    static_cast<Probe*>(data)->offered = true;
}
void ProbeFlags(void*, zwlr_screencopy_frame_v1*, uint32_t) {}
void ProbeReady(void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {}
void ProbeFailed(void*, zwlr_screencopy_frame_v1*) {}
// The three null entries belong to events from versions 2 and 3, which a version 1 frame does not
// receive.
const zwlr_screencopy_frame_v1_listener kProbeFrame = {
    ProbeBuffer, ProbeFlags, ProbeReady, ProbeFailed, nullptr, nullptr, nullptr};

}  // namespace

// Outputs come in the registry in the order they were made, HEADLESS-1 first.
bool TestCompositor::ScreencopyFormat(size_t index, uint32_t* format, std::string* why) const
{
    // An absolute path is used as it stands, so this connection, made from the test process
    // itself, needs no XDG_RUNTIME_DIR.
    wl_display* display = wl_display_connect(socketPath_.c_str());
    if (!display) {
        *why = "cannot connect to the compositor";
        return false;
    }
    Probe probe;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &kProbeRegistry, &probe);
    // When the round trip returns, the globals present at that time have been announced and bound.
    wl_display_roundtrip(display);
    zwlr_screencopy_frame_v1* frame = nullptr;
    if (probe.manager && index < probe.outputs.size()) {
        // Version 1: the buffer event comes at once, with nothing after it to handle.
        frame = zwlr_screencopy_manager_v1_capture_output(probe.manager, 0, probe.outputs[index]);
        zwlr_screencopy_frame_v1_add_listener(frame, &kProbeFrame, &probe);
        wl_display_roundtrip(display);
    }
    // The proxies are destroyed before the connection they belong to is closed. The paths with a
    // missing manager or output come through here as well.
    if (frame)
        zwlr_screencopy_frame_v1_destroy(frame);
    if (probe.manager)
        zwlr_screencopy_manager_v1_destroy(probe.manager);
    for (wl_output* output : probe.outputs)
        wl_output_destroy(output);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    if (!probe.offered) {
        *why = "no shared-memory buffer offered";
        return false;
    }
    *format = probe.format;
    return true;
}

namespace {

// Runs the capture program as a client of sway and reads back the bitmap it saved. If it saved
// nothing, pixels stays empty, and status and printed tell why.
DemoCapture RunDemo(const TestCompositor& compositor, const std::vector<std::string>& rectangle)
{
    DemoCapture capture;
    static int serial = 0;
    // The counter gives each capture its own file, so a leftover picture is never taken for a new
    // one.
    const std::string file = compositor.OutFolder() + "/shot" + std::to_string(++serial) + ".bmp";
    std::vector<std::string> args = {CAPTURE_DEMO, file};
    args.insert(args.end(), rectangle.begin(), rectangle.end());
    const RunResult run = RunAsUser(args, compositor.ClientEnvironment(), compositor.OutFolder());
    capture.status = run.status;
    capture.printed = run.output;
    const std::string bytes = ReadFile(file);
    // A bitmap starts with a 14-byte file header and a 40-byte information header; the pixels
    // follow from byte 54 on.
    if (bytes.size() > 54)
        capture.pixels.assign(bytes.begin() + 54, bytes.end());
    remove(file.c_str());
    return capture;
}

}  // namespace

// The stub runs until it is killed, so it gets no gentler signal first. The wait reaps it.
StubCompositor::~StubCompositor()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

// Returns true once the stub has printed "ready", which it does only when its socket is listening.
// On failure pid_ may still be set, and the destructor then ends the child.
bool StubCompositor::Start(const std::string& socket, Kind kind, std::string* why)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return false;
    const char* mode = kind == Kind::Shrinking ? "shrinking" : "bare";
    pid_ = fork();
    if (pid_ == 0) {
        // It goes with the test process, however that ends, and holds none of its output.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(out[1], 1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        execl(PORTAL_STUB, PORTAL_STUB, "compositor", socket.c_str(), mode, nullptr);
        _exit(127);
    }
    close(out[1]);
    // Room for the five letters and an ending zero, which strcmp needs. The newline after them
    // stays unread.
    char ready[6] = {};
    pollfd entry = {out[0], POLLIN, 0};
    const bool up =
        poll(&entry, 1, 30000) > 0 && read(out[0], ready, 5) == 5 && strcmp(ready, "ready") == 0;
    close(out[0]);
    if (!up)
        *why = "the stub compositor did not start";
    return up;
}

// The rectangle goes to the program as four decimal arguments in this order; the other overload
// passes none and leaves the area to the program.
DemoCapture CaptureWithDemo(const TestCompositor& compositor, int left, int top, int right,
                            int bottom)
{
    return RunDemo(compositor, {std::to_string(left), std::to_string(top), std::to_string(right),
                                std::to_string(bottom)});
}

DemoCapture CaptureWithDemo(const TestCompositor& compositor)
{
    return RunDemo(compositor, {});
}

// Both pictures hold four bytes a pixel with the bottom row first, as ExpectedBitmap makes them.
// An empty result means they are equal, the fourth byte included.
std::string FirstDifference(const std::vector<uint8_t>& expected,
                            const std::vector<uint8_t>& actual, int width, int height)
{
    if (expected.size() != actual.size())
        return "sizes differ: " + std::to_string(expected.size()) + " bytes expected, " +
               std::to_string(actual.size()) + " captured";
    for (size_t i = 0; i + 3 < expected.size(); i += 4) {
        if (memcmp(&expected[i], &actual[i], 4) != 0) {
            const size_t pixel = i / 4;
            const int x = static_cast<int>(pixel % static_cast<size_t>(width));
            // The buffer's first row is the bottom one: at height 10, row 0 is reported as y = 9.
            const int rowFromBottom = static_cast<int>(pixel / static_cast<size_t>(width));
            char text[160];
            snprintf(text, sizeof text,
                     "first difference at (%d, %d) from the top left: expected %02x%02x%02x, "
                     "captured %02x%02x%02x (RGB)",
                     x, height - 1 - rowFromBottom, expected[i + 2], expected[i + 1], expected[i],
                     actual[i + 2], actual[i + 1], actual[i]);
            return text;
        }
    }
    return "";
}

}  // namespace testing_wayland
