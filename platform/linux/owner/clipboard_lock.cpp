#include "platform/linux/owner/clipboard_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include "platform/linux/process/environment.h"
#include "platform/linux/process/fork_guard.h"

namespace linux_platform {

namespace {

// A directory only we can enter: not a symbolic link, owned by us, no access for group or
// others. Anything else could let another user swap the lock file under us.
bool IsPrivateDirectory(const char* path)
{
    struct stat status;
    if (lstat(path, &status) != 0)
        return false;
    return S_ISDIR(status.st_mode) && status.st_uid == geteuid() && (status.st_mode & 077) == 0;
}

// Makes the directory, mode 0700, unless something is there already; true when what is
// there then is a private directory. Whatever was planted there is left alone.
bool MakePrivateDirectory(const char* path)
{
    if (mkdir(path, 0700) != 0 && errno != EEXIST)
        return false;
    return IsPrivateDirectory(path);
}

// A directory whose entries nobody else can rename or replace: ours or root's, and not
// writable by group or others. Followed if it is a symbolic link, as a home or a .cache kept
// elsewhere may be: what counts is the directory it leads to.
bool IsSafeParent(const char* path)
{
    struct stat status;
    if (stat(path, &status) != 0)
        return false;
    return S_ISDIR(status.st_mode) && (status.st_uid == geteuid() || status.st_uid == 0) &&
           (status.st_mode & 022) == 0;
}

bool Copy(const char* text, char* out, size_t size)
{
    const int length = snprintf(out, size, "%s", text);
    return length >= 0 && static_cast<size_t>(length) < size;
}

// $HOME when it is an absolute path, otherwise the home that the user database names.
bool HomeDirectory(char* home, size_t size)
{
    const char* named = EnvironmentValue("HOME");
    if (named && named[0] == '/')
        return Copy(named, home, size);
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[16384];
    return getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found &&
           found->pw_dir && found->pw_dir[0] == '/' && Copy(found->pw_dir, home, size);
}

// $HOME/.cache/capture-clipboard: a place that only we can make, for when someone else has
// taken the one in /tmp. The folders above it must be ours to change alone.
bool HomeLockDirectory(char* directory, size_t size)
{
    char home[4096];
    char cache[4096 + 16];
    if (!HomeDirectory(home, sizeof home) || !IsSafeParent(home) ||
        snprintf(cache, sizeof cache, "%s/.cache", home) >= static_cast<int>(sizeof cache))
        return false;
    if (mkdir(cache, 0700) != 0 && errno != EEXIST)
        return false;
    char ours[sizeof cache + 32];
    snprintf(ours, sizeof ours, "%s/capture-clipboard", cache);
    return IsSafeParent(cache) && MakePrivateDirectory(ours) && Copy(ours, directory, size);
}

// Host names name a file here: keep the harmless characters and fold case, as host names
// do. Different names that fold together only make two displays share one lock.
void AppendHost(const char* host, char* out, size_t size)
{
    size_t at = strlen(out);
    for (const char* c = host; *c && at + 1 < size; ++c) {
        const char ch = *c;
        const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '.' ||
                           ch == '-' || ch == '_';
        if (ch >= 'A' && ch <= 'Z')
            out[at++] = static_cast<char>(ch - 'A' + 'a');
        else
            out[at++] = plain ? ch : '_';
    }
    out[at] = '\0';
}

// The parser keeps the display number in an int without checking for overflow: a number
// that does not fit would be taken for some other display.
bool NumberAsWritten(const char* displayName, int number)
{
    const char* colon = strrchr(displayName, ':');
    if (!colon || number < 0)
        return false;
    errno = 0;
    char* end = nullptr;
    const long written = strtol(colon + 1, &end, 10);
    return errno == 0 && end != colon + 1 && written == number;
}

}  // namespace

bool ClipboardDisplayKey(const char* displayName, char* key, size_t size)
{
    if (!displayName || size == 0)
        return false;
    char* host = nullptr;
    int number = -1;
    int screen = 0;
    if (!xcb_parse_display(displayName, &host, &number, &screen) ||
        !NumberAsWritten(displayName, number)) {
        free(host);
        return false;
    }
    const bool local =
        !host || host[0] == '\0' || strcmp(host, "unix") == 0 || strcmp(host, "localhost") == 0;
    key[0] = '\0';
    if (!local) {
        AppendHost(host, key, size);
        AppendHost("-", key, size);
    }
    free(host);
    const size_t at = strlen(key);
    const int length = snprintf(key + at, size - at, "%d", number);
    return length >= 0 && static_cast<size_t>(length) < size - at;
}

bool ClipboardLockDirectory(char* directory, size_t size)
{
    const char* runtime = EnvironmentValue("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/' && IsPrivateDirectory(runtime))
        return Copy(runtime, directory, size);

    char shared[64];
    snprintf(shared, sizeof shared, "/tmp/capture-clipboard-%u", static_cast<unsigned>(geteuid()));
    // Made by us just now or earlier, or planted by someone else: only the checks tell. Any
    // user can plant something there before we come, so that is no reason to go without.
    if (MakePrivateDirectory(shared))
        return Copy(shared, directory, size);
    return HomeLockDirectory(directory, size);
}

bool WaylandClipboardKey(const char* socketPath, char* key, size_t size)
{
    if (!socketPath || socketPath[0] != '/')
        return false;
    uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (const char* c = socketPath; *c; ++c) {
        hash ^= static_cast<uint8_t>(*c);
        hash *= 1099511628211ull;
    }
    const int length =
        snprintf(key, size, "wayland-%016llx", static_cast<unsigned long long>(hash));
    return length >= 0 && static_cast<size_t>(length) < size;
}

bool ClipboardKeyFile(const char* key, const char* suffix, char* path, size_t size)
{
    char directory[4096];
    if (!key || !*key || !ClipboardLockDirectory(directory, sizeof directory))
        return false;
    const int length = snprintf(path, size, "%s/capture-clipboard-%s.%s", directory, key, suffix);
    return length >= 0 && static_cast<size_t>(length) < size;
}

ClipboardLock TakeClipboardLockAt(const char* path)
{
    // Opened per caller: flock belongs to the open file, so two threads of one process that
    // each open the file exclude each other just as two processes do.
    // Marked before it is taken: a child forked while we hold it would hold it with us.
    ForkClosedDescriptor lock(MakeForkClosed(
        [&] { return open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600); }));
    if (!lock.Valid())
        return ClipboardLock();
    int taken;
    do {
        taken = flock(lock.Get(), LOCK_EX | LOCK_NB);
    } while (taken != 0 && errno == EINTR);
    return ClipboardLock(taken == 0 ? lock.Release() : -1);
}

void GiveBackClipboardLock(int lock)
{
    if (lock < 0)
        return;
    // Released first: a child forked between the unmarking and the close keeps the open file
    // but not the lock.
    flock(lock, LOCK_UN);
    CloseForkClosed(lock);
}

}  // namespace linux_platform
