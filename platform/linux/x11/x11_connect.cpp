#include "platform/linux/x11/x11_connect.h"

#include <X11/Xauth.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "platform/linux/process/clock.h"
#include "platform/linux/process/environment.h"
#include "platform/linux/process/fork_guard.h"
#include "platform/linux/process/sigpipe_guard.h"
#include "platform/linux/process/unique_descriptor.h"

namespace linux_platform {

namespace {

constexpr unsigned short kFamilyInternet = 0;   // as the Xauthority file numbers them
constexpr unsigned short kFamilyInternet6 = 6;  //
constexpr unsigned short kFamilyLocal = 256;    //
constexpr unsigned short kFamilyWild = 65535;   //

// A descriptor of the connection's socket, marked at once when a forked child must not have
// it; its owner unmarks it as it closes it.
void Keep(int fd, InForkedChild child)
{
    if (fd >= 0 && child == InForkedChild::Closed)
        MarkForkClosed(fd);
}

// Connects a non-blocking socket to `address`, waiting no longer than `deadline`.
int ConnectBefore(int family, const sockaddr* address, socklen_t length, long long deadline,
                  InForkedChild child)
{
    ForkClosedDescriptor fd(socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.Valid())
        return -1;
    Keep(fd.Get(), child);
    if (connect(fd.Get(), address, length) == 0)
        return fd.Release();
    if (errno != EINPROGRESS)  // a local socket whose backlog is full says EAGAIN: skipped
        return -1;
    for (;;) {
        const long long left = deadline - MonotonicNanoseconds();
        pollfd writable = {fd.Get(), POLLOUT, 0};
        const int polled =
            left <= 0 ? 0 : poll(&writable, 1, static_cast<int>((left + 999999) / 1000000));
        if (polled < 0 && errno == EINTR)
            continue;
        int error = 0;
        socklen_t size = sizeof error;
        if (polled == 1 && getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 && !error)
            return fd.Release();
        return -1;
    }
}

int ConnectLocal(int display, bool abstract, long long deadline, InForkedChild child)
{
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // The abstract name is the path with a NUL in front; it is not NUL-terminated.
    char* path = address.sun_path + (abstract ? 1 : 0);
    const int written = snprintf(path, sizeof address.sun_path - 1, "/tmp/.X11-unix/X%d", display);
    const socklen_t length = static_cast<socklen_t>(
        offsetof(sockaddr_un, sun_path) + (abstract ? 1 : 0) + written + (abstract ? 0 : 1));
    return ConnectBefore(AF_UNIX, reinterpret_cast<sockaddr*>(&address), length, deadline, child);
}

int ConnectTcp(const char* host, int display, long long deadline, InForkedChild child)
{
    char port[16];
    snprintf(port, sizeof port, "%d", 6000 + display);
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, port, &hints, &found) != 0)
        return -1;
    int fd = -1;
    for (addrinfo* at = found; at && fd < 0; at = at->ai_next)
        if (at->ai_family == AF_INET || at->ai_family == AF_INET6)
            fd = ConnectBefore(at->ai_family, at->ai_addr, at->ai_addrlen, deadline, child);
    freeaddrinfo(found);
    if (fd >= 0) {
        // Requests are small and each waits for its reply: no batching delay.
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    return fd;
}

// The Xauthority file, named as the library names it: XAUTHORITY, else .Xauthority in the
// home folder. Worked out here: the library's own keeps its answer in a static buffer, which
// connections made on several threads at once would share.
bool AuthorityFile(char* path, size_t size)
{
    int written;
    if (const char* named = EnvironmentValue("XAUTHORITY")) {
        written = snprintf(path, size, "%s", named);
    } else if (const char* home = EnvironmentValue("HOME")) {
        const bool root = home[0] != '\0' && home[1] == '\0';  // "/": no second slash
        written = snprintf(path, size, "%s%s", home, root ? ".Xauthority" : "/.Xauthority");
    } else {
        return false;
    }
    return written >= 0 && static_cast<size_t>(written) < size;
}

bool Same(const char* bytes, unsigned short length, const char* expected,
          unsigned short expectedLength)
{
    return length == expectedLength && (length == 0 || memcmp(bytes, expected, length) == 0);
}

// The first MIT-MAGIC-COOKIE-1 entry of the file for the host and display, as the library
// picks it: a wildcard family matches every host, an empty display number every display.
Xauth* FindCookie(unsigned short family, const char* address, unsigned short addressLength,
                  const char* number, unsigned short numberLength)
{
    char path[PATH_MAX];
    if (!AuthorityFile(path, sizeof path))
        return nullptr;
    FILE* file = fopen(path, "rbe");
    if (!file)
        return nullptr;
    static const char kCookie[] = "MIT-MAGIC-COOKIE-1";
    Xauth* found = nullptr;
    while (!found) {
        Xauth* entry = XauReadAuth(file);
        if (!entry)
            break;
        const bool host = entry->family == kFamilyWild ||
                          (entry->family == family &&
                           Same(entry->address, entry->address_length, address, addressLength));
        const bool screen = entry->number_length == 0 ||
                            Same(entry->number, entry->number_length, number, numberLength);
        if (host && screen && Same(entry->name, entry->name_length, kCookie, sizeof kCookie - 1))
            found = entry;
        else
            XauDisposeAuth(entry);
    }
    fclose(file);
    return found;
}

// The Xauthority entry for the server behind `fd`, keyed as XCB keys it: a local server
// (local socket or loopback address) by this machine's name, a remote one by its address.
Xauth* FindAuthorisation(int fd, int display)
{
    sockaddr_storage peer = {};
    socklen_t length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return nullptr;
    unsigned short family = kFamilyLocal;
    const char* address = nullptr;
    unsigned short addressLength = 0;
    char hostname[256];
    if (peer.ss_family == AF_INET) {
        const sockaddr_in* v4 = reinterpret_cast<const sockaddr_in*>(&peer);
        if ((ntohl(v4->sin_addr.s_addr) >> 24) != 127) {
            family = kFamilyInternet;
            address = reinterpret_cast<const char*>(&v4->sin_addr);
            addressLength = 4;
        }
    } else if (peer.ss_family == AF_INET6) {
        const sockaddr_in6* v6 = reinterpret_cast<const sockaddr_in6*>(&peer);
        const unsigned char* bytes = v6->sin6_addr.s6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            if (bytes[12] != 127) {
                family = kFamilyInternet;
                address = reinterpret_cast<const char*>(bytes + 12);
                addressLength = 4;
            }
        } else if (!IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) {
            family = kFamilyInternet6;
            address = reinterpret_cast<const char*>(bytes);
            addressLength = 16;
        }
    } else if (peer.ss_family != AF_UNIX) {
        return nullptr;
    }
    if (family == kFamilyLocal) {
        if (gethostname(hostname, sizeof hostname) != 0)
            return nullptr;
        hostname[sizeof hostname - 1] = '\0';
        address = hostname;
        addressLength = static_cast<unsigned short>(strlen(hostname));
    }
    char number[16];
    const int numberLength = snprintf(number, sizeof number, "%d", display);
    return FindCookie(family, address, addressLength, number,
                      static_cast<unsigned short>(numberLength));
}

}  // namespace

