// Large blocks of the code linked into the module, on transparent huge pages.
//
// The module links XCB in, and XCB reads each reply into a block of its own from malloc: an
// image reply is a fresh mapping of ordinary pages, faulted in 4 KiB at a time as the reply
// is read, most of a capture's time in a fresh process. The module's link routes malloc,
// calloc, realloc and free here (-Wl,--wrap, cmake/linking.cmake): a block of a huge page or
// more is a HugeBlock of its own; smaller blocks, and every block not made here, are the C
// library's. Each is unmapped when it is freed, as the C library gives back a block past its
// mapping bound: a process holds no such block beyond those in use. Blocks made by code
// outside the link (the C library, other shared libraries) never reach these functions, and those
// freed here by mistake of origin are told apart by address.
#pragma once

#include <stddef.h>

extern "C" {
void* __wrap_malloc(size_t size);
void* __wrap_calloc(size_t count, size_t size);
void* __wrap_realloc(void* block, size_t size);
void __wrap_free(void* block);
}

namespace linux_platform {

// The size from which a block is made on huge pages.
constexpr size_t kLargeAllocationFrom = size_t{2} << 20;

// How many such blocks live now (for tests).
int LiveLargeAllocations();

}  // namespace linux_platform
