/*
 * Plays an X server inside the test process: one thread polls a wake pipe, the listening socket
 * and the clients. Bytes from a client gather in its buffer until a whole request is there, which
 * is then answered with a reply built field by field. Descriptors sent along wait in a queue until
 * a segment request claims them. Stop wakes the thread through the pipe and joins it. The two
 * counters are atomic, as the test may read them while the thread runs.
 */
#include "tests/support/fake_x_server.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testing_x11 {

// Tries display numbers 150 to 249 in turn. A failed bind or listen closes the socket and moves
// on; a socket that cannot be made ends the search. The caller owns the descriptor returned, and
// `*number` is left alone on failure.
int ListenOnFreeDisplay(Listener kind, int* number)
{
    for (int n = 150; n < 250; ++n) {
        const int fd =
            socket(kind == Listener::Tcp ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        int bound;
        if (kind == Listener::Tcp) {
            sockaddr_in address = {};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(6000 + n));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        } else {
            sockaddr_un address = {};
            address.sun_family = AF_UNIX;
            const int length = snprintf(address.sun_path + 1, sizeof address.sun_path - 1,
                                        "/tmp/.X11-unix/X%d", n);
            // An abstract name starts with a zero byte and ends where the address length says, so
            // the length must be exact: for display 150 it is 2 bytes of family, the zero byte and
            // 19 characters, 22 in all.
            bound = bind(fd, reinterpret_cast<sockaddr*>(&address),
                         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length));
        }
        if (bound == 0 && listen(fd, 8) == 0) {
            *number = n;
            return fd;
        }
        close(fd);
    }
    return -1;
}

