#include "platform/linux/x11/x11_kept_connection.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <new>
#include <string>
#include <utility>

#include "platform/linux/process/clock.h"
#include "platform/linux/process/environment.h"
#include "platform/linux/process/process_runtime.h"
#include "platform/linux/process/sigpipe_guard.h"
#include "platform/linux/x11/x11_connect.h"
#include "platform/linux/x11/x11_kept_connection_testing.h"
#include "platform/linux/x11/x11_shared_segment.h"

namespace linux_platform {

struct X11KeptConnection;
struct X11KeptSegment;

// Copies at once on a connection each have a segment of their own, up to this many, so that
// threads capturing at once all have the server write into their memory; a copy past them
// takes the plain request.
constexpr int kSegmentsPerConnection = 4;

// Gives a kept segment back once it has gone unused for the idle delay: a timer on the process
// runtime's thread, which must not wait on the server (process_runtime.h).
class SegmentReaper final : public Timer {
public:
    explicit SegmentReaper(X11KeptSegment* kept) : kept_(kept) {}
    ~SegmentReaper() { Disarm(); }

private:
    void Fire() override;
    X11KeptSegment* kept_;
};

// One of a connection's segments; its address is the token a lent one is given back with.
struct X11KeptSegment {
    X11KeptConnection* connection = nullptr;
    // Touched by whoever has it lent, outside the lock; by the lock's holder otherwise.
    X11SharedSegment segment;
    bool lent = false;  // under the registry's lock
    int64_t idleSinceMs = 0;
    SegmentReaper reaper{this};
};

struct X11KeptConnection {
    std::string name;         // the display's name and the Xauthority file's, which pick it
    UniqueX11Connection xcb;  // goes after the segments
    X11Root root;
    unsigned generation = 0;  // the registry's when it was made
    std::mutex exchange;
    // Under the registry's lock from here on.
    int uses = 0;
    bool failed = false;
    bool listed = false;
    int sharedMemory = -1;  // -1 not asked yet, else 0 or 1
    bool copied = false;
    int64_t lastUseMs = 0;
    X11KeptSegment segments[kSegmentsPerConnection];
};

namespace {

// Display names alternated between, each kept; past this many, the one unused longest goes.
constexpr int kKept = 4;

// A segment unused this long is given back, so that a process that captured once does not
// hold a frame of memory, and the server a mapping of it, for the rest of its life.
constexpr int kSegmentIdleMs = 5000;

std::atomic<int> testIdleMs{0};
std::atomic<bool> keeping{true};

int SegmentIdleMs()
{
    const int shortened = testIdleMs.load(std::memory_order_relaxed);
    return shortened > 0 ? shortened : kSegmentIdleMs;
}

// The registry of the kept connections: a part of the process runtime (process_runtime.h),
// made at the first use, for the life of the process.
struct Registry final : LockedPart {
    Registry() { JoinRuntime(this); }

    // A forked child starts a registry of its own and leaves the parent's records alone: their
    // sockets are closed in the child, their numbers may be reused, and their reapers are the
    // parent's timers.
    void AfterForkInChild() override
    {
        for (X11KeptConnection*& slot : listed)
            slot = nullptr;
        generation.fetch_add(1);
    }