xcb_connection_t* X11ConnectWithLimit(const char* displayName, int* screen, InForkedChild child,
                                      long long deadlineNs)
{
    // A write to a socket the watchdog has shut must fail, not end the process.
    SigpipeGuard guard;
    char* host = nullptr;
    int display = 0, screenNumber = 0;
    // Named here: XCB would read DISPLAY itself.
    if (!displayName)
        displayName = EnvironmentValue("DISPLAY");
    if (!displayName || !xcb_parse_display(displayName, &host, &display, &screenNumber))
        return xcb_connect_to_fd(-1, nullptr);

    const long long deadline = deadlineNs > 0 ? deadlineNs : X11DeadlineFromNow();
    int fd = -1;
    // The local socket, abstract first and then in the file system; an empty host falls back
    // to TCP on this machine.
    const bool local = host[0] == '\0' || strcmp(host, "unix") == 0;
    if (local) {
        fd = ConnectLocal(display, true, deadline, child);
        if (fd < 0)
            fd = ConnectLocal(display, false, deadline, child);
    }
    if (fd < 0 && host[0] == '\0') {
        // This machine by its loopback addresses: no name to look up, which would have the C
        // library's resolver read the environment.
        fd = ConnectTcp("127.0.0.1", display, deadline, child);
        if (fd < 0)
            fd = ConnectTcp("::1", display, deadline, child);
    } else if (fd < 0 && strcmp(host, "unix") != 0) {
        // An IPv6 address comes in brackets.
        char* name = host;
        const size_t length = strlen(name);
        if (length > 2 && name[0] == '[' && name[length - 1] == ']') {
            name[length - 1] = '\0';
            ++name;
        }
        fd = ConnectTcp(name, display, deadline, child);
    }
    free(host);
    if (fd < 0)
        return xcb_connect_to_fd(-1, nullptr);

    Xauth* found = FindAuthorisation(fd, display);
    xcb_auth_info_t authorisation = {};
    if (found) {
        authorisation.namelen = found->name_length;
        authorisation.name = found->name;
        authorisation.datalen = found->data_length;
        authorisation.data = found->data;
    }
    xcb_connection_t* connection = nullptr;
    // XCB sends the setup and waits for the server's answer in here. It closes the socket
    // when the setup fails, so the watchdog gets a descriptor of its own for the same socket:
    // it never shuts down a number that something else may have opened meanwhile. Without
    // that descriptor, or without the watchdog, the setup is not tried: it could wait for ever.
    const ForkClosedDescriptor watched(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    Keep(watched.Get(), child);
    {
        X11WaitScope scope(watched.Get(), deadline);
        if (watched.Valid() && !scope.Expired() && MonotonicNanoseconds() < deadline)
            connection = xcb_connect_to_fd(fd, found ? &authorisation : nullptr);
    }
    if (!connection) {
        CloseForkClosed(fd);
        connection = xcb_connect_to_fd(-1, nullptr);
    } else if (xcb_connection_has_error(connection)) {
        // XCB has closed it already: unmarked at once, as the number may be taken again.
        UnmarkForkClosed(fd);
    }
    if (found)
        XauDisposeAuth(found);
    if (screen)
        *screen = screenNumber;
    return connection;
}

void X11Disconnect(xcb_connection_t* connection)
{
    if (!connection)
        return;
    // -1, nothing to unmark, for the connection XCB gives when it has none.
    UnmarkForkClosed(xcb_get_file_descriptor(connection));
    xcb_disconnect(connection);
}

}  // namespace linux_platform
