#include "platform/linux/clipboard_spawn.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/linux/clipboard_protocol.h"
#include "platform/linux/clipboard_x11.h"

extern char** environ;

namespace linux_platform {

namespace {

// The file that the kernel mapped at `address`, from /proc/self/maps: an absolute path
// however the program or library was named when it was started or loaded.
bool MappedFile(uintptr_t address, char* path, size_t size)
{
    FILE* maps = fopen("/proc/self/maps", "re");
    if (!maps)
        return false;
    bool found = false;
    char line[4096 + 256];
    while (!found && fgets(line, sizeof line, maps)) {
        uintptr_t start = 0;
        uintptr_t end = 0;
        int pathAt = 0;
        if (sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %*s %*s %*s %*s %n", &start, &end, &pathAt) <
                2 ||
            address < start || address >= end || line[pathAt] != '/')
            continue;
        line[strcspn(line, "\n")] = '\0';
        found = snprintf(path, size, "%s", line + pathAt) < static_cast<int>(size);
    }
    fclose(maps);
    return found;
}

void CloseKept(int descriptor)
{
    if (descriptor >= 0)
        close(descriptor);
}

// Waits for the started process, which forks the owner and exits at once. Should it not,
// it is killed when the time is up, so that this never blocks for long and leaves no zombie.
void Reap(pid_t child, int64_t deadline)
{
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(child, &status, WNOHANG);
        // ECHILD: a caller that ignores SIGCHLD has it reaped by the kernel.
        if (done == child || (done < 0 && errno != EINTR))
            return;
        if (MonotonicMilliseconds() >= deadline) {
            kill(child, SIGKILL);
            while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            return;
        }
        struct timespec pause = {0, 200000};
        nanosleep(&pause, nullptr);
    }
}

OwnerStart AwaitConfirmation(int answer, int64_t deadline)
{
    for (;;) {
        const int64_t left = deadline - MonotonicMilliseconds();
        if (left <= 0)
            return OwnerStart::TimedOut;
        struct pollfd readable = {answer, POLLIN, 0};
        const int polled = poll(&readable, 1, static_cast<int>(left));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled == 0)
            return OwnerStart::TimedOut;
        if (polled < 0)
            return OwnerStart::Refused;
        char byte = 0;
        const ssize_t got = read(answer, &byte, 1);
        if (got < 0 && errno == EINTR)
            continue;
        return got == 1 && byte == kReadyByte ? OwnerStart::Confirmed : OwnerStart::Refused;
    }
}

}  // namespace

bool ClipboardOwnerPath(char* path, size_t size)
{
    // dladdr names the library as it was loaded, which is absolute for a library found by
    // the loader; for the program itself it gives argv[0], which may be relative to a
    // directory we have since left. The kernel's map of this address is exact in both cases.
    Dl_info info = {};
    const void* here = reinterpret_cast<const void*>(&ClipboardOwnerPath);
    char module[4096];
    if (dladdr(here, &info) && info.dli_fname && info.dli_fname[0] == '/') {
        if (snprintf(module, sizeof module, "%s", info.dli_fname) >=
            static_cast<int>(sizeof module))
            return false;
    } else if (!MappedFile(reinterpret_cast<uintptr_t>(here), module, sizeof module)) {
        return false;
    }
    char* slash = strrchr(module, '/');
    if (!slash)
        return false;
    *slash = '\0';
    const int length = snprintf(path, size, "%s/%s", module, kClipboardOwnerName);
    if (length < 0 || static_cast<size_t>(length) >= size)
        return false;
    struct stat status;
    return stat(path, &status) == 0 && S_ISREG(status.st_mode);
}

OwnerStart StartClipboardOwner(const char* displayName, int image, int timeoutMs)
{
    const int64_t deadline = MonotonicMilliseconds() + timeoutMs;
    char program[4096 + 64];
    if (!displayName || !ClipboardOwnerPath(program, sizeof program))
        return OwnerStart::Refused;

    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        return OwnerStart::Refused;
    // Copies above the numbers the child gets, so that no dup2 below overwrites a source
    // before it is used. All close on exec: only the dup2 targets reach the owner.
    const int imageCopy = fcntl(image, F_DUPFD_CLOEXEC, 10);
    int readyCopy = fcntl(ready[1], F_DUPFD_CLOEXEC, 10);
    close(ready[1]);

    OwnerStart outcome = OwnerStart::Refused;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    const bool actionsMade = posix_spawn_file_actions_init(&actions) == 0;
    const bool attributesMade = posix_spawnattr_init(&attributes) == 0;
    // The caller's standard streams may be pipes that someone reads to the end: the owner
    // must not keep them open. Signals start out as a fresh program expects them.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    char* const arguments[] = {program, const_cast<char*>(displayName), nullptr};
    pid_t child = -1;
    // The environment goes along for XAUTHORITY and the like.
    const bool started =
        imageCopy >= 0 && readyCopy >= 0 && actionsMade && attributesMade &&
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0 &&
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0 &&
        posix_spawn_file_actions_adddup2(&actions, imageCopy, kImageDescriptor) == 0 &&
        posix_spawn_file_actions_adddup2(&actions, readyCopy, kReadyDescriptor) == 0 &&
        posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
        posix_spawnattr_setsigdefault(&attributes, &all) == 0 &&
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) ==
            0 &&
        posix_spawn(&child, program, &actions, &attributes, arguments, environ) == 0;
    if (started) {
        // From here only the child holds the write end: its end of file is a refusal.
        CloseKept(readyCopy);
        readyCopy = -1;
        outcome = AwaitConfirmation(ready[0], deadline);
        // Closed at once: an owner that answers after this fails to confirm and gives up.
        // One that answered just before holds the clipboard: a caller that timed out takes
        // it back.
        CloseKept(ready[0]);
        ready[0] = -1;
        // The started process forks the owner first and confirms after, so it has exited or
        // is about to.
        Reap(child, MonotonicMilliseconds() + 1000);
    }
    CloseKept(imageCopy);
    CloseKept(readyCopy);
    CloseKept(ready[0]);
    if (attributesMade)
        posix_spawnattr_destroy(&attributes);
    if (actionsMade)
        posix_spawn_file_actions_destroy(&actions);
    return outcome;
}

}  // namespace linux_platform
