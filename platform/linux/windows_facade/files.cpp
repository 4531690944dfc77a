// Files on POSIX: the wide path becomes the file system's bytes, a handle wraps a descriptor.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <utility>

#include "platform/linux/process/clock.h"
#include "platform/linux/process/fork_guard.h"
#include "platform/linux/process/sigpipe_guard.h"
#include "platform/linux/process/unique_descriptor.h"
#include "platform/linux/windows_facade/file_path.h"
#include "platform/linux/windows_facade/file_path_testing.h"
#include "platform/win32.h"

namespace linux_platform {

char* EncodePath(LPCWSTR path)
{
    if (!path)
        return nullptr;
    size_t length = 0;
    while (path[length])
        ++length;
    char* bytes = static_cast<char*>(malloc(length * 4 + 1));
    if (!bytes)
        return nullptr;
    char* at = bytes;
    for (size_t i = 0; i < length; ++i) {
        const uint32_t c = static_cast<uint32_t>(path[i]);
        if (c >= 0xDC80 && c <= 0xDCFF) {
            *at++ = static_cast<char>(c - 0xDC00);  // a byte that was not UTF-8, given back
        } else if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
            free(bytes);
            return nullptr;
        } else if (c < 0x80) {
            *at++ = static_cast<char>(c);
        } else if (c < 0x800) {
            *at++ = static_cast<char>(0xC0 | c >> 6);
            *at++ = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            *at++ = static_cast<char>(0xE0 | c >> 12);
            *at++ = static_cast<char>(0x80 | (c >> 6 & 0x3F));
            *at++ = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            *at++ = static_cast<char>(0xF0 | c >> 18);
            *at++ = static_cast<char>(0x80 | (c >> 12 & 0x3F));
            *at++ = static_cast<char>(0x80 | (c >> 6 & 0x3F));
            *at++ = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    *at = '\0';
    return bytes;
}

}  // namespace linux_platform

using linux_platform::MonotonicNanoseconds;

namespace {

constexpr uint32_t kFileMagic = 0x46696C45;  // "FilE"

// A regular file's first bytes (a bitmap's signature) are held back and written at close,
// after all the others and the cut: until then the file begins with these, which no image
// format begins with, so that a file still being written, or left by a failed or killed
// writer, never opens as a picture, whatever old bytes lie behind its new header.
constexpr off_t kHeldBack = 2;
const char kStandIn[kHeldBack] = {'\xff', '\xff'};

struct FreeBytes {
    void operator()(char* bytes) const { free(bytes); }
};

// Where a regular file was opened, so that only that file is removed after a write that
// failed: by then a symbolic link on its path, or the name itself, may lead somewhere else.
struct Opening {
    Opening() = default;
    Opening(Opening&&) = default;
    Opening& operator=(Opening&& other) noexcept
    {
        if (this == &other)
            return *this;
        Forget();
        folder = std::move(other.folder);
        path = std::move(other.path);
        name = other.name;
        device = other.device;
        inode = other.inode;
        process = other.process;
        return *this;
    }
    ~Opening() { Forget(); }

    // A forked child has the folder's number but not the folder: the fork guard closed it.
    void Forget()
    {
        if (folder.Valid() && process != getpid())
            folder.Release();
        folder.Reset();
        path.reset();
    }
    bool Valid() const { return folder.Valid(); }

