#include "platform/linux/process/environment.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <utility>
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

// Every entry of the environment at one moment, in one block, and how many hold it (its
// thread's records and the holds): counted by hand, as nothing on a capture's path should
// need more of the process than memory (a descriptor, say) to be told what it is.
class EnvironmentSnapshot {
public:
    // Null when there is no memory for it; counted once, for the caller. `socketGoesNow`:
    // WAYLAND_SOCKET is unset as the copy is taken, for the capture that will use it.
    static EnvironmentSnapshot* Take(bool socketGoesNow)
    {
        EnvironmentSnapshot* snapshot = new (std::nothrow) EnvironmentSnapshot;
        if (!snapshot)
            return nullptr;
        try {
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
        } catch (const std::bad_alloc&) {
            delete snapshot;
            return nullptr;
        }
        if (socketGoesNow && snapshot->Get(kWaylandSocket)) {
            unsetenv(kWaylandSocket);
            snapshot->socketGone_ = true;
        }
        return snapshot;
    }

    void Count() { counts_.fetch_add(1, std::memory_order_relaxed); }
    void Uncount()
    {
        if (counts_.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }
    // Whether anything but the one asking holds it.
    bool HeldElsewhere() const { return counts_.load(std::memory_order_acquire) > 1; }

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
    EnvironmentSnapshot() = default;
    ~EnvironmentSnapshot() = default;

    std::atomic<int> counts_{1};
    std::unique_ptr<char[]> text_;
    std::vector<const char*> entries_;  // into text_
    std::vector<char*> programs_;       // the same but WAYLAND_SOCKET, null-ended
    bool socketGone_ = false;
    std::atomic<bool> socketTaken_{false};
};

EnvironmentHold& EnvironmentHold::operator=(EnvironmentHold&& other) noexcept
{
    if (this != &other) {
        Release();
        snapshot_ = other.snapshot_;
        thread_ = other.thread_;
        other.snapshot_ = nullptr;
    }
    return *this;
}

namespace {

// A thread's copies, each counted once for the thread: the one taken for its next capture;
// the one that capture's holds share; the newest one a hold took for itself. The last two are
// in force only while a hold lives, wherever it goes.
struct ThreadEnvironment {
    EnvironmentSnapshot* next = nullptr;
    EnvironmentSnapshot* announced = nullptr;
    EnvironmentSnapshot* latest = nullptr;

    ~ThreadEnvironment()
    {
        for (EnvironmentSnapshot* snapshot : {next, announced, latest})
            if (snapshot)
                snapshot->Uncount();
    }
};
thread_local ThreadEnvironment threadEnvironment;

// `*slot`'s copy takes the thread's count of `snapshot`; the one before goes.
void Replace(EnvironmentSnapshot** slot, EnvironmentSnapshot* snapshot)
{
    if (*slot)
        (*slot)->Uncount();
    *slot = snapshot;
}

// `*slot`'s copy while a hold lives; null, and let go, once none does.
EnvironmentSnapshot* Held(EnvironmentSnapshot** slot)
{
    if (*slot && !(*slot)->HeldElsewhere())
        Replace(slot, nullptr);
    return *slot;
}

// Lets go of the thread's copies that no hold holds any more.
void Tidy()
{
    ThreadEnvironment& mine = threadEnvironment;
    Held(&mine.announced);
    Held(&mine.latest);
}

EnvironmentSnapshot* InForce()
{
    ThreadEnvironment& mine = threadEnvironment;
    if (EnvironmentSnapshot* announced = Held(&mine.announced))
        return announced;
    return Held(&mine.latest);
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

void EnvironmentHold::Release()
{
    if (!snapshot_)
        return;
    std::exchange(snapshot_, nullptr)->Uncount();
    // The last hold on its own thread lets the copy go at once; one on another thread leaves
    // that to the thread's next call.
    if (thread_ == &threadEnvironment)
        Tidy();
}

EnvironmentHold HoldEnvironment()
{
    ThreadEnvironment& mine = threadEnvironment;
    EnvironmentSnapshot* snapshot = nullptr;
    if (mine.next) {
        snapshot = mine.next;
        mine.next = nullptr;
        Replace(&mine.announced, snapshot);
    } else if (!(snapshot = Held(&mine.announced))) {
        // Not announced: as the environment is now, as when each of these calls read it itself.
        snapshot = EnvironmentSnapshot::Take(false);
        if (!snapshot)
            return EnvironmentHold();
        Replace(&mine.latest, snapshot);
    }
    snapshot->Count();
    return EnvironmentHold(snapshot, &mine);
}

const char* EnvironmentValue(const char* name)
{
    if (const EnvironmentSnapshot* snapshot = InForce())
        return snapshot->Get(name);
    return getenv(name);
}

char* const* EnvironmentForProgram()
{
    if (const EnvironmentSnapshot* snapshot = InForce())
        return snapshot->ForPrograms();
    return environ;
}

int TakeHandedWaylandSocket()
{
    const char* value = nullptr;
    std::string unshared;
    if (EnvironmentSnapshot* snapshot = InForce()) {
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
    using namespace linux_platform;
    Replace(&threadEnvironment.next, EnvironmentSnapshot::Take(true));
}
