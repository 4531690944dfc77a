// The local socket on which the running clipboard owner of a desktop takes the next capture's
// call (see clipboard_protocol.h). It lives beside the clipboard lock, in the user's private
// directory, under a name made from the clipboard's key (clipboard_lock.h: an X display's, or a
// compositor's): a path that only we can reach, not an abstract socket that any user could
// bind first. Both ends check that the other runs as us.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include "platform/linux/process/unique_descriptor.h"

namespace linux_platform {

// The socket's path for the clipboard with `key`; false when it cannot be made or is too long
// for a socket.
bool OwnerSocketPath(const char* key, char* path, size_t size);

// The owner's side: replaces whatever is at the path with a socket of this process, listening.
// Non-blocking, closed on exec. None on failure (the owner then serves without it).
UniqueDescriptor ListenForCallers(const char* key);

// The owner's side: the next waiting caller that runs as our user, non-blocking; none when
// none waits. Connections from other users are closed unanswered.
UniqueDescriptor AcceptCaller(int listener);

// The caller's side: a connection to the running owner of the clipboard, non-blocking, and the
// owner's process id. None when no owner listens, none of ours does, or its queue is full (a
// stuck owner must not make us wait). Marked for fork (fork_guard.h). The owner's own sockets
// above are not marked: it forks with them.
ForkClosedDescriptor ConnectToOwner(const char* key, pid_t* owner);

}  // namespace linux_platform
