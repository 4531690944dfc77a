// For tests only (file_path.h): a shorter wait for a pipe that takes no more bytes.
#pragma once

namespace linux_platform {

// The limit for the waits that start after this call; 0 or less restores kPipeWaitLimitMs.
void SetPipeWaitLimitForTests(int milliseconds);

}  // namespace linux_platform
