#include "platform/linux/owner/clipboard_spawn.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <utility>

#include "platform/linux/owner/clipboard_protocol.h"
#include "platform/linux/process/clock.h"
#include "platform/linux/process/environment.h"
#include "platform/linux/process/fork_guard.h"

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

// The two ends of a new owner's channel, marked for fork. The owner's end comes second, and
// is not numbered kChannelDescriptor: a descriptor put onto its own number in the started
// process would keep its close-on-exec flag.
bool MakeChannel(int ends[2])
{
    for (int attempt = 1;; ++attempt) {
        const ForkWatch watch;
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
            return false;
        if (ends[1] == kChannelDescriptor) {
            ends[1] = ends[0];
            ends[0] = kChannelDescriptor;
        }
        if (KeepForkClosed(ends, 2, watch, attempt))
            return true;
    }
}

}  // namespace

void ReapStarter(pid_t child, int64_t deadline)
{
    // Told the moment it exits, where the kernel can (5.3 on); else by looking every 200 us.
    const ForkClosedDescriptor exited(
        MakeForkClosed([child] { return static_cast<int>(syscall(SYS_pidfd_open, child, 0)); }));
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(child, &status, WNOHANG);
        // ECHILD: a caller that ignores SIGCHLD has it reaped by the kernel.
        if (done == child || (done < 0 && errno != EINTR))
            break;
        const int64_t left = deadline - MonotonicMilliseconds();
        if (left <= 0) {
            // Through the pidfd where there is one: a caller that ignores SIGCHLD has the
            // child reaped by the kernel, and its number may then be another process's.
            if (exited.Valid())
                syscall(SYS_pidfd_send_signal, exited.Get(), SIGKILL, nullptr, 0);
            else
                kill(child, SIGKILL);
            while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        if (exited.Valid()) {
            struct pollfd gone = {exited.Get(), POLLIN, 0};
            poll(&gone, 1, static_cast<int>(left));
        } else {
            struct timespec pause = {0, 200000};
            nanosleep(&pause, nullptr);
        }
    }
}

bool OwnerProgramPath(const char* name, char* path, size_t size)
{
    // dladdr names the library as it was loaded, which is absolute for a library found by
    // the loader; for the program itself it gives argv[0], which may be relative to a
    // directory we have since left. The kernel's map of this address is exact in both cases.
    Dl_info info = {};
    const void* here = reinterpret_cast<const void*>(&OwnerProgramPath);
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
    // Installed, the programs have a folder of their own beside the module; in the build tree
    // they lie beside it.
    for (const bool inFolder : {true, false}) {
        const int length = inFolder
                               ? snprintf(path, size, "%s/%s/%s", module, kProgramsFolder, name)
                               : snprintf(path, size, "%s/%s", module, name);
        struct stat status;
        if (length >= 0 && static_cast<size_t>(length) < size && stat(path, &status) == 0 &&
            S_ISREG(status.st_mode))
            return true;
    }
    return false;
}

bool LaunchOwnerProgram(const char* name, const char* desktop, const char* argument, int timeoutMs,
                        OwnerLaunch* launch)
{
    *launch = OwnerLaunch();
    launch->deadline = MonotonicMilliseconds() + timeoutMs;
    char program[4096 + 64];
    if (!desktop || !argument || !OwnerProgramPath(name, program, sizeof program))
        return false;

    int ends[2];
    if (!MakeChannel(ends))
        return false;
    ForkClosedDescriptor ours(ends[0]);
    ForkClosedDescriptor ownerEnd(ends[1]);  // closes on exec: only its copy below reaches it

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
    char* const arguments[] = {program, const_cast<char*>(desktop), const_cast<char*>(argument),
                               nullptr};
    pid_t child = -1;
    // The capture's environment goes along for XAUTHORITY, XDG_RUNTIME_DIR and the like: the copy
    // it reads, not the process's, which another thread may be changing. The channel is put in
    // place first, so that it may have any number, a standard one included, with few to spare.
    // The fork handlers that would close marked descriptors do not run in posix_spawn.
    const bool started =
        actionsMade && attributesMade &&
        posix_spawn_file_actions_adddup2(&actions, ownerEnd.Get(), kChannelDescriptor) == 0 &&
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0 &&
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0 &&
        posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
        posix_spawnattr_setsigdefault(&attributes, &all) == 0 &&
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) ==
            0 &&
        posix_spawn(&child, program, &actions, &attributes, arguments, EnvironmentForProgram()) ==
            0;
    // From here only the child holds the other end: its end of file is a refusal.
    ownerEnd.Reset();
    if (attributesMade)
        posix_spawnattr_destroy(&attributes);
    if (actionsMade)
        posix_spawn_file_actions_destroy(&actions);
    if (!started)
        return false;
    launch->starter = child;
    launch->channel = std::move(ours);
    return true;
}

}  // namespace linux_platform
