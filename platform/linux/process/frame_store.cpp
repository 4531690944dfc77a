#include "platform/linux/process/frame_store.h"

#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <utility>
#include <vector>

#include "platform/linux/process/clock.h"
#include "platform/linux/process/memory_file.h"
#include "platform/linux/process/process_runtime.h"
#include "platform/linux/process/unique_mapping.h"

namespace linux_platform {

namespace {

constexpr int kFixedSize = F_SEAL_SHRINK | F_SEAL_GROW;

struct Frame {
    ForkClosedDescriptor file;
    UniqueMapping mapping;  // the room, then the bytes
    size_t size = 0;        // of the bytes
    ino_t inode = 0;
    uint64_t id = 0;  // renewed with every take
    bool inUse = false;
    bool inPlace = false;     // its pages are in this process's page tables
    bool zero = false;        // its bytes are all zero
    bool zeroing = false;     // the keeper (the timer thread) is making them so
    bool lent = false;        // its memory file is with another process, which may give it back
    int64_t unusedSince = 0;  // monotonic ms, while not in use

    uint8_t* Bytes() const { return mapping.Bytes() + kFrameRoom; }
};

// Zeroes the frames that come free, so that the next block of their size finds one ready, and
// lets go of those unused for too long: a timer on the process runtime's thread
// (process_runtime.h), armed at once when a frame comes free and for the next idle deadline
// after that.
class Keeper final : public Timer {
private:
    void Fire() override;
};

// The store, a part of the process runtime: made at the first use, for the life of the
// process. Its frames are made and dropped outside the lock.
struct Store final : LockedPart {
    Store()
    {
        pthread_cond_init(&zeroed, nullptr);
        JoinRuntime(this);
    }

    // A child made by fork alone has neither the frames' mappings (MADV_DONTFORK) nor their
    // memory files (fork_guard.h): it starts afresh and leaves the parent's records be, as
    // their addresses may be the child's to reuse. The parent's threads may have waited on the
    // condition.
    void AfterForkInChild() override
    {
        frames.clear();  // the records themselves are left be
        for (size_t& size : lentSizes)
            size = 0;
        pthread_cond_init(&zeroed, nullptr);
    }

