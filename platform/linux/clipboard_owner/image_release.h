// Image memory given back without making the owner's loop wait: a large block is freed on a
// thread of its own, as unmapping it takes milliseconds (docs/design.md) that a capture which
// follows at once would wait for. Freeing it in place instead is a matter of deleting the
// thread in ReleaseSoon.
#pragma once

#include <stddef.h>

#include "platform/linux/clipboard_shared/image_memory.h"

namespace linux_platform {

// Making, filling or freeing memory up to this size takes well under a millisecond: it is
// done at once, in the loop.
constexpr size_t kMemoryHandledAtOnce = 4 << 20;

// Gives `memory` back (it is empty afterwards): at once when small, else on a thread of its
// own, or at once after all when no thread can be had.
void ReleaseSoon(ImageMemory* memory);

}  // namespace linux_platform
