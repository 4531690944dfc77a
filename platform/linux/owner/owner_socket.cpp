#include "platform/linux/owner/owner_socket.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/linux/owner/clipboard_lock.h"
#include "platform/linux/process/fork_guard.h"

namespace linux_platform {

namespace {

bool SocketAddress(const char* key, sockaddr_un* address)
{
    memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    return OwnerSocketPath(key, address->sun_path, sizeof address->sun_path);
}

// The process at the other end runs as our user. For a listening socket the kernel records
// the process that called listen(), which the owner does after it has forked.
bool PeerIsUs(int socket, pid_t* pid)
{
    struct ucred peer = {};
    socklen_t size = sizeof peer;
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer ||
        peer.uid != geteuid() || peer.pid <= 0)
        return false;
    if (pid)
        *pid = peer.pid;
    return true;
}

}  // namespace

bool OwnerSocketPath(const char* key, char* path, size_t size)
{
    return ClipboardKeyFile(key, "socket", path, size);
}

UniqueDescriptor ListenForCallers(const char* key)
{
    sockaddr_un address;
    if (!SocketAddress(key, &address))
        return UniqueDescriptor();
    UniqueDescriptor listener(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listener.Valid())
        return listener;
    // The socket of an owner before us, alive or not: callers reach this one from now on. Only
    // a capture that holds the lock starts an owner, so two never do this at once.
    unlink(address.sun_path);
    if (bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener.Get(), 4) != 0)
        listener.Reset();
    return listener;
}

UniqueDescriptor AcceptCaller(int listener)
{
    for (;;) {
        UniqueDescriptor caller(accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!caller.Valid() && (errno == EINTR || errno == ECONNABORTED))
            continue;
        if (!caller.Valid() || PeerIsUs(caller.Get(), nullptr))
            return caller;
    }
}

ForkClosedDescriptor ConnectToOwner(const char* key, pid_t* owner)
{
    sockaddr_un address;
    if (!SocketAddress(key, &address))
        return ForkClosedDescriptor();
    ForkClosedDescriptor channel(MakeForkClosed(
        [] { return socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }));
    if (!channel.Valid())
        return channel;
    // Non-blocking: a full queue (EAGAIN) means an owner that does not accept, and no socket
    // or nobody behind it (ENOENT, ECONNREFUSED) means no owner.
    int connected;
    do {
        connected =
            connect(channel.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (connected != 0 && errno == EINTR);
    if (connected != 0 || !PeerIsUs(channel.Get(), owner))
        channel.Reset();
    return channel;
}

}  // namespace linux_platform