    pthread_cond_t zeroed;  // a frame is zero
    std::vector<Frame*> frames;
    std::atomic<uint64_t> lastId{0};
    // The sizes of the frames lent out last, the latest first.
    size_t lentSizes[kKeptFrames] = {};
    Keeper keeper;
};

Store& S()
{
    return MadeOnce<Store>();
}

// The store's lock, held for a scope.
class Hold : public PartLock {
public:
    Hold() : PartLock(S()) {}
};

// A frame of `size` bytes in the memory file `file`, which has that layout; null when it does
// not, or cannot be mapped.
Frame* MapFrame(ForkClosedDescriptor file, size_t size)
{
    if (!file.Valid() || size == 0 || size > SIZE_MAX - kFrameRoom)
        return nullptr;
    struct stat status;
    const int seals = fcntl(file.Get(), F_GET_SEALS);
    if (seals < 0 || (seals & kFixedSize) != kFixedSize || fstat(file.Get(), &status) != 0 ||
        !S_ISREG(status.st_mode) || static_cast<uint64_t>(status.st_size) != kFrameRoom + size)
        return nullptr;
    // Another process's now and then: a forked child that wrote into it would write into theirs.
    UniqueMapping mapping = MapSharedUnforked(file.Get(), kFrameRoom + size);
    if (!mapping.Valid())
        return nullptr;
    Frame* frame = new (std::nothrow) Frame;
    if (!frame)
        return nullptr;
    frame->file = std::move(file);
    frame->mapping = std::move(mapping);
    frame->size = size;
    frame->inode = status.st_ino;
    return frame;
}

// Under the lock: the frames not in use beyond kKeptFrames, the longest unused first, and
// those unused since `before`, out of the store into `dropped`.
void Trim(int64_t before, std::vector<Frame*>* dropped)
{
    for (;;) {
        size_t unused = 0;
        Frame* oldest = nullptr;
        size_t at = 0;
        for (size_t i = 0; i < S().frames.size(); ++i) {
            Frame* frame = S().frames[i];
            if (frame->inUse || frame->zeroing)
                continue;
            ++unused;
            if (!oldest || frame->unusedSince < oldest->unusedSince) {
                oldest = frame;
                at = i;
            }
        }
        if (!oldest || (unused <= kKeptFrames && oldest->unusedSince > before))
            return;
        S().frames.erase(S().frames.begin() + static_cast<std::ptrdiff_t>(at));
        dropped->push_back(oldest);
    }
}

void Drop(const std::vector<Frame*>& dropped)
{
    for (Frame* frame : dropped)
        delete frame;
}

// Under the lock: a frame free for the next block whose bytes are not zero yet, or null.
Frame* Dirty()
{
    for (Frame* frame : S().frames) {
        if (!frame->inUse && !frame->lent && !frame->zeroing && !frame->zero)
            return frame;
    }
    return nullptr;
}

void Keeper::Fire()
{
    std::vector<Frame*> dropped;
    Hold hold;
    while (Frame* frame = Dirty()) {
        frame->zeroing = true;
        hold.Unlock();
        memset(frame->Bytes(), 0, frame->size);
        hold.Lock();
        frame->zeroing = false;
        frame->zero = true;
        frame->inPlace = true;
        pthread_cond_broadcast(&S().zeroed);
    }
    Trim(MonotonicMilliseconds() - kFrameIdleMs, &dropped);
    int64_t earliest = INT64_MAX;
    for (const Frame* frame : S().frames) {
        if (!frame->inUse && frame->unusedSince < earliest)
            earliest = frame->unusedSince;
    }
    if (earliest != INT64_MAX)
        Arm(NanosecondsOf(earliest + kFrameIdleMs));
    hold.Unlock();
    Drop(dropped);
}

// Under the lock: `frame` has just gone unused.
void Unused(Frame* frame, std::vector<Frame*>* dropped)
{
    frame->unusedSince = MonotonicMilliseconds();
    if (frame->size < kKeptFrom) {
        for (size_t i = 0; i < S().frames.size(); ++i) {
            if (S().frames[i] == frame) {
                S().frames.erase(S().frames.begin() + static_cast<std::ptrdiff_t>(i));
                dropped->push_back(frame);
                return;
            }
        }
    }
    Trim(INT64_MIN, dropped);
    // Without the timer thread, what is kept goes when more come, or with the process, and a
    // block zeroes its frame itself.
    S().keeper.Arm(MonotonicNanoseconds());
}

}  // namespace

namespace {

// Puts the frame's pages in place at once, where they are not yet: one call in place of a
// fault a page. Read faults, as a memory file's pages are mapped writable by them, and those
// already there are mapped many to a fault.
void PutInPlace(Frame* frame)
{
    if (frame->inPlace)
        return;
    uint8_t* start = frame->mapping.Bytes();
    const size_t length = frame->mapping.Length();
#ifdef MADV_POPULATE_READ
    if (madvise(start, length, MADV_POPULATE_READ) != 0)
#endif
    {
        // Kernels before 5.14: a read of every page.
        volatile const uint8_t* bytes = start;
        for (size_t at = 0; at < length; at += 4096)
            (void)bytes[at];
    }
    frame->inPlace = true;
}

// With the lock held: a kept frame of `size` not lent out, marked in use; one the keeper is
// zeroing is waited for, as it is ready sooner than a fresh one. Null for none.
Frame* TakeKept(size_t size, Hold* hold)
{
    for (;;) {
        bool zeroing = false;
        for (Frame* frame : S().frames) {
            if (frame->inUse || frame->lent || frame->size != size)
                continue;
            if (frame->zeroing) {
                zeroing = true;
                continue;
            }
            frame->inUse = true;
            frame->id = ++S().lastId;
            return frame;
        }
        if (!zeroing)
            return nullptr;
        hold->Wait(&S().zeroed);
    }
}

// Under the lock: whether the process lends frames of `size` again and again, and holds too
// few of them for two to take turns.
bool WantsAnother(size_t size)
{
    bool lentBefore = false;
    for (const size_t lent : S().lentSizes)
        lentBefore = lentBefore || lent == size;
    size_t held = 0;
    for (const Frame* frame : S().frames)
        held += frame->size == size;
    return lentBefore && held < 2;
}

}  // namespace

uint8_t* TakeKeptFrame(size_t size)
{
    Frame* taken = nullptr;
    {
        Hold hold;
        taken = TakeKept(size, &hold);
    }
    if (!taken)
        return nullptr;
    PutInPlace(taken);
    if (!taken->zero)
        memset(taken->Bytes(), 0, size);  // its pages are in place: no fault, no kernel zeroing
    taken->zero = false;                  // the block's user writes into it
    return taken->Bytes();
}

uint8_t* TakeFrameToLend(size_t size, ForkClosedDescriptor made)
{
    Frame* taken = nullptr;
    {
        Hold hold;
        if (!WantsAnother(size))
            taken = TakeKept(size, &hold);
    }
    if (taken) {
        PutInPlace(taken);
        taken->zero = false;
        return taken->Bytes();
    }
    ForkClosedDescriptor file =
        made.Valid() ? std::move(made) : MakeSealableMemoryFile("capture-frame");
    if (!file.Valid() || size == 0 || size > SIZE_MAX - kFrameRoom ||
        !FixMemoryFileSize(file.Get(), kFrameRoom + size))
        return nullptr;
    Frame* frame = MapFrame(std::move(file), size);
    if (!frame)
        return nullptr;
    frame->inUse = true;
    frame->id = ++S().lastId;
    PutInPlace(frame);
    const Hold hold;
    try {
        S().frames.push_back(frame);
    } catch (const std::bad_alloc&) {
        delete frame;
        return nullptr;
    }
    return frame->Bytes();
}

bool ReleaseFrame(uint8_t* bytes)
{
    std::vector<Frame*> dropped;
    bool found = false;
    {
        const Hold hold;
        for (Frame* frame : S().frames) {
            if (frame->inUse && frame->Bytes() == bytes) {
                frame->inUse = false;
                frame->id = 0;
                Unused(frame, &dropped);
                found = true;
                break;
            }
        }
    }
    Drop(dropped);
    return found;
}

uint64_t FrameOf(const void* bytes, size_t size)
{
    const Hold hold;
    for (const Frame* frame : S().frames) {
        if (frame->inUse && frame->Bytes() == bytes && frame->size == size)
            return frame->id;
    }
    return 0;
}

bool LendFrame(uint64_t id, int* file, uint64_t* offset)
{
    const Hold hold;
    for (Frame* frame : S().frames) {
        if (id != 0 && frame->inUse && frame->id == id) {
            frame->lent = true;
            if (S().lentSizes[0] != frame->size) {
                for (size_t i = kKeptFrames - 1; i > 0; --i)
                    S().lentSizes[i] = S().lentSizes[i - 1];
                S().lentSizes[0] = frame->size;
            }
            *file = frame->file.Get();
            *offset = kFrameRoom;
            return true;
        }
    }
    return false;
}

void GiveBackFrame(ForkClosedDescriptor file)
{
    struct stat status;
    if (!file.Valid() || fstat(file.Get(), &status) != 0)
        return;
    std::vector<Frame*> dropped;
    {
        const Hold hold;
        for (Frame* frame : S().frames) {
            if (frame->inode != status.st_ino)
                continue;
            frame->lent = false;
            if (!frame->inUse)
                Unused(frame, &dropped);
            file.Reset();  // ours is open still
            break;
        }
    }
    Drop(dropped);
    if (!file.Valid() || status.st_size < static_cast<off_t>(kFrameRoom + kKeptFrom))
        return;
    // Another process's frame: kept as one of ours.
    Frame* adopted = MapFrame(std::move(file), static_cast<size_t>(status.st_size) - kFrameRoom);
    if (!adopted)
        return;
    {
        const Hold hold;
        try {
            S().frames.push_back(adopted);
            Unused(adopted, &dropped);
        } catch (const std::bad_alloc&) {
            delete adopted;
        }
    }
    Drop(dropped);
}

}  // namespace linux_platform
