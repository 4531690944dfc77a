// Monotonic time for deadlines and bounds: it never steps back when the wall clock is set.
#pragma once

#include <stdint.h>

namespace linux_platform {

int64_t MonotonicNanoseconds();

inline int64_t MonotonicMilliseconds()
{
    return MonotonicNanoseconds() / 1000000;
}

constexpr int64_t NanosecondsOf(int64_t milliseconds)
{
    return milliseconds * 1000000;
}

}  // namespace linux_platform