namespace {

constexpr uint32_t kRoot = 0x100;
constexpr uint32_t kVisual = 0x21;
constexpr uint8_t kShmOpcode = 130;

// Requests and replies as the protocol lays them out, little-endian (the only order the
// clients here send).
class Bytes {
public:
    // Keeps the low byte only, which U16 and U32 rely on: U16(0x1234) appends 34, then 12
    // (hexadecimal).
    Bytes& U8(uint32_t v)
    {
        data_.push_back(static_cast<uint8_t>(v));
        return *this;
    }
    Bytes& U16(uint32_t v) { return U8(v).U8(v >> 8); }
    Bytes& U32(uint32_t v) { return U16(v).U16(v >> 16); }
    Bytes& Zeros(size_t count)
    {
        data_.insert(data_.end(), count, 0);
        return *this;
    }
    // Pads to a multiple of four, as the protocol wants: 5 characters get 3 zeros, 4 get none.
    Bytes& Text(const std::string& text)
    {
        data_.insert(data_.end(), text.begin(), text.end());
        return Zeros((4 - text.size() % 4) % 4);
    }
    size_t Size() const { return data_.size(); }
    std::vector<uint8_t>& Data() { return data_; }

private:
    std::vector<uint8_t> data_;
};

uint32_t Read16(const uint8_t* at)
{
    return at[0] | uint32_t{at[1]} << 8;
}

uint32_t Read32(const uint8_t* at)
{
    return Read16(at) | Read16(at + 2) << 16;
}

// The length field counts the 4-byte units after the first 8 bytes, so the body is built first and
// measured: it is 116 bytes, giving 29. A change to its fields must keep the total a multiple of
// four.
Bytes SetupReply()
{
    const std::string vendor = "fake";
    Bytes data;
    data.U32(1).U32(0x00400000).U32(0x001FFFFF).U32(256);
    data.U16(static_cast<uint32_t>(vendor.size())).U16(65535).U8(1).U8(1);
    data.U8(0).U8(0).U8(32).U8(32).U8(8).U8(255).Zeros(4).Text(vendor);
    data.U8(24).U8(32).U8(32).Zeros(5);  // the one pixmap format
    data.U32(kRoot).U32(0x20).U32(0xFFFFFF).U32(0).U32(0);
    data.U16(ShrinkingXServer::kWidth).U16(ShrinkingXServer::kHeight).U16(20).U16(15);
    data.U16(1).U16(1).U32(kVisual).U8(0).U8(0).U8(24).U8(1);
    data.U8(24).U8(0).U16(1).Zeros(4);  // depth 24, one visual
    data.U32(kVisual).U8(4).U8(8).U16(256).U32(0xFF0000).U32(0xFF00).U32(0xFF).Zeros(4);
    Bytes reply;
    reply.U8(1).U8(0).U16(11).U16(0).U16(static_cast<uint32_t>(data.Size() / 4));
    reply.Data().insert(reply.Data().end(), data.Data().begin(), data.Data().end());
    return reply;
}

// A reply's first 32 bytes; `extra` more follow, in 4-byte units.
Bytes ReplyHeader(uint8_t detail, uint16_t sequence, uint32_t extra)
{
    // Writes 8 bytes; each caller appends the other 24, since a client reads at least 32 for a
    // reply.
    Bytes reply;
    reply.U8(1).U8(detail).U16(sequence).U32(extra);
    return reply;
}

// One connection and the descriptors it owns, closed with it; a copy would close them twice.
struct Client {
    int fd = -1;
    bool setUp = false;
    uint16_t sequence = 0;
    std::vector<uint8_t> in;
    std::deque<int> descriptors;    // received, not yet claimed by a request
    std::map<uint32_t, int> files;  // segment id: its memory file
    ~Client()
    {
        if (fd >= 0)
            close(fd);
        for (int d : descriptors)
            close(d);
        for (const auto& entry : files)
            close(entry.second);
    }
};

bool Send(Client* client, Bytes bytes)
{
    const std::vector<uint8_t>& data = bytes.Data();
    size_t sent = 0;
    while (sent < data.size()) {
        // The socket may take only part of the data, hence the loop. Without MSG_NOSIGNAL, a
        // client that has gone could end the whole test process with SIGPIPE.
        const ssize_t n = send(client->fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Bytes, and any descriptors that come with them; false once the client is gone.
bool Receive(Client* client)
{
    uint8_t buffer[65536];
    alignas(cmsghdr) char control[CMSG_SPACE(16 * sizeof(int))];
    iovec part = {buffer, sizeof buffer};
    msghdr message = {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(client->fd, &message, MSG_CMSG_CLOEXEC);
    // Zero is the end of the stream. An interrupted read counts as success with nothing added, and
    // the client is polled again.
    if (n <= 0)
        return n < 0 && errno == EINTR;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int d;
            memcpy(&d, CMSG_DATA(c) + i * sizeof(int), sizeof d);
            client->descriptors.push_back(d);
        }
    }
    client->in.insert(client->in.end(), buffer, buffer + n);
    return true;
}

void Picture(uint8_t* to)
{
    for (int y = 0; y < ShrinkingXServer::kHeight; ++y)
        for (int x = 0; x < ShrinkingXServer::kWidth; ++x, to += 4) {
            const uint32_t pixel = ShrinkingXServer::Pixel(x, y);
            memcpy(to, &pixel, 4);
        }
}

}  // namespace

// Within the screen each channel fits its byte: red reaches 63 * 4 = 252, green 47 * 5 = 235, and
// blue is masked. Pixel(10, 20) is 0x28645A, from 40, 100 and 90.
uint32_t ShrinkingXServer::Pixel(int x, int y)
{
    return static_cast<uint32_t>((x * 4) << 16 | (y * 5) << 8 | ((x + y) * 3 & 0xFF));
}

bool ShrinkingXServer::Start()
{
    int number = -1;
    listener_ = ListenOnFreeDisplay(Listener::AbstractLocal, &number);
    if (listener_ < 0 || pipe2(wake_, O_CLOEXEC) != 0)
        return false;
    snprintf(name_, sizeof name_, ":%d", number);
    thread_ = std::thread([this] { Serve(); });
    return true;
}

// The thread is joined before the descriptors are closed, because Serve polls them until it
// returns. Setting them to -1 lets a second call pass over them.
void ShrinkingXServer::Stop()
{
    if (thread_.joinable()) {
        const char byte = 0;
        if (write(wake_[1], &byte, 1) != 1)
            return;
        thread_.join();
    }
    for (int* fd : {&listener_, &wake_[0], &wake_[1]}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

// The poll list is rebuilt each round with the pipe first, the listener second and the clients
// after them, so entry i belongs to clients[i - 2]. To keep that match, a new client is appended
// and polled from the next round on, and one that has gone is marked with fd -1 and erased at the
// end of the round.
void ShrinkingXServer::Serve()
{
    std::vector<std::unique_ptr<Client>> clients;
    for (;;) {
        std::vector<pollfd> watched = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        for (const auto& client : clients)
            watched.push_back({client->fd, POLLIN, 0});
        if (poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR)
            return;
        if (watched[0].revents)
            return;
        if (watched[1].revents & POLLIN) {
            auto client = std::make_unique<Client>();
            client->fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client->fd >= 0)
                clients.push_back(std::move(client));
        }
        for (size_t i = 2; i < watched.size(); ++i) {
            Client* client = clients[i - 2].get();
            if (!watched[i].revents)
                continue;
            if (!Receive(client)) {
                close(client->fd);
                client->fd = -1;
                continue;
            }
            std::vector<uint8_t>& in = client->in;
            if (!client->setUp) {
                if (in.size() < 12)
                    continue;
                // The greeting is 12 bytes, then the authorization name and data, each padded to
                // four: an 18-byte name with 16 bytes of data makes 12 + 20 + 16 = 48. Both are
                // passed over unread.
                const size_t length =
                    12 + (Read16(&in[6]) + 3) / 4 * 4 + (Read16(&in[8]) + 3) / 4 * 4;
                // 'l' announces little-endian, the only order that Bytes and Read16 handle.
                if (in[0] != 'l') {
                    close(client->fd);
                    client->fd = -1;
                    continue;
                }
                if (in.size() < length)
                    continue;
                in.erase(in.begin(), in.begin() + static_cast<ptrdiff_t>(length));
                client->setUp = Send(client, SetupReply());
            }
            // One read may bring several requests or part of one; a remainder waits for more
            // bytes.
            while (client->setUp && in.size() >= 4) {
                const size_t length = Read16(&in[2]) * size_t{4};
                if (length < 4 || in.size() < length)
                    break;
                const uint8_t* request = in.data();
                const uint8_t opcode = request[0], minor = request[1];
                // Counts requests without a reply too, as clients do: they match replies and
                // errors to requests by this number, which wraps at 16 bits.
                const uint16_t sequence = ++client->sequence;
                Bytes reply;
                if (opcode == 98) {  // QueryExtension
                    const std::string name(reinterpret_cast<const char*>(request + 8),
                                           Read16(request + 4));
                    const bool shm = name == "MIT-SHM";
                    reply = ReplyHeader(0, sequence, 0);
                    reply.U8(shm).U8(shm ? kShmOpcode : 0).U8(0).U8(0).Zeros(20);
                } else if (opcode == 43) {  // GetInputFocus: the request checks' sync
                    reply = ReplyHeader(1, sequence, 0);
                    reply.U32(kRoot).Zeros(20);
                } else if (opcode == 14) {  // GetGeometry
                    reply = ReplyHeader(24, sequence, 0);
                    reply.U32(kRoot).U16(0).U16(0).U16(kWidth).U16(kHeight).U16(0).Zeros(10);
                } else if (opcode == 73) {  // GetImage, the whole screen only
                    const uint32_t words = kWidth * kHeight;
                    reply = ReplyHeader(24, sequence, words);
                    reply.U32(kVisual).Zeros(20);
                    // An offset, not a pointer: growing the reply may move its bytes.
                    const size_t at = reply.Size();
                    reply.Zeros(words * 4);
                    Picture(reply.Data().data() + at);
                } else if (opcode == kShmOpcode && minor == 0) {  // QueryVersion
                    reply = ReplyHeader(0, sequence, 0);
                    reply.U16(1).U16(2).U16(0).U16(0).U8(2).Zeros(15);
                } else if (opcode == kShmOpcode && minor == 6 && !client->descriptors.empty()) {
                    // Descriptors arrive apart from the request's bytes, so the oldest one queued
                    // is taken as this request's.
                    client->files[Read32(request + 4)] = client->descriptors.front();
                    client->descriptors.pop_front();
                } else if (opcode == kShmOpcode && minor == 2) {  // Detach
                    const auto found = client->files.find(Read32(request + 4));
                    if (found != client->files.end()) {
                        close(found->second);
                        client->files.erase(found);
                    }
                } else if (opcode == kShmOpcode && minor == 4) {  // GetImage into a segment
                    const auto found = client->files.find(Read32(request + 24));
                    const uint32_t offset = Read32(request + 28);
                    const size_t size = size_t{kWidth} * kHeight * 4;
                    // BadValue, for a segment that is not attached or an offset other than 0.
                    if (found == client->files.end() || offset != 0) {
                        reply.U8(0).U8(2).U16(sequence).U32(0).U16(minor).U8(opcode).Zeros(21);
                    } else {
                        // Once the file is cut, a client touching its mapping gets SIGBUS; a file
                        // sealed against shrinking refuses the cut. Both cases get the same
                        // success reply, so a client cannot tell from it that its pixels are gone.
                        if (ftruncate(found->second, 0) == 0) {
                            ++shrunk_;
                        } else {
                            ++refused_;
                            void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED,
                                                found->second, 0);
                            if (mapped != MAP_FAILED) {
                                Picture(static_cast<uint8_t*>(mapped));
                                munmap(mapped, size);
                            }
                        }
                        reply = ReplyHeader(24, sequence, 0);
                        reply.U32(kVisual).U32(static_cast<uint32_t>(size)).Zeros(16);
                    }
                } else if (opcode != kShmOpcode) {
                    // BadImplementation for anything else, requests without replies too.
                    reply.U8(0).U8(17).U16(sequence).U32(0).U16(minor).U8(opcode).Zeros(21);
                }
                // `request` points into this buffer, so its bytes go only after the reply is
                // built. An empty reply means that nothing is sent.
                in.erase(in.begin(), in.begin() + static_cast<ptrdiff_t>(length));
                if (reply.Size() > 0 && !Send(client, reply))
                    break;
            }
        }
        // Backwards, so that an erase does not shift the entries still to be looked at.
        for (size_t i = clients.size(); i-- > 0;)
            if (clients[i]->fd < 0)
                clients.erase(clients.begin() + static_cast<ptrdiff_t>(i));
    }
}

}  // namespace testing_x11
