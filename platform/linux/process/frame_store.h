// Frames: blocks of memory that another process can be handed, each a memory file sealed at
// its size and mapped here, with a page of room before its bytes (where the clipboard owner
// puts a bitmap file's headers, so that the file lies whole in the memory file). A global
// memory block of a screen's pixels is a kept frame when one of its size is there: the pixel
// read writes it once, and the clipboard lends the same memory to its owner program instead
// of converting the pixels again. The owner gives a frame back when the next capture takes the
// clipboard: in a loop two frames of a size take turns, one with the owner and one here.
//
// A fresh memory file costs a page fault each 4 KiB, far more than fresh anonymous memory in
// huge pages; so a block takes a frame only when one is kept, and the
// clipboard, which reads the pixels into a frame itself for a block that is none, makes a
// fresh one only where the process hands frames of that size over again and again.
//
// A frame lent out is not handed to anyone here again until it is given back; a frame of a
// screen's size (kKeptFrom) that the process no longer uses is kept for the next block of its
// size, its pages in place, and let go when it has gone unused for kFrameIdleMs, or when more
// are kept than kKeptFrames; a smaller one goes at once. The process runtime's timer thread
// (process_runtime.h) zeroes the frames that come free meanwhile, so that a block rarely waits
// for that. Safe on several threads; a child made by fork alone starts with none (the parent's
// are neither mapped nor open in it).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/linux/process/unique_descriptor.h"

namespace linux_platform {

// Where a frame's bytes start in its memory file.
constexpr size_t kFrameRoom = 4096;
// Frames the process does not use, kept at most; one more goes at once (one that the timer
// thread is zeroing, once it is done).
constexpr int kKeptFrames = 3;
// Frames smaller than this are not kept: a fresh one costs little beside what it would hold.
constexpr size_t kKeptFrom = 2 * 1024 * 1024;
// A frame unused for this long is let go.
constexpr int kFrameIdleMs = 5000;

// A kept frame of `size` bytes, all zero; null when none of that size is kept.
uint8_t* TakeKeptFrame(size_t size);

// A frame of `size` bytes for memory that is about to be written whole and lent out, its pages
// in place, its bytes as they were: a kept one of that size; a fresh one (in the memory file
// `made` when that is given: an empty one that takes seals) when none is kept, or when the
// process has lent frames of the size before and holds fewer than two, so that the kept one
// is left for the next block. Null when none can be had.
uint8_t* TakeFrameToLend(size_t size, ForkClosedDescriptor made = ForkClosedDescriptor());

// The frame whose bytes start at `bytes` is no longer used here: kept for the next one, unless
// it is lent out (then it is kept once it comes back). False for anything but a frame.
bool ReleaseFrame(uint8_t* bytes);

// The identity of the frame whose bytes are exactly [bytes, bytes + size): the same number
// as long as it stays the same frame in the same use; 0 for none.
uint64_t FrameOf(const void* bytes, size_t size);

// Lends the frame `id` (FrameOf) out: its memory file, open for as long as the frame is kept
// here (the borrower gets its own descriptor of it), and where its bytes start in it. False
// when there is no such frame in use any more.
bool LendFrame(uint64_t id, int* file, uint64_t* offset);

// A memory file handed back by a process a frame was lent to: the frame is free for the next
// block once it is no longer used here. One that stands for no frame of ours (lent by another
// process, say) is kept as a frame of its own when it has a frame's layout, and closed
// otherwise.
void GiveBackFrame(ForkClosedDescriptor file);

}  // namespace linux_platform