    linux_platform::ForkClosedDescriptor folder;  // the folder the name was opened in
    std::unique_ptr<char, FreeBytes> path;        // the path as it was given, encoded
    const char* name = nullptr;                   // the last part of `path`
    dev_t device = 0;                             // of the file opened
    ino_t inode = 0;
    pid_t process = 0;
};

// The last file of the thread whose write failed, kept from its close to the DeleteFileW that
// follows; each CreateFileW forgets it.
thread_local Opening lastFailed;

struct File {
    uint32_t magic = kFileMagic;
    linux_platform::UniqueDescriptor fd;
    Opening opening;       // of a regular file
    bool regular = false;  // its first bytes held back, cut to length at close
    bool pipe = false;     // not blocking: a write waits for room, within the limit
    bool failed = false;   // a write fell short: cut to nothing at close
    off_t oldSize = 0;     // of a regular file found there
    off_t written = 0;
    char heldBack[kHeldBack] = {};
};

std::atomic<int> testPipeWaitLimitMs{0};

int PipeWaitLimitMs()
{
    const int shortened = testPipeWaitLimitMs.load(std::memory_order_relaxed);
    return shortened > 0 ? shortened : linux_platform::kPipeWaitLimitMs;
}

// Waits until the pipe has room or `deadline` (MonotonicNanoseconds) passes; false when it passed,
// or when the wait itself failed. Signals do not stretch it.
bool WaitForRoom(int fd, long long deadline)
{
    for (;;) {
        const long long left = deadline - MonotonicNanoseconds();
        if (left <= 0)
            return false;
        pollfd room = {fd, POLLOUT, 0};
        const int polled = poll(&room, 1, static_cast<int>((left + 999999) / 1000000));
        if (polled > 0)
            return true;  // room, or an error that the next write reports
        if (polled < 0 && errno != EINTR)
            return false;
    }
}

// Goes on through interruptions until every byte is at `offset` or the file refuses.
bool WriteAt(int fd, const char* bytes, size_t size, off_t offset)
{
    while (size > 0) {
        const ssize_t count = pwrite(fd, bytes, size, offset);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        bytes += count;
        size -= static_cast<size_t>(count);
        offset += count;
    }
    return true;
}

// ftruncate, again after an interruption.
bool CutTo(int fd, off_t length)
{
    int cut;
    do
        cut = ftruncate(fd, length);
    while (cut != 0 && errno == EINTR);
    return cut == 0;
}

File* AsFile(HANDLE handle)
{
    if (!handle || handle == INVALID_HANDLE_VALUE)
        return nullptr;
    uint32_t magic;
    memcpy(&magic, handle, sizeof magic);
    return magic == kFileMagic ? static_cast<File*>(handle) : nullptr;
}

}  // namespace

void linux_platform::SetPipeWaitLimitForTests(int milliseconds)
{
    testPipeWaitLimitMs.store(milliseconds > 0 ? milliseconds : 0, std::memory_order_relaxed);
}

using linux_platform::EncodePath;

extern "C" {

// A new or emptied file for writing, nothing else. POSIX has no share modes, so `sharing`
// cannot keep others out and is not looked at.
//
// An existing regular file is not truncated here but overwritten from its start and cut to
// the written length at close: the closed file is the same, while truncating would throw its
// cached pages and blocks away only for the writes to allocate them again, which costs far
// more than the writing itself when a capture replaces the previous one. Its first bytes
// going last keeps the old and new bytes from passing for a whole file meanwhile.
HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD, LPSECURITY_ATTRIBUTES security,
                   DWORD disposition, DWORD attributes, HANDLE templateFile)
{
    if (access != static_cast<DWORD>(GENERIC_WRITE) || disposition != CREATE_ALWAYS || security ||
        templateFile || (attributes != 0 && attributes != FILE_ATTRIBUTE_NORMAL))
        return INVALID_HANDLE_VALUE;
    lastFailed.Forget();
    Opening opening;
    opening.path.reset(EncodePath(path));
    if (!opening.path)
        return INVALID_HANDLE_VALUE;
    std::unique_ptr<File> file(new (std::nothrow) File);
    if (!file)
        return INVALID_HANDLE_VALUE;
    // The folder is opened first and the name in it, so that what is removed later can be
    // found in the folder that was opened, whatever its path leads to by then. A path ending
    // in a slash names no file to make.
    char* bytes = opening.path.get();
    char* slash = strrchr(bytes, '/');
    opening.name = slash ? slash + 1 : bytes;
    if (!*opening.name)
        return INVALID_HANDLE_VALUE;
    if (slash)
        *slash = '\0';
    const char* folder = !slash ? "." : slash == bytes ? "/" : bytes;
    opening.folder.Reset(linux_platform::MakeForkClosed([folder] {
        int descriptor;
        do
            descriptor = open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
        while (descriptor < 0 && errno == EINTR);
        return descriptor;
    }));
    if (slash)
        *slash = '/';
    opening.process = getpid();
    if (!opening.Valid())
        return INVALID_HANDLE_VALUE;
    // Opened without blocking, so that a FIFO nobody reads fails at once instead of hanging
    // the capture; a FIFO stays so, for writes that wait within a limit, anything else gets
    // blocking writes back. A terminal never becomes ours.
    linux_platform::UniqueDescriptor fd;
    do
        fd.Reset(openat(opening.folder.Get(), opening.name,
                        O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666));
    while (!fd.Valid() && errno == EINTR);
    if (!fd.Valid())
        return INVALID_HANDLE_VALUE;
    struct stat status;
    const int flags = fcntl(fd.Get(), F_GETFL);
    if (flags < 0 || fstat(fd.Get(), &status) != 0 ||
        (!S_ISFIFO(status.st_mode) && fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0))
        return INVALID_HANDLE_VALUE;
    file->regular = S_ISREG(status.st_mode);
    file->pipe = S_ISFIFO(status.st_mode);
    file->oldSize = file->regular ? status.st_size : 0;
    if (file->regular) {
        opening.device = status.st_dev;
        opening.inode = status.st_ino;
        file->opening = std::move(opening);
    }
    file->fd = std::move(fd);
    return file.release();
}

// Goes on through short writes and interruptions until every byte is out or the file
// refuses, or a pipe has taken nothing for the limit; `written` tells how far it got either
// way.
BOOL WriteFile(HANDLE handle, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped)
{
    if (written)
        *written = 0;
    File* file = AsFile(handle);
    if (!file || overlapped || (size > 0 && !data))
        return FALSE;
    char* from = const_cast<char*>(static_cast<const char*>(data));  // only read
    DWORD done = 0;
    long long deadline = 0;              // for room in a pipe, set when there was none
    linux_platform::SigpipeGuard guard;  // a FIFO whose reader left fails the write instead
    while (done < size) {
        // What goes where the first bytes belong is kept for the close; the stand-in goes there.
        size_t held = 0;
        if (file->regular && file->written < kHeldBack)
            held = std::min<size_t>(static_cast<size_t>(kHeldBack - file->written), size - done);
        iovec parts[2];
        int count = 0;
        if (held) {
            memcpy(file->heldBack + file->written, from + done, held);
            parts[count++] = {const_cast<char*>(kStandIn + file->written), held};
        }
        if (done + held < size)
            parts[count++] = {from + done + held, size - done - held};
        const ssize_t out = writev(file->fd.Get(), parts, count);
        if (out < 0 && errno == EINTR)
            continue;
        if (out < 0 && errno == EAGAIN && file->pipe) {
            if (!deadline)
                deadline = MonotonicNanoseconds() + PipeWaitLimitMs() * 1000000LL;
            if (WaitForRoom(file->fd.Get(), deadline))
                continue;
        }
        if (out <= 0)
            break;
        done += static_cast<DWORD>(out);
        file->written += out;
        deadline = 0;
    }
    if (done < size)
        file->failed = true;
    if (written)
        *written = done;
    return done == size;
}

DWORD GetFileType(HANDLE handle)
{
    const File* file = AsFile(handle);
    struct stat status;
    if (!file || fstat(file->fd.Get(), &status) != 0)
        return FILE_TYPE_UNKNOWN;
    if (S_ISREG(status.st_mode))
        return FILE_TYPE_DISK;
    if (S_ISCHR(status.st_mode))
        return FILE_TYPE_CHAR;
    if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode))
        return FILE_TYPE_PIPE;
    return FILE_TYPE_UNKNOWN;  // block devices and the like are no disk files to remove
}

