// The bytes a wide path names on the file system.
#pragma once

#include "platform/win32.h"

namespace linux_platform {

// UTF-8, except that U+DC80 to U+DCFF stand for the single bytes 0x80 to 0xFF (how the
// interpreter carries bytes that were not UTF-8), so that every name it can give round-trips.
// Null for a null path, for any other surrogate or a value past U+10FFFF, and when memory
// runs out; otherwise a NUL-terminated string to free().
char* EncodePath(LPCWSTR path);

}  // namespace linux_platform
