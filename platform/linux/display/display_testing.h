// What the native tests, the benchmarks and the timing program ask of a display context beyond
// the Windows names: the capture itself never calls these and always takes its backend's
// default path. Only they include this header.
#pragma once

#include "platform/linux/display/display_backend.h"
#include "platform/win32.h"

namespace linux_platform {

// The path the display context's block copies try first; false for anything but a display
// context. The backend falls back by itself where the path is not available.
bool PreferCopyPath(HDC display, CopyPath path);

// The path that delivered the display context's latest block copy; false before the first.
bool LastCopyPath(HDC display, CopyPath* path);

// For benchmarks: the threads every pixel read is split among, whatever its size (up to
// kMostConversionThreads); 0 or less restores the shipped choice (ConversionThreadsFor).
void SetConversionThreadsForBenchmarks(int threads);

// The name of the backend behind a display context, null for anything else.
const char* DisplayBackendName(HDC display);

}  // namespace linux_platform
