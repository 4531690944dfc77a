/*
 * Folds the monotonic clock's two fields into one nanosecond count.
 */
#include "platform/linux/process/clock.h"

#include <time.h>

namespace linux_platform {

int64_t MonotonicNanoseconds()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Widened before multiplying: 3 seconds would overflow 32 bits.
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace linux_platform
