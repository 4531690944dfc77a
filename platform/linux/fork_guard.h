// Descriptors that a child made by fork() without exec must not keep. A child inherits every
// descriptor, and with it the open file description: a clipboard lock taken by the parent
// would stay taken for as long as the child lives, and the parent's X connection or owner
// socket would stay open at the other end. Descriptors marked here are closed in the child
// right after fork(), before the child's own code runs. O_CLOEXEC covers exec; this covers
// fork alone (multiprocessing's fork start method, for one).
#pragma once

namespace linux_platform {

// Marks `descriptor` as the parent's only. Call it right after making the descriptor, and
// UnmarkForkClosed before closing it, so that a child never closes a number that has since
// been reused. False when the table is full; the descriptor is then inherited as before.
bool MarkForkClosed(int descriptor);
void UnmarkForkClosed(int descriptor);

}  // namespace linux_platform