// A regular file: what an overwritten one held past the new bytes goes first, then its held
// back first bytes are written. After a write that fell short it is cut to nothing instead:
// every name it has is left empty rather than holding a part, and its blocks are given back.
// The descriptor is gone afterwards even when close reports an error (Linux never keeps it),
// so the handle is spent either way.
BOOL CloseHandle(HANDLE handle)
{
    File* file = AsFile(handle);
    if (!file)
        return FALSE;
    bool finished = true;
    if (file->regular && file->failed) {
        finished = CutTo(file->fd.Get(), 0);
    } else if (file->regular) {
        finished =
            (file->oldSize <= file->written || CutTo(file->fd.Get(), file->written)) &&
            WriteAt(file->fd.Get(), file->heldBack,
                    static_cast<size_t>(file->written < kHeldBack ? file->written : kHeldBack), 0);
    }
    // Closed here rather than by the owner: its result is the call's.
    const int closed = close(file->fd.Release());
    const bool done = finished && closed == 0 && !file->failed;
    if (!done && file->opening.Valid())
        lastFailed = std::move(file->opening);  // for the removal that follows
    file->magic = 0;
    delete file;
    return finished && closed == 0;
}

// The path of the thread's last file whose write failed removes that file, and only while its
// name in the folder it was opened in still is that file; otherwise nothing goes. Between the
// check and the removal a program that can write into the folder can still put another file
// under the name: the system has no removal that checks what it removes. Any other path is
// removed as it names a file now.
BOOL DeleteFileW(LPCWSTR path)
{
    const std::unique_ptr<char, FreeBytes> bytes(EncodePath(path));
    if (!bytes)
        return FALSE;
    if (lastFailed.Valid() && strcmp(bytes.get(), lastFailed.path.get()) == 0) {
        const Opening opened = std::move(lastFailed);
        struct stat now;
        return fstatat(opened.folder.Get(), opened.name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
               now.st_dev == opened.device && now.st_ino == opened.inode &&
               unlinkat(opened.folder.Get(), opened.name, 0) == 0;
    }
    return unlink(bytes.get()) == 0;
}

}  // extern "C"
