// The file services' own: the bytes a wide path names on the file system, and how long a
// write waits for a pipe.
#pragma once

#include "platform/win32.h"

namespace linux_platform {

// UTF-8, except that U+DC80 to U+DCFF stand for the single bytes 0x80 to 0xFF (how the
// interpreter carries bytes that were not UTF-8), so that every name it can give round-trips.
// Null for a null path, for any other surrogate or a value past U+10FFFF, and when memory
// runs out; otherwise a NUL-terminated string to free().
char* EncodePath(LPCWSTR path);

// The longest a write waits for a pipe (a FIFO at the path) to take any more bytes; past it
// the write fails. Like the bound on the X exchanges, it keeps a reader that holds the pipe
// open without reading from holding the capture, and an interrupt waiting for it, as long
// as it likes.
constexpr int kPipeWaitLimitMs = 10000;

}  // namespace linux_platform
