// Files on POSIX: the wide path becomes the file system's bytes, a handle wraps a descriptor.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "platform/linux/file_path.h"
#include "platform/linux/sigpipe_guard.h"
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

namespace {

constexpr uint32_t kFileMagic = 0x46696C45;  // "FilE"

struct File {
    uint32_t magic = kFileMagic;
    int fd = -1;
    off_t oldSize = 0;  // of a regular file found there, cut to what was written at close
    off_t written = 0;
};

File* AsFile(HANDLE handle)
{
    if (!handle || handle == INVALID_HANDLE_VALUE)
        return nullptr;
    uint32_t magic;
    memcpy(&magic, handle, sizeof magic);
    return magic == kFileMagic ? static_cast<File*>(handle) : nullptr;
}

}  // namespace

using linux_platform::EncodePath;

extern "C" {

// A new or emptied file for writing, nothing else. POSIX has no share modes, so `sharing`
// cannot keep others out and is not looked at.
//
// An existing regular file is not truncated here but overwritten from its start and cut to
// the written length at close: the closed file is the same, while truncating would throw its
// cached pages and blocks away only for the writes to allocate them again, which costs far
// more than the writing itself when a capture replaces the previous one.
HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD, LPSECURITY_ATTRIBUTES security,
                   DWORD disposition, DWORD attributes, HANDLE templateFile)
{
    if (access != static_cast<DWORD>(GENERIC_WRITE) || disposition != CREATE_ALWAYS || security ||
        templateFile || (attributes != 0 && attributes != FILE_ATTRIBUTE_NORMAL))
        return INVALID_HANDLE_VALUE;
    char* bytes = EncodePath(path);
    if (!bytes)
        return INVALID_HANDLE_VALUE;
    File* file = new (std::nothrow) File;
    if (!file) {
        free(bytes);
        return INVALID_HANDLE_VALUE;
    }
    // Opened without blocking, so that a FIFO nobody reads fails at once instead of hanging
    // the capture; blocking writes are restored right after. A terminal never becomes ours.
    int fd;
    do
        fd = open(bytes, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    while (fd < 0 && errno == EINTR);
    free(bytes);
    if (fd >= 0) {
        struct stat status;
        const int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || fstat(fd, &status) != 0) {
            close(fd);
            fd = -1;
        } else if (S_ISREG(status.st_mode)) {
            file->oldSize = status.st_size;
        }
    }
    if (fd < 0) {
        delete file;
        return INVALID_HANDLE_VALUE;
    }
    file->fd = fd;
    return file;
}

// Goes on through short writes and interruptions until every byte is out or the file
// refuses; `written` tells how far it got either way.
BOOL WriteFile(HANDLE handle, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped)
{
    if (written)
        *written = 0;
    File* file = AsFile(handle);
    if (!file || overlapped || (size > 0 && !data))
        return FALSE;
    const char* from = static_cast<const char*>(data);
    DWORD done = 0;
    linux_platform::SigpipeGuard guard;  // a FIFO whose reader left fails the write instead
    while (done < size) {
        const ssize_t count = write(file->fd, from + done, size - done);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        done += static_cast<DWORD>(count);
        file->written += count;
    }
    if (written)
        *written = done;
    return done == size;
}

DWORD GetFileType(HANDLE handle)
{
    const File* file = AsFile(handle);
    struct stat status;
    if (!file || fstat(file->fd, &status) != 0)
        return FILE_TYPE_UNKNOWN;
    if (S_ISREG(status.st_mode))
        return FILE_TYPE_DISK;
    if (S_ISCHR(status.st_mode))
        return FILE_TYPE_CHAR;
    if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode))
        return FILE_TYPE_PIPE;
    return FILE_TYPE_UNKNOWN;  // block devices and the like are no disk files to remove
}

// What an overwritten file held past the new bytes goes first. The descriptor is gone
// afterwards even when close reports an error (Linux never keeps it), so the handle is spent
// either way.
BOOL CloseHandle(HANDLE handle)
{
    File* file = AsFile(handle);
    if (!file)
        return FALSE;
    int cut = 0;
    if (file->oldSize > file->written) {
        do
            cut = ftruncate(file->fd, file->written);
        while (cut != 0 && errno == EINTR);
    }
    const int closed = close(file->fd);
    file->magic = 0;
    delete file;
    return cut == 0 && closed == 0;
}

BOOL DeleteFileW(LPCWSTR path)
{
    char* bytes = EncodePath(path);
    if (!bytes)
        return FALSE;
    const int result = unlink(bytes);
    free(bytes);
    return result == 0;
}

}  // extern "C"
