// What both owner programs do first (clipboard_protocol.h): keep none of their starter's
// descriptors but the channel, let a write to a reader that has gone fail rather than end
// them, and hold no folder in use.
#pragma once

namespace linux_platform {

// False when the process cannot be set up so.
bool StartOwnerProcess();

}  // namespace linux_platform