    X11KeptConnection* listed[kKept] = {};
    std::atomic<unsigned> generation{0};
};

Registry& Kept()
{
    return MadeOnce<Registry>();
}

unsigned Generation()
{
    return Kept().generation.load();
}

class Locked : public PartLock {
public:
    Locked() : PartLock(Kept()) {}
};

void Unlist(X11KeptConnection* kept)
{
    for (X11KeptConnection*& slot : Kept().listed)
        if (slot == kept)
            slot = nullptr;
    kept->listed = false;
}

// Our side only: the server lets go of the segments with the connection.
void Close(X11KeptConnection* kept)
{
    for (X11KeptSegment& segment : kept->segments)
        segment.segment = X11SharedSegment();
    delete kept;
}

// Ends one use; the last one of a connection no later use may have closes it.
void EndUse(X11KeptConnection* kept)
{
    bool close = false;
    {
        Locked held;
        if (kept->generation != Generation())
            return;
        close = --kept->uses == 0 && (kept->failed || !kept->listed);
        if (close && kept->listed)
            Unlist(kept);
    }
    if (close)
        Close(kept);
}

// The pixel layout of the root window, from the connection setup: the pixmap format of the
// root depth gives the pixel size and row padding, the root visual the channel masks.
bool RootFormat(const xcb_setup_t* setup, const xcb_screen_t* screen, PixelFormat* format)
{
    bool found = false;
    for (xcb_format_iterator_t it = xcb_setup_pixmap_formats_iterator(setup); it.rem;
         xcb_format_next(&it)) {
        if (it.data->depth == screen->root_depth) {
            format->bitsPerPixel = it.data->bits_per_pixel;
            format->scanlinePad = it.data->scanline_pad;
            found = true;
        }
    }
    if (!found)
        return false;
    format->msbFirst = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;

    for (xcb_depth_iterator_t depths = xcb_screen_allowed_depths_iterator(screen); depths.rem;
         xcb_depth_next(&depths)) {
        if (depths.data->depth != screen->root_depth)
            continue;
        for (xcb_visualtype_iterator_t visuals = xcb_depth_visuals_iterator(depths.data);
             visuals.rem; xcb_visualtype_next(&visuals)) {
            const xcb_visualtype_t* visual = visuals.data;
            if (visual->visual_id != screen->root_visual)
                continue;
            // Colour-mapped visuals would need the colormap read back; not handled.
            if (visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR)
                return false;
            format->redMask = visual->red_mask;
            format->greenMask = visual->green_mask;
            format->blueMask = visual->blue_mask;
            return IsSupported(*format);
        }
    }
    return false;
}

X11KeptConnection* Connect(const char* display, const std::string& key, long long deadline,
                           int* width, int* height)
{
    int screenNumber = 0;
    UniqueX11Connection xcb(
        X11ConnectWithLimit(display, &screenNumber, InForkedChild::Closed, deadline));
    if (xcb_connection_has_error(xcb.get()))
        return nullptr;
    const xcb_setup_t* setup = xcb_get_setup(xcb.get());
    const xcb_screen_t* screen = nullptr;
    int index = 0;
    for (xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup); it.rem;
         xcb_screen_next(&it), ++index)
        if (index == screenNumber)
            screen = it.data;
    X11Root root;
    X11KeptConnection* kept = nullptr;
    if (screen && RootFormat(setup, screen, &root.format))
        kept = new (std::nothrow) X11KeptConnection;
    if (!kept)
        return nullptr;
    for (X11KeptSegment& segment : kept->segments)
        segment.connection = kept;
    kept->name = key;
    kept->xcb = std::move(xcb);
    root.window = screen->root;
    root.depth = screen->root_depth;
    kept->root = root;
    *width = screen->width_in_pixels;
    *height = screen->height_in_pixels;
    return kept;
}

// Whether a kept connection still reaches its server by `deadline`, and the root's size now
// (it changes with the screen's mode). One round trip; a server that went away or was reset
// has closed the socket, which fails it at once.
bool StillThere(X11KeptConnection* kept, long long deadline, int* width, int* height)
{
    xcb_connection_t* xcb = kept->xcb.get();
    const std::lock_guard<std::mutex> exchange(kept->exchange);
    if (xcb_connection_has_error(xcb))
        return false;
    X11WaitScope bounded(xcb, deadline);
    // Nothing asks for events; errors of requests sent unchecked come as such.
    while (xcb_generic_event_t* event = xcb_poll_for_event(xcb))
        free(event);
    xcb_generic_error_t* error = nullptr;
    xcb_get_geometry_reply_t* geometry =
        xcb_get_geometry_reply(xcb, xcb_get_geometry(xcb, kept->root.window), &error);
    const bool there = geometry && !error;
    if (there) {
        *width = geometry->width;
        *height = geometry->height;
    }
    free(geometry);
    free(error);
    return there;
}

// Kept connections nobody uses whose server has hung up: closed now rather than at their
// name's next use. Under the lock; returns them to be closed outside it.
int TakeHungUp(X11KeptConnection** out)
{
    int count = 0;
    for (X11KeptConnection*& slot : Kept().listed) {
        if (!slot || slot->uses > 0)
            continue;
        pollfd peer = {xcb_get_file_descriptor(slot->xcb.get()), POLLRDHUP, 0};
        if (poll(&peer, 1, 0) == 1 && (peer.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
            slot->listed = false;
            out[count++] = slot;
            slot = nullptr;
        }
    }
    return count;
}

// Lists a new connection in a free slot or the one of the connection unused longest; a
// connection that finds every slot in use stays unlisted and closes with its use. Returns
// the connection it displaced, to be closed outside the lock.
X11KeptConnection* List(X11KeptConnection* kept)
{
    X11KeptConnection** chosen = nullptr;
    for (X11KeptConnection*& slot : Kept().listed) {
        if (slot && slot->name == kept->name && !slot->failed)
            return nullptr;  // made meanwhile by another thread: this one stays unlisted
        if (!slot)
            chosen = &slot;
    }
    X11KeptConnection* displaced = nullptr;
    if (!chosen) {
        for (X11KeptConnection*& slot : Kept().listed)
            if (slot->uses == 0 && (!chosen || slot->lastUseMs < (*chosen)->lastUseMs))
                chosen = &slot;
        if (!chosen)
            return nullptr;
        displaced = *chosen;
        displaced->listed = false;
    }
    *chosen = kept;
    kept->listed = true;
    return displaced;
}

}  // namespace

// On the timer thread. The segment is given back only while nobody has it lent or exchanges on
// the connection, and only as far as the server takes the detach at once (X11SharedSegment::
// ReleaseAtOnce); a connection whose server does not is failed, and lets go of the segment as
// it closes.
void SegmentReaper::Fire()
{
    X11KeptSegment* idle = kept_;
    X11KeptConnection* kept = idle->connection;
    {
        Locked held;
        if (kept->failed || !kept->listed || idle->lent || !idle->segment.Valid())
            return;  // watched again once it is given back, or it goes with its connection
        const int64_t due = idle->idleSinceMs + SegmentIdleMs();
        if (MonotonicMilliseconds() < due) {
            Arm(NanosecondsOf(due));
            return;
        }
        idle->lent = true;
        ++kept->uses;
    }
    bool exchanged = false, detached = false;
    {
        std::unique_lock<std::mutex> exchange(kept->exchange, std::try_to_lock);
        if (exchange.owns_lock()) {
            SigpipeGuard guard;
            exchanged = true;
            detached = idle->segment.ReleaseAtOnce(kept->xcb.get());
        }
    }
    {
        Locked held;
        idle->lent = false;
        if (!exchanged) {
            // In use meanwhile, so not idle: watched again a delay from now.
            idle->idleSinceMs = MonotonicMilliseconds();
            Arm(NanosecondsOf(idle->idleSinceMs + SegmentIdleMs()));
        } else if (!detached) {
            kept->failed = true;
            if (kept->listed)
                Unlist(kept);
        }
    }
    EndUse(kept);  // the last that touches the connection, which may go here
}

X11ConnectionUse::X11ConnectionUse(X11ConnectionUse&& other) noexcept
    : kept_(std::exchange(other.kept_, nullptr))
{
}

X11ConnectionUse& X11ConnectionUse::operator=(X11ConnectionUse&& other) noexcept
{
    if (this != &other) {
        Reset();
        kept_ = std::exchange(other.kept_, nullptr);
    }
    return *this;
}

void X11ConnectionUse::Reset()
{
    if (kept_)
        EndUse(std::exchange(kept_, nullptr));
}

bool X11ConnectionUse::Usable() const
{
    return kept_ && kept_->generation == Generation();
}

xcb_connection_t* X11ConnectionUse::Xcb() const
{
    return kept_->xcb.get();
}

const X11Root& X11ConnectionUse::Root() const
{
    return kept_->root;
}

std::mutex& X11ConnectionUse::Exchange() const
{
    return kept_->exchange;
}

bool X11ConnectionUse::SharedMemoryUsable() const
{
    {
        Locked held;
        if (kept_->sharedMemory >= 0)
            return kept_->sharedMemory == 1;
    }
    const bool usable = X11SharedMemoryUsable(kept_->xcb.get());
    Locked held;
    kept_->sharedMemory = usable ? 1 : 0;
    return usable;
}

bool X11ConnectionUse::FirstCopy() const
{
    Locked held;
    return !std::exchange(kept_->copied, true);
}

void X11ConnectionUse::Fail() const
{
    Locked held;
    if (kept_->generation != Generation())
        return;
    kept_->failed = true;
    if (kept_->listed)
        Unlist(kept_);
}

bool X11ConnectionUse::LendSegment(size_t size, uint8_t** bytes, uint32_t* segment,
                                   void** token) const
{
    X11KeptSegment* chosen = nullptr;
    {
        Locked held;
        if (kept_->failed)
            return false;
        // The first free one that is made already: copies one at a time keep using the same
        // one, and those that copies at once made go idle and are given back.
        for (X11KeptSegment& free : kept_->segments) {
            if (free.lent)
                continue;
            if (free.segment.Valid()) {
                chosen = &free;
                break;
            }
            if (!chosen)
                chosen = &free;
        }
        if (!chosen)
            return false;
        chosen->lent = true;
        ++kept_->uses;
    }
    X11SharedSegment& kept = chosen->segment;
    if (!kept.Valid() || kept.Size() < size) {
        kept.Release(kept_->xcb.get());
        if (!kept.Make(kept_->xcb.get(), size)) {
            ReturnX11Segment(chosen, 0);
            return false;
        }
    }
    *bytes = kept.Bytes();
    *segment = kept.Id();
    *token = chosen;
    return true;
}

void ReturnX11Segment(void* token, size_t)
{
    X11KeptSegment* returned = static_cast<X11KeptSegment*>(token);
    X11KeptConnection* kept = returned->connection;
    {
        Locked held;
        if (kept->generation != Generation())
            return;
        returned->lent = false;
        returned->idleSinceMs = MonotonicMilliseconds();
        // Without a timer thread the segment goes with its connection, or with the process.
        if (returned->segment.Valid() && kept->listed)
            returned->reaper.Arm(NanosecondsOf(returned->idleSinceMs + SegmentIdleMs()));
    }
    EndUse(kept);
}

X11ConnectionUse UseX11Display(const char* name, int* width, int* height)
{
    X11ConnectionUse use;
    if (!name)
        name = EnvironmentValue("DISPLAY");
    if (!name || !*name)
        return use;
    SigpipeGuard guard;
    // One bound for the call: a server that does not answer the check below leaves no time
    // for a fresh connection to wait on it again.
    const long long deadline = X11DeadlineFromNow();
    // The display and the credentials the environment names now: a connection made with
    // another Xauthority file is not this environment's.
    const char* authority = EnvironmentValue("XAUTHORITY");
    const char* home = EnvironmentValue("HOME");
    std::string key = std::string(name) + '\n' + (authority ? "A" : "H") +
                      (authority ? authority
                       : home    ? home
                                 : "");

    const bool keep = keeping.load(std::memory_order_relaxed);
    X11KeptConnection* hungUp[kKept];
    int hungUpCount = 0;
    X11KeptConnection* found = nullptr;
    {
        Locked held;
        hungUpCount = TakeHungUp(hungUp);
        for (X11KeptConnection* kept : Kept().listed)
            if (keep && kept && kept->name == key && !kept->failed)
                found = kept;
        if (found) {
            ++found->uses;
            found->lastUseMs = MonotonicMilliseconds();
        }
    }
    for (int i = 0; i < hungUpCount; ++i)
        Close(hungUp[i]);
    if (found) {
        use.kept_ = found;
        if (StillThere(found, deadline, width, height))
            return use;
        use.Fail();
        use.Reset();
    }

    X11KeptConnection* made = Connect(name, key, deadline, width, height);
    if (!made)
        return use;
    X11KeptConnection* displaced = nullptr;
    {
        Locked held;
        made->generation = Generation();
        made->uses = 1;
        made->lastUseMs = MonotonicMilliseconds();
        if (keep)
            displaced = List(made);
    }
    if (displaced)
        Close(displaced);
    use.kept_ = made;
    return use;
}

void ReleaseKeptX11Connections()
{
    X11KeptConnection* unused[kKept];
    int count = 0;
    {
        Locked held;
        for (X11KeptConnection*& slot : Kept().listed) {
            if (slot && slot->uses == 0) {
                slot->listed = false;
                unused[count++] = slot;
                slot = nullptr;
            }
        }
    }
    for (int i = 0; i < count; ++i)
        Close(unused[i]);
}

void SetX11KeepingForBenchmarks(bool keep)
{
    keeping.store(keep, std::memory_order_relaxed);
}

void SetX11SegmentIdleForTests(int milliseconds)
{
    testIdleMs.store(milliseconds > 0 ? milliseconds : 0, std::memory_order_relaxed);
}

int KeptX11Connections()
{
    Locked held;
    int count = 0;
    for (X11KeptConnection* kept : Kept().listed)
        count += kept != nullptr;
    return count;
}

}  // namespace linux_platform
