/*
 * Runs helper programs, X servers and clipboard owners for the tests, and makes and decodes the
 * pictures they compare. Programs start through one spawn helper: Run feeds and drains one to its
 * end, while Start returns a handle for ReadToEnd and WaitForExit, with Stop as the last call to
 * free what is left. Owners are found by their command lines in /proc and awaited by polling their
 * number, which a private display does both as it starts and as it goes. Bitmap files and PNGs are
 * both reduced to top-down RGB bytes, so that they can be compared directly. Time limits are in
 * milliseconds on the monotonic clock.
 */
#include "clipboard_test_support.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/linux/owner/clipboard_protocol.h"

extern char** environ;

namespace clipboard_test {

namespace {

// The result points into the strings of the argument, so those must outlive it and stay unchanged
// while it is used. The null pointer at the end is how exec finds the end of the list.
std::vector<char*> Pointers(const std::vector<std::string>& arguments)
{
    std::vector<char*> pointers;
    for (const std::string& argument : arguments)
        pointers.push_back(const_cast<char*>(argument.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// Starts a program with the given descriptors as its standard input and output (-1: the
// null device); standard error goes to the null device, so that tools do not clutter the
// test's output.
pid_t Spawn(const std::vector<std::string>& arguments, int input, int output, int extraTarget = -1,
            int extraSource = -1)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made on 0 and 1 stay open across exec although the pipe ends they come from are
    // marked close-on-exec, so the program holds each pipe by its standard descriptor alone.
    if (input >= 0)
        posix_spawn_file_actions_adddup2(&actions, input, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (output >= 0)
        posix_spawn_file_actions_adddup2(&actions, output, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (extraTarget >= 0)
        posix_spawn_file_actions_adddup2(&actions, extraSource, extraTarget);
    std::vector<char*> argv = Pointers(arguments);
    pid_t pid = -1;
    // A name without a slash is looked up in PATH. Failure comes back as the return value, and
    // callers see it as -1.
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Polls for the child's end. On true the child is reaped and status holds its exit code, or -1 if
// a signal ended it. At the deadline the child is killed and reaped as well, but the result is
// false and status is left as it was.
bool ReapWithin(pid_t pid, int timeoutMs, int* status)
{
    const int64_t deadline = Now() + timeoutMs;
    for (;;) {
        int raw = 0;
        const pid_t done = waitpid(pid, &raw, WNOHANG);
        if (done == pid) {
            if (status)
                *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
            return true;
        }
        // An error other than an interruption, such as the pid not being a child of ours, would
        // not go away by asking again.
        if (done < 0 && errno != EINTR)
            return false;
        if (Now() >= deadline) {
            kill(pid, SIGKILL);
            // Blocks only briefly, since SIGKILL cannot be caught, and leaves no zombie for
            // ZombieChildren to report.
            waitpid(pid, &raw, 0);
            return false;
        }
        usleep(2000);
    }
}

// A file that cannot be opened reads as an empty string; StatusOf relies on this for a process
// that has gone.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Writes the lowest byte first, as bitmap headers want it: 54 becomes 54, 0, 0, 0, and 1000
// becomes 232, 3, 0, 0.
void Put32(uint8_t* at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

// Monotonic, so that a change of the wall clock neither shortens nor stretches a deadline.
int64_t Now()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

PrivateDisplay::PrivateDisplay(int width, int height)
{
    testing_x11::ServerOptions options;
    options.width = width;
    options.height = height;
    std::string why;
    if (!server_.Start(options, &why))
        return;
    // An owner of an earlier server that had this number (another test's, run in parallel)
    // may not have noticed yet that its server has gone.
    AwaitOwnerCount(Name(), 0, 10000);
}

PrivateDisplay::~PrivateDisplay()
{
    if (!Started())
        return;
    // Copied while the server still runs, because the wait below needs it after the server has
    // stopped.
    const std::string name = Name();
    // The owners serving this display end when their server does.
    server_.Stop();
    AwaitOwnerCount(name, 0, 10000);  // so that the next server with this number starts clean
}

// Returns once the child is known to be up and idle, or with pid at -1 if it could not be brought
// up. The child says so with one byte through a pipe and then sleeps until it is killed.
ForkedChild::ForkedChild()
{
    int ready[2];
    if (pipe(ready) != 0)
        return;
    const pid_t parent = getpid();
    pid = fork();
    if (pid == 0) {
        // It keeps nothing of its own beyond what it inherited.
        close(ready[0]);
        // The death signal covers a parent that ends from now on. One that ended between the fork
        // and this call would send nothing, and the changed parent id gives that away.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
            _exit(1);
        const bool told = write(ready[1], "y", 1) == 1;
        close(ready[1]);
        while (told)
            pause();
        _exit(1);
    }
    // Must come before the reads: while the parent held a write end itself, the second read would
    // wait forever for the end of the pipe.
    close(ready[1]);
    // The byte, then the end once the child has closed its end too.
    char up = 0;
    // A child that failed before writing closes the pipe by exiting, so the first read returns 0
    // and the child is reaped here. After a failed fork pid is already -1 and nothing is read.
    if (pid > 0 && (read(ready[0], &up, 1) != 1 || read(ready[0], &up, 1) != 0)) {
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    close(ready[0]);
}

ForkedChild::~ForkedChild()
{
    // Also protects the kill below: a pid of -1 would signal every process we may signal, and 0
    // our whole process group.
    if (pid <= 0)
        return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Writes input and reads output in one poll loop, because a program may fill its output pipe
// before it has read all its input; writing everything first could leave both sides waiting.
// Finished is set only if the output reached its end and the program exited in time.
Outcome Run(const std::vector<std::string>& arguments, const std::string& input, int timeoutMs)
{
    Outcome outcome;
    int in[2];
    int out[2];
    // Without close-on-exec the program would inherit the write end of its own input and never see
    // that input end.
    if (pipe2(in, O_CLOEXEC) != 0)
        return outcome;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return outcome;
    }
    const pid_t pid = Spawn(arguments, in[0], out[1]);
    // The program has its own copies. If the parent kept out[1], reading the output would never
    // come to an end.
    close(in[0]);
    close(out[1]);
    if (pid < 0) {
        close(in[1]);
        close(out[0]);
        return outcome;
    }
    // A blocking write of more than the pipe has room for would stall here and leave the output
    // unread. Now it takes what fits, and the loop offers the rest later.
    fcntl(in[1], F_SETFL, O_NONBLOCK);
    size_t written = 0;
    int toChild = in[1];
    if (input.empty()) {
        close(toChild);
        toChild = -1;
    }
    const int64_t deadline = Now() + timeoutMs;
    bool ended = false;
    while (!ended && Now() < deadline) {
        struct pollfd ends[2] = {{out[0], POLLIN, 0}, {toChild, POLLOUT, 0}};
        // Once the input is closed only the output is polled. The wait is cut at 100 ms so that
        // the deadline is looked at even when nothing happens.
        if (poll(ends, toChild >= 0 ? 2 : 1, 100) < 0 && errno != EINTR)
            break;
        if (toChild >= 0 && (ends[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t n = write(toChild, input.data() + written, input.size() - written);
            if (n > 0)
                written += static_cast<size_t>(n);
            // Closing is what tells the program its input is complete. A failed write ends the
            // input too, and the output is still collected.
            if (n < 0 || written == input.size()) {
                close(toChild);
                toChild = -1;
            }
        }
        // A hang-up can come with bytes still in the pipe, so reading goes on until read returns
        // 0.
        if (ends[0].revents & (POLLIN | POLLHUP)) {
            char buffer[65536];
            const ssize_t n = read(out[0], buffer, sizeof buffer);
            if (n > 0)
                outcome.output.append(buffer, static_cast<size_t>(n));
            else if (n == 0)
                ended = true;
        }
    }
    if (toChild >= 0)
        close(toChild);
    close(out[0]);
    // The exit gets what remains of the same time limit, at least 1 ms: with 5000 ms allowed and
    // 1200 used, 3800 are left. If another process keeps the output open past the deadline,
    // finished is false even though the program itself may have exited.
    const int64_t left = deadline - Now();
    outcome.finished =
        ReapWithin(pid, left > 0 ? static_cast<int>(left) : 1, &outcome.status) && ended;
    return outcome;
}

// Input and standard error are the null device, and the output pipe is left for the caller to
// read. If the spawn fails, pid is -1 but output is still open, so Stop is needed then too.
Background Start(const std::vector<std::string>& arguments)
{
    Background process;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return process;
    process.pid = Spawn(arguments, -1, out[1]);
    close(out[1]);
    process.output = out[0];
    return process;
}

// True means every holder of the write end has closed it, not just that the program went quiet. A
// null output discards what is read; on a timeout, whatever came so far has already been appended.
bool ReadToEnd(Background* process, std::string* output, int timeoutMs)
{
    const int64_t deadline = Now() + timeoutMs;
    while (Now() < deadline) {
        struct pollfd readable = {process->output, POLLIN, 0};
        if (poll(&readable, 1, 100) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = read(process->output, buffer, sizeof buffer);
        if (n == 0)
            return true;
        if (n > 0 && output)
            output->append(buffer, static_cast<size_t>(n));
        if (n < 0 && errno != EINTR)
            return false;
    }
    return false;
}

bool WaitForExit(Background* process, int timeoutMs, int* status)
{
    if (process->pid <= 0)
        return false;
    const bool exited = ReapWithin(process->pid, timeoutMs, status);
    // Cleared after a timeout as well, since the process was killed and reaped by then. The number
    // may be given to another process, which a later Stop must not kill.
    process->pid = -1;
    return exited;
}

// Can be called repeatedly and after WaitForExit: each part is marked as gone with -1 and skipped
// the next time.
void Stop(Background* process)
{
    if (process->pid > 0) {
        kill(process->pid, SIGKILL);
        waitpid(process->pid, nullptr, 0);
        process->pid = -1;
    }
    if (process->output >= 0) {
        close(process->output);
        process->output = -1;
    }
}

namespace {

// A process's command line, empty when it is gone: one may end while it is read, and the read
// then fails.
std::string CommandLine(const char* pid)
{
    std::string line;
    const int fd = open(("/proc/" + std::string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return line;
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0)
        line.append(buffer, static_cast<size_t>(got));
    close(fd);
    return got < 0 ? std::string() : line;
}

}  // namespace

// Matches the file name of the program and the complete argument list. For program tool with
// arguments a and b, /bin/tool followed by a and b matches: the first zero byte is at 9 and the
// slash at 4, so the 4 characters from 5 are compared with tool. A further argument would make it
// differ.
std::vector<pid_t> ProcessesOf(const std::string& program,
                               const std::vector<std::string>& arguments)
{
    std::vector<pid_t> found;
    DIR* processes = opendir("/proc");
    if (!processes)
        return found;
    std::string wanted;
    // Added as a character, since a string literal holding only a zero byte would append nothing.
    // The kernel ends each argument this way.
    for (const std::string& argument : arguments)
        wanted += argument + '\0';
    while (const dirent* entry = readdir(processes)) {
        // Entries that are not processes, such as self or meminfo, give 0 and are skipped.
        const pid_t pid = atoi(entry->d_name);
        if (pid <= 0)
            continue;
        const std::string line = CommandLine(entry->d_name);
        const std::string::size_type first = line.find('\0');
        if (first == std::string::npos || line.compare(first + 1, std::string::npos, wanted) != 0)
            continue;
        // Searches backwards from the end of the program's name, so slashes in later arguments,
        // such as a socket path, do not count.
        const std::string::size_type slash = line.rfind('/', first);
        if (line.compare(slash == std::string::npos ? 0 : slash + 1,
                         first - (slash == std::string::npos ? 0 : slash + 1), program) == 0)
            found.push_back(pid);
    }
    closedir(processes);
    return found;
}

// The number must match exactly, so too many processes are waited out just like too few. It is
// checked before the deadline, hence at least once even with a timeout of 0.
bool AwaitProcessCount(const std::string& program, const std::vector<std::string>& arguments,
                       size_t count, int timeoutMs)
{
    const int64_t deadline = Now() + timeoutMs;
    for (;;) {
        if (ProcessesOf(program, arguments).size() == count)
            return true;
        if (Now() >= deadline)
            return false;
        usleep(10000);
    }
}

// The display must be spelled as on the owner's command line: :5 does not find an owner started
// for :5.0.
std::vector<pid_t> OwnerProcesses(const std::string& display)
{
    return ProcessesOf(linux_platform::kClipboardOwnerName, {linux_platform::kX11Desktop, display});
}

bool AwaitOwnerCount(const std::string& display, size_t count, int timeoutMs)
{
    return AwaitProcessCount(linux_platform::kClipboardOwnerName,
                             {linux_platform::kX11Desktop, display}, count, timeoutMs);
}

std::vector<pid_t> WaylandOwnerProcesses(const std::string& socketPath)
{
    return ProcessesOf(linux_platform::kClipboardOwnerName,
                       {linux_platform::kWaylandDesktop, socketPath});
}

bool AwaitWaylandOwnerCount(const std::string& socketPath, size_t count, int timeoutMs)
{
    return AwaitProcessCount(linux_platform::kClipboardOwnerName,
                             {linux_platform::kWaylandDesktop, socketPath}, count, timeoutMs);
}

namespace {

// State and parent from /proc/<pid>/stat; the name in parentheses may hold anything.
bool StatusOf(pid_t process, char* state, pid_t* parent)
{
    const std::string stat = ReadFile("/proc/" + std::to_string(process) + "/stat");
    // The last parenthesis ends the name, even in a case like 12 (a) b) S 1, where the first would
    // give b as the state.
    const std::string::size_type close = stat.rfind(')');
    if (close == std::string::npos)
        return false;
    int parentId = -1;
    if (sscanf(stat.c_str() + close + 1, " %c %d", state, &parentId) != 2)
        return false;
    *parent = parentId;
    return true;
}

}  // namespace

// Lists direct children of this process that have ended but were not waited for. It does not reap
// them, so a second call finds them again.
std::vector<pid_t> ZombieChildren()
{
    std::vector<pid_t> zombies;
    DIR* processes = opendir("/proc");
    if (!processes)
        return zombies;
    while (const dirent* entry = readdir(processes)) {
        const pid_t pid = atoi(entry->d_name);
        char state = 0;
        pid_t parent = -1;
        if (pid > 0 && StatusOf(pid, &state, &parent) && parent == getpid() && state == 'Z')
            zombies.push_back(pid);
    }
    closedir(processes);
    return zombies;
}

pid_t ParentOf(pid_t process)
{
    char state = 0;
    pid_t parent = -1;
    return StatusOf(process, &state, &parent) ? parent : -1;
}

// Builds a bitmap of 32 bits per pixel whose content depends on the seed. The headers take 14 + 40
// = 54 bytes and rows of 4-byte pixels need no padding, so 2 by 2 pixels make 54 + 16 = 70 bytes.
// Fields not set here stay 0, which for the compression field means none.
std::vector<uint8_t> PatternBitmapFile(uint32_t width, uint32_t height, uint32_t seed)
{
    const size_t size = 54 + static_cast<size_t>(width) * height * 4;
    std::vector<uint8_t> file(size, 0);
    file[0] = 'B';
    file[1] = 'M';
    Put32(&file[2], static_cast<uint32_t>(size));
    Put32(&file[10], 54);
    Put32(&file[14], 40);
    Put32(&file[18], width);
    Put32(&file[22], height);
    file[26] = 1;
    file[28] = 32;
    for (uint32_t row = 0; row < height; ++row) {
        const uint32_t y = height - 1 - row;  // stored bottom row first
        uint8_t* pixel = &file[54 + static_cast<size_t>(row) * width * 4];
        for (uint32_t x = 0; x < width; ++x, pixel += 4) {
            // Stored as blue, green, red, with the fourth byte left 0. For x 1, y 2 and seed 3
            // they are 3 + 10 + 3 = 16, 7 xor 31 = 24 and 1 + 26 + 21 = 48. The last term of red
            // sets apart columns 256 pixels from each other, which would otherwise be equal in all
            // three bytes.
            pixel[0] = static_cast<uint8_t>(x * 3 + y * 5 + seed);
            pixel[1] = static_cast<uint8_t>((x * 7) ^ (y * 11 + seed * 3));
            pixel[2] = static_cast<uint8_t>(x + y * 13 + seed * 7 + (x >> 8) * 17);
        }
    }
    return file;
}

// Expects the layout PatternBitmapFile writes: pixels from byte 54, 4 bytes each, bottom row
// first. None of this is checked.
std::vector<uint8_t> RgbOfBitmapFile(const std::vector<uint8_t>& file)
{
    const uint32_t width = file[18] | file[19] << 8 | file[20] << 16 | file[21] << 24;
    const uint32_t height = file[22] | file[23] << 8 | file[24] << 16 | file[25] << 24;
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* pixel = &file[54 + static_cast<size_t>(height - 1 - y) * width * 4];
        uint8_t* out = &rgb[static_cast<size_t>(y) * width * 3];
        for (uint32_t x = 0; x < width; ++x, pixel += 4, out += 3) {
            out[0] = pixel[2];
            out[1] = pixel[1];
            out[2] = pixel[0];
        }
    }
    return rgb;
}

// Lets Python's PIL decode the picture, so the check does not rest on our own PNG code. The script
// prints a line with mode and size, then the raw RGB bytes. Input that is not a PNG fails the
// script, and the result is false.
bool DecodePng(const std::string& png, std::string* mode, uint32_t* width, uint32_t* height,
               std::vector<uint8_t>* rgb)
{
    static const char script[] =
        "import sys, PIL.Image\n"
        "image = PIL.Image.open(sys.stdin.buffer)\n"
        "image.load()\n"
        "assert image.format == 'PNG'\n"
        "sys.stdout.buffer.write(b'%s %d %d\\n' % ((image.mode.encode(),) + image.size))\n"
        "sys.stdout.buffer.write(image.convert('RGB').tobytes())\n";
    const Outcome decoded = Run({"/usr/bin/python3", "-c", script}, png, 60000);
    if (!decoded.finished || decoded.status != 0)
        return false;
    // The first newline ends the text line; later ones may be pixel bytes of value 10.
    const std::string::size_type line = decoded.output.find('\n');
    if (line == std::string::npos)
        return false;
    char name[16] = {};
    if (sscanf(decoded.output.substr(0, line).c_str(), "%15s %u %u", name, width, height) != 3)
        return false;
    *mode = name;
    rgb->assign(decoded.output.begin() + static_cast<std::ptrdiff_t>(line) + 1,
                decoded.output.end());
    return true;
}

bool PaintRoot(int variant)
{
    testing_x11::ServerFormat format;
    std::string why;
    return testing_x11::ReadServerFormat(&format, &why) &&
           testing_x11::PaintPattern(format, &why, variant);
}

// Asks for the clipboard in one target format through xclip. The outcome has to be checked for
// finished and status before its output means anything.
Outcome ReadClipboard(const std::string& target, int timeoutMs)
{
    return Run({"xclip", "-o", "-selection", "clipboard", "-t", target}, "", timeoutMs);
}

linux_platform::ClipboardLock TakeDisplayLock(const char* display)
{
    char key[256];
    char path[4096 + 300];
    // The lock file's path is derived from the display's key. If either step fails, a
    // default-constructed lock is returned and nothing is taken.
    if (!linux_platform::ClipboardDisplayKey(display, key, sizeof key) ||
        !linux_platform::ClipboardKeyFile(key, "lock", path, sizeof path))
        return linux_platform::ClipboardLock();
    return linux_platform::TakeClipboardLockAt(path);
}

}  // namespace clipboard_test
