#include "platform/linux/posix/environment.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "platform/environment.h"

extern char** environ;

namespace linux_platform {

namespace {

constexpr char kWaylandSocket[] = "WAYLAND_SOCKET";

// `entry` is NAME=value for `name`.
bool Names(const char* entry, const char* name, size_t length)
{
    return strncmp(entry, name, length) == 0 && entry[length] == '=';
}

}  // namespace

// Every entry of the environment at one moment, in one block.
class EnvironmentSnapshot {
public:
    // Null when there is no memory for it. `socketGoesNow`: WAYLAND_SOCKET is unset as the
    // copy is taken, for the capture that will use it.
    static std::shared_ptr<EnvironmentSnapshot> Take(bool socketGoesNow)
    {
        try {
            std::shared_ptr<EnvironmentSnapshot> snapshot = std::make_shared<EnvironmentSnapshot>();
            size_t bytes = 0;
            for (char** entry = environ; entry && *entry; ++entry)
                bytes += strlen(*entry) + 1;
            snapshot->text_.reset(new char[bytes > 0 ? bytes : 1]);
            char* at = snapshot->text_.get();
            for (char** entry = environ; entry && *entry; ++entry) {
                const size_t length = strlen(*entry) + 1;
                memcpy(at, *entry, length);
                snapshot->entries_.push_back(at);
                if (!Names(at, kWaylandSocket, sizeof kWaylandSocket - 1))
                    snapshot->programs_.push_back(at);
                at += length;
            }
            snapshot->programs_.push_back(nullptr);
            if (socketGoesNow && snapshot->Get(kWaylandSocket)) {
                unsetenv(kWaylandSocket);
                snapshot->socketGone_ = true;
            }
            return snapshot;
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }

    const char* Get(const char* name) const
    {
        const size_t length = strlen(name);
        // Once a connection took it, it is gone, as from the environment.
        if (socketTaken_.load() && strcmp(name, kWaylandSocket) == 0)
            return nullptr;
        for (const char* entry : entries_)
            if (Names(entry, name, length))
                return entry + length + 1;
        return nullptr;
    }

    char* const* ForPrograms() const { return programs_.data(); }

    // WAYLAND_SOCKET's value the first time, null after.
    const char* TakeSocket()
    {
        const char* value = Get(kWaylandSocket);
        if (!value || socketTaken_.exchange(true))
            return nullptr;
        if (!socketGone_)
            unsetenv(kWaylandSocket);
        return value;
    }

private:
    std::unique_ptr<char[]> text_;
    std::vector<const char*> entries_;  // into text_
    std::vector<char*> programs_;       // the same but WAYLAND_SOCKET, null-ended
    bool socketGone_ = false;
    std::atomic<bool> socketTaken_{false};
};

namespace {

// A thread's copies: the one taken for its next capture, which every hold of that capture
// shares, and the newest one a hold took for itself.
struct ThreadEnvironment {
    std::shared_ptr<EnvironmentSnapshot> next;
    std::weak_ptr<EnvironmentSnapshot> announced;
    std::weak_ptr<EnvironmentSnapshot> latest;
};
thread_local ThreadEnvironment threadEnvironment;

std::shared_ptr<EnvironmentSnapshot> InForce()
{
    if (std::shared_ptr<EnvironmentSnapshot> announced = threadEnvironment.announced.lock())
        return announced;
    return threadEnvironment.latest.lock();
}

// A descriptor number as WAYLAND_SOCKET gives it: decimal digits alone.
int DescriptorNumber(const char* text)
{
    if (!text || !*text)
        return -1;
    char* end = nullptr;
    errno = 0;
    const long number = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || *text < '0' || *text > '9' || number > INT_MAX)
        return -1;
    return static_cast<int>(number);
}

}  // namespace

EnvironmentHold HoldEnvironment()
{
    ThreadEnvironment& mine = threadEnvironment;
    if (mine.next) {
        mine.announced = mine.next;
        return EnvironmentHold(std::move(mine.next));
    }
    if (std::shared_ptr<EnvironmentSnapshot> announced = mine.announced.lock())
        return EnvironmentHold(std::move(announced));
    // Not announced: as the environment is now, as when each of these calls read it itself.
    std::shared_ptr<EnvironmentSnapshot> own = EnvironmentSnapshot::Take(false);
    mine.latest = own;
    return EnvironmentHold(std::move(own));
}

const char* EnvironmentValue(const char* name)
{
    if (const std::shared_ptr<EnvironmentSnapshot> snapshot = InForce())
        return snapshot->Get(name);
    return getenv(name);
}

char* const* EnvironmentForProgram()
{
    if (const std::shared_ptr<EnvironmentSnapshot> snapshot = InForce())
        return snapshot->ForPrograms();
    return environ;
}

int TakeHandedWaylandSocket()
{
    const char* value = nullptr;
    std::string unshared;
    if (const std::shared_ptr<EnvironmentSnapshot> snapshot = InForce()) {
        value = snapshot->TakeSocket();
    } else if (const char* set = getenv(kWaylandSocket)) {
        unshared = set;
        unsetenv(kWaylandSocket);
        value = unshared.c_str();
    }
    const int fd = DescriptorNumber(value);
    struct stat status;
    const int flags = fd >= 0 ? fcntl(fd, F_GETFD) : -1;
    // Only a socket: the connection closes what it is given, and a number that names
    // something else is not ours to close.
    if (flags < 0 || fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode))
        return -1;
    fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    return fd;
}

}  // namespace linux_platform

void TakeEnvironmentForCapture()
{
    linux_platform::threadEnvironment.next = linux_platform::EnvironmentSnapshot::Take(true);
}
