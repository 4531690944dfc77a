// The kept-segment grabber: the fastest peer a user would pick on X11. One connection and one
// MIT-SHM segment are kept for the whole run; a capture is one shared-memory image request of
// the root into that segment and one write of a 32-bit bitmap's headers and the pixels as they
// came, top-down, to a file opened with truncation, as a plain program replaces a file. No
// clipboard.
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/uio.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "bench/bitmap_headers.h"
#include "bench/worker_loop.h"

namespace {

struct ConnectionCloser {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionCloser>;

struct ReplyFreer {
    void operator()(void* reply) const { std::free(reply); }
};
template <typename T>
using Reply = std::unique_ptr<T, ReplyFreer>;

// A System V segment attached here and at the server; detached from both once.
class Segment {
public:
    Segment() = default;
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;
    ~Segment() { Release(); }

    // A segment of at least `size` bytes attached to `connection`'s server; false on failure.
    bool Make(xcb_connection_t* connection, size_t size)
    {
        Release();
        const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (id < 0)
            return false;
        void* at = shmat(id, nullptr, 0);
        if (at == reinterpret_cast<void*>(-1)) {
            shmctl(id, IPC_RMID, nullptr);
            return false;
        }
        const xcb_shm_seg_t seg = xcb_generate_id(connection);
        Reply<xcb_generic_error_t> error(xcb_request_check(
            connection, xcb_shm_attach_checked(connection, seg, static_cast<uint32_t>(id), 0)));
        // Marked for removal at once: the kernel frees it when both sides have detached, even
        // if this process dies.
        shmctl(id, IPC_RMID, nullptr);
        if (error) {
            shmdt(at);
            return false;
        }
        connection_ = connection;
        seg_ = seg;
        data_ = static_cast<uint8_t*>(at);
        size_ = size;
        return true;
    }

    void Release()
    {
        if (!data_)
            return;
        xcb_shm_detach(connection_, seg_);
        xcb_flush(connection_);
        shmdt(data_);
        data_ = nullptr;
        size_ = 0;
    }

    xcb_shm_seg_t Id() const { return seg_; }
    const uint8_t* Data() const { return data_; }
    size_t Size() const { return size_; }

private:
    xcb_connection_t* connection_ = nullptr;
    xcb_shm_seg_t seg_ = 0;
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

int Fail(std::string* error, const char* what)
{
    *error = what;
    return 1;
}

// What the run keeps: made at the first capture, grown when a larger rectangle is asked for.
struct Kept {
    Connection connection;
    xcb_window_t root = 0;
    Segment segment;
};

bool Open(Kept* kept, std::string* error)
{
    int screenNumber = 0;
    Connection connection(xcb_connect(nullptr, &screenNumber));
    if (xcb_connection_has_error(connection.get()))
        return Fail(error, "cannot connect") == 0;
    Reply<xcb_shm_query_version_reply_t> version(xcb_shm_query_version_reply(
        connection.get(), xcb_shm_query_version(connection.get()), nullptr));
    if (!version)
        return Fail(error, "the server has no MIT-SHM") == 0;
    const xcb_setup_t* setup = xcb_get_setup(connection.get());
    auto screens = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screenNumber && screens.rem; ++i)
        xcb_screen_next(&screens);
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
        if (it.data->depth == screens.data->root_depth && it.data->bits_per_pixel != 32)
            return Fail(error, "screen is not 32 bits per pixel") == 0;
    }
    kept->root = screens.data->root;
    kept->connection = std::move(connection);
    return true;
}

// The time of the image requests and of the files since the last report, for the harness to
// say where the grabber's time goes.
struct Split {
    double request = 0;
    double file = 0;
    long captures = 0;
} split;

std::string ReportSplit()
{
    char words[96];
    std::snprintf(words, sizeof words, "%ld %.9f %.9f", split.captures, split.request, split.file);
    split = Split{};
    return words;
}

int CaptureKeptSegment(const std::string& path, bench::Rect rect, std::string* error)
{
    static Kept kept;
    if (!kept.connection && !Open(&kept, error))
        return 1;
    xcb_connection_t* connection = kept.connection.get();
    const size_t pixels = static_cast<size_t>(rect.width) * static_cast<size_t>(rect.height) * 4;
    if (kept.segment.Size() < pixels && !kept.segment.Make(connection, pixels))
        return Fail(error, "cannot make or attach the segment");

    const auto start = std::chrono::steady_clock::now();
    Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
        connection,
        xcb_shm_get_image(connection, kept.root, static_cast<int16_t>(rect.x),
                          static_cast<int16_t>(rect.y), static_cast<uint16_t>(rect.width),
                          static_cast<uint16_t>(rect.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                          kept.segment.Id(), 0),
        nullptr));
    if (!reply || reply->size < pixels)
        return Fail(error, "shared-memory image request failed");

    const auto requested = std::chrono::steady_clock::now();
    uint8_t headers[bench::kBitmapHeaders];
    bench::PutBitmapHeaders(headers, static_cast<uint32_t>(rect.width), -rect.height);
    iovec parts[2] = {{headers, bench::kBitmapHeaders},
                      {const_cast<uint8_t*>(kept.segment.Data()), pixels}};
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return Fail(error, "cannot create the file");
    int result = 0;
    if (::writev(fd, parts, 2) != static_cast<ssize_t>(bench::kBitmapHeaders + pixels))
        result = Fail(error, "short write");
    if (::close(fd) != 0)
        result = Fail(error, "close failed");
    split.request += bench::Seconds(requested - start);
    split.file += bench::Seconds(std::chrono::steady_clock::now() - requested);
    split.captures += 1;
    return result;
}

}  // namespace

int main()
{
    return bench::RunWorker(CaptureKeptSegment, ReportSplit);
}
