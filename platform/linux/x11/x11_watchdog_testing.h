// For tests only (x11_watchdog.h): a shorter bound, so that a frozen server costs a test less
// than the shipped limit.
#pragma once

namespace linux_platform {

// The limit for the exchanges that start after this call; 0 or less restores kX11WaitLimitMs.
void SetX11WaitLimitForTests(int milliseconds);

}  // namespace linux_platform
