// Descriptors that a child made by fork() without exec must not keep. A child inherits every
// descriptor, and with it the open file description: a clipboard lock taken by the parent
// would stay taken for as long as the child lives, and the parent's X connection or owner
// socket would stay open at the other end. Descriptors marked here are closed in the child
// right after fork(), before the child's own code runs. O_CLOEXEC covers exec; this covers
// fork alone (multiprocessing's fork start method, for one). posix_spawn runs no fork
// handlers (glibc clones without them), so a marked descriptor can still be handed to a
// spawned program through its file actions. The table is the process runtime's
// (process_runtime.h), whose fork handlers close what it holds.
#pragma once

#include <stdint.h>

namespace linux_platform {

// Marks `descriptor` as the parent's only. Call it right after making the descriptor, and
// UnmarkForkClosed before closing it, so that a child never closes a number that has since
// been reused. False when the table is full; the descriptor is then inherited as before.
bool MarkForkClosed(int descriptor);
void UnmarkForkClosed(int descriptor);

// Unmarks and closes; nothing for -1.
void CloseForkClosed(int descriptor);

// Tells whether a fork() in another thread may have copied descriptors made since the watch
// began: one under way then, or begun since, may have taken its copy before they were
// marked.
class ForkWatch {
public:
    ForkWatch();
    bool Undisturbed() const;

private:
    uint64_t begun_ = 0;
    bool quiet_ = false;
};

// Marks `count` descriptors made together under `watch`: true when they are safe from every
// fork (or cannot be made so: a full table, or forks that keep coming after `attempt` tries);
// otherwise false, with them unmarked and closed, to be made afresh.
bool KeepForkClosed(const int* descriptors, int count, const ForkWatch& watch, int attempt);

// Makes a descriptor with make(), which returns it or -1, and marks it; made afresh while a
// fork may have copied it before the mark.
template <typename Make>
int MakeForkClosed(Make make)
{
    for (int attempt = 1;; ++attempt) {
        const ForkWatch watch;
        const int descriptor = make();
        if (descriptor < 0 || KeepForkClosed(&descriptor, 1, watch, attempt))
            return descriptor;
    }
}

}  // namespace linux_platform
